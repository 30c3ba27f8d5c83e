/*
 * Reduces the transport's listen addresses to a short, ordered list of private LAN addresses with
 * UDP ports that peers can be told about. Each address is parsed and filtered by itself, then the
 * survivors are sorted, stripped of duplicates and capped.
 */
#include <korvane/presence/lan.hpp>

#include <algorithm>
#include <tuple>

namespace korvane::presence {

namespace {

std::optional<protocol::SocketAddress> direct_lan_address(const p2p::Multiaddr& a) {
  const auto& parts = a.components();
  if (parts.size() < 2) return std::nullopt;
  // A relay component anywhere disqualifies the address, even if it begins with a private IP.
  for (const auto& c : parts)
    if (c.code == p2p::proto::p2p_circuit) return std::nullopt;
  const auto& ip = parts[0];
  const auto& udp = parts[1];
  protocol::SocketAddress out;
  if (ip.code == p2p::proto::ip4 && ip.value.size() == 4) {
    out.address.v6 = false;
  } else if (ip.code == p2p::proto::ip6 && ip.value.size() == 16) {
    out.address.v6 = true;
  } else {
    return std::nullopt;
  }
  std::copy(ip.value.begin(), ip.value.end(), out.address.bytes.begin());
  if (udp.code != p2p::proto::udp || udp.value.size() != 2) return std::nullopt;
  // The port is big-endian: bytes 0x10 and 0xE1 give 4321.
  out.port = uint16_t(udp.value[0] << 8 | udp.value[1]);
  if (out.port == 0 || !protocol::is_private_lan(out.address)) return std::nullopt;
  return out;
}

auto order_key(const protocol::SocketAddress& s) { return std::tie(s.address.v6, s.address.bytes, s.port); }

}  // namespace

std::vector<protocol::SocketAddress> select_lan_endpoints(const std::vector<p2p::Multiaddr>& listen) {
  std::vector<protocol::SocketAddress> kept;
  for (const auto& a : listen)
    if (auto s = direct_lan_address(a)) kept.push_back(*s);
  // Sorting puts duplicates side by side, as std::unique needs, and makes equal sets compare equal
  // whatever their listen order. IPv4 sorts first, so the cap drops IPv6 entries before it.
  std::sort(kept.begin(), kept.end(), [](const auto& x, const auto& y) { return order_key(x) < order_key(y); });
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  if (kept.size() > protocol::kMaxLanEndpoints) kept.resize(protocol::kMaxLanEndpoints);
  return kept;
}

}  // namespace korvane::presence
