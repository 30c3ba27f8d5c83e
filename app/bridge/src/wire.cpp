#include "wire.hpp"

#include <base/text.hpp>

#include <limits>

namespace korvane::bridge {

const uint8_t* Cursor::need(size_t n) {
  if (n > allocated_ - pos_) throw WirePanic("argument buffer too short");
  const uint8_t* p = data_ + pos_;
  pos_ += n;
  return p;
}

uint8_t Cursor::read_u8() { return *need(1); }

uint16_t Cursor::read_u16() {
  const uint8_t* p = need(2);
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t Cursor::read_u32() {
  const uint8_t* p = need(4);
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint64_t Cursor::read_u64() {
  uint64_t lo = read_u32();
  uint64_t hi = read_u32();
  return lo | hi << 32;
}

size_t Cursor::read_length() {
  int32_t n = read_i32();
  if (n < 0) throw WirePanic("negative length: " + std::to_string(n));
  return static_cast<size_t>(n);
}

Bytes Cursor::read_bytes() {
  size_t n = read_length();
  const uint8_t* p = need(n);
  return Bytes(p, p + n);
}

std::string Cursor::read_text() {
  size_t n = read_length();
  const uint8_t* p = need(n);
  std::string s(reinterpret_cast<const char*>(p), n);
  if (!base::utf8_valid(s)) throw WirePanic("text is not UTF-8");
  return s;
}

std::optional<std::string> Cursor::read_opt_text() {
  if (read_u8() == 0) return std::nullopt;
  return read_text();
}
std::optional<uint32_t> Cursor::read_opt_u32() {
  if (read_u8() == 0) return std::nullopt;
  return read_u32();
}
std::optional<bool> Cursor::read_opt_bool() {
  if (read_u8() == 0) return std::nullopt;
  return read_bool();
}

std::vector<std::string> Cursor::read_text_list() {
  size_t n = read_length();
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back(read_text());
  return out;
}

uint8_t Cursor::read_capability() {
  int32_t v = read_i32();
  if (static_cast<uint32_t>(v) >= 19) throw WirePanic("Invalid variant for BridgeCapability: " + std::to_string(v));
  return static_cast<uint8_t>(v);
}

uint8_t Cursor::read_pairing_decision() {
  int32_t v = read_i32();
  if (static_cast<uint32_t>(v) >= 3) throw WirePanic("Invalid variant for BridgePairingDecision: " + std::to_string(v));
  return static_cast<uint8_t>(v);
}

int64_t Cursor::read_stream_port() {
  std::string text = read_text();
  auto port = parse_port(text);
  if (!port) throw WirePanic("invalid stream port: " + text);
  return *port;
}

void Cursor::end() const {
  if (pos_ != length_) {
    throw WirePanic("argument buffer length mismatch: read " + std::to_string(pos_) + " of " + std::to_string(length_));
  }
}

std::optional<int64_t> parse_port(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate as a negative number so that the most negative value fits.
  int64_t value = 0;
  constexpr int64_t min = std::numeric_limits<int64_t>::min();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    if (value < (min + d) / 10) return std::nullopt;
    value = value * 10 - d;
  }
  if (!negative) {
    if (value == min) return std::nullopt;
    value = -value;
  }
  return value;
}

void Writer::append(const void* p, size_t n) {
  if (size_ + n > cap_) {
    size_t cap = cap_ ? cap_ * 2 : 64;
    while (cap < size_ + n) cap *= 2;
    void* q = std::realloc(data_, cap);
    if (!q) throw std::bad_alloc();
    data_ = static_cast<uint8_t*>(q);
    cap_ = cap;
  }
  if (n) std::memcpy(data_ + size_, p, n);
  size_ += n;
}

void Writer::u32(uint32_t v) {
  uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  append(b, 4);
}
void Writer::u64(uint64_t v) {
  u32(static_cast<uint32_t>(v));
  u32(static_cast<uint32_t>(v >> 32));
}
void Writer::bytes(const void* p, size_t n) {
  i32(static_cast<int32_t>(n));
  append(p, n);
}
void Writer::opt_text(const std::optional<std::string>& s) {
  boolean(s.has_value());
  if (s) text(*s);
}
void Writer::opt_u32(const std::optional<uint32_t>& v) {
  boolean(v.has_value());
  if (v) u32(*v);
}
void Writer::opt_u64(const std::optional<uint64_t>& v) {
  boolean(v.has_value());
  if (v) u64(*v);
}
void Writer::opt_i32(const std::optional<int32_t>& v) {
  boolean(v.has_value());
  if (v) i32(*v);
}
void Writer::opt_bool(const std::optional<bool>& v) {
  boolean(v.has_value());
  if (v) boolean(*v);
}
void Writer::text_list(const std::vector<std::string>& list) {
  i32(static_cast<int32_t>(list.size()));
  for (const auto& s : list) text(s);
}

}  // namespace korvane::bridge
