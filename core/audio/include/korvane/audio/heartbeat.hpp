// Heartbeats: the receiving side of a microphone stream tells the sender, every 500 ms, how many
// frames it accepted and how deep its jitter buffer is. A heartbeat is 32 bytes: version 1,
// kind 1, sequence u64 (big-endian) as associated data, then the 6-byte report (frames u32,
// depth in ms u16; big-endian) sealed with ChaCha20-Poly1305 under the stream's key and the
// heartbeat salt, and the 16-byte tag.
#pragma once

#include <korvane/audio/frame.hpp>

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace korvane::audio {

inline constexpr size_t kHeartbeatSize = 32;
// Heartbeats a sender reads in one second before it ends the stream.
inline constexpr uint32_t kHeartbeatsPerWindow = 10;

enum class HeartbeatError : uint8_t {
  malformed,
  replayed,
  rate_limited,
  authentication_failed,
  sequence_exhausted,
};
std::string_view error_text(HeartbeatError e);

struct HeartbeatReport {
  uint32_t frames_received = 0;
  uint16_t depth_ms = 0;
  friend bool operator==(const HeartbeatReport&, const HeartbeatReport&) = default;
};

struct HeartbeatSealer {
  base::SecretBytes key;
  Salt salt{};
  uint64_t next_sequence = 0;
  HeartbeatSealer(base::ByteView key_bytes, Salt heartbeat_salt) : key(key_bytes), salt(heartbeat_salt) {}
};

struct HeartbeatOpener {
  base::SecretBytes key;
  Salt salt{};
  std::optional<uint64_t> last_accepted;
  AdmissionWindow window;
  HeartbeatOpener(base::ByteView key_bytes, Salt heartbeat_salt) : key(key_bytes), salt(heartbeat_salt) {}
};

using HeartbeatFrame = std::array<uint8_t, kHeartbeatSize>;

// sequence_exhausted at the largest sequence (never sent); otherwise the number is used up.
base::Result<HeartbeatFrame, HeartbeatError> seal_heartbeat(HeartbeatSealer& sealer, uint32_t frames_received,
                                                            uint16_t depth_ms);

// Every heartbeat counts against the window of 10 a second first, whatever it holds
// (rate_limited); then malformed unless it starts 1, 1; replayed for a sequence not above the
// last accepted; authentication_failed for a wrong tag. Only an opened heartbeat moves the last
// accepted sequence.
base::Result<HeartbeatReport, HeartbeatError> open_heartbeat(HeartbeatOpener& opener, uint64_t now_ms,
                                                             std::span<const uint8_t, kHeartbeatSize> frame);

}  // namespace korvane::audio
