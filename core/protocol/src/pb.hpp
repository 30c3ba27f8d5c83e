// The Protocol Buffers wire rules every message of the package follows, as a small strict reader
// and a two-pass writer. Internal to the protocol library.
//
// Reader: keys must fit in 32 bits, field number 0 and wire types 6 and 7 fail, groups are only
// skipped (an end of group without its start fails), varints are at most ten bytes and at most
// 2^64 - 1, sub-messages and skipped groups nest at most kMaxDepth deep. Decoding a sub-message
// into the value already held merges it field by field, which is the rule for a repeated
// sub-message field.
//
// Writer: every message body is a function template over a sink; it runs once on a counting sink
// to learn the exact length (also for each nested message, whose length comes before its body)
// and once on an appending sink, so an encoding allocates its buffer exactly once.
#pragma once

#include <base/bytes.hpp>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace korvane::pb {

using base::Bytes;
using base::ByteView;

inline constexpr int kMaxDepth = 100;

enum WireType : uint8_t {
  kVarint = 0,
  kFixed64 = 1,
  kLen = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

// Well-formed UTF-8: shortest forms, no surrogates, at most U+10FFFF.
bool utf8_valid(ByteView text);

[[gnu::always_inline]] inline bool read_varint(const uint8_t*& p, const uint8_t* end, uint64_t& out) {
  if (p != end && *p < 0x80) {
    out = *p++;
    return true;
  }
  uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (p == end) return false;
    uint8_t b = *p++;
    if (i == 9 && b > 1) return false;  // over ten bytes, or above 2^64 - 1
    v |= uint64_t(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) {
      out = v;
      return true;
    }
  }
  return false;
}

struct Field {
  uint32_t number = 0;
  uint8_t type = 0;
  uint64_t value = 0;  // varint, fixed64 or fixed32 value
  ByteView bytes;      // length-delimited payload

  bool is(uint8_t t) const { return type == t; }
  uint32_t u32() const { return static_cast<uint32_t>(value); }
  int32_t i32() const { return static_cast<int32_t>(static_cast<uint32_t>(value)); }
  std::string_view text() const { return base::as_text(bytes); }
};

class Reader {
 public:
  Reader(ByteView in, int depth) : p_(in.data()), end_(in.data() + in.size()), depth_(depth) {}

  enum Status { kEnd, kField, kError };

  [[gnu::always_inline]] Status next(Field& f) {
    if (p_ == end_) return kEnd;
    uint32_t number;
    uint8_t type;
    if (!read_key(number, type)) return kError;
    if (type == kEndGroup) return kError;
    if (type == kStartGroup) {
      if (!skip_group(number, depth_ + 1)) return kError;
      f = Field{number, type, 0, {}};
      return kField;
    }
    f.number = number;
    f.type = type;
    return read_value(type, f) ? kField : kError;
  }

  int depth() const { return depth_; }

 private:
  [[gnu::always_inline]] bool read_key(uint32_t& number, uint8_t& type) {
    uint64_t key;
    if (!read_varint(p_, end_, key)) return false;
    if (key > 0xffffffffu) return false;
    number = static_cast<uint32_t>(key >> 3);
    type = static_cast<uint8_t>(key & 7);
    return number != 0 && type != 6 && type != 7;
  }

  [[gnu::always_inline]] bool read_value(uint8_t type, Field& f) {
    switch (type) {
      case kVarint:
        return read_varint(p_, end_, f.value);
      case kFixed64:
        if (end_ - p_ < 8) return false;
        f.value = 0;
        for (int i = 7; i >= 0; --i) f.value = f.value << 8 | p_[i];
        p_ += 8;
        return true;
      case kFixed32:
        if (end_ - p_ < 4) return false;
        f.value = uint32_t(p_[0]) | uint32_t(p_[1]) << 8 | uint32_t(p_[2]) << 16 | uint32_t(p_[3]) << 24;
        p_ += 4;
        return true;
      case kLen: {
        uint64_t n;
        if (!read_varint(p_, end_, n)) return false;
        if (n > static_cast<uint64_t>(end_ - p_)) return false;
        f.bytes = ByteView(p_, static_cast<size_t>(n));
        p_ += n;
        return true;
      }
      default:
        return false;
    }
  }

  bool skip_group(uint32_t start, int depth) {
    if (depth > kMaxDepth) return false;
    for (;;) {
      if (p_ == end_) return false;
      uint32_t number;
      uint8_t type;
      if (!read_key(number, type)) return false;
      if (type == kEndGroup) return number == start;
      if (type == kStartGroup) {
        if (!skip_group(number, depth + 1)) return false;
        continue;
      }
      Field ignored;
      if (!read_value(type, ignored)) return false;
    }
  }

  const uint8_t* p_;
  const uint8_t* end_;
  int depth_;
};

// Walks the fields of one message body at `depth`, handing each to on_field(const Field&, int
// depth) -> bool. Unknown fields are the handler's to ignore (return true). False on any failure.
template <class F>
bool parse(ByteView in, int depth, F&& on_field) {
  if (depth > kMaxDepth) return false;
  Reader r(in, depth);
  Field f;
  for (;;) {
    switch (r.next(f)) {
      case Reader::kEnd:
        return true;
      case Reader::kError:
        return false;
      case Reader::kField:
        if (!on_field(static_cast<const Field&>(f), depth)) return false;
    }
  }
}

