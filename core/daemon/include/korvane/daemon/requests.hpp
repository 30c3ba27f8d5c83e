// Handling of one local IPC request: the normal mode, which hands commands to the core, and the
// limited mode of a locked, unavailable or damaged store, which only greets and resets.
#pragma once

#include <korvane/core/core.hpp>
#include <korvane/daemon/answer.hpp>
#include <korvane/core/event.hpp>
#include <korvane/local_ipc/frame.hpp>

#include <base/bytes.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

namespace korvane::daemon {


// The daemon's lifecycle state, kept by the event bridge and read by the greeting.
class LifecycleCell {
 public:
  core::LifecycleState get() const {
    std::shared_lock lock(mu_);
    return state_;
  }
  void set(core::LifecycleState s) {
    std::unique_lock lock(mu_);
    state_ = s;
  }

 private:
  mutable std::shared_mutex mu_;
  core::LifecycleState state_ = core::LifecycleState::starting;
};

// A ticket that lets the mirror window attach to a live mirror session.
struct MirrorTicketGrant {
  std::string ticket;       // 64 lower-case hexadecimal digits
  std::string socket_path;  // the mirror socket; any bytes, written with invalid UTF-8 replaced
  std::string label;        // the mirror session's label
};
// The daemon's mirror host as the request handling uses it.
class MirrorTicketHost {
 public:
  virtual ~MirrorTicketHost() = default;
  // A ticket for the live mirror session `session_id`, or none when there is no such session.
  virtual std::optional<MirrorTicketGrant> grant_ticket(const core::Uuid& session_id) = 0;
};

struct RequestContext {
  explicit RequestContext(core::CoreHandle handle) : core(std::move(handle)) {}

  core::CoreHandle core;
  std::shared_ptr<LifecycleCell> lifecycle = std::make_shared<LifecycleCell>();
  // Set once the daemon serves the mirror socket (request_context::set_mirror_host).
  std::shared_ptr<MirrorTicketHost> mirror_host() const {
    std::lock_guard lock(*mirror_mu_);
    return *mirror_;
  }

 private:
  friend void set_mirror_host(RequestContext& context, std::shared_ptr<MirrorTicketHost> host);
  std::shared_ptr<std::mutex> mirror_mu_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::shared_ptr<MirrorTicketHost>> mirror_ = std::make_shared<std::shared_ptr<MirrorTicketHost>>();
};

// Puts the mirror host into the context (and into every copy of it), releasing any earlier one.
void set_mirror_host(RequestContext& context, std::shared_ptr<MirrorTicketHost> host);

struct LimitedContext {
  LimitedContext() = default;
  explicit LimitedContext(core::LifecycleState fixed) : state([fixed] { return fixed; }) {}
  explicit LimitedContext(std::function<core::LifecycleState()> read) : state(std::move(read)) {}

  // The mode's state, read at each request (from the threads of several sessions at once): the
  // class of a failed attempt, or what an opening of the store still under way waits on.
  std::function<core::LifecycleState()> state = [] { return core::LifecycleState::vault_locked; };
  std::shared_ptr<std::atomic<bool>> reset = std::make_shared<std::atomic<bool>>(false);
};

// The response error for a command the core refused.
LocalIpcResponseError response_error(core::CoreErrorCode code);

Answer handle_request_payload(const RequestContext& context, LocalIpcOperation operation, base::ByteView payload);
Answer handle_limited_request(const LimitedContext& context, LocalIpcOperation operation, base::ByteView payload);
Answer answer_hello(const RequestContext& context);
Answer answer_mirror_ticket(const std::shared_ptr<MirrorTicketHost>& host, base::ByteView payload);

}  // namespace korvane::daemon
