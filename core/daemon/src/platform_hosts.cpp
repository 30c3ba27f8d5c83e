// The platform hosts: built in a fixed order and installed into the core's slots; a host that
// cannot be had leaves its slot empty, silently.
#include <korvane/daemon/daemon.hpp>

#include <korvane/daemon/bluetooth.hpp>
#include <korvane/daemon/coding_sessions.hpp>
#include <korvane/daemon/hotspot.hpp>
#include <korvane/daemon/microphone.hpp>
#include <korvane/daemon/speaker.hpp>
#include <korvane/daemon/unlock.hpp>
#include <korvane/daemon/webcam.hpp>

#include <async/blocking.hpp>
#include <async/time.hpp>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <cstdlib>
#include <future>
#include <thread>

#include <pthread.h>

namespace korvane::daemon {
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || v[0] != '/') return std::nullopt;
  return fs::path(v);
}

// Runs `task` on the runtime and waits for it, at most `limit`: a set-up that never answers
// leaves its slot empty instead of holding the start-up.
template <class T>
std::optional<T> block_with_limit(asio::io_context& io, asio::awaitable<T> task, std::chrono::steady_clock::duration limit) {
  auto bounded = [](asio::awaitable<T> t, std::chrono::steady_clock::duration l) -> asio::awaitable<std::optional<T>> {
    auto r = co_await async::with_timeout(std::move(t), l);
    if (!r) co_return std::nullopt;
    co_return std::move(*r);
  };
  auto future = asio::co_spawn(io, bounded(std::move(task), limit), asio::use_future);
  try {
    return future.get();
  } catch (...) {
    return std::nullopt;
  }
}

