#include <korvane/audio/frame.hpp>
#include <korvane/audio/jitter.hpp>

#include <base/endian.hpp>
#include <crypto/crypto.hpp>

#include <chrono>
#include <limits>

namespace korvane::audio {
namespace {

bool valid_payload_size(size_t n) { return n >= 4 && n <= kMaxAudioPayload && n % 4 == 0; }

}  // namespace

std::string_view error_text(AudioFrameError e) {
  switch (e) {
    case AudioFrameError::invalid_length: return "audio frame has an invalid length";
    case AudioFrameError::replayed: return "audio frame sequence was already seen";
    case AudioFrameError::authentication_failed: return "audio frame failed authentication";
    case AudioFrameError::sequence_exhausted: return "audio frame sequence is exhausted";
  }
  return "audio frame error";
}

std::optional<LiveAudioKey> LiveAudioKey::generate(base::RandomSource& source) {
  LiveAudioKey out;
  out.key = base::SecretBytes(kKeySize);
  if (!source.fill(out.key.span())) return std::nullopt;
  if (!source.fill(out.frame_salt)) return std::nullopt;
  do {
    if (!source.fill(out.heartbeat_salt)) return std::nullopt;
  } while (out.heartbeat_salt == out.frame_salt);
  return out;
}

bool AdmissionWindow::admit(uint64_t now_ms, uint32_t limit) {
  if (now_ms < start_ms || now_ms - start_ms >= 1000) {
    start_ms = now_ms;
    count = 0;
  }
  if (count < std::numeric_limits<uint32_t>::max()) ++count;
  return count <= limit;
}

uint64_t wall_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

std::array<uint8_t, kAudioHeaderSize> header_bytes(const AudioFrameHeader& h) {
  std::array<uint8_t, kAudioHeaderSize> out{};
  out[0] = h.version;
  out[1] = h.kind;
  base::put_be64(out.data() + 2, h.sequence);
  base::put_be64(out.data() + 10, h.position_us);
  out[18] = static_cast<uint8_t>(h.length >> 8);
  out[19] = static_cast<uint8_t>(h.length);
  return out;
}

AudioFrameHeader decode_header(std::span<const uint8_t, kAudioHeaderSize> b) {
  return AudioFrameHeader{b[0], b[1], base::get_be64(b.data() + 2), base::get_be64(b.data() + 10),
                          static_cast<uint16_t>((uint16_t{b[18]} << 8) | b[19])};
}

std::optional<AudioFrameHeader> parse_frame_header(std::span<const uint8_t, kAudioHeaderSize> bytes) {
  const AudioFrameHeader h = decode_header(bytes);
  if (h.version != 1 || h.kind != 0 || h.length < kMinFrameLength || h.length > kMaxFrameLength) return std::nullopt;
  return h;
}

std::array<uint8_t, 12> audio_nonce(const Salt& salt, uint64_t sequence) {
  std::array<uint8_t, 12> nonce{};
  std::copy(salt.begin(), salt.end(), nonce.begin());
  base::put_be64(nonce.data() + 4, sequence);
  return nonce;
}

base::Result<base::Bytes, AudioFrameError> seal_frame(AudioFrameSealer& sealer, uint64_t position_us,
                                                      base::ByteView payload) {
  if (!valid_payload_size(payload.size())) return base::unexpected(AudioFrameError::invalid_length);
  if (sealer.next_sequence == std::numeric_limits<uint64_t>::max())
    return base::unexpected(AudioFrameError::sequence_exhausted);
  const uint64_t sequence = sealer.next_sequence++;
  const AudioFrameHeader header{1, 0, sequence, position_us, static_cast<uint16_t>(payload.size() + kAudioTagSize)};
  const auto head = header_bytes(header);
  base::Bytes out(kAudioHeaderSize + payload.size() + kAudioTagSize);
  std::copy(head.begin(), head.end(), out.begin());
  const auto nonce = audio_nonce(sealer.salt, sequence);
  if (!crypto::aead_seal_into(sealer.key.view(), nonce, head, payload, std::span<uint8_t>(out).subspan(kAudioHeaderSize)))
    return base::unexpected(AudioFrameError::invalid_length);
  return out;
}

bool admit_frame(AudioFrameOpener& opener, uint64_t now_ms) { return opener.window.admit(now_ms, kFramesPerWindow); }

base::Result<OpenedAudioFrame, AudioFrameError> open_frame(AudioFrameOpener& opener, const AudioFrameHeader& header,
                                                           base::ByteView sealed) {
  if (sealed.size() != header.length) return base::unexpected(AudioFrameError::invalid_length);
  if (opener.expected_payload && sealed.size() != *opener.expected_payload + kAudioTagSize)
    return base::unexpected(AudioFrameError::invalid_length);
  if (opener.last_accepted && header.sequence <= *opener.last_accepted)
    return base::unexpected(AudioFrameError::replayed);
  if (sealed.size() < kAudioTagSize) return base::unexpected(AudioFrameError::invalid_length);
  const auto head = header_bytes(header);
  const auto nonce = audio_nonce(opener.salt, header.sequence);
  auto opened = crypto::aead_open(opener.key.view(), nonce, head, sealed);
  if (!opened) return base::unexpected(AudioFrameError::authentication_failed);
  if (!valid_payload_size(opened->size())) return base::unexpected(AudioFrameError::invalid_length);
  opener.last_accepted = header.sequence;
  return OpenedAudioFrame{std::move(*opened), header.sequence, header.position_us};
}

void push_opened(JitterBuffer& buffer, const OpenedAudioFrame& frame) {
  std::array<int16_t, kMaxAudioPayload / 2> samples;
  const size_t n = std::min(frame.payload.size(), kMaxAudioPayload) / 2;
  for (size_t i = 0; i < n; ++i)
    samples[i] = static_cast<int16_t>(uint16_t{frame.payload[2 * i]} | (uint16_t{frame.payload[2 * i + 1]} << 8));
  buffer.push(frame.sequence, std::span<const int16_t>(samples.data(), n));
}

}  // namespace korvane::audio
