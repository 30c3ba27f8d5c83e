// The virtual speaker: a null sink "korvane_speaker" made the default output, the playing streams
// moved onto it, its monitor recorded with parec in 10 ms chunks for the speaker service; and the
// check whether the desktop's default output can be heard.
#pragma once

#include <korvane/core/hosts.hpp>
#include <korvane/daemon/sound_tools.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvane::daemon::speaker {

inline constexpr const char* kSinkName = "korvane_speaker";
inline constexpr const char* kMonitor = "korvane_speaker.monitor";
inline constexpr size_t kChunkBytes = 1920;

// The sink's description from the phone's name: letters, digits, blank, "-", "." and "_", at most
// 40 kept, trimmed, "phone" when empty. It holds no quote or backslash, so it goes into the module
// arguments as it is.
std::string description(std::string_view device_name);

// 0 audible, 1 silent, 2 unknown, from the outputs of "get-sink-mute" and "get-sink-volume".
uint8_t silence_from(std::string_view mute_output, const std::optional<std::string>& volume_output);
// The same asked of the sound server (blocking).
uint8_t output_silent(const sound_tools::CommandRunner& runner);

void move_sink_inputs(const sound_tools::CommandRunner& runner, const std::string& from, const std::string& to);
// What marks a module as the virtual sink's: module-null-sink loaded with its sink name.
std::vector<sound_tools::ModuleMatch> own_matches();
// The default output as a session's stop or the repair leaves it (`sound_tools::restore_default`):
// the saved sink put back while the virtual sink is the default or is gone, else the one chosen
// since kept; the streams still on the virtual sink then move to the output that stands (the saved
// sink while the server has not said which).
sound_tools::Settling restore_default_sink(const sound_tools::CommandRunner& runner, const std::string& saved);

// Reads exactly 1920-byte chunks from the pipe and offers each without waiting; ends at the end of
// input, a read error or a closed channel, closing the pipe and releasing the sender.
void capture_pump(int pipe, async::mpsc::Sender<base::Bytes> chunks);

class PulseSpeakerHost final : public hosts::SpeakerHost {
 public:
  PulseSpeakerHost(std::shared_ptr<const sound_tools::CommandRunner> runner, std::string state_file)
      : runner_(std::move(runner)), state_file_(std::move(state_file)) {}
  // The host for the user's runtime and home folders; its pactl runs are bounded by
  // `sound_tools::kSessionToolLimit`.
  static std::shared_ptr<PulseSpeakerHost> create(const std::string& runtime_directory, const std::string& home);

  std::string debug_text() const override;
  // Failure kinds: 0 the tool is missing, 1 any other step failed.
  hosts::HostResult<std::shared_ptr<hosts::SpeakerCapture>> open_capture(
      std::string device_name, async::mpsc::Sender<base::Bytes> chunks) override;
  std::shared_ptr<hosts::BluetoothSpeakerHost> bluetooth() override;
  void set_bluetooth(std::shared_ptr<hosts::BluetoothSpeakerHost> bluetooth);

  // Puts back what an earlier session left: the saved default sink, its streams, the module
  // (`sound_tools::repair`). False while any of it remains, the state file kept.
  bool default_sink_state() const;
  const std::string& state_file() const { return state_file_; }

 private:
  std::shared_ptr<const sound_tools::CommandRunner> runner_;
  std::string state_file_;
  mutable std::mutex mu_;
  std::shared_ptr<hosts::BluetoothSpeakerHost> bluetooth_;
};

}  // namespace korvane::daemon::speaker
