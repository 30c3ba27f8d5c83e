// A 720p30 clip through the webcam host against ffmpeg reading it from a file.
//
// BM_Feed: the clip's access units through V4l2WebcamHost's push_frame into the feeding ffmpeg
// (its device output turned into a raw video file), until the session ended and the file holds
// every frame. BM_File: the same ffmpeg arguments reading the clip from a file (the reference).
// Prints "ratio webcam-feed-vs-ffmpeg V" (the reference's time over ours).
#include "bench_ratio.hpp"

#include <korvane/daemon/webcam.hpp>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace wc = korvane::daemon::webcam;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const fs::path kDir = fs::temp_directory_path() / ("korvane-bench-webcam-" + std::to_string(getpid()));
constexpr int kFrames = 90;

// The real ffmpeg, its device output written to a file; the black clip after a session skipped.
class FileDecoder final : public wc::DecoderRunner {
 public:
  std::string debug_text() const override { return "FileDecoder"; }
  bool locate_ffmpeg() const override { return real_.locate_ffmpeg(); }
  std::optional<korvane::daemon::process::Child> spawn_ffmpeg(const std::vector<std::string>& args) const override {
    std::vector<std::string> a = args;
    if (std::find(a.begin(), a.end(), "lavfi") != a.end()) return std::nullopt;
    a[a.size() - 2] = "rawvideo";
    a.back() = (kDir / "out.yuv").string();
    a.insert(a.end() - 1, "-y");
    return real_.spawn_ffmpeg(a);
  }
  bool prime_device(const std::string&, const wc::VideoFormat&) const override { return true; }

 private:
  wc::SystemDecoder real_;
};

std::vector<std::pair<bool, base::Bytes>> units;

void prepare() {
  fs::create_directories(kDir / "sys" / "video10");
  std::ofstream(kDir / "sys" / "video10" / "name") << "KorVane Camera\n";
  std::ofstream(kDir / "sys" / "video10" / "format") << "YU12\n";
  std::string clip = (kDir / "clip.h264").string();
  std::system(("ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=s=1280x720:r=30 -frames:v " +
               std::to_string(kFrames) + " -c:v libx264 -preset ultrafast -g 30 -bf 0 -x264-params aud=1 -f h264 -y " + clip)
                  .c_str());
  std::ifstream in(clip, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  std::vector<size_t> starts;
  for (size_t i = 0; i + 4 < s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1 && (s[i + 4] & 0x1f) == 9) starts.push_back(i);
  }
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
    units.emplace_back(k % 30 == 0, base::Bytes(s.begin() + static_cast<long>(starts[k]), s.begin() + static_cast<long>(end)));
  }
}

void BM_Feed(benchmark::State& state) {
  auto host = std::make_shared<wc::V4l2WebcamHost>(std::make_shared<FileDecoder>(), (kDir / "sys").string(),
                                                   (kDir / "dev").string());
  for (auto _ : state) {
    auto start = Clock::now();
    auto sink = host->open_sink({1280, 720, 30}, "KorVane device");
    for (const auto& [key, au] : units) {
      while ((*sink)->push_frame(key ? 1u : 0u, au) == 1) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    (*sink)->close();
    while (host->live()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}

void BM_File(benchmark::State& state) {
  auto args = wc::pipeline_args("x", {1280, 720, 30}, 0);
  std::string cmd = "ffmpeg";
  for (size_t i = 0; i + 3 < args.size(); ++i) cmd += " '" + args[i] + "'";
  cmd += " -f rawvideo -y " + (kDir / "ref.yuv").string() + " < " + (kDir / "clip.h264").string();
  for (auto _ : state) {
    auto start = Clock::now();
    std::system(cmd.c_str());
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}

BENCHMARK(BM_Feed)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond)->Apply(bench::fastest_of<3>);
BENCHMARK(BM_File)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond)->Apply(bench::fastest_of<3>);

}  // namespace

int main(int argc, char** argv) {
  prepare();
  benchmark::Initialize(&argc, argv);
  bench::FastestTimes times;
  benchmark::RunSpecifiedBenchmarks(&times);
  bench::print_ratio("webcam-feed-vs-ffmpeg", times.ns("BM_File"), times.ns("BM_Feed"));
  fs::remove_all(kDir);
  return 0;
}
