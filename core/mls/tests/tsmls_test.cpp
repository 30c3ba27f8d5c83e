// A ts-mls member (tests/peers/mls/tsmls_peer.mjs) as the paired device of our worker: its key
// package carries our MlsCredentialV1 around its own signature key, the binding is signed here by
// the identity the test gives it, our worker sets up the conversation, the member joins from the
// Welcome and acknowledges it, and direct messages open on the other side in both directions.
#include "harness.hpp"
#include "tsmls_peer.hpp"

#include <korvane/identity/bindings.hpp>
#include <korvane/mls/direct.hpp>
#include <korvane/protocol/application_wire.hpp>

#include <crypto/crypto.hpp>

namespace korvane::mls_testing {
namespace {

using mls_interop::from_hex;
using mls_interop::json;
using mls_interop::to_hex;
using mls_interop::TsMlsPeer;

// The ts-mls member as a device: an identity of the test's, the member's signature key.
struct Remote {
  TsMlsPeer peer;
  identity::IdentityKeyPair identity = std::move(*identity::generate_secret());
  protocol::DeviceId id = identity.device_id();
  uint64_t sequence = 0;  // the next replay sequence of its envelopes

  json call(json cmd) {
    json r = peer.call(std::move(cmd));
    EXPECT_TRUE(r.value("ok", false)) << r.dump();
    return r;
  }

  // A key package of the member whose credential names this identity and the member's signature
  // key, and its binding signed by the identity, valid from now for the binding lifetime.
  mls_bootstrap::Binding binding(uint64_t now_ms) {
    auto key = from_hex(call({{"cmd", "signature_key"}})["signature_key"]);
    mls_bootstrap_wire::MlsCredential credential;
    credential.device_identity_public_key = identity.public_key();
    EXPECT_EQ(key.size(), 32u);
    std::copy_n(key.begin(), std::min<size_t>(key.size(), 32), credential.mls_signature_public_key.begin());
    credential.device_id = id;
    auto encoded = mls_bootstrap_wire::encode_credential(credential);
    EXPECT_TRUE(encoded);
    uint64_t not_before = now_ms / 1000 - 3600, not_after = (now_ms + mls_bootstrap::kBindingLifetimeMs) / 1000;
    auto kp = call({{"cmd", "key_package"}, {"credential", to_hex(*encoded)},
                    {"not_before", not_before}, {"not_after", not_after}});
    auto message = mls_interop::message_of(kp["key_package"]);
    auto raw = mls::encode_to_bytes(std::get<mls::KeyPackage>(message.body));
    EXPECT_TRUE(raw);
    mls_bootstrap::Binding b;
    b.credential = *encoded;
    b.key_package = base::Bytes(raw->begin(), raw->end());
    b.mls_signature_public_key = credential.mls_signature_public_key;
    b.key_package_hash = crypto::sha256(b.key_package);
    b.issued_at_ms = now_ms;
    b.expires_at_ms = now_ms + mls_bootstrap::kBindingLifetimeMs;
    EXPECT_TRUE(identity::sign_binding(identity, b));
    return b;
  }

  // An envelope of the member to the conversation whose ciphertext the member seals over the
  // envelope's associated data; `aad_of` (when given) is sealed over instead.
  base::Bytes envelope(const base::Uuid& conversation, const base::Uuid& id, wire::ContentType type,
                       const protocol::ApplicationContent& content, const wire::EnvelopeV1* aad_of = nullptr) {
    wire::EnvelopeV1 e;
    e.id = id;
    e.sender = this->id;
    e.recipient = wire::Recipient::to_conversation(conversation);
    e.route_class = wire::RouteClass::async_small;
    e.content_type = type;
    // A chat message's envelope carries the message's own creation time, which the receiver checks.
    const auto* message = std::get_if<protocol::ChatMessage>(&content);
    e.created_at_ms = message ? message->created_at_ms : uint64_t(wall_ms());
    e.expires_at_ms = e.created_at_ms + 600000;
    e.replay.nonce = id;
    e.replay.nonce[0] ^= 0xff;
    e.replay.sequence = sequence++;
    auto aad = wire::envelope_associated_data(aad_of ? *aad_of : e);
    auto data = application_wire::encode_content(content);
    EXPECT_TRUE(aad && data);
    auto sealed = call({{"cmd", "seal"}, {"data", to_hex(*data)}, {"aad", to_hex(*aad)}});
    auto ciphertext = mls_interop::message_of(sealed["message"]);
    auto bytes = mls::encode_to_bytes(ciphertext);
    e.ciphertext = base::Bytes(bytes->begin(), bytes->end());
    auto encoded = wire::encode_envelope_from_slice(e);
    EXPECT_TRUE(encoded);
    return encoded ? *encoded : base::Bytes{};
  }

