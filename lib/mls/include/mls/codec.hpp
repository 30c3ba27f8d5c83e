// The TLS presentation codec with MLS variable-length vector headers.
//
// Vectors carry a 1-, 2- or 4-byte length header (6, 14 or 30 usable bits, smallest form
// required). The reader checks every length against what remains of its input before it
// allocates or descends, so hostile input can make it fail but never read past the end or
// allocate more than the input's size. Both sides keep a sticky failure flag: once a read or
// write fails, later calls do nothing and the caller checks ok() once at the end.
#pragma once

#include <mls/error.hpp>

#include <base/bytes.hpp>
#include <base/random.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

namespace mls {

using base::ByteView;
using base::Bytes;
using base::SecretBytes;

constexpr uint32_t kMaxVarint = (1u << 30) - 1;

// Decodes one variable-length header at the start of data; returns the value and the number
// of bytes it took.
struct Varint {
  uint32_t value;
  size_t size;
};
Result<Varint> decode_varint(ByteView data);

class Writer {
 public:
  // A writer that only counts the bytes it would write, so that a buffer for secrets can be
  // sized once and never reallocated (a reallocation would leave copies behind).
  static Writer counting() {
    Writer w;
    w.counting_ = true;
    return w;
  }
  // A writer into a buffer the caller owns, sized beforehand (by a counting pass): writing past
  // its end fails the writer. bytes() and take() are empty for such a writer.
  static Writer into(std::span<uint8_t> buffer) {
    Writer w;
    w.fixed_ = buffer.data();
    w.capacity_ = buffer.size();
    return w;
  }
  void reserve(size_t n) { out_.reserve(n); }
  size_t size() const { return counting_ ? count_ : fixed_ ? count_ : out_.size(); }

  void u8(uint8_t v) { raw(ByteView(&v, 1)); }
  void u16(uint16_t v);
  void u32(uint32_t v);
  void u64(uint64_t v);
  void raw(ByteView b) {
    if (counting_) {
      count_ += b.size();
      return;
    }
    if (fixed_) {
      if (!b.empty() && room(b.size())) std::memcpy(fixed_ + count_, b.data(), b.size());
      if (ok_) count_ += b.size();
      return;
    }
    out_.insert(out_.end(), b.begin(), b.end());
  }
  // n zero bytes (padding).
  void zeros(size_t n) {
    if (counting_) {
      count_ += n;
      return;
    }
    if (fixed_) {
      if (n > 0 && room(n)) std::memset(fixed_ + count_, 0, n);
      if (ok_) count_ += n;
      return;
    }
    out_.resize(out_.size() + n, 0);
  }
  void varint(uint32_t v);
  // opaque data<V>
  void opaque(ByteView b);
  // A vector whose elements f writes; the header is inserted once the length is known.
  template <class F>
  void vec(F&& f) {
    size_t start = size();
    f();
    close_vec(start);
  }
  void fail() { ok_ = false; }
  bool ok() const { return ok_; }
  Bytes& bytes() { return out_; }
  Bytes take() { return std::move(out_); }

 private:
  bool room(size_t n) {
    if (ok_ && n <= capacity_ - count_) return true;
    ok_ = false;
    return false;
  }
  void close_vec(size_t start);
  Bytes out_;
  uint8_t* fixed_ = nullptr;
  size_t capacity_ = 0;
  bool ok_ = true;
  bool counting_ = false;
  size_t count_ = 0;
};

// Encodes with write(Writer&) straight into a secret buffer: a counting pass sizes it first.
template <class F>
Result<SecretBytes> encode_secret(F&& write) {
  Writer count = Writer::counting();
  write(count);
  if (!count.ok()) return base::unexpected(Error(ErrorKind::encode_overflow));
  SecretBytes out(count.size());
  Writer w = Writer::into(out.span());
  write(w);
  if (!w.ok() || w.size() != out.size()) return base::unexpected(Error(ErrorKind::encode_overflow));
  return out;
}

class Reader {
 public:
  explicit Reader(ByteView in) : in_(in) {}

  bool ok() const { return ok_; }
  void fail() { ok_ = false; }
  size_t remaining() const { return ok_ ? in_.size() - pos_ : 0; }
  bool empty() const { return remaining() == 0; }
  size_t position() const { return pos_; }

  uint8_t u8();
  uint16_t u16();
  uint32_t u32();
  uint64_t u64();
  // Exactly n bytes, as a view into the input.
  ByteView raw(size_t n);
  uint32_t varint();
  // opaque data<V>
  Bytes opaque();
  ByteView opaque_view();
  SecretBytes opaque_secret();
  // The body of a vector<V> as its own reader.
  Reader sub();
  // A vector of elements decoded by f(Reader&) -> bool until the body is used up. An element
  // that consumes nothing ends the vector as malformed, so the loop always terminates.
  template <class F>
  void vec(F&& f) {
    Reader body = sub();
    while (ok_ && body.ok() && !body.empty()) {
      size_t before = body.remaining();
      if (!f(body) || !body.ok() || body.remaining() == before) {
        fail();
        return;
      }
    }
    if (!body.ok()) fail();
  }
  // The presence octet of optional<T>: 0 or 1, anything else is malformed.
  bool present();

 private:
  ByteView in_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// encode(Writer&, const T&) and decode(Reader&, T&) are overloaded for every structure in
// messages.hpp; these wrappers give the whole-buffer forms.
template <class T>
Result<Bytes> encode_to_bytes(const T& value) {
  Writer w;
  encode(w, value);
  if (!w.ok()) return base::unexpected(Error(ErrorKind::encode_overflow));
  return w.take();
}

// Decodes exactly one T from data: trailing bytes are malformed.
template <class T>
Result<T> decode_from_bytes(ByteView data) {
  Reader r(data);
  T value{};
  decode(r, value);
  if (!r.ok() || !r.empty()) return base::unexpected(Error(ErrorKind::malformed));
  return value;
}

// Writers and readers for vectors of uint8/uint16/uint32.
void encode(Writer& w, const std::vector<uint16_t>& v);
void decode(Reader& r, std::vector<uint16_t>& v);
void encode(Writer& w, const std::vector<uint32_t>& v);
void decode(Reader& r, std::vector<uint32_t>& v);

}  // namespace mls
