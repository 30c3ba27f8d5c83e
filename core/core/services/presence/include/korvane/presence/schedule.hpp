// When the presence service sends its beacon and its device profile, and to whom: the 30 s tick,
// the changes of the transport's connections and of the session's lock state, the account
// refresh and the kernel's notices. The run context kept here (the tick counter, the lock state
// of the last beacon pass, when a beacon was last queued for each device, the devices connected
// when the service last looked and the inputs of the last profile pass) lives for one run of the
// service; nothing of it is stored.
//
// The passes themselves, the account sync and everything read from the core come in through
// SchedulePorts, so that the schedule runs the same over the kernel's components and in tests.
//
// Also the wait on the change signals: the transport's account and connection signals and the
// session-lock host's state, each obtained afresh while missing.
#pragma once

#include <korvane/core/context.hpp>
#include <korvane/core/hosts.hpp>
#include <korvane/core/time.hpp>
#include <korvane/presence/profile.hpp>

#include <async/watch.hpp>

#include <base/clock.hpp>

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace korvane::presence {

using Instant = std::chrono::steady_clock::time_point;

// Beacons to the connected devices on every fourth tick (two minutes); the profile to every peer
// on every 720th (six hours).
inline constexpr uint32_t kBeaconTicks = 4;
inline constexpr uint32_t kProfileTicks = 720;
// A device that connects again gets a beacon only when none was queued for it this long before.
inline constexpr std::chrono::seconds kBeaconSpacing{30};

// Kernel notices the service acts on: the conversations are about to be reconciled (the profile
// to every peer), an account exchange is asked for, a device announced itself (the profile to
// that device).
inline constexpr uint8_t kNoticeConversations = 1;
inline constexpr uint8_t kNoticeAccountExchange = 3;
inline constexpr uint8_t kNoticeDeviceAnnounced = 4;

// The monotonic instant at which a beacon to each device was last queued.
using BeaconTimes = std::map<DeviceId, Instant>;

struct SchedulePorts {
  // The account sync; `exchange` has it exchange with the account server on this call.
  std::function<asio::awaitable<void>(bool exchange)> sync_account;
  // Whether relaying to this device is allowed (a valid account).
  std::function<asio::awaitable<bool>()> relay_allowed;
  // Whether the kernel has completed its start-up.
  std::function<bool()> started;
  // The LAN endpoints to advertise now (see lan_endpoints in profile.hpp).
  std::function<asio::awaitable<std::vector<protocol::SocketAddress>>()> lan_endpoints;
  // The devices the transport is connected to now; none while it does not run.
  std::function<asio::awaitable<std::set<DeviceId>>()> connected;
  // Publishes the reachability of every trusted device; nothing while the transport does not run.
  std::function<asio::awaitable<void>()> publish_reachability;
  // Whether the desktop session is locked now.
  std::function<bool()> session_locked;
  // One beacon pass to the targets, built with the lock state given; answers the devices whose
  // beacon the messaging worker accepted.
  std::function<asio::awaitable<std::vector<DeviceId>>(const std::set<DeviceId>& targets, bool locked)> beacon;
  // One profile pass with these inputs, to every peer (none) or to the targets.
  std::function<asio::awaitable<void>(const ProfileInputs& inputs, const std::optional<std::set<DeviceId>>& targets)>
      profile;
  const base::Clock* clock = &base::system_clock();
};

class Schedule {
 public:
  explicit Schedule(SchedulePorts ports) : ports_(std::move(ports)) {}

  // The 30 s tick: the account sync and the relay permission; on every 720th tick (not the first)
  // the profile to every peer, otherwise, once the core has started, the profile to every peer
  // when the relay permission changed since the last profile pass and to the connected devices
  // when only the LAN endpoints did; on every fourth tick (not the first) a beacon to the
  // connected devices, who are then kept as the devices last seen connected.
  asio::awaitable<void> tick();

  // After the transport's connections changed (already coalesced by the caller): the
  // reachability published, then a beacon to each device connected now that was not connected
  // before and had no beacon queued in the last 30 s, and the profile to them when the last
  // profile pass had LAN endpoints to advertise. Nothing is sent before the first tick ended.
  asio::awaitable<void> connection_change();

  // After the lock host's state changed: a beacon to the connected devices when the session's
  // locked flag differs from the one the last beacon pass sent.
  asio::awaitable<void> lock_change();

  // An account refresh with an exchange with the account server.
  asio::awaitable<void> account_change();

  // A kernel notice: kind 1 the profile to every peer, kind 3 an account refresh, kind 4 the
  // profile to the device named; other kinds do nothing.
  asio::awaitable<void> notice(uint8_t kind, std::optional<DeviceId> device);

  // One profile pass: its inputs become the last profile inputs before it sends anything (a pass
  // that sends nothing still counts as the last).
  asio::awaitable<void> profile_pass(bool relay, std::optional<std::set<DeviceId>> targets);

  uint32_t ticks() const { return ticks_; }
  bool last_locked() const { return last_locked_; }
  const BeaconTimes& beacon_times() const { return beacon_times_; }
  const ProfileInputs& last_profile() const { return last_profile_; }

 private:
  asio::awaitable<void> beacon_pass(const std::set<DeviceId>& targets);
  asio::awaitable<void> profile_with(ProfileInputs inputs, std::optional<std::set<DeviceId>> targets);

  SchedulePorts ports_;
  uint32_t ticks_ = 0;         // ticks completed, wrapping
  bool last_locked_ = false;   // what the last beacon pass sent
  BeaconTimes beacon_times_;   // devices whose beacon the worker accepted
  std::set<DeviceId> previously_connected_;
  ProfileInputs last_profile_;  // nothing advertised before the first pass
};

// ---- change signals ----

enum class Change : uint8_t { account = 1, connection = 2, lock = 3 };

// The transport's two signals: the one that asks for an account refresh and the one its driver
// moves whenever its connection table changes.
struct NetworkSignals {
  async::watch::Receiver<uint64_t> account;
  async::watch::Receiver<uint64_t> connection;
};

// The running transport's signals: its relay events as the account signal (they call for an
// account exchange) and the changes of its connection table; none while it does not run.
std::optional<NetworkSignals> network_signals(const std::shared_ptr<const kernel::ServiceComponents>& provider);

struct SignalSources {
  // Both signals while the transport runs, else none.
  std::function<std::optional<NetworkSignals>()> network;
  // A new watch of the installed session-lock host, or none without a host.
  std::function<std::optional<async::watch::Receiver<hosts::UnlockHostState>>()> lock;
  // The core's context as the services receive it: the core starting or stopping its transport
  // ends a wait for missing network signals early.
  std::optional<async::watch::Receiver<core::CoreContext>> context;
  core::Time* time = &core::system_time();
};

// Connection changes within this time of the first are handled once.
inline constexpr std::chrono::milliseconds kConnectionSettle{300};
// Lock changes are reported at most once per this time, each after the last, so that the lock
// beacons they send stay well inside the continuity messages a peer admits (five at once, one a
// second after that) and leave room for the others; the state sent is the one at the time.
inline constexpr std::chrono::seconds kLockSpacing{2};
// How long a wait without the network signals (missing, or their sender gone) lasts at most.
inline constexpr std::chrono::seconds kSignalRetry{30};

class ChangeSignals {
 public:
  explicit ChangeSignals(SignalSources sources);

  // One wait for the first of the three changes, polled in a random order: an account change, a
  // connection change (answered 300 ms after it was seen, the changes in between marked seen with
  // it) or a lock change (also when the lock host's watch closed, which is then dropped and
  // obtained anew by the next wait; answered no sooner than 2 s after the last one, the changes
  // in between marked seen with it). None when the network signals are missing or their sender
  // is gone (they are obtained anew by the next wait), after 30 s or as soon as the core starts
  // or stops its transport, whichever comes first: the service ticks from the core's start,
  // before the core has started its transport, and a connection that came up in those 30 s would
  // otherwise go unreported until the next one.
  asio::awaitable<std::optional<Change>> next();

 private:
  // The wait without network signals: 30 s, cut short when the transport in the core's context
  // comes or goes (other changes of the context go on waiting).
  asio::awaitable<void> retry_wait();

  SignalSources sources_;
  std::optional<core::Instant> last_lock_;  // when the last lock change was answered
  std::optional<NetworkSignals> network_;
  std::optional<async::watch::Receiver<hosts::UnlockHostState>> lock_;
  async::watch::Receiver<hosts::UnlockHostState> idle_;  // waited on in no select: stands in for a missing lock watch
};

}  // namespace korvane::presence
