// The daemon program: start-up attempts, the retry and recovery modes, the main task that serves a
// running core, and the construction of the platform hosts. Facilities that other parts of the
// system provide (the desktop hosts, the mirror socket, the desktop notifications, the coding
// switch) reach the daemon through the seams below; an empty seam leaves its slot empty or its
// task unstarted, exactly as when the facility is missing on this computer.
#pragma once

#include <korvane/core/core.hpp>
#include <korvane/daemon/errors.hpp>
#include <korvane/daemon/machine.hpp>
#include <korvane/daemon/paths.hpp>
#include <korvane/daemon/requests.hpp>
#include <korvane/daemon/server.hpp>
#include <korvane/local_ipc/endpoint.hpp>

#include <korvane/vault/vault.hpp>

#include <async/broadcast.hpp>
#include <async/cancel.hpp>
#include <async/task.hpp>

#include <asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvane::daemon {

inline constexpr std::string_view kProgram = "korvaned";
inline constexpr std::string_view kVersion = "0.5.9";
inline constexpr std::string_view kStoreName = "korvane-vault.db";
inline constexpr size_t kCommandCapacity = 128;
inline constexpr size_t kEventCapacity = 512;
// How long start-up waits for any one system-bus set-up of a host.
inline constexpr std::chrono::seconds kBusSetupLimit{5};
// The threads of the runtime's pool for blocking work: opening bus connections, the output
// probe's queries, the speaker's and microphone's session starts and stops, the wipe's steps.
// All are bounded in time; each of the two sound services waits for its one call before the
// next, so they hold two threads at most.
inline constexpr size_t kBlockingThreads = 4;
// How long each sound-server query of the speaker's output probe may run before it is killed.
inline constexpr std::chrono::seconds kOutputProbeToolLimit{2};
inline constexpr std::chrono::seconds kStopWait{10};
inline constexpr std::chrono::seconds kBatteryPeriod{60};

// Writes "korvaned: " and the line to standard error.
void report(std::string_view line);

// The termination signals (SIGTERM, SIGINT), registered once for the whole run. Each arrival
// cancels the current token; a mode that consumed a signal takes a fresh token.
class Signals {
 public:
  explicit Signals(asio::io_context& io);
  ~Signals();
  bool registered() const { return registered_; }
  async::CancelToken token() const;
  void renew();
  // Raises the signal path from inside the program (tests).
  void fire();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool registered_ = false;
};

// --- platform hosts ---------------------------------------------------------------------------

struct UnlockHosts {
  std::shared_ptr<hosts::UnlockHost> unlock;
  std::shared_ptr<hosts::SessionLockHost> session_lock;  // the same object
};

// The hosts' seams run their blocking work (child processes, bus connections being opened) on
// `blocking`, the runtime's pool for blocking work, never on the runtime's thread.
struct HostSeams {
  // The Bluetooth part of the speaker on a new system-bus connection, for the runtime and home
  // folders, its output probe run on the pool; built on a thread of its own and awaited at most
  // the bus limit.
  std::function<std::shared_ptr<hosts::BluetoothSpeakerHost>(asio::io_context&, asio::any_io_executor blocking,
                                                                 const std::filesystem::path& runtime,
                                                                 const std::filesystem::path& home)>
      bluetooth_speaker;
  // The speaker host for the runtime and home folders with its Bluetooth part (or none); the
  // earlier session's leftovers put back.
  std::function<std::shared_ptr<hosts::SpeakerHost>(const std::filesystem::path& runtime,
                                                          const std::filesystem::path& home,
                                                          std::shared_ptr<hosts::BluetoothSpeakerHost> bluetooth)>
      speaker;
  std::function<std::shared_ptr<hosts::MicrophoneHost>(const std::filesystem::path& runtime,
                                                             const std::filesystem::path& home,
                                                             const std::filesystem::path& state)>
      microphone;
  std::function<std::shared_ptr<hosts::WebcamHost>()> webcam;
  // Runs on the detached priming thread (1280 x 720 at 30 frames per second).
  std::function<void(std::shared_ptr<hosts::WebcamHost>)> prime_webcam;
  // The logind host, awaited at most the bus limit; its connection opened on the pool.
  std::function<asio::awaitable<UnlockHosts>(asio::any_io_executor blocking)> logind;
  // The NetworkManager hotspot host, built on the runtime within the bus limit; its connection
  // opened on the pool.
  std::function<std::shared_ptr<hosts::HotspotHost>(asio::io_context&, asio::any_io_executor blocking,
                                                    std::chrono::steady_clock::duration)>
      hotspot;
  std::function<std::shared_ptr<hosts::CodingHost>(asio::io_context&)> coding;
  std::chrono::steady_clock::duration bus_limit = kBusSetupLimit;
};

// The hosts this build has: the sound server's speaker (with its BlueZ part) and microphone, the
// loopback camera with its priming, the logind session lock and unlock, and the NetworkManager
// hotspot, and the coding-session host over the sessions folder (none without XDG_RUNTIME_DIR).
HostSeams default_host_seams();

// Builds the hosts in order and installs each into its slot; a host that cannot be had leaves its
// slot empty. Blocks the calling thread (never one of the runtime's) on the runtime.
void start_platform_hosts(const core::CoreHandle& handle, const std::filesystem::path& runtime_directory,
                          asio::io_context& io, asio::any_io_executor blocking, const HostSeams& seams);

// --- the main task ----------------------------------------------------------------------------

