// The provider checkpoint: every key-store entry of the device's MLS state, framed and ordered
// so that the same store always gives the same bytes.
//
//   "KORMLS2" 0x00 | count (4, big-endian) | count × (key length (4) | key | value length (4) | value)
//
// Entries are in strictly ascending key order (bytewise, a prefix first). Limits: 100000 entries,
// keys up to 1 MiB, values up to 16 MiB, the whole checkpoint up to 64 MiB. Every buffer that
// held checkpoint bytes is wiped before it is released, failure paths included.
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

enum class CheckpointError : uint8_t {
  TooLarge,   // over an entry, count or total limit
  Malformed,  // wrong magic, short, out of order, repeated key, trailing bytes
};
std::string_view error_text(CheckpointError e);

base::Result<base::SecretBytes, CheckpointError> encode_key_store(const ::mls::KeyStore& store);
base::Result<::mls::KeyStore, CheckpointError> decode_key_store(base::ByteView bytes);

}  // namespace korvane::mls_state
