/*
 * Writes and reads one fixed packet layout, so an offset changed in the sealing function must
 * change in the opening one too. The header is written before the seal because the tag covers it.
 * Sealer and opener carry the sequence from call to call, and both sides derive the nonce from it
 * and their salt.
 */
#include <korvane/video/feedback.hpp>

#include <korvane/input/sealed.hpp>

#include <crypto/crypto.hpp>

#include <cstring>
#include <limits>

namespace korvane::video {
namespace {

constexpr size_t kHeader = 10;
constexpr size_t kBody = 12;

// Fills from the last byte back, taking the low byte each time: 0x0103 in two bytes gives 01 03.
void put_be(uint8_t* out, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i, v >>= 8) out[i] = static_cast<uint8_t>(v);
}
uint64_t get_be(const uint8_t* in, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | in[i];
  return v;
}

}  // namespace

base::Result<std::array<uint8_t, kFeedbackSize>, FeedbackError> seal_feedback(
    FeedbackSealer& sealer, const std::optional<ReceiverReport>& report) {
  // Taken before sealing, so a failed seal still uses up the number and its nonce is not used
  // again.
  const auto taken = sealer.take_sequence();
  if (!taken) return base::unexpected(FeedbackError::sequence_exhausted);
  const uint64_t sequence = *taken;
  std::array<uint8_t, kFeedbackSize> out{};
  out[0] = 1;
  out[1] = report ? 2 : 1;
  put_be(out.data() + 2, sequence, 8);
  std::array<uint8_t, kBody> plain{};
  if (report) {
    put_be(plain.data(), report->frames, 4);
    put_be(plain.data() + 4, report->dropped, 4);
    put_be(plain.data() + 8, report->aux_value, 2);
    put_be(plain.data() + 10, report->lag_ms, 2);
  }
  const auto nonce = input_wire::live_nonce(sealer.salt, sequence);
  if (!crypto::aead_seal_into(sealer.key.view(), nonce, base::ByteView(out.data(), kHeader), plain,
                              std::span<uint8_t>(out).subspan(kHeader)))
    return base::unexpected(FeedbackError::malformed);
  return out;
}

base::Result<Feedback, FeedbackError> open_feedback(FeedbackOpener& opener, base::ByteView packet, uint64_t now_ms) {
  if (!opener.bucket.charge(now_ms, 1000)) return base::unexpected(FeedbackError::rate_limited);
  if (packet.size() != kFeedbackSize || packet[0] != 1 || (packet[1] != 1 && packet[1] != 2))
    return base::unexpected(FeedbackError::malformed);
  const uint64_t sequence = get_be(packet.data() + 2, 8);
  if (opener.replayed(sequence)) return base::unexpected(FeedbackError::replayed);
  const auto nonce = input_wire::live_nonce(opener.salt, sequence);
  auto plain = crypto::aead_open(opener.key.view(), nonce, packet.first(kHeader), packet.subspan(kHeader));
  if (!plain || plain->size() != kBody) return base::unexpected(FeedbackError::not_authentic);
  // Moved only once the tag holds; otherwise a corrupt packet with a large sequence would make
  // later valid ones count as replayed.
  opener.accept(sequence);
  // The kind byte is part of the associated data, so the tag has confirmed it by now.
  if (packet[1] == 1) return Feedback(KeyFrameRequest{});
  const uint8_t* p = plain->data();
  return Feedback(ReceiverReport{static_cast<uint32_t>(get_be(p, 4)), static_cast<uint32_t>(get_be(p + 4, 4)),
                                 static_cast<uint16_t>(get_be(p + 8, 2)), static_cast<uint16_t>(get_be(p + 10, 2))});
}

}  // namespace korvane::video
