// Our transport against the js stand-in of the account service (tests/peers/account/service.mjs,
// a js-libp2p relay that answers "/korvane/account/1" and "/korvane/sign-in/1" with cborg): the
// account operations and sign-in through service_request and sign_in_request, a reservation
// on the relay reported by reachability_flags, the relay's notice answered and counted, and a
// js peer dialling us through the relay, whose connection is Relayed.
#include "test_loop.hpp"

#include <korvane/peer_bodies/notice.hpp>
#include <korvane/peer_bodies/protocols.hpp>
#include <korvane/transport_quic/transport.hpp>
#include "test_envelope.hpp"

#include "../../../lib/p2p/tests/interop/js_peer.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace korvane::transport_quic {
namespace {

using namespace std::chrono_literals;
using p2p::test::JsPeer;
using p2p::test::json;
namespace pb = peer_bodies;

// Polls every 20 ms. The limit is only checked between calls, so a predicate that itself waits on
// the loop can make the whole wait longer.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // A last look after the deadline catches a change that came during the final sleep.
  return pred();
}

// Starts a fresh service script and a fresh transport for each test. The transport begins with no
// trusted devices and with the relay configured but its use not yet allowed; tests that need more
// call replace_peer_table or set_network_preference.
class JsAccount : public ::testing::Test {
 protected:
  void SetUp() override {
    // Canned data the script is started with; the tests expect it back as typed values. The device
    // count in the status is independent of this list, which has one entry.
    json devices = json::array({{{"peer", "12D3KooWpeer"}, {"platform", "linux"}, {"linked_at_ms", 1700000000000},
                                 {"this_device", true}}});
    json status = {{"linked", true}, {"email", "user@example.com"}, {"role", "admin"}, {"devices", 2},
                   {"account_id", "acc-1"}, {"server_time_ms", 1700000000000}, {"verified_for_ms", 86400000}};
    service.emplace(js_io, json{{"status", status}, {"devices", devices}}, "account/service.mjs");
    // Checked first, because the parse results below are dereferenced without a test of their own.
    ASSERT_FALSE(service->peer_id().empty());
    service_peer = *PeerId::parse(service->peer_id());
    service_address = *Multiaddr::parse(service->address());

    TransportConfig c;
    c.listen_address = *Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1");
    c.local_discovery = false;
    c.identity = &key;
    auto r = loop.run(start(loop.io, std::move(c)));
    ASSERT_TRUE(r) << error_text(r.error());
    rt.emplace(std::move(*r));
    ASSERT_TRUE(rt->handle.configure_relay(RelayConfig{{service_address}, service_peer}));
  }
  void TearDown() override {
    if (rt) loop.run(rt->wait_stopped());
  }
  // A transport error is recorded as a test failure and replaced by a default response, so the
  // calling test goes on. An error reported by the service is still a successful exchange and
  // comes back in the response.
  pb::AccountResponse account(pb::AccountRequest request) {
    auto r = loop.run(rt->handle.service_request(std::move(request)));
    EXPECT_TRUE(r) << error_text(r.error());
    return r ? *r : pb::AccountResponse{};
  }
  PeerId our_peer() { return *peer_id_from_identity_key(key.public_key()); }

  // Members are destroyed in reverse order: rt goes before key, whose address its configuration
  // was given, and both io contexts outlive what was built on them.
  asio::io_context js_io;
  test::Loop loop;
  identity::IdentityKeyPair key = *identity::generate_secret();
  std::optional<JsPeer> service;
  PeerId service_peer;
  Multiaddr service_address;
  std::optional<TransportRuntime> rt;
};

TEST_F(JsAccount, AccountOperationsAndSignInThroughTheTransport) {
  using Req = pb::AccountRequest;
  auto status = account({Req::Status{}});
  ASSERT_TRUE(std::holds_alternative<pb::AccountStatus>(status.value));
  EXPECT_EQ(std::get<pb::AccountStatus>(status.value).email, "user@example.com");
  EXPECT_EQ(std::get<pb::AccountStatus>(status.value).role, pb::AccountRole::admin);

  auto devices = account({Req::ListDevices{}});
  ASSERT_TRUE(std::holds_alternative<pb::AccountResponse::Devices>(devices.value));
  EXPECT_EQ(std::get<pb::AccountResponse::Devices>(devices.value).devices,
            (std::vector<pb::DeviceEntry>{{"12D3KooWpeer", pb::DevicePlatform::linux, 1700000000000, true}}));
  // This id is in the canned list, so removal is answered with Done; the unknown id below gets
  // not_found as a response, not as a transport error.
  EXPECT_TRUE(std::holds_alternative<pb::AccountResponse::Done>(account({Req::RemoveDevice{"12D3KooWpeer"}}).value));
  EXPECT_EQ(account({Req::RemoveDevice{"other"}}),
            (pb::AccountResponse{pb::AccountResponse::Error{pb::AccountErrorCode::not_found}}));
  EXPECT_TRUE(std::holds_alternative<pb::AccountResponse::Done>(account({Req::ReportVersion{"0.1.0"}}).value));
  EXPECT_TRUE(std::holds_alternative<pb::AccountResponse::Done>(account({Req::SignOut{}}).value));
  // Sign-out is the last operation sent, so once its event is here the earlier report_version
  // event can be looked up without waiting.
  ASSERT_TRUE(service->wait_event("account", [](const json& e) { return e["request"]["op"] == "sign_out"; }));
  EXPECT_NE(service->find_event("account", [](const json& e) {
    return e["request"] == json{{"op", "report_version"}, {"app_version", "0.1.0"}};
  }), nullptr);

  pb::SignInRequest proof{{pb::SignInProof::GoogleIdToken{"good"}}, std::string(32, 'a'), pb::DevicePlatform::linux,
                          std::string(64, 'b')};
  auto signed_in = loop.run(rt->handle.sign_in_request(proof));
  ASSERT_TRUE(signed_in) << error_text(signed_in.error());
  EXPECT_TRUE(std::get<pb::AccountStatus>(signed_in->value).linked);
  // Only the token changes. The refusal travels inside the response, so the exchange itself must
  // still succeed.
  std::get<pb::SignInProof::GoogleIdToken>(proof.proof.value).id_token = "bad";
  auto refused = loop.run(rt->handle.sign_in_request(proof));
  ASSERT_TRUE(refused);
  EXPECT_EQ(std::get<pb::SignInResponse::Error>(refused->value).code, "invalid_proof");
}

