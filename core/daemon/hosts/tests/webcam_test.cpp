// The webcam host on a fake class folder, with the real ffmpeg decoding an Annex B clip; a test
// runner writes what would go to the loopback device into files instead.
#include "process_state.hpp"

#include <korvane/daemon/webcam.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
namespace wc = korvane::daemon::webcam;
namespace fs = std::filesystem;

namespace {

struct TempDir {
  TempDir() {
    static int n = 0;
    path = fs::temp_directory_path() / ("korvane-webcam-" + std::to_string(getpid()) + "-" + std::to_string(++n));
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

void entry(const fs::path& sysfs, const std::string& name, const std::string& label, bool device = false) {
  fs::create_directories(sysfs / name);
  std::ofstream(sysfs / name / "name") << label;
  if (device) fs::create_directory_symlink("/", sysfs / name / "device");
}

void script(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The real tools, except that the loopback device output goes to numbered raw video files.
class FileDecoder final : public wc::DecoderRunner {
 public:
  explicit FileDecoder(fs::path out, std::vector<std::string> folders = {"/usr/bin", "/bin", "/usr/local/bin"})
      : out_(std::move(out)), real_(std::move(folders)) {}
  std::string debug_text() const override { return "FileDecoder"; }
  bool locate_ffmpeg() const override { return real_.locate_ffmpeg(); }
  std::optional<korvane::daemon::process::Child> spawn_ffmpeg(const std::vector<std::string>& args) const override {
    std::vector<std::string> a = args;
    std::lock_guard lock(mu_);
    spawned_.push_back(args);
    if (a.size() >= 3 && a[a.size() - 3] == "-f" && a[a.size() - 2] == "v4l2") {
      a[a.size() - 2] = "rawvideo";
      a.back() = (out_ / ("out-" + std::to_string(spawned_.size()) + ".yuv")).string();
      a.insert(a.end() - 1, "-y");
    }
    return real_.spawn_ffmpeg(a);
  }
  bool prime_device(const std::string& device, const wc::VideoFormat&) const override {
    std::lock_guard lock(mu_);
    primed_.push_back(device);
    return true;
  }
  std::vector<std::vector<std::string>> spawned() const {
    std::lock_guard lock(mu_);
    return spawned_;
  }
  size_t primed() const {
    std::lock_guard lock(mu_);
    return primed_.size();
  }
  fs::path output(size_t n) const { return out_ / ("out-" + std::to_string(n) + ".yuv"); }

 private:
  fs::path out_;
  wc::SystemDecoder real_;
  mutable std::mutex mu_;
  mutable std::vector<std::vector<std::string>> spawned_;
  mutable std::vector<std::string> primed_;
};

// Mean luma of the w x h block at (x, y) of a `width`-wide 8-bit plane.
double block_mean(const std::string& plane, size_t width, size_t x, size_t y, size_t w, size_t h) {
  double sum = 0;
  for (size_t j = y; j < y + h; ++j)
    for (size_t i = x; i < x + w; ++i) sum += static_cast<unsigned char>(plane[j * width + i]);
  return sum / double(w * h);
}

// How far the turned picture in the middle of a 1280x720 frame's luma `out` is from `source` (a
// 1280x720 luma plane) turned a quarter clockwise (`clockwise`) or anticlockwise: the mean absolute
// difference of 9 x 16 block means. The turned 720x1280 picture is scaled to 405x720 and padded.
double turned_distance(const std::string& out, const std::string& source, bool clockwise) {
  const size_t left = (1280 - 405) / 2, cols = 9, rows = 16;
  double total = 0;
  for (size_t r = 0; r < rows; ++r) {
    for (size_t c = 0; c < cols; ++c) {
      // The block in the output, 45 x 45 pixels, and the 80 x 80 source block it came from.
      const double got = block_mean(out, 1280, left + c * 45, r * 45, 45, 45);
      // Turned clockwise, output column c comes from source rows counted from the bottom and
      // output row r from source column r; anticlockwise the other way round.
      const size_t sx = clockwise ? r * 80 : 1280 - (r + 1) * 80;
      const size_t sy = clockwise ? 720 - (c + 1) * 80 : c * 80;
      total += std::abs(got - block_mean(source, 1280, sx, sy, 80, 80));
    }
  }
  return total / double(rows * cols);
}

// The access units of an Annex B stream whose units each begin with an access unit delimiter.
std::vector<std::pair<bool, base::Bytes>> access_units(const std::string& stream) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 4 < stream.size(); ++i) {
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 0 && stream[i + 3] == 1 &&
        (stream[i + 4] & 0x1f) == 9) {
      starts.push_back(i);
    }
  }
  std::vector<std::pair<bool, base::Bytes>> out;
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t end = k + 1 < starts.size() ? starts[k + 1] : stream.size();
    std::string au = stream.substr(starts[k], end - starts[k]);
    bool key = false;
    for (size_t i = 0; i + 3 < au.size(); ++i) {
      if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1f) == 5) key = true;
    }
    out.emplace_back(key, base::Bytes(au.begin(), au.end()));
  }
  return out;
}

bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

}  // namespace

TEST(WebcamDevice, LoopbackEntriesOfTheClassFolder) {
  TempDir t;
  const fs::path sysfs = t.path / "sys";
  entry(sysfs, "video2", "KorVane Camera\n");
  entry(sysfs, "video10", "KorVane Camera\n\n");
  entry(sysfs, "video3", "KorVane Camera \n");     // a blank before the line feed
  entry(sysfs, "video", "KorVane Camera");         // no digits
  entry(sysfs, "video12a", "KorVane Camera");
  entry(sysfs, "video0", "KorVane Camera", true);  // real hardware
  entry(sysfs, "video7", "Integrated Camera");
  fs::create_directories(sysfs / "video8");        // no name file
  auto names = wc::loopback_names(sysfs.string());
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), (std::set<std::string>{"video10", "video2"}));
  EXPECT_EQ(wc::find_loopback_device(sysfs.string(), "/dev"), std::optional<std::string>("/dev/video10"));
  EXPECT_EQ(wc::find_loopback_device((t.path / "missing").string(), "/dev"), std::nullopt);

  EXPECT_FALSE(wc::device_has_format(sysfs.string(), "/dev/video10"));
  std::ofstream(sysfs / "video10" / "format") << " \n";
  EXPECT_FALSE(wc::device_has_format(sysfs.string(), "/dev/video10"));
  std::ofstream(sysfs / "video10" / "format") << "YU12:1280x720\n";
  EXPECT_TRUE(wc::device_has_format(sysfs.string(), "/dev/video10"));

  auto fd = std::make_shared<FileDecoder>(t.path);
  wc::V4l2WebcamHost host(fd, sysfs.string(), (t.path / "dev").string());
  EXPECT_EQ(host.availability(), 0);
  wc::V4l2WebcamHost empty(fd, (t.path / "missing").string(), "/dev");
  EXPECT_EQ(empty.availability(), 1);
  EXPECT_EQ(empty.open_sink({1280, 720, 30}, "KorVane device").error().kind, 1u);
  auto no_tools = std::make_shared<FileDecoder>(t.path, std::vector<std::string>{"/nonexistent"});
  wc::V4l2WebcamHost without(no_tools, (t.path / "missing").string(), "/dev");
  EXPECT_EQ(without.availability(), 3);
  EXPECT_EQ(without.open_sink({1280, 720, 30}, "KorVane device").error().kind, 0u);
}

TEST(WebcamDevice, PipelineArgumentsAndPriming) {
  const std::string tail = "scale=1280:720:force_original_aspect_ratio=decrease,pad=1280:720:(ow-iw)/2:(oh-ih)/2,format=yuv420p";
  const std::pair<uint8_t, std::string> filters[] = {
      {0, tail}, {1, "transpose=1," + tail}, {2, "hflip,vflip," + tail}, {3, "transpose=2," + tail}};
  for (const auto& [r, filter] : filters) {
    EXPECT_EQ(wc::pipeline_args("/dev/video10", {1280, 720, 30}, r),
              (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-nostats",
                                        "-flags", "low_delay", "-probesize", "32", "-analyzeduration", "0",
                                        "-threads", "1", "-f", "h264", "-framerate", "30", "-i", "pipe:0", "-vf",
                                        filter, "-vsync", "passthrough", "-f", "v4l2", "/dev/video10"}));
  }
  TempDir t;
  const fs::path both = t.path / "both", gst = t.path / "gst";
  fs::create_directories(both);
  fs::create_directories(gst);
  const std::string log = (t.path / "log").string();
  script(both / "v4l2-ctl", "echo \"v4l2-ctl $*\" >> " + log);
  script(both / "gst-launch-1.0", "echo \"gst $*\" >> " + log);
  script(gst / "gst-launch-1.0", "echo \"gst $*\" >> " + log + "\nexit 0");
  EXPECT_TRUE(wc::SystemDecoder({both.string()}).prime_device("/dev/video10", {1280, 720, 30}));
  EXPECT_EQ(read_file(log), "v4l2-ctl -d /dev/video10 -c keep_format=1,sustain_framerate=1\n");
  fs::remove(log);
  EXPECT_TRUE(wc::SystemDecoder({gst.string()}).prime_device("/dev/video10", {1280, 720, 30}));
  EXPECT_EQ(read_file(log),
            "gst -q videotestsrc pattern=black num-buffers=1 ! video/x-raw,format=I420,width=1280,height=720,"
            "framerate=30/1 ! v4l2sink device=/dev/video10 extra-controls=c,keep_format=1,sustain_framerate=1\n");
  EXPECT_FALSE(wc::SystemDecoder({(t.path / "none").string()}).prime_device("/dev/video10", {1280, 720, 30}));
  // A tool that hangs is killed after 5 s.
  script(gst / "gst-launch-1.0", "exec sleep 30");
  auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(wc::SystemDecoder({gst.string()}).prime_device("/dev/video10", {1280, 720, 30}));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 6500ms);
}

