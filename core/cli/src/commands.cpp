#include <base/fd.hpp>
#include <korvane/cli/commands.hpp>

#include <korvane/cli/session.hpp>
#include <korvane/coding-tools/record.hpp>
#include <korvane/coding-tools/settings.hpp>
#include <korvane/coding-tools/text.hpp>
#include <korvane/coding-tools/wire.hpp>

#include <base/random.hpp>
#include <base/text.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace korvane::cli {

using namespace coding;
namespace fs = std::filesystem;

std::string printable(std::string_view text) {
  std::string valid = base::utf8_lossy(text);
  std::string out;
  for_each_char(valid, [&](char32_t c, size_t off, size_t n) {
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) out.push_back('?');
    else out.append(valid, off, n);
  });
  return out;
}

std::string sessions_line(const std::string& session, const std::string& tool_name, const std::string& folder) {
  std::string id = session.size() > 8 ? session.substr(0, 8) : session;
  return printable(id) + "  " + printable(tool_name) + "  " + printable(folder) + "\n";
}

std::string shell_init_text(std::string_view shell, std::string_view exe_raw) {
  std::string exe_text = base::utf8_lossy(exe_raw);
  std::string text = "# KorVane coding sessions (ADR-0044); remove in Settings.\n";
  const char* tools[] = {"claude", "codex"};
  if (shell == "bash" || shell == "zsh") {
    std::string exe = posix_quote(exe_text);
    text += "case $- in *i*)\n";
    for (const char* t : tools) {
      std::string tool = t;
      text += "  if command -v " + tool + " >/dev/null 2>&1; then\n";
      text += "    function " + tool + " { if [ -t 0 ] && [ -t 1 ] && [ -z \"${KORVANE_WRAPPED-}\" ] && [ -x " + exe +
              " ]; then " + exe + " " + tool + " \"$@\"; else command " + tool + " \"$@\"; fi; }\n";
      text += "  fi\n";
    }
    text += ";;\nesac\n";
    return text;
  }
  if (shell == "fish") {
    std::string exe = fish_quote(exe_text);
    text += "if status is-interactive\n";
    for (const char* t : tools) {
      std::string tool = t;
      text += "  if type -q -f " + tool + "\n";
      text += "    function " + tool + " --wraps " + tool + "\n";
      text += "      if isatty stdin; and isatty stdout; and not set -q KORVANE_WRAPPED; and test -x " + exe + "\n";
      text += "        " + exe + " " + tool + " $argv\n";
      text += "      else\n";
      text += "        command " + tool + " $argv\n";
      text += "      end\n";
      text += "    end\n";
      text += "  end\n";
    }
    text += "end\n";
    return text;
  }
  return "";
}

int shell_init_command(const Args& args) {
  std::string shell = "bash";
  if (!args.empty() && base::utf8_valid(args[0])) shell = args[0];
  if (shell != "bash" && shell != "zsh" && shell != "fish") return 0;
  auto exe = current_exe_path();
  if (!exe) return 0;
  (void)base::write_all(1, shell_init_text(shell, exe->string()));
  return 0;
}

std::optional<fs::path> sessions_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime) return std::nullopt;
  fs::path top = fs::path(runtime) / "korvane";
  fs::path dir = top / "sessions";
  // Created private at once: the folders hold the sockets the daemon trusts.
  for (const fs::path& p : {top, dir}) {
    if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  }
  for (const fs::path& p : {top, dir}) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return std::nullopt;
    if ((st.st_mode & 077) != 0 && ::chmod(p.c_str(), 0700) != 0) return std::nullopt;
  }
  return dir;
}

std::string session_id_hex() {
  auto id = base::uuid_v4();
  if (!id) return {};
  return base::hex_encode(base::ByteView(id->data(), id->size()));
}

int sessions_command() {
  auto dir = sessions_dir();
  if (!dir) return 0;
  auto records = live_session_records(*dir);
  std::stable_sort(records.begin(), records.end(),
                   [](const Meta& a, const Meta& b) { return a.started_at_ms < b.started_at_ms; });
  std::string out;
  for (const auto& m : records) out += sessions_line(m.session, m.tool_name, m.folder);
  (void)base::write_all(1, out);
  return 0;
}

namespace {

struct HookStdin {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::string text;
};

}  // namespace

