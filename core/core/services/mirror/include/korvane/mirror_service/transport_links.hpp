// The mirror ports' operations on the peer transport: the peer's current path kind, opening and
// listening to live streams.
#pragma once

#include <korvane/mirror_service/engine.hpp>
#include <korvane/transport_quic/transport.hpp>

namespace korvane::mirror_service {

// The path-kind byte of the transport's entry for the peer; 4 when the transport does not answer
// or does not list the peer.
asio::awaitable<uint8_t> peer_path_kind(transport_quic::TransportHandle& transport, DeviceId peer);
asio::awaitable<std::optional<p2p::StreamPtr>> open_live_stream(transport_quic::TransportHandle& transport,
                                                                DeviceId peer, std::string protocol);
// Registers the protocol; each call of the acceptor answers the next stream of a trusted device.
std::optional<MirrorPorts::Acceptor> listen_live_streams(transport_quic::TransportHandle& transport,
                                                         std::string protocol);

}  // namespace korvane::mirror_service
