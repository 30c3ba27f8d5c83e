#include <korvane/daemon/speaker.hpp>

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

namespace korvane::daemon::speaker {

using sound_tools::ToolError;

namespace {

hosts::HostError failure(uint8_t code) {
  return hosts::HostError{code, code == 0 ? "sound tools unavailable" : "speaker step failed"};
}

class PulseSpeakerCapture final : public hosts::SpeakerCapture {
 public:
  PulseSpeakerCapture(std::string state_file, std::string module, std::string saved_sink,
                      std::shared_ptr<const sound_tools::CommandRunner> runner)
      : state_file_(std::move(state_file)), module_(std::move(module)), saved_sink_(std::move(saved_sink)),
        runner_(std::move(runner)) {}
  ~PulseSpeakerCapture() override { stop_capture(); }

  void set_recorder(process::Child child) {
    std::lock_guard lock(mu_);
    recorder_ = std::move(child);
  }

  // Undoes the session once, whether asked or released, its pactl runs within
  // `sound_tools::kStopToolBudget`: the default and the streams first, the unload then with the
  // time of one call of its own. The module is unloaded only while its index still holds the
  // virtual sink (`sound_tools::own_modules`). The state file goes only once the default is settled
  // (the user's sink back, or an output chosen since kept) and nothing of the session's is loaded;
  // otherwise the next repair finishes the undoing.
  void stop_capture() override {
    std::optional<process::Child> recorder;
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
      recorder = std::move(recorder_);
      recorder_.reset();
    }
    if (recorder) recorder->kill_and_reap();
    const auto end = std::chrono::steady_clock::now() + sound_tools::kStopToolBudget;
    const sound_tools::DeadlineRunner restoring(*runner_, end - sound_tools::kSessionToolLimit);
    const sound_tools::DeadlineRunner unloading(*runner_, end);
    const auto settling = restore_default_sink(restoring, saved_sink_);
    const auto matches = own_matches();
    const auto ours = sound_tools::own_modules(unloading, settling, {module_}, matches);
    bool unloaded = ours && sound_tools::unload_modules(unloading, *ours, matches);
    if (settling.standing && unloaded) std::remove(state_file_.c_str());
  }

 private:
  std::string state_file_;
  std::string module_;
  std::string saved_sink_;
  std::shared_ptr<const sound_tools::CommandRunner> runner_;
  std::mutex mu_;
  std::optional<process::Child> recorder_;
  bool stopped_ = false;
};

}  // namespace

std::string description(std::string_view device_name) {
  std::string kept;
  for (char c : device_name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
              c == '.' || c == '_';
    if (!ok) continue;
    kept += c;
    if (kept.size() == 40) break;
  }
  size_t b = kept.find_first_not_of(' ');
  size_t e = kept.find_last_not_of(' ');
  kept = b == std::string::npos ? std::string() : kept.substr(b, e - b + 1);
  if (kept.empty()) kept = "phone";
  return kept;
}