  // Opens our envelope's MLS message; the authenticated data must be the envelope's own.
  std::optional<protocol::ApplicationContent> open(const base::Bytes& envelope) {
    auto e = wire::decode_envelope(envelope, uint64_t(wall_ms()), wire::kMaxEnvelopeBytes);
    EXPECT_TRUE(e);
    if (!e) return std::nullopt;
    auto r = call({{"cmd", "open"}, {"message", to_hex(e->ciphertext)}});
    if (!r.value("ok", false)) return std::nullopt;
    EXPECT_EQ(r["kind"], "application");
    auto header = *e;
    header.ciphertext.clear();
    EXPECT_EQ(r["aad"], to_hex(*wire::envelope_associated_data(header)));
    auto content = application_wire::decode_content(from_hex(r["data"]));
    EXPECT_TRUE(content);
    if (!content) return std::nullopt;
    return *content;
  }
};

protocol::ChatMessage chat(const Remote& from, const base::Uuid& conversation, uint8_t id, std::string body) {
  return protocol::ChatMessage{uuid(id), conversation, from.id, uint64_t(wall_ms()), std::move(body)};
}

TEST(MlsTsMls, MemberJoinsOurConversationAndMessagesOpenBothWays) {
  Peer a;
  Remote ts;
  run([&]() -> asio::awaitable<void> {
    co_await a.start();
    auto binding = ts.binding(uint64_t(wall_ms()));
    EXPECT_TRUE(mls_bootstrap::verify_binding(binding, uint64_t(wall_ms())));
    co_await a.trust(ts.id, ts.identity.public_key(), binding);

    // Our worker sets the conversation up; the member joins from the Welcome in the envelope.
    const base::Uuid conversation = uuid(0x10);
    mls_service::SetupRequest request;
    request.peer_binding = binding;
    request.conversation_id = conversation;
    request.setup_message_id = uuid(0x11);
    request.replay_nonce = uuid(0x12);
    request.created_at_ms = wall_ms();
    request.expires_at_ms = request.created_at_ms + 600000;
    request.peer_device_id = ts.id;
    auto setup = co_await mls_service::setup(a.h(), request);
    EXPECT_TRUE(setup);
    if (!setup) co_return;
    auto welcome = wire::decode_envelope(setup->setup_envelope, uint64_t(wall_ms()), wire::kMaxEnvelopeBytes);
    auto joined = ts.call({{"cmd", "join"}, {"welcome", to_hex(welcome->ciphertext)}});
    EXPECT_EQ(joined["epoch"], 1);

    // The member's acknowledgement of the setup completes it.
    auto ack = ts.envelope(conversation, uuid(0x70), wire::ContentType::acknowledgement,
                           protocol::Acknowledgement{uuid(0x11), protocol::AcknowledgementState::delivered});
    mls_service::CompletionRequest completion{ack, wall_ms(), ts.id};
    auto done = co_await mls_service::complete(a.h(), completion);
    EXPECT_TRUE(done);
    EXPECT_FALSE(done->repeated);
    auto stored = co_await a.conversation(conversation);
    EXPECT_EQ(stored->setup_state, storage::SetupState::Established);
    EXPECT_EQ(stored->mls_epoch, 1);

    // Ours to the member.
    mls_service::SendDirectMessage hello;
    hello.body = "from our worker";
    hello.conversation_id = conversation;
    hello.message_id = uuid(0x20);
    hello.nonce = uuid(0x21);
    hello.created_at_ms = wall_ms();
    hello.expires_at_ms = hello.created_at_ms + 600000;
    auto sent = co_await mls_service::send_direct_message(a.h(), hello);
    EXPECT_TRUE(sent);
    auto opened = ts.open(sent->envelope);
    EXPECT_TRUE(opened);
    if (opened) {
      auto* m = std::get_if<protocol::ChatMessage>(&*opened);
      EXPECT_TRUE(m && m->body == hello.body && m->sender == a.id && m->message_id == hello.message_id);
    }

    // The member's to ours; our acknowledgement opens at the member.
    auto message = chat(ts, conversation, 0x30, "from ts-mls");
    auto in = ts.envelope(conversation, uuid(0x30), wire::ContentType::mls_application, message);
    auto in_request = delivery(ts, in, 0x40);
    auto received = co_await mls_service::receive_direct_message(a.h(), in_request);
    EXPECT_TRUE(received) << mls_worker::error_text(received.error());
    if (!received) co_return;
    auto kept = co_await storage_owner::get_direct_message(*a.owner, uuid(0x30));
    EXPECT_TRUE(kept && *kept && (*kept)->body == "from ts-mls");
    auto delivered = ts.open(received->ack_envelope);
    EXPECT_TRUE(delivered);
    if (delivered) {
      EXPECT_EQ(*delivered, (protocol::ApplicationContent{
                                protocol::Acknowledgement{uuid(0x30), protocol::AcknowledgementState::delivered}}));
    }

    // A message the member sealed over another envelope's associated data is refused and stores
    // nothing; after a restart the next one still opens.
    auto other = chat(ts, conversation, 0x50, "sealed over another header");
    wire::EnvelopeV1 decoy;
    decoy.id = uuid(0x5f);
    decoy.sender = ts.id;
    decoy.recipient = wire::Recipient::to_conversation(conversation);
    decoy.content_type = wire::ContentType::mls_application;
    decoy.created_at_ms = uint64_t(wall_ms());
    decoy.expires_at_ms = decoy.created_at_ms + 600000;
    auto forged = ts.envelope(conversation, uuid(0x50), wire::ContentType::mls_application, other, &decoy);
    auto forged_request = delivery(ts, forged, 0x52);
    auto refused = co_await mls_service::receive_direct_message(a.h(), forged_request);
    EXPECT_EQ(refused.error(), mls_service::Failure::MlsFailed);
    auto none = co_await storage_owner::get_direct_message(*a.owner, uuid(0x50));
    EXPECT_FALSE(*none);

    co_await a.restart();
    auto later = chat(ts, conversation, 0x60, "after the restart");
    auto again = ts.envelope(conversation, uuid(0x60), wire::ContentType::mls_application, later);
    auto again_request = delivery(ts, again, 0x62);
    auto after = co_await mls_service::receive_direct_message(a.h(), again_request);
    EXPECT_TRUE(after) << mls_worker::error_text(after.error());
    auto last = co_await storage_owner::get_direct_message(*a.owner, uuid(0x60));
    EXPECT_TRUE(last && *last && (*last)->body == "after the restart");
    co_await a.stop();
  }());
}

}  // namespace
}  // namespace korvane::mls_testing
