// Sealing and opening the access units of a 1080p60 H.264 recording (made by ffmpeg with
// libx264, key frames every second) at 8 and 16 Mbit/s.
//
// BM_Framing: every unit through video::seal_frame, the header parse and video::open_frame.
// BM_Aead (the reference): libsodium's crypto_aead_chacha20poly1305_ietf_encrypt and _decrypt on
// the same payloads with the same 22-byte header as associated data, each into a buffer of the
// size the framing allocates. Each case's frames per second (sealed and opened, from its fastest
// run) follow as "fps NAME V"; the run ends with
// "ratio video-seal-vs-aead V" (the reference's time over ours, both rates together).
#include "bench_ratio.hpp"

#include <korvane/video/annexb.hpp>
#include <korvane/video/frame.hpp>
#include <korvane/video/live.hpp>

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using base::Bytes;

namespace {

const fs::path kDir = fs::temp_directory_path() / ("korvane-bench-video-" + std::to_string(getpid()));
constexpr int kFrames = 180;
const Bytes kKey(32, 0x5C);
std::map<int, std::vector<Bytes>> recordings;  // by Mbit/s

std::vector<Bytes> record(int mbits) {
  const fs::path clip = kDir / ("clip-" + std::to_string(mbits) + ".h264");
  const std::string rate = std::to_string(mbits) + "M";
  const std::string cmd = "ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc2=size=1920x1080:rate=60 -vf noise=alls=12:allf=t -frames:v " +
                          std::to_string(kFrames) + " -c:v libx264 -preset veryfast -profile:v baseline -bf 0 -g 60 -b:v " + rate +
                          " -maxrate " + rate + " -bufsize " + rate + " -x264-params aud=1 -bsf:v h264_mp4toannexb -f h264 -y " +
                          clip.string();
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "video_seal: ffmpeg failed\n");
    std::exit(1);
  }
  std::ifstream in(clip, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string s = ss.str();
  std::vector<size_t> starts;
  for (size_t i = 0; i + 4 < s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1 && (s[i + 4] & 0x1f) == 9) starts.push_back(i);
  }
  std::vector<Bytes> units;
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
    units.emplace_back(s.begin() + static_cast<long>(starts[k]), s.begin() + static_cast<long>(end));
  }
  std::printf("recording %d Mbit/s: %zu access units, %.2f Mbit/s at 60 fps\n", mbits, units.size(),
              static_cast<double>(s.size()) * 8 * 60 / static_cast<double>(units.size()) / 1e6);
  return units;
}

void BM_Framing(benchmark::State& state) {
  const auto& units = recordings[static_cast<int>(state.range(0))];
  korvane::video::FrameSealer sealer(kKey, 1);
  korvane::video::FrameOpener opener(kKey, 1);
  for (auto _ : state) {
    for (size_t i = 0; i < units.size(); ++i) {
      auto sealed = korvane::video::seal_frame(sealer, i * 16'667, {i % 60 == 0}, units[i]).value();
      std::array<uint8_t, korvane::video::kFrameHeaderSize> head{};
      std::memcpy(head.data(), sealed.data(), head.size());
      auto header = korvane::video::parse_frame_header(head).value();
      auto opened = korvane::video::open_frame(opener, header, base::ByteView(sealed).subspan(head.size())).value();
      benchmark::DoNotOptimize(opened.payload.data());
    }
  }
}

void BM_Aead(benchmark::State& state) {
  const auto& units = recordings[static_cast<int>(state.range(0))];
  uint8_t nonce[12] = {1, 0, 0, 0};
  uint64_t sequence = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < units.size(); ++i) {
      const Bytes& au = units[i];
      ++sequence;
      for (int b = 0; b < 8; ++b) nonce[4 + b] = static_cast<uint8_t>(sequence >> (56 - 8 * b));
      Bytes sealed(22 + au.size() + 16);
      sealed[0] = 1;
      std::memcpy(sealed.data() + 2, nonce + 4, 8);
      unsigned long long len = 0;
      crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data() + 22, &len, au.data(), au.size(), sealed.data(), 22,
                                                nullptr, nonce, kKey.data());
      Bytes opened(au.size());
      unsigned long long plain_len = 0;
      if (crypto_aead_chacha20poly1305_ietf_decrypt(opened.data(), &plain_len, nullptr, sealed.data() + 22, len,
                                                    sealed.data(), 22, nonce, kKey.data()) != 0)
        state.SkipWithError("decrypt failed");
      benchmark::DoNotOptimize(opened.data());
    }
  }
}

BENCHMARK(BM_Framing)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond)->Apply(bench::fastest_of<5>);
BENCHMARK(BM_Aead)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond)->Apply(bench::fastest_of<5>);

// The receiving side's work per frame, from the parsed header to the unit ready for the window:
// admission, opening under the stream state's lock and the Annex B check, for each frame of the
// 16 Mbit/s recording, several passes; prints its 50th and 99th percentiles in microseconds.
void receive_path_percentiles() {
  const auto& units = recordings[16];
  korvane::video::FrameSealer sealer(kKey, 1);
  std::vector<Bytes> sealed;
  for (size_t i = 0; i < units.size(); ++i)
    sealed.push_back(korvane::video::seal_frame(sealer, i * 16'667, {i % 60 == 0}, units[i]).value());
  std::vector<double> us;
  uint64_t now_ms = 0;
  for (int pass = 0; pass < 5; ++pass) {
    auto state = korvane::video::LiveStreamState::create(kKey, 1, 2);
    for (const auto& frame : sealed) {
      const auto start = std::chrono::steady_clock::now();
      std::array<uint8_t, korvane::video::kFrameHeaderSize> head{};
      std::memcpy(head.data(), frame.data(), head.size());
      auto header = korvane::video::parse_frame_header(head).value();
      if (!state->admit(now_ms += 17, header.length)) std::exit(1);
      auto opened = state->open(header, base::ByteView(frame).subspan(head.size())).value();
      auto info = korvane::video::scan_annexb(opened.payload);
      benchmark::DoNotOptimize(info);
      us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
  }
  std::sort(us.begin(), us.end());
  std::printf("receive-path-us p50 %.1f p99 %.1f\n", us[us.size() / 2], us[us.size() * 99 / 100]);
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  fs::create_directories(kDir);
  recordings[8] = record(8);
  recordings[16] = record(16);
  fs::remove_all(kDir);
  benchmark::Initialize(&argc, argv);
  bench::FastestTimes times;
  benchmark::RunSpecifiedBenchmarks(&times);
  for (const char* name : {"BM_Framing/8", "BM_Framing/16", "BM_Aead/8", "BM_Aead/16"}) {
    const int mbits = std::string(name).ends_with("/8") ? 8 : 16;
    if (times.ns(name) > 0)
      std::printf("fps %s %.0f\n", name, static_cast<double>(recordings[mbits].size()) * 1e9 / times.ns(name));
  }
  receive_path_percentiles();
  bench::print_ratio("video-seal-vs-aead", times.ns("BM_Aead/8") + times.ns("BM_Aead/16"),
                     times.ns("BM_Framing/8") + times.ns("BM_Framing/16"));
  return 0;
}
