// The unlock service's ports onto the real store, messaging worker and transport: the key table,
// the capability test, an unlock message sealed in the direct conversation with the peer and
// handed to the transport's unlock request, the transport's live connections and its connect.
//
// This header names the store and the worker only by declaration (through the transfer
// components), so that the service unit, which sees the core runtime's headers, can include it.
#pragma once

#include <korvane/transfer/runtime.hpp>
#include <korvane/unlock/service.hpp>

#include <functional>
#include <memory>

namespace korvane::kernel {
class ServiceComponents;
}

namespace korvane::unlock {

struct Link {
  transfer::Components c;
  // Hands a sealed envelope to the transport's unlock request for the peer: none when no
  // transport runs, else whether the peer took it.
  std::function<asio::awaitable<std::optional<bool>>(const DeviceId&, const base::Bytes&, uint64_t)> send_local;
  std::function<asio::awaitable<std::optional<std::vector<SourceConnection>>>()> connected;
  std::function<asio::awaitable<std::vector<DeviceId>>()> round_peers;
};
// The link as the kernel provides it, or none before it has initialized.
std::optional<Link> link_of(const std::shared_ptr<const kernel::ServiceComponents>& provider);

// The store and messaging ports on a link, found anew at each use (none before the kernel has
// initialized: not ready, no identity, nothing stored or sent). The host, the clocks, the random
// source and the events are the deriving class's.
class StorePorts : public UnlockPorts {
 public:
  using LinkSource = std::function<std::optional<Link>()>;
  explicit StorePorts(LinkSource link) : link_(std::move(link)) {}

  std::optional<DeviceId> self() override;
  bool ready() override;
  asio::awaitable<std::optional<std::vector<storage::StoredUnlockKey>>> list_keys() override;
  asio::awaitable<bool> put_key(storage::StoredUnlockKey key) override;
  asio::awaitable<bool> delete_key(DeviceId peer) override;
  asio::awaitable<std::optional<bool>> has_grant(DeviceId peer, Direction direction) override;
  asio::awaitable<bool> understands(DeviceId peer) override;
  asio::awaitable<std::optional<std::vector<storage::CapabilityHolder>>> unlock_holders(bool with_understanding) override;
  asio::awaitable<SendResult> send(DeviceId peer, protocol::Id16 operation_id, protocol::UnlockStep step) override;
  asio::awaitable<void> ensure_connected(DeviceId peer) override;
  asio::awaitable<std::optional<std::vector<SourceConnection>>> connected_devices() override;
  // True when the peer is among the store's round peers (the proximity switch is the caller's).
  asio::awaitable<bool> round_peer(DeviceId peer);

 private:
  LinkSource link_;
};

}  // namespace korvane::unlock
