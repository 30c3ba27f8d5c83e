// The coding service's ports onto the real store and messaging worker: the enrolled-key table,
// the capability test, the peers with an established direct conversation, and a coding message
// sealed in the direct conversation with the peer and queued for delivery.
//
// This header names the store and the worker only by declaration (through the transfer
// components), so that the service unit, which sees the core runtime's headers, can include it.
#pragma once

#include <korvane/coding_service/service.hpp>
#include <korvane/transfer/runtime.hpp>

#include <functional>

namespace korvane::coding {

inline constexpr uint64_t kMessageLifetimeMs = 30000;
inline constexpr uint64_t kAttentionLifetimeMs = 600000;

// The store and messaging ports on the kernel's components, found anew at each use (none before
// the kernel has initialized: no identity, nothing stored, nothing allowed, a send not
// initialized). The transport, the host, the clocks and the events are the deriving class's.
class StorePorts : public CodingPorts {
 public:
  using LinkSource = std::function<std::optional<transfer::Components>()>;
  explicit StorePorts(LinkSource link) : link_(std::move(link)) {}

  std::optional<DeviceId> self() override;
  asio::awaitable<std::optional<std::vector<storage::StoredCodingKey>>> list_keys() override;
  asio::awaitable<bool> put_key(storage::StoredCodingKey key) override;
  asio::awaitable<bool> delete_key(DeviceId peer) override;
  asio::awaitable<bool> peer_allowed(DeviceId peer, Direction direction) override;
  asio::awaitable<std::vector<DeviceId>> conversation_peers() override;
  asio::awaitable<SendResult> send(DeviceId peer, protocol::Id16 operation_id, protocol::CodingStep step) override;
  std::optional<protocol::Id16> fresh_id() override;
  std::optional<protocol::Id16> random16() override;
  std::optional<protocol::Digest32> random32() override;

 protected:
  // Each envelope the worker sealed and queued, with its peer (for a test to carry it over).
  virtual void sealed(const DeviceId&, const base::Bytes&) {}

 private:
  LinkSource link_;
};

}  // namespace korvane::coding