TEST_F(JsAccount, ReservationNoticeAndARelayedPeer) {
  // The device list may be empty: allowing relay use is enough for the reservation.
  ASSERT_TRUE(rt->handle.set_network_preference({}, true));
  // The two flags differ: the first means a connection to the relay, the second that others can
  // reach us through it, which the circuit dial below depends on.
  ASSERT_TRUE(eventually([&] {
    auto f = loop.run(rt->handle.reachability_flags());
    return f && f->relay_connected && f->reachable_via_relay;
  }, 20s));

  // The relay's notice is answered with the empty answer and counted once.
  auto before = *rt->handle.relay_changed.borrow();
  auto listen = loop.run(rt->handle.listen_addresses());
  ASSERT_TRUE(listen && !listen->empty());
  std::string direct;
  // Keeps an address in direct QUIC form, the last one if there are several, and adds our peer id
  // so the script knows whom to expect.
  for (const auto& a : *listen)
    if (a.quic_address()) direct = a.with_peer(our_peer()).to_string();
  // Commands to the script are JSON, so the encoded notice travels as base64 in both directions.
  json r = service->call({{"cmd", "request"}, {"addr", direct}, {"protocols", {std::string(pb::kAccountNoticeProtocol)}},
                          {"data", base::base64_encode(pb::AccountNoticeCodec::write_request(pb::AccountNotice::changed))}},
                         30s);
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  EXPECT_EQ(base::base64_decode(r.value("data", "")).value(), base::Bytes{0x80});
  EXPECT_TRUE(eventually([&] { return *rt->handle.relay_changed.borrow() > before; }, 2s));

  // A trusted js peer reaches us through the relay: the connection is Relayed.
  JsPeer phone(js_io, {{"role", "node"}}, "p2p/relay.mjs");
  ASSERT_FALSE(phone.peer_id().empty());
  auto phone_peer = *PeerId::parse(phone.peer_id());
  // The trust table needs the identity key, which is recovered from the peer id. The device id has
  // to be the one derived from that key, or replace_peer_table refuses the entry.
  auto phone_key = identity_from_peer_id(phone_peer);
  ASSERT_TRUE(phone_key);
  ASSERT_TRUE(loop.run(rt->handle.replace_peer_table({{*phone_key, identity::device_id_for_key(*phone_key)}})));
  // A circuit address reads left to right: the relay's address and peer id, the p2p-circuit
  // marker, then the peer to reach behind it, here us.
  std::string circuit = service_address.with_peer(service_peer).to_string() + "/p2p-circuit/p2p/" + our_peer().to_string();
  json dialled = phone.call({{"cmd", "dial"}, {"addr", circuit}}, 30s);
  ASSERT_TRUE(dialled.value("ok", false)) << dialled.dump();
  // A size of exactly one also shows that the connection to the relay, which is up as well, is not
  // listed among the devices.
  EXPECT_TRUE(eventually([&] {
    auto info = loop.run(rt->handle.connection_info());
    return info && info->size() == 1 && (*info)[0].second == PathKind::Relayed;
  }, 10s));
  // A relayed connection has no record of a remote IP.
  EXPECT_TRUE(loop.run(rt->handle.connected_devices())->empty());

  // Forbidding the relay closes relayed connections and the reservation, not the connection to
  // the relay itself.
  ASSERT_TRUE(rt->handle.set_network_preference({}, false));
  EXPECT_TRUE(eventually([&] { return loop.run(rt->handle.connection_info())->empty(); }, 5s));
  // Read once without polling, so the reservation must be given up by the time the relayed
  // connection has gone.
  auto flags = loop.run(rt->handle.reachability_flags());
  ASSERT_TRUE(flags);
  EXPECT_TRUE(flags->relay_connected);
  EXPECT_FALSE(flags->reachable_via_relay);
}

