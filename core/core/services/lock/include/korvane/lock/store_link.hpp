// The lock service's ports onto the real store and messaging worker: the capability test, the
// peers with an established direct conversation, and a lock message sealed in the conversation
// with the peer and queued for delivery.
//
// This header names the store and the worker only by declaration (through the transfer
// components), so that the service unit, which sees the core runtime's headers, can include it.
#pragma once

#include <korvane/lock/lock.hpp>
#include <korvane/transfer/runtime.hpp>

#include <base/clock.hpp>
#include <base/random.hpp>

#include <functional>

namespace korvane::lock {

class StoreLink {
 public:
  explicit StoreLink(transfer::Components c) : c_(std::move(c)) {}

  asio::awaitable<bool> capable(DeviceId peer, Direction direction) const;
  // In the order of the store's trusted-device list.
  asio::awaitable<std::vector<DeviceId>> conversation_peers() const;
  // The same list narrowed to the peers capable in the direction, in one store request.
  asio::awaitable<std::vector<DeviceId>> capable_peers(Direction direction) const;
  // The message carries the given operation and record ids, this device as its origin and 30 s of
  // validity from wall_ms.
  asio::awaitable<SendAnswer> send(DeviceId peer, protocol::Id16 operation_id, protocol::Id16 record_id,
                                   protocol::SessionLockStep step, uint64_t wall_ms) const;

 private:
  transfer::Components c_;
};

// The store ports of the lock service on a link, found anew at each use (none before the kernel
// has initialized: nothing is capable, no peer listed, a send not ready); the host and the events
// are the deriving class's.
class StorePorts : public LockPorts {
 public:
  using LinkSource = std::function<std::optional<StoreLink>()>;
  StorePorts(LinkSource link, const base::Clock& clock, base::RandomSource& random)
      : link_(std::move(link)), clock_(clock), random_(random) {}

  asio::awaitable<bool> capable(const DeviceId& peer, Direction direction) override;
  asio::awaitable<std::vector<DeviceId>> conversation_peers() override;
  asio::awaitable<std::vector<DeviceId>> capable_peers(Direction direction) override;
  asio::awaitable<SendAnswer> send(const DeviceId& peer, const protocol::Id16& operation_id,
                                   const protocol::SessionLockStep& step) override;
  protocol::Id16 fresh_id() override;

 private:
  LinkSource link_;
  const base::Clock& clock_;
  base::RandomSource& random_;
};

}  // namespace korvane::lock
