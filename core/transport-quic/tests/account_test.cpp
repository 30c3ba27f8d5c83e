// Exchanges with the account service (the relay peer), played by a bare node of the stack.
#include "test_loop.hpp"

#include <korvane/peer_bodies/notice.hpp>
#include <korvane/peer_bodies/protocols.hpp>
#include <korvane/transport_quic/transport.hpp>

#include <p2p/request_response.hpp>

#include <gtest/gtest.h>

namespace korvane::transport_quic {
namespace {

using namespace std::chrono_literals;
namespace pb = peer_bodies;

// Built and torn down on the loop through on_loop, because the host and both protocol objects run
// on loop.io; the handler changes held there too.
struct Service {
  std::unique_ptr<p2p::Host> host;
  std::unique_ptr<p2p::RequestResponse> account, notices;
  Multiaddr address;
  bool hold = false;  // keep requests unanswered
  std::vector<p2p::RequestResponse::Responder> held;
};

class Account : public ::testing::Test {
 protected:
  void SetUp() override {
    TransportConfig c;
    c.listen_address = *Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1");
    c.local_discovery = false;
    c.identity = &key;
    // Well above the 300 ms pause in the reconfiguring test, so an exchange held by the service
    // does not run out of time during that check.
    c.request_timeout = 3s;
    auto r = loop.run(start(loop.io, std::move(c)));
    ASSERT_TRUE(r);
    rt.emplace(std::move(*r));
    on_loop([&] {
      svc.host = std::move(*p2p::Host::create(loop.io, *p2p::Ed25519KeyPair::generate()));
      auto id = svc.host->listen(*Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));
      // Listening on port 0 lets the system pick a free port, so the real address has to be read
      // back before relay() can hand it out.
      svc.address = *svc.host->bound_address(*id);
      // Roles are seen from the service: it only receives account exchanges and only opens notice
      // exchanges.
      p2p::RequestResponseConfig a{std::string(pb::kAccountProtocol), pb::AccountCodec::kMaxRequest,
                                   pb::AccountCodec::kMaxResponse, 10s, 100, p2p::RequestRole::inbound_only, {}};
      svc.account = std::move(*p2p::RequestResponse::create(*svc.host, a));
      svc.account->set_handler([this](const PeerId&, p2p::ConnectionId, base::Bytes body, p2p::RequestResponse::Responder r) {
        if (svc.hold) {
          svc.held.push_back(std::move(r));
          return;
        }
        auto req = pb::AccountCodec::read_request(body);
        pb::AccountResponse resp;
        resp.value = pb::AccountResponse::Done{};
        // The answer is Done whatever the operation was; a body that cannot be read gets no
        // answer.
        if (req) r.send(pb::AccountCodec::write_response(resp));
      });
      p2p::RequestResponseConfig n{std::string(pb::kAccountNoticeProtocol), pb::AccountNoticeCodec::kMaxRequest,
                                   pb::AccountNoticeCodec::kMaxResponse, 10s, 100, p2p::RequestRole::outbound_only, {}};
      svc.notices = std::move(*p2p::RequestResponse::create(*svc.host, n));
    });
  }
  void TearDown() override {
    // The transport stops while its peer still exists. If SetUp failed before rt was filled there
    // is nothing to stop.
    if (rt) loop.run(rt->wait_stopped());
    on_loop([&] {
      // Parked responders go first, then the protocol objects, and last the host they were created
      // on.
      svc.held.clear();
      svc.notices.reset();
      svc.account.reset();
      svc.host.reset();
    });
  }
  // Runs f on the loop and blocks until it has finished, which is why capturing locals by
  // reference works. Calling it from the thread that runs the loop would wait for itself forever.
  template <class F>
  void on_loop(F f) {
    std::promise<void> done;
    asio::post(loop.io, [&] {
      f();
      done.set_value();
    });
    done.get_future().get();
  }
  PeerId key_peer() { return *peer_id_from_identity_key(key.public_key()); }
  RelayConfig relay() { return RelayConfig{{svc.address}, svc.host->peer_id()}; }
  pb::AccountRequest status() { return pb::AccountRequest{pb::AccountRequest::Status{}}; }

