// The hotspot service's ports onto the real store and messaging worker: the link table, the
// capability test, the trusted devices' labels, and a hotspot message sealed in the direct
// conversation with the peer and queued for delivery.
//
// This header names the store and the worker only by declaration (through the transfer
// components), so that the service unit, which sees the core runtime's headers, can include it.
#pragma once

#include <korvane/hotspot/service.hpp>
#include <korvane/transfer/runtime.hpp>

#include <functional>

namespace korvane::hotspot {

// The store ports on the components, found anew at each use (none before the kernel has
// initialized: nothing is stored, granted or sent). The host, the clocks, the random source and
// the events are the deriving class's.
class StorePorts : public HotspotPorts {
 public:
  using LinkSource = std::function<std::optional<transfer::Components>()>;
  explicit StorePorts(LinkSource link) : link_(std::move(link)) {}

  asio::awaitable<Result<std::vector<StoredHotspotLink>>> list_links() override;
  asio::awaitable<Result<void>> put_link(StoredHotspotLink link) override;
  asio::awaitable<Result<void>> delete_link(DeviceId peer) override;
  asio::awaitable<Result<bool>> has_grant(DeviceId peer, uint8_t direction) override;
  asio::awaitable<Result<bool>> understands(DeviceId peer) override;
  asio::awaitable<std::optional<std::string>> label(DeviceId peer) override;
  asio::awaitable<Result<void>> send(DeviceId peer, protocol::HotspotStep step) override;

  // A UUID version 4 for a message's record id; none when the random source fails.
  virtual std::optional<protocol::Id16> record_id() = 0;

 private:
  LinkSource link_;
};

}  // namespace korvane::hotspot
