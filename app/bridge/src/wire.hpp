// The bridge value coding: a flat little-endian layout without tags or padding, shared with the
// UI's generated bindings. Decoding reads from a cursor over the UI's argument buffer and throws
// WirePanic on any fault; the dispatcher turns that into a panic reply. Encoding appends to a
// byte string that starts with the reply's action byte and never fails.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::bridge {

// A failed decoding step, a failed check or any other fault that ends a call with a panic.
struct WirePanic : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using Bytes = std::vector<uint8_t>;

class Cursor {
 public:
  // Reads are bounded by `allocated`; the end check compares the position with `length`.
  Cursor(const uint8_t* data, size_t allocated, size_t length) : data_(data), allocated_(allocated), length_(length) {}

  uint8_t read_u8();
  bool read_bool() { return read_u8() != 0; }
  uint16_t read_u16();
  uint32_t read_u32();
  int32_t read_i32() { return static_cast<int32_t>(read_u32()); }
  uint64_t read_u64();
  Bytes read_bytes();
  std::string read_text();
  std::optional<std::string> read_opt_text();
  std::optional<uint32_t> read_opt_u32();
  std::optional<bool> read_opt_bool();
  std::vector<std::string> read_text_list();
  uint8_t read_capability();
  uint8_t read_pairing_decision();
  int64_t read_stream_port();
  // The position must equal the declared data length.
  void end() const;
  size_t position() const { return pos_; }

 private:
  const uint8_t* need(size_t n);
  size_t read_length();
  const uint8_t* data_;
  size_t allocated_;
  size_t length_;
  size_t pos_ = 0;
};

// Parses a stream port: an optional sign, then decimal digits only, within the signed 64 bits.
std::optional<int64_t> parse_port(std::string_view text);

// A reply or stream item under construction: malloc'd, so that its bytes can be handed to the
// UI runtime without a copy.
class Writer {
 public:
  explicit Writer(uint8_t action) { u8(action); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  Writer(Writer&& o) noexcept : data_(o.data_), size_(o.size_), cap_(o.cap_) { o.data_ = nullptr; o.size_ = o.cap_ = 0; }
  ~Writer() { std::free(data_); }

  void u8(uint8_t v) { append(&v, 1); }
  void boolean(bool v) { u8(v ? 1 : 0); }
  void u16(uint16_t v) { uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)}; append(b, 2); }
  void u32(uint32_t v);
  void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }
  void u64(uint64_t v);
  void bytes(const void* p, size_t n);
  void text(std::string_view s) { bytes(s.data(), s.size()); }
  void opt_text(const std::optional<std::string>& s);
  void opt_u32(const std::optional<uint32_t>& v);
  void opt_u64(const std::optional<uint64_t>& v);
  void opt_i32(const std::optional<int32_t>& v);
  void opt_bool(const std::optional<bool>& v);
  void text_list(const std::vector<std::string>& list);

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  // Hands the bytes over; the caller frees them with std::free.
  uint8_t* release() {
    uint8_t* p = data_;
    data_ = nullptr;
    size_ = cap_ = 0;
    return p;
  }

 private:
  void append(const void* p, size_t n);
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
};

// Reply actions.
inline constexpr uint8_t kActionSuccess = 0;
inline constexpr uint8_t kActionError = 1;
inline constexpr uint8_t kActionEnd = 2;
inline constexpr uint8_t kActionPanic = 3;

inline Writer encode_success() { return Writer(kActionSuccess); }
inline Writer encode_error(std::string_view text) {
  Writer w(kActionError);
  w.text(text);
  return w;
}
inline Writer encode_panic(std::string_view text) {
  Writer w(kActionPanic);
  w.text(text);
  return w;
}

}  // namespace korvane::bridge