// Runs a blocking set-up on a thread of its own and waits for it at most `limit`. A set-up that
// blocks inside a synchronous call (a bus that accepts and never answers the handshake) is left
// to finish on its own; its result, if any, is dropped.
template <class T>
std::optional<T> bounded_on_thread(std::function<T()> setup, std::chrono::steady_clock::duration limit) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  try {
    std::thread([promise, setup = std::move(setup)] {
      try {
        promise->set_value(setup());
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    }).detach();
  } catch (...) {
    return std::nullopt;
  }
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  try {
    return future.get();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

// A sound session's stop spends at most its budget on pactl however late the sound server answers
// (the speaker's and the microphone's stops run side by side, each on a thread of the pool); the
// rest of it (ending the recorder or the player, joining the pump) and the core's other stop steps
// keep two seconds before the daemon gives up waiting for the core's stop.
static_assert(sound_tools::kStopToolBudget + std::chrono::seconds(2) <= kStopWait);

HostSeams default_host_seams() {
  HostSeams seams;
  seams.bluetooth_speaker = [](asio::io_context& io, asio::any_io_executor blocking, const fs::path& runtime,
                               const fs::path& home) -> std::shared_ptr<hosts::BluetoothSpeakerHost> {
    // The output probe asks the sound server of the same user whether the desktop is heard, on
    // the pool for blocking work; a query that does not end in time is killed and the answer is
    // undetermined.
    auto runner = std::make_shared<const sound_tools::SystemRunner>(
        runtime.native(), home.native(), sound_tools::default_tool_folders(),
        std::chrono::duration_cast<std::chrono::milliseconds>(kOutputProbeToolLimit));
    bluetooth::HostOptions options;
    options.blocking = std::move(blocking);
    options.output = [runner] { return speaker::output_silent(*runner); };
    return bluetooth::connect_speaker_host(io.get_executor(), std::move(options));
  };
  seams.speaker = [](const fs::path& runtime, const fs::path& home,
                     std::shared_ptr<hosts::BluetoothSpeakerHost> bt) -> std::shared_ptr<hosts::SpeakerHost> {
    auto host = speaker::PulseSpeakerHost::create(runtime.native(), home.native());
    host->default_sink_state();
    if (bt) host->set_bluetooth(std::move(bt));
    return host;
  };
  seams.microphone = [](const fs::path& runtime, const fs::path& home,
                        const fs::path& state) -> std::shared_ptr<hosts::MicrophoneHost> {
    auto host = microphone::PulseMicrophoneHost::create(runtime.native(), home.native(), state.native());
    host->default_source_state();
    return host;
  };
  seams.webcam = []() -> std::shared_ptr<hosts::WebcamHost> {
    return std::make_shared<webcam::V4l2WebcamHost>(std::make_shared<const webcam::SystemDecoder>());
  };
  seams.prime_webcam = [](std::shared_ptr<hosts::WebcamHost> camera) {
    if (auto v4l2 = std::dynamic_pointer_cast<webcam::V4l2WebcamHost>(camera)) v4l2->prime({1280, 720, 30});
  };
  seams.logind = [](asio::any_io_executor blocking) -> asio::awaitable<UnlockHosts> {
    auto ex = co_await asio::this_coro::executor;
    // The bus's greeting is awaited on the pool, not on the runtime's thread.
    auto open = [ex] { return dbus::Connection::open_system(ex); };
    auto conn = co_await async::run_blocking(std::move(blocking), std::move(open));
    if (!conn) co_return UnlockHosts{};
    auto started = unlock::LogindUnlockHost::start_on(std::move(*conn), unlock::Options{});
    auto host = co_await std::move(started);
    if (!host) co_return UnlockHosts{};
    co_return UnlockHosts{host, host};
  };
  seams.hotspot = [](asio::io_context& io, asio::any_io_executor blocking, std::chrono::steady_clock::duration limit) {
    hotspot::HostOptions options;
    options.blocking = std::move(blocking);
    return hotspot::run_host(io, std::move(options), limit);
  };
  seams.coding = [](asio::io_context& io) -> std::shared_ptr<hosts::CodingHost> {
    auto dir = coding_sessions::sessions_dir();
    if (!dir) return nullptr;
    return coding_sessions::start_host(io.get_executor(), std::move(*dir));
  };
  return seams;
}

void start_platform_hosts(const core::CoreHandle& handle, const fs::path& runtime_directory, asio::io_context& io,
                          asio::any_io_executor blocking, const HostSeams& seams) {
  // The system-bus set-ups share one limit: a bus that never answers delays the start by that
  // limit once, not once per host. A set-up that finds the limit spent is not tried.
  using Clock = std::chrono::steady_clock;
  const auto bus_deadline = Clock::now() + seams.bus_limit;
  auto bus_time_left = [bus_deadline]() -> std::optional<Clock::duration> {
    auto left = bus_deadline - Clock::now();
    if (left <= Clock::duration::zero()) return std::nullopt;
    return left;
  };
  // 1-2. Speaker, with its Bluetooth part when the system bus answers.
  if (auto home = absolute_env("HOME"); home && seams.speaker) {
    std::shared_ptr<hosts::BluetoothSpeakerHost> bt;
    if (auto left = bus_time_left(); left && seams.bluetooth_speaker) {
      std::function<std::shared_ptr<hosts::BluetoothSpeakerHost>()> connect =
          [&io, blocking, build = seams.bluetooth_speaker, runtime_directory, home = *home] {
            return build(io, blocking, runtime_directory, home);
          };
      // A little beyond the limit, which the connection keeps itself when the bus answers at all.
      if (auto got = bounded_on_thread(std::move(connect), *left + std::chrono::milliseconds(200)))
        bt = std::move(*got);
    }
    if (auto speaker = seams.speaker(runtime_directory, *home, std::move(bt)))
      core::install_speaker_host(handle, std::move(speaker));
  }
  // 3. Microphone.
  if (auto home = absolute_env("HOME"); home && seams.microphone) {
    fs::path state = absolute_env("XDG_STATE_HOME").value_or(*home / ".local/state");
    if (auto mic = seams.microphone(runtime_directory, *home, state)) core::install_microphone_host(handle, std::move(mic));
  }
  // 4. Camera: installed at once, primed on a thread of its own.
  if (seams.webcam) {
    if (auto camera = seams.webcam()) {
      if (seams.prime_webcam) {
        try {
          std::thread([camera, prime = seams.prime_webcam] {
            pthread_setname_np(pthread_self(), "korvane-webcam-");
            prime(camera);
          }).detach();
        } catch (...) {
        }
      }
      core::install_webcam_host(handle, std::move(camera));
    }
  }
  // 5. Unlock and session lock: one object in both slots.
  if (auto left = bus_time_left(); left && seams.logind) {
    if (auto hosts = block_with_limit(io, seams.logind(blocking), *left); hosts && hosts->unlock) {
      core::install_unlock_host(handle, hosts->unlock);
      core::install_session_lock_host(handle, hosts->session_lock);
    }
  }
  // 6. Hotspot.
  if (auto left = bus_time_left(); left && seams.hotspot) {
    const auto limit = *left;
    std::function<std::shared_ptr<hosts::HotspotHost>()> setup = [&io, blocking, build = seams.hotspot, limit] {
      return build(io, blocking, limit);
    };
    // A little beyond the set-up's own limit, which it keeps when the bus answers at all.
    if (auto hotspot = bounded_on_thread(std::move(setup), limit + std::chrono::milliseconds(200)); hotspot && *hotspot)
      core::install_hotspot_host(handle, std::move(*hotspot));
  }
  // 7. Coding sessions.
  if (seams.coding) {
    if (auto coding = seams.coding(io)) core::install_coding_host(handle, std::move(coding));
  }
}

}  // namespace korvane::daemon
