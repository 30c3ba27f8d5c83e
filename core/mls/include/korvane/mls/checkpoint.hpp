// The provider checkpoint: every key-store entry of the device's MLS state, framed and ordered
// so that the same store always gives the same bytes, and the deltas that extend it.
//
//   full:  "KORMLS3" 0x00 | version (8) | count (4) | count × (key length (4) | key | value length (4) | value)
//   delta: "KORMLSD1" | base version (8) | version (8) | count (4) |
//          count × (key length (4) | key | present (1: 0 or 1) | [value length (4) | value, when present])
//
// All integers big-endian. A delta's version is its base's plus one; it puts its present entries
// and erases its absent ones. The older full form "KORMLS2" 0x00 | count | entries has no
// version, so no delta extends it. Entries are in strictly ascending key order (bytewise, a
// prefix first). Limits: 100000 entries, keys up to 1 MiB, values up to 16 MiB, a checkpoint or
// delta up to 64 MiB, 1024 deltas after a full checkpoint. Every buffer that held checkpoint
// bytes is wiped before it is released, failure paths included.
#pragma once

#include <korvane/mls/error.hpp>

#include <base/bytes.hpp>
#include <base/random.hpp>
#include <mls/key_store.hpp>

namespace korvane::mls_state {

inline constexpr size_t kMaxEntries = 100000;
inline constexpr size_t kMaxKey = 1048576;
inline constexpr size_t kMaxValue = 16777216;
inline constexpr size_t kMaxCheckpoint = 67108864;
inline constexpr size_t kMaxDeltas = 1024;

enum class CheckpointError : uint8_t {
  TooLarge,   // over an entry, count or total limit
  Malformed,  // wrong magic, short, out of order, repeated key, trailing bytes, a broken chain
};
std::string_view error_text(CheckpointError e);

// The stored chain as the store last took it from this state.
struct Chain {
  uint64_t version = 0;
  bool extendable = false;  // false: the chain has no version, or is not known to be what the store holds
  size_t deltas = 0;        // deltas after the full checkpoint
  size_t delta_bytes = 0;   // their total size
  size_t full_bytes = 0;    // the full checkpoint's size
};

// The full checkpoint of the store at `version`.
base::Result<base::SecretBytes, CheckpointError> encode_key_store(const ::mls::KeyStore& store, uint64_t version);
// The delta from `base` to base + 1: the store's changed keys with their values now.
base::Result<base::SecretBytes, CheckpointError> encode_delta(const ::mls::KeyStore& store, uint64_t base);
// A full checkpoint of either form.
base::Result<::mls::KeyStore, CheckpointError> decode_key_store(base::ByteView bytes);

struct Replayed {
  ::mls::KeyStore store;  // no changed keys
  Chain chain;
};
// The full checkpoint then each delta in order; a delta whose base is not the version before it
// is Malformed.
base::Result<Replayed, CheckpointError> replay(base::ByteView full, const std::vector<base::SecretBytes>& deltas);

}  // namespace korvane::mls_state
