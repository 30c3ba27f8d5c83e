// Direct messages and delivery acknowledgements.
#include <korvane/mls/direct.hpp>

#include "steps.hpp"

namespace korvane::mls_service {

using namespace steps;
using storage::SetupState;
using storage::StoredDirectConversation;
using storage::StoredDirectMessage;
namespace rq = storage::request;

namespace {

// The outer Result carries a storage failure and the inner optional an unknown id; callers have to
// test both.
asio::awaitable<Result<std::optional<StoredDirectMessage>>> message_by_id(const Context& ctx, const base::Uuid& id) {
  co_return co_await ask<std::optional<StoredDirectMessage>>(
      ctx, [&](auto reply) { return rq::DirectMessages{rq::GetMessage{id, std::move(reply)}}; });
}

// The checks of a received envelope before any storage request.
Result<wire::EnvelopeV1> admit(base::ByteView bytes, int64_t now_ms, const DeviceId& sender, wire::ContentType type) {
  // Must precede the cast below, where -1 would become 18446744073709551615.
  if (now_ms < 0) return base::unexpected(Failure::Invalid);
  auto e = wire::decode_envelope(bytes, static_cast<uint64_t>(now_ms), wire::kMaxEnvelopeBytes);
  // The sender named in the envelope has to be the one the caller states, and optional fields are
  // refused instead of being ignored.
  if (!e || e->recipient.kind != wire::Recipient::Kind::conversation || e->sender != sender ||
      e->route_class != wire::RouteClass::async_small || e->content_type != type || !e->optional.empty())
    return base::unexpected(Failure::Invalid);
  return std::move(*e);
}

// Checks that an envelope read back from the outbox is the one this device made for this message
// and conversation, before it is handed out again.
bool ours_to(const wire::EnvelopeV1& e, const Context& ctx, const base::Uuid& id, const base::Uuid& conversation,
             wire::ContentType type) {
  return e.id == id && e.sender == ctx.self && e.recipient == wire::Recipient::to_conversation(conversation) &&
         e.route_class == wire::RouteClass::async_small && e.content_type == type && e.optional.empty();
}

}  // namespace

// Sends a message so that the request can be repeated. A known message id returns the envelope
// already in the outbox and does not seal again; a new one is sealed and handed to storage
// together with the MLS checkpoint.
asio::awaitable<Result<DirectMessageSent>> handle_send_direct(Device& d, const SendDirectMessage& r) {
  const Context& ctx = *d.ctx;
  // Together these tests make both times non-negative, which the uint64_t casts further down
  // depend on.
  if (r.body.empty() || r.body.size() > kMaxDirectBody || r.created_at_ms < 0 || r.created_at_ms >= r.expires_at_ms)
    co_return base::unexpected(Failure::Invalid);
  auto stored = co_await message_by_id(ctx, r.message_id);
  if (!stored) co_return base::unexpected(stored.error());
  if (*stored) {
    const auto& m = **stored;
    // The same id with another conversation, time or body is a different message and not a repeat,
    // hence Invalid.
    if (m.direction != 0 || m.conversation_id != r.conversation_id || m.sender_device_id != ctx.self ||
        m.created_at_ms != r.created_at_ms || m.body != r.body)
      co_return base::unexpected(Failure::Invalid);
    auto entry = co_await stored_outbox_entry(ctx, r.message_id);
    if (!entry) co_return base::unexpected(entry.error());
    // A stored message without its outbox entry means the local data disagrees with itself, so
    // this is State and not Invalid.
    if (!*entry) co_return base::unexpected(Failure::State);
    auto e = wire::decode_envelope((*entry)->envelope, uint64_t(r.created_at_ms), wire::kMaxEnvelopeBytes);
    // The expiry and nonce are compared with the decoded envelope, so a repeat that changes either
    // one fails. The digest ties the outbox bytes to the stored message.
    if (!e || !m.envelope_hash || *m.envelope_hash != digest((*entry)->envelope) ||
        !ours_to(*e, ctx, r.message_id, r.conversation_id, wire::ContentType::mls_application) ||
        e->created_at_ms != uint64_t(r.created_at_ms) || e->expires_at_ms != uint64_t(r.expires_at_ms) ||
        e->replay.nonce != r.nonce)
      co_return base::unexpected(Failure::State);
    co_return DirectMessageSent{std::move((*entry)->envelope), r.message_id, true};
  }
  auto c = co_await established_conversation(ctx, r.conversation_id);
  if (!c) co_return base::unexpected(c.error());
  protocol::ChatMessage chat{r.message_id, r.conversation_id, ctx.self, uint64_t(r.created_at_ms), r.body};
  // The same value goes into the envelope header and into expected_sender_sequence, so the number
  // sealed and the number storage is told to expect agree.
  int64_t sequence = c->next_sender_sequence;
  auto envelope = header(ctx, r.message_id, r.conversation_id, wire::ContentType::mls_application, r.created_at_ms,
                         r.expires_at_ms, r.nonce, uint64_t(sequence));
  auto sealed = seal_into(d, envelope, protocol::ApplicationContent{chat}, c->mls_epoch);
  if (!sealed) co_return base::unexpected(sealed.error());
  storage::OutboundDirectMessage out;
  out.message_id = r.message_id;
  out.conversation_id = r.conversation_id;
  out.created_at_ms = r.created_at_ms;
  out.sender_device_id = ctx.self;
  out.body = r.body;
  // The sealed bytes are not moved here because the reply at the end still needs them.
  out.envelope = {r.message_id, sealed->bytes, r.created_at_ms, r.expires_at_ms, r.created_at_ms, 0, false};
  out.expected_sender_sequence = sequence;
  out.mls_epoch = c->mls_epoch;
  // The checkpoint travels in the same request as the message. Stored apart, a stop between the
  // two could leave a message without the MLS state that sealed it.
  out.mls_checkpoint = sealed->checkpoint.copy();
  // The request has no separate clock, so its creation time serves as the current time.
  int64_t now = r.created_at_ms;
  auto repeated = co_await ask<bool>(ctx, [&](auto reply) {
    return rq::DirectMessages{rq::StoreOutboundMessage{std::move(out), now, std::move(reply)}};
  });
  if (!repeated) co_return base::unexpected(repeated.error());
  co_return DirectMessageSent{std::move(sealed->bytes), r.message_id, *repeated};
}

// Takes in a peer's message and answers with a sealed acknowledgement. A new message passes the
// outer checks, is opened, has its content compared with the envelope, and is then handed to
// storage with the acknowledgement and checkpoint in one request.
asio::awaitable<Result<DirectMessageReceived>> handle_receive_direct(Device& d, const ReceiveDirectMessage& r) {
  const Context& ctx = *d.ctx;
  auto e = admit(r.envelope, r.now_ms, r.sender_device_id, wire::ContentType::mls_application);
  if (!e) co_return base::unexpected(e.error());
  const base::Uuid id = e->recipient.id;
  // Taken over the whole envelope, so that a later delivery under the same id counts as a repeat
  // only if its bytes are identical.
  auto hash = digest(r.envelope);
  auto stored = co_await message_by_id(ctx, e->id);
  if (!stored) co_return base::unexpected(stored.error());
  if (*stored) {
    // Delivered before: the stored acknowledgement again, without touching the MLS state.
    const auto& m = **stored;
    // On this side the stored message must be an inbound one, marked by direction 1, and must
    // already have its acknowledgement id.
    if (m.direction != 1 || m.conversation_id != id || m.envelope_hash != hash || !m.generated_ack_message_id)
      co_return base::unexpected(Failure::Invalid);
    auto entry = co_await stored_outbox_entry(ctx, *m.generated_ack_message_id);
    if (!entry) co_return base::unexpected(entry.error());
    if (!*entry) co_return base::unexpected(Failure::State);
    auto ack = wire::decode_envelope((*entry)->envelope, uint64_t(r.now_ms), wire::kMaxEnvelopeBytes);
    if (!ack || !ours_to(*ack, ctx, *m.generated_ack_message_id, id, wire::ContentType::acknowledgement))
      co_return base::unexpected(Failure::State);
    co_return DirectMessageReceived{std::move((*entry)->envelope), m.message_id, true};
  }
  // The acknowledgement may not expire before the message it answers. A negative
  // ack_expires_at_ms, say -1, becomes huge in the cast and passes that test, but is caught by the
  // last one, since now_ms is at least 0.
  if (r.ack_message_id == e->id || uint64_t(r.ack_expires_at_ms) < e->expires_at_ms || r.now_ms < 0 ||
      r.now_ms >= r.ack_expires_at_ms)
    co_return base::unexpected(Failure::Invalid);
  auto c = co_await established_conversation(ctx, id, &r.sender_device_id);
  if (!c) co_return base::unexpected(c.error());

  // Comes after the checks that need no decryption, so a request that fails them does not reach
  // the MLS state.
  auto opened = open_message(d, *e);
  if (!opened) co_return base::unexpected(opened.error());
  const auto* chat = std::get_if<protocol::ChatMessage>(&opened->content);
  // The envelope fields are readable outside the encryption, so the id, conversation, sender and
  // creation time inside must repeat them. The epoch must also be the one stored for the
  // conversation.
  if (!chat || chat->message_id != e->id || chat->conversation_id != id || chat->sender != r.sender_device_id ||
      int64_t(opened->epoch) != c->mls_epoch || chat->created_at_ms != e->created_at_ms)
    co_return base::unexpected(Failure::Invalid);

  // The acknowledgement takes a number from the same sender sequence as ordinary messages.
  int64_t sequence = c->next_sender_sequence;
  auto ack_envelope = header(ctx, r.ack_message_id, id, wire::ContentType::acknowledgement, r.now_ms,
                             r.ack_expires_at_ms, r.ack_nonce, uint64_t(sequence));
  protocol::Acknowledgement ack{e->id, protocol::AcknowledgementState::delivered};
  auto sealed = seal_into(d, ack_envelope, protocol::ApplicationContent{ack}, c->mls_epoch);
  if (!sealed) co_return base::unexpected(sealed.error());
  storage::InboundDirectMessage in;
  in.message_id = chat->message_id;
  in.conversation_id = id;
  in.created_at_ms = int64_t(chat->created_at_ms);
  in.sender_device_id = chat->sender;
  in.body = chat->body;
  in.admission = admission_of(*e);
  // This is the only checkpoint kept for the whole step, so it has to come from the sealing, which
  // follows the opening.
  in.mls_checkpoint = sealed->checkpoint.copy();
  in.ack_envelope = {r.ack_message_id, sealed->bytes, r.now_ms, r.ack_expires_at_ms, r.now_ms, 0, false};
  in.envelope_hash = hash;
  in.expected_sender_sequence = sequence;
  in.mls_epoch = c->mls_epoch;
  int64_t now = r.now_ms;
  auto repeated = co_await ask<bool>(ctx, [&](auto reply) {
    return rq::DirectMessages{rq::StoreInboundMessage{std::move(in), now, std::move(reply)}};
  });
  if (!repeated) co_return base::unexpected(repeated.error());
  co_return DirectMessageReceived{std::move(sealed->bytes), e->id, *repeated};
}

// Marks a sent message as delivered from the peer's acknowledgement. The lookup by acknowledgement
// id comes first, so a repeated one is answered without opening it again.
asio::awaitable<Result<DeliveryAckApplied>> handle_delivery_ack(Device& d, const ApplyDeliveryAck& r) {
  const Context& ctx = *d.ctx;
  auto e = admit(r.envelope, r.now_ms, r.sender_device_id, wire::ContentType::acknowledgement);
  if (!e) co_return base::unexpected(e.error());
  const base::Uuid id = e->recipient.id;
  auto evidence = digest(r.envelope);
  base::Uuid ack_id = e->id;
  auto applied = co_await ask<std::optional<StoredDirectMessage>>(
      ctx, [&](auto reply) { return rq::DirectMessages{rq::FindMessageByAck{ack_id, std::move(reply)}}; });
  if (!applied) co_return base::unexpected(applied.error());
  if (*applied) {
    const auto& m = **applied;
    // A repeat counts only if it names the same conversation and its bytes hash to the stored
    // evidence; the same id with other bytes is Invalid.
    if (m.direction != 0 || m.conversation_id != id || m.sender_device_id != ctx.self ||
        m.received_ack_message_id != e->id || m.delivery_evidence_hash != evidence ||
        (m.delivery_state != 2 && m.delivery_state != 3))
      co_return base::unexpected(Failure::Invalid);
    co_return DeliveryAckApplied{true, m.message_id};
  }
  auto c = co_await established_conversation(ctx, id, &r.sender_device_id);
  if (!c) co_return base::unexpected(c.error());
  auto opened = open_message(d, *e);
  if (!opened) co_return base::unexpected(opened.error());
  const auto* ack = std::get_if<protocol::Acknowledgement>(&opened->content);
  if (!ack || ack->state != protocol::AcknowledgementState::delivered || int64_t(opened->epoch) != c->mls_epoch)
    co_return base::unexpected(Failure::Invalid);
  // The message being acknowledged is known only from the opened content, so it cannot be looked
  // up earlier.
  auto target = co_await message_by_id(ctx, ack->message_id);
  if (!target) co_return base::unexpected(target.error());
  if (!*target) co_return base::unexpected(Failure::Invalid);
  // The reference points into target, which lives in the coroutine frame and so outlasts the
  // storage request below.
  const auto& m = **target;
  // The target must be a message this device sent in the conversation's current epoch, with no
  // acknowledgement recorded yet. A second acknowledgement under a new id is therefore refused.
  if (m.direction != 0 || m.conversation_id != id || m.sender_device_id != ctx.self || m.mls_epoch != c->mls_epoch ||
      m.received_ack_message_id || m.delivery_evidence_hash)
    co_return base::unexpected(Failure::Invalid);
  // Nothing is sealed on this path, so no checkpoint comes from sealing; the state is exported
  // here, after the opening.
  auto ex = export_state(d.mls, Failure::Snapshot);
  if (!ex) co_return base::unexpected(ex.error());
  storage::DirectDeliveryAck done;
  done.admission = admission_of(*e);
  done.mls_checkpoint = ex->checkpoint.copy();
  done.message_id = m.message_id;
  done.conversation_id = id;
  done.evidence_hash = evidence;
  done.mls_epoch = c->mls_epoch;
  done.peer_device_id = r.sender_device_id;
  int64_t now = r.now_ms;
  auto repeated = co_await ask<bool>(ctx, [&](auto reply) {
    return rq::DirectMessages{rq::ApplyDeliveryAck{std::move(done), now, std::move(reply)}};
  });
  if (!repeated) co_return base::unexpected(repeated.error());
  co_return DeliveryAckApplied{*repeated, m.message_id};
}

// The three entry points differ only in their handler and result type. They share the Content kind
// and Rebuild::Always, as each handler works on the MLS state before storage has answered.
asio::awaitable<Result<DirectMessageSent>> send_direct_message(const Handle& h, const SendDirectMessage& r) {
  co_return co_await call<DirectMessageSent>(h, mls_worker::Kind::Content, r, handle_send_direct,
                                             mls_worker::Rebuild::Always);
}
asio::awaitable<Result<DirectMessageReceived>> receive_direct_message(const Handle& h, const ReceiveDirectMessage& r) {
  co_return co_await call<DirectMessageReceived>(h, mls_worker::Kind::Content, r, handle_receive_direct,
                                                 mls_worker::Rebuild::Always);
}
asio::awaitable<Result<DeliveryAckApplied>> apply_delivery_ack(const Handle& h, const ApplyDeliveryAck& r) {
  co_return co_await call<DeliveryAckApplied>(h, mls_worker::Kind::Content, r, handle_delivery_ack,
                                              mls_worker::Rebuild::Always);
}

}  // namespace korvane::mls_service
