// A JSON text read once into a flat list of tokens, for the command reader.
//
// nlohmann's SAX parser does the lexing (strict RFC 8259, UTF-8 checked inside strings, lone
// surrogate escapes refused, numbers classified as unsigned, negative or floating). Containers
// record where they end, so a value is skipped in one step; consecutive integers 0 to 255 inside
// an array are kept as one run of bytes. At the outermost level the member "command" (or the
// first element of an array) is taken out as the command's name and looked up at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::daemon::json {

enum class Tok : uint8_t { object, array, end, key, string, uint, negative, real, boolean, null, bytes };

struct Token {
  Tok type = Tok::null;
  bool flag = false;  // boolean value
  uint32_t a = 0;     // container: element or member count; key, string, bytes: offset
  uint64_t b = 0;     // container: index after its end; key, string, bytes: length; uint: value
};

inline constexpr size_t kMaxDepth = 127;

// A text may hold at most kTokenAllowance tokens plus one for every kBytesPerToken of its bytes;
// one with more is refused as it is read. Valid JSON can hold a token for every byte and a half
// (`[[],[],...]`), and a token takes 16 bytes, so without the budget a frame of 1 MiB could cost
// over 10 MiB of tokens; with it the tokens take at most the frame's own size plus 4 KiB. No
// command comes near the budget: byte lists are single runs, and texts, identifiers and records
// are far longer than 16 bytes a token.
inline constexpr size_t kTokenAllowance = 256;
inline constexpr size_t kBytesPerToken = 16;

// The tokens and texts of a small command live in the tape's own buffer; larger ones spill to
// the heap. Byte runs have a heap buffer of their own, so that a long byte list grows in place.
struct Tape {
  Tape() = default;
  Tape(const Tape&) = delete;
  Tape& operator=(const Tape&) = delete;

  alignas(std::max_align_t) std::array<std::byte, 1024> inline_buffer;
  std::pmr::monotonic_buffer_resource arena{inline_buffer.data(), inline_buffer.size()};
  std::pmr::vector<Token> tokens{&arena};
  std::pmr::string text{&arena};  // key and string contents
  std::string bytes;     // byte runs
  uint8_t name = 0;      // the command's position (read_command only)

  std::string_view str(const Token& t) const { return std::string_view(text).substr(t.a, t.b); }
  const uint8_t* run(const Token& t) const { return reinterpret_cast<const uint8_t*>(bytes.data()) + t.a; }
  // The index of the token after the value at `i`.
  size_t skip(size_t i) const {
    const Token& t = tokens[i];
    return t.type == Tok::object || t.type == Tok::array ? t.b : i + 1;
  }
};

// Both readers fail on a text over the token budget.
// Reads a whole command payload: the outermost value must be an object with exactly one member
// "command" holding a known name, or an array whose first element is a known name. The name is
// left out of the tape and its position kept in `name`.
bool read_command_tape(std::string_view payload, Tape& out);
// Reads any one JSON value (with the same depth and whitespace rules).
bool read_value_tape(std::string_view payload, Tape& out);

}  // namespace korvane::daemon::json
