/*
 * Drives the PulseAudio command line tools to put back a default sound device and unload modules.
 * SystemRunner finds and starts the tools; the *_in functions only parse the tab-separated tables
 * that pactl prints, so they need no sound server. For a teardown, restore_default settles the
 * default first, own_modules uses its findings to narrow the module list, and unload_modules
 * removes what remains. repair does similar work from the device name kept in a state file, and
 * deletes that file only once everything succeeded.
 */
#include <korvane/daemon/sound_tools.hpp>

#include <base/text.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace korvane::daemon::sound_tools {

namespace {

// Lines at "\n" (a "\r" before it dropped; a last line without one counts).
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

// Empty columns are kept and there is at least one column: "7", tab, "x", tab gives "7", "x" and
// "". A line known to hold a tab therefore has a column 1, which the table readers below rely on.
std::vector<std::string_view> columns_of(std::string_view line) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  for (;;) {
    size_t tab = line.find('\t', pos);
    out.push_back(line.substr(pos, tab == std::string_view::npos ? std::string_view::npos : tab - pos));
    if (tab == std::string_view::npos) break;
    pos = tab + 1;
  }
  return out;
}

bool is_space(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0d) || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// The words of a text split at runs of Unicode whitespace.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> out;
  base::Utf8Iterator it(text);
  size_t start = std::string_view::npos;
  for (;;) {
    // The offset is read before next() moves on, so it marks where the character begins and thus
    // where a word before it ends. At the end of the text the missing character closes the last
    // word.
    size_t at = it.offset();
    auto c = it.next();
    if (!c || is_space(*c)) {
      if (start != std::string_view::npos) out.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
      if (!c) break;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> default_tool_folders() { return {"/usr/bin", "/bin", "/usr/local/bin"}; }

std::string SystemRunner::debug_text() const {
  return "SystemRunner { runtime_directory: \"" + runtime_directory_ + "\", home: \"" + home_ + "\" }";
}

ToolResult<process::Spawn> SystemRunner::command(const std::string& program,
                                                 const std::vector<std::string>& args) const {
  auto path = process::find_tool(folders_, program);
  if (!path) return base::unexpected(ToolError::unavailable);
  process::Spawn s;
  s.path = *path;
  s.args = args;
  // This list is the child's whole environment; nothing is inherited from the daemon.
  // XDG_RUNTIME_DIR leads the tools to the user's sound server, and LANG keeps their output
  // untranslated and in UTF-8 for the parsers.
  s.env = {"XDG_RUNTIME_DIR=" + runtime_directory_, "HOME=" + home_, "LANG=C.UTF-8"};
  return s;
}

ToolResult<std::string> SystemRunner::pactl(const std::vector<std::string>& args) const {
  return run_pactl(args, time_limit_);
}

// Lets several calls share one deadline: each gets the smaller of the runner's own limit and the
// time left. With a limit of 5 s and 2 s left, it gets 2 s. Rounding up turns 0.4 ms into 1 ms, so
// only a deadline already reached fails without starting the tool.
ToolResult<std::string> SystemRunner::pactl_until(const std::vector<std::string>& args,
                                                  std::chrono::steady_clock::time_point deadline) const {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left <= std::chrono::milliseconds::zero()) return base::unexpected(ToolError::failed);
  return run_pactl(args, time_limit_ ? std::min(*time_limit_, left) : left);
}

ToolResult<std::string> SystemRunner::run_pactl(const std::vector<std::string>& args,
                                                std::optional<std::chrono::milliseconds> limit) const {
  auto cmd = command("pactl", args);
  if (!cmd) return base::unexpected(cmd.error());
  auto out = process::run(*cmd, process::kOutputLimit, limit);
  if (!out) return base::unexpected(ToolError::unavailable);
  // A child that timed out or was ended by a signal has no status, and an empty optional differs
  // from 0, so it fails here as well. Truncated output is refused because a cut table could hide
  // an entry.
  if (out->status != 0 || out->overflow || !base::utf8_valid(out->out)) return base::unexpected(ToolError::failed);
  return std::move(out->out);
}

// The returned child has its standard output piped, for the caller to read the recorded sound
// from. A tool that is missing and one that does not start both give unavailable.
ToolResult<process::Child> SystemRunner::parec(const std::vector<std::string>& args) const {
  auto cmd = command("parec", args);
  if (!cmd) return base::unexpected(cmd.error());
  cmd->stdout_mode = process::Stream::pipe;
  auto child = process::Child::start(*cmd);
  if (!child) return base::unexpected(ToolError::unavailable);
  return std::move(*child);
}

// The mirror of parec: here standard input is the pipe, and the caller writes the sound to be
// played into it.
ToolResult<process::Child> SystemRunner::pacat(const std::vector<std::string>& args) const {
  auto cmd = command("pacat", args);
  if (!cmd) return base::unexpected(cmd.error());
  cmd->stdin_mode = process::Stream::pipe;
  auto child = process::Child::start(*cmd);
  if (!child) return base::unexpected(ToolError::unavailable);
  return std::move(*child);
}

bool SystemRunner::locate(const std::vector<std::string>& programs) const {
  for (const auto& p : programs) {
    if (!process::find_tool(folders_, p)) return false;
  }
  return true;
}

// Strips ASCII whitespace only and returns a view into the argument, whose text must outlive the
// result.
std::string_view trim(std::string_view t) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!t.empty() && space(t.front())) t.remove_prefix(1);
  while (!t.empty() && space(t.back())) t.remove_suffix(1);
  return t;
}

