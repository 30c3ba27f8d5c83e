#include <base/fd.hpp>
#include <korvane/daemon/microphone.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace korvane::daemon::microphone {

namespace {

constexpr int kFailed = 3;

hosts::HostError failure(uint8_t code) {
  return hosts::HostError{code, code == 1 ? "sound tools unavailable" : "microphone step failed"};
}

class PulseMicrophoneFeed final : public hosts::MicrophoneFeed {
 public:
  PulseMicrophoneFeed(std::string state_file, std::string saved_source,
                      std::shared_ptr<const sound_tools::CommandRunner> runner)
      : state_file_(std::move(state_file)), saved_source_(std::move(saved_source)), runner_(std::move(runner)) {}
  ~PulseMicrophoneFeed() override { end_feed(); }

  void close_feed() override { end_feed(); }

  // Each step acts on what the feed holds; the whole runs once, its pactl runs within
  // `sound_tools::kStopToolBudget`: the default and the streams first, then each unload with the
  // time of one call of its own. A module is unloaded only while its index still holds the feed's
  // own (`sound_tools::own_modules`). The state file goes only once the default is settled and
  // nothing of the feed's is loaded; otherwise the next repair finishes the undoing.
  void end_feed() {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    using sound_tools::kSessionToolLimit;
    const auto end = std::chrono::steady_clock::now() + sound_tools::kStopToolBudget;
    const sound_tools::DeadlineRunner restoring(*runner_, end - 2 * kSessionToolLimit);
    const sound_tools::DeadlineRunner unloading_source(*runner_, end - kSessionToolLimit);
    const sound_tools::DeadlineRunner unloading_feed(*runner_, end);
    const auto settling = restore_default_source(restoring, saved_source_);
    const auto matches = own_matches();
    std::vector<std::string> loaded;
    if (source_module) loaded.push_back(*source_module);
    if (feed_module) loaded.push_back(*feed_module);
    const auto ours = sound_tools::own_modules(unloading_source, settling, loaded, matches);
    const auto still_ours = [&ours](const std::optional<std::string>& m) {
      return m && std::find(ours->begin(), ours->end(), *m) != ours->end();
    };
    bool done = settling.standing.has_value() && ours.has_value();
    if (ours && still_ours(source_module)) {
      done = sound_tools::unload_modules(unloading_source, {*source_module}, matches) && done;
    }
    if (stop) stop->store(true);
    if (player) player->kill_and_reap();
    if (pump.joinable()) pump.join();
    if (ours && still_ours(feed_module)) {
      done = sound_tools::unload_modules(unloading_feed, {*feed_module}, matches) && done;
    }
    if (done) std::remove(state_file_.c_str());
  }

  std::optional<std::string> feed_module;
  std::optional<std::string> source_module;
  std::optional<process::Child> player;
  std::thread pump;
  std::shared_ptr<std::atomic<bool>> stop;

 private:
  std::string state_file_;
  std::string saved_source_;
  std::shared_ptr<const sound_tools::CommandRunner> runner_;
  std::mutex mu_;
  bool ended_ = false;
};

}  // namespace

std::string thread_name() { return "korvane-microphone"; }

void feed_pump(std::shared_ptr<audio::SharedJitterBuffer> buffer, std::shared_ptr<std::atomic<bool>> stop, int pipe) {
  // A write to a pipe whose reader is gone fails here instead of signalling the process.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  int16_t samples[kUnitSamples];
  uint8_t bytes[kUnitSamples * 2];
  while (!stop->load()) {
    {
      std::lock_guard lock(buffer->lock);
      buffer->buffer.read(samples);
    }
    for (size_t i = 0; i < kUnitSamples; ++i) {
      auto v = static_cast<uint16_t>(samples[i]);
      bytes[2 * i] = static_cast<uint8_t>(v & 0xff);
      bytes[2 * i + 1] = static_cast<uint8_t>(v >> 8);
    }
    if (!base::write_all(pipe, bytes, sizeof bytes)) break;
  }
  ::close(pipe);
}

void move_source_outputs(const sound_tools::CommandRunner& runner, const std::string& from, const std::string& to) {
  auto index = sound_tools::find_index(runner, "sources", from);
  if (!index) return;
  for (const auto& e : sound_tools::list_entries(runner, "source-outputs", *index)) {
    (void)runner.pactl({"move-source-output", e.index, to});
  }
}

std::vector<sound_tools::ModuleMatch> own_matches() {
  return {sound_tools::ModuleMatch{"module-remap-source", std::string("source_name=") + kSource},
          sound_tools::ModuleMatch{"module-null-sink", std::string("sink_name=") + kFeedSink}};
}

