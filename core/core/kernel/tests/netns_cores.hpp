// Two cores, each in a network namespace of its own (its context runs only inside it, see
// CoreOnComponents::netns), in one of two layouts:
//
//   relayed: the only way between them runs through a js-libp2p circuit relay
//            (tests/peers/p2p/relay.mjs) in a middle namespace that forwards nothing:
//              core a: eth0 10.61.1.2 ── ra 10.61.1.1 ┐
//                                                     ├─ middle: the relay listens on both
//              core b: eth0 10.61.2.2 ── rb 10.61.2.1 ┘
//   linked:  a veth pair joins them, a local network of two:
//              core a: eth0 10.62.0.1 ── eth0 10.62.0.2: core b
//
// On the relayed layout each core's transport is pointed at the relay and allowed to reach the
// peer through it, as a stored account would allow it; the presence service, whose account sync
// takes that permission back from a core without an account, is switched off there. Needs root;
// the namespaces go with the fixture, and leftovers of a test process that died are removed when
// the next one is made.
#pragma once

#include "kernel_cores.hpp"

#include "../../../../lib/p2p/tests/integration/js_netns.hpp"
#include "../../../../lib/p2p/tests/integration/nat_netns.hpp"

#include <korvane/live_stream/transport_links.hpp>
#include <korvane/transport_quic/transport.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>

namespace korvane::kernel::testing {

class CoreSites {
 public:
  enum class Layout { relayed, linked };
  static constexpr uint16_t kRelayPort = 4101;

  explicit CoreSites(Layout layout) : layout_(layout) {
    namespace nt = p2p::nat_test;
    home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    nt::remove_stale_namespaces();
    static std::atomic<int> serial{0};
    const std::string base = std::string(nt::kPrefix) + std::to_string(getpid()) + "s" + std::to_string(serial++);
    sides_[0] = base + "ca";
    sides_[1] = base + "cb";
    for (const auto& ns : sides_)
      if (!step("ip netns add " + ns) || !step("ip -n " + ns + " link set lo up")) return;
    if (layout == Layout::relayed ? !build_relayed(base + "m") : !build_linked()) return;
    for (int side = 0; side < 2; ++side) {
      fds_[side] = open(("/var/run/netns/" + sides_[side]).c_str(), O_RDONLY | O_CLOEXEC);
      if (fds_[side] < 0) {
        failed_ = "open the namespace " + sides_[side];
        return;
      }
    }
    ok_ = true;
  }
  // The thread goes back to the namespace it came from, which outlives the fixture's.
  ~CoreSites() {
    relay_.reset();
    if (home_ >= 0) {
      (void)setns(home_, CLONE_NEWNET);
      close(home_);
    }
    for (int fd : fds_)
      if (fd >= 0) close(fd);
    for (const auto& ns : {sides_[0], sides_[1], middle_})
      if (!ns.empty()) p2p::nat_test::sh("ip netns del " + ns);
  }
  CoreSites(const CoreSites&) = delete;
  CoreSites& operator=(const CoreSites&) = delete;

  bool ok() const { return ok_; }
  // The set-up step that failed.
  const std::string& failed() const { return failed_; }
  Layout layout() const { return layout_; }
  // The namespace of side 0 or 1, for `ip netns exec`.
  const std::string& name(int side) const { return sides_[side]; }

  // Puts a core on side 0 or 1; before its start().
  void place(CoreOnComponents& c, int side) const { c.netns = fds_[side]; }

  // Relayed layout: points the core's transport at the relay (by the relay's address on the
  // core's side) and lets it reach `peer` through it. Changes nothing when it is set already.
  void use_relay(CoreOnComponents& c, int side, const protocol::DeviceId& peer) const {
    auto runtime = c.reach ? c.reach->transport() : nullptr;
    if (!runtime || !relay_) return;
    transport_quic::RelayConfig config{{*p2p::Multiaddr::parse(relay_address(side))}, relay_peer_};
    (void)runtime->handle.configure_relay(std::move(config));
    (void)runtime->handle.set_network_preference({peer}, true);
  }

