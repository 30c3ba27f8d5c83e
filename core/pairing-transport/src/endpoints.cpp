/*
 * Reads and prints endpoint texts, picks which of this machine's addresses to offer, and holds the
 * process-wide dialling settings. parse_endpoints and choose_candidates share the usable-address
 * test and the order of the printed text, so a non-empty choice is a list that parse_endpoints
 * accepts. local_candidates only gathers interface addresses and the primary address;
 * choose_candidates does the filtering and the cut to four. The allow-list and the socket hook
 * share one mutex and play no part in parsing or choosing.
 */
#include <korvane/pairing-transport/endpoints.hpp>

#include <arpa/inet.h>
#include <cerrno>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace korvane::pairing_transport {

namespace {

constexpr std::string_view kScheme = "tcp4://";

// A decimal number without leading zeros, at most max.
std::optional<uint32_t> parse_decimal(std::string_view s, uint32_t max) {
  // Five digits at most keep v at or below 99999, so the sum below cannot overflow before it is
  // compared with max. A lone "0" passes, "05" does not.
  if (s.empty() || s.size() > 5 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint32_t(c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

std::optional<PairingEndpoint> parse_one(std::string_view text) {
  if (text.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  std::string_view rest = text.substr(kScheme.size());
  PairingEndpoint ep;
  // Each round takes the text up to the next separator: a dot after the first three octets, a
  // colon after the fourth. In "10.0.0.1.2:5" the fourth piece is "1.2", which parse_decimal
  // refuses.
  for (int i = 0; i < 4; ++i) {
    const char sep = i < 3 ? '.' : ':';
    auto at = rest.find(sep);
    if (at == std::string_view::npos) return std::nullopt;
    auto octet = parse_decimal(rest.substr(0, at), 255);
    if (!octet) return std::nullopt;
    ep.address[i] = uint8_t(*octet);
    rest = rest.substr(at + 1);
  }
  // Everything after the colon must be the port, so trailing characters such as "5/" fail here.
  auto port = parse_decimal(rest, 65535);
  if (!port) return std::nullopt;
  ep.port = uint16_t(*port);
  // Printing must give back exactly the text (no other form of the same endpoint).
  if (ep.fmt() != text) return std::nullopt;
  return ep;
}

bool by_text(const PairingEndpoint& a, const PairingEndpoint& b) { return a.fmt() < b.fmt(); }

}  // namespace

std::string_view error_text(EndpointFailure f) {
  switch (f) {
    case EndpointFailure::InterfacesUnreadable: return "network interfaces cannot be read";
    case EndpointFailure::ListRefused: return "pairing endpoint list refused";
  }
  return "pairing endpoint failure";
}

std::string PairingEndpoint::fmt() const {
  std::string out(kScheme);
  for (int i = 0; i < 4; ++i) {
    out += std::to_string(address[i]);
    out += i < 3 ? '.' : ':';
  }
  out += std::to_string(port);
  return out;
}

bool usable_address(const std::array<uint8_t, 4>& a) {
  const bool all_zero = a == std::array<uint8_t, 4>{0, 0, 0, 0};
  const bool broadcast = a == std::array<uint8_t, 4>{255, 255, 255, 255};
  const bool loopback = a[0] == 127;
  const bool link_local = a[0] == 169 && a[1] == 254;
  // The top four bits select first octets 224 to 239: 239 & 0xf0 is 224, while 240 & 0xf0 is 240.
  const bool multicast = (a[0] & 0xf0) == 224;
  return !(all_zero || broadcast || loopback || link_local || multicast);
}

base::Result<std::vector<PairingEndpoint>, EndpointFailure> parse_endpoints(const std::vector<std::string>& texts) {
  if (texts.empty() || texts.size() > kMaxEndpoints) return base::unexpected(EndpointFailure::ListRefused);
  std::vector<PairingEndpoint> out;
  for (size_t i = 0; i < texts.size(); ++i) {
    // The strict comparison refuses repeated texts as well as wrong order.
    if (i > 0 && !(texts[i - 1] < texts[i])) return base::unexpected(EndpointFailure::ListRefused);
    auto ep = parse_one(texts[i]);
    if (!ep || !usable_address(ep->address) || ep->port == 0) return base::unexpected(EndpointFailure::ListRefused);
    out.push_back(*ep);
  }
  return out;
}

std::vector<PairingEndpoint> choose_candidates(const std::vector<std::array<uint8_t, 4>>& addresses,
                                               std::optional<std::array<uint8_t, 4>> primary, uint16_t port) {
  std::vector<PairingEndpoint> all;
  if (port == 0) return all;
  for (const auto& a : addresses)
    if (usable_address(a)) all.push_back({a, port});
  std::sort(all.begin(), all.end(), by_text);
  // unique drops only neighbouring duplicates. The sort has put them side by side, because equal
  // endpoints print the same text.
  all.erase(std::unique(all.begin(), all.end()), all.end());
  if (all.size() <= kMaxEndpoints) return all;
  if (primary && usable_address(*primary)) {
    const PairingEndpoint p{*primary, port};
    // The primary address only gets a place if it was also found on an interface; it is never
    // added from outside the list.
    if (std::find(all.begin(), all.end(), p) != all.end()) {
      std::vector<PairingEndpoint> out;
      for (const auto& e : all) {
        // Stopping at three leaves the last place for p, which is skipped in the loop so that it
        // cannot appear twice.
        if (out.size() == kMaxEndpoints - 1) break;
        if (!(e == p)) out.push_back(e);
      }
      out.push_back(p);
      // p was appended at the end and may belong earlier, so the order has to be restored.
      std::sort(out.begin(), out.end(), by_text);
      return out;
    }
  }
  all.resize(kMaxEndpoints);
  return all;
}

namespace {

// The local address of a UDP socket connected towards 192.0.2.1:9; nothing is sent.
std::optional<std::array<uint8_t, 4>> primary_address() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::array<uint8_t, 4>> out;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(9);
  remote.sin_addr.s_addr = htonl(0xC0000201);  // 192.0.2.1
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  if (rc == 0) {
    do {
      // Connecting a UDP socket makes the system choose a route and with it a local address, which
      // getsockname then reads.
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
    } while (rc != 0 && errno == EINTR);
  }
  socklen_t len = sizeof local;
  if (rc == 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET) {
    std::array<uint8_t, 4> a;
    // The socket address is in network byte order, so a plain copy puts the first octet in a[0].
    std::memcpy(a.data(), &local.sin_addr.s_addr, 4);
    if (usable_address(a)) out = a;
  }
  ::close(fd);
  return out;
}

}  // namespace

base::Result<std::vector<PairingEndpoint>, EndpointFailure> local_candidates(uint16_t port) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return base::unexpected(EndpointFailure::InterfacesUnreadable);
  std::vector<std::array<uint8_t, 4>> addresses;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface entry may carry no address at all, so the pointer is tested before its family
    // is read.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    const unsigned flags = i->ifa_flags;
    if (!(flags & IFF_UP) || !(flags & IFF_RUNNING) || (flags & IFF_LOOPBACK)) continue;
    std::array<uint8_t, 4> a;
    std::memcpy(a.data(), &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr, 4);
    addresses.push_back(a);
  }
  ::freeifaddrs(list);
  return choose_candidates(addresses, primary_address(), port);
}

namespace {

// Guards both g_allowed and g_hook, which may be set and read from different threads.
std::mutex g_dial_mutex;
std::vector<AllowedNetwork> g_allowed;
SocketHook g_hook;

// The first octet becomes the most significant byte, so a prefix mask covers the leading octets.
uint32_t host_order(const std::array<uint8_t, 4>& a) {
  return uint32_t(a[0]) << 24 | uint32_t(a[1]) << 16 | uint32_t(a[2]) << 8 | uint32_t(a[3]);
}

}  // namespace

void set_address_allow_list(std::vector<AllowedNetwork> entries) {
  std::lock_guard lock(g_dial_mutex);
  g_allowed = std::move(entries);
}

bool address_allowed(const std::array<uint8_t, 4>& address) {
  std::lock_guard lock(g_dial_mutex);
  const uint32_t a = host_order(address);
  return std::any_of(g_allowed.begin(), g_allowed.end(), [a](const AllowedNetwork& n) {
    const unsigned bits = std::min<unsigned>(n.prefix_length, 32);
    // Shifting a 32-bit value by 32 is undefined, so a prefix of 0 gets its mask directly. A
    // prefix of 12 gives 0xfff00000.
    const uint32_t mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
    // The entry is masked too, so host bits set in its network address make no difference.
    return (a & mask) == (host_order(n.network) & mask);
  });
}

void install_socket_hook(SocketHook hook) {
  std::lock_guard lock(g_dial_mutex);
  g_hook = std::move(hook);
}

HookAnswer apply_socket_hook(int fd) {
  SocketHook hook;
  {
    std::lock_guard lock(g_dial_mutex);
    // The hook is copied under the lock and called after its release, so it may itself call the
    // functions that take this mutex. A call already under way can therefore still run a hook that
    // has just been replaced.
    hook = g_hook;
  }
  return hook ? hook(fd) : HookAnswer::declined;
}

}  // namespace korvane::pairing_transport
