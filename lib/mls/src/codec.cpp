/*
 * Turns error kinds into texts and handling classes, and reads and writes the MLS wire primitives:
 * big-endian integers, variable-length sizes and length-prefixed vectors. Writer and Reader latch
 * failures in ok_ instead of returning them, so a caller can run a whole sequence and test once at
 * the end; values read after a failure mean nothing. A Writer counts, fills a fixed buffer or
 * grows its own, and a vector's length prefix goes in only after its body is written.
 */
#include <mls/codec.hpp>

#include <cstring>

namespace mls {

std::string_view error_text(ErrorKind k) {
  switch (k) {
    case ErrorKind::malformed: return "malformed MLS encoding";
    case ErrorKind::encode_overflow: return "MLS vector too long to encode";
    case ErrorKind::unsupported_cipher_suite: return "unsupported MLS cipher suite (only 0x0003 is supported)";
    case ErrorKind::unsupported_version: return "unsupported MLS protocol version";
    case ErrorKind::invalid_argument: return "invalid argument";
    case ErrorKind::crypto_failed: return "cryptographic operation failed";
    case ErrorKind::random_failed: return "random generation failed";
    case ErrorKind::bad_signature: return "signature does not verify";
    case ErrorKind::decrypt_failed: return "decryption failed";
    case ErrorKind::invalid_tree: return "invalid ratchet tree";
    case ErrorKind::tree_hash_mismatch: return "ratchet tree hash mismatch";
    case ErrorKind::parent_hash_invalid: return "parent hash invalid";
    case ErrorKind::invalid_leaf_node: return "invalid leaf node";
    case ErrorKind::invalid_key_package: return "invalid key package";
    case ErrorKind::invalid_update_path: return "invalid update path";
    case ErrorKind::invalid_message: return "invalid MLS message";
    case ErrorKind::wrong_group: return "message for another group";
    case ErrorKind::epoch_ahead: return "message from a later epoch";
    case ErrorKind::epoch_unknown: return "message from an epoch no longer kept";
    case ErrorKind::generation_ahead: return "message generation too far ahead";
    case ErrorKind::generation_stale: return "message key already used or no longer kept";
    case ErrorKind::confirmation_mismatch: return "confirmation tag mismatch";
  }
  // Reached only by a value that is none of the listed kinds.
  return "unknown MLS error";
}

// Ahead means the epoch or generation has not been reached yet, stale that it has been passed; a
// kind not listed here counts as failed.
ErrorClass error_class(ErrorKind k) {
  switch (k) {
    case ErrorKind::epoch_ahead:
    case ErrorKind::generation_ahead:
      return ErrorClass::ahead;
    case ErrorKind::epoch_unknown:
    case ErrorKind::generation_stale:
      return ErrorClass::stale;
    default:
      return ErrorClass::failed;
  }
}

Result<Varint> decode_varint(ByteView data) {
  if (data.empty()) return base::unexpected(Error(ErrorKind::malformed));
  uint8_t prefix = data[0] >> 6;
  if (prefix == 3) return base::unexpected(Error(ErrorKind::malformed));
  // The top two bits give the size: 0, 1 and 2 mean 1, 2 and 4 bytes, and 3 was refused above.
  size_t len = size_t{1} << prefix;
  if (data.size() < len) return base::unexpected(Error(ErrorKind::malformed));
  uint32_t v = data[0] & 0x3f;
  for (size_t i = 1; i < len; ++i) v = (v << 8) | data[i];
  // Only the shortest form is accepted, so a value has one encoding. The limits are 64 for two
  // bytes and 16384 for four: 40 25 would be 37 and is refused, while 40 40 is 64 and passes.
  if (prefix >= 1 && v < (uint32_t{1} << (8 * (len / 2) - 2)))
    return base::unexpected(Error(ErrorKind::malformed));
  return Varint{v, len};
}

void Writer::u16(uint16_t v) {
  uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  raw(ByteView(b, 2));
}
void Writer::u32(uint32_t v) {
  uint8_t b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  raw(ByteView(b, 4));
}
void Writer::u64(uint64_t v) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
  raw(ByteView(b, 8));
}

// The limits must match those in put_varint, since callers size the copied prefix with this
// function.
static size_t varint_size(uint32_t v) { return v < 64 ? 1 : v < 16384 ? 2 : 4; }

// Needs v below 2^30, or its high bits would run into the size bits. 300 is 0x12c and becomes 41
// 2c.
static void put_varint(uint8_t* p, uint32_t v) {
  if (v < 64) {
    p[0] = static_cast<uint8_t>(v);
  } else if (v < 16384) {
    p[0] = static_cast<uint8_t>(0x40 | (v >> 8));
    p[1] = static_cast<uint8_t>(v);
  } else {
    p[0] = static_cast<uint8_t>(0x80 | (v >> 24));
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
  }
}

