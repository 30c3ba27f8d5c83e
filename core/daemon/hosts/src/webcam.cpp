/*
 * Shows H.264 video on a loopback camera by piping it through an ffmpeg child that writes to the
 * device. Opening a sink finds the device in sysfs and starts a detached feeding thread; pushed
 * frames reach that thread through a bounded channel, and it alone starts decoders and writes to
 * them. Sink and thread share one state object, which either may outlive. Closing the sink drops
 * the sender, which ends the thread's loop; the thread then stops ffmpeg, writes a black clip and
 * only then clears the live flag.
 */
#include <base/fd.hpp>
#include <korvane/daemon/webcam.hpp>

#include <async/mpsc.hpp>

#include <base/text.hpp>

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace korvane::daemon::webcam {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// An empty file gives an empty string; nullopt means the file could not be opened or read.
std::optional<std::string> read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

// At least one digit must follow the prefix: "video0" passes, "video" and "video0a" do not.
bool is_video_name(std::string_view name) {
  constexpr std::string_view prefix = "video";
  if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return false;
  return std::all_of(name.begin() + prefix.size(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// With SIGPIPE blocked in the calling thread, a write to an ffmpeg that has exited fails with an
// error instead of ending the whole daemon.
void block_pipe_signal() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &s, nullptr);
}

struct Frame {
  base::Bytes bytes;
  uint8_t rotation = 0;
};

// The ffmpeg child of a session: shared by the feeding thread and the kill after close. Whoever
// takes it out of the slot alone stops it.
struct ChildSlot {
  std::mutex mu;
  std::optional<process::Child> child;
  std::optional<process::Child> take() {
    std::lock_guard lock(mu);
    auto c = std::move(child);
    // A moved-from optional still counts as filled, so without this reset a second caller would
    // also get a child.
    child.reset();
    return c;
  }
  void put(process::Child c) {
    // Declared outside the locked block so that a replaced child is destroyed after the mutex is
    // released.
    std::optional<process::Child> old;
    {
      std::lock_guard lock(mu);
      old = std::move(child);
      child = std::move(c);
    }
  }
};

void black_clip(const DecoderRunner& runner, const std::string& device, const VideoFormat& format) {
  auto child = runner.spawn_ffmpeg(black_clip_args(device, format));
  if (!child) return;
  ::close(child->take_stdin());
  // The clip lasts one second; an ffmpeg still running after three is killed.
  wait_child(*child, 3s);
}

struct SinkState {
  // Set once by the feeding thread when it stops taking frames, so that pushes are refused while
  // it is still cleaning up.
  std::atomic<bool> ended{false};
  std::atomic<uint8_t> rotation{0};
  ChildSlot slot;
  std::mutex mu;  // guards the sender and the closed flag
  // Resetting this sender is what tells the feeding thread that no more frames will come.
  std::optional<async::mpsc::Sender<Frame>> frames;
  bool closed = false;
};

class WebcamSink final : public hosts::VideoSink {
 public:
  explicit WebcamSink(std::shared_ptr<SinkState> st) : st_(std::move(st)) {}
  ~WebcamSink() override { close(); }

  // Returns 0 when the frame is queued, 1 when it is dropped but the sink goes on, and 2 when the
  // sink is finished. The top byte of flags is the rotation and bit 0 marks a key frame:
  // 0x01000001 is a key frame with rotation 1.
  uint8_t push_frame(uint32_t flags, base::Bytes access_unit) override {
    if (st_->ended.load()) return 2;
    const auto r = static_cast<uint8_t>(flags >> 24);
    if (r != st_->rotation.load()) {
      // A new decoder can't start in the middle of a picture group, so a changed rotation is
      // refused until a key frame carries it.
      if (!(flags & 1u)) return 1;
      st_->rotation.store(r);
    }
    std::lock_guard lock(st_->mu);
    if (st_->closed || !st_->frames) return 2;
    // Never waits: a full queue costs this frame rather than blocking the caller.
    auto sent = st_->frames->try_send(Frame{std::move(access_unit), r});
    if (sent) return 0;
    return sent.error() == async::ChannelError::Full ? 1 : 2;
  }

  // Safe to repeat, as the destructor does after an explicit call: the closed flag lets only the
  // first call start the delayed kill.
  void close() override {
    {
      std::lock_guard lock(st_->mu);
      if (st_->closed) return;
      st_->closed = true;
      st_->frames.reset();
    }
    // An ffmpeg that still runs 2 s from now is stopped; the feeding thread may have done so.
    std::thread([st = st_] {
      std::this_thread::sleep_for(2s);
      if (auto c = st->slot.take()) c->kill_and_reap();
    }).detach();
  }

 private:
  std::shared_ptr<SinkState> st_;
};

// Closing the pipe comes first: end of input lets ffmpeg finish by itself within the second it is
// given before being killed. An empty slot means the delayed kill already took the child.
void stop_pipeline(SinkState& st, int& input) {
  if (input >= 0) ::close(input);
  input = -1;
  if (auto c = st.slot.take()) wait_child(*c, 1s);
}

void feed(std::shared_ptr<const DecoderRunner> runner, std::string sysfs, std::string device, VideoFormat format,
          std::shared_ptr<SinkState> st, async::mpsc::Receiver<Frame> frames, std::shared_ptr<std::atomic<bool>> live) {
  block_pipe_signal();
  // Priming is left out when the device already has a format.
  if (!device_has_format(sysfs, device)) runner->prime_device(device, format);
  uint8_t running = 0;
  int input = -1;
  // On failure input keeps its value, which is -1 at both calls, and the write check in the loop
  // depends on that.
  auto start = [&](uint8_t rotation) {
    auto child = runner->spawn_ffmpeg(pipeline_args(device, format, rotation));
    if (!child) return false;
    input = child->take_stdin();
    running = rotation;
    st->slot.put(std::move(*child));
    return true;
  };
  // The result may be ignored: if this start fails, a first frame with rotation 0 ends the loop at
  // the input check, while one with another rotation tries a start of its own.
  start(0);
  for (;;) {
    auto frame = frames.blocking_recv();
    if (!frame) break;
    if (frame->rotation != running) {
      // A new rotation starts a new decoder on this key frame.
      stop_pipeline(*st, input);
      if (!start(frame->rotation)) break;
    }
    if (input < 0 || !base::write_all(input, frame->bytes.data(), frame->bytes.size())) break;
  }
  // Set before the slower steps below, so that the next push returns 2 at once.
  st->ended.store(true);
  stop_pipeline(*st, input);
  black_clip(*runner, device, format);
  // Comes last because prime() leaves the device alone while this is true, and the black clip is
  // still being written until here.
  live->store(false);
}

}  // namespace

// Lists the video nodes whose sysfs name equals the camera label. An unreadable folder gives an
// empty list, not an error.
std::vector<std::string> loopback_names(const std::string& sysfs) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(sysfs, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& entry = *it;
    auto label = read_text(entry.path() / "name");
    if (!label || !base::utf8_valid(*label)) continue;
    while (!label->empty() && label->back() == '\n') label->pop_back();
    if (*label != kCameraLabel) continue;
    struct stat st {};
    // An entry with a "device" node is backed by hardware, so a real camera that happens to carry
    // the same label is passed over.
    if (::stat((entry.path() / "device").c_str(), &st) == 0) continue;
    std::string name = entry.path().filename().string();
    if (!base::utf8_valid(name) || !is_video_name(name)) continue;
    out.push_back(name);
  }
  return out;
}