// A string field: length-delimited and valid UTF-8.
inline bool read_string(const Field& f, std::string_view& out) {
  if (!f.is(kLen) || !utf8_valid(f.bytes)) return false;
  out = f.text();
  return true;
}
inline bool read_bytes(const Field& f, ByteView& out) {
  if (!f.is(kLen)) return false;
  out = f.bytes;
  return true;
}
inline bool read_u64(const Field& f, uint64_t& out) {
  if (!f.is(kVarint)) return false;
  out = f.value;
  return true;
}
inline bool read_u32(const Field& f, uint32_t& out) {
  if (!f.is(kVarint)) return false;
  out = f.u32();
  return true;
}
inline bool read_i32(const Field& f, int32_t& out) {
  if (!f.is(kVarint)) return false;
  out = f.i32();
  return true;
}
template <class T>
inline bool read_opt_u64(const Field& f, std::optional<T>& out) {
  uint64_t v;
  if (!read_u64(f, v)) return false;
  out = static_cast<T>(v);
  return true;
}
inline bool read_opt_u32(const Field& f, std::optional<uint32_t>& out) {
  uint32_t v;
  if (!read_u32(f, v)) return false;
  out = v;
  return true;
}

// A repeated int32 field, packed or not; each value appended through push(int32_t).
template <class Push>
bool read_repeated_i32(const Field& f, Push&& push) {
  if (f.is(kVarint)) {
    push(f.i32());
    return true;
  }
  if (!f.is(kLen)) return false;
  const uint8_t* p = f.bytes.data();
  const uint8_t* end = p + f.bytes.size();
  while (p != end) {
    uint64_t v;
    if (!read_varint(p, end, v)) return false;
    push(static_cast<int32_t>(static_cast<uint32_t>(v)));
  }
  return true;
}

// ---- writing ----

struct Counter {
  size_t n = 0;
  void put(uint8_t) { ++n; }
  void put(const uint8_t*, size_t k) { n += k; }
};

// Appends into a buffer reserved at the exact length beforehand, so it never reallocates and
// nothing is written twice: small pieces gather in a local block, large ones are copied straight
// in. finish() hands over what is still gathered.
struct Appender {
  static constexpr size_t kBlock = 512;
  Bytes& out;
  uint8_t block[kBlock];
  size_t n = 0;

  explicit Appender(Bytes& o) : out(o) {}
  Appender(const Appender&) = delete;
  void put(uint8_t b) {
    if (n == kBlock) flush();
    block[n++] = b;
  }
  void put(const uint8_t* d, size_t k) {
    if (k <= kBlock - n) {
      if (k) std::memcpy(block + n, d, k);
      n += k;
      return;
    }
    flush();
    out.insert(out.end(), d, d + k);
  }
  void flush() {
    out.insert(out.end(), block, block + n);
    n = 0;
  }
  void finish() { flush(); }
};

inline size_t varint_size(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

template <class S>
inline void varint(S& s, uint64_t v) {
  while (v >= 0x80) {
    s.put(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  s.put(static_cast<uint8_t>(v));
}
template <class S>
inline void key(S& s, uint32_t number, uint8_t type) {
  varint(s, uint64_t{number} << 3 | type);
}
// A varint field that is always written (a present optional number).
template <class S>
inline void varint_field(S& s, uint32_t number, uint64_t v) {
  key(s, number, kVarint);
  varint(s, v);
}
// A plain scalar: left out when it holds its default.
template <class S>
inline void varint_field_nz(S& s, uint32_t number, uint64_t v) {
  if (v != 0) varint_field(s, number, v);
}
// int32 values are written sign-extended to 64 bits.
template <class S>
inline void int32_field_nz(S& s, uint32_t number, int32_t v) {
  if (v != 0) varint_field(s, number, static_cast<uint64_t>(static_cast<int64_t>(v)));
}
// A length-delimited field that is always written, also when empty.
template <class S>
inline void len_field(S& s, uint32_t number, ByteView b) {
  key(s, number, kLen);
  varint(s, b.size());
  s.put(b.data(), b.size());
}
// A bytes or string field: left out when empty.
template <class S>
inline void len_field_nz(S& s, uint32_t number, ByteView b) {
  if (!b.empty()) len_field(s, number, b);
}
template <class S>
inline void len_field_nz(S& s, uint32_t number, std::string_view t) {
  len_field_nz(s, number, base::as_bytes(t));
}
// A sub-message field, always written; body(sink) writes its fields.
template <class S, class Body>
inline void message_field(S& s, uint32_t number, Body&& body) {
  Counter c;
  body(c);
  key(s, number, kLen);
  varint(s, c.n);
  body(s);
}

// Runs body on a counter, refuses lengths above `limit`, then fills one buffer of that length.
template <class Body>
std::optional<Bytes> encode(size_t limit, Body&& body) {
  Counter c;
  body(c);
  if (c.n > limit) return std::nullopt;
  Bytes out;
  out.reserve(c.n);
  Appender a(out);
  body(a);
  a.finish();
  return out;
}

inline bool equal(ByteView a, ByteView b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

template <size_t N>
inline bool all_zero(const std::array<uint8_t, N>& a) {
  for (uint8_t b : a)
    if (b) return false;
  return true;
}

template <size_t N>
inline bool to_array(ByteView b, std::array<uint8_t, N>& out) {
  if (b.size() != N) return false;
  std::memcpy(out.data(), b.data(), N);
  return true;
}

}  // namespace korvane::pb
