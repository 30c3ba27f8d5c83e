// The network account commands through the real transport against one of our libp2p nodes
// standing in for the account service ("/korvane/sign-in/1" and "/korvane/account/1" over QUIC
// on 127.0.0.1): the loopback sign-in from the authorization URL (read by Python's urllib.parse)
// to the stored account, with the challenge recomputed by Node from the verifier the service
// received and the nonce by Python from the salt it received; the ID-token sign-in refused with
// the service's error code; a service that does not speak the sign-in protocol; a service that
// never answers; and the sign-out once the service is gone.
#include "account_fixture.hpp"

#include <korvane/peer_bodies/account.hpp>
#include <korvane/peer_bodies/protocols.hpp>
#include <korvane/peer_bodies/sign_in.hpp>

#include <p2p/host.hpp>
#include <p2p/request_response.hpp>

namespace korvane::presence::testing {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// The stand-in account service, built and used on the transport's loop thread only.
class FakeService {
 public:
  FakeService(asio::io_context& io, bool speaks_sign_in) {
    auto key = p2p::Ed25519KeyPair::generate();
    EXPECT_TRUE(key);
    auto made = p2p::Host::create(io, std::move(*key));
    EXPECT_TRUE(made);
    host = std::move(*made);
    auto id = host->listen(*p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));
    EXPECT_TRUE(id);
    address = *host->bound_address(*id);

    account = serve(pb::kAccountProtocol, pb::AccountCodec::kMaxRequest, pb::AccountCodec::kMaxResponse);
    account->set_handler([this](const p2p::PeerId&, p2p::ConnectionId, base::Bytes body,
                                p2p::RequestResponse::Responder reply) {
      auto request = pb::AccountCodec::read_request(body);
      EXPECT_TRUE(request);
      if (request) requests.push_back(*request);
      (void)reply.send(pb::AccountCodec::write_response(pb::AccountResponse{pb::AccountResponse::Done{}}));
    });
    if (!speaks_sign_in) return;
    sign_in = serve(pb::kSignInProtocol, pb::SignInCodec::kMaxRequest, pb::SignInCodec::kMaxResponse);
    sign_in->set_handler([this](const p2p::PeerId&, p2p::ConnectionId, base::Bytes body,
                                p2p::RequestResponse::Responder reply) {
      auto request = pb::SignInCodec::read_request(body);
      EXPECT_TRUE(request);
      if (request) sign_ins.push_back(*request);
      if (silent) {
        held.push_back(std::move(reply));  // kept open, never answered
        return;
      }
      (void)reply.send(pb::SignInCodec::write_response(answer));
    });
  }

  std::unique_ptr<p2p::RequestResponse> serve(std::string_view protocol, size_t max_request, size_t max_response) {
    p2p::RequestResponseConfig c;
    c.protocol = std::string(protocol);
    c.max_request = max_request;
    c.max_response = max_response;
    c.role = p2p::RequestRole::inbound_only;
    c.timeout = std::chrono::seconds(60);  // a request held unanswered stays open on this side
    auto rr = p2p::RequestResponse::create(*host, std::move(c));
    EXPECT_TRUE(rr);
    return std::move(*rr);
  }

  std::unique_ptr<p2p::Host> host;
  p2p::Multiaddr address;
  std::unique_ptr<p2p::RequestResponse> account;
  std::unique_ptr<p2p::RequestResponse> sign_in;
  pb::SignInResponse answer;
  bool silent = false;
  std::vector<p2p::RequestResponse::Responder> held;
  std::vector<pb::SignInRequest> sign_ins;
  std::vector<pb::AccountRequest> requests;
};

// The commands over a transport whose relay, and so its account service, is the stand-in.
class Live : public ::testing::Test {
 protected:
  void start(bool speaks_sign_in, transport_quic::Duration request_timeout = std::chrono::seconds(10)) {
    t.run([&]() -> asio::awaitable<void> {
      service = std::make_unique<FakeService>(t.loop.io, speaks_sign_in);
      co_return;
    }());
    transport_quic::TransportConfig c;
    c.listen_address = *p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1");
    c.local_discovery = false;
    c.identity = &t.key;
    c.request_timeout = request_timeout;
    auto r = t.run(transport_quic::start(t.loop.io, std::move(c)));
    ASSERT_TRUE(r) << transport_quic::error_text(r.error());
    rt.emplace(std::move(*r));
    ASSERT_TRUE(rt->handle.configure_relay(transport_quic::RelayConfig{{service->address}, service->host->peer_id()}));
    t.transport = network::account_transport(rt->handle);
    t.store_profile({1, 2, 3});
    t.relay_configured();
  }
  void stop_service() {
    t.run([&]() -> asio::awaitable<void> {
      service.reset();
      co_return;
    }());
  }
  void TearDown() override {
    t.transport.reset();
    if (rt) t.run(rt->wait_stopped());
    stop_service();
  }

  Commands t;
  std::unique_ptr<FakeService> service;
  std::optional<transport_quic::TransportRuntime> rt;
};

pb::AccountStatus status_with(std::string email) {
  pb::AccountStatus s = network::testing::linked_status();
  s.email = std::move(email);
  return s;
}

