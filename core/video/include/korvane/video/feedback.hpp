// Feedback packets, which a video receiver sends back on the same stream: 38 bytes, a 10-byte
// clear header (version 1, kind, sequence u64; big-endian) as associated data, then the sealed
// 12-byte body and the tag. Kind 1 asks for a key frame (its body is 12 zero bytes), kind 2
// carries a receiver report. Sealed like the frames, under the direction's own salt.
//
// The opener charges its bucket before it looks at the packet, so a flood of invalid packets is
// limited like valid ones; a packet that fails any check leaves the opener's sequence alone.
#pragma once

#include <korvane/input/bucket.hpp>
#include <korvane/input/sealed.hpp>

#include <base/bytes.hpp>
#include <base/random.hpp>
#include <base/result.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <variant>

namespace korvane::video {

inline constexpr size_t kFeedbackSize = 38;

enum class FeedbackError : uint8_t { malformed, replayed, rate_limited, not_authentic, sequence_exhausted };

struct ReceiverReport {
  uint32_t frames = 0;     // frames accepted so far (saturating)
  uint32_t dropped = 0;    // frames dropped so far (saturating)
  uint16_t aux_value = 0;  // a second measure; this system's receivers send 0
  uint16_t lag_ms = 0;     // estimated lag (saturating at 65535)
  friend bool operator==(const ReceiverReport&, const ReceiverReport&) = default;
};
struct KeyFrameRequest {
  friend bool operator==(const KeyFrameRequest&, const KeyFrameRequest&) = default;
};
using Feedback = std::variant<KeyFrameRequest, ReceiverReport>;

using FeedbackSealer = input_wire::SealingKey;

struct FeedbackOpener : input_wire::OpeningKey {
  input::TokenBucket bucket;  // 1000 units a packet
  // The mirror sender's bucket: 20 packets a second, 100 at once.
  FeedbackOpener(base::ByteView key_bytes, uint32_t salt_value,
                 input::TokenBucket admission = input::TokenBucket::full(20, 100'000))
      : OpeningKey(key_bytes, salt_value), bucket(admission) {}
};

// A key-frame request without a report.
base::Result<std::array<uint8_t, kFeedbackSize>, FeedbackError> seal_feedback(
    FeedbackSealer& sealer, const std::optional<ReceiverReport>& report);

// Checks in order: the bucket (refilled to now_ms, monotonic, and charged 1000), version and kind
// (malformed, also for a packet that is not 38 bytes), the sequence (replayed), the tag.
base::Result<Feedback, FeedbackError> open_feedback(FeedbackOpener& opener, base::ByteView packet, uint64_t now_ms);

}  // namespace korvane::video
