#include <korvane/transfer/runtime.hpp>

#include <korvane/identity/identity.hpp>
#include <korvane/kernel/outbox.hpp>
#include <korvane/kernel/service_components.hpp>
#include <korvane/network/network.hpp>
#include <korvane/transfer/io_wait.hpp>
#include <korvane/transport_quic/transport.hpp>

#include <base/clock.hpp>

#include <map>
#include <mutex>

namespace korvane::transfer {

namespace {

// The peer's stored private-network address as the address to dial, when it has one.
asio::awaitable<std::optional<p2p::Multiaddr>> tailnet_hint(std::shared_ptr<const kernel::ServiceComponents> provider,
                                                            protocol::DeviceId peer) {
  auto stored = co_await storage_owner::load_tailnet_address(*provider->store(), peer);
  if (stored && *stored) co_return kernel::dial_hint(**stored);
  co_return std::nullopt;
}

// The dial hints read lately, each with when it was read.
class HintCache {
 public:
  using Hint = std::optional<p2p::Multiaddr>;
  static constexpr uint64_t kLifetimeMs = 1000;

  // The peer's hint when it was read less than a second ago.
  std::optional<Hint> fresh(const protocol::DeviceId& peer, uint64_t now_ms) {
    std::lock_guard lock(mu_);
    auto it = hints_.find(peer);
    if (it == hints_.end() || now_ms < it->second.read_at_ms || now_ms - it->second.read_at_ms >= kLifetimeMs)
      return std::nullopt;
    return it->second.hint;
  }
  void keep(const protocol::DeviceId& peer, Hint hint, uint64_t now_ms) {
    std::lock_guard lock(mu_);
    std::erase_if(hints_, [&](const auto& e) { return now_ms < e.second.read_at_ms || now_ms - e.second.read_at_ms >= kLifetimeMs; });
    hints_[peer] = Read{std::move(hint), now_ms};
  }

 private:
  struct Read {
    Hint hint;
    uint64_t read_at_ms = 0;
  };
  std::mutex mu_;
  std::map<protocol::DeviceId, Read> hints_;
};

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
  // The hint is read from the store at most once a second per peer: every frame of a served
  // chunk goes through here, and the transport looks at the hint only to dial.
  auto hints = std::make_shared<HintCache>();
  c.send_direct = [provider, hints](const protocol::DeviceId& peer, base::Bytes envelope) -> asio::awaitable<bool> {
    auto transport = provider->transport();
    if (!transport) co_return false;
    const auto now = uint64_t(std::max<int64_t>(0, base::system_clock().now_ms()));
    auto hint = hints->fresh(peer, now);
    if (!hint) {
      hint = co_await tailnet_hint(provider, peer);
      hints->keep(peer, *hint, now);
    }
    auto sent = co_await transport->handle.send_envelope(std::move(envelope), std::move(*hint), now, peer);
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
