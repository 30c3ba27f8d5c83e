#include <korvane/unlock/store_link.hpp>

#include <korvane/identity/identity.hpp>
#include <korvane/kernel/service_components.hpp>
#include <korvane/mls/session_control.hpp>
#include <korvane/storage/direct.hpp>
#include <korvane/storage/owner.hpp>
#include <korvane/storage/worker.hpp>
#include <korvane/transport_quic/transport.hpp>

#include <algorithm>

namespace korvane::unlock {

namespace {

namespace rq = storage::request;

inline constexpr uint64_t kMessageLifetimeMs = 30000;

template <class T, class Action>
asio::awaitable<storage_owner::FailureResult<T>> keys_request(const storage::StorageOwner& owner, Action make) {
  co_return co_await storage_owner::request<T>(
      owner, [&](auto reply) { return rq::DeviceLinks{rq::UnlockKeys{make(std::move(reply))}}; });
}

}  // namespace

std::optional<Link> link_of(const std::shared_ptr<const kernel::ServiceComponents>& provider) {
  auto made = transfer::components_of(provider);
  if (!made) return std::nullopt;
  Link link{std::move(*made), {}, {}, {}};
  link.send_local = [provider](const DeviceId& peer, const base::Bytes& envelope,
                               uint64_t now_ms) -> asio::awaitable<std::optional<bool>> {
    auto transport = provider->transport();
    if (!transport) co_return std::nullopt;
    auto sent = co_await transport->handle.send_local_envelope(envelope, std::nullopt, now_ms, peer);
    co_return sent.has_value();
  };
  link.connected = [provider]() -> asio::awaitable<std::optional<std::vector<SourceConnection>>> {
    auto transport = provider->transport();
    if (!transport) co_return std::nullopt;
    auto records = co_await transport->handle.connected_devices();
    if (!records) co_return std::nullopt;
    std::vector<SourceConnection> out;
    for (const auto& r : *records) out.push_back(SourceConnection{r.connection_id, r.device, r.remote_ip.v6, r.remote_ip.ip});
    co_return out;
  };
  link.round_peers = [provider]() -> asio::awaitable<std::vector<DeviceId>> {
    auto listed = co_await storage_owner::list_round_peers(*provider->store());
    co_return listed ? std::move(*listed) : std::vector<DeviceId>{};
  };
  return link;
}

std::optional<DeviceId> StorePorts::self() {
  auto link = link_();
  if (!link) return std::nullopt;
  return link->c.self;
}

bool StorePorts::ready() { return link_().has_value(); }

asio::awaitable<std::optional<std::vector<storage::StoredUnlockKey>>> StorePorts::list_keys() {
  auto link = link_();
  if (!link || !link->c.owner) co_return std::nullopt;
  auto rows = co_await keys_request<std::vector<storage::StoredUnlockKey>>(
      *link->c.owner, [](auto reply) { return rq::KeyList{std::move(reply)}; });
  if (!rows) co_return std::nullopt;
  co_return std::move(*rows);
}

asio::awaitable<bool> StorePorts::put_key(storage::StoredUnlockKey key) {
  auto link = link_();
  if (!link || !link->c.owner) co_return false;
  auto put = co_await keys_request<void>(
      *link->c.owner, [&](auto reply) { return rq::KeyPut{std::move(key), std::move(reply)}; });
  co_return put.has_value();
}

asio::awaitable<bool> StorePorts::delete_key(DeviceId peer) {
  auto link = link_();
  if (!link || !link->c.owner) co_return false;
  auto deleted = co_await keys_request<bool>(*link->c.owner,
                                             [&](auto reply) { return rq::KeyDelete{peer, std::move(reply)}; });
  co_return deleted.has_value();
}

asio::awaitable<std::optional<bool>> StorePorts::has_grant(DeviceId peer, Direction direction) {
  auto link = link_();
  if (!link || !link->c.owner) co_return std::nullopt;
  auto granted = co_await storage_owner::has_capability_grant(*link->c.owner, peer, static_cast<uint8_t>(direction),
                                                              storage::Capability::unlock);
  if (!granted) co_return std::nullopt;
  co_return *granted;
}

asio::awaitable<bool> StorePorts::understands(DeviceId peer) {
  auto link = link_();
  if (!link || !link->c.owner) co_return false;
  auto understood = co_await storage_owner::peer_understands(*link->c.owner, peer, storage::Capability::unlock);
  co_return understood && *understood;
}

asio::awaitable<std::optional<std::vector<storage::CapabilityHolder>>> StorePorts::unlock_holders(bool with_understanding) {
  auto link = link_();
  if (!link || !link->c.owner) co_return std::nullopt;
  auto holders = co_await storage_owner::capability_holders(*link->c.owner, storage::Capability::unlock, with_understanding);
  if (!holders) co_return std::nullopt;
  co_return std::move(*holders);
}

asio::awaitable<SendResult> StorePorts::send(DeviceId peer, protocol::Id16 operation_id, protocol::UnlockStep step) {
  auto link = link_();
  if (!link || !link->c.owner || !link->c.worker) co_return base::unexpected(SendFailure::not_initialized);
  auto found = co_await storage_owner::find_direct_conversation_by_peer(*link->c.owner, peer);
  if (!found) co_return base::unexpected(SendFailure::internal);
  if (!*found || !storage::is_established((*found)->setup_state)) co_return base::unexpected(SendFailure::invalid_input);
  auto record_id = fresh_id();
  if (!record_id) co_return base::unexpected(SendFailure::internal);
  protocol::Unlock message;
  message.record_id = *record_id;
  message.conversation_id = (*found)->conversation_id;
  message.operation_id = operation_id;
  message.origin_device_id = link->c.self;
  message.created_at_ms = wall_ms();
  message.expires_at_ms = message.created_at_ms + kMessageLifetimeMs;
  message.step = std::move(step);
  const uint64_t message_created_ms = message.created_at_ms;
  const mls_service::SessionStep sealed_step{std::move(message)};
  auto sealed = co_await mls_service::send_session_step(*link->c.worker, sealed_step);
  if (!sealed) co_return base::unexpected(SendFailure::internal);
  if (!link->send_local) co_return base::unexpected(SendFailure::not_initialized);
  auto sent = co_await link->send_local(peer, *sealed, message_created_ms);
  if (!sent) co_return base::unexpected(SendFailure::not_initialized);
  if (!*sent) co_return base::unexpected(SendFailure::timeout);
  co_return SendResult{};
}

asio::awaitable<void> StorePorts::ensure_connected(DeviceId peer) {
  auto link = link_();
  if (!link || !link->c.ensure_connected) co_return;
  co_await link->c.ensure_connected(peer);
}

asio::awaitable<std::optional<std::vector<SourceConnection>>> StorePorts::connected_devices() {
  auto link = link_();
  if (!link || !link->connected) co_return std::nullopt;
  co_return co_await link->connected();
}

asio::awaitable<bool> StorePorts::round_peer(DeviceId peer) {
  auto link = link_();
  if (!link || !link->round_peers) co_return false;
  auto peers = co_await link->round_peers();
  co_return std::find(peers.begin(), peers.end(), peer) != peers.end();
}

}  // namespace korvane::unlock
