// Overlay address and capability grant records.
#include <korvane/core/service_helpers.hpp>

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <limits>

namespace korvane::service {

namespace {

bool overlay_interface(const std::string& name) {
  return name == "Tailscale" || name == "tailscale0" || (name.size() >= 3 && name.compare(0, 3, "tun") == 0);
}

bool in_cgnat(const asio::ip::address_v4& a) {
  auto v = a.to_uint();
  return (v & 0xFFC00000u) == 0x64400000u;  // 100.64.0.0/10
}

bool in_overlay_v6(const asio::ip::address_v6& a) {
  static constexpr uint8_t prefix[6] = {0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0};  // fd7a:115c:a1e0::/48
  auto b = a.to_bytes();
  return std::memcmp(b.data(), prefix, sizeof prefix) == 0;
}

}  // namespace

std::optional<asio::ip::address> select_overlay_address(const std::vector<InterfaceAddress>& addresses) {
  for (const auto& a : addresses)
    if (overlay_interface(a.interface_name) && a.address.is_v4() && in_cgnat(a.address.to_v4())) return a.address;
  for (const auto& a : addresses)
    if (overlay_interface(a.interface_name) && a.address.is_v6() && in_overlay_v6(a.address.to_v6())) return a.address;
  return std::nullopt;
}

std::optional<asio::ip::address> overlay_address() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::vector<InterfaceAddress> found;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !i->ifa_name) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sin->sin_addr, 4);
      found.push_back({i->ifa_name, asio::ip::address_v4(b)});
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      found.push_back({i->ifa_name, asio::ip::address_v6(b)});
    }
  }
  freeifaddrs(list);
  return select_overlay_address(found);
}

}  // namespace korvane::service

namespace korvane::capabilities {

std::optional<protocol::CapabilityUpdate> new_update(const CapabilityChange& change, const wire::DeviceId& grantor,
                                                     uint64_t stored_revision, const base::Clock& clock,
                                                     base::RandomSource& random) {
  int64_t wall = clock.now_ms();
  constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
  if (stored_revision == max) return std::nullopt;
  if (wall <= 0) return std::nullopt;
  uint64_t now = static_cast<uint64_t>(wall);
  if (now > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - update_lifetime_ms) return std::nullopt;
  if (change.conversation_id == protocol::Id16{}) return std::nullopt;
  if (grantor == change.grantee) return std::nullopt;
  auto id = base::uuid_v4(random);
  if (!id) return std::nullopt;
  protocol::CapabilityUpdate u;
  u.update_id = *id;
  u.conversation_id = change.conversation_id;
  u.revision = stored_revision + 1;
  u.created_at_ms = now;
  u.expires_at_ms = now + update_lifetime_ms;
  u.grantor = grantor;
  u.grantee = change.grantee;
  u.capability = change.capability;
  u.action = change.action;
  return u;
}

}  // namespace korvane::capabilities
