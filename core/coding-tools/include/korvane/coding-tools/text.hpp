// Text helpers of the coding tools: Unicode white space over UTF-8, and a path quoted for the shells
// whose start-up files run the command line.
#pragma once

#include <base/text.hpp>

#include <string>
#include <string_view>

namespace korvane::coding {

// Calls f(code point, byte offset, byte length) for each character of well-formed UTF-8.
template <class F>
void for_each_char(std::string_view utf8, F&& f);

bool is_unicode_space(char32_t c);

// Removes Unicode white space at the start and/or the end of well-formed UTF-8.
std::string trim_unicode_space(std::string_view utf8, bool start, bool end);

// The text as one word for bash and zsh: in single quotes, each single quote inside written '\''
// (the quote ended, an escaped quote, a new quote begun).
std::string posix_quote(std::string_view text);
// The text as one word for fish, whose single quotes read \\ and \' as escapes: in single quotes,
// each backslash written \\ and each single quote \'. POSIX quoting is not safe there: a backslash
// of the text would escape the quote after it, and what follows would run as commands.
std::string fish_quote(std::string_view text);

template <class F>
void for_each_char(std::string_view utf8, F&& f) {
  size_t pos = 0;
  while (pos < utf8.size()) {
    char32_t c;
    size_t n = base::utf8_decode_lossy(utf8, pos, c);
    f(c, pos, n);
    pos += n;
  }
}

}  // namespace korvane::coding