uint8_t silence_from(std::string_view mute_output, const std::optional<std::string>& volume_output) {
  auto mute = sound_tools::trim(mute_output);
  constexpr std::string_view prefix = "Mute:";
  if (mute.substr(0, prefix.size()) != prefix) return 2;
  auto rest = sound_tools::trim(mute.substr(prefix.size()));
  if (rest == "yes") return 1;
  if (rest != "no" || !volume_output) return 2;
  std::string_view first = *volume_output;
  first = first.substr(0, first.find('\n'));
  bool any = false;
  bool audible = false;
  size_t pos = 0;
  while (pos < first.size()) {
    while (pos < first.size() && std::isspace(static_cast<unsigned char>(first[pos]))) ++pos;
    size_t end = pos;
    while (end < first.size() && !std::isspace(static_cast<unsigned char>(first[end]))) ++end;
    std::string_view word = first.substr(pos, end - pos);
    pos = end;
    if (word.size() < 2 || word.back() != '%') continue;
    word.remove_suffix(1);
    if (word.front() == '+') word.remove_prefix(1);
    if (word.empty() || word.size() > 10) continue;
    uint64_t value = 0;
    bool digits = true;
    for (char c : word) {
      if (c < '0' || c > '9') {
        digits = false;
        break;
      }
      value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (!digits || value > 0xffffffffu) continue;
    any = true;
    audible = audible || value > 2;
  }
  if (!any) return 2;
  return audible ? 0 : 1;
}

uint8_t output_silent(const sound_tools::CommandRunner& runner) {
  auto mute = runner.pactl({"get-sink-mute", "@DEFAULT_SINK@"});
  if (!mute) return 2;
  uint8_t without_volume = silence_from(*mute, std::nullopt);
  auto t = sound_tools::trim(*mute);
  if (without_volume != 2 || t.substr(0, 5) != "Mute:" || sound_tools::trim(t.substr(5)) != "no") {
    return without_volume;
  }
  auto volume = runner.pactl({"get-sink-volume", "@DEFAULT_SINK@"});
  if (!volume) return 2;
  return silence_from(*mute, *volume);
}

void move_sink_inputs(const sound_tools::CommandRunner& runner, const std::string& from, const std::string& to) {
  auto index = sound_tools::find_index(runner, "sinks", from);
  if (!index) return;
  for (const auto& e : sound_tools::list_entries(runner, "sink-inputs", *index)) {
    if (e.driver == "module-loopback.c") continue;
    (void)runner.pactl({"move-sink-input", e.index, to});
  }
}

std::vector<sound_tools::ModuleMatch> own_matches() {
  return {sound_tools::ModuleMatch{"module-null-sink", std::string("sink_name=") + kSinkName}};
}

sound_tools::Settling restore_default_sink(const sound_tools::CommandRunner& runner, const std::string& saved) {
  auto settling = sound_tools::restore_default(runner, "sink", kSinkName, own_matches().front(), saved);
  // A name that breaks the device-name rule is not passed on: the unload moves those streams to
  // the server's default itself.
  const std::string to = settling.standing.value_or(saved);
  if (!to.empty()) move_sink_inputs(runner, kSinkName, to);
  return settling;
}

void capture_pump(int pipe, async::mpsc::Sender<base::Bytes> chunks) {
  base::Bytes chunk(kChunkBytes);
  for (;;) {
    size_t got = 0;
    while (got < kChunkBytes) {
      ssize_t n = ::read(pipe, chunk.data() + got, kChunkBytes - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got < kChunkBytes) break;
    auto sent = chunks.try_send(chunk);
    if (!sent && sent.error() == async::ChannelError::Closed) break;
  }
  ::close(pipe);
}

std::shared_ptr<PulseSpeakerHost> PulseSpeakerHost::create(const std::string& runtime_directory,
                                                           const std::string& home) {
  auto runner = std::make_shared<sound_tools::SystemRunner>(
      runtime_directory, home, sound_tools::default_tool_folders(), sound_tools::kSessionToolLimit);
  return std::make_shared<PulseSpeakerHost>(std::move(runner), runtime_directory + "/korvane/speaker-default-sink");
}

std::string PulseSpeakerHost::debug_text() const {
  std::lock_guard lock(mu_);
  return "PulseSpeakerHost { runner: " + runner_->debug_text() + ", state_file: \"" + state_file_ +
         "\", bluetooth: " + (bluetooth_ ? "Some(..)" : "None") + " }";
}

std::shared_ptr<hosts::BluetoothSpeakerHost> PulseSpeakerHost::bluetooth() {
  std::lock_guard lock(mu_);
  return bluetooth_;
}

void PulseSpeakerHost::set_bluetooth(std::shared_ptr<hosts::BluetoothSpeakerHost> bluetooth) {
  std::lock_guard lock(mu_);
  bluetooth_ = std::move(bluetooth);
}

bool PulseSpeakerHost::default_sink_state() const {
  return sound_tools::repair(*runner_, state_file_, kSinkName, own_matches(), [this](const std::string& saved) {
    return restore_default_sink(*runner_, saved).standing.has_value();
  });
}

hosts::HostResult<std::shared_ptr<hosts::SpeakerCapture>> PulseSpeakerHost::open_capture(
    std::string device_name, async::mpsc::Sender<base::Bytes> chunks) {
  // While an earlier session's default is not back, the state file keeps it: a new session would
  // record whatever stands in for it now as the user's default.
  if (!default_sink_state()) return base::unexpected(failure(1));
  auto current = runner_->pactl({"get-default-sink"});
  if (!current) return base::unexpected(failure(static_cast<uint8_t>(current.error())));
  auto saved = sound_tools::device_name(*current);
  if (!saved || *saved == kSinkName) return base::unexpected(failure(1));
  if (!sound_tools::write_state_file(state_file_, *saved)) return base::unexpected(failure(1));
  // The property list in double quotes and the description in single quotes, without escapes:
  // every server reads that form alike, while a backslash before a blank is dropped by some and
  // shown by others. The description keeps no quote or backslash that could end either.
  std::string properties = "sink_properties=\"device.description='KorVane: " + description(device_name) + "'\"";
  auto loaded = runner_->pactl({"load-module", "module-null-sink", std::string("sink_name=") + kSinkName, properties,
                                "rate=48000", "channels=2"});
  auto module = sound_tools::module_id(loaded);
  if (!module) {
    std::remove(state_file_.c_str());
    return base::unexpected(failure(1));
  }
  (void)runner_->pactl({"set-default-sink", kSinkName});
  move_sink_inputs(*runner_, *saved, kSinkName);
  auto recorder = runner_->parec({"-d", kMonitor, "--raw", "--format=s16le", "--rate=48000", "--channels=2",
                                  "--latency-msec=10"});
  auto capture = std::make_shared<PulseSpeakerCapture>(state_file_, *module, *saved, runner_);
  if (!recorder) {
    capture->stop_capture();
    return base::unexpected(failure(1));
  }
  int pipe = recorder->take_stdout();
  try {
    std::thread(capture_pump, pipe, std::move(chunks)).detach();
  } catch (const std::system_error&) {
    ::close(pipe);
    capture->stop_capture();
    return base::unexpected(failure(1));
  }
  capture->set_recorder(std::move(*recorder));
  return std::shared_ptr<hosts::SpeakerCapture>(std::move(capture));
}

}  // namespace korvane::daemon::speaker
