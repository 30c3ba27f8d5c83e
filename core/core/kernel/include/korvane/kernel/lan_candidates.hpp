// A peer's local-network socket addresses as the transport's candidates for reaching it.
#pragma once

#include <korvane/protocol/types.hpp>

#include <string>
#include <vector>

namespace korvane::transport_quic {
class TransportHandle;
}

namespace korvane::kernel {

// The QUIC multiaddress of each socket address text ("a.b.c.d:port" or "[v6(%scope)]:port"), in
// order; the IPv6 scope is not used, and texts that are not socket addresses are left out.
std::vector<std::string> lan_candidate_addresses(const std::vector<std::string>& sockets);

// Replaces the candidates the transport keeps for the peer, without waiting: nothing without a
// transport or with the path switch "lan_candidates" off, and the list is dropped when the
// transport's command queue is full or closed.
void set_lan_candidates(transport_quic::TransportHandle* transport, bool switch_on, const protocol::DeviceId& peer,
                        const std::vector<std::string>& sockets);

}  // namespace korvane::kernel
