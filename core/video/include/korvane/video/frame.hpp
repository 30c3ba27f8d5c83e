// Sealed video frames, the unit of every live video stream (the mirrored screen and the webcam
// feed): a 22-byte clear header (version 1, flags, sequence u64, timestamp u64 in microseconds
// of the sender's clock, length u32 = payload + 16; big-endian), then the ChaCha20-Poly1305
// ciphertext of one H.264 access unit and its 16-byte tag. The header is the associated data;
// the nonce is the direction's salt in little-endian order followed by the sequence in
// big-endian order.
//
// A sealer's sequence only grows and an opener refuses every sequence not above the last one it
// accepted, for as long as its owner keeps it: a session that resumes its stream on a new
// connection keeps the same sealer and opener, since a sealer that started again at 0 would seal
// under nonces already used with the same key and salt. Keys are wiped when dropped.
#pragma once

#include <korvane/input/sealed.hpp>

#include <base/bytes.hpp>
#include <base/random.hpp>
#include <base/result.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace korvane::video {

inline constexpr size_t kFrameHeaderSize = 22;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kMaxPayload = 1'048'576;
inline constexpr uint32_t kMinLength = 17;                    // one payload byte
inline constexpr uint32_t kMaxLength = kMaxPayload + kTagSize;  // 1,048,592

enum class VideoFrameError : uint8_t {
  payload_too_large,
  invalid_length,
  sequence_exhausted,
  replayed,
  not_authentic,
};

// The four flag values as they travel inside the system. key_frame: an IDR access unit;
// rotation: clockwise quarter turns for a camera sink; the two extra bits are carried unchanged.
struct FrameFlags {
  bool key_frame = false;
  bool extra_bit1 = false;
  bool extra_bit4 = false;
  uint8_t rotation = 0;  // 0..3
  friend bool operator==(const FrameFlags&, const FrameFlags&) = default;

  uint8_t byte() const {
    return static_cast<uint8_t>((key_frame ? 1 : 0) | (extra_bit1 ? 2 : 0) | ((rotation & 3) << 2) | (extra_bit4 ? 16 : 0));
  }
  static FrameFlags from_byte(uint8_t b) {
    return {(b & 1) != 0, (b & 2) != 0, b >= 16, static_cast<uint8_t>((b >> 2) & 3)};
  }
};

struct VideoFrameHeader {
  uint8_t flags = 0;  // at most 31
  uint64_t sequence = 0;
  uint64_t timestamp_us = 0;
  uint32_t length = 0;  // payload + 16
  friend bool operator==(const VideoFrameHeader&, const VideoFrameHeader&) = default;
};

// The header as the reader meets it, before admission and before the body is read: none (the
// stream ends) unless the version is 1, flag bits 5 to 7 are clear and the length is 17 to
// 1,048,592, so no body larger than that is ever allocated.
std::optional<VideoFrameHeader> parse_frame_header(std::span<const uint8_t, kFrameHeaderSize> bytes);
std::array<uint8_t, kFrameHeaderSize> frame_header_bytes(const VideoFrameHeader& header);

// One sending direction (the first frame carries sequence 0) and one receiving direction.
using FrameSealer = input_wire::SealingKey;
using FrameOpener = input_wire::OpeningKey;

struct OpenedFrame {
  base::Bytes payload;
  uint64_t sequence = 0;
  uint64_t timestamp_us = 0;
  FrameFlags flags;
};

// The whole sealed frame in one buffer of 22 + payload + 16 bytes, ready for one write. An empty
// payload is invalid_length, one over 1 MiB payload_too_large, a sealer at the largest sequence
// sequence_exhausted (nothing changes); otherwise the sequence is used up even if sealing fails.
base::Result<base::Bytes, VideoFrameError> seal_frame(FrameSealer& sealer, uint64_t timestamp_us, FrameFlags flags,
                                                      base::ByteView payload);

// Opens the body (the header's length in bytes) of a parsed header: invalid_length when the body
// does not match, replayed for a sequence not above the last accepted one (gaps are allowed),
// not_authentic for a wrong tag. Only an opened frame moves the last accepted sequence.
base::Result<OpenedFrame, VideoFrameError> open_frame(FrameOpener& opener, const VideoFrameHeader& header,
                                                      base::ByteView body);

}  // namespace korvane::video
