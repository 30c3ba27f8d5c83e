#include <korvane/mls/checkpoint.hpp>

#include <algorithm>
#include <cstring>
#include <optional>

namespace korvane::mls_state {
namespace {

constexpr uint8_t kOldMagic[8] = {'K', 'O', 'R', 'M', 'L', 'S', '2', 0};
constexpr uint8_t kMagic[8] = {'K', 'O', 'R', 'M', 'L', 'S', '3', 0};
constexpr uint8_t kDeltaMagic[8] = {'K', 'O', 'R', 'M', 'L', 'S', 'D', '1'};

void put_u32(uint8_t* out, uint32_t v) {
  out[0] = uint8_t(v >> 24);
  out[1] = uint8_t(v >> 16);
  out[2] = uint8_t(v >> 8);
  out[3] = uint8_t(v);
}

void put_u64(uint8_t* out, uint64_t v) {
  put_u32(out, uint32_t(v >> 32));
  put_u32(out + 4, uint32_t(v));
}

uint32_t get_u32(const uint8_t* in) {
  return (uint32_t(in[0]) << 24) | (uint32_t(in[1]) << 16) | (uint32_t(in[2]) << 8) | uint32_t(in[3]);
}

uint64_t get_u64(const uint8_t* in) { return (uint64_t(get_u32(in)) << 32) | get_u32(in + 4); }

bool has_magic(base::ByteView bytes, const uint8_t (&magic)[8]) {
  return bytes.size() >= 8 && std::equal(magic, magic + 8, bytes.begin());
}

struct Reader {
  base::ByteView bytes;
  size_t at;
  bool u32(uint32_t& v) {
    if (bytes.size() - at < 4) return false;
    v = get_u32(bytes.data() + at);
    at += 4;
    return true;
  }
  bool take(size_t n, base::ByteView& out) {
    if (bytes.size() - at < n) return false;
    out = bytes.subspan(at, n);
    at += n;
    return true;
  }
};

struct Full {
  ::mls::KeyStore store;
  std::optional<uint64_t> version;
};

base::Result<Full, CheckpointError> decode_full(base::ByteView bytes) {
  if (bytes.size() > kMaxCheckpoint) return base::unexpected(CheckpointError::TooLarge);
  Full out;
  size_t at = 0;
  if (has_magic(bytes, kMagic) && bytes.size() >= 20) {
    out.version = get_u64(bytes.data() + 8);
    at = 16;
  } else if (has_magic(bytes, kOldMagic) && bytes.size() >= 12) {
    at = 8;
  } else {
    return base::unexpected(CheckpointError::Malformed);
  }
  uint32_t count = get_u32(bytes.data() + at);
  if (count > kMaxEntries) return base::unexpected(CheckpointError::Malformed);
  Reader r{bytes, at + 4};
  const base::Bytes* previous = nullptr;  // the store's values wipe themselves if the decode fails midway
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t klen = 0, vlen = 0;
    base::ByteView key, value;
    if (!r.u32(klen) || klen > kMaxKey || !r.take(klen, key) || !r.u32(vlen) || vlen > kMaxValue ||
        !r.take(vlen, value))
      return base::unexpected(CheckpointError::Malformed);
    base::Bytes k(key.begin(), key.end());
    if (previous && !(*previous < k)) return base::unexpected(CheckpointError::Malformed);
    out.store.put(k, base::SecretBytes(value));
    previous = &out.store.entries().find(k)->first;
  }
  if (r.at != bytes.size()) return base::unexpected(CheckpointError::Malformed);
  out.store.forget_changes();
  return out;
}

// Applies the delta from `base` to the store; the store is left partly changed on failure.
base::Result<void, CheckpointError> apply_delta(::mls::KeyStore& store, base::ByteView delta, uint64_t base) {
  if (delta.size() > kMaxCheckpoint) return base::unexpected(CheckpointError::TooLarge);
  if (!has_magic(delta, kDeltaMagic) || delta.size() < 28 || get_u64(delta.data() + 8) != base ||
      get_u64(delta.data() + 16) != base + 1)
    return base::unexpected(CheckpointError::Malformed);
  uint32_t count = get_u32(delta.data() + 24);
  if (count > kMaxEntries) return base::unexpected(CheckpointError::Malformed);
  Reader r{delta, 28};
  std::optional<base::Bytes> previous;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t klen = 0, vlen = 0;
    base::ByteView key, flag, value;
    if (!r.u32(klen) || klen > kMaxKey || !r.take(klen, key) || !r.take(1, flag) || flag[0] > 1)
      return base::unexpected(CheckpointError::Malformed);
    base::Bytes k(key.begin(), key.end());
    if (previous && !(*previous < k)) return base::unexpected(CheckpointError::Malformed);
    if (flag[0] == 1) {
      if (!r.u32(vlen) || vlen > kMaxValue || !r.take(vlen, value)) return base::unexpected(CheckpointError::Malformed);
      store.put(k, base::SecretBytes(value));
    } else {
      store.erase(k);
    }
    previous = std::move(k);
  }
  if (r.at != delta.size()) return base::unexpected(CheckpointError::Malformed);
  if (store.size() > kMaxEntries) return base::unexpected(CheckpointError::TooLarge);
  return {};
}

}  // namespace

