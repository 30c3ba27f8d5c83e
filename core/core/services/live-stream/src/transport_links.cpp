/*
 * Connects live streams to the transport: it looks up the kind of path a peer is reached on,
 * decides whether a resumed stream may use that kind, and opens or accepts streams. Transport
 * errors are reduced to an empty optional or, for the path lookup, to the number 4.
 */
#include <korvane/live_stream/transport_links.hpp>

#include <korvane/transport_quic/live.hpp>

namespace korvane::live_stream {

asio::awaitable<uint8_t> peer_path_kind(transport_quic::TransportHandle& transport, DeviceId peer) {
  auto list = co_await transport.connection_info();
  // A failed listing and a peer missing from the list both give 4, which resumed_path_allows
  // refuses through its default case.
  if (!list) co_return 4;
  for (const auto& [device, kind] : *list)
    if (device == peer) co_return uint8_t(kind);
  co_return 4;
}

bool resumed_path_allows(uint8_t path_kind, bool local_only) {
  switch (path_kind) {
    case uint8_t(transport_quic::PathKind::LocalNetwork): return true;
    case uint8_t(transport_quic::PathKind::Tailnet):
    case uint8_t(transport_quic::PathKind::Direct): return !local_only;
    default: return false;
  }
}

asio::awaitable<std::optional<p2p::StreamPtr>> open_live_stream(transport_quic::TransportHandle& transport,
                                                                DeviceId peer, std::string protocol) {
  auto opened = co_await transport_quic::open_live(transport, std::move(protocol), peer);
  if (!opened) co_return std::nullopt;
  co_return *opened;
}

std::optional<Acceptor> listen_live_streams(transport_quic::TransportHandle& transport, std::string protocol) {
  auto listener = transport_quic::listen_live(transport, std::move(protocol));
  if (!listener) return std::nullopt;
  // The closure shares ownership of the listener, so the Acceptor must stay alive while an accept
  // is in progress.
  auto shared = std::make_shared<transport_quic::LiveListener>(std::move(*listener));
  return Acceptor(
      [shared]() -> asio::awaitable<std::optional<std::pair<DeviceId, p2p::StreamPtr>>> {
        std::optional<std::pair<DeviceId, p2p::StreamPtr>> out;
        auto next = co_await transport_quic::accept_live(*shared);
        if (next) out.emplace(next->device, std::move(next->stream));
        co_return out;
      });
}

}  // namespace korvane::live_stream
