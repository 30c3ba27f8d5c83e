// Multihash: <hash code varint><digest length varint><digest>.
#pragma once

#include <p2p/error.hpp>

#include <base/bytes.hpp>

#include <cstdint>

namespace p2p {

namespace multihash_code {
constexpr uint64_t identity = 0x00;
constexpr uint64_t sha2_256 = 0x12;
}  // namespace multihash_code

// Digests longer than this are refused (peer ids never carry more).
constexpr size_t kMaxDigestSize = 127;

struct Multihash {
  uint64_t code = 0;
  base::Bytes digest;

  base::Bytes encode() const;
  // Decodes a whole multihash; trailing bytes are refused.
  static Result<Multihash> decode(base::ByteView in);
  // Decodes one multihash at in[pos], advancing pos.
  static Result<Multihash> read(base::ByteView in, size_t& pos);

  static Multihash identity(base::ByteView data);
  static Multihash sha2_256(base::ByteView data);

  friend bool operator==(const Multihash&, const Multihash&) = default;
};

}  // namespace p2p
