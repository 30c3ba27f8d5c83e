// Discovery between two responders in a pair of network namespaces joined by a veth link, made
// by the test itself: each side discovers the other's announced address, and when one side
// stops, the other sees its address expire after the record lifetime. One side's address is
// added only after its service started, so the interface watcher has to pick it up.
#include <p2p/keys.hpp>
#include <p2p/mdns.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace p2p::mdns {
namespace {

bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

bool run_until(asio::io_context& io, const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred() && std::chrono::steady_clock::now() < end) {
    io.restart();
    io.run_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// Two namespaces with a veth pair; side A gets 10.77.0.1/24, side B's address is left to the test.
struct NamespacePair {
  std::string tag = std::to_string(getpid());
  std::string a = "kvmdns" + tag + "a", b = "kvmdns" + tag + "b";
  std::string va = "kma" + tag, vb = "kmb" + tag;
  bool ok = false;

  NamespacePair() {
    ok = sh("ip netns add " + a) && sh("ip netns add " + b) &&
         sh("ip link add " + va + " type veth peer name " + vb) && sh("ip link set " + va + " netns " + a) &&
         sh("ip link set " + vb + " netns " + b) && sh("ip -n " + a + " link set lo up") &&
         sh("ip -n " + b + " link set lo up") && sh("ip -n " + a + " addr add 10.77.0.1/24 dev " + va) &&
         sh("ip -n " + a + " link set " + va + " up") && sh("ip -n " + b + " link set " + vb + " up");
  }
  ~NamespacePair() {
    sh("ip netns del " + a);
    sh("ip netns del " + b);
  }
};

// Runs body in a child process inside the named namespace.
pid_t spawn_in(const std::string& ns, const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) _exit(90);
    close(fd);
    _exit(body());
  }
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

PeerId new_peer() { return PeerId::from_public_key(Ed25519KeyPair::generate().value().public_key()); }

struct Seen {
  std::vector<Event> events;
  bool has(Event::Kind kind, const PeerId& peer, const std::string& addr) const {
    for (const auto& e : events)
      if (e.kind == kind)
        for (const auto& p : e.peers)
          if (p.peer == peer && p.address.to_string() == addr) return true;
    return false;
  }
};

MdnsService::Options short_lifetimes() {
  MdnsService::Options o;
  o.config.ttl = std::chrono::seconds(3);
  o.config.query_interval = std::chrono::seconds(1);
  return o;
}

std::vector<Multiaddr> listening() { return {Multiaddr::parse("/ip4/0.0.0.0/udp/45817/quic-v1").value()}; }

TEST(MdnsNetns, TwoRespondersDiscoverEachOtherAndExpireWhenOneStops) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  NamespacePair ns;
  if (!ns.ok) GTEST_SKIP() << "could not create network namespaces";
  PeerId pa = new_peer(), pb = new_peer();
  const std::string addr_a = "/ip4/10.77.0.1/udp/45817/quic-v1", addr_b = "/ip4/10.77.0.2/udp/45817/quic-v1";

  pid_t a = spawn_in(ns.a, [&] {
    asio::io_context io;
    Seen seen;
    auto svc = MdnsService::create(io, pa, listening, [&](const Event& e) { seen.events.push_back(e); }, short_lifetimes());
    if (!svc) return 10;
    if (!run_until(io, [&] { return seen.has(Event::Kind::discovered, pb, addr_b); }, std::chrono::seconds(15))) return 11;
    if (seen.has(Event::Kind::expired, pb, addr_b)) return 12;
    // B stops a little after it has seen us; its address must then expire.
    if (!run_until(io, [&] { return seen.has(Event::Kind::expired, pb, addr_b); }, std::chrono::seconds(15))) return 13;
    return 0;
  });
  pid_t b = spawn_in(ns.b, [&] {
    asio::io_context io;
    Seen seen;
    auto svc = MdnsService::create(io, pb, listening, [&](const Event& e) { seen.events.push_back(e); }, short_lifetimes());
    if (!svc) return 20;
    if ((*svc)->interface_count() != 0) return 21;
    if (!sh("ip addr add 10.77.0.2/24 dev " + ns.vb)) return 22;
    if (!run_until(io, [&] { return (*svc)->interface_count() == 1; }, std::chrono::seconds(5))) return 23;
    if (!run_until(io, [&] { return seen.has(Event::Kind::discovered, pa, addr_a); }, std::chrono::seconds(15))) return 24;
    run_until(io, [] { return false; }, std::chrono::milliseconds(1500));
    return 0;
  });
  EXPECT_EQ(wait_exit(b), 0);
  EXPECT_EQ(wait_exit(a), 0);
}

}  // namespace
}  // namespace p2p::mdns
