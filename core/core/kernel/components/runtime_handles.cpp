// The real components behind the core runtime's storage and transport interfaces, as the
// services read them through the core's context.
#include "runtime_handles.hpp"

#include <korvane/kernel/components.hpp>
#include <korvane/storage/owner.hpp>
#include <korvane/transport_quic/transport.hpp>

#include <algorithm>
#include <limits>

namespace korvane::kernel {
namespace {

namespace so = storage_owner;

template <class T>
so::StorageResult<T> failed(storage::StorageFailure failure) {
  return base::unexpected(so::StorageFailure{static_cast<uint8_t>(failure)});
}

so::StoredTrustedDevice runtime_device(const storage::StoredTrustedDevice& d) {
  so::StoredTrustedDevice out;
  out.contact_id = d.contact_id;
  out.device_id = d.device_id;
  out.identity_public_key = d.identity_public_key;
  out.paired_at_ms = d.paired_at_ms < 0 ? 0 : static_cast<uint64_t>(d.paired_at_ms);
  out.device_label = d.device_label.value_or("");
  out.device_platform = static_cast<uint8_t>(d.device_platform);
  out.grants.reserve(d.grants.size());
  for (const auto& g : d.grants) out.grants.push_back({g.direction, static_cast<uint8_t>(g.capability)});
  return out;
}

so::StorageResult<so::TrustedDeviceList> runtime_list(storage::FailureResult<storage::DeviceList> r) {
  if (!r) return failed<so::TrustedDeviceList>(r.error());
  so::TrustedDeviceList out;
  out.devices.reserve(r->devices.size());
  for (const auto& d : r->devices) out.devices.push_back(runtime_device(d));
  out.unreadable = static_cast<uint32_t>(std::min<uint64_t>(r->skipped, std::numeric_limits<uint32_t>::max()));
  return out;
}

// The store's requests behind the core runtime's storage interface: each one is a request to the
// storage thread, its stored record copied into the runtime's form.
class CoreStorage final : public so::StorageOwner {
 public:
  explicit CoreStorage(storage::StorageOwner owner) : owner_(std::move(owner)) {}

  asio::awaitable<so::StorageResult<so::TrustedDeviceList>> list_trusted_devices(uint32_t limit) override {
    co_return runtime_list(co_await so::list_trusted_devices(owner_, limit));
  }
  asio::awaitable<so::StorageResult<so::TrustedDeviceList>> list_all_trusted_devices(uint32_t limit) override {
    co_return runtime_list(co_await so::list_all_trusted_devices(owner_, limit));
  }
  asio::awaitable<so::StorageResult<std::optional<so::StoredConversation>>> find_direct_conversation_by_peer(
      wire::DeviceId peer) override {
    auto r = co_await so::find_direct_conversation_by_peer(owner_, peer);
    if (!r) co_return failed<std::optional<so::StoredConversation>>(r.error());
    if (!*r) co_return std::optional<so::StoredConversation>{};
    // The runtime tells only established (1) from the rest (0): being set up or closed.
    bool established = storage::is_established((*r)->setup_state);
    so::StoredConversation c;
    c.conversation_id = (*r)->conversation_id;
    c.setup_state = established ? 1 : 0;
    co_return std::optional<so::StoredConversation>{c};
  }
  asio::awaitable<so::StorageResult<std::vector<wire::DeviceId>>> list_round_peers() override {
    auto r = co_await so::list_round_peers(owner_);
    if (!r) co_return failed<std::vector<wire::DeviceId>>(r.error());
    co_return std::move(*r);
  }
  asio::awaitable<so::StorageResult<std::vector<wire::DeviceId>>> list_relay_peers() override {
    auto r = co_await so::list_relay_peers(owner_);
    if (!r) co_return failed<std::vector<wire::DeviceId>>(r.error());
    co_return std::move(*r);
  }
  asio::awaitable<so::StorageResult<std::optional<so::NetworkAccount>>> load_network_account() override {
    auto r = co_await so::load_network_account(owner_);
    if (!r) co_return failed<std::optional<so::NetworkAccount>>(r.error());
    if (!*r) co_return std::optional<so::NetworkAccount>{};
    co_return std::optional<so::NetworkAccount>{so::NetworkAccount{}};
  }
  asio::awaitable<so::StorageResult<std::optional<so::NetworkMembers>>> load_network_members() override {
    auto r = co_await so::load_network_members(owner_);
    if (!r) co_return failed<std::optional<so::NetworkMembers>>(r.error());
    if (!*r) co_return std::optional<so::NetworkMembers>{};
    // The store keeps each member's "verified until" instant in verified_for_ms.
    so::NetworkMembers out;
    for (const auto& m : (*r)->members) out.members.push_back({m.peer, m.platform, m.verified_for_ms});
    co_return std::optional<so::NetworkMembers>{std::move(out)};
  }
  asio::awaitable<so::StorageResult<std::optional<so::TailnetAddress>>> load_tailnet_address(
      wire::DeviceId device) override {
    auto r = co_await so::load_tailnet_address(owner_, device);
    if (!r) co_return failed<std::optional<so::TailnetAddress>>(r.error());
    if (!*r) co_return std::optional<so::TailnetAddress>{};
    co_return std::optional<so::TailnetAddress>{so::TailnetAddress{(*r)->address, (*r)->port}};
  }
  asio::awaitable<so::StorageResult<std::optional<wire::PresenceBeaconV1>>> load_presence(
      wire::DeviceId device) override {
    namespace rq = storage::request;
    auto r = co_await so::request<std::optional<protocol::PresenceBeacon>>(
        owner_, [&](auto reply) { return rq::Network{rq::LoadPresence{device, std::move(reply)}}; });
    if (!r) co_return failed<std::optional<wire::PresenceBeaconV1>>(r.error());
    if (!*r) co_return std::optional<wire::PresenceBeaconV1>{};
    const auto& b = **r;
    wire::PresenceBeaconV1 out{b.origin, static_cast<uint8_t>(b.state), b.battery_percent, b.charging, b.metered,
                               b.updated_at_ms};
    co_return std::optional<wire::PresenceBeaconV1>{out};
  }