TEST_F(Live, LoopbackSignInFromTheUrlToTheStoredAccount) {
  start(true);
  service->answer = pb::SignInResponse{status_with("me@example.org")};
  ASSERT_EQ(t.send(cmd::NetworkGoogleBegin{"http://127.0.0.1:53682/"}), (Strings{"started url", "profile"}));
  json url = parse_url(*t.started->authorize_url);
  ASSERT_EQ(param(url, "redirect_uri"), "http://127.0.0.1:53682/");

  // What the browser's redirect brings back: the code and the URL's state.
  EXPECT_EQ(t.send(cmd::NetworkGoogleFinish{cmd::SignInCode{"4/the-code", param(url, "state")}}),
            (Strings{"account in me@example.org", "profile"}));
  ASSERT_EQ(service->sign_ins.size(), 1u);
  const auto& request = service->sign_ins[0];
  const auto& proof = std::get<pb::SignInProof::GoogleCode>(request.proof.value);
  EXPECT_EQ(proof.code, "4/the-code");
  EXPECT_EQ(proof.redirect_uri, "http://127.0.0.1:53682/");
  EXPECT_EQ(node_challenge(proof.code_verifier), param(url, "code_challenge"));
  EXPECT_EQ(python_nonce(t.peer_bytes(), request.nonce_salt), param(url, "nonce"));
  std::array<uint8_t, 32> key{1, 2, 3};
  EXPECT_EQ(request.device_key, sign_in::device_key_digest(key));
  EXPECT_EQ(request.platform, pb::DevicePlatform::linux);
  EXPECT_EQ(t.stored_account()->email, "me@example.org");
  EXPECT_EQ(t.passes, 1);
}

TEST_F(Live, ServiceErrorCodeAndAServiceWithoutSignIn) {
  start(true);
  service->answer = pb::SignInResponse{pb::SignInResponse::Error{"email_not_verified"}};
  (void)t.send(cmd::NetworkGoogleBegin{std::nullopt});
  EXPECT_EQ(t.send(cmd::NetworkGoogleFinish{cmd::SignInIdToken{"eyJ.token"}}),
            (Strings{"refused email_not_verified", "profile"}));
  ASSERT_EQ(service->sign_ins.size(), 1u);
  EXPECT_EQ(std::get<pb::SignInProof::GoogleIdToken>(service->sign_ins[0].proof.value).id_token, "eyJ.token");
  EXPECT_FALSE(t.stored_account());
}

TEST_F(Live, AServiceThatDoesNotSpeakSignIn) {
  start(false);
  (void)t.send(cmd::NetworkGoogleBegin{std::nullopt});
  EXPECT_EQ(t.send(cmd::NetworkGoogleFinish{cmd::SignInIdToken{"eyJ.token"}}),
            (Strings{"refused not_configured", "profile"}));
}

// The service takes the request and never answers: the sign-in ends unreachable within its 35 s
// limit; the sign-in stream's own 30 s, shorter than the transport's request time-out set here,
// is what ends it first.
TEST_F(Live, AServiceThatNeverAnswersIsUnreachableWithin35Seconds) {
  start(true, std::chrono::seconds(60));
  service->silent = true;
  (void)t.send(cmd::NetworkGoogleBegin{std::nullopt});
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(t.send(cmd::NetworkGoogleFinish{cmd::SignInIdToken{"eyJ.token"}}),
            (Strings{"refused unreachable", "profile"}));
  const auto waited = std::chrono::steady_clock::now() - asked;
  EXPECT_GE(waited, 30s);
  EXPECT_LT(waited, 40s);
  EXPECT_EQ(service->sign_ins.size(), 1u);
  EXPECT_FALSE(t.stored_account());
}

TEST_F(Live, SignOutOnceTheServiceIsGone) {
  start(true);
  service->answer = pb::SignInResponse{status_with("me@example.org")};
  (void)t.send(cmd::NetworkGoogleBegin{std::nullopt});
  ASSERT_EQ(t.send(cmd::NetworkGoogleFinish{cmd::SignInIdToken{"eyJ.token"}}),
            (Strings{"account in me@example.org", "profile"}));
  // Reached, the service hears the sign-out.
  ASSERT_EQ(t.send(cmd::NetworkSignOut{}), (Strings{"account out", "profile"}));
  ASSERT_EQ(service->requests.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<pb::AccountRequest::SignOut>(service->requests[0].value));

  // Signed in again, then the service goes away: the sign-out still removes the account.
  (void)t.send(cmd::NetworkGoogleBegin{std::nullopt});
  ASSERT_EQ(t.send(cmd::NetworkGoogleFinish{cmd::SignInIdToken{"eyJ.token"}}),
            (Strings{"account in me@example.org", "profile"}));
  stop_service();
  EXPECT_EQ(t.send(cmd::NetworkSignOut{}), (Strings{"account out", "profile"}));
  EXPECT_FALSE(t.stored_account());
  EXPECT_FALSE(t.members_stored());
}

}  // namespace
}  // namespace korvane::presence::testing
