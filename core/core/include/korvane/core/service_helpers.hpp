// Small operations the services share from the core: this computer's overlay-network address and
// a new capability update record.
#pragma once

#include <korvane/core/deps/identifiers.hpp>
#include <korvane/protocol/application.hpp>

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

// One change of a grant this device gives a peer: the capability, granted or revoked, in the
// direct conversation with the peer.
struct CapabilityChange {
  protocol::Id16 conversation_id{};
  wire::DeviceId grantee{};
  protocol::Capability capability = protocol::Capability::message;
  protocol::CapabilityAction action = protocol::CapabilityAction::grant;
};

inline constexpr uint64_t update_lifetime_ms = 604'800'000;  // 7 days

// The update that carries the change: a fresh version-4 id, the next revision after the stored
// one, created now (wall clock) and expiring seven days later. None when the revision is
// exhausted, the clock is before the epoch or too late for the expiry to fit a signed 64-bit
// value, the conversation id is all zeros, the grantor is the grantee or no id can be drawn.
std::optional<protocol::CapabilityUpdate> new_update(const CapabilityChange& change, const wire::DeviceId& grantor,
                                                     uint64_t stored_revision, const base::Clock& clock,
                                                     base::RandomSource& random);

}  // namespace korvane::capabilities
