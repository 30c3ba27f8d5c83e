// Multiaddresses: self-describing network addresses, a sequence of (protocol code, value)
// components, in binary and text form.
#pragma once

#include <p2p/error.hpp>
#include <p2p/peer_id.hpp>

#include <base/bytes.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace p2p {

namespace proto {
constexpr uint64_t ip4 = 4;
constexpr uint64_t tcp = 6;
constexpr uint64_t udp = 273;
constexpr uint64_t ip6 = 41;
constexpr uint64_t dns = 53;
constexpr uint64_t dns4 = 54;
constexpr uint64_t dns6 = 55;
constexpr uint64_t dnsaddr = 56;
constexpr uint64_t p2p = 421;
constexpr uint64_t quic = 460;
constexpr uint64_t quic_v1 = 461;
constexpr uint64_t p2p_circuit = 290;
}  // namespace proto

// Largest binary multiaddress accepted.
constexpr size_t kMaxMultiaddrSize = 1024;

struct MultiaddrComponent {
  uint64_t code = 0;
  base::Bytes value;  // binary value (empty for protocols without one)
  friend bool operator==(const MultiaddrComponent&, const MultiaddrComponent&) = default;
};

// An IP address and UDP port taken from a multiaddress.
struct IpPort {
  bool v6 = false;
  std::array<uint8_t, 16> ip{};  // IPv4 uses the first 4 bytes
  uint16_t port = 0;
  friend bool operator==(const IpPort&, const IpPort&) = default;
};

class Multiaddr {
 public:
  Multiaddr() = default;

  // Binary form; refuses unknown protocols, bad values and trailing bytes.
  static Result<Multiaddr> decode(base::ByteView bytes);
  // Text form such as "/ip4/127.0.0.1/udp/4001/quic-v1/p2p/12D3Koo…".
  static Result<Multiaddr> parse(std::string_view text);

  static Multiaddr from_components(std::vector<MultiaddrComponent> components);
  // /ip4|ip6/<ip>/udp/<port>/quic-v1
  static Multiaddr quic(const IpPort& address);

  base::Bytes encode() const;
  std::string to_string() const;

  const std::vector<MultiaddrComponent>& components() const { return components_; }
  bool empty() const { return components_.empty(); }

  // Appends a component (or all components of another address).
  Multiaddr with(uint64_t code, base::ByteView value = {}) const;
  Multiaddr with_peer(const PeerId& peer) const { return with(proto::p2p, peer.bytes()); }
  Multiaddr concat(const Multiaddr& tail) const;

  // The peer id of a final /p2p component, when present.
  std::optional<PeerId> peer_id() const;
  // The address without a final /p2p component.
  Multiaddr without_peer_id() const;
  // /ip4|ip6/<ip>/udp/<port>/quic-v1[/p2p/<id>] gives the IP and port.
  std::optional<IpPort> quic_address() const;

  friend bool operator==(const Multiaddr&, const Multiaddr&) = default;
  friend auto operator<=>(const Multiaddr& a, const Multiaddr& b) { return a.encode() <=> b.encode(); }

 private:
  std::vector<MultiaddrComponent> components_;
};

// Text of an IP address (dotted quad or RFC 5952 IPv6).
std::string ip_text(const IpPort& address);

}  // namespace p2p
