// Expiry of a js-libp2p @libp2p/mdns node that stops: it leaves without a goodbye, so our
// responder must keep its addresses for the lifetime its answers carried (@libp2p/mdns announces
// a fixed 120 s) and report them expired then, neither earlier nor at our own 360 s lifetime.
// This takes two minutes, so it runs as a test of its own.
#include <p2p/keys.hpp>
#include <p2p/mdns.hpp>

#include "mdns_js.hpp"

#include <gtest/gtest.h>

#include <set>

namespace p2p::mdns {
namespace {

using namespace test;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr seconds kJsTtl{120};

// One line of text through a pipe, within a time limit.
bool write_line(int fd, const std::string& s) {
  std::string line = s + "\n";
  return write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}
std::optional<std::string> read_line(int fd, milliseconds limit) {
  std::string got;
  auto end = std::chrono::steady_clock::now() + limit;
  while (got.find('\n') == std::string::npos) {
    auto left = std::chrono::ceil<milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char c[256];
    ssize_t n = read(fd, c, sizeof c);
    if (n <= 0) return std::nullopt;
    got.append(c, static_cast<size_t>(n));
  }
  return got.substr(0, got.find('\n'));
}

class MdnsJsExpiry : public JsOnSideB {};

TEST_F(MdnsJsExpiry, AStoppedJsNodeExpiresAfterTheLifetimeItAnnounced) {
  // to_ours: "stopped" once the js node has exited; from_ours: "discovered", then the times
  // (ms after the stop) at which the first and the last of its addresses expired.
  int to_ours[2], from_ours[2];
  ASSERT_EQ(pipe(to_ours), 0);
  ASSERT_EQ(pipe(from_ours), 0);
  PeerId self = PeerId::from_public_key(Ed25519KeyPair::generate().value().public_key());
  pid_t ours = spawn_in(ns->a, [&] {
    close(to_ours[1]);
    close(from_ours[0]);
    asio::io_context io;
    std::set<std::string> known;  // the js node's addresses not yet expired
    size_t discovered = 0;
    std::optional<std::chrono::steady_clock::time_point> stopped, first_gone, last_gone;
    MdnsService::Options o;
    o.config.query_interval = seconds(1);
    auto svc = MdnsService::create(
        io, self, [] { return std::vector<Multiaddr>{Multiaddr::parse("/ip4/0.0.0.0/udp/45817/quic-v1").value()}; },
        [&](const Event& e) {
          for (const auto& p : e.peers) {
            if (p.peer != js_peer) continue;
            if (e.kind == Event::Kind::discovered) {
              known.insert(p.address.to_string());
              ++discovered;
            } else if (e.kind == Event::Kind::expired) {
              known.erase(p.address.to_string());
              auto now = std::chrono::steady_clock::now();
              if (!first_gone) first_gone = now;
              if (known.empty()) last_gone = now;
            }
          }
        },
        o);
    if (!svc) return 10;
    if (!run_until(io, [&] { return discovered > 0; }, seconds(20))) return 11;
    // Let a few answers of the js node refresh what we have, then have it stop.
    run_until(io, [] { return false; }, seconds(2));
    if (!write_line(from_ours[1], "discovered")) return 12;
    if (!run_until(io, [&] {
          if (first_gone) return true;
          pollfd p{to_ours[0], POLLIN, 0};
          return poll(&p, 1, 0) > 0;
        }, seconds(20)) || first_gone)
      return 13;
    stopped = std::chrono::steady_clock::now();
    if (!run_until(io, [&] { return last_gone.has_value(); }, kJsTtl + seconds(15))) return 14;
    auto ms = [&](auto t) { return std::to_string(std::chrono::duration_cast<milliseconds>(t - *stopped).count()); };
    if (!write_line(from_ours[1], ms(*first_gone) + " " + ms(*last_gone))) return 15;
    return 0;
  });
  close(to_ours[0]);
  close(from_ours[1]);

  auto discovered = read_line(from_ours[0], seconds(30));
  EXPECT_EQ(discovered.value_or("nothing"), "discovered");
  js.stop();
  ASSERT_TRUE(write_line(to_ours[1], "stopped"));
  auto times = read_line(from_ours[0], kJsTtl + seconds(25));
  EXPECT_EQ(wait_exit(ours), 0);
  close(to_ours[1]);
  close(from_ours[0]);
  ASSERT_TRUE(times) << "the stopped js node never expired";
  long first = 0, last = 0;
  ASSERT_EQ(std::sscanf(times->c_str(), "%ld %ld", &first, &last), 2) << *times;
  // The last answer arrived less than about a second before the stop (the js node answers our
  // queries every second), so its addresses expire within a few seconds of its lifetime.
  EXPECT_GE(first, (kJsTtl - seconds(5)) / milliseconds(1)) << *times;
  EXPECT_LE(last, (kJsTtl + seconds(5)) / milliseconds(1)) << *times;
}

}  // namespace
}  // namespace p2p::mdns