// Accepts a name only if it can be passed to pactl as a plain argument: a leading '-' would read
// as an option. Surrounding whitespace is dropped first, so "usb.out-1" with a newline gives
// "usb.out-1", while "my sink" is refused for its inner space.
std::optional<std::string> device_name(std::string_view text) {
  std::string_view t = trim(text);
  if (t.empty() || t.size() > 256 || t.front() == '-') return std::nullopt;
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == ':' || c == '_';
    if (!ok) return std::nullopt;
  }
  return std::string(t);
}

// Checks the form, not the range: one to ten digits, ten being the length of the largest 32-bit
// number, 4294967295.
bool is_index(std::string_view t) {
  if (t.empty() || t.size() > 10) return false;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<std::string> find_index_in(std::string_view table, std::string_view name) {
  for (auto line : lines_of(table)) {
    if (line.find('\t') == std::string_view::npos) continue;
    auto cols = columns_of(line);
    if (cols[1] == name && is_index(cols[0])) return std::string(cols[0]);
  }
  return std::nullopt;
}

// Here the second column is compared with an index, not a name, and several lines may match. The
// fourth column goes into the entry, or an empty text if the line has fewer than four.
std::vector<ListEntry> list_entries_in(std::string_view table, std::string_view index) {
  std::vector<ListEntry> out;
  for (auto line : lines_of(table)) {
    if (line.find('\t') == std::string_view::npos) continue;
    auto cols = columns_of(line);
    if (cols[1] != index || !is_index(cols[0])) continue;
    out.push_back(ListEntry{std::string(cols[0]), cols.size() >= 4 ? std::string(cols[3]) : std::string()});
  }
  return out;
}

// The token has to equal a whole word of the arguments, so "sink_name=a" does not match
// "sink_name=ab". Results follow the order of matches, then that of the table, and unload_modules
// keeps this order; a module that fits two matches appears twice.
std::vector<std::string> find_modules_in(std::string_view table, const std::vector<ModuleMatch>& matches) {
  std::vector<std::string> out;
  auto lines = lines_of(table);
  for (const auto& m : matches) {
    for (auto line : lines) {
      if (line.find('\t') == std::string_view::npos) continue;
      auto cols = columns_of(line);
      if (cols.size() < 3 || cols[1] != m.module || !is_index(cols[0])) continue;
      for (auto w : words_of(cols[2])) {
        if (w == m.token) {
          out.emplace_back(cols[0]);
          break;
        }
      }
    }
  }
  return out;
}

std::optional<std::string> find_index(const CommandRunner& runner, const std::string& kind, std::string_view name) {
  auto out = runner.pactl({"list", "short", kind});
  if (!out) return std::nullopt;
  return find_index_in(*out, name);
}

std::vector<ListEntry> list_entries(const CommandRunner& runner, const std::string& kind, std::string_view index) {
  auto out = runner.pactl({"list", "short", kind});
  if (!out) return {};
  return list_entries_in(*out, index);
}

std::optional<std::string> module_id(const ToolResult<std::string>& output) {
  if (!output) return std::nullopt;
  auto t = trim(*output);
  if (!is_index(t)) return std::nullopt;
  return std::string(t);
}

// Also succeeds when the saved device is no longer listed, since there is nothing left to go back
// to. If the list cannot be read either, the device may still exist and the answer is false. The
// kind is singular: "sink" gives "set-default-sink" and the list "sinks".
bool set_default(const CommandRunner& runner, const std::string& kind, const std::string& saved) {
  if (runner.pactl({"set-default-" + kind, saved})) return true;
  auto listed = runner.pactl({"list", "short", kind + "s"});
  return listed && !find_index_in(*listed, saved);
}

// Sets standing only once the default is settled: saved was already in place, another choice is
// respected, or set_default succeeded. After a failed query it is left untouched, so the caller
// can tell that the work is not done.
Settling restore_default(const CommandRunner& runner, const std::string& kind, std::string_view own_name,
                         const ModuleMatch& device, const std::string& saved) {
  Settling out;
  auto current = runner.pactl({"get-default-" + kind});
  if (!current) return out;
  const auto name = trim(*current);
  out.own_default = name == own_name;
  if (name == saved) {
    out.standing = saved;
    return out;
  }
  // Some other device is the default. While the module described by device is still loaded, that
  // choice is left alone and only noted; if the module is gone, saved is set. The table stays in
  // the result so that own_modules need not ask again.
  if (!out.own_default) {
    auto listed = runner.pactl({"list", "short", "modules"});
    if (!listed) return out;
    out.modules = std::move(*listed);
    if (!find_modules_in(*out.modules, {device}).empty()) {
      out.standing = device_name(*current).value_or(std::string());
      return out;
    }
  }
  if (set_default(runner, kind, saved)) out.standing = saved;
  return out;
}

// Module indexes mean something only within one run of the server. If the host's own device was
// the default, they are taken as they are; otherwise only those the table still shows as matching
// are kept, as a restarted server may have given the numbers to others. No value means the list
// failed, which differs from an empty result.
std::optional<std::vector<std::string>> own_modules(const CommandRunner& runner, const Settling& settling,
                                                    const std::vector<std::string>& modules,
                                                    const std::vector<ModuleMatch>& matches) {
  if (settling.own_default || modules.empty()) return modules;
  auto table = settling.modules;
  if (!table) {
    auto listed = runner.pactl({"list", "short", "modules"});
    if (!listed) return std::nullopt;
    table = std::move(*listed);
  }
  const auto listed = find_modules_in(*table, matches);
  std::vector<std::string> out;
  for (const auto& m : modules) {
    if (std::find(listed.begin(), listed.end(), m) != listed.end()) out.push_back(m);
  }
  return out;
}

// A refused unload is a failure only if the module is still listed as the host's. If "12" is
// refused but no longer matches, it is already gone or the number belongs to another module, and
// the result is true. All modules are tried before the check.
bool unload_modules(const CommandRunner& runner, const std::vector<std::string>& modules,
                    const std::vector<ModuleMatch>& matches) {
  std::vector<std::string> refused;
  for (const auto& m : modules) {
    if (!runner.pactl({"unload-module", m})) refused.push_back(m);
  }
  if (refused.empty()) return true;
  auto listed = runner.pactl({"list", "short", "modules"});
  if (!listed) return false;
  const auto ours = find_modules_in(*listed, matches);
  for (const auto& m : refused) {
    if (std::find(ours.begin(), ours.end(), m) != ours.end()) return false;
  }
  return true;
}

bool repair(const CommandRunner& runner, const std::string& state_file, std::string_view own_name,
            const std::vector<ModuleMatch>& matches, const std::function<bool(const std::string&)>& put_back) {
  auto saved = read_saved_name(state_file, own_name);
  auto listed = runner.pactl({"list", "short", "modules"});
  // Without a module list nothing can be unloaded; the result is then true only if no saved name
  // is waiting to be put back.
  if (!listed) return !saved;
  auto modules = find_modules_in(*listed, matches);
  if (!saved && modules.empty()) return true;
  bool done = true;
  if (saved) {
    done = put_back(*saved);
    // What goes is what the list shows as the host's once the default is settled: a server that
    // restarted meanwhile holds none of it, and its indexes name modules of others.
    listed = runner.pactl({"list", "short", "modules"});
    if (!listed) return false;
    modules = find_modules_in(*listed, matches);
  }
  // The unloading stands first in the condition so that it runs even when put_back failed. The
  // state file survives any failure, which lets a later call try again.
  done = unload_modules(runner, modules, matches) && done;
  if (done) std::remove(state_file.c_str());
  return done;
}

// A missing, unreadable or malformed file counts as no saved name. So does the host's own device:
// going back to it would select the very device whose modules are being removed.
std::optional<std::string> read_saved_name(const std::string& path, std::string_view own_name) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = ss.str();
  if (!base::utf8_valid(text)) return std::nullopt;
  auto name = device_name(text);
  if (!name || *name == own_name) return std::nullopt;
  return name;
}

bool write_state_file(const std::string& path, std::string_view name) {
  // c_str() would end at an embedded NUL, and open would then reach a different, shorter path.
  if (path.find('\0') != std::string::npos) return false;
  std::error_code ec;
  auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  if (ec) return false;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < name.size()) {
    // write may take only part of the data, so the loop goes on from the count already written,
    // and a call interrupted by a signal is repeated.
    ssize_t n = ::write(fd, name.data() + done, name.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // Success needs both the flush to disk and the close. close stands first in the condition so
  // that the descriptor is released even after a failed fsync.
  bool ok = ::fsync(fd) == 0;
  return ::close(fd) == 0 && ok;
}

}  // namespace korvane::daemon::sound_tools
