// A js-libp2p node with mDNS (tests/peers/mdns/peer.mjs) started inside a network namespace,
// its JSON lines read from stdout.
#pragma once

#include "../integration/mdns_netns.hpp"

#include <p2p/peer_id.hpp>

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>

#include <optional>
#include <regex>
#include <string>

namespace p2p::mdns::test {

// The js node sends through the routing table, so side b, where it runs, gets an address and a
// route for multicast.
inline bool prepare_js_side(const NamespacePair& ns) {
  return ns.ok && sh("ip -n " + ns.b + " addr add 10.77.0.2/24 dev " + ns.vb) &&
         sh("ip -n " + ns.b + " route add 224.0.0.0/4 dev " + ns.vb);
}

// A js node started inside a namespace, its stdout read line by line.
struct JsNode {
  pid_t pid = -1;
  int out = -1, in = -1;
  std::string pending;

  bool start(const std::string& ns) {
    int o[2], i[2];
    if (pipe(o) != 0 || pipe(i) != 0) return false;
    pid = spawn_in(ns, [&] {
      dup2(o[1], 1);
      dup2(i[0], 0);
      close(o[0]);
      close(i[1]);
      std::string script = std::string(KORVANE_PEERS_DIR) + "/mdns/peer.mjs";
      execl(KORVANE_NODE, KORVANE_NODE, script.c_str(), static_cast<char*>(nullptr));
      return 91;
    });
    close(o[1]);
    close(i[0]);
    out = o[0];
    in = i[1];
    return pid > 0;
  }

  // Starts the node and waits for its "ready" line; its peer id, or nullopt when it did not start.
  std::optional<PeerId> start_ready(const std::string& ns) {
    if (!start(ns)) return std::nullopt;
    auto ready = line_with("\"ready\"", std::chrono::seconds(20));
    std::smatch m;
    if (!ready || !std::regex_search(*ready, m, std::regex("\"peer\":\"([1-9A-HJ-NP-Za-km-z]+)\""))) return std::nullopt;
    auto peer = PeerId::parse(m[1].str());
    if (!peer) return std::nullopt;
    return *peer;
  }

  // The next line that contains `needle`, within the time limit.
  std::optional<std::string> line_with(const std::string& needle, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (line.find(needle) != std::string::npos) return line;
      }
      auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = read(out, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      pending.append(buf, static_cast<size_t>(n));
    }
  }

  // Closing stdin asks the node to stop; returns once it has exited (killed after 5 s).
  void stop() {
    if (in >= 0) close(in);
    in = -1;
    if (pid > 0) {
      for (int i = 0; i < 50; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
          pid = -1;
          break;
        }
        usleep(100'000);
      }
      if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
      }
    }
  }

  ~JsNode() {
    stop();
    if (out >= 0) close(out);
  }
};

// A test that runs with the namespace pair and the js node started on side b; skipped without
// root or namespaces.
class JsOnSideB : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    ns.emplace();
    if (!prepare_js_side(*ns)) GTEST_SKIP() << "could not create network namespaces";
    auto id = js.start_ready(ns->b);
    ASSERT_TRUE(id) << "js node did not start";
    js_peer = *id;
  }

  std::optional<NamespacePair> ns;
  JsNode js;  // goes before the namespaces do
  PeerId js_peer;
};

}  // namespace p2p::mdns::test
