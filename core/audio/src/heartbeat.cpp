#include <korvane/audio/heartbeat.hpp>

#include <base/endian.hpp>
#include <crypto/crypto.hpp>

#include <algorithm>
#include <limits>

namespace korvane::audio {
namespace {

constexpr size_t kHeartbeatAad = 10;

}  // namespace

std::string_view error_text(HeartbeatError e) {
  switch (e) {
    case HeartbeatError::malformed: return "heartbeat is malformed";
    case HeartbeatError::replayed: return "heartbeat sequence was already seen";
    case HeartbeatError::rate_limited: return "heartbeats arrive too fast";
    case HeartbeatError::authentication_failed: return "heartbeat failed authentication";
    case HeartbeatError::sequence_exhausted: return "heartbeat sequence is exhausted";
  }
  return "heartbeat error";
}

base::Result<HeartbeatFrame, HeartbeatError> seal_heartbeat(HeartbeatSealer& sealer, uint32_t frames_received,
                                                            uint16_t depth_ms) {
  if (sealer.next_sequence == std::numeric_limits<uint64_t>::max())
    return base::unexpected(HeartbeatError::sequence_exhausted);
  const uint64_t sequence = sealer.next_sequence++;
  HeartbeatFrame frame{};
  frame[0] = 1;
  frame[1] = 1;
  const auto nonce = audio_nonce(sealer.salt, sequence);
  std::copy(nonce.begin() + 4, nonce.end(), frame.begin() + 2);
  const std::array<uint8_t, 6> report{static_cast<uint8_t>(frames_received >> 24), static_cast<uint8_t>(frames_received >> 16),
                                      static_cast<uint8_t>(frames_received >> 8), static_cast<uint8_t>(frames_received),
                                      static_cast<uint8_t>(depth_ms >> 8), static_cast<uint8_t>(depth_ms)};
  const auto aad = std::span<const uint8_t>(frame).first(kHeartbeatAad);
  if (!crypto::aead_seal_into(sealer.key.view(), nonce, aad, report, std::span<uint8_t>(frame).subspan(kHeartbeatAad)))
    return base::unexpected(HeartbeatError::sequence_exhausted);
  return frame;
}

base::Result<HeartbeatReport, HeartbeatError> open_heartbeat(HeartbeatOpener& opener, uint64_t now_ms,
                                                             std::span<const uint8_t, kHeartbeatSize> frame) {
  if (!opener.window.admit(now_ms, kHeartbeatsPerWindow)) return base::unexpected(HeartbeatError::rate_limited);
  if (frame[0] != 1 || frame[1] != 1) return base::unexpected(HeartbeatError::malformed);
  const uint64_t sequence = base::get_be64(frame.data() + 2);
  if (opener.last_accepted && sequence <= *opener.last_accepted) return base::unexpected(HeartbeatError::replayed);
  const auto nonce = audio_nonce(opener.salt, sequence);
  auto opened = crypto::aead_open(opener.key.view(), nonce, frame.first(kHeartbeatAad), frame.subspan(kHeartbeatAad));
  if (!opened || opened->size() != 6) return base::unexpected(HeartbeatError::authentication_failed);
  opener.last_accepted = sequence;
  const auto& p = *opened;
  return HeartbeatReport{(uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3],
                         static_cast<uint16_t>((uint16_t{p[4]} << 8) | p[5])};
}

}  // namespace korvane::audio
