/*
 * Converts between identity keys, device ids and peer ids, and judges what kind of path a network
 * address stands for. A peer id embeds the key itself, so the key and the device id can be derived
 * from it without a lookup, and build_peer_table relies on the same derivations to check a device
 * list and index it both ways. The address functions read a multiaddress component by component,
 * and path classification builds on them.
 */
#include <korvane/transport_quic/peers.hpp>

#include <p2p/keys.hpp>

#include <algorithm>

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace korvane::transport_quic {

TransportResult<p2p::PeerId> peer_id_from_identity_key(const IdentityKey& key) {
  if (!identity::is_valid_public_key(base::ByteView(key.data(), key.size())))
    return base::unexpected(TransportError::UnknownPeer);
  return p2p::PeerId::from_public_key(p2p::PublicKey::ed25519(key));
}

TransportResult<std::pair<IdentityKey, DeviceId>> peer_id_from_encoded_key(const p2p::PeerId& peer) {
  const auto& b = peer.bytes();
  // The identity multihash: code 0, a one-byte length of at most 64, then the encoded key.
  if (b.size() < 2 || b[0] != 0x00 || b[1] > 64 || b.size() != size_t(b[1]) + 2)
    return base::unexpected(TransportError::UnknownPeer);
  auto key = identity_from_peer_id(peer);
  if (!key) return base::unexpected(TransportError::UnknownPeer);
  // Rebuilding the id from the key and comparing accepts only the one form this code produces;
  // another encoding of the same key is refused.
  auto rebuilt = peer_id_from_identity_key(*key);
  if (!rebuilt || *rebuilt != peer) return base::unexpected(TransportError::UnknownPeer);
  return std::pair{*key, identity::device_id_for_key(*key)};
}

std::optional<IdentityKey> identity_from_peer_id(const p2p::PeerId& peer) {
  auto key = peer.public_key();
  // The size test also protects the copy below, which has no bound of its own.
  if (!key || key->type != p2p::KeyType::ed25519 || key->data.size() != 32) return std::nullopt;
  IdentityKey raw{};
  std::copy(key->data.begin(), key->data.end(), raw.begin());
  return raw;
}

TransportResult<PeerTables> build_peer_table(const std::vector<TrustedDevice>& devices) {
  PeerTables t;
  for (const auto& d : devices) {
    // The device id must be the one derived from the key, so an entry cannot pair a key with
    // another device's id.
    if (identity::device_id_for_key(d.key) != d.device) return base::unexpected(TransportError::UnknownPeer);
    auto peer = peer_id_from_identity_key(d.key);
    if (!peer) return base::unexpected(peer.error());
    // Both maps must stay one to one. A repeated device or peer makes emplace report false, which
    // rejects the whole list instead of dropping the entry.
    if (!t.device_peers.emplace(d.device, *peer).second) return base::unexpected(TransportError::UnknownPeer);
    if (!t.peer_devices.emplace(*peer, d.device).second) return base::unexpected(TransportError::UnknownPeer);
  }
  return t;
}

std::optional<p2p::IpPort> first_ip(const p2p::Multiaddr& address) {
  const auto& cs = address.components();
  for (size_t i = 0; i < cs.size(); ++i) {
    const auto& c = cs[i];
    if (c.code != p2p::proto::ip4 && c.code != p2p::proto::ip6) continue;
    p2p::IpPort ip;
    ip.v6 = c.code == p2p::proto::ip6;
    size_t n = ip.v6 ? 16 : 4;
    // The first IP component decides: with a wrong length the search ends rather than moving on to
    // a later one.
    if (c.value.size() != n) return std::nullopt;
    std::copy(c.value.begin(), c.value.end(), ip.ip.begin());
    // The port is read only if UDP directly follows the IP, high byte first: 0x0F 0xA1 gives 4001.
    if (i + 1 < cs.size() && cs[i + 1].code == p2p::proto::udp && cs[i + 1].value.size() == 2)
      ip.port = static_cast<uint16_t>(cs[i + 1].value[0] << 8 | cs[i + 1].value[1]);
    return ip;
  }
  return std::nullopt;
}

bool has_circuit(const p2p::Multiaddr& address) {
  const auto& cs = address.components();
  return std::any_of(cs.begin(), cs.end(), [](const auto& c) { return c.code == p2p::proto::p2p_circuit; });
}

bool is_local_address(const p2p::IpPort& a) {
  const auto& b = a.ip;
  if (!a.v6) {
    // The mask on the second byte keeps 172.16 to 172.31: 31 & 0xf0 is 16, but 32 & 0xf0 is 32.
    return b[0] == 10 || b[0] == 127 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 169 && b[1] == 254);
  }
  bool mapped = std::all_of(b.begin(), b.begin() + 10, [](uint8_t x) { return x == 0; }) && b[10] == 0xff && b[11] == 0xff;
  if (mapped) {
    p2p::IpPort v4;
    std::copy(b.begin() + 12, b.end(), v4.ip.begin());
    return is_local_address(v4);
  }
  bool loopback = std::all_of(b.begin(), b.begin() + 15, [](uint8_t x) { return x == 0; }) && b[15] == 1;
  // Matches fc00::/7, where the mask lets both fc and fd through, and fe80::/10, where febf passes
  // and fec0 does not.
  return loopback || (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

namespace {

bool is_tailnet(const p2p::IpPort& ip) {
  const auto& b = ip.ip;
  return ip.v6 ? (b[0] == 0xfd && b[1] == 0x7a && b[2] == 0x11 && b[3] == 0x5c && b[4] == 0xa1 && b[5] == 0xe0)
               : (b[0] == 100 && (b[1] & 0xc0) == 64);
}

}  // namespace

std::optional<PathKind> classify_path(const p2p::Multiaddr& address) {
  // The order matters: a relayed address may also contain an IP, and the tailnet IPv6 prefix
  // starts with fd, which is_local_address would accept.
  if (has_circuit(address)) return PathKind::Relayed;
  auto ip = first_ip(address);
  if (!ip) return std::nullopt;
  if (is_tailnet(*ip)) return PathKind::Tailnet;
  return is_local_address(*ip) ? PathKind::LocalNetwork : PathKind::Direct;
}

bool is_lan_address(const p2p::Multiaddr& address) {
  if (has_circuit(address)) return false;
  auto ip = first_ip(address);
  if (!ip || is_tailnet(*ip)) return false;
  // Compares with the subnets this machine has right now, so a private address on some other
  // subnet is not LAN. If the interfaces cannot be read, the answer is no.
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool inside = false;
  for (ifaddrs* i = list; i && !inside; i = i->ifa_next) {
    // The system may list interfaces without an address or netmask.
    if (!i->ifa_addr || !i->ifa_netmask) continue;
    const uint8_t* addr = nullptr;
    const uint8_t* mask = nullptr;
    size_t n = 0;
    if (i->ifa_addr->sa_family == AF_INET && !ip->v6) {
      addr = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr);
      mask = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr);
      n = 4;
    } else if (i->ifa_addr->sa_family == AF_INET6 && ip->v6) {
      addr = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr);
      mask = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(i->ifa_netmask)->sin6_addr);
      n = 16;
    } else {
      continue;
    }
    bool same = true;
    for (size_t k = 0; k < n && same; ++k) same = (addr[k] & mask[k]) == (ip->ip[k] & mask[k]);
    inside = same;
  }
  ::freeifaddrs(list);
  return inside;
}

std::optional<p2p::Multiaddr> ipv6_twin_address(const p2p::Multiaddr& address) {
  auto cs = address.components();
  if (cs.empty() || cs[0].code != p2p::proto::ip4 || cs[0].value != base::Bytes{0, 0, 0, 0}) return std::nullopt;
  cs[0] = p2p::MultiaddrComponent{p2p::proto::ip6, base::Bytes(16, 0)};
  return p2p::Multiaddr::from_components(std::move(cs));
}

// Takes the first well-formed UDP component wherever it stands, while first_ip wants it right
// after the IP.
std::optional<uint16_t> udp_port_of(const p2p::Multiaddr& address) {
  for (const auto& c : address.components())
    if (c.code == p2p::proto::udp && c.value.size() == 2) return static_cast<uint16_t>(c.value[0] << 8 | c.value[1]);
  return std::nullopt;
}

}  // namespace korvane::transport_quic