base::Bytes envelope_from(const identity::IdentityKeyPair& from, uint8_t id) {
  return test::small_envelope(from.device_id(), id);
}

TEST_F(JsAccount, AnEnvelopeWithoutAnyLocalPathGoesThroughTheRelay) {
  // A second transport B, reachable only through its reservation on the relay.
  identity::IdentityKeyPair bkey = *identity::generate_secret();
  TransportConfig c;
  // B trusts A from the start; A gets B into its table further down. Both sides need the other as
  // a trusted device.
  c.trusted_keys = {{key.public_key(), key.device_id()}};
  c.listen_address = *Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1");
  c.local_discovery = false;
  c.identity = &bkey;
  auto rb = loop.run(start(loop.io, std::move(c)));
  ASSERT_TRUE(rb) << error_text(rb.error());
  TransportRuntime b = std::move(*rb);
  auto& bh = b.handle;
  ASSERT_TRUE(bh.configure_relay(RelayConfig{{service_address}, service_peer}));
  ASSERT_TRUE(bh.set_network_preference({}, true));
  // A can only reach B through the relay once B's reservation stands, so this has to come before
  // the first send.
  ASSERT_TRUE(eventually([&] {
    auto f = loop.run(bh.reachability_flags());
    return f && f->reachable_via_relay;
  }, 20s));

  // A knows no address of B: the relay is tried at once, B being one of its relay peers.
  ASSERT_TRUE(loop.run(rt->handle.replace_peer_table({{bkey.public_key(), bkey.device_id()}})));
  // A names B as a device it may reach over the relay, while B passed an empty list because it
  // only waits to be dialled.
  ASSERT_TRUE(rt->handle.set_network_preference({bkey.device_id()}, true));
  auto sent = std::make_shared<transport_quic::test::Handoff<TransportResult<MessageId>>>();
  // B's side takes a single envelope and acknowledges it. The lambda is kept in a named variable
  // because the coroutine uses its captures after co_spawn has returned.
  auto kernel = [&]() -> asio::awaitable<void> {
    auto got = co_await b.next_inbound();
    if (got) (void)co_await got->ack.acknowledge();
  };
  asio::co_spawn(loop.io, kernel(), asio::detached);
  // The first attempt may find the circuit still being set up; a later one uses it.
  for (int i = 0; i < 20; ++i) {
    // Every attempt sends the same envelope, and nullopt says that no address is known. At most 20
    // attempts are made, with 500 ms after each failure.
    auto r = loop.run(rt->handle.send_envelope(envelope_from(key, 1), std::nullopt,
                                               static_cast<uint64_t>(base::system_clock().now_ms()), bkey.device_id()));
    if (r) {
      *sent = std::move(r);
      break;
    }
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_TRUE(sent->has_value());
  // The dereferences go through the shared pointer, the handed-over value and the result. The
  // envelope built with id 1 carries message id 1, 2, 3, which the send returns.
  EXPECT_EQ(***sent, (MessageId{1, 2, 3}));
  auto info = loop.run(rt->handle.connection_info());
  ASSERT_TRUE(info && info->size() == 1);
  EXPECT_EQ((*info)[0], std::make_pair(bkey.device_id(), PathKind::Relayed));
  loop.run(b.wait_stopped());
}

TEST_F(JsAccount, IdentifyTellsOurVersionAndNoListenAddresses) {
  JsPeer phone(js_io, {{"listen", false}, {"identify", true}});
  ASSERT_FALSE(phone.peer_id().empty());
  auto phone_key = identity_from_peer_id(*PeerId::parse(phone.peer_id()));
  ASSERT_TRUE(phone_key);
  // The phone has to be trusted before it dials, as a connection from an unknown peer would not be
  // admitted.
  ASSERT_TRUE(loop.run(rt->handle.replace_peer_table({{*phone_key, identity::device_id_for_key(*phone_key)}})));
  auto listen = loop.run(rt->handle.listen_addresses());
  ASSERT_TRUE(listen && !listen->empty());
  json dialled = phone.call({{"cmd", "dial"}, {"addr", (*listen)[0].with_peer(our_peer()).to_string()}}, 20s);
  ASSERT_TRUE(dialled.value("ok", false)) << dialled.dump();
  ASSERT_TRUE(phone.wait_event("identify", {}, 10s));
  const json* seen = phone.find_event("identify");
  EXPECT_EQ((*seen)["protocolVersion"], "/korvane/id/1");
  // The transport does listen, as the dial above proves, yet identify must not tell the other side
  // where.
  EXPECT_TRUE((*seen)["listenAddrs"].empty());
  // Polled, since the phone may report its dial as done before our side lists the connection. A
  // direct connection over loopback counts as LocalNetwork.
  EXPECT_TRUE(eventually([&] {
    auto info = loop.run(rt->handle.connection_info());
    return info && info->size() == 1 && (*info)[0].second == PathKind::LocalNetwork;
  }, 5s));
}

}  // namespace
}  // namespace korvane::transport_quic
