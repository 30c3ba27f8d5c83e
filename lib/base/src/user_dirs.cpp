#include <base/user_dirs.hpp>

#include <base/text.hpp>
#include <base/white_space.hpp>

namespace base::user_dirs {

namespace {

std::string_view trim(std::string_view line) { return base::trim_white_space(line); }

}  // namespace

std::optional<std::string> lookup(std::string_view home, std::optional<std::string_view> text, std::string_view key) {
  if (!text) return std::nullopt;
  std::string_view all = *text;
  size_t pos = 0;
  while (pos < all.size()) {
    size_t nl = all.find('\n', pos);
    std::string_view line = all.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? all.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != '=') continue;
    std::string_view value = line.substr(key.size() + 1);
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    std::string path;
    if (value.size() >= 5 && value.substr(0, 5) == "$HOME") {
      value.remove_prefix(5);
      while (!value.empty() && value.front() == '/') value.remove_prefix(1);
      path = std::string(home);
      if (!value.empty()) {
        if (!path.ends_with('/')) path += '/';
        path += value;
      }
    } else {
      path = std::string(value);
    }
    if (!path.empty() && path.front() == '/') return path;
  }
  return std::nullopt;
}

}  // namespace base::user_dirs
