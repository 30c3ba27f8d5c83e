/*
 * Turns one access unit into a sealed frame and back. A receiver parses the 22 header bytes, reads
 * as many body bytes as the length says, then passes both to open_frame. Sealer and opener hold
 * the sequence that links one call to the next, so the frames of one direction must be opened in
 * the order they were sealed.
 */
#include <korvane/video/frame.hpp>

#include <korvane/input/sealed.hpp>

#include <base/endian.hpp>
#include <crypto/crypto.hpp>

#include <limits>

namespace korvane::video {

std::array<uint8_t, kFrameHeaderSize> frame_header_bytes(const VideoFrameHeader& h) {
  std::array<uint8_t, kFrameHeaderSize> out{};
  out[0] = 1;
  out[1] = h.flags;
  base::put_be64(out.data() + 2, h.sequence);
  base::put_be64(out.data() + 10, h.timestamp_us);
  for (int i = 0; i < 4; ++i) out[18 + i] = static_cast<uint8_t>(h.length >> (8 * (3 - i)));
  return out;
}

std::optional<VideoFrameHeader> parse_frame_header(std::span<const uint8_t, kFrameHeaderSize> b) {
  if (b[0] != 1 || b[1] > 31) return std::nullopt;
  // Each of the upper bytes is widened before its shift, since a byte of 128 or more moved up 24
  // bits would not fit a signed int.
  const uint32_t length = (uint32_t{b[18]} << 24) | (uint32_t{b[19]} << 16) | (uint32_t{b[20]} << 8) | b[21];
  if (length < kMinLength || length > kMaxLength) return std::nullopt;
  return VideoFrameHeader{b[1], base::get_be64(b.data() + 2), base::get_be64(b.data() + 10), length};
}

base::Result<base::Bytes, VideoFrameError> seal_frame(FrameSealer& sealer, uint64_t timestamp_us, FrameFlags flags,
                                                      base::ByteView payload) {
  if (payload.empty()) return base::unexpected(VideoFrameError::invalid_length);
  if (payload.size() > kMaxPayload) return base::unexpected(VideoFrameError::payload_too_large);
  // Comes after the size checks, so a refused payload leaves no gap in the sequence.
  const auto taken = sealer.take_sequence();
  if (!taken) return base::unexpected(VideoFrameError::sequence_exhausted);
  const uint64_t sequence = *taken;
  const VideoFrameHeader header{flags.byte(), sequence, timestamp_us, static_cast<uint32_t>(payload.size() + kTagSize)};
  const auto head = frame_header_bytes(header);
  base::Bytes out(kFrameHeaderSize + payload.size() + kTagSize);
  std::copy(head.begin(), head.end(), out.begin());
  const auto nonce = input_wire::live_nonce(sealer.salt, sequence);
  if (!crypto::aead_seal_into(sealer.key.view(), nonce, head, payload, std::span<uint8_t>(out).subspan(kFrameHeaderSize)))
    return base::unexpected(VideoFrameError::invalid_length);
  return out;
}

base::Result<OpenedFrame, VideoFrameError> open_frame(FrameOpener& opener, const VideoFrameHeader& header,
                                                      base::ByteView body) {
  if (body.size() != header.length || body.size() < kTagSize) return base::unexpected(VideoFrameError::invalid_length);
  if (opener.replayed(header.sequence)) return base::unexpected(VideoFrameError::replayed);
  // Rebuilding the header gives back the received bytes, because parsing accepts only version 1
  // and keeps every other field whole. A header field that parsing dropped would make the tag fail
  // here.
  const auto head = frame_header_bytes(header);
  const auto nonce = input_wire::live_nonce(opener.salt, header.sequence);
  auto opened = crypto::aead_open(opener.key.view(), nonce, head, body);
  if (!opened) return base::unexpected(VideoFrameError::not_authentic);
  opener.accept(header.sequence);
  return OpenedFrame{std::move(*opened), header.sequence, header.timestamp_us, FrameFlags::from_byte(header.flags)};
}

}  // namespace korvane::video
