// The lock service's state and steps: peers that granted this device lock (their reported session
// state, the request awaiting its answer and the last outcome), the request windows of peers that
// may lock this device, and the periodic offer of this device's own session state. The store, the
// messaging worker, the session-lock host and the event sink are reached through ports; every
// step takes the monotonic time in milliseconds, so a test drives it on its own clock.
#pragma once

#include <korvane/protocol/application.hpp>
#include <korvane/protocol/types.hpp>

#include <base/bytes.hpp>

#include <asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvane::lock {

using protocol::DeviceId;
using protocol::SessionLockOutcome;

inline constexpr uint64_t kWindowMs = 3'600'000;       // requests counted per hour
inline constexpr size_t kWindowRequests = 30;
inline constexpr uint64_t kRequestSpacingMs = 3'000;
inline constexpr uint64_t kAnswerWaitMs = 35'000;      // a request without a result is unavailable
inline constexpr uint64_t kReportFreshMs = 150'000;
inline constexpr uint64_t kResendAllMs = 60'000;
inline constexpr uint64_t kHostLockWaitMs = 6'000;     // the host's lock_session, at most
inline constexpr uint64_t kMessageLifetimeMs = 30'000;

// The direction of a lock grant: the peer granted this device (this device may lock the peer), or
// this device granted the peer (the peer may lock this device).
enum class Direction : uint8_t { from_peer = 0, to_peer = 1 };

// The session-lock host's watched state; unknown also with no host installed.
enum class HostState : uint8_t { unknown, unlocked, locked };
// The host's lock: done now, it was locked already, or it failed (also when it took too long).
enum class HostLock : uint8_t { locked, already_locked, failed };

enum class SendAnswer : uint8_t { sent, not_ready, no_conversation, failed };

struct LockView {
  DeviceId peer{};
  std::optional<bool> locked;  // none unless the report is fresh
  bool available = false;
  std::optional<SessionLockOutcome> last_outcome;
  bool operator==(const LockView&) const = default;
};

class LockPorts {
 public:
  virtual ~LockPorts() = default;
  // The grant in the direction and the peer's understanding of lock; a store failure is false.
  virtual asio::awaitable<bool> capable(const DeviceId& peer, Direction direction) = 0;
  // The trusted devices with an established direct conversation; empty on a store failure.
  virtual asio::awaitable<std::vector<DeviceId>> conversation_peers() = 0;
  // Those of conversation_peers that are capable in the direction, asked of the store at once;
  // empty on a store failure.
  virtual asio::awaitable<std::vector<DeviceId>> capable_peers(Direction direction) = 0;
  // Seals one lock message for the peer (with a fresh record id and the conversation's id) and
  // hands it to delivery.
  virtual asio::awaitable<SendAnswer> send(const DeviceId& peer, const protocol::Id16& operation_id,
                                           const protocol::SessionLockStep& step) = 0;
  virtual bool host_installed() = 0;
  virtual HostState host_state() = 0;
  // The host's lock_session, waited for at most kHostLockWaitMs; only called with a host.
  virtual asio::awaitable<HostLock> lock_session() = 0;
  virtual protocol::Id16 fresh_id() = 0;
  // Events.
  virtual void views_changed(const std::vector<LockView>& views) = 0;
  virtual void locked_by_peer(const DeviceId& peer) = 0;
  virtual void permission_denied() = 0;
};

struct LockPeer {
  bool locked = false;
  bool available = false;
  std::optional<uint64_t> state_at;
  struct Pending {
    protocol::Id16 operation_id{};
    uint64_t sent_at = 0;
  };
  std::optional<Pending> pending;
  std::optional<SessionLockOutcome> last_outcome;
};

// The lock message of a peer message's body (an encoded application content of the lock arm).
std::optional<protocol::SessionLock> decode_message(const base::Bytes& body);

// True when a report made at `at` is still fresh at `now` (a reading before it counts as fresh).
bool report_fresh(uint64_t at, uint64_t now);

class LockService {
 public:
  explicit LockService(LockPorts& ports) : ports_(ports) {}

  // After a restart or a switch-on: re-synchronises the peers and takes their views as the
  // baseline (nothing is published).
  asio::awaitable<void> start(uint64_t now);
  asio::awaitable<void> get_lock(uint64_t now);
  asio::awaitable<void> request_lock(DeviceId peer, uint64_t now);
  // A lock message from the sender the kernel delivered it with.
  asio::awaitable<void> inbound(DeviceId sender, protocol::SessionLock message, uint64_t now);
  // The router's refresh: everything is offered again, the peers re-synchronised, a tick now.
  asio::awaitable<void> refresh(uint64_t now);
  // A changed grant: a lock grant gone removes the peer's entry.
  void capability_changed(const DeviceId& peer, protocol::Capability capability, uint64_t now);
  asio::awaitable<void> tick(uint64_t now);
  // The stop hook: no peers, request history or announced list survive.
  void stop();

  // The request window: admits (and records) the requester's request at now, or refuses it.
  bool admit_request(const DeviceId& requester, uint64_t now);

  const std::map<DeviceId, LockPeer>& peers() const { return peers_; }
  std::vector<LockView> views(uint64_t now) const;
  size_t window_size(const DeviceId& requester) const;

 private:
  asio::awaitable<void> answer_request(DeviceId sender, protocol::Id16 operation_id, uint64_t now);
  asio::awaitable<void> resync();
  void publish(bool forced, uint64_t now);

  LockPorts& ports_;
  std::map<DeviceId, LockPeer> peers_;
  std::map<DeviceId, std::deque<uint64_t>> windows_;
  std::vector<DeviceId> announced_;
  HostState last_sent_state_ = HostState::unknown;
  std::optional<uint64_t> last_sent_at_;
  std::optional<std::vector<LockView>> last_views_;
};

}  // namespace korvane::lock