 private:
  storage::StorageOwner owner_;
};

namespace tq = transport_quic;

transport::TransportError runtime_error(tq::TransportError e) { return static_cast<transport::TransportError>(e); }

transport::PathKind runtime_path(tq::PathKind p) { return static_cast<transport::PathKind>(p); }

// The transport's requests for the runtime; it never keeps the transport alive.
class RuntimeTransport final : public transport::TransportHandle {
 public:
  explicit RuntimeTransport(std::weak_ptr<tq::TransportRuntime> runtime) : runtime_(std::move(runtime)) {}

  asio::awaitable<transport::TransportResult<std::vector<transport::ConnectionInfo>>> connection_info() override {
    using R = std::vector<transport::ConnectionInfo>;
    auto runtime = runtime_.lock();
    if (!runtime) co_return base::unexpected(transport::TransportError::Stopped);
    auto r = co_await runtime->handle.connection_info();
    if (!r) co_return base::unexpected(runtime_error(r.error()));
    R out;
    out.reserve(r->size());
    for (const auto& [device, path] : *r) out.push_back({device, runtime_path(path)});
    co_return out;
  }
  asio::awaitable<transport::TransportResult<std::vector<wire::DeviceId>>> connecting_devices() override {
    auto runtime = runtime_.lock();
    if (!runtime) co_return base::unexpected(transport::TransportError::Stopped);
    auto r = co_await runtime->handle.connecting_devices();
    if (!r) co_return base::unexpected(runtime_error(r.error()));
    co_return std::move(*r);
  }
  asio::awaitable<transport::TransportResult<void>> replace_peer_table(transport::PeerTable table) override {
    auto runtime = runtime_.lock();
    if (!runtime) co_return base::unexpected(transport::TransportError::Stopped);
    std::vector<tq::TrustedDevice> devices;
    devices.reserve(table.entries.size());
    for (const auto& e : table.entries) devices.push_back(tq::TrustedDevice{e.identity_key, e.device});
    auto r = co_await runtime->handle.replace_peer_table(std::move(devices));
    if (!r) co_return base::unexpected(runtime_error(r.error()));
    co_return base::Result<void, transport::TransportError>{};
  }
  // Live streams reach the media services through the transport's own live-stream requests; the
  // runtime's record of one carries no stream.
  asio::awaitable<transport::TransportResult<transport::LiveStream>> open_live(wire::DeviceId, std::string) override {
    co_return base::unexpected(transport::TransportError::Unsupported);
  }

 private:
  std::weak_ptr<tq::TransportRuntime> runtime_;
};

}  // namespace

std::shared_ptr<storage_owner::StorageOwner> runtime_storage(storage::StorageOwner owner) {
  return std::make_shared<CoreStorage>(std::move(owner));
}

std::shared_ptr<transport::TransportHandle> runtime_transport(std::weak_ptr<tq::TransportRuntime> runtime) {
  return std::make_shared<RuntimeTransport>(std::move(runtime));
}

}  // namespace korvane::kernel
