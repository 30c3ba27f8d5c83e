// Key refresh of a direct conversation (our commit started, merged or dropped; the peer's commit
// applied) and received envelopes whose content is consumed without delivery.
#include "steps.hpp"

namespace korvane::mls_service {

using namespace steps;
namespace rq = storage::request;

namespace {

// Stores a checkpoint together with the epochs before and after it. merge passes the two sides of
// the commit, such as 6 and 7; discard passes the same number twice, since dropping a commit
// leaves the epoch alone.
asio::awaitable<Result<void>> commit_epoch(const Context& ctx, const base::Uuid& id, int64_t before, int64_t after,
                                           const WipedBytes& checkpoint, int64_t at_ms) {
  // The lambda moves this copy into the request, so it can be called only once.
  base::Bytes cp = checkpoint.copy();
  co_return co_await ask<void>(ctx, [&](auto reply) {
    return rq::Conversation{rq::CommitConversationEpoch{id, before, after, std::move(cp), at_ms, std::move(reply)}};
  });
}

// Creates our commit and leaves it pending for a later merge or discard. Its envelope and the
// state exported after creating it go to storage in one request, so neither is handed over without
// the other.
asio::awaitable<Result<KeyRefreshOutcome>> start(Device& d, const refresh::Start& r) {
  const Context& ctx = *d.ctx;
  auto c = co_await established_conversation(ctx, r.conversation_id);
  if (!c) co_return base::unexpected(c.error());
  auto id = base::uuid_v4();
  auto nonce = base::uuid_v4();
  if (!id || !nonce) co_return base::unexpected(Failure::Invalid);
  int64_t sequence = c->next_sender_sequence;
  // The header is built first because its associated data goes into the commit; the commit message
  // is put into the envelope only afterwards.
  auto envelope = header(ctx, *id, r.conversation_id, wire::ContentType::mls_handshake, r.now_ms, r.expires_at_ms,
                         *nonce, static_cast<uint64_t>(sequence));
  auto aad = wire::envelope_associated_data(envelope);
  if (!aad) co_return base::unexpected(Failure::Invalid);
  auto commit = mls_conversation::create_refresh_commit(d.mls, id_view(r.conversation_id), *aad);
  if (!commit) co_return base::unexpected(Failure::MlsFailed);
  // No commit was made, which is not an error: nothing is stored and the outcome says false.
  if (!*commit) co_return KeyRefreshOutcome{0, false, std::nullopt};
  // The group must stand at the epoch stored for the conversation. With 7 in the group and 6 in
  // the store, the request ends with State before anything is queued.
  if (int64_t((*commit)->epoch) != c->mls_epoch) co_return base::unexpected(Failure::State);
  auto ex = export_state(d.mls, Failure::MlsFailed);
  if (!ex) co_return base::unexpected(ex.error());
  auto bytes = finish_envelope(envelope, std::move((*commit)->message));
  if (!bytes) co_return base::unexpected(bytes.error());
  storage::ConversationSendRequest send;
  send.mls_checkpoint = ex->checkpoint.copy();
  send.payload = storage::ConversationEnvelope{std::move(*bytes), *id, r.now_ms, r.expires_at_ms};
  send.conversation_id = r.conversation_id;
  // Must be the same number the envelope header carries, so both use the value read with the
  // conversation.
  send.expected_next_sender_sequence = sequence;
  send.mls_epoch = c->mls_epoch;
  auto queued = co_await ask<void>(
      ctx, [&](auto reply) { return rq::Conversation{rq::QueueRefreshEnvelope{std::move(send), std::move(reply)}}; });
  if (!queued) co_return base::unexpected(queued.error());
  co_return KeyRefreshOutcome{0, true, *id};
}

// Merges in memory first, so that the export holds the group after the commit and is stored with
// both epochs. Without a pending commit it answers false and stores nothing.
asio::awaitable<Result<KeyRefreshOutcome>> merge(Device& d, const refresh::Merge& r) {
  auto merged = mls_conversation::merge_pending_commit(d.mls, id_view(r.conversation_id));
  if (!merged) co_return base::unexpected(Failure::MlsFailed);
  if (!*merged) co_return KeyRefreshOutcome{1, false, std::nullopt};
  auto ex = export_state(d.mls, Failure::MlsFailed);
  if (!ex) co_return base::unexpected(ex.error());
  auto stored = co_await commit_epoch(*d.ctx, r.conversation_id, int64_t((*merged)->epoch_before),
                                      int64_t((*merged)->epoch_after), ex->checkpoint, r.now_ms);
  if (!stored) co_return base::unexpected(stored.error());
  co_return KeyRefreshOutcome{1, true, std::nullopt};
}

asio::awaitable<Result<KeyRefreshOutcome>> discard(Device& d, const refresh::Discard& r) {
  // Asked before the discard because the store request below needs the group's epoch, the second
  // half of this answer.
  auto group = mls_conversation::pending_commit(d.mls, id_view(r.conversation_id));
  if (!group) co_return base::unexpected(Failure::MlsFailed);
  auto dropped = mls_conversation::discard_pending_commit(d.mls, id_view(r.conversation_id));
  if (!dropped) co_return base::unexpected(Failure::MlsFailed);
  if (!*dropped) co_return KeyRefreshOutcome{2, false, std::nullopt};
  auto ex = export_state(d.mls, Failure::MlsFailed);
  if (!ex) co_return base::unexpected(ex.error());
  int64_t epoch = int64_t(group->second);
  auto stored = co_await commit_epoch(*d.ctx, r.conversation_id, epoch, epoch, ex->checkpoint, r.now_ms);
  if (!stored) co_return base::unexpected(stored.error());
  co_return KeyRefreshOutcome{2, true, std::nullopt};
}

asio::awaitable<Result<KeyRefreshOutcome>> apply(Device& d, const refresh::Apply& r) {
  const Context& ctx = *d.ctx;
  auto opened = co_await verify_conversation(ctx, r.envelope, r.now_ms, r.sender, wire::RouteClass::async_small,
                                             wire::ContentType::mls_handshake);
  if (!opened) co_return base::unexpected(opened.error());
  auto received = co_await was_received(ctx, opened->envelope.id);
  if (!received) co_return base::unexpected(received.error());
  // A repeat is answered as a success with false. It has to be caught before the commit is
  // applied: a commit belongs to one epoch, and the group has already moved past it.
  if (*received) co_return KeyRefreshOutcome{4, false, std::nullopt};
  auto aad = wire::envelope_associated_data(opened->envelope);
  if (!aad) co_return base::unexpected(Failure::Invalid);
  // The envelope's recipient id is the conversation id here, and it finds the group.
  const auto& id = opened->envelope.recipient.id;
  auto epoch = mls_conversation::apply_peer_commit(d.mls, base::ByteView(id.data(), id.size()), *aad,
                                                   opened->envelope.ciphertext);
  // Snapshot is passed on as it is; any other error is put down to the received commit and becomes
  // Invalid.
  if (!epoch) co_return base::unexpected(epoch.error() == Failure::Snapshot ? Failure::Snapshot : Failure::Invalid);
  auto ex = export_state(d.mls, Failure::Snapshot);
  if (!ex) co_return base::unexpected(ex.error());
  // A commit has no content to deliver, so only the new epoch and checkpoint are filled in for
  // admit_envelope.
  OpenedContent applied;
  applied.epoch = *epoch;
  applied.checkpoint = std::move(ex->checkpoint);
  auto fresh = co_await admit_envelope(ctx, opened->envelope, &applied, r.now_ms);
  if (!fresh) co_return base::unexpected(fresh.error());
  co_return KeyRefreshOutcome{4, *fresh, std::nullopt};
}

}  // namespace

// The first field of the outcome tells which request was answered: 0 for start, 1 for merge, 2 for
// discard, 3 for query and 4 for apply.
asio::awaitable<Result<KeyRefreshOutcome>> handle_key_refresh(Device& d, const KeyRefreshRequest& r) {
  if (const auto* s = std::get_if<refresh::Start>(&r)) co_return co_await start(d, *s);
  if (const auto* m = std::get_if<refresh::Merge>(&r)) co_return co_await merge(d, *m);
  if (const auto* x = std::get_if<refresh::Discard>(&r)) co_return co_await discard(d, *x);
  // A query reads the group in memory and neither exports nor stores anything.
  if (const auto* q = std::get_if<refresh::Query>(&r)) {
    auto group = mls_conversation::pending_commit(d.mls, id_view(q->conversation_id));
    if (!group) co_return base::unexpected(Failure::MlsFailed);
    co_return KeyRefreshOutcome{3, group->first, std::nullopt};
  }
  // std::get throws when the variant holds another type, so a new kind of request needs its own
  // branch above this line.
  co_return co_await apply(d, std::get<refresh::Apply>(r));
}

asio::awaitable<Result<void>> handle_refused(Device& d, const RefusedRequest& r) {
  const Context& ctx = *d.ctx;
  // Checked before the cast below, which would turn -1 into 2^64 - 1, a time in the far future.
  if (r.now_ms < 0) co_return base::unexpected(Failure::Invalid);
  // Decoded here only to learn the route class and content type that verify_conversation is told
  // to expect; the later steps use the envelope it returns.
  auto decoded = wire::decode_envelope(r.envelope, static_cast<uint64_t>(r.now_ms), wire::kMaxEnvelopeBytes);
  if (!decoded) co_return base::unexpected(Failure::Invalid);
  // Any route class and content type: the envelope is consumed, not delivered.
  auto opened = co_await verify_conversation(ctx, r.envelope, r.now_ms, r.sender, decoded->route_class,
                                             decoded->content_type);
  if (!opened) co_return base::unexpected(opened.error());
  auto received = co_await was_received(ctx, opened->envelope.id);
  if (!received) co_return base::unexpected(received.error());
  if (*received) co_return Result<void>{};
  // The content is opened although nobody receives it, because admit_envelope takes the opened
  // content along with the envelope.
  auto content = open_update(d.mls, *opened);
  if (!content) co_return base::unexpected(content.error());
  auto fresh = co_await admit_envelope(ctx, opened->envelope, &*content, r.now_ms);
  if (!fresh) co_return base::unexpected(fresh.error());
  co_return Result<void>{};
}

}  // namespace korvane::mls_service