TEST(WebcamFeed, RealFfmpegDecodesTheClipRestartsOnARotatedKeyFrameAndEndsOnBlack) {
  TempDir t;
  const fs::path sysfs = t.path / "sys";
  entry(sysfs, "video10", "KorVane Camera\n");
  const std::string clip = (t.path / "clip.h264").string();
  ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=s=1280x720:r=30 -frames:v 60 "
                         "-c:v libx264 -preset ultrafast -g 30 -bf 0 -x264-params aud=1 -f h264 " + clip)
                            .c_str()),
            0);
  auto units = access_units(read_file(clip));
  ASSERT_EQ(units.size(), 60u);
  ASSERT_TRUE(units[0].first);
  ASSERT_TRUE(units[30].first);

  auto fd = std::make_shared<FileDecoder>(t.path);
  auto host = std::make_shared<wc::V4l2WebcamHost>(fd, sysfs.string(), (t.path / "dev").string());
  auto sink = host->open_sink({1280, 720, 30}, "KorVane device");
  ASSERT_TRUE(sink);
  EXPECT_TRUE(host->live());
  size_t queued = 0;
  for (size_t i = 0; i < 30; ++i) {
    uint8_t r = 1;
    for (int k = 0; k < 200 && r == 1; ++k) {
      r = (*sink)->push_frame(units[i].first ? 1u : 0u, units[i].second);
      if (r == 1) std::this_thread::sleep_for(5ms);  // the queue of 6 is full: let it drain
    }
    queued += r == 0;
  }
  EXPECT_EQ(queued, 30u);
  // A rotation change waits for a key frame.
  EXPECT_EQ((*sink)->push_frame(1u << 24, units[31].second), 1);
  for (size_t i = 30; i < 60; ++i) {
    uint32_t flags = (1u << 24) | (units[i].first ? 1u : 0u);
    uint8_t r = 1;
    for (int k = 0; k < 200 && r == 1; ++k) {
      r = (*sink)->push_frame(flags, units[i].second);
      if (r == 1) std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(r, 0);
  }
  (*sink)->close();
  EXPECT_EQ((*sink)->push_frame(1, units[0].second), 2);
  ASSERT_TRUE(wait_for([&] { return !host->live(); }, 10s));
  EXPECT_EQ(fd->primed(), 1u);  // the device had no format yet
  auto spawned = fd->spawned();
  ASSERT_EQ(spawned.size(), 3u);  // rotation 0, rotation 1, the black clip
  EXPECT_EQ(spawned[1][19].substr(0, 12), "transpose=1,");
  EXPECT_EQ(spawned[2], wc::black_clip_args((t.path / "dev" / "video10").string(), {1280, 720, 30}));
  const size_t frame = 1280 * 720 * 3 / 2;
  EXPECT_EQ(fs::file_size(fd->output(1)), 30 * frame);
  EXPECT_EQ(fs::file_size(fd->output(2)), 30 * frame);  // 720x1280 turned and padded to 1280x720
  {
    // The first picture after the restart is the clip's 31st turned a quarter clockwise between
    // black bars; the one before it fills the frame.
    const std::string ref = (t.path / "ref.y").string();
    ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -i " + clip +
                           " -vf 'select=eq(n\\,30)' -frames:v 1 -pix_fmt gray -f rawvideo -y " + ref)
                              .c_str()),
              0);
    const std::string source = read_file(ref), turned = read_file(fd->output(2)).substr(0, 1280 * 720),
                      upright = read_file(fd->output(1)).substr(0, 1280 * 720);
    ASSERT_EQ(source.size(), 1280u * 720u);
    ASSERT_EQ(turned.size(), 1280u * 720u);
    for (size_t x : {size_t(0), size_t(200), size_t(1079), size_t(1279)}) {
      EXPECT_NEAR(block_mean(turned, 1280, x, 0, 1, 720), 16, 1) << x;  // black bars
    }
    EXPECT_GT(std::abs(block_mean(upright, 1280, 0, 0, 400, 720) - 16), 20);
    const double clockwise = turned_distance(turned, source, true);
    const double anticlockwise = turned_distance(turned, source, false);
    EXPECT_LT(clockwise, 25) << anticlockwise;
    EXPECT_GT(anticlockwise, clockwise * 3) << clockwise;
  }
  std::string black = read_file(fd->output(3));
  ASSERT_EQ(black.size(), 30 * frame);
  EXPECT_EQ(static_cast<unsigned char>(black[frame / 3]), 16);  // luma of black

  // A new session can start once the last ended.
  auto again = host->open_sink({1280, 720, 30}, "KorVane device");
  ASSERT_TRUE(again);
  again->reset();
  EXPECT_TRUE(wait_for([&] { return !host->live(); }, 10s));
}

