// The LAN endpoints this computer advertises in its device profile, chosen from the transport's
// listen addresses.
#pragma once

#include <korvane/protocol/application.hpp>

#include <p2p/multiaddr.hpp>

#include <vector>

namespace korvane::presence {

// Keeps the direct (not relayed) addresses whose first component is IPv4 or IPv6 and whose second
// is UDP with a non-zero port, in 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, or fc00::/7 outside
// the tailnet's fd7a:115c:a1e0::/48; as socket addresses, sorted (IPv4 first, then address bytes,
// then port), without repeats, at most eight.
std::vector<protocol::SocketAddress> select_lan_endpoints(const std::vector<p2p::Multiaddr>& listen);

}  // namespace korvane::presence
