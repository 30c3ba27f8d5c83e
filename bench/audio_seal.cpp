// Sealing and opening live audio frames of 960 bytes (10 ms of microphone mono) and 1920 bytes
// (10 ms of speaker stereo), 1000 frames a run.
//
// BM_Framing: every frame through audio::seal_frame, the header check, the admission window and
// audio::open_frame. BM_Aead (the reference): libsodium's crypto_aead_chacha20poly1305_ietf_encrypt
// and _decrypt on the same payloads with a 20-byte header as associated data, into buffers of the
// sizes the framing allocates. The run ends with "ratio audio-seal-vs-aead V" (the reference's
// time over ours, both sizes together).
#include "bench_ratio.hpp"

#include <korvane/audio/frame.hpp>

#include <sodium.h>

#include <cstring>

using base::Bytes;

namespace {

constexpr int kFrames = 1000;
const Bytes kKey(32, 0x5C);
constexpr korvane::audio::Salt kSalt{1, 2, 3, 4};

Bytes pcm(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13);
  return b;
}

void BM_Framing(benchmark::State& state) {
  const Bytes payload = pcm(static_cast<size_t>(state.range(0)));
  korvane::audio::AudioFrameSealer sealer(kKey, kSalt);
  korvane::audio::AudioFrameOpener opener(kKey, kSalt);
  uint64_t now_ms = 1'700'000'000'000;
  for (auto _ : state) {
    for (int i = 0; i < kFrames; ++i) {
      auto sealed = korvane::audio::seal_frame(sealer, static_cast<uint64_t>(i) * 10'000, payload).value();
      auto header = korvane::audio::parse_frame_header(
                        std::span<const uint8_t, korvane::audio::kAudioHeaderSize>(sealed.data(), korvane::audio::kAudioHeaderSize))
                        .value();
      if (!korvane::audio::admit_frame(opener, now_ms += 10)) state.SkipWithError("not admitted");
      auto opened =
          korvane::audio::open_frame(opener, header, base::ByteView(sealed).subspan(korvane::audio::kAudioHeaderSize)).value();
      benchmark::DoNotOptimize(opened.payload.data());
    }
  }
}

void BM_Aead(benchmark::State& state) {
  const Bytes payload = pcm(static_cast<size_t>(state.range(0)));
  uint8_t nonce[12] = {1, 2, 3, 4};
  uint64_t sequence = 0;
  for (auto _ : state) {
    for (int i = 0; i < kFrames; ++i) {
      ++sequence;
      for (int b = 0; b < 8; ++b) nonce[4 + b] = static_cast<uint8_t>(sequence >> (56 - 8 * b));
      Bytes sealed(20 + payload.size() + 16);
      sealed[0] = 1;
      std::memcpy(sealed.data() + 2, nonce + 4, 8);
      unsigned long long len = 0;
      crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data() + 20, &len, payload.data(), payload.size(), sealed.data(),
                                                20, nullptr, nonce, kKey.data());
      Bytes opened(payload.size());
      unsigned long long plain_len = 0;
      if (crypto_aead_chacha20poly1305_ietf_decrypt(opened.data(), &plain_len, nullptr, sealed.data() + 20, len,
                                                    sealed.data(), 20, nonce, kKey.data()) != 0)
        state.SkipWithError("decrypt failed");
      benchmark::DoNotOptimize(opened.data());
    }
  }
}

BENCHMARK(BM_Framing)->Arg(960)->Arg(1920)->Unit(benchmark::kMicrosecond)->Apply(bench::fastest_of<5>);
BENCHMARK(BM_Aead)->Arg(960)->Arg(1920)->Unit(benchmark::kMicrosecond)->Apply(bench::fastest_of<5>);

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  benchmark::Initialize(&argc, argv);
  bench::FastestTimes times;
  benchmark::RunSpecifiedBenchmarks(&times);
  bench::print_ratio("audio-seal-vs-aead", times.ns("BM_Aead/960") + times.ns("BM_Aead/1920"),
                     times.ns("BM_Framing/960") + times.ns("BM_Framing/1920"));
  return 0;
}
