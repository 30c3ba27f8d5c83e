// Small operations the services share from the core: this computer's overlay-network address and
// a new capability grant record.
#pragma once

#include <korvane/core/deps/identifiers.hpp>

#include <base/clock.hpp>
#include <base/random.hpp>

#include <asio/ip/address.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvane::service {

struct InterfaceAddress {
  std::string interface_name;
  asio::ip::address address;
};

// The overlay address among the listed ones: interfaces named exactly "Tailscale" or
// "tailscale0", or beginning with "tun"; the first IPv4 address in 100.64.0.0/10, else the first
// IPv6 address in fd7a:115c:a1e0::/48.
std::optional<asio::ip::address> select_overlay_address(const std::vector<InterfaceAddress>& addresses);

// The same over the machine's interfaces (getifaddrs); none when listing fails.
std::optional<asio::ip::address> overlay_address();

}  // namespace korvane::service

namespace korvane::capabilities {

// The capability state of one peer, as far as a new grant needs it.
struct CapabilityState {
  wire::DeviceId peer;
  std::array<uint8_t, 2> flags{};
};

struct CapabilityUpdate {
  base::Uuid update_id{};
  std::vector<uint8_t> capabilities;
  uint64_t revision = 0;
  uint64_t created_at_ms = 0;
  uint64_t expires_at_ms = 0;
  wire::DeviceId granted_by;
  wire::DeviceId peer;
  std::array<uint8_t, 2> flags{};
};

inline constexpr uint64_t update_lifetime_ms = 604'800'000;  // 7 days

std::optional<CapabilityUpdate> new_update(const CapabilityState& state, const std::vector<uint8_t>& capabilities,
                                           const wire::DeviceId& granted_by, uint64_t previous_revision,
                                           const base::Clock& clock, base::RandomSource& random);

}  // namespace korvane::capabilities