 private:
  static std::string relay_address(int side) {
    return "/ip4/10.61." + std::to_string(side + 1) + ".1/udp/" + std::to_string(kRelayPort) + "/quic-v1";
  }
  bool step(const std::string& cmd) {
    if (p2p::nat_test::sh(cmd)) return true;
    failed_ = cmd;
    return false;
  }
  bool build_relayed(const std::string& middle) {
    middle_ = middle;
    if (!step("ip netns add " + middle_) || !step("ip -n " + middle_ + " link set lo up") ||
        !step("ip netns exec " + middle_ + " sysctl -qw net.ipv4.ip_forward=0"))
      return false;
    for (int side = 0; side < 2; ++side) {
      const std::string ns = sides_[side], net = "10.61." + std::to_string(side + 1) + ".";
      const std::string far = side == 0 ? "ra" : "rb";
      if (!step("ip -n " + ns + " link add eth0 type veth peer name " + far + " netns " + middle_) ||
          !step("ip -n " + ns + " addr add " + net + "2/24 dev eth0") || !step("ip -n " + ns + " link set eth0 up") ||
          !step("ip -n " + middle_ + " addr add " + net + "1/24 dev " + far) ||
          !step("ip -n " + middle_ + " link set " + far + " up"))
        return false;
    }
    nlohmann::json listen = nlohmann::json::array({relay_address(0), relay_address(1)});
    relay_.emplace(middle_, nlohmann::json{{"role", "relay"}, {"relayListen", listen}});
    if (!relay_->ok()) {
      failed_ = "the js relay did not start";
      return false;
    }
    relay_peer_ = *p2p::PeerId::parse(relay_->peer());
    return true;
  }
  bool build_linked() {
    return step("ip -n " + sides_[0] + " link add eth0 type veth peer name eth0 netns " + sides_[1]) &&
           step("ip -n " + sides_[0] + " addr add 10.62.0.1/24 dev eth0") &&
           step("ip -n " + sides_[1] + " addr add 10.62.0.2/24 dev eth0") &&
           step("ip -n " + sides_[0] + " link set eth0 up") && step("ip -n " + sides_[1] + " link set eth0 up");
  }

  Layout layout_;
  std::string middle_, sides_[2];
  int fds_[2] = {-1, -1};
  int home_ = -1;  // the creating thread's own namespace
  std::optional<p2p::nat_test::JsNode> relay_;
  p2p::PeerId relay_peer_;
  bool ok_ = false;
  std::string failed_;
};

// The path kind of the core's connection to the peer as the services read it (0: local network;
// 3: relayed; 4: the transport lists no connection to it). Runs the core's context alone until
// answered.
inline uint8_t path_kind(CoreOnComponents& c, const protocol::DeviceId& peer) {
  auto runtime = c.reach ? c.reach->transport() : nullptr;
  if (!runtime) return 4;
  std::atomic<int> kind{-1};
  asio::co_spawn(
      c.io, [runtime, peer, &kind]() -> asio::awaitable<void> { kind = co_await live_stream::peer_path_kind(runtime->handle, peer); },
      asio::detached);
  c.enter();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (kind < 0 && std::chrono::steady_clock::now() < end) c.io.run_for(std::chrono::milliseconds(5));
  return kind < 0 ? 4 : uint8_t(kind.load());
}

// Starts both seeded cores on their sides and runs them (in turns of `slice`) until their direct
// conversation is established and each lists the other on the layout's path: relayed (3), with
// the relay set on each about once a second (the settings the kernel pushes once its outbox runs
// may come after the first setting and take the permission back), or the local network (0).
// Empty on success, else what failed.
template <class C>
std::string start_on_sites(const CoreSites& sites, C& a, C& b, const protocol::DeviceId (&ids)[2],
                           std::chrono::milliseconds slice = std::chrono::milliseconds(20)) {
  const bool relayed = sites.layout() == CoreSites::Layout::relayed;
  C* cores[2] = {&a, &b};
  for (int side = 0; side < 2; ++side) {
    sites.place(*cores[side], side);
    cores[side]->start();
    cores[side]->send(core::cmd::Initialize{});
    if (relayed) cores[side]->send(core::cmd::SetServiceEnabled{supervisor::ServiceKind::presence, false});
  }
  const uint8_t kind = relayed ? 3 : 0;
  auto established = [](C& c) {
    return cli(c.dir.db(), "SELECT count(*) FROM direct_conversations WHERE setup_state = 2;") == "1\n";
  };
  int turns = 0;
  const int per_second = int(std::max<int64_t>(1, std::chrono::milliseconds(1000) / (slice * 2)));
  bool up = run_both(a, b, std::chrono::seconds(120), [&] {
    if (++turns % per_second != 0) return false;
    if (relayed)
      for (int side = 0; side < 2; ++side) sites.use_relay(*cores[side], side, ids[1 - side]);
    return established(a) && established(b) && path_kind(a, ids[1]) == kind && path_kind(b, ids[0]) == kind;
  }, slice);
  if (up) return "";
  return "not established on the path wanted: paths " + std::to_string(path_kind(a, ids[1])) + " " +
         std::to_string(path_kind(b, ids[0])) + ", conversations " +
         cli(a.dir.db(), "SELECT setup_state FROM direct_conversations;") +
         cli(b.dir.db(), "SELECT setup_state FROM direct_conversations;");
}

}  // namespace korvane::kernel::testing
