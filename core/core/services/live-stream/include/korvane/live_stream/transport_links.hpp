// The live media services' operations on the peer transport: the peer's current path kind,
// opening a live stream to it and listening to a live stream protocol.
#pragma once

#include <korvane/transport_quic/transport.hpp>

#include <async/mpsc.hpp>

#include <p2p/host.hpp>

#include <asio/awaitable.hpp>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace korvane::live_stream {

using DeviceId = std::array<uint8_t, 34>;
// Answers the next incoming stream of the registered protocol with the trusted device that opened
// it; none once the listener ended.
using Acceptor = std::function<asio::awaitable<std::optional<std::pair<DeviceId, p2p::StreamPtr>>>()>;

// The path-kind byte of the transport's entry for the peer; 4 when the transport does not answer
// or does not list the peer.
asio::awaitable<uint8_t> peer_path_kind(transport_quic::TransportHandle& transport, DeviceId peer);

// Whether a resumed live stream may carry its session on the peer's path kind (as
// peer_path_kind gives it): the local network always; a tailnet or direct path unless the
// session is local-only; never the relay, nor a peer the transport does not list or a transport
// that does not answer.
bool resumed_path_allows(uint8_t path_kind, bool local_only);
asio::awaitable<std::optional<p2p::StreamPtr>> open_live_stream(transport_quic::TransportHandle& transport,
                                                                DeviceId peer, std::string protocol);
// Registers the protocol; each call of the acceptor answers the next stream of a trusted device.
std::optional<Acceptor> listen_live_streams(transport_quic::TransportHandle& transport, std::string protocol);

// A service's acceptor task: hands each stream the acceptor answers to the service's live channel
// as Incoming{peer, stream}, waiting for room, until the listener or the channel ends.
template <class Incoming, class Event>
asio::awaitable<void> pump_incoming_streams(Acceptor next, async::mpsc::Sender<Event> live) {
  for (;;) {
    auto incoming = co_await next();
    if (!incoming) co_return;
    Event event = Incoming{incoming->first, std::move(incoming->second)};
    auto sent = co_await live.send(std::move(event));
    if (!sent) co_return;
  }
}

}  // namespace korvane::live_stream