sound_tools::Settling restore_default_source(const sound_tools::CommandRunner& runner, const std::string& saved) {
  auto settling = sound_tools::restore_default(runner, "source", kSource, own_matches().front(), saved);
  move_source_outputs(runner, kSource, saved);
  return settling;
}

std::shared_ptr<PulseMicrophoneHost> PulseMicrophoneHost::create(const std::string& runtime_directory,
                                                                 const std::string& home,
                                                                 const std::string& state_directory) {
  auto runner = std::make_shared<sound_tools::SystemRunner>(
      runtime_directory, home, sound_tools::default_tool_folders(), sound_tools::kSessionToolLimit);
  return std::make_shared<PulseMicrophoneHost>(std::move(runner),
                                               state_directory + "/korvane/microphone-default-source");
}

std::string PulseMicrophoneHost::debug_text() const {
  return "PulseMicrophoneHost { runner: " + runner_->debug_text() + ", state_file: \"" + state_file_ + "\" }";
}

uint8_t PulseMicrophoneHost::availability() const { return runner_->locate({"pactl", "pacat"}) ? 0 : 1; }

bool PulseMicrophoneHost::default_source_state() const {
  return sound_tools::repair(*runner_, state_file_, kSource, own_matches(), [this](const std::string& saved) {
    return restore_default_source(*runner_, saved).standing.has_value();
  });
}

hosts::HostResult<std::shared_ptr<hosts::MicrophoneFeed>> PulseMicrophoneHost::open_feed(
    std::shared_ptr<hosts::AudioBuffer> buffer, std::string /*name*/) {
  // While an earlier session's default is not back, the state file keeps it: a new session would
  // record whatever stands in for it now as the user's default.
  if (!default_source_state()) return base::unexpected(failure(kFailed));
  auto current = runner_->pactl({"get-default-source"});
  if (!current) {
    return base::unexpected(failure(current.error() == sound_tools::ToolError::unavailable ? 1 : kFailed));
  }
  auto saved = sound_tools::device_name(*current);
  if (!saved || *saved == kSource) return base::unexpected(failure(kFailed));
  std::optional<std::string> user_sink;
  if (auto sink = runner_->pactl({"get-default-sink"})) user_sink = sound_tools::device_name(*sink);
  if (!sound_tools::write_state_file(state_file_, *saved)) return base::unexpected(failure(kFailed));

  auto feed = std::make_shared<PulseMicrophoneFeed>(state_file_, *saved, runner_);
  auto fail = [&feed]() -> hosts::HostResult<std::shared_ptr<hosts::MicrophoneFeed>> {
    feed->end_feed();
    return base::unexpected(failure(kFailed));
  };
  feed->feed_module = sound_tools::module_id(runner_->pactl(
      {"load-module", "module-null-sink", std::string("sink_name=") + kFeedSink,
       "sink_properties=\"device.description='KorVane microphone feed'\"", "rate=48000", "channels=1"}));
  if (!feed->feed_module) return fail();
  if (user_sink) {
    // Some servers make every new sink the default: the user's playback stays where it was.
    auto now = runner_->pactl({"get-default-sink"});
    if (now && sound_tools::trim(*now) != *user_sink) (void)runner_->pactl({"set-default-sink", *user_sink});
  }
  // The source has exactly the feed's one channel: a remap source without a layout of its own
  // takes its master's on some servers and two channels on others, and a mono recorder then gets
  // the two summed, 3 dB louder than the phone sent.
  feed->source_module = sound_tools::module_id(runner_->pactl(
      {"load-module", "module-remap-source", std::string("master=") + kFeedMonitor,
       std::string("source_name=") + kSource, "source_properties=\"device.description='KorVane Microphone'\"",
       "channels=1", "channel_map=mono"}));
  if (!feed->source_module) return fail();
  auto player = runner_->pacat({"--playback", "-d", kFeedSink, "--raw", "--format=s16le", "--rate=48000",
                                "--channels=1", "--latency-msec=20"});
  if (!player) return fail();
  int pipe = player->take_stdin();
  if (pipe < 0) {
    player->kill_and_reap();
    return fail();
  }
  (void)::fcntl(pipe, F_SETPIPE_SZ, 4096);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  try {
    feed->pump = std::thread([buffer, stop, pipe] {
      // The kernel keeps 15 bytes of a thread's name.
      pthread_setname_np(pthread_self(), thread_name().substr(0, 15).c_str());
      feed_pump(buffer, stop, pipe);
    });
  } catch (const std::system_error&) {
    ::close(pipe);
    player->kill_and_reap();
    return fail();
  }
  feed->player = std::move(*player);
  feed->stop = std::move(stop);
  (void)runner_->pactl({"set-default-source", kSource});
  move_source_outputs(*runner_, *saved, kSource);
  return std::shared_ptr<hosts::MicrophoneFeed>(std::move(feed));
}

}  // namespace korvane::daemon::microphone
