// Interface watching inside a private network namespace: an address added to an interface is
// reported by netlink and turns into a new concrete listen address of a host listening on
// 0.0.0.0; removing it expires that address. A listener on one address reports it only while an
// interface holds it, and a listener whose socket the system aborts is reported closed, with
// its connection gone and its port free again. Each case runs in a forked child that owns the
// namespace, so the test process keeps its own network.
#include <p2p/host.hpp>
#include <p2p/interfaces.hpp>

#include "../host_fixture.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <net/if.h>

#include <algorithm>
#include <cstdlib>

namespace p2p {
namespace {

// Runs body in a child inside a new network namespace; the child's exit status is the result.
int in_netns(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWNET) != 0) _exit(77);
    if (std::system("ip link set lo up") != 0) _exit(78);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST(InterfaceWatcher, ReportsAddedAndRemovedAddresses) {
  int rc = in_netns([] {
    asio::io_context io;
    std::vector<AddressChange> seen;
    auto w = InterfaceWatcher::create(io, [&](const AddressChange& c) { seen.push_back(c); });
    if (!w) return 10;
    if (std::system("ip addr add 10.200.0.1/24 dev lo") != 0) return 11;
    auto has = [&](bool added) {
      for (auto& c : seen)
        if (c.added == added && !c.address.v6 && ip_text(c.address) == "10.200.0.1") return true;
      return false;
    };
    if (!test::run_until(io, [&] { return has(true); }, std::chrono::milliseconds(3000))) return 12;
    if (std::system("ip addr del 10.200.0.1/24 dev lo") != 0) return 13;
    if (!test::run_until(io, [&] { return has(false); }, std::chrono::milliseconds(3000))) return 14;
    return 0;
  });
  if (rc == 77) GTEST_SKIP() << "no permission for network namespaces";
  EXPECT_EQ(rc, 0);
}

// A veth pair's link coming up (carrier on both ends) is reported once per end; its going down
// is not, and with no link callback nothing about links is read at all.
TEST(InterfaceWatcher, ReportsLinksThatComeUp) {
  int rc = in_netns([] {
    asio::io_context io;
    std::vector<unsigned> up;
    auto w = InterfaceWatcher::create(io, [](const AddressChange&) {}, [&](const LinkUp& l) { up.push_back(l.interface_index); });
    if (!w) return 10;
    if (std::system("ip link add kvl0 type veth peer name kvl1") != 0) return 11;
    const unsigned a = if_nametoindex("kvl0"), b = if_nametoindex("kvl1");
    if (std::system("ip link set kvl0 up && ip link set kvl1 up") != 0) return 12;
    auto seen = [&](unsigned index) { return std::count(up.begin(), up.end(), index); };
    if (!test::run_until(io, [&] { return seen(a) == 1 && seen(b) == 1; }, std::chrono::milliseconds(3000))) return 13;
    if (std::system("ip link set kvl0 down") != 0) return 14;
    test::run_until(io, [] { return false; }, std::chrono::milliseconds(300));
    if (seen(a) != 1 || seen(b) != 1) return 15;
    if (std::system("ip link set kvl0 up") != 0) return 16;
    if (!test::run_until(io, [&] { return seen(a) == 2 && seen(b) == 2; }, std::chrono::milliseconds(3000))) return 17;
    return 0;
  });
  if (rc == 77) GTEST_SKIP() << "no permission for network namespaces";
  EXPECT_EQ(rc, 0);
}

TEST(InterfaceWatcher, DrivesTheListenAddressesOfAnUnspecifiedListener) {
  int rc = in_netns([] {
    asio::io_context io;
    auto key = Ed25519KeyPair::generate();
    auto host = Host::create(io, std::move(*key));
    if (!host) return 20;
    auto id = (*host)->listen(*Multiaddr::parse("/ip4/0.0.0.0/udp/0/quic-v1"));
    if (!id) return 21;
    uint16_t port = (*host)->bound_address(*id)->quic_address()->port;
    std::string want = "/ip4/10.200.0.2/udp/" + std::to_string(port) + "/quic-v1";
    std::vector<std::string> added, expired;
    (*host)->events().new_listen_address = [&](ListenerId, const Multiaddr& a) { added.push_back(a.to_string()); };
    (*host)->events().expired_listen_address = [&](ListenerId, const Multiaddr& a) { expired.push_back(a.to_string()); };
    auto w = InterfaceWatcher::create(io, [&](const AddressChange&) { (*host)->refresh_interfaces(); });
    if (!w) return 22;
    // At first only loopback is there.
    if (!test::run_until(io, [&] { return !added.empty(); }, std::chrono::milliseconds(2000))) return 23;
    if (std::system("ip addr add 10.200.0.2/24 dev lo") != 0) return 24;
    auto contains = [](const std::vector<std::string>& v, const std::string& s) {
      return std::find(v.begin(), v.end(), s) != v.end();
    };
    if (!test::run_until(io, [&] { return contains(added, want); }, std::chrono::milliseconds(3000))) return 25;
    auto now = (*host)->listen_addresses();
    if (std::none_of(now.begin(), now.end(), [&](const Multiaddr& a) { return a.to_string() == want; })) return 26;
    if (std::system("ip addr del 10.200.0.2/24 dev lo") != 0) return 27;
    if (!test::run_until(io, [&] { return contains(expired, want); }, std::chrono::milliseconds(3000))) return 28;
    return 0;
  });
  if (rc == 77) GTEST_SKIP() << "no permission for network namespaces";
  EXPECT_EQ(rc, 0);
}

TEST(InterfaceWatcher, ListenerOnOneAddressFollowsThatAddress) {
  int rc = in_netns([] {
    if (std::system("ip addr add 10.200.0.3/24 dev lo") != 0) return 30;
    asio::io_context io;
    auto host = Host::create(io, std::move(*Ed25519KeyPair::generate()));
    if (!host) return 31;
    auto id = (*host)->listen(*Multiaddr::parse("/ip4/10.200.0.3/udp/0/quic-v1"));
    if (!id) return 32;
    std::string want = (*host)->bound_address(*id)->to_string();
    int added = 0, expired = 0;
    (*host)->events().new_listen_address = [&](ListenerId, const Multiaddr& a) { added += a.to_string() == want; };
    (*host)->events().expired_listen_address = [&](ListenerId, const Multiaddr& a) { expired += a.to_string() == want; };
    auto w = InterfaceWatcher::create(io, [&](const AddressChange&) { (*host)->refresh_interfaces(); });
    if (!w) return 33;
    if (!test::run_until(io, [&] { return added == 1; }, std::chrono::milliseconds(2000))) return 34;
    if (std::system("ip addr del 10.200.0.3/24 dev lo") != 0) return 35;
    if (!test::run_until(io, [&] { return expired == 1; }, std::chrono::milliseconds(3000))) return 36;
    if (!(*host)->listen_addresses().empty()) return 37;
    if (std::system("ip addr add 10.200.0.3/24 dev lo") != 0) return 38;
    if (!test::run_until(io, [&] { return added == 2; }, std::chrono::milliseconds(3000))) return 39;
    return 0;
  });
  if (rc == 77) GTEST_SKIP() << "no permission for network namespaces";
  EXPECT_EQ(rc, 0);
}

TEST(InterfaceWatcher, AbortedListenerIsReportedClosed) {
  int rc = in_netns([] {
    asio::io_context io;
    auto a = Host::create(io, std::move(*Ed25519KeyPair::generate()));
    auto b = Host::create(io, std::move(*Ed25519KeyPair::generate()));
    if (!a || !b) return 40;
    auto id = (*a)->listen(*Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));
    if (!id || !(*b)->listen(*Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"))) return 41;
    auto bound = *(*a)->bound_address(*id);
    std::optional<ListenerId> closed;
    std::optional<Error> cause;
    (*a)->events().listener_closed = [&](ListenerId l, const Error& e) {
      closed = l;
      cause = e;
    };
    bool dialled = false;
    (*b)->dial(bound.with_peer((*a)->peer_id()), [&](Result<ConnectionInfo> r) { dialled = r.has_value(); });
    if (!test::run_until(io, [&] { return dialled && !(*a)->connections().empty(); }, std::chrono::milliseconds(3000)))
      return 42;
    std::string port = std::to_string(bound.quic_address()->port);
    if (std::system(("ss -K -u -a 'sport = :" + port + "' >/dev/null").c_str()) != 0) return 43;
    if (!test::run_until(io, [&] { return closed.has_value(); }, std::chrono::milliseconds(3000))) return 44;
    if (*closed != *id || cause->kind != P2pError::io_failure) return 45;
    if (!(*a)->connections().empty() || !(*a)->listen_addresses().empty()) return 46;
    // Closing it locally after the fact does nothing, and its port can be taken again.
    (*a)->close_listener(*id);
    if (!(*a)->listen(bound)) return 47;
    return 0;
  });
  if (rc == 77) GTEST_SKIP() << "no permission for network namespaces";
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace p2p
