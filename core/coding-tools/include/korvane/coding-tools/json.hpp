// Strict JSON for the coding files and messages.
//
// Reading: one value, white space (space, tab, LF, CR) around and between tokens and nothing
// else after it; well-formed UTF-8 only (no byte-order mark); a key given twice in an object
// refuses the text unless the caller's policy allows repeats at that place (the later one then
// wins). Numbers keep their kind: non-negative integers without sign, fraction or exponent are
// "unsigned"; a sign, fraction, exponent or an integer beyond 64 bits is kept but never read as
// an unsigned value, so typed readers refuse it.
//
// Writing: compact text, strings escaped exactly as JSON requires and no further (quotation mark,
// backslash, \b \t \n \f \r, other characters below U+0020 as \u00xx in lower case; everything
// else, "/" and non-ASCII included, as its UTF-8 bytes). This is what Python's json.dumps with
// ensure_ascii=False and compact separators writes.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvane::coding {

using Json = nlohmann::json;

// Where a repeated key was met: the keys and array positions from the top-level value to the
// object that holds the repeat.
using JsonPathElement = std::variant<std::string, size_t>;
using JsonPath = std::vector<JsonPathElement>;
// Answers true when a repeated key at this place is taken (the later value wins).
using DuplicatePolicy = std::function<bool(const JsonPath&)>;

std::optional<Json> parse_strict_json(std::string_view text, const DuplicatePolicy& allow_repeat = {});

// Typed readers: nullopt when the value has another type or is out of range.
std::optional<uint64_t> json_unsigned(const Json& v, uint64_t max = UINT64_MAX);
std::optional<bool> json_bool(const Json& v);
const std::string* json_string_ptr(const Json& v);

// Writers.
void append_json_string(std::string& out, std::string_view utf8);
void append_json_unsigned(std::string& out, uint64_t v);

}  // namespace korvane::coding
