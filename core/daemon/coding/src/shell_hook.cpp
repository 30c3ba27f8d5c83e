#include <korvane/daemon/shell_hook.hpp>

#include "durable_file.hpp"

#include <korvane/coding-tools/text.hpp>

#include <base/text.hpp>
#include <base/white_space.hpp>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace korvane::daemon::shell_hook {
namespace fs = std::filesystem;

namespace {

struct StartFile {
  const char* name;
  const char* shell;
};
constexpr StartFile kStartFiles[] = {{".bashrc", "bash"}, {".zshrc", "zsh"}};

ShellHookError error_of(ShellHookErrorKind kind, const fs::path& path, int e) { return ShellHookError{kind, path, e}; }

// The file as text; a missing file reads as empty when `missing_empty`.
base::Result<std::string, ShellHookError> read_text(const fs::path& path, bool missing_empty) {
  std::string content;
  int e = durable_file::read(path, content);
  if (e == ENOENT && missing_empty) return std::string();
  if (e != 0) return base::unexpected(error_of(ShellHookErrorKind::read_failed, path, e));
  if (!base::utf8_valid(content)) return base::unexpected(error_of(ShellHookErrorKind::not_text, path, 0));
  return content;
}

bool exists_following_links(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

std::string join_lines(const std::vector<std::string_view>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out.append(lines[i]);
  }
  return out;
}

}  // namespace

std::string ShellHookError::text() const {
  std::string what;
  switch (kind) {
    case ShellHookErrorKind::read_failed: what = "cannot read "; break;
    case ShellHookErrorKind::not_text: return "not UTF-8 text: " + path.string();
    case ShellHookErrorKind::write_failed: what = "cannot write "; break;
    case ShellHookErrorKind::remove_failed: what = "cannot remove "; break;
  }
  return what + path.string() + ": " + std::strerror(error);
}

std::string managed_line(std::string_view program, std::string_view shell_name) {
  const std::string q = coding::posix_quote(program);
  std::string out = "[ -x " + q + " ] && eval \"$(" + q + " shell-init ";
  out.append(shell_name);
  out += ")\" ";
  out.append(kMarker);
  return out;
}

std::string fish_file(std::string_view program) {
  const std::string q = coding::fish_quote(program);
  std::string out(kMarker);
  out += "\nif test -x " + q + "\n    " + q + " shell-init fish | source\nend\n";
  return out;
}

bool is_managed(std::string_view line) {
  // Trimming both ends leaves the end as it would be trimmed alone unless the line is nothing
  // but white space, which cannot end with the marker either way.
  std::string_view trimmed = base::trim_white_space(line);
  return ends_with(trimmed, kMarker);
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    size_t end = nl;
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = nl + 1;
  }
  return lines;
}

base::Result<void, ShellHookError> replace_start_file(const fs::path& path, std::string_view content) {
  mode_t mode = 0644;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  std::error_code ec;
  fs::path target = fs::canonical(path, ec);
  if (ec) target = path;
  fs::path temporary = target.parent_path() / ("." + target.filename().string() + ".korvane-" + std::to_string(::getpid()));
  if (int e = durable_file::replace(temporary, target, content, mode); e != 0)
    return base::unexpected(error_of(ShellHookErrorKind::write_failed, target, e));
  return {};
}

base::Result<std::vector<fs::path>, ShellHookError> install(const fs::path& home, const fs::path& program,
                                                           const std::optional<std::string>& shell) {
  std::vector<fs::path> written;
  for (const auto& file : kStartFiles) {
    const fs::path path = home / file.name;
    if (!exists_following_links(path) && !(shell && ends_with(*shell, file.shell))) continue;
    auto old = read_text(path, true);
    if (!old) return base::unexpected(old.error());
    const std::string line = managed_line(program.native(), file.shell);
    auto lines = split_lines(*old);
    bool placed = false;
    std::vector<std::string_view> kept;
    for (auto l : lines) {
      if (!is_managed(l)) {
        kept.push_back(l);
      } else if (!placed) {
        kept.push_back(line);
        placed = true;
      }
    }
    if (!placed) kept.push_back(line);
    std::string content = join_lines(kept) + "\n";
    if (content == *old) continue;
    if (auto r = replace_start_file(path, content); !r) return base::unexpected(r.error());
    written.push_back(path);
  }
  const fs::path fish_dir = home / ".config/fish";
  std::error_code ec;
  if (fs::is_directory(fish_dir, ec)) {
    const fs::path path = home / kFishFile;
    auto old = read_text(path, true);
    if (!old) return base::unexpected(old.error());
    const std::string content = fish_file(program.native());
    if (content != *old) {
      fs::create_directories(path.parent_path(), ec);
      if (ec) return base::unexpected(error_of(ShellHookErrorKind::write_failed, path.parent_path(), ec.value()));
      if (auto r = replace_start_file(path, content); !r) return base::unexpected(r.error());
      written.push_back(path);
    }
  }
  return written;
}

base::Result<std::vector<fs::path>, ShellHookError> remove(const fs::path& home) {
  std::vector<fs::path> written;
  for (const auto& file : kStartFiles) {
    const fs::path path = home / file.name;
    if (!exists_following_links(path)) continue;
    auto old = read_text(path, false);
    if (!old) return base::unexpected(old.error());
    std::vector<std::string_view> kept;
    for (auto l : split_lines(*old))
      if (!is_managed(l)) kept.push_back(l);
    std::string content = join_lines(kept);
    if (!old->empty() && old->back() == '\n') content += '\n';
    if (content == *old) continue;
    if (auto r = replace_start_file(path, content); !r) return base::unexpected(r.error());
    written.push_back(path);
  }
  const fs::path fish = home / kFishFile;
  auto old = read_text(fish, true);
  if (!old) {
    // A fish file that is not text cannot begin with the marker: it is the user's and stays.
    if (old.error().kind != ShellHookErrorKind::not_text) return base::unexpected(old.error());
  } else if (old->starts_with(kMarker)) {
    if (::unlink(fish.c_str()) != 0 && errno != ENOENT)
      return base::unexpected(error_of(ShellHookErrorKind::remove_failed, fish, errno));
    written.push_back(fish);
  }
  return written;
}

}  // namespace korvane::daemon::shell_hook
