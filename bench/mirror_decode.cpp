// H.264 decoding in the mirror window against ffmpeg. A 1080x2400 baseline stream (made by
// ffmpeg with libx264) goes through a socket into the window's reader thread as fast as it takes
// the frames: ours is the frames per second the reader decodes into its picture slot (OpenH264
// without decoder threads); the reference is `ffmpeg -threads 1` decoding the same stream to
// `-f null`, in the same run. Each side runs three times and its fastest run counts. The last
// line is "ratio mirror-decode-vs-ffmpeg VALUE" (our frames per second over ffmpeg's). Before
// it, the decoder's time per access unit with the copy out of its buffers (p50, p99), and at 60
// frames per second in real time the latency from arrival to the picture slot and to the event
// loop (uploading and presenting are not part of it).
#include <korvane/mirror/session.hpp>
#include <korvane/mirror/video.hpp>
#include <korvane/mirror_socket/framing.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace ms = korvane::mirror_socket;
using namespace korvane::mirror;
using Clock = std::chrono::steady_clock;

constexpr int kFrames = 240;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::vector<base::Bytes> access_units(const base::Bytes& s) {
  std::vector<size_t> cuts;
  for (size_t i = 0; i + 4 < s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1 && (s[i + 4] & 0x1F) == 9) cuts.push_back(i);
  }
  std::vector<base::Bytes> out;
  for (size_t k = 0; k < cuts.size(); ++k) {
    out.emplace_back(s.begin() + cuts[k], k + 1 < cuts.size() ? s.begin() + cuts[k + 1] : s.end());
  }
  return out;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

// Seconds for the window's reader to take every frame from the socket and decode it.
double reader_seconds(const std::vector<base::Bytes>& frames, int* pictures) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  auto slot = std::make_shared<PictureSlot>();
  std::atomic<int> stored{0};
  auto wake = std::make_shared<WakeGuard>([&] { ++stored; });
  auto [tx, rx] = Channel<MirrorUiEvent>::make();
  auto start = Clock::now();
  std::thread reader([fd = fds[0], slot, tx = std::move(tx), wake]() mutable { run_reader(fd, slot, std::move(tx), wake); });
  std::thread writer([&] {
    for (const auto& f : frames) (void)ms::write_all(fds[1], f);
    ::shutdown(fds[1], SHUT_WR);
  });
  auto end = rx.recv();  // the reader's disconnected event, after the last frame
  double seconds = since(start);
  writer.join();
  reader.join();
  ::close(fds[1]);
  *pictures = stored - (end ? 1 : 0);
  return seconds;
}

// The stream at 60 frames per second in real time: for each frame the time from its first byte
// on the socket to its picture in the slot (read, decode and copy; every access unit yields one
// picture, so the n-th wake is frame n), then to a stand-in event loop taking it on the wake; and
// how many pictures the slot replaced before they were taken.
void real_time(const std::vector<base::Bytes>& frames) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
  auto slot = std::make_shared<PictureSlot>();
  std::mutex m;
  std::condition_variable woken;
  std::vector<Clock::time_point> stored;
  auto wake = std::make_shared<WakeGuard>([&] {
    std::lock_guard lock(m);
    stored.push_back(Clock::now());
    woken.notify_one();
  });
  auto [tx, rx] = Channel<MirrorUiEvent>::make();
  std::vector<Clock::time_point> sent(frames.size());
  std::thread reader([fd = fds[0], slot, tx = std::move(tx), wake]() mutable { run_reader(fd, slot, std::move(tx), wake); });
  std::thread writer([&] {
    auto start = Clock::now();
    for (size_t i = 0; i < frames.size(); ++i) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(16667 * i));
      sent[i] = Clock::now();
      (void)ms::write_all(fds[1], frames[i]);
    }
    ::shutdown(fds[1], SHUT_WR);
  });
  std::vector<double> to_slot, to_loop;
  size_t taken = 0, seen = 0;
  while (true) {
    std::unique_lock lock(m);
    woken.wait_for(lock, std::chrono::milliseconds(100), [&] { return stored.size() > seen; });
    size_t newest = stored.size();
    lock.unlock();
    if (slot->take() && newest > 0 && newest <= frames.size()) {
      ++taken;
      to_loop.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent[newest - 1]).count());
    }
    seen = newest;
    if (rx.try_recv()) break;
  }
  writer.join();
  reader.join();
  ::close(fds[1]);
  for (size_t i = 0; i < std::min(stored.size(), frames.size()); ++i) {
    to_slot.push_back(std::chrono::duration<double, std::milli>(stored[i] - sent[i]).count());
  }
  if (to_slot.empty() || to_loop.empty()) return;
  std::printf("60 fps in real time: arrival to slot p50 %.2f ms p99 %.2f ms; arrival to the loop p50 %.2f ms p99 %.2f ms; "
              "%zu of %zu pictures replaced in the slot\n",
              percentile(to_slot, 0.5), percentile(to_slot, 0.99), percentile(to_loop, 0.5), percentile(to_loop, 0.99),
              frames.size() - taken, frames.size());
}

double ffmpeg_seconds(const fs::path& clip) {
  std::string cmd = "ffmpeg -v error -threads 1 -i " + clip.string() + " -f null - </dev/null";
  auto start = Clock::now();
  if (std::system(cmd.c_str()) != 0) return 0;
  return since(start);
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/mirror-bench-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  fs::path clip = dir / "clip.h264";
  std::string make = "ffmpeg -v error -y -f lavfi -i testsrc2=size=1080x2400:rate=60 -frames:v " + std::to_string(kFrames) +
                     " -c:v libx264 -preset veryfast -profile:v baseline -bf 0 -g 120 -b:v 8M -x264-params aud=1 -f h264 " +
                     clip.string();
  if (std::system(make.c_str()) != 0) {
    std::fprintf(stderr, "mirror_decode: ffmpeg could not make the stream\n");
    return 1;
  }
  std::ifstream in(clip, std::ios::binary);
  base::Bytes stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto aus = access_units(stream);
  std::vector<base::Bytes> frames;
  for (size_t i = 0; i < aus.size(); ++i) frames.push_back(ms::encode_to_window(ms::Video{i % 120 == 0, i, aus[i]}));

  // Where the reader's time goes: decoding and the copy out of the decoder.
  {
    auto decoder = H264Decoder::create();
    std::vector<double> per_unit;
    for (const auto& au : aus) {
      auto t = Clock::now();
      auto picture = decoder->decode(au);
      per_unit.push_back(since(t) * 1e3);
    }
    std::printf("decode and copy per access unit: p50 %.2f ms, p99 %.2f ms (%zu units)\n", percentile(per_unit, 0.5),
                percentile(per_unit, 0.99), per_unit.size());
  }

  real_time(frames);

  double ours = 1e9, reference = 1e9;
  int pictures = 0;
  for (int run = 0; run < 3; ++run) {
    double s = reader_seconds(frames, &pictures);
    if (s > 0) ours = std::min(ours, s);
    double r = ffmpeg_seconds(clip);
    if (r > 0) reference = std::min(reference, r);
  }
  std::printf("window reader: %zu frames in %.3f s, %.1f frames/s (%d pictures stored)\n", frames.size(), ours,
              frames.size() / ours, pictures);
  std::printf("ffmpeg -threads 1: %.3f s, %.1f frames/s (process start included)\n", reference, aus.size() / reference);
  std::printf("ratio mirror-decode-vs-ffmpeg %.2f\n", reference / ours);
  fs::remove_all(dir);
  return 0;
}
