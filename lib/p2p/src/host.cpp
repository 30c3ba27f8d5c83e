// The public Host: a thin face over the swarm (host/swarm.hpp), which holds the connections of
// both kinds, the QUIC transport and the relay client.
#include <p2p/host.hpp>
#include <p2p/multistream.hpp>

#include "host/swarm.hpp"

#include <sodium.h>

#include <ctime>

namespace p2p {

using detail::err;

Host::Host(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Host::~Host() = default;

Result<std::unique_ptr<Host>> Host::create(asio::io_context& io, Ed25519KeyPair key, HostConfig config) {
  if (sodium_init() < 0) return base::unexpected(err(P2pError::bad_key, "libsodium unavailable"));
  auto id = BASE_TRY(tls::TlsIdentity::create(key, static_cast<int64_t>(std::time(nullptr))));
  auto impl = std::make_unique<Impl>(io, std::move(key), config, std::move(id));
  std::unique_ptr<Host> host(new Host(std::move(impl)));
  host->impl_->start_housekeeping();
  return host;
}

const PeerId& Host::peer_id() const { return impl_->peer_id; }
const PublicKey& Host::public_key() const { return impl_->public_key; }
const HostConfig& Host::config() const { return impl_->config(); }
asio::io_context& Host::io() { return impl_->io(); }
HostEvents& Host::events() { return impl_->events(); }
void Host::set_gate(Gate gate) { impl_->gate = std::move(gate); }
uint64_t Host::add_established_hook(std::function<void(const ConnectionInfo&)> fn) {
  uint64_t id = impl_->next_hook++;
  impl_->hooks[id] = std::move(fn);
  return id;
}
void Host::remove_established_hook(uint64_t id) { impl_->hooks.erase(id); }

Result<ListenerId> Host::listen(const Multiaddr& address) { return impl_->listen(address); }
std::optional<Multiaddr> Host::bound_address(ListenerId id) const { return impl_->quic.bound_address(id); }
std::vector<Multiaddr> Host::listen_addresses() const { return impl_->listen_addresses(); }
void Host::close_listener(ListenerId id) { impl_->close_listener(id); }
void Host::refresh_interfaces() { impl_->quic.refresh_interfaces(); }

void Host::dial(const Multiaddr& address, std::function<void(Result<ConnectionInfo>)> done, std::optional<PeerId> expected) {
  impl_->dial(address, std::move(done), std::move(expected));
}

void Host::connect(const PeerId& peer, DialCondition condition, std::function<void(Result<ConnectionId>)> done) {
  impl_->connect(peer, condition, std::move(done));
}

void Host::add_address(const PeerId& peer, const Multiaddr& address) { impl_->add_address(peer, address); }
std::vector<Multiaddr> Host::addresses(const PeerId& peer) const { return impl_->address_store.addresses(peer); }
void Host::remove_peer_addresses(const PeerId& peer) { impl_->address_store.remove(peer); }

bool Host::is_connected(const PeerId& peer) const { return impl_->any_connection(peer).has_value(); }
bool Host::is_dialing(const PeerId& peer) const {
  auto it = impl_->dials.find(peer);
  return it != impl_->dials.end() && !it->second->done;
}

HostCounters Host::counters() const {
  HostCounters c;
  c.connections = impl_->connections.size();
  c.pending_incoming = impl_->pending_incoming();
  c.closing = impl_->closing_count();
  impl_->quic.datagram_counts(c.datagrams_read, c.datagrams_discarded);
  return c;
}

std::vector<ConnectionInfo> Host::connections() const {
  std::vector<ConnectionInfo> out;
  for (auto& [id, c] : impl_->connections)
    if (c->phase == detail::Connection::Phase::established) out.push_back(c->info);
  return out;
}

std::optional<ConnectionInfo> Host::connection(ConnectionId id) const {
  auto it = impl_->connections.find(id);
  if (it == impl_->connections.end() || it->second->phase != detail::Connection::Phase::established)
    return std::nullopt;
  return it->second->info;
}

void Host::close_connection(ConnectionId id, std::string reason) { impl_->close_connection(id, std::move(reason)); }

void Host::disconnect(const PeerId& peer) {
  std::vector<ConnectionId> ids;
  for (auto& [id, c] : impl_->connections)
    if (c->info.peer == peer) ids.push_back(id);
  for (ConnectionId id : ids) impl_->close_connection(id, "disconnect");
}

Result<void> Host::handle(const std::string& protocol, StreamHandler handler, ProtocolFilter filter) {
  if (protocol.empty() || protocol.size() >= multistream::kMaxMessage || protocol.find('\n') != std::string::npos)
    return base::unexpected(err(P2pError::bad_value, "protocol name"));
  if (impl_->handlers.count(protocol)) return base::unexpected(err(P2pError::busy, protocol + " already registered"));
  impl_->handlers[protocol] = Impl::Handler{std::move(handler), std::move(filter)};
  return {};
}

void Host::unhandle(const std::string& protocol) { impl_->handlers.erase(protocol); }

std::vector<std::string> Host::protocols() const {
  std::vector<std::string> out;
  for (auto& [name, h] : impl_->handlers) out.push_back(name);
  return out;
}

std::vector<std::string> Host::protocols_for(ConnectionId id) const {
  std::vector<std::string> out;
  auto it = impl_->connections.find(id);
  for (auto& [name, h] : impl_->handlers)
    if (!h.filter || (it != impl_->connections.end() && h.filter(it->second->info))) out.push_back(name);
  return out;
}

void Host::open_stream(ConnectionId id, std::vector<std::string> protocols, std::function<void(Result<StreamPtr>)> done) {
  impl_->open_stream(id, std::move(protocols), std::move(done));
}

void Host::open_raw_stream(ConnectionId id, std::function<void(Result<StreamPtr>)> done) {
  impl_->open_stream(id, {}, std::move(done), true);
}

void Host::open_stream(const PeerId& peer, std::vector<std::string> protocols, std::function<void(Result<StreamPtr>)> done) {
  impl_->open_stream_to(peer, std::move(protocols), std::move(done), true);
}

Result<void> Host::send_datagram(const IpPort& to, base::ByteView payload) { return impl_->quic.send_datagram(to, payload); }

}  // namespace p2p