int hook_command(const Args& args) {
  auto start = std::chrono::steady_clock::now();
  const char* sock = std::getenv("KORVANE_SESSION_SOCK");
  if (args.size() < 2 || !base::utf8_valid(args[1]) || !sock) return 0;
  auto st = std::make_shared<HookStdin>();
  std::thread([st] {
    std::string text;
    char buf[16384];
    while (text.size() < 65536) {
      ssize_t n = ::read(0, buf, std::min(sizeof buf, 65536 - text.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    std::lock_guard lock(st->mu);
    st->text = base::utf8_valid(text) ? std::move(text) : std::string();
    st->done = true;
    st->cv.notify_all();
  }).detach();
  std::string payload;
  {
    std::unique_lock lock(st->mu);
    st->cv.wait_until(lock, start + std::chrono::milliseconds(300), [&] { return st->done; });
    if (st->done) payload = st->text;
  }
  std::string buf = encode_wire_message(Hello{Role::hook, 1});
  append_wire_message(buf, Hook{args[1], payload});

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  if (std::strlen(sock) >= sizeof addr.sun_path) {
    ::close(fd);
    return 0;
  }
  std::strcpy(addr.sun_path, sock);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return 0;
  }
  // The payload can hold the user's prompt: only a server of this user gets it.
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred || cred.uid != ::getuid()) {
    ::close(fd);
    return 0;
  }
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  long left = std::max<long>(300 - elapsed, 10);
  struct timeval tv {left / 1000, static_cast<suseconds_t>((left % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::send(fd, buf.data() + done, buf.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return 0;
}

int launch_desktop_app(const Args& all_args) {
  auto exe = current_exe_path();
  std::optional<fs::path> app;
  if (exe && exe->has_parent_path()) {
    fs::path candidate = exe->parent_path() / "app" / "korvane_app";
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) app = candidate;
  }
  if (!app) {
    std::fputs("korvane: the app is not installed beside this command\n", stderr);
    return 127;
  }
  std::vector<std::string> a{app->string()};
  a.insert(a.end(), all_args.begin(), all_args.end());
  std::vector<char*> av;
  for (auto& s : a) av.push_back(s.data());
  av.push_back(nullptr);
  ::execv(app->c_str(), av.data());
  std::fprintf(stderr, "korvane: %s\n", std::strerror(errno));
  return 126;
}

std::optional<fs::path> find_tool(std::string_view name, const std::optional<std::string>& path_env,
                                  const std::optional<fs::path>& self) {
  if (!path_env || name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  size_t pos = 0;
  const std::string& path = *path_env;
  while (pos <= path.size()) {
    size_t colon = path.find(':', pos);
    if (colon == std::string::npos) colon = path.size();
    std::string entry = path.substr(pos, colon - pos);
    pos = colon + 1;
    if (entry.empty()) entry = ".";
    fs::path candidate = fs::path(entry) / std::string(name);
    struct stat st;
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) continue;
    if (self) {
      std::error_code ec;
      fs::path canonical = fs::canonical(candidate, ec);
      if (!ec && canonical == *self) continue;
    }
    return candidate;
  }
  return std::nullopt;
}

namespace {

std::optional<std::string> env_string(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

int bind_listener(const fs::path& path) {
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  if (path.string().size() >= sizeof addr.sun_path) {
    ::close(fd);
    return -1;
  }
  std::strcpy(addr.sun_path, path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0 ||
      ::chmod(path.c_str(), 0600) != 0) {
    ::close(fd);
    ::unlink(path.c_str());
    return -1;
  }
  return fd;
}

}  // namespace

int run_wrapped_tool(const CodingTool& tool, const Args& args) {
  std::string name(tool.program());
  auto self = current_exe_path();
  auto real = find_tool(name, env_string("PATH"), self);
  if (!real) {
    std::fprintf(stderr, "korvane: %s: command not found\n", name.c_str());
    return 127;
  }
  auto direct = [&] {
    exec_tool(*real, name, args);
    return 126;
  };
  Settings settings = load_coding_settings();
  ToolSettings entry = settings.tool(tool.id());
  bool may_host = settings.enabled && entry.enabled;
  if (!::isatty(0) || !::isatty(1) || std::getenv("KORVANE_WRAPPED") || !may_host) return direct();

  ToolFacts facts = load_tool_facts(*real).value_or(ToolFacts{});
  if (tool.is_passthrough(args, facts)) return direct();
  if (auto cached = load_tool_facts(*real)) {
    facts = *cached;
  } else {
    auto version = probe_tool(*real, "--version");
    auto help = probe_tool(*real, "--help");
    facts = parse_help_text(version.value_or(""), help.value_or(""));
    update_facts_cache(*real, facts);
  }
  if (tool.is_passthrough(args, facts)) return direct();

  auto dir = sessions_dir();
  if (!dir) return direct();
  std::string id = session_id_hex();
  if (id.empty()) return direct();
  fs::path socket_path = *dir / (id + ".sock");
  fs::path record_path = *dir / (id + ".json");
  int listener = bind_listener(socket_path);
  if (listener < 0) return direct();

  ToolContext ctx;
  const char* home = std::getenv("HOME");
  if (auto config = tool.config_path(home ? home : "", process_env)) {
    struct stat st;
    if (::stat(config->c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= 262144) {
      int fd = ::open(config->c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        std::string text;
        char buf[16384];
        ssize_t n;
        bool ok = true;
        while ((n = ::read(fd, buf, sizeof buf)) != 0) {
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) {
            ok = false;
            break;
          }
          text.append(buf, static_cast<size_t>(n));
        }
        ::close(fd);
        if (ok) ctx.config_text = base::utf8_lossy(text);
      }
    }
  }
  if (!self) {
    ::close(listener);
    ::unlink(socket_path.c_str());
    return direct();
  }
  ctx.exe_path = self->string();

  SessionLaunch launch;
  launch.facts = facts;
  launch.tool_path = *real;
  launch.args = args;
  launch.context = ctx;
  launch.session_id = id;
  launch.socket_path = socket_path;
  launch.remove_on_exit = {socket_path};
  launch.record_path = record_path;
  launch.adapter = &tool;
  launch.listener_fd = listener;
  launch.add_hook_args = entry.extras;
  return run_session(std::move(launch));
}

int cli_main(int argc, char** argv) {
  Args all;
  for (int i = 1; i < argc; ++i) all.emplace_back(argv[i]);
  int status;
  if (all.empty()) {
    status = launch_desktop_app(all);
  } else {
    Args rest(all.begin() + 1, all.end());
    const std::string& cmd = all[0];
    if (const CodingTool* tool = tool_by_program(cmd)) status = run_wrapped_tool(*tool, rest);
    else if (cmd == "hook") status = hook_command(rest);
    else if (cmd == "sessions") status = sessions_command();
    else if (cmd == "shell-init") status = shell_init_command(rest);
    else status = launch_desktop_app(all);
  }
  return std::clamp(status, 0, 255);
}

}  // namespace korvane::cli
