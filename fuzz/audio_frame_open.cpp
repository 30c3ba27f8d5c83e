// Fuzz target: the receive loop of a live audio stream. Byte 0 chooses the receiver (even: the
// microphone's, which expects 960-byte payloads; odd: the speaker's, any length); the rest is
// the stream after its session id: header, admission, body, opening, until something is refused
// or the input ends. Every opened frame must seal again, under its sequence and position, to
// exactly the bytes it came from.
#include "audio_fuzz_keys.hpp"

#include <korvane/audio/frame.hpp>
#include <korvane/audio/jitter.hpp>

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvane;
  if (size == 0) return 0;
  const bool microphone = data[0] % 2 == 0;
  const auto key = audio_fuzz::key();
  audio::AudioFrameOpener opener(key, audio_fuzz::kFrameSalt,
                                 microphone ? std::optional<size_t>(audio::kMicrophonePayload) : std::nullopt);
  audio::JitterBuffer buffer(microphone ? audio::kMicrophoneJitter : audio::kSpeakerJitter, !microphone);
  base::ByteView stream(data + 1, size - 1);
  uint64_t now_ms = 1'700'000'000'000;
  while (stream.size() >= audio::kAudioHeaderSize) {
    auto header = audio::parse_frame_header(stream.first<audio::kAudioHeaderSize>());
    if (!header) return 0;
    if (!audio::admit_frame(opener, now_ms += 7)) return 0;
    stream = stream.subspan(audio::kAudioHeaderSize);
    if (stream.size() < header->length) return 0;
    const auto sealed = stream.first(header->length);
    auto opened = audio::open_frame(opener, *header, sealed);
    if (!opened) return 0;
    audio::AudioFrameSealer again(key, audio_fuzz::kFrameSalt);
    again.next_sequence = opened->sequence;
    auto frame = audio::seal_frame(again, opened->position_us, opened->payload);
    if (!frame || frame->size() != audio::kAudioHeaderSize + sealed.size() ||
        std::memcmp(frame->data() + audio::kAudioHeaderSize, sealed.data(), sealed.size()) != 0)
      std::abort();
    audio::push_opened(buffer, *opened);
    int16_t block[960];
    buffer.read(std::span<int16_t>(block, microphone ? 480 : 960));
    stream = stream.subspan(header->length);
  }
  return 0;
}
