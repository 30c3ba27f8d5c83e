#include <base/user_dirs.hpp>

#include <base/text.hpp>

namespace base::user_dirs {

namespace {

bool is_space(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0d) || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// The line without Unicode white space at either end.
std::string_view trim(std::string_view line) {
  size_t first = std::string_view::npos, end = 0;
  base::Utf8Iterator it(line);
  for (;;) {
    size_t at = it.offset();
    auto c = it.next();
    if (!c) {
      if (it.failed() && first == std::string_view::npos) first = at;
      if (it.failed()) end = line.size();
      break;
    }
    if (!is_space(*c)) {
      if (first == std::string_view::npos) first = at;
      end = it.offset();
    }
  }
  if (first == std::string_view::npos) return {};
  return line.substr(first, end - first);
}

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
