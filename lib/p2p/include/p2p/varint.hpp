// Unsigned varints of the multiformats family: 7 bits a byte, low group first, at most 9 bytes
// (63 bits), minimal encoding only.
#pragma once

#include <p2p/error.hpp>

#include <base/bytes.hpp>

#include <cstddef>
#include <cstdint>

namespace p2p {

constexpr size_t kMaxUvarintBytes = 9;

void append_uvarint(base::Bytes& out, uint64_t value);
base::Bytes encode_uvarint(uint64_t value);
size_t uvarint_size(uint64_t value);

// Decodes a varint at in[pos], advancing pos past it. Refuses truncated, over-long (more than 9
// bytes or over 63 bits) and non-minimal encodings.
Result<uint64_t> read_uvarint(base::ByteView in, size_t& pos);

// Outcome of trying to decode a varint from a buffer that may still grow.
enum class VarintStatus { complete, need_more, invalid };
VarintStatus peek_uvarint(base::ByteView in, uint64_t& value, size_t& length);

}  // namespace p2p