void Writer::varint(uint32_t v) {
  if (v > kMaxVarint) {
    ok_ = false;
    return;
  }
  uint8_t buf[4];
  put_varint(buf, v);
  raw(ByteView(buf, varint_size(v)));
}

void Writer::opaque(ByteView b) {
  // Tested before the narrowing cast, which would turn a size of 2^32 + 5 into 5. Neither prefix
  // nor body is written on failure.
  if (b.size() > kMaxVarint) {
    ok_ = false;
    return;
  }
  varint(static_cast<uint32_t>(b.size()));
  raw(b);
}

// Ends a vector whose body began at offset start. The prefix takes 1, 2 or 4 bytes depending on
// the body, so it is put in front afterwards. Nested vectors close innermost first; an outer start
// stays valid because the inner prefix goes in at or after it.
void Writer::close_vec(size_t start) {
  size_t len = size() - start;
  if (len > kMaxVarint) {
    ok_ = false;
    return;
  }
  uint32_t v = static_cast<uint32_t>(len);
  size_t h = varint_size(v);
  if (counting_) {
    count_ += h;
    return;
  }
  uint8_t buf[4];
  put_varint(buf, v);
  if (fixed_) {
    if (!room(h)) return;
    // The body moves up by h before the prefix is copied, or the prefix would overwrite its first
    // bytes. The two ranges can overlap, hence memmove.
    std::memmove(fixed_ + start + h, fixed_ + start, len);
    std::memcpy(fixed_ + start, buf, h);
    count_ += h;
    return;
  }
  out_.insert(out_.begin() + static_cast<std::ptrdiff_t>(start), buf, buf + h);
}

uint8_t Reader::u8() {
  if (remaining() < 1) {
    ok_ = false;
    return 0;
  }
  return in_[pos_++];
}
uint16_t Reader::u16() {
  if (remaining() < 2) {
    ok_ = false;
    return 0;
  }
  uint16_t v = static_cast<uint16_t>((in_[pos_] << 8) | in_[pos_ + 1]);
  pos_ += 2;
  return v;
}
uint32_t Reader::u32() {
  if (remaining() < 4) {
    ok_ = false;
    return 0;
  }
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | in_[pos_ + i];
  pos_ += 4;
  return v;
}
uint64_t Reader::u64() {
  if (remaining() < 8) {
    ok_ = false;
    return 0;
  }
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | in_[pos_ + i];
  pos_ += 8;
  return v;
}

// The result points into the input, which must outlive it. Too few bytes yield an empty view and
// leave the position unchanged.
ByteView Reader::raw(size_t n) {
  if (remaining() < n) {
    ok_ = false;
    return {};
  }
  ByteView v = in_.subspan(pos_, n);
  pos_ += n;
  return v;
}

uint32_t Reader::varint() {
  if (!ok_) return 0;
  auto r = decode_varint(in_.subspan(pos_));
  if (!r) {
    ok_ = false;
    return 0;
  }
  pos_ += r->size;
  return r->value;
}

ByteView Reader::opaque_view() {
  uint32_t n = varint();
  return raw(n);  // raw() checks n against what remains before anything is taken
}

Bytes Reader::opaque() {
  ByteView v = opaque_view();
  return Bytes(v.begin(), v.end());
}

SecretBytes Reader::opaque_secret() { return SecretBytes(opaque_view()); }

Reader Reader::sub() {
  ByteView body = opaque_view();
  Reader r(body);
  // After a failed read the body is empty and would pass for a valid empty vector, so the failure
  // is handed on.
  if (!ok_) r.fail();
  return r;
}

// Reads the marker of an optional value, 0 or 1. False means absent or failed, and only ok_ tells
// the two apart.
bool Reader::present() {
  uint8_t p = u8();
  if (p > 1) ok_ = false;
  return ok_ && p == 1;
}

// The prefix counts bytes, not elements: {1, 2} becomes 04 00 01 00 02.
void encode(Writer& w, const std::vector<uint16_t>& v) {
  w.vec([&] {
    for (uint16_t x : v) w.u16(x);
  });
}
void decode(Reader& r, std::vector<uint16_t>& v) {
  v.clear();
  r.vec([&](Reader& b) {
    v.push_back(b.u16());
    return true;
  });
}
void encode(Writer& w, const std::vector<uint32_t>& v) {
  w.vec([&] {
    for (uint32_t x : v) w.u32(x);
  });
}
void decode(Reader& r, std::vector<uint32_t>& v) {
  v.clear();
  r.vec([&](Reader& b) {
    v.push_back(b.u32());
    return true;
  });
}

}  // namespace mls
