// The bodies over real libp2p request-response streams on 127.0.0.1, against the js stand-in of
// the account service (tests/peers/account/service.mjs, a js-libp2p relay answering with cborg).
// The handlers here stand in for the transport's inbound handling: they take notices only from
// the configured account service and answer envelope requests with the receiving side's
// verdicts, the kernel taking in every envelope it is handed.
#include <korvane/peer_bodies/protocols.hpp>
#include <korvane/protocol/device_id.hpp>

#include <p2p/request_response.hpp>

#include "../../../lib/p2p/tests/interop/js_peer.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace korvane::peer_bodies {
namespace {

using p2p::test::JsPeer;
using p2p::test::json;
using Answer = base::Result<base::Bytes, p2p::RequestError>;

// Takes the limits from the protocol's own row in kProtocols, so the streams here run under the
// same sizes and concurrency as that table sets; only the role is the caller's. A name without a
// row records a failure and yields a default config. ADD_FAILURE is used because the fatal gtest
// macros cannot stand in a function that returns a value.
p2p::RequestResponseConfig config(std::string_view name, p2p::RequestRole role) {
  for (const auto& p : kProtocols) {
    if (p.name != name) continue;
    p2p::RequestResponseConfig c;
    c.protocol = std::string(p.name);
    c.max_request = p.max_request;
    c.max_response = p.max_response;
    // A row whose timeout is zero gets ten seconds here.
    c.timeout = p.timeout.count() ? p.timeout : std::chrono::milliseconds(10000);
    c.max_concurrent = p.max_concurrent;
    c.role = role;
    return c;
  }
  ADD_FAILURE() << name;
  return {};
}

// The id a peer is judged by comes from the key inside its PeerId, not from anything in the body.
// The size is checked a second time because EXPECT_TRUE does not stop the function: without a
// 32-byte key the copy is skipped and the id is that of 32 zero bytes.
protocol::DeviceId device_of(const p2p::PeerId& peer) {
  auto key = peer.public_key();
  EXPECT_TRUE(key && key->data.size() == 32);
  std::array<uint8_t, 32> raw{};
  if (key && key->data.size() == 32) std::memcpy(raw.data(), key->data.data(), 32);
  return protocol::device_id_from_key(raw);
}

// The id is sixteen consecutive bytes, so 0x40 gives 40, 41 ... 4F, and envelopes with different
// first bytes can be told apart in the acknowledgements. The times 1000 and 2000 enclose the 1500
// at which the envelope handler and the tests read the envelope; moving either past it would turn
// the verdicts into those of an expired or future envelope.
base::Bytes envelope_from(const protocol::DeviceId& sender, uint8_t first_id_byte) {
  wire::EnvelopeV1 e;
  for (int i = 0; i < 16; ++i) e.id[i] = static_cast<uint8_t>(first_id_byte + i);
  e.sender = sender;
  e.recipient = protocol::Recipient::to_group(e.id);
  e.ciphertext = {1, 2, 3};
  e.created_at_ms = 1000;
  e.expires_at_ms = 2000;
  return wire::encode_envelope_from_slice(e).value();
}

// One js service and one host of ours per test. Everything on our side runs from io_, so handlers
// and callbacks make progress only while a helper is waiting on it.
class AccountServiceTest : public ::testing::Test {
 protected:
  AccountServiceTest() {
    ours_ = p2p::test::make_host(io_);
    our_addr_ = p2p::test::listen_loopback(*ours_).to_string();
    json devices = json::array({{{"peer", "12D3KooWpeer"}, {"platform", "linux"}, {"linked_at_ms", 1700000000000}, {"this_device", true}}});
    json status = {{"linked", true}, {"email", "user@example.com"}, {"role", "admin"}, {"devices", 2},
                   {"account_id", "acc-1"}, {"server_time_ms", 1700000000000}, {"verified_for_ms", 86400000},
                   {"members", json::array({{{"peer", "12D3KooWpeer"}, {"platform", "android"}, {"verified_for_ms", 5}}})}};
    // An envelope answer without "accepted", for the sending side's rule.
    base::Bytes no_accepted = {0xA1, 0x6A, 'm', 'e', 's', 's', 'a', 'g', 'e', '_', 'i', 'd', 0x90};
    // The last byte above, 0x90, opens an array of sixteen elements, and these sixteen 0x01 bytes
    // fill it. The id is therefore well formed, and "accepted" is the one thing the answer lacks.
    no_accepted.resize(no_accepted.size() + 16, 0x01);
    // What the service will answer is fixed when it starts, so the status, the devices and the
    // canned envelope answer must be ready before this. Its peer id and address can be asked for
    // only afterwards.
    service_.emplace(io_, json{{"status", status},
                               {"devices", devices},
                               {"handlers", {{{"proto", std::string(kEnvelopeProtocol)}, {"kind", "respond"},
                                              {"body", base::base64_encode(no_accepted)}}}}},
                     "account/service.mjs");
    service_id_ = *p2p::PeerId::parse(service_->peer_id());
    ours_->add_address(service_id_, *p2p::Multiaddr::parse(service_->address()));

    // The roles decide what the service may open towards us: account and sign-in are only asked
    // on, notices only received, envelopes both. The notice test counts on the first two being
    // refused when the service tries them.
    account_ = std::move(*p2p::RequestResponse::create(*ours_, config(kAccountProtocol, p2p::RequestRole::outbound_only)));
    sign_in_ = std::move(*p2p::RequestResponse::create(*ours_, config(kSignInProtocol, p2p::RequestRole::outbound_only)));
    notice_ = std::move(*p2p::RequestResponse::create(*ours_, config(kAccountNoticeProtocol, p2p::RequestRole::inbound_only)));
    envelope_ = std::move(*p2p::RequestResponse::create(*ours_, config(kEnvelopeProtocol, p2p::RequestRole::both)));

    std::optional<base::Bytes> configured = service_id_.bytes();
    notice_->set_handler([this, configured](const p2p::PeerId& peer, p2p::ConnectionId, base::Bytes body,
                                            p2p::RequestResponse::Responder r) {
      // Not taken: the responder is dropped without an answer, which resets the stream.
      if (!AccountNoticeCodec::read_request(body) || !notice_sender_allowed(peer.bytes(), configured)) return;
      // An empty answer still has a body, the single byte 0x80 (an empty CBOR array), which sets
      // it apart from a dropped responder.
      r.send(AccountNoticeCodec::write_response({}));
      // Counted after both checks, so a notice that is malformed or from another peer leaves the
      // count as it was.
      ++notices_;
    });
    envelope_->set_handler([](const p2p::PeerId& peer, p2p::ConnectionId, base::Bytes body,
                              p2p::RequestResponse::Responder r) {
      auto request = EnvelopeCodec::read_request(body);
      if (!request) return;
      // The clock is fixed at 1500 and the filter accepts every kind, which leaves two things to
      // decide the verdict: whether the envelope decodes, and whether its sender is the device at
      // the other end of the stream.
      auto verdict = judge_inbound_envelope(*request, device_of(peer), 1500, [](const wire::EnvelopeV1&) { return true; });
      if (auto* ack = std::get_if<EnvelopeAck>(&verdict)) {
        r.send(EnvelopeCodec::write_response(*ack));
      } else {
        // The kernel's part is played by handing back the envelope's own id, which held_answer
        // turns into an acceptance; a different id or none would give accepted = false.
        const auto& held = std::get<HoldForKernel>(verdict).envelope;
        r.send(EnvelopeCodec::write_response(held_answer(held.id, held.id)));
      }
    });
  }

