// Local-network endpoints of an inviting device, written "tcp4://" + dotted IPv4 + ":" + port.
#pragma once

#include <base/result.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::pairing_transport {

struct PairingEndpoint {
  std::array<uint8_t, 4> address{};
  uint16_t port = 0;

  std::string fmt() const;
  friend bool operator==(const PairingEndpoint&, const PairingEndpoint&) = default;
};

enum class EndpointFailure : uint8_t {
  InterfacesUnreadable = 2,  // local_candidates: the interface list cannot be read
  ListRefused = 4,           // parse_endpoints: the list is refused
};
std::string_view error_text(EndpointFailure f);

constexpr size_t kMaxEndpoints = 4;

// Neither 0.0.0.0, 255.255.255.255, loopback, link-local nor multicast.
bool usable_address(const std::array<uint8_t, 4>& address);

// 1 to 4 texts in strictly increasing text order, each in its exact canonical form with a usable
// address and a port other than 0.
base::Result<std::vector<PairingEndpoint>, EndpointFailure> parse_endpoints(const std::vector<std::string>& texts);

// Up to four endpoints on port for this machine's interfaces (up, running, not loopback).
base::Result<std::vector<PairingEndpoint>, EndpointFailure> local_candidates(uint16_t port);

// The choice local_candidates makes from the interface addresses found and the primary address
// (the local address of a socket connected towards a documentation address).
std::vector<PairingEndpoint> choose_candidates(const std::vector<std::array<uint8_t, 4>>& addresses,
                                               std::optional<std::array<uint8_t, 4>> primary, uint16_t port);

}  // namespace korvane::pairing_transport