std::optional<std::string> find_loopback_device(const std::string& sysfs, const std::string& dev) {
  auto names = loopback_names(sysfs);
  if (names.empty()) return std::nullopt;
  // The smallest name in text order, so the choice doesn't depend on directory order; "video10"
  // sorts before "video2".
  return dev + "/" + *std::min_element(names.begin(), names.end());
}

// A missing format file and one holding only whitespace both count as no format.
bool device_has_format(const std::string& sysfs, const std::string& device_path) {
  auto text = read_text(fs::path(sysfs) / fs::path(device_path).filename() / "format");
  if (!text) return false;
  return text->find_first_not_of(" \t\r\n\f\v") != std::string::npos;
}

// The rotation filter runs before scaling, so the fit is computed on the turned picture. A
// 1280x720 frame with rotation 1 becomes 720x1280; fitted into a 1280x720 output it shrinks to
// 405x720 and is centred with about 437 pixels of padding on each side. Rotations above 3 add no
// turn.
std::vector<std::string> pipeline_args(const std::string& device, const VideoFormat& f, uint8_t rotation) {
  static const char* prefixes[] = {"", "transpose=1,", "hflip,vflip,", "transpose=2,"};
  const std::string w = std::to_string(f.width), h = std::to_string(f.height);
  std::string filter = std::string(rotation <= 3 ? prefixes[rotation] : "") + "scale=" + w + ":" + h +
                       ":force_original_aspect_ratio=decrease,pad=" + w + ":" + h + ":(ow-iw)/2:(oh-ih)/2,format=yuv420p";
  // No "-fflags nobuffer": with it ffmpeg 5.1's raw H.264 input hands no frame on at all.
  return {"-hide_banner", "-loglevel", "error", "-nostats", "-flags", "low_delay",
          "-probesize", "32", "-analyzeduration", "0", "-threads", "1", "-f", "h264",
          "-framerate", std::to_string(f.fps), "-i", "pipe:0", "-vf", filter, "-vsync", "passthrough",
          "-f", "v4l2", device};
}

std::vector<std::string> black_clip_args(const std::string& device, const VideoFormat& f) {
  return {"-hide_banner", "-loglevel", "error", "-nostats", "-f", "lavfi", "-i",
          "color=c=black:s=" + std::to_string(f.width) + "x" + std::to_string(f.height) + ":r=" + std::to_string(f.fps),
          "-t", "1", "-vf", "format=yuv420p", "-f", "v4l2", device};
}