TEST(WebcamFeed, AHungDecoderIsKilledTwoSecondsAfterClose) {
  TempDir t;
  const fs::path sysfs = t.path / "sys", tools = t.path / "tools";
  entry(sysfs, "video10", "KorVane Camera\n");
  std::ofstream(sysfs / "video10" / "format") << "YU12\n";
  fs::create_directories(tools);
  const std::string pids = (t.path / "pids").string();
  script(tools / "ffmpeg", "echo $$ >> " + pids + "\nexec sleep 30");  // never reads its input
  auto decoder = std::make_shared<wc::SystemDecoder>(std::vector<std::string>{tools.string()});
  auto host = std::make_shared<wc::V4l2WebcamHost>(decoder, sysfs.string(), "/dev");
  auto sink = host->open_sink({1280, 720, 30}, "KorVane device");
  ASSERT_TRUE(sink);
  base::Bytes big(200000, 0);
  for (int i = 0; i < 10; ++i) (*sink)->push_frame(1, big);  // the feeding thread blocks on the pipe
  // The shell creates the file before its line is written: wait for the whole line.
  ASSERT_TRUE(wait_for([&] {
    auto text = fs::exists(pids) ? read_file(pids) : std::string();
    return !text.empty() && text.back() == '\n';
  }, 3s));
  std::string first = read_file(pids);
  first.pop_back();
  auto before = std::chrono::steady_clock::now();
  (*sink)->close();
  ASSERT_TRUE(wait_for([&] { return !fs::exists("/proc/" + first); }, 5s));
  auto took = std::chrono::steady_clock::now() - before;
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 3000ms);
  // Then the black clip (the same stub, killed after 3 s) and the end of the session.
  ASSERT_TRUE(wait_for([&] { return !host->live(); }, 6s));
  std::istringstream all(read_file(pids));
  std::string pid;
  int n = 0;
  while (all >> pid) {
    ++n;
    EXPECT_FALSE(fs::exists("/proc/" + pid)) << pid;
  }
  EXPECT_EQ(n, 2);
}

// The decoder's end is awaited through its pidfd: an exit wakes the wait at once, a child that
// keeps running is given up on at the limit and left to its owner.
TEST(ChildWait, WakesOnTheExitAndGivesUpAtTheLimit) {
  namespace pr = korvane::daemon::process;
  auto quick = pr::Child::start({"/bin/sh", {"-c", "sleep 0.3; exit 3"}, {}});
  ASSERT_TRUE(quick);
  auto t0 = std::chrono::steady_clock::now();
  auto done = quick->wait_for(5s);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, std::optional<int>(3));
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);

  auto slow = pr::Child::start({"/bin/sh", {"-c", "exec sleep 30"}, {}});
  ASSERT_TRUE(slow);
  t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(slow->wait_for(200ms));
  took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 190ms);
  EXPECT_TRUE(slow->running());
  slow->kill_and_reap();
  EXPECT_FALSE(slow->running());
}

// A child leads a process group of its own, so that a terminal's signals to the daemon's group
// do not reach it, and a kill ends the whole group: what it started goes with it.
TEST(ChildWait, AChildLeadsItsOwnGroupAndAKillEndsAllOfIt) {
  namespace pr = korvane::daemon::process;
  struct Case {
    const char* name;
    const char* script;
  };
  for (const Case& c : {Case{"hangs itself", "sleep 31 & echo $!; exec sleep 30"},
                        Case{"has ended", "sleep 31 & echo $!; exit 0"}}) {
    SCOPED_TRACE(c.name);
    auto child = pr::Child::start({"/bin/sh", {"-c", c.script}, {}, pr::Stream::null, pr::Stream::pipe});
    ASSERT_TRUE(child);
    const int out = child->take_stdout();
    std::string line;
    char ch = 0;
    while (::read(out, &ch, 1) == 1 && ch != '\n') line += ch;
    ::close(out);
    const pid_t started = std::stoi(line);
    EXPECT_EQ(::getpgid(started), child->pid());
    EXPECT_NE(::getpgid(child->pid()), ::getpgrp());
    child->kill_and_reap();
    EXPECT_FALSE(child->running());
    EXPECT_TRUE(wait_for([&] { return hosts_test::process_ended(std::to_string(started)); }, 2s))
        << started << " left running";
  }
}
