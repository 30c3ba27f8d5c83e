// Conversions between a device's identity and the peer id the peer-to-peer node knows it by, the
// two lookup tables of the trusted devices, and the classification of a connection's path.
#pragma once

#include <korvane/identity/identity.hpp>
#include <korvane/transport_quic/error.hpp>

#include <p2p/multiaddr.hpp>
#include <p2p/peer_id.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace korvane::transport_quic {

using DeviceId = identity::DeviceId;
using IdentityKey = identity::PublicKey;

// The path a live connection runs over.
enum class PathKind : uint8_t { LocalNetwork = 0, Tailnet = 1, Direct = 2, Relayed = 3 };

struct TrustedDevice {
  IdentityKey key{};
  DeviceId device{};
};

struct PeerTables {
  std::map<DeviceId, p2p::PeerId> device_peers;
  std::map<p2p::PeerId, DeviceId> peer_devices;
};

// The peer id of an Ed25519 identity key; UnknownPeer when the bytes are not a valid key.
TransportResult<p2p::PeerId> peer_id_from_identity_key(const IdentityKey& key);
// The Ed25519 key that a peer id inlines, and its DeviceId: the id must be an identity multihash
// of at most 64 bytes holding an Ed25519 key whose own peer id is this one.
TransportResult<std::pair<IdentityKey, DeviceId>> peer_id_from_encoded_key(const p2p::PeerId& peer);
// The Ed25519 key inside an identity-derived peer id, when the id inlines one.
std::optional<IdentityKey> identity_from_peer_id(const p2p::PeerId& peer);

// Both tables from the trusted devices, in list order. A device id that is not the one derived
// from its key, an invalid key, or a repeated device or peer fails with UnknownPeer.
TransportResult<PeerTables> build_peer_table(const std::vector<TrustedDevice>& devices);

// Loopback, private, link-local and unique-local addresses.
bool is_local_address(const p2p::IpPort& ip);
// Relayed for a circuit address, else by the first IP component: Tailnet, LocalNetwork or
// Direct; none without an IP component.
std::optional<PathKind> classify_path(const p2p::Multiaddr& address);
// The first IP component of an address (port 0 when it has no UDP port).
std::optional<p2p::IpPort> first_ip(const p2p::Multiaddr& address);
bool has_circuit(const p2p::Multiaddr& address);

// Whether the address is directly reachable on one of this machine's networks: no circuit, not
// a Tailnet address, and inside the subnet of a local interface (loopback included). The
// interface list is read afresh on every call; an unreadable list answers false.
bool is_lan_address(const p2p::Multiaddr& address);
// The same address on the IPv6 unspecified address when it starts with 0.0.0.0.
std::optional<p2p::Multiaddr> ipv6_twin_address(const p2p::Multiaddr& address);
// The port of the first UDP component.
std::optional<uint16_t> udp_port_of(const p2p::Multiaddr& address);

}  // namespace korvane::transport_quic