// Gives the exit status, or nullopt if the child overran the limit and was killed; either way it
// is no longer running.
std::optional<int> wait_child(process::Child& child, std::chrono::milliseconds limit) {
  if (auto done = child.wait_for(limit)) return *done;
  child.kill_and_reap();
  return std::nullopt;
}

bool SystemDecoder::locate_ffmpeg() const { return process::find_tool(folders_, "ffmpeg").has_value(); }

// The tool is looked up again at each start, so nullopt can mean either that ffmpeg is gone or
// that it failed to start.
std::optional<process::Child> SystemDecoder::spawn_ffmpeg(const std::vector<std::string>& args) const {
  auto path = process::find_tool(folders_, "ffmpeg");
  if (!path) return std::nullopt;
  process::Spawn s{*path, args, {"LANG=C.UTF-8"}, process::Stream::pipe, process::Stream::null};
  return process::Child::start(s);
}

bool SystemDecoder::run_briefly(const std::string& program, const std::vector<std::string>& args) const {
  auto path = process::find_tool(folders_, program);
  if (!path) return false;
  auto child = process::Child::start(process::Spawn{*path, args, {"LANG=C.UTF-8"}});
  if (!child) return false;
  // A program killed at the limit yields nullopt, which differs from 0 and so counts as failure.
  return wait_child(*child, 5s) == std::optional<int>(0);
}

// Both tools set keep_format and sustain_framerate; the GStreamer one also pushes a single black
// frame in the wanted size. It is tried only when v4l2-ctl is absent, not when v4l2-ctl fails.
bool SystemDecoder::prime_device(const std::string& device, const VideoFormat& f) const {
  if (process::find_tool(folders_, "v4l2-ctl")) {
    return run_briefly("v4l2-ctl", {"-d", device, "-c", "keep_format=1,sustain_framerate=1"});
  }
  if (process::find_tool(folders_, "gst-launch-1.0")) {
    return run_briefly("gst-launch-1.0",
                       {"-q", "videotestsrc", "pattern=black", "num-buffers=1", "!",
                        "video/x-raw,format=I420,width=" + std::to_string(f.width) + ",height=" +
                            std::to_string(f.height) + ",framerate=" + std::to_string(f.fps) + "/1",
                        "!", "v4l2sink", "device=" + device, "extra-controls=c,keep_format=1,sustain_framerate=1"});
  }
  return false;
}

std::string V4l2WebcamHost::debug_text() const {
  return "V4l2WebcamHost { runner: " + runner_->debug_text() + ", sysfs: \"" + sysfs_ + "\", dev: \"" + dev_ +
         "\", live: " + (live_->load() ? "true" : "false") + " }";
}

// 0 means ready, 1 no loopback camera, 3 no ffmpeg; ffmpeg is checked first, so 3 wins when both
// are absent.
uint8_t V4l2WebcamHost::availability() const {
  if (!runner_->locate_ffmpeg()) return 3;
  return find_loopback_device(sysfs_, dev_) ? 0 : 1;
}

void V4l2WebcamHost::write_black_clip(const std::string& device_path, const VideoFormat& format) const {
  black_clip(*runner_, device_path, format);
}

// Does nothing during a session, whose feeding thread is then the one writing to the device.
void V4l2WebcamHost::prime(const VideoFormat& format) const {
  if (live_->load()) return;
  auto device = find_loopback_device(sysfs_, dev_);
  if (!device) return;
  if (!device_has_format(sysfs_, *device)) runner_->prime_device(*device, format);
  write_black_clip(*device, format);
}

hosts::HostResult<std::shared_ptr<hosts::VideoSink>> V4l2WebcamHost::open_sink(VideoFormat format, std::string /*label*/) {
  if (!runner_->locate_ffmpeg()) return base::unexpected(hosts::HostError{0, "ffmpeg not found"});
  auto device = find_loopback_device(sysfs_, dev_);
  if (!device) return base::unexpected(hosts::HostError{1, "no loopback camera"});
  // Set before the thread exists, because the thread clears it at its end; setting it afterwards
  // could leave it true after a very short session.
  live_->store(true);
  auto [tx, rx] = async::mpsc::channel<Frame>(kQueueFrames);
  auto st = std::make_shared<SinkState>();
  st->frames.emplace(std::move(tx));
  try {
    std::thread([runner = runner_, sysfs = sysfs_, device = *device, format, st, rx = std::move(rx),
                 live = live_]() mutable {
      // Linux allows 15 characters in a thread name and refuses longer ones; this one has 14.
      pthread_setname_np(pthread_self(), "korvane-webcam");
      feed(std::move(runner), std::move(sysfs), std::move(device), format, std::move(st), std::move(rx),
           std::move(live));
    }).detach();
  } catch (const std::system_error&) {
    // No feeding thread will run to clear the flag, so it is cleared here; otherwise prime() would
    // stay disabled.
    live_->store(false);
    return base::unexpected(hosts::HostError{3, "feeding thread not started"});
  }
  return std::shared_ptr<hosts::VideoSink>(std::make_shared<WebcamSink>(std::move(st)));
}

}  // namespace korvane::daemon::webcam
