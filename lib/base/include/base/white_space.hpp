// Unicode white space (the White_Space property) and trimming it from UTF-8 text.
#pragma once

#include <string_view>

namespace base {

// True for the code points of the Unicode White_Space property.
bool is_white_space(char32_t c);

// The text without White_Space characters at either end. Bytes that are not well-formed UTF-8
// count as text, so they are never trimmed away.
std::string_view trim_white_space(std::string_view text);

}  // namespace base
