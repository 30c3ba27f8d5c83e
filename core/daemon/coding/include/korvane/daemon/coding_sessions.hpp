// The coding-session host: the daemon's CodingHost. It watches the sessions folder of the
// command line (`korvane/sessions` under XDG_RUNTIME_DIR), connects to every session socket it
// finds there in the role "daemon", keeps a registry of the live sessions (last Meta, activity,
// held inputs, a queue towards the socket) and turns what the sessions send into host events for
// the core; it queues the core's input and resume requests towards the sessions.
//
// Trust: the folder is used only while it belongs to this user's real id with no group or other
// permission bits, and only socket files of this user are connected (read without following
// links); no peer credentials are read.
//
// Tasks, all on the daemon's runtime: one watcher (the folder listed at once and then once a
// second), one connection task per socket (a failed connect waits 5 s before the path may be
// listed again) with its writer, and one forwarding task from the first attach on. The registry
// lock is held only for single map operations and copies. Every attach hands out a fresh receiver:
// the forwarding task ends the older one, forgets the held lists it sent and sends the newest
// the session list and the held lists again. Towards the core, Output is dropped while the core's
// channel is full; every other event waits for room.
#pragma once

#include <korvane/core/coding_host.hpp>

#include <async/mpsc.hpp>

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <sys/types.h>

namespace korvane::daemon::coding_sessions {

inline constexpr size_t kRequestQueue = 64;
inline constexpr size_t kUpdateQueue = 256;
inline constexpr size_t kReadSize = 65536;

struct HostOptions {
  std::chrono::steady_clock::duration listing_period = std::chrono::seconds(1);
  std::chrono::steady_clock::duration connect_retry = std::chrono::seconds(5);
};

// One live session as the registry holds it.
struct HostedSession {
  coding::Meta meta;
  std::vector<uint64_t> held;
  hosts::CodingActivity activity;
  std::optional<async::mpsc::Sender<coding::WireMessage>> requests;
};
// A registry entry without its queue.
struct SessionCopy {
  coding::Meta meta;
  std::vector<uint64_t> held;
  hosts::CodingActivity activity;
  bool operator==(const SessionCopy&) const = default;
};

class Registry {
 public:
  // Every entry without its queue, sorted by start time (stable; equal times in map order).
  std::vector<SessionCopy> snapshot() const;
  // Queues the request without waiting: false for an unknown session or a closed or full queue.
  bool deliver(const std::string& session, coding::WireMessage request);

  mutable std::mutex mu;
  std::map<std::string, HostedSession> entries;  // guarded by mu
};

namespace update {
struct SessionsChanged {
  std::vector<SessionCopy> sessions;
};
// A newer receiver was attached: the forwarding task switches to it.
struct Attached {};
}  // namespace update
using SessionUpdate = std::variant<update::SessionsChanged, hosts::coding_host_event::Attention,
                                   hosts::coding_host_event::Output, hosts::coding_host_event::Screen,
                                   hosts::coding_host_event::Ack, hosts::coding_host_event::Ended, update::Attached>;

// The sessions folder, made with its missing parents at 0700 (and set to 0700 again); none when
// XDG_RUNTIME_DIR is unset or empty or the folder cannot be made.
std::optional<std::filesystem::path> sessions_dir(const std::function<std::optional<std::string>(const char*)>& env);
std::optional<std::filesystem::path> sessions_dir();

// The session sockets to connect to: none unless the folder (links followed) is owned by `uid`
// with no group or other bits; then every entry that is itself a socket owned by `uid`.
std::vector<std::filesystem::path> list_sockets(const std::filesystem::path& dir, uid_t uid);

class DaemonCodingHost final : public hosts::CodingHost {
 public:
  DaemonCodingHost(asio::any_io_executor ex, std::shared_ptr<Registry> registry,
                   async::mpsc::Sender<SessionUpdate> updates,
                   async::mpsc::Receiver<SessionUpdate> update_receiver);

  std::string debug_text() const override { return "DaemonCodingHost { .. }"; }
  std::optional<async::mpsc::Receiver<hosts::CodingHostEvent>> attach() override;
  std::vector<hosts::CodingHostSession> list_sessions() override;
  bool resume_output(const std::string& session, uint64_t offset) override;
  bool send_input(const std::string& session, coding::Input input) override;

  struct Sink {
    std::mutex mu;
    std::optional<async::mpsc::Sender<hosts::CodingHostEvent>> sender;  // the newest receiver's
    uint64_t generation = 0;
  };

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<Registry> registry_;
  async::mpsc::Sender<SessionUpdate> updates_;
  std::mutex attach_mu_;
  std::optional<async::mpsc::Receiver<SessionUpdate>> update_receiver_;  // until the first attach
  std::shared_ptr<Sink> sink_;
};

// Starts the watcher on `dir` and returns the host over its registry and update channel.
std::shared_ptr<DaemonCodingHost> start_host(asio::any_io_executor ex, std::filesystem::path dir,
                                             HostOptions options = {});

}  // namespace korvane::daemon::coding_sessions