  // The callback fires from io_, so the loop is driven here until it has. The wait of twenty
  // seconds outlasts the ten-second fallback of config(), letting the request's own failure arrive
  // first; if nothing arrives at all, the test fails and the caller gets a timeout error instead
  // of an empty optional.
  Answer ask(p2p::RequestResponse& rr, base::Bytes body) {
    std::optional<Answer> out;
    rr.request(service_id_, std::move(body), [&](Answer a) { out = std::move(a); });
    EXPECT_TRUE(p2p::test::run_until(io_, [&] { return out.has_value(); }, std::chrono::milliseconds(20000)));
    return out ? std::move(*out) : Answer(base::unexpected(p2p::RequestError(p2p::RequestFailure::timeout)));
  }

  // Failures are recorded without stopping, and a default response is returned, so callers must
  // still check which alternative they hold.
  AccountResponse account(const AccountRequest& request) {
    auto answer = ask(*account_, AccountCodec::write_request(request));
    EXPECT_TRUE(answer) << answer.error().message();
    if (!answer) return {};
    auto response = AccountCodec::read_response(*answer);
    EXPECT_TRUE(response) << response.error().message();
    return response ? *response : AccountResponse{};
  }

  // A body the js side sends to us on a protocol; answers the response bytes, or none when the
  // exchange failed (a reset stream may also read as an empty answer there).
  std::optional<base::Bytes> from(JsPeer& js, std::string_view protocol, const base::Bytes& body) {
    // The js side gives up after 15 seconds and we wait 30 for its report, so a stalled exchange
    // comes back as a reply without "ok" rather than as a lost call.
    json r = js.call({{"cmd", "request"}, {"addr", our_addr_}, {"protocols", {std::string(protocol)}},
                      {"data", base::base64_encode(body)}, {"timeoutMs", 15000}},
                     std::chrono::milliseconds(30000));
    if (!r.value("ok", false)) return std::nullopt;
    auto bytes = base::base64_decode(r.value("data", ""));
    if (!bytes) return std::nullopt;
    return *bytes;
  }

