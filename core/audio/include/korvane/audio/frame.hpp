// Sealed frames of a live audio stream. After the stream's 16-byte session id the sending side
// writes audio frames back to back: a 20-byte clear header (version 1, kind 0, sequence u64,
// position u64 in microseconds of the sender's clock, length u16 = payload + 16; big-endian), then
// the ChaCha20-Poly1305 ciphertext of the PCM payload and its 16-byte tag. The header is the
// associated data; the nonce is the 4-byte frame salt as drawn followed by the sequence in
// big-endian order. The receiving side answers with heartbeats (heartbeat.hpp) sealed under the
// same key and the other salt.
//
// A sealer's sequence only grows and an opener refuses every sequence not above the last one it
// accepted; a session that resumes its stream keeps both, so numbers continue across streams.
#pragma once

#include <base/bytes.hpp>
#include <base/random.hpp>
#include <base/result.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace korvane::audio {

inline constexpr size_t kAudioHeaderSize = 20;
inline constexpr size_t kAudioTagSize = 16;
inline constexpr size_t kKeySize = 32;
inline constexpr uint16_t kMinFrameLength = 17;
inline constexpr uint16_t kMaxFrameLength = 4096;
inline constexpr size_t kMaxAudioPayload = kMaxFrameLength - kAudioTagSize;  // 4080
// The microphone's 10 ms of 48 kHz mono 16-bit PCM, which its receiver insists on.
inline constexpr size_t kMicrophonePayload = 960;
// Frames a receiver reads in one second of wall clock before it ends the stream.
inline constexpr uint32_t kFramesPerWindow = 150;

using Salt = std::array<uint8_t, 4>;

enum class AudioFrameError : uint8_t {
  invalid_length,
  replayed,
  authentication_failed,
  sequence_exhausted,
};
std::string_view error_text(AudioFrameError e);

// The key material of one live audio stream, drawn by the side that offers the session: the key,
// the salt of the audio frames and the salt of the heartbeats, never equal to each other.
struct LiveAudioKey {
  base::SecretBytes key;  // 32 bytes
  Salt frame_salt{};
  Salt heartbeat_salt{};
  // Key, frame salt, heartbeat salt in that order, the heartbeat salt drawn again until it
  // differs from the frame salt; none when the random source fails.
  static std::optional<LiveAudioKey> generate(base::RandomSource& source = base::system_random());
};

// A one-second window of the wall clock counting what a receiver let in. It restarts once a full
// second has passed since its start, and also when the clock reads earlier than its start (a
// clock stepped back would otherwise hold the count until it caught up again).
struct AdmissionWindow {
  uint64_t start_ms = 0;
  uint32_t count = 0;
  // Counts one more arrival at now_ms and answers whether it stays within `limit`.
  bool admit(uint64_t now_ms, uint32_t limit);
};

// The wall clock in milliseconds since the Unix epoch (0 before it), for the admission windows.
uint64_t wall_clock_ms();

struct AudioFrameHeader {
  uint8_t version = 1;
  uint8_t kind = 0;
  uint64_t sequence = 0;
  uint64_t position_us = 0;
  uint16_t length = 0;  // payload + 16
  friend bool operator==(const AudioFrameHeader&, const AudioFrameHeader&) = default;
};

std::array<uint8_t, kAudioHeaderSize> header_bytes(const AudioFrameHeader& header);
// The fields as they stand, whatever their values.
AudioFrameHeader decode_header(std::span<const uint8_t, kAudioHeaderSize> bytes);
// The header as the receive loop meets it, before admission and before the body is read: none
// (the stream ends) unless version is 1, kind is 0 and length is 17 to 4096.
std::optional<AudioFrameHeader> parse_frame_header(std::span<const uint8_t, kAudioHeaderSize> bytes);

struct AudioFrameSealer {
  base::SecretBytes key;
  Salt salt{};
  uint64_t next_sequence = 0;
  AudioFrameSealer(base::ByteView key_bytes, Salt frame_salt) : key(key_bytes), salt(frame_salt) {}
};

struct AudioFrameOpener {
  base::SecretBytes key;
  Salt salt{};
  // When set, every frame carries exactly this many payload bytes (the microphone's 960).
  std::optional<size_t> expected_payload;
  std::optional<uint64_t> last_accepted;
  AdmissionWindow window;
  AudioFrameOpener(base::ByteView key_bytes, Salt frame_salt, std::optional<size_t> expected = std::nullopt)
      : key(key_bytes), salt(frame_salt), expected_payload(expected) {}
};

struct OpenedAudioFrame {
  base::Bytes payload;
  uint64_t sequence = 0;
  uint64_t position_us = 0;
};

// The nonce of either frame kind: the salt's bytes, then the sequence most significant first.
std::array<uint8_t, 12> audio_nonce(const Salt& salt, uint64_t sequence);

// The whole frame in one buffer. The payload must be 4 to 4080 bytes and a multiple of 4
// (invalid_length, nothing used up); a sealer at the largest sequence is sequence_exhausted
// (that number is never sent); otherwise the sequence is used up even if sealing then fails.
base::Result<base::Bytes, AudioFrameError> seal_frame(AudioFrameSealer& sealer, uint64_t position_us,
                                                      base::ByteView payload);

// Called after a header passed parse_frame_header and before its body is read: whether one more
// frame fits the current window of 150 a second.
bool admit_frame(AudioFrameOpener& opener, uint64_t now_ms);

// Opens a frame's sealed part (the header's length in bytes). invalid_length when it does not
// match the header or the expected payload, replayed for a sequence not above the last accepted
// one (gaps are fine), authentication_failed for a wrong tag, invalid_length again for a
// plaintext that is not 4 to 4080 bytes in whole sample quads. Only an opened frame moves the
// last accepted sequence.
base::Result<OpenedAudioFrame, AudioFrameError> open_frame(AudioFrameOpener& opener, const AudioFrameHeader& header,
                                                           base::ByteView sealed);

class JitterBuffer;

// Hands an opened frame's little-endian 16-bit samples to the session's jitter buffer under its
// sequence (the caller holds the buffer's lock).
void push_opened(JitterBuffer& buffer, const OpenedAudioFrame& frame);

}  // namespace korvane::audio
