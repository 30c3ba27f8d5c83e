// The bookkeeping through the real transport against the js stand-in of the account service
// (tests/peers/account/service.mjs, a js-libp2p relay answering "/korvane/account/1"): a
// transport whose relay is the service, a real store and the context the bookkeeping runs in.
#pragma once

#include "fixture.hpp"

#include "../../../../lib/p2p/tests/interop/js_peer.hpp"

namespace korvane::network::testing {

using p2p::test::JsPeer;
using p2p::test::json;

inline int64_t wall_now() { return base::system_clock().now_ms(); }

class JsService : public ::testing::Test {
 protected:
  // Starts the service with these options, a transport with the service as its relay, and a
  // store whose clock floor is the current time.
  void start(json options) {
    service.emplace(js_io, options, "account/service.mjs");
    ASSERT_FALSE(service->peer_id().empty());
    auto peer = *p2p::PeerId::parse(service->peer_id());
    auto address = *p2p::Multiaddr::parse(service->address());

    tq::TransportConfig c;
    c.listen_address = *p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1");
    c.local_discovery = false;
    c.identity = &key;
    auto r = loop.run(tq::start(loop.io, std::move(c)));
    ASSERT_TRUE(r) << tq::error_text(r.error());
    rt.emplace(std::move(*r));
    ASSERT_TRUE(rt->handle.configure_relay(tq::RelayConfig{{address}, peer}));
    ASSERT_TRUE(rt->handle.set_network_preference({}, true));
    transport = account_transport(rt->handle);

    floor = wall_now();
    store.emplace(floor);
    ctx.storage = &store->owner();
    ctx.transport = transport.get();
    ctx.trusted = &trusted;
    ctx.own_identity = key.public_key();
    ctx.events = &events;
    ctx.reload_peers = []() -> asio::awaitable<bool> { co_return true; };
    // The relay is the service, configured above: the default relay is not resolved.
    shared.relay_configured = true;
    shared.relay_configured_at = std::chrono::steady_clock::now();
  }
  void TearDown() override {
    store.reset();
    if (rt) loop.run(rt->wait_stopped());
  }
  bool connected() {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      auto f = loop.run(rt->handle.reachability_flags());
      if (f && f->relay_connected) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  void sign_in() {
    ASSERT_TRUE(loop.run(storage_owner::save_network_account(store->owner(), storage::StoredNetworkAccount{1, "me@example.org"})));
  }
  // Lets the service's output be read.
  void pump() { service->wait_event("none", {}, std::chrono::milliseconds(300)); }
  size_t account_ops(std::string_view op) {
    pump();
    size_t n = 0;
    (void)service->find_event("account", [&](const json& e) {
      n += e["request"]["op"] == op;
      return false;
    });
    return n;
  }

  asio::io_context js_io;
  transport_quic::test::Loop loop;
  identity::IdentityKeyPair key = *identity::generate_secret();
  std::optional<JsPeer> service;
  std::optional<tq::TransportRuntime> rt;
  std::unique_ptr<AccountTransport> transport;
  std::optional<Store> store;
  int64_t floor = 0;
  FakeTrusted trusted;
  RecordingEvents events;
  NetworkShared shared;
  NetworkContext ctx;
};

}  // namespace korvane::network::testing