  test::Loop loop;
  identity::IdentityKeyPair key = *identity::generate_secret();
  std::optional<TransportRuntime> rt;
  Service svc;
};

TEST_F(Account, ExchangesGoToTheRelayPeerOnly) {
  // Without a configured relay there is no peer to send to, so the request fails with Config.
  auto none = loop.run(rt->handle.service_request(status()));
  EXPECT_EQ(none.error(), TransportError::Config);

  ASSERT_TRUE(rt->handle.configure_relay(relay()));
  auto done = loop.run(rt->handle.service_request(status()));
  ASSERT_TRUE(done) << error_text(done.error());
  EXPECT_TRUE(std::holds_alternative<pb::AccountResponse::Done>(done->value));

  // The service does not speak the sign-in protocol.
  pb::SignInRequest proof;
  proof.proof.value = pb::SignInProof::GoogleIdToken{"token"};
  proof.nonce_salt = std::string(32, 'a');
  auto signed_in = loop.run(rt->handle.sign_in_request(proof));
  EXPECT_EQ(signed_in.error(), TransportError::Unsupported);

  // The relay's notice is answered and tells the core to look again.
  auto before = *rt->handle.relay_changed.borrow();
  std::promise<bool> answered;
  on_loop([&] {
    // The notice is addressed by peer id alone, after the exchange above has already connected the
    // two sides. on_loop returns once the request is started; the get() below waits for the answer
    // and keeps the captured promise alive until then.
    svc.notices->request(key_peer(), pb::AccountNoticeCodec::write_request(pb::AccountNotice::changed),
                         [&](auto r) { answered.set_value(r && pb::AccountNoticeCodec::read_response(*r).has_value()); });
  });
  EXPECT_TRUE(answered.get_future().get());
  // Read once without polling, so the counter has to have moved by the time the answer arrives.
  EXPECT_GT(*rt->handle.relay_changed.borrow(), before);
}

TEST_F(Account, ReconfiguringTheRelayStopsExchangesInFlight) {
  ASSERT_TRUE(rt->handle.configure_relay(relay()));
  on_loop([&] { svc.hold = true; });
  auto waiting = std::make_shared<transport_quic::test::Handoff<TransportResult<pb::AccountResponse>>>();
  asio::co_spawn(loop.io, [&, waiting]() -> asio::awaitable<void> {
    auto r = co_await rt->handle.service_request(status());
    *waiting = std::move(r);
  }, asio::detached);
  // Waits up to 500 x 10 ms = 5 s for the handler to park the request, so that the steps below act
  // on an exchange that has reached the service.
  for (int i = 0; i < 500; ++i) {
    bool got = false;
    on_loop([&] { got = !svc.held.empty(); });
    if (got) break;
    std::this_thread::sleep_for(10ms);
  }
  // The configuration already in force changes nothing: the exchange stays in flight.
  ASSERT_TRUE(rt->handle.configure_relay(relay()));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(waiting->has_value());
  // The same relay with one more address is a new configuration: what was in flight stops.
  auto changed = relay();
  // Nothing has to listen on this address; it only makes the configuration differ while the peer
  // id stays the same.
  changed.addresses.push_back(*Multiaddr::parse("/ip4/127.0.0.1/udp/9/quic-v1"));
  ASSERT_TRUE(rt->handle.configure_relay(changed));
  for (int i = 0; i < 500 && !waiting->has_value(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(waiting->has_value());
  // One dereference for the shared pointer, one for the handed-over value. Stopped, not TimedOut,
  // shows that the new configuration ended the exchange.
  EXPECT_EQ((**waiting).error(), TransportError::Stopped);
  auto flags = loop.run(rt->handle.reachability_flags());
  ASSERT_TRUE(flags);
  EXPECT_FALSE(flags->relay_connected);
}

}  // namespace
}  // namespace korvane::transport_quic
