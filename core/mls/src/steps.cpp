/*
 * Builds, seals, opens and admits the MLS envelopes of a conversation, and reads the stored rows
 * this needs. To send, header fills the fields and seal_into encrypts the content and exports the
 * moved state. To receive, verify_conversation decodes the envelope and finds its established
 * conversation, open_update decrypts it and exports, and admit_envelope gives the store the replay
 * facts with the new checkpoint. Sealing and opening both change the MLS state in memory, so the
 * export has to follow them.
 */
#include "steps.hpp"

#include <korvane/mls/conversation.hpp>

#include <crypto/crypto.hpp>

namespace korvane::mls_service::steps {

// Replaces whatever error the export gave with the caller's. The checkpoint holds the encoded key
// store, so it is copied into WipedBytes, which zeroes it on release.
Result<Exported> export_state(mls_state::MlsState& state, Failure on_failure) {
  auto ex = mls_state::export_checkpoint(state);
  if (!ex) return base::unexpected(on_failure);
  Exported out;
  out.checkpoint = WipedBytes(base::Bytes(ex->checkpoint.view().begin(), ex->checkpoint.view().end()));
  out.metadata = std::move(ex->metadata);
  return out;
}

base::ByteView id_view(const base::Uuid& id) { return base::ByteView(id.data(), id.size()); }

// The coroutine keeps references to ctx and id, so both must live until it has been awaited to the
// end.
asio::awaitable<Result<std::optional<storage::StoredDirectConversation>>> stored_conversation(const Context& ctx,
                                                                                            const base::Uuid& id) {
  co_return co_await ask<std::optional<storage::StoredDirectConversation>>(
      ctx, [&](auto reply) { return storage::request::GetDirectConversation{id, std::move(reply)}; });
}

// Not a coroutine: the request is offered before this returns. The caller awaits the answer with
// finish_request and can hand it to established.
StartedRequest<std::optional<storage::StoredDirectConversation>> start_conversation_lookup(const Context& ctx,
                                                                                          const base::Uuid& id) {
  return start_request<std::optional<storage::StoredDirectConversation>>(
      ctx, [&](auto reply) { return storage::request::GetDirectConversation{id, std::move(reply)}; });
}

// A failed lookup keeps its own error, so a storage failure is not reported as Invalid. A null
// peer skips the device comparison.
Result<storage::StoredDirectConversation> established(Result<std::optional<storage::StoredDirectConversation>> c,
                                                      const DeviceId* peer) {
  if (!c) return base::unexpected(c.error());
  if (!*c || (*c)->setup_state != storage::SetupState::Established || (peer && (*c)->peer_device_id != *peer))
    return base::unexpected(Failure::Invalid);
  return std::move(**c);
}

asio::awaitable<Result<storage::StoredDirectConversation>> established_conversation(const Context& ctx,
                                                                                   const base::Uuid& id,
                                                                                   const DeviceId* peer) {
  co_return established(co_await stored_conversation(ctx, id), peer);
}

asio::awaitable<Result<std::optional<storage::StoredOutboxEntry>>> stored_outbox_entry(const Context& ctx,
                                                                                     const base::Uuid& id) {
  co_return co_await ask<std::optional<storage::StoredOutboxEntry>>(
      ctx, [&](auto reply) { return storage::request::Outbox{storage::request::OutboxGet{id, std::move(reply)}}; });
}

base::Uuid to_uuid(const std::array<uint8_t, 16>& a) { return a; }

// Compares the lengths too, so a view that is not 16 bytes long gives false instead of being read
// past its end.
bool same_id(const std::array<uint8_t, 16>& a, base::ByteView b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// The times must not be negative, as the unsigned casts would turn -1 into 18446744073709551615.
wire::EnvelopeV1 header(const Context& ctx, const base::Uuid& id, const base::Uuid& conversation,
                        wire::ContentType type, int64_t created_at_ms, int64_t expires_at_ms,
                        const base::Uuid& nonce, uint64_t sequence) {
  wire::EnvelopeV1 e;
  e.id = id;
  e.version = protocol::kCurrentVersion;
  e.sender = ctx.self;
  e.recipient = wire::Recipient::to_conversation(conversation);
  e.route_class = wire::RouteClass::async_small;
  e.content_type = type;
  e.created_at_ms = static_cast<uint64_t>(created_at_ms);
  e.expires_at_ms = static_cast<uint64_t>(expires_at_ms);
  e.replay.nonce = nonce;
  e.replay.sequence = sequence;
  return e;
}

// Passes the creation time as the time of the check, so time spent since the header was built does
// not count against the envelope.
Result<base::Bytes> finish_envelope(wire::EnvelopeV1& envelope, base::Bytes ciphertext) {
  envelope.ciphertext = std::move(ciphertext);
  if (wire::check_envelope(envelope, envelope.created_at_ms, wire::kMaxEnvelopeBytes) !=
      wire::EnvelopeVerdict::Accepted)
    return base::unexpected(Failure::Invalid);
  auto bytes = wire::encode_envelope_from_slice(envelope);
  if (!bytes) return base::unexpected(Failure::Invalid);
  return std::move(*bytes);
}

Result<SealedEnvelope> seal_into(Device& d, wire::EnvelopeV1& envelope, const protocol::ApplicationContent& content,
                                 int64_t epoch) {
  auto plaintext = application_wire::encode_content(content);
  if (!plaintext) return base::unexpected(Failure::Invalid);
  WipedBytes wiped(std::move(*plaintext));
  // One byte of ciphertext lets the envelope check run on the header before anything is sealed; it
  // is removed again before the associated data is computed.
  envelope.ciphertext = base::Bytes(1, 0);
  if (wire::check_envelope(envelope, envelope.created_at_ms, wire::kMaxEnvelopeBytes) != wire::EnvelopeVerdict::Accepted)
    return base::unexpected(Failure::Invalid);
  envelope.ciphertext.clear();
  auto aad = wire::envelope_associated_data(envelope);
  if (!aad || aad->size() > wire::kMaxEnvelopeBytes) return base::unexpected(Failure::Invalid);
  const auto& id = envelope.recipient.id;
  // Once this succeeds the state has moved: an error below returns with the ratchet advanced and
  // no checkpoint handed out.
  auto sealed = mls_conversation::seal(d.mls, base::ByteView(id.data(), id.size()), wiped.bytes, *aad);
  if (!sealed) return base::unexpected(Failure::MlsFailed);
  if (int64_t(sealed->epoch) != epoch) return base::unexpected(Failure::State);
  // Checks the envelope a second time, now with the real ciphertext, whose size the first check
  // could not see.
  auto bytes = finish_envelope(envelope, std::move(sealed->message));
  if (!bytes) return base::unexpected(bytes.error());
  auto ex = export_state(d.mls, Failure::Snapshot);
  if (!ex) return base::unexpected(ex.error());
  return SealedEnvelope{std::move(*bytes), std::move(ex->checkpoint)};
}

// Does not export: the moved state stays in d.mls until the caller exports it. Unlike open_update
// it has no stale outcome, so every failure to open is MlsFailed.
Result<OpenedMessage> open_message(Device& d, const wire::EnvelopeV1& envelope) {
  auto aad = wire::envelope_associated_data(envelope);
  if (!aad) return base::unexpected(Failure::Invalid);
  auto opened = mls_conversation::open(d.mls, id_view(envelope.recipient.id), *aad, envelope.ciphertext);
  if (!opened) return base::unexpected(Failure::MlsFailed);
  auto content = application_wire::decode_content(opened->data.view());
  if (!content) return base::unexpected(Failure::Invalid);
  return OpenedMessage{std::move(*content), opened->epoch};
}

// Uses header fields alone, so an envelope whose content did not open can be admitted too. The
// scope is the recipient id.
storage::ReplayAdmission admission_of(const wire::EnvelopeV1& envelope) {
  storage::ReplayAdmission a;
  a.sender_device_id = protocol::device_id_text(envelope.sender);
  a.recipient_scope = base::Bytes(envelope.recipient.id.begin(), envelope.recipient.id.end());
  a.message_id = envelope.id;
  a.sequence = static_cast<int64_t>(envelope.replay.sequence);
  a.nonce = envelope.replay.nonce;
  a.expires_at_ms = static_cast<int64_t>(envelope.expires_at_ms);
  return a;
}

std::array<uint8_t, 32> digest(base::ByteView bytes) { return crypto::sha256(bytes); }

Result<wire::EnvelopeV1> decode_conversation_envelope(base::ByteView bytes, int64_t now_ms, const DeviceId& sender,
                                                      wire::RouteClass route, wire::ContentType type) {
  // Refused before the cast, which would turn a negative time into a very large one.
  if (now_ms < 0) return base::unexpected(Failure::Invalid);
  auto e = wire::decode_envelope(bytes, static_cast<uint64_t>(now_ms), wire::kMaxEnvelopeBytes);
  if (!e || e->recipient.kind != wire::Recipient::Kind::conversation || e->sender != sender ||
      e->route_class != route || e->content_type != type || !e->optional.empty())
    return base::unexpected(Failure::Invalid);
  return std::move(*e);
}

// Decodes before it asks the store, so a malformed envelope costs no request. The digest is taken
// after the wait, so bytes must stay valid until the coroutine ends.
asio::awaitable<Result<OpenedEnvelope>> verify_conversation(const Context& ctx, base::ByteView bytes, int64_t now_ms,
                                                            const DeviceId& sender, wire::RouteClass route,
                                                            wire::ContentType type) {
  auto e = decode_conversation_envelope(bytes, now_ms, sender, route, type);
  if (!e) co_return base::unexpected(e.error());
  auto id = e->recipient.id;
  auto c = co_await established_conversation(ctx, id, &sender);
  if (!c) co_return base::unexpected(c.error());
  co_return OpenedEnvelope{std::move(*e), std::move(*c), digest(bytes)};
}

asio::awaitable<Result<bool>> was_received(const Context& ctx, const base::Uuid& message_id) {
  co_return co_await ask<bool>(ctx, [&](auto reply) {
    return storage::request::Conversation{storage::request::WasReceived{message_id, std::move(reply)}};
  });
}

Result<OpenedContent> open_update(mls_state::MlsState& state, const OpenedEnvelope& opened, bool exported) {
  auto aad = wire::envelope_associated_data(opened.envelope);
  if (!aad) return base::unexpected(Failure::Invalid);
  const auto& group = opened.envelope.recipient.id;
  auto m = mls_conversation::open(state, base::ByteView(group.data(), group.size()), *aad, opened.envelope.ciphertext);
  OpenedContent out;
  if (!m) {
    // A State error is not a failure here: the result is stale, with no content and no checkpoint,
    // and admit_envelope then sends the admission alone.
    if (m.error() == Failure::State) {
      out.stale = true;
      return out;
    }
    return base::unexpected(m.error() == Failure::Storage ? Failure::Snapshot : Failure::MlsFailed);
  }
  auto content = application_wire::decode_content(m->data.view());
  if (!content) return base::unexpected(Failure::Invalid);
  out.content = std::move(*content);
  out.epoch = m->epoch;
  if (!exported) return out;
  // Follows the decoding, so content that does not decode is refused without an export that would
  // advance the chain.
  auto ex = export_state(state, Failure::Snapshot);
  if (!ex) return base::unexpected(ex.error());
  out.checkpoint = std::move(ex->checkpoint);
  return out;
}

asio::awaitable<Result<bool>> admit_envelope(const Context& ctx, const wire::EnvelopeV1& envelope,
                                             OpenedContent* opened, int64_t now_ms) {
  auto admission = admission_of(envelope);
  if (opened && !opened->stale) {
    storage::InboundConversationEnvelope in{std::move(admission), opened->checkpoint.copy(),
                                            static_cast<int64_t>(opened->epoch)};
    // The request has its own copy, so this one is zeroed now rather than at its release; the
    // length stays, but the contents are gone.
    opened->checkpoint.wipe();
    co_return co_await ask<bool>(ctx, [&](auto reply) {
      return storage::request::Conversation{
          storage::request::AcceptInboundEnvelope{std::move(in), now_ms, std::move(reply)}};
    });
  }
  auto duplicate = co_await ask<bool>(ctx, [&](auto reply) {
    return storage::request::AdmitEnvelope{std::move(admission), {}, now_ms, std::move(reply)};
  });
  if (!duplicate) co_return base::unexpected(duplicate.error());
  // AdmitEnvelope answers whether the envelope is a duplicate, so the answer is turned round:
  // false from the store becomes true, fresh.
  co_return !*duplicate;
}

// A clipboard post has index 3 and so bit 0x0002: a mask of 0x0006 suppresses it, as 0x0006 &
// 0x0002 is not 0. A content whose entry is 0, such as an acknowledgement, passes under every
// mask.
bool arm_suppressed(uint16_t drop_mask, const protocol::ApplicationContent& content) {
  // Family bits by the content's position in ApplicationContent.
  static constexpr uint16_t kBits[] = {
      0x0001,                                  // chat message
      0,      0,                               // acknowledgement, capability update
      0x0002, 0x0002,                          // clipboard post, removal
      0x0004, 0x0004,                          // device profile, presence beacon
      0x0008, 0x0008, 0x0008, 0x0008,          // group record, message, history request, response
      0x0010, 0x0010, 0x0010, 0x0010,          // file offer, chunk request, chunk, control
      0,      0,                               // key-package refresh, capability state
      0x0040, 0x0080, 0x0100, 0x0200, 0x0400,  // audio, webcam, mirror, hotspot, unlock
      0x0800, 0x1000, 0x2000,                  // session lock, coding, microphone
  };
  // Catches an alternative added or removed, but not a change of order: the table must be
  // reordered by hand with the variant.
  static_assert(std::size(kBits) == std::variant_size_v<protocol::ApplicationContent>);
  return (drop_mask & kBits[content.index()]) != 0;
}

}  // namespace korvane::mls_service::steps
