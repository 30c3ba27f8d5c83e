// Capability updates over a direct conversation.
#include <korvane/mls/capability_update.hpp>

#include "steps.hpp"

namespace korvane::mls_service {

using namespace steps;
namespace rq = storage::request;

// Creation is bounded before the lifetime is added, so the sum cannot wrap around. The INT64_MAX
// limit on the expiry, which is later than the creation time, lets both times be cast to int64_t
// elsewhere in this code.
bool capability_update_valid(const protocol::CapabilityUpdate& u) {
  auto zero = [](const std::array<uint8_t, 16>& id) {
    return std::all_of(id.begin(), id.end(), [](uint8_t b) { return b == 0; });
  };
  return !zero(u.update_id) && !zero(u.conversation_id) && u.grantor != u.grantee && u.revision != 0 &&
         u.created_at_ms >= 1 && u.created_at_ms <= UINT64_MAX - kCapabilityUpdateLifetimeMs &&
         u.expires_at_ms == u.created_at_ms + kCapabilityUpdateLifetimeMs && u.expires_at_ms <= uint64_t(INT64_MAX);
}

namespace {

// A repeated send: the stored update must be this one, sent by this device, and its queued
// envelope the one it was sealed into.
asio::awaitable<Result<base::Bytes>> resend(const Context& ctx, const storage::StoredCapabilityUpdate& stored,
                                            const protocol::CapabilityUpdate& u) {
  // Reusing an update id for different content is an input fault, which the Content rebuild rule
  // answers without reloading the state.
  if (stored.direction != storage::kOutbound || stored.update != u) co_return base::unexpected(Failure::Invalid);
  // The update id is also the envelope id and the outbox key, so it is enough to find the queued
  // envelope.
  auto entry = co_await ask<std::optional<storage::StoredOutboxEntry>>(
      ctx, [&](auto reply) { return rq::Outbox{rq::OutboxGet{u.update_id, std::move(reply)}}; });
  if (!entry) co_return base::unexpected(entry.error());
  // The update and its outbox entry are handed to the store in one request, so one without the
  // other is reported as a state failure rather than bad input.
  if (!*entry) co_return base::unexpected(Failure::State);
  // Decoded with the update's creation time instead of a current time, so the answer to a repeat
  // does not depend on when it is made.
  auto e = wire::decode_envelope((*entry)->envelope, u.created_at_ms, wire::kMaxEnvelopeBytes);
  if (!e || e->sender != ctx.self || e->recipient.kind != wire::Recipient::Kind::conversation ||
      e->recipient.id != u.conversation_id || e->route_class != wire::RouteClass::async_small ||
      e->content_type != wire::ContentType::session_control || e->created_at_ms != u.created_at_ms ||
      e->expires_at_ms != u.expires_at_ms || !e->optional.empty())
    co_return base::unexpected(Failure::State);
  co_return std::move((*entry)->envelope);
}

// Sending is repeatable: a caller that timed out while the worker still finished the request can
// send the same update again and gets the envelope already queued, with no second sealing and no
// further sequence number.
asio::awaitable<Result<base::Bytes>> handle_send(Device& d, const SendCapabilityUpdate& r) {
  const Context& ctx = *d.ctx;
  const auto& u = r.update;
  if (!capability_update_valid(u) || u.grantor != ctx.self) co_return base::unexpected(Failure::Invalid);
  auto stored = co_await ask<std::optional<storage::StoredCapabilityUpdate>>(ctx, [&](auto reply) {
    return rq::CapabilityGroup{rq::GetCapabilityUpdate{u.update_id, std::move(reply)}};
  });
  if (!stored) co_return base::unexpected(stored.error());
  if (*stored) co_return co_await resend(ctx, **stored, u);

  // Passing the grantee ties the lookup to the peer device as well as to the conversation id.
  auto c = co_await established_conversation(ctx, u.conversation_id, &u.grantee);
  if (!c) co_return base::unexpected(c.error());
  int64_t sequence = c->next_sender_sequence;
  auto envelope = header(ctx, u.update_id, u.conversation_id, wire::ContentType::session_control,
                         int64_t(u.created_at_ms), int64_t(u.expires_at_ms), r.nonce, uint64_t(sequence));
  // Sealing waits until the lookups have succeeded, because from here the in-memory MLS state may
  // be ahead of the store until the checkpoint is written.
  auto sealed = seal_into(d, envelope, protocol::ApplicationContent{u}, c->mls_epoch);
  if (!sealed) co_return base::unexpected(sealed.error());
  storage::OutboundCapabilityUpdate out;
  // The checkpoint travels in the same store request as the update and its outbox entry, so that
  // the stored MLS state and the queued envelope belong together.
  out.mls_checkpoint = sealed->checkpoint.copy();
  out.entry = storage::StoredOutboxEntry{u.update_id, sealed->bytes, int64_t(u.created_at_ms), int64_t(u.expires_at_ms),
                                         int64_t(u.created_at_ms), 0, false};
  out.update = u;
  // The same sequence and epoch the envelope was sealed with, so the store is told which
  // conversation state this write assumes.
  out.expected_next_sender_sequence = sequence;
  out.expected_mls_epoch = c->mls_epoch;
  out.local_device_id = ctx.self;
  out.peer_device_id = u.grantee;
  auto queued = co_await ask<storage::CapabilityOutcome>(ctx, [&](auto reply) {
    return rq::CapabilityGroup{rq::QueueOutboundUpdate{std::move(out), int64_t(u.created_at_ms), std::move(reply)}};
  });
  if (!queued) co_return base::unexpected(queued.error());
  co_return std::move(sealed->bytes);
}

}  // namespace

// An unknown id is a successful result holding an empty optional; only a failed lookup is an
// error.
asio::awaitable<Result<std::optional<storage::StoredCapabilityUpdate>>> steps::stored_update(const Context& ctx,
                                                                                           const base::Uuid& id) {
  co_return co_await ask<std::optional<storage::StoredCapabilityUpdate>>(
      ctx, [&](auto reply) { return rq::CapabilityGroup{rq::GetCapabilityUpdate{id, std::move(reply)}}; });
}

namespace {

// Ties the update inside to the envelope outside: same id, conversation and times, granted by the
// device the transport received it from, to this device. Both fresh and repeated updates must pass
// it.
bool matches_envelope(const Context& ctx, const wire::EnvelopeV1& e, const DeviceId& sender,
                      const protocol::CapabilityUpdate& u) {
  return u.update_id == e.id && e.recipient.id == u.conversation_id && u.grantor == sender && u.grantee == ctx.self &&
         e.created_at_ms == u.created_at_ms && e.expires_at_ms == u.expires_at_ms;
}

}  // namespace

// Takes content that is already opened, checks it and stores it with the advanced checkpoint. The
// content's checkpoint is wiped on the refusing path as well as the accepting one, so callers must
// not use it afterwards.
asio::awaitable<Result<ReceivedCapabilityUpdate>> steps::apply_opened_update(const Context& ctx,
                                                                              const OpenedEnvelope& opened,
                                                                              OpenedContent& content,
                                                                              const DeviceId& sender, int64_t now_ms) {
  const auto& e = opened.envelope;
  // Null both when there is no content and when the content is of another kind; the next test
  // refuses both.
  const auto* u = content.content ? std::get_if<protocol::CapabilityUpdate>(&*content.content) : nullptr;
  if (!u || !capability_update_valid(*u) || !matches_envelope(ctx, e, sender, *u) ||
      int64_t(content.epoch) != opened.conversation.mls_epoch) {
    content.checkpoint.wipe();
    co_return base::unexpected(Failure::Invalid);
  }
  // The digest is stored as well, so that a later copy of this envelope can be recognised without
  // opening it.
  storage::InboundCapabilityUpdate in{admission_of(e), content.checkpoint.copy(), *u, opened.digest,
                                      int64_t(content.epoch), ctx.self, sender};
  content.checkpoint.wipe();
  auto applied = co_await ask<storage::CapabilityOutcome>(ctx, [&](auto reply) {
    return rq::CapabilityGroup{rq::ApplyInboundUpdate{std::move(in), now_ms, std::move(reply)}};
  });
  if (!applied) co_return base::unexpected(applied.error());
  // The store's outcome is passed on unchanged, so a revision that is not the next one still
  // reaches the caller as a successful result.
  co_return ReceivedCapabilityUpdate{*u, *applied};
}

// The order matters: the envelope is verified, then looked up by id, and only an unknown one is
// opened. MLS discards a message key once used, so a repeated envelope could not be decrypted a
// second time.
asio::awaitable<Result<ReceivedCapabilityUpdate>> steps::receive_capability(Device& d,
                                                                             const ReceiveCapabilityUpdate& r) {
  const Context& ctx = *d.ctx;
  auto opened = co_await verify_conversation(ctx, r.envelope, r.now_ms, r.sender, wire::RouteClass::async_small,
                                             wire::ContentType::session_control);
  if (!opened) co_return base::unexpected(opened.error());
  const auto& e = opened->envelope;
  auto stored = co_await stored_update(ctx, e.id);
  if (!stored) co_return base::unexpected(stored.error());
  if (*stored) {
    // The envelope that brought a stored update is recognised by its digest, without opening it.
    const auto& s = **stored;
    // An id that is known but was sent by this device, or came in a different envelope, is refused
    // instead of being taken for a repeat.
    if (s.direction != storage::kInbound || !s.source_envelope_hash || *s.source_envelope_hash != opened->digest ||
        !matches_envelope(ctx, e, r.sender, s.update))
      co_return base::unexpected(Failure::Invalid);
    // Outcome 1 means applied before; neither the MLS state nor the store is touched.
    co_return ReceivedCapabilityUpdate{s.update, 1};
  }
  auto content = open_update(d.mls, *opened);
  if (!content) co_return base::unexpected(content.error());
  // Stale content is refused as invalid here and never reaches the store.
  if (content->stale) co_return base::unexpected(Failure::Invalid);
  co_return co_await apply_opened_update(ctx, *opened, *content, r.sender, r.now_ms);
}

// Runs as a Content request on the main lane, so it is serialised with the worker's other requests
// and a full lane answers Busy at once.
asio::awaitable<Result<base::Bytes>> send_capability_update(const Handle& h, const SendCapabilityUpdate& r) {
  co_return co_await call<base::Bytes>(h, mls_worker::Kind::Content, r, handle_send);
}
asio::awaitable<Result<ReceivedCapabilityUpdate>> receive_capability_update(const Handle& h,
                                                                            const ReceiveCapabilityUpdate& r) {
  co_return co_await call<ReceivedCapabilityUpdate>(h, mls_worker::Kind::Content, r, steps::receive_capability);
}

}  // namespace korvane::mls_service
