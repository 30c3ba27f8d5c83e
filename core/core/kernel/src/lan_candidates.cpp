// LAN socket addresses turned into QUIC multiaddresses for the transport.
#include <korvane/kernel/lan_candidates.hpp>

#include <korvane/protocol/application.hpp>
#include <korvane/transport_quic/transport.hpp>

namespace korvane::kernel {

std::vector<std::string> lan_candidate_addresses(const std::vector<std::string>& sockets) {
  std::vector<std::string> out;
  for (const auto& text : sockets) {
    auto socket = protocol::parse_socket_address(text);
    if (!socket) continue;
    out.push_back(std::string(socket->address.v6 ? "/ip6/" : "/ip4/") + protocol::ip_text(socket->address) + "/udp/" +
                  std::to_string(socket->port) + "/quic-v1");
  }
  return out;
}

// Does nothing without a transport or with the switch off. Otherwise the transport is called even
// when no socket parses, and then receives an empty list, so callers should not expect the call to
// be skipped for bad input.
void set_lan_candidates(transport_quic::TransportHandle* transport, bool switch_on, const protocol::DeviceId& peer,
                        const std::vector<std::string>& sockets) {
  if (!transport || !switch_on) return;
  std::vector<p2p::Multiaddr> addresses;
  for (const auto& text : lan_candidate_addresses(sockets))
    if (auto m = p2p::Multiaddr::parse(text)) addresses.push_back(std::move(*m));
  (void)transport->set_device_addresses(peer, std::move(addresses));
}

}  // namespace korvane::kernel