struct MirrorParts {
  std::shared_ptr<hosts::MirrorHost> host;
  std::shared_ptr<MirrorTicketHost> tickets;
  std::function<void(const core::CoreEvent&)> on_event;
};

// What the mirror socket asks of the daemon for the windows' file transfers; called from the
// socket's own threads, possibly concurrently.
struct MirrorOperations {
  // Offers each file in order to the one device; false at the first offer the core refused
  // (offers already queued stay queued).
  std::function<bool(const std::vector<std::string>& paths, const core::DeviceId& device)> offer_files;
  // Accepts the transfer into the user's downloads folder, made first; false when the folder
  // cannot be made or named, or the core refused the command.
  std::function<bool(const core::Uuid& transfer_id)> accept_transfer;
};

// The two operations on a running core and the home folder.
MirrorOperations mirror_operations(const core::CoreHandle& handle, const std::filesystem::path& home);

struct MainTaskSeams {
  // Serves "mirror.sock" in the service folder; the error's text when it cannot.
  std::function<base::Result<MirrorParts, std::string>(const std::filesystem::path& service_folder, uid_t uid,
                                                       const std::filesystem::path& program,
                                                       MirrorOperations operations)>
      mirror_socket;
  // The desktop notification task on the runtime under a child token; its session-bus
  // connections are opened on the pool for blocking work.
  std::function<async::JoinHandle<void>(asio::any_io_executor, asio::any_io_executor blocking,
                                        async::broadcast::Receiver<core::CoreEvent>, async::CancelToken)>
      notifications;
  // The coding switch on the runtime under a child token; none when its paths cannot be resolved.
  std::function<std::optional<async::JoinHandle<void>>(asio::any_io_executor, async::broadcast::Receiver<core::CoreEvent>,
                                                       async::CancelToken)>
      coding_switch;
  // The machine's description; empty: machine::describe_machine.
  std::function<std::optional<machine::MachineIdentity>()> describe_machine;
  std::function<std::optional<BatteryState>()> read_battery;
  std::chrono::steady_clock::duration stop_wait = kStopWait;
  std::chrono::steady_clock::duration battery_period = kBatteryPeriod;
};

// The main task's facilities this build has: the mirror socket with its tickets and its relay of
// the core's transfer events, the desktop notifications on the session bus, and the coding switch
// (when HOME is set).
MainTaskSeams default_main_seams();

// Serves the running core until a termination signal, the server's end or the core's end; the
// facilities' blocking work goes to `blocking`, the runtime's pool for it.
asio::awaitable<base::Result<void, DaemonError>> serve_core(local_ipc::LocalIpcEndpoint endpoint,
                                                            std::filesystem::path runtime_directory,
                                                            core::CoreHandle handle, async::CancelToken signal,
                                                            asio::any_io_executor blocking, MainTaskSeams seams);

// --- limited modes ----------------------------------------------------------------------------

enum class LimitedOutcome : uint8_t { retry, reset, stop };

// How long an opening of the store runs before the endpoint answers in the limited way. Until
// then no client is taken: one that connects waits in the listen backlog and is served in full
// by the core once it is ready, so that an ordinary start, on a loaded machine too, shows no
// limited mode and closes no connection on its way to ready. An opening that outlasts it waits
// on something the user should hear about (a provider that does not answer); one whose vault
// waits on a dialog the user sees ends it at once.
inline constexpr std::chrono::seconds kStartGrace{3};
// How often the opening's wait looks whether the vault has begun to wait on a dialog.
inline constexpr std::chrono::milliseconds kAskingPoll{100};

// Serves the endpoint, its own or lent, with the limited handler in `context` until the server
// ends, `signal` is cancelled (stop) or the delay, if any, runs out (retry); a reset asked for
// through the context's flag ends it too (reset).
asio::awaitable<base::Result<LimitedOutcome, DaemonError>> serve_limited(server::ServedEndpoint endpoint,
                                                                        std::optional<std::chrono::seconds> delay,
                                                                        LimitedContext context,
                                                                        async::CancelToken signal);

// Sets the erased or damaged store aside: the key erased, the store and every side file moved into
// "recovered-<ms>", the panic marker removed.
base::Result<void, EncryptedStorageError> reset_store(const std::filesystem::path& data_directory,
                                                      vault::PlatformVault& vault);

// The mode and greeting state of a failed attempt's class, and its delay rule.
core::LifecycleState limited_state(EncryptedStorageError e);
bool is_retry_class(EncryptedStorageError e);
// 5, 10, 20, 40, 60, 60, ...
std::chrono::seconds next_retry_delay(std::chrono::seconds delay);

// --- the run ----------------------------------------------------------------------------------

struct RunOptions {
  std::shared_ptr<vault::PlatformVault> vault;  // empty: the Secret Service
  core::StartOptions core;
  HostSeams hosts = default_host_seams();
  MainTaskSeams main = default_main_seams();
  std::chrono::seconds first_retry_delay{5};
  // How long an opening runs before the limited answering (kStartGrace; tests choose their own).
  std::chrono::milliseconds start_grace = kStartGrace;
};

// On the runtime `io` with `blocking`, its pool for blocking work.
base::Result<void, DaemonError> run(asio::io_context& io, asio::any_io_executor blocking, Signals& signals,
                                    RunOptions options);

// The program: banner, version, crash recorder, runtime, run, exit status.
int main(RunOptions options = {});

}  // namespace korvane::daemon