std::string_view error_text(CheckpointError e) {
  switch (e) {
    case CheckpointError::TooLarge: return "MLS checkpoint over its limits";
    case CheckpointError::Malformed: return "malformed MLS checkpoint";
  }
  return "MLS checkpoint error";
}

base::Result<base::SecretBytes, CheckpointError> encode_key_store(const ::mls::KeyStore& store, uint64_t version) {
  const auto& entries = store.entries();  // std::map: bytewise order, a prefix first
  if (entries.size() > kMaxEntries) return base::unexpected(CheckpointError::TooLarge);
  // The size is settled before anything is written, so the output is allocated once and no
  // reallocation leaves a copy of key material behind.
  size_t total = 20;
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
  put_u64(p + 8, version);
  put_u32(p + 16, uint32_t(entries.size()));
  p += 20;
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

base::Result<base::SecretBytes, CheckpointError> encode_delta(const ::mls::KeyStore& store, uint64_t base) {
  const auto& changed = store.changed();  // std::set: the same order as the entries
  if (changed.size() > kMaxEntries) return base::unexpected(CheckpointError::TooLarge);
  size_t total = 28;
  for (const auto& key : changed) {
    const base::SecretBytes* value = store.get(key);
    size_t add = 4 + key.size() + 1 + (value ? 4 + value->size() : 0);
    if (key.size() > kMaxKey || (value && value->size() > kMaxValue) || total + add > kMaxCheckpoint)
      return base::unexpected(CheckpointError::TooLarge);
    total += add;
  }
  base::SecretBytes out(total);
  uint8_t* p = out.data();
  std::memcpy(p, kDeltaMagic, 8);
  put_u64(p + 8, base);
  put_u64(p + 16, base + 1);
  put_u32(p + 24, uint32_t(changed.size()));
  p += 28;
  for (const auto& key : changed) {
    const base::SecretBytes* value = store.get(key);
    put_u32(p, uint32_t(key.size()));
    if (!key.empty()) std::memcpy(p + 4, key.data(), key.size());
    p += 4 + key.size();
    *p++ = value ? 1 : 0;
    if (!value) continue;
    put_u32(p, uint32_t(value->size()));
    if (value->size() != 0) std::memcpy(p + 4, value->data(), value->size());
    p += 4 + value->size();
  }
  return out;
}

base::Result<::mls::KeyStore, CheckpointError> decode_key_store(base::ByteView bytes) {
  auto full = decode_full(bytes);
  if (!full) return base::unexpected(full.error());
  return std::move(full->store);
}

base::Result<Replayed, CheckpointError> replay(base::ByteView full, const std::vector<base::SecretBytes>& deltas) {
  auto decoded = decode_full(full);
  if (!decoded) return base::unexpected(decoded.error());
  if (deltas.size() > kMaxDeltas || (!decoded->version && !deltas.empty()))
    return base::unexpected(CheckpointError::Malformed);
  Replayed out{std::move(decoded->store), {}};
  out.chain.version = decoded->version.value_or(0);
  out.chain.extendable = decoded->version.has_value();
  out.chain.full_bytes = full.size();
  for (const auto& d : deltas) {
    if (auto applied = apply_delta(out.store, d.view(), out.chain.version); !applied)
      return base::unexpected(applied.error());
    out.chain.version += 1;
    out.chain.deltas += 1;
    out.chain.delta_bytes += d.size();
  }
  out.store.forget_changes();
  return out;
}

}  // namespace korvane::mls_state