  // Members are destroyed in reverse order: the protocols go before the host they were created on,
  // and io_ goes last because the host and the js peer were built with it. Keep this order when
  // adding members.
  asio::io_context io_;
  std::unique_ptr<p2p::Host> ours_;
  std::string our_addr_;
  std::optional<JsPeer> service_;
  p2p::PeerId service_id_;
  std::unique_ptr<p2p::RequestResponse> account_, sign_in_, notice_, envelope_;
  int notices_ = 0;
};

TEST_F(AccountServiceTest, AccountRequestsDecodeThereAndItsAnswersHere) {
  auto status = account({AccountRequest::Status{}});
  ASSERT_TRUE(std::holds_alternative<AccountStatus>(status.value));
  const auto& s = std::get<AccountStatus>(status.value);
  EXPECT_TRUE(s.linked);
  EXPECT_EQ(s.role, AccountRole::admin);
  EXPECT_EQ(s.server_time_ms, 1700000000000u);
  ASSERT_EQ(s.members.size(), 1u);
  EXPECT_EQ(s.members[0].platform, DevicePlatform::android);

  auto devices = account({AccountRequest::ListDevices{}});
  ASSERT_TRUE(std::holds_alternative<AccountResponse::Devices>(devices.value));
  EXPECT_EQ(std::get<AccountResponse::Devices>(devices.value).devices,
            (std::vector<DeviceEntry>{{"12D3KooWpeer", DevicePlatform::linux, 1700000000000, true}}));
  EXPECT_TRUE(std::holds_alternative<AccountResponse::Done>(account({AccountRequest::RemoveDevice{"12D3KooWpeer"}}).value));
  // Only "12D3KooWpeer" is in the service's device list, so removing any other peer brings back an
  // error code instead of "done".
  EXPECT_EQ(account({AccountRequest::RemoveDevice{"other"}}), (AccountResponse{AccountResponse::Error{AccountErrorCode::not_found}}));
  EXPECT_TRUE(std::holds_alternative<AccountResponse::Done>(account({AccountRequest::ReportVersion{"0.1.0"}}).value));
  EXPECT_TRUE(std::holds_alternative<AccountResponse::Done>(account({AccountRequest::SignOut{}}).value));

  // The service decoded each one as the map we meant.
  ASSERT_TRUE(service_->wait_event("account", [](const json& e) { return e["request"]["op"] == "sign_out"; }));
  // find_event does not wait. It can be used here because sign_out, sent after report_version, has
  // already been seen. Comparing the whole object also shows that no further keys were written.
  EXPECT_NE(service_->find_event("account", [](const json& e) {
    return e["request"] == json{{"op", "report_version"}, {"app_version", "0.1.0"}};
  }), nullptr);
}

TEST_F(AccountServiceTest, SignInAnswersStatusOrAnErrorCode) {
  SignInRequest request{{SignInProof::GoogleIdToken{"good"}}, std::string(32, 'a'), DevicePlatform::linux, std::string(64, 'b')};
  auto answer = ask(*sign_in_, SignInCodec::write_request(request));
  ASSERT_TRUE(answer) << answer.error().message();
  auto status = SignInCodec::read_response(*answer);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_TRUE(std::get<AccountStatus>(status->value).linked);

  // Only the token changes; the request is otherwise the one just accepted.
  std::get<SignInProof::GoogleIdToken>(request.proof.value).id_token = "bad";
  auto refused = SignInCodec::read_response(*ask(*sign_in_, SignInCodec::write_request(request)));
  ASSERT_TRUE(refused);
  EXPECT_EQ(std::get<SignInResponse::Error>(refused->value).code, "invalid_proof");

  request.proof.value = SignInProof::GoogleCode{"old", "v", "http://127.0.0.1:4000/"};
  request.device_key.reset();
  auto unknown = SignInCodec::read_response(*ask(*sign_in_, SignInCodec::write_request(request)));
  ASSERT_TRUE(unknown) << unknown.error().message();
  // A sign-in error code is compared as text, and one like this still reads. The account answers
  // are stricter: there a code outside the list fails the whole body.
  EXPECT_EQ(std::get<SignInResponse::Error>(unknown->value).code, "martian");
  // An unset device_key has to be missing from the map. A null would not do, since contains() is
  // true for a key whose value is null.
  EXPECT_NE(service_->find_event("sign-in", [](const json& e) { return !e["request"].contains("device_key"); }), nullptr);
}

TEST_F(AccountServiceTest, NoticesAreAnsweredOnlyForTheAccountService) {
  base::Bytes notice = AccountNoticeCodec::write_request(AccountNotice::changed);
  auto answer = from(*service_, kAccountNoticeProtocol, notice);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, base::Bytes{0x80});
  EXPECT_EQ(notices_, 1);

