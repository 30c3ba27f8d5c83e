#include <korvane/mls/checkpoint.hpp>

#include <algorithm>
#include <cstring>

namespace korvane::mls_state {
namespace {

constexpr uint8_t kMagic[8] = {'K', 'O', 'R', 'M', 'L', 'S', '2', 0};

void put_u32(uint8_t* out, uint32_t v) {
  out[0] = uint8_t(v >> 24);
  out[1] = uint8_t(v >> 16);
  out[2] = uint8_t(v >> 8);
  out[3] = uint8_t(v);
}

uint32_t get_u32(const uint8_t* in) {
  return (uint32_t(in[0]) << 24) | (uint32_t(in[1]) << 16) | (uint32_t(in[2]) << 8) | uint32_t(in[3]);
}

}  // namespace

std::string_view error_text(CheckpointError e) {
  switch (e) {
    case CheckpointError::TooLarge: return "MLS checkpoint over its limits";
    case CheckpointError::Malformed: return "malformed MLS checkpoint";
  }
  return "MLS checkpoint error";
}

base::Result<base::SecretBytes, CheckpointError> encode_key_store(const ::mls::KeyStore& store) {
  const auto& entries = store.entries();  // std::map: bytewise order, a prefix first
  if (entries.size() > kMaxEntries) return base::unexpected(CheckpointError::TooLarge);
  // The size is settled before anything is written, so the output is allocated once and no
  // reallocation leaves a copy of key material behind.
  size_t total = 12;
  for (const auto& [key, value] : entries) {
    if (key.size() > kMaxKey || total + 4 + key.size() > kMaxCheckpoint)
      return base::unexpected(CheckpointError::TooLarge);
    total += 4 + key.size();
    if (value.size() > kMaxValue || total + 4 + value.size() > kMaxCheckpoint)
      return base::unexpected(CheckpointError::TooLarge);
    total += 4 + value.size();
  }
  base::SecretBytes out(total);
  uint8_t* p = out.data();
  std::memcpy(p, kMagic, 8);
  put_u32(p + 8, uint32_t(entries.size()));
  p += 12;
  for (const auto& [key, value] : entries) {
    put_u32(p, uint32_t(key.size()));
    if (!key.empty()) std::memcpy(p + 4, key.data(), key.size());
    p += 4 + key.size();
    put_u32(p, uint32_t(value.size()));
    if (!value.empty()) std::memcpy(p + 4, value.data(), value.size());
    p += 4 + value.size();
  }
  return out;
}

base::Result<::mls::KeyStore, CheckpointError> decode_key_store(base::ByteView bytes) {
  if (bytes.size() > kMaxCheckpoint) return base::unexpected(CheckpointError::TooLarge);
  if (bytes.size() < 12 || !std::equal(kMagic, kMagic + 8, bytes.begin()))
    return base::unexpected(CheckpointError::Malformed);
  uint32_t count = get_u32(bytes.data() + 8);
  if (count > kMaxEntries) return base::unexpected(CheckpointError::Malformed);
  ::mls::KeyStore store;  // its values wipe themselves if the decode fails midway
  size_t at = 12;
  const base::Bytes* previous = nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    if (bytes.size() - at < 4) return base::unexpected(CheckpointError::Malformed);
    uint32_t klen = get_u32(bytes.data() + at);
    at += 4;
    if (klen > kMaxKey || bytes.size() - at < klen) return base::unexpected(CheckpointError::Malformed);
    base::Bytes key(bytes.begin() + at, bytes.begin() + at + klen);
    at += klen;
    if (bytes.size() - at < 4) return base::unexpected(CheckpointError::Malformed);
    uint32_t vlen = get_u32(bytes.data() + at);
    at += 4;
    if (vlen > kMaxValue || bytes.size() - at < vlen) return base::unexpected(CheckpointError::Malformed);
    if (previous && !(*previous < key)) return base::unexpected(CheckpointError::Malformed);
    base::SecretBytes value(bytes.subspan(at, vlen));
    at += vlen;
    if (store.get(key)) return base::unexpected(CheckpointError::Malformed);
    store.put(key, std::move(value));
    previous = &store.entries().find(key)->first;
  }
  if (at != bytes.size()) return base::unexpected(CheckpointError::Malformed);
  return store;
}

}  // namespace korvane::mls_state
