// The webcam host: finds the loopback camera labelled "KorVane Camera", feeds the phone's H.264
// access units into it through an ffmpeg child, and leaves it showing black when no session runs.
#pragma once

#include <korvane/core/hosts.hpp>
#include <korvane/daemon/process.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvane::daemon::webcam {

using VideoFormat = hosts::VideoParameters;

inline constexpr const char* kCameraLabel = "KorVane Camera";
inline constexpr size_t kQueueFrames = 6;

// The class-folder entries that are our loopback camera, in listing order: the label in "name"
// (trailing line feeds removed), no reachable "device", and a name "video" + digits.
std::vector<std::string> loopback_names(const std::string& sysfs);
// The byte-wise smallest of them, as a device path under `dev`.
std::optional<std::string> find_loopback_device(const std::string& sysfs, const std::string& dev);
bool device_has_format(const std::string& sysfs, const std::string& device_path);

// The feeding ffmpeg's arguments for a format and a rotation code 0-3.
std::vector<std::string> pipeline_args(const std::string& device_path, const VideoFormat& format, uint8_t rotation);
std::vector<std::string> black_clip_args(const std::string& device_path, const VideoFormat& format);

// Polls every 20 ms for the exit; past the limit kills and reaps. The exit status, if it exited.
std::optional<int> wait_child(process::Child& child, std::chrono::milliseconds limit);

class DecoderRunner {
 public:
  virtual ~DecoderRunner() = default;
  virtual std::string debug_text() const = 0;
  virtual bool locate_ffmpeg() const = 0;
  // Standard input a pipe.
  virtual std::optional<process::Child> spawn_ffmpeg(const std::vector<std::string>& args) const = 0;
  virtual bool prime_device(const std::string& device_path, const VideoFormat& format) const = 0;
};

// The tools from the fixed folders, with LANG alone in their environment.
class SystemDecoder : public DecoderRunner {
 public:
  explicit SystemDecoder(std::vector<std::string> folders = {"/usr/bin", "/bin", "/usr/local/bin"})
      : folders_(std::move(folders)) {}
  std::string debug_text() const override { return "SystemDecoder"; }
  bool locate_ffmpeg() const override;
  std::optional<process::Child> spawn_ffmpeg(const std::vector<std::string>& args) const override;
  bool prime_device(const std::string& device_path, const VideoFormat& format) const override;
  // Runs for at most 5 s with all streams on the null device; true on exit status 0.
  bool run_briefly(const std::string& program, const std::vector<std::string>& args) const;

 private:
  std::vector<std::string> folders_;
};

class V4l2WebcamHost final : public hosts::WebcamHost, public std::enable_shared_from_this<V4l2WebcamHost> {
 public:
  V4l2WebcamHost(std::shared_ptr<const DecoderRunner> runner, std::string sysfs = "/sys/class/video4linux",
                 std::string dev = "/dev")
      : runner_(std::move(runner)), sysfs_(std::move(sysfs)), dev_(std::move(dev)) {}

  std::string debug_text() const override;
  uint8_t availability() const override;
  // The label is not shown: the loopback camera keeps its own name.
  hosts::HostResult<std::shared_ptr<hosts::VideoSink>> open_sink(VideoFormat format, std::string label) override;

  // The body of the start-up priming thread: unless a session is live, gives the device a
  // format and a black picture.
  void prime(const VideoFormat& format) const;
  bool live() const { return live_->load(); }

  void write_black_clip(const std::string& device_path, const VideoFormat& format) const;

 private:
  std::shared_ptr<const DecoderRunner> runner_;
  std::string sysfs_;
  std::string dev_;
  std::shared_ptr<std::atomic<bool>> live_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace korvane::daemon::webcam