  // The protocols the daemon only asks on are not offered to the service.
  EXPECT_FALSE(from(*service_, kAccountProtocol, AccountCodec::write_request({AccountRequest::Status{}})));
  EXPECT_FALSE(from(*service_, kSignInProtocol, notice));

  // A second js peer has an identity of its own, so the very same notice bytes now fail on the
  // sender alone.
  JsPeer stranger(io_, {{"listen", false}});
  auto none = from(stranger, kAccountNoticeProtocol, notice);
  EXPECT_TRUE(!none || none->empty());
  // The unchanged count is the firm evidence, as a reset stream can look like an empty answer on
  // the js side.
  EXPECT_EQ(notices_, 1);
}

TEST_F(AccountServiceTest, EnvelopeVerdictsAndLimitsOverTheStream) {
  auto ack_of = [&](const base::Bytes& envelope) -> std::optional<EnvelopeAck> {
    auto answer = from(*service_, kEnvelopeProtocol, EnvelopeCodec::write_request({envelope}));
    if (!answer) return std::nullopt;
    auto ack = EnvelopeCodec::read_response(*answer);
    EXPECT_TRUE(ack) << ack.error().message();
    return ack ? std::optional<EnvelopeAck>(*ack) : std::nullopt;
  };
  // Bytes that are no envelope are still answered, with an all-zero id and accepted = false,
  // because there is no id to quote.
  EXPECT_EQ(ack_of({0xde, 0xad}), EnvelopeAck{});
  // This sender is not the service's device, so the id is returned with accepted = false.
  auto forged = envelope_from(protocol::DeviceId{0x12, 0x20, 1}, 0x40);
  EXPECT_EQ(ack_of(forged), (EnvelopeAck{wire::decode_envelope(forged, 1500, wire::kMaxCiphertextTransport)->id, false}));
  auto own = envelope_from(device_of(service_id_), 0x50);
  EXPECT_EQ(ack_of(own), (EnvelopeAck{wire::decode_envelope(own, 1500, wire::kMaxCiphertextTransport)->id, true}));

  // A request body at the limit is read whole; one byte more fails the exchange.
  base::Bytes full = EnvelopeCodec::write_request({base::Bytes(EnvelopeCodec::kMaxRequest - 15, 0x07)});
  ASSERT_EQ(full.size(), EnvelopeCodec::kMaxRequest);
  auto whole = from(*service_, kEnvelopeProtocol, full);
  ASSERT_TRUE(whole);
  EXPECT_EQ(EnvelopeCodec::read_response(*whole).value(), EnvelopeAck{});
  // The codec ignores bytes after the item, so only the stream's size limit can make this body
  // fail.
  full.push_back(0);
  auto over = from(*service_, kEnvelopeProtocol, full);
  // The message is evaluated only when the expectation fails, and then `over` holds a value.
  EXPECT_TRUE(!over || over->empty()) << "an answer of " << over->size() << " bytes";

  // The service answers our envelope without "accepted": a failed delivery.
  auto answer = ask(*envelope_, EnvelopeCodec::write_request({own}));
  ASSERT_TRUE(answer) << answer.error().message();
  MessageId id;
  // Equal to the sixteen 0x01 of the canned answer, so a mismatched id cannot be the reason for
  // the refusal.
  id.fill(0x01);
  EXPECT_FALSE(delivered(EnvelopeCodec::read_response(*answer), true, id));
}

}  // namespace
}  // namespace korvane::peer_bodies
