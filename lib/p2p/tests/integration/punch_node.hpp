// One of our nodes for the hole-punching tests that go through a relay: a host on its own thread
// inside a namespace, with identify and (when switched on) the hole-punching service, which
// notes its outcomes and whether it holds a reservation on a relay.
#pragma once

#include <p2p/dcutr.hpp>
#include <p2p/host.hpp>
#include <p2p/identify.hpp>

#include "nat_netns.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace p2p::nat_test {

inline Multiaddr quic_at(const char* ip, uint16_t port) {
  return *Multiaddr::parse(std::string("/ip4/") + ip + "/udp/" + std::to_string(port) + "/quic-v1");
}

// Polls from the test thread (pred may call into the nodes' threads).
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

struct PunchNode {
  NsThread thread;
  std::unique_ptr<Host> host;
  std::unique_ptr<Identify> identify;
  std::unique_ptr<dcutr::Service> service;
  std::vector<dcutr::Outcome> outcomes;
  bool reserved = false;
  std::string lost_reservation;
  PeerId id;

  PunchNode(const std::string& ns, const Multiaddr& listen, bool hole_punching) : thread(ns) {
    if (!thread.ok()) return;
    thread.call([&] {
      auto key = Ed25519KeyPair::generate();
      if (!key) return;
      auto h = Host::create(thread.io(), std::move(*key));
      if (!h || !(*h)->listen(listen)) return;
      auto idf = Identify::create(**h);
      if (!idf) return;
      identify = std::move(*idf);
      if (hole_punching) {
        auto svc = dcutr::Service::create(**h, {}, identify.get());
        if (!svc) return;
        service = std::move(*svc);
        service->on_outcome([this](const dcutr::Outcome& o) { outcomes.push_back(o); });
      }
      (*h)->events().new_listen_address = [this](ListenerId, const Multiaddr& a) {
        for (const auto& c : a.components())
          if (c.code == proto::p2p_circuit) reserved = true;
      };
      (*h)->events().listener_closed = [this](ListenerId, const Error& e) { lost_reservation = e.message(); };
      host = std::move(*h);
      id = host->peer_id();
    });
  }
  ~PunchNode() {
    if (thread.ok()) thread.call([&] {
      service.reset();
      identify.reset();
      host.reset();
    });
    thread.stop();
  }
  PunchNode(const PunchNode&) = delete;
  PunchNode& operator=(const PunchNode&) = delete;

  bool ok() const { return host != nullptr; }

  // Listens on a relay's circuit address ("<relay>/p2p/R/p2p-circuit") until the relay accepted
  // the reservation.
  ::testing::AssertionResult reserve(const Multiaddr& circuit) {
    auto r = thread.call([&] { return host->listen(circuit); });
    if (!r) return ::testing::AssertionFailure() << r.error().message();
    if (!thread.wait_for([&] { return reserved || !lost_reservation.empty(); }, std::chrono::seconds(10)) ||
        !thread.call([&] { return reserved; }))
      return ::testing::AssertionFailure() << "no reservation: " << thread.call([&] { return lost_reservation; });
    return ::testing::AssertionSuccess();
  }

  // Dials and waits for the outcome; nullopt when none came within ten seconds.
  std::optional<Result<ConnectionInfo>> dial(const Multiaddr& to) {
    auto dialled = std::make_shared<std::optional<Result<ConnectionInfo>>>();
    thread.call([&] { host->dial(to, [dialled](Result<ConnectionInfo> r) { *dialled = std::move(r); }); });
    if (!thread.wait_for([&] { return dialled->has_value(); }, std::chrono::seconds(10))) return std::nullopt;
    return thread.call([&] { return *dialled; });
  }

  // Connections with a peer: (relayed, remote address).
  std::vector<std::pair<bool, std::string>> with(const PeerId& peer) {
    return thread.call([&] {
      std::vector<std::pair<bool, std::string>> out;
      for (const auto& c : host->connections())
        if (c.peer == peer) out.emplace_back(dcutr::is_relayed(c), c.remote.to_string());
      return out;
    });
  }
};

}  // namespace p2p::nat_test
