// Local-network endpoints of an inviting device, written "tcp4://" + dotted IPv4 + ":" + port.
#pragma once

#include <base/result.hpp>

#include <array>
#include <cstdint>
#include <functional>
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

// The process-wide address allow-list and socket hook for dialling an inviter: an endpoint whose
// address lies in an allowed network is first dialled on a socket that the hook prepares (a
// platform that must bind or mark its sockets installs one). Without entries every address is
// outside, and without a hook every socket is declined, so every endpoint is dialled plainly.
struct AllowedNetwork {
  std::array<uint8_t, 4> network{};
  uint8_t prefix_length = 0;  // 0 to 32; more than 32 counts as 32
};
void set_address_allow_list(std::vector<AllowedNetwork> entries);
bool address_allowed(const std::array<uint8_t, 4>& address);

enum class HookAnswer : uint8_t { prepared, declined };
// Called with a freshly opened IPv4 TCP socket (non-blocking, close-on-exec), before it connects.
using SocketHook = std::function<HookAnswer(int fd)>;
void install_socket_hook(SocketHook hook);  // an empty hook removes the installed one
HookAnswer apply_socket_hook(int fd);

}  // namespace korvane::pairing_transport
