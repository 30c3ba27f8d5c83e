/*
 * Turns JSON text into a flat tape of tokens in one pass, without building a document tree. The
 * parser reports each value to a builder, which appends a token and puts string and byte contents
 * in two side buffers that tokens refer to by offset and length. A stack of token indices tracks
 * the open containers, so their counts and end positions can be filled in later. For a command,
 * the name is matched and stored apart from the tokens. A callback that returns false stops the
 * parse, and the tape counts only if the result is true.
 */
#include "json_tape.hpp"

#include <korvane/core/command.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>

namespace korvane::daemon::json {
namespace {

using nlohmann::json;

class TapeBuilder {
 public:
  TapeBuilder(Tape& tape, bool command, size_t budget) : t_(tape), command_(command), budget_(budget) {}

  bool null() { return add({Tok::null}); }
  bool boolean(bool v) {
    Token k{Tok::boolean};
    k.flag = v;
    return add(k);
  }
  bool number_integer(json::number_integer_t v) {
    Token k{Tok::negative};
    // Keeps the two's complement bits, so -1 is stored as 2^64 - 1; the token type tells a reader
    // to convert back.
    k.b = static_cast<uint64_t>(v);
    return add(k);
  }
  bool number_unsigned(json::number_unsigned_t v) {
    // Neighbouring array elements up to 255 share one `bytes` token, with its offset in `a` and
    // its length in `b`. `[1,2,300]` on an empty tape becomes array, bytes of length 2, uint, end,
    // while the array's count is still 3.
    if (v <= 255 && !stack_.empty() && t_.tokens[stack_.back()].type == Tok::array && !name_pending_ &&
        !first_pending()) {
      // This reference must not be used after `push`, which may reallocate the tokens.
      Token& container = t_.tokens[stack_.back()];
      container.a++;
      if (t_.tokens.back().type == Tok::bytes && t_.tokens.size() - 1 > stack_.back()) {
        t_.tokens.back().b++;
      } else {
        Token k{Tok::bytes};
        k.a = static_cast<uint32_t>(t_.bytes.size());
        k.b = 1;
        if (!push(k)) return false;
      }
      t_.bytes.push_back(static_cast<char>(v));
      return true;
    }
    Token k{Tok::uint};
    k.b = v;
    return add(k);
  }
  bool number_float(json::number_float_t, const std::string&) { return add({Tok::real}); }
  bool string(std::string& s) {
    // The name gets no token and is not counted in the outer container. An unknown name stops the
    // parse here.
    if (name_pending_ || first_pending()) {
      auto position = core::CoreCommand::match_name(s);
      if (!position) return false;
      t_.name = *position;
      name_pending_ = false;
      if (first_pending()) first_taken_ = true;
      have_name_ = true;
      return true;
    }
    Token k{Tok::string};
    k.a = static_cast<uint32_t>(t_.text.size());
    k.b = s.size();
    t_.text += s;
    return add(k);
  }
  bool binary(json::binary_t&) { return false; }
  bool start_object(size_t) { return open(Tok::object); }
  bool start_array(size_t) { return open(Tok::array); }
  bool end_object() { return close(); }
  bool end_array() {
    if (command_ && stack_.size() == 1 && !first_taken_) return false;  // [] has no name
    return close();
  }
  bool key(std::string& s) {
    // Only the outermost object is checked; deeper down, "command" is an ordinary key.
    if (command_ && stack_.size() == 1 && s == "command") {
      if (have_name_) return false;  // a second "command", even with the same name
      name_pending_ = true;
      return true;
    }
    t_.tokens[stack_.back()].a++;
    Token k{Tok::key};
    k.a = static_cast<uint32_t>(t_.text.size());
    k.b = s.size();
    t_.text += s;
    return push(k);
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  bool finished() const { return !command_ || have_name_; }

 private:
  // The first element of the outermost array, which is the name.
  bool first_pending() const { return command_ && stack_.size() == 1 && !first_taken_ && outer_is_array_; }

  bool add(Token k) {
    if (name_pending_ || first_pending()) return false;  // the name must be a string
    // Arrays count their elements here, while objects count in `key`, so a member's value is not
    // counted twice.
    if (!stack_.empty() && t_.tokens[stack_.back()].type == Tok::array) t_.tokens[stack_.back()].a++;
    return push(k);
  }
  bool push(Token k) {
    if (t_.tokens.size() >= budget_) return false;
    t_.tokens.push_back(k);
    return true;
  }
  bool open(Tok type) {
    if (stack_.empty() && command_) outer_is_array_ = type == Tok::array;
    if (stack_.size() == kMaxDepth || !add({type})) return false;
    stack_.push_back(t_.tokens.size() - 1);
    return true;
  }
  bool close() {
    if (!push({Tok::end})) return false;
    // Set after the end token is pushed, so `b` is the index just past the container and a reader
    // can skip it in one jump.
    t_.tokens[stack_.back()].b = t_.tokens.size();
    stack_.pop_back();
    return true;
  }

  Tape& t_;
  bool command_;
  size_t budget_;
  // Indices of the open containers; the depth check keeps it within kMaxDepth + 1.
  struct Stack {
    std::array<size_t, kMaxDepth + 1> at{};
    size_t n = 0;
    bool empty() const { return n == 0; }
    size_t size() const { return n; }
    size_t back() const { return at[n - 1]; }
    void push_back(size_t i) { at[n++] = i; }
    void pop_back() { --n; }
  } stack_;
  bool name_pending_ = false;
  bool have_name_ = false;
  bool outer_is_array_ = false;
  bool first_taken_ = false;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// `out` is not cleared first, and a failed parse can leave it partly filled.
bool parse(std::string_view payload, Tape& out, bool command) {
  size_t i = 0;
  while (i < payload.size() && is_space(payload[i])) ++i;
  if (i == payload.size()) return false;
  // A command is an object or an array; this also keeps nlohmann from skipping a byte-order mark.
  if (command && payload[i] != '{' && payload[i] != '[') return false;
  // No JSON value starts with such a byte, but a UTF-8 byte-order mark does (0xEF). The cast
  // matters where `char` is signed.
  if (!command && static_cast<unsigned char>(payload[i]) >= 0x80) return false;
  out.tokens.reserve(16);
  out.text.reserve(std::min<size_t>(payload.size(), 120));
  TapeBuilder builder(out, command, kTokenAllowance + payload.size() / kBytesPerToken);
  try {
    const char* begin = payload.data() + i;
    const char* end = payload.data() + payload.size();
    // The last two arguments refuse trailing text after the value and refuse comments.
    if (!json::sax_parse(begin, end, &builder, json::input_format_t::json, true, false)) return false;
  } catch (...) {
    return false;
  }
  return builder.finished();
}

}  // namespace

bool read_command_tape(std::string_view payload, Tape& out) { return parse(payload, out, true); }
bool read_value_tape(std::string_view payload, Tape& out) { return parse(payload, out, false); }

}  // namespace korvane::daemon::json
