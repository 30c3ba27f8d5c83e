// The virtual microphone: a null sink "korvane_mic_feed" fed by pacat from the live session's
// jitter buffer, its monitor exposed as the source "korvane_microphone" and made the default,
// and the recording streams moved onto it while the feed is live.
#pragma once

#include <korvane/audio/jitter.hpp>
#include <korvane/core/hosts.hpp>
#include <korvane/daemon/sound_tools.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace korvane::daemon::microphone {

inline constexpr const char* kFeedSink = "korvane_mic_feed";
inline constexpr const char* kFeedMonitor = "korvane_mic_feed.monitor";
inline constexpr const char* kSource = "korvane_microphone";
inline constexpr size_t kUnitSamples = 480;

// The name of the pump thread.
std::string thread_name();

// Until the flag is set or a write fails: 480 samples out of the buffer, written little-endian
// to the pipe; closes the pipe at the end.
void feed_pump(std::shared_ptr<audio::SharedJitterBuffer> buffer, std::shared_ptr<std::atomic<bool>> stop, int pipe);

void move_source_outputs(const sound_tools::CommandRunner& runner, const std::string& from, const std::string& to);
// What marks a module as the feed's, in the order of unloading: module-remap-source loaded with
// the virtual source's name (it makes the device), then module-null-sink with the feed sink's.
std::vector<sound_tools::ModuleMatch> own_matches();
// Puts the saved source back while ours is the default or gone, else keeps the one chosen since
// (`sound_tools::restore_default`), and moves the streams still on ours to the saved source in
// every case.
sound_tools::Settling restore_default_source(const sound_tools::CommandRunner& runner, const std::string& saved);

class PulseMicrophoneHost final : public hosts::MicrophoneHost {
 public:
  PulseMicrophoneHost(std::shared_ptr<const sound_tools::CommandRunner> runner, std::string state_file)
      : runner_(std::move(runner)), state_file_(std::move(state_file)) {}
  // The host for the user's folders; its pactl runs are bounded by `sound_tools::kSessionToolLimit`.
  static std::shared_ptr<PulseMicrophoneHost> create(const std::string& runtime_directory, const std::string& home,
                                                     const std::string& state_directory);

  std::string debug_text() const override;
  uint8_t availability() const override;
  // Failure kinds: 1 pactl is missing, 3 any other step failed.
  hosts::HostResult<std::shared_ptr<hosts::MicrophoneFeed>> open_feed(std::shared_ptr<hosts::AudioBuffer> buffer,
                                                                      std::string name) override;
  // Undoes what an earlier session left: the saved source, its streams, both modules
  // (`sound_tools::repair`). False while any of it remains, the state file kept.
  bool default_source_state() const;

 private:
  std::shared_ptr<const sound_tools::CommandRunner> runner_;
  std::string state_file_;
};

}  // namespace korvane::daemon::microphone
