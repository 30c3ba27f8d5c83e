#include <korvane/transfer/runtime.hpp>

#include <korvane/identity/identity.hpp>
#include <korvane/kernel/outbox.hpp>
#include <korvane/kernel/service_components.hpp>
#include <korvane/network/network.hpp>
#include <korvane/transfer/io_wait.hpp>
#include <korvane/transport_quic/transport.hpp>

#include <base/clock.hpp>

namespace korvane::transfer {

namespace {

// The peer's stored private-network address as the address to dial, when it has one.
asio::awaitable<std::optional<p2p::Multiaddr>> tailnet_hint(std::shared_ptr<const kernel::ServiceComponents> provider,
                                                            protocol::DeviceId peer) {
  auto stored = co_await storage_owner::load_tailnet_address(*provider->store(), peer);
  if (stored && *stored) co_return kernel::dial_hint(**stored);
  co_return std::nullopt;
}

}  // namespace

std::optional<Components> components_of(const std::shared_ptr<const kernel::ServiceComponents>& provider,
                                        const base::Clock& wall) {
  if (!provider) return std::nullopt;
  const auto* store = provider->store();
  auto worker = provider->mls();
  auto identity = provider->identity();
  if (!store || !worker || !identity) return std::nullopt;
  Components c;
  // The owner lives as long as the provider, which the aliasing pointer keeps.
  c.owner = std::shared_ptr<const storage::StorageOwner>(provider, store);
  c.worker = std::move(worker);
  c.self = identity->device_id();
  c.io = provider->executor();
  c.connections = [provider]() -> asio::awaitable<std::optional<std::vector<PeerPath>>> {
    auto transport = provider->transport();
    if (!transport) co_return std::nullopt;
    auto info = co_await transport->handle.connection_info();
    if (!info) co_return std::nullopt;
    std::vector<PeerPath> out;
    for (const auto& [device, kind] : *info) out.push_back(PeerPath{device, static_cast<uint8_t>(kind)});
    co_return out;
  };
  // Chunk requests and frames go to the transport directly, with the dial hint the outbox uses.
  c.send_direct = [provider](const protocol::DeviceId& peer, const base::Bytes& envelope) -> asio::awaitable<bool> {
    auto transport = provider->transport();
    if (!transport) co_return false;
    base::Bytes copy = envelope;
    auto hint = co_await tailnet_hint(provider, peer);
    const auto now = uint64_t(std::max<int64_t>(0, base::system_clock().now_ms()));
    auto sent = co_await transport->handle.send_envelope(std::move(copy), hint, now, peer);
    co_return sent.has_value();
  };
  c.server_time_ms = [provider, clock = &wall]() -> std::optional<uint64_t> {
    network::NetworkContext ctx;
    ctx.storage = provider->store();
    ctx.clock = clock;
    using Time = std::optional<uint64_t>;
    auto got = wait_on<Time>(provider->executor(),
                             [ctx]() -> asio::awaitable<Time> { co_return co_await network::server_time_ms(ctx); });
    return got.value_or(std::nullopt);
  };
  c.ensure_connected = [provider](const protocol::DeviceId& peer) -> asio::awaitable<void> {
    auto transport = provider->transport();
    if (!transport) co_return;
    auto hint = co_await tailnet_hint(provider, peer);
    auto device = peer;
    (void)co_await transport->handle.ensure_connected(device, hint);
  };
  return c;
}

}  // namespace korvane::transfer
