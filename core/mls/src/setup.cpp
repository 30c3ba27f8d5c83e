// Direct conversations: the initiator's setup and completion, the responder's join, forgetting a
// device.
#include "steps.hpp"

namespace korvane::mls_service {

using namespace steps;
using storage::SetupRole;
using storage::SetupState;
using storage::StoredDirectConversation;
namespace rq = storage::request;

namespace {

// A stored envelope of ours to the conversation, as a repeat must find it.
bool matches_stored(const wire::EnvelopeV1& e, const Context& ctx, const base::Uuid& id, const base::Uuid& conversation,
                    wire::ContentType type, const base::Uuid& nonce) {
  // The times are not compared here: the callers do that themselves, because a repeated setup
  // checks them against the request and a repeated join against the stored conversation.
  return e.id == id && e.sender == ctx.self && e.recipient == wire::Recipient::to_conversation(conversation) &&
         e.route_class == wire::RouteClass::async_small && e.content_type == type && e.replay.nonce == nonce &&
         e.replay.sequence == 0 && e.optional.empty();
}

}  // namespace

// Starts a conversation as initiator and returns the envelope with the welcome. With no stored
// conversation it creates a group; with a closed one it clears the old group first; with any other
// it treats the request as a repeat and hands out the stored envelope.
asio::awaitable<Result<SetupOutcome>> handle_setup(Device& d, const SetupRequest& r) {
  const Context& ctx = *d.ctx;
  auto credential = mls_bootstrap_wire::decode_credential(r.peer_binding.credential);
  // The credential inside the binding must name the very device the setup is for. Testing for a
  // negative time here also makes the later casts to unsigned valid.
  if (!credential || credential->device_id != r.peer_device_id || r.created_at_ms < 0 ||
      r.created_at_ms >= r.expires_at_ms)
    co_return base::unexpected(Failure::Invalid);
  auto existing = co_await stored_conversation(ctx, r.conversation_id);
  if (!existing) co_return base::unexpected(existing.error());
  if (*existing) {
    const auto& c = **existing;
    if (c.setup_state == SetupState::Closed) {
      // The group id is the conversation id, so the closed conversation's group has to go before a
      // new one can be created under the same id. The state without it is saved at once, ahead of
      // the creation.
      if (!mls_conversation::delete_group(d.mls, id_view(r.conversation_id))) co_return base::unexpected(Failure::MlsFailed);
      auto ex = export_state(d.mls, Failure::MlsFailed);
      if (!ex) co_return base::unexpected(ex.error());
      base::SecretBytes cp(ex->checkpoint.bytes);
      auto saved = co_await storage_owner::save_mls_checkpoint(ctx.owner, std::move(cp), std::move(ex->metadata));
      if (!saved) co_return base::unexpected(Failure::Storage);
    } else {
      // A repeat must agree with what was stored. The same conversation id with another peer or
      // creation time is a different request and is refused.
      if (c.peer_device_id != r.peer_device_id || c.group_id != r.conversation_id ||
          c.created_at_ms != r.created_at_ms)
        co_return base::unexpected(Failure::Invalid);
      auto entry = co_await stored_outbox_entry(ctx, r.setup_message_id);
      if (!entry) co_return base::unexpected(entry.error());
      // The conversation exists but its setup envelope does not, so there is nothing to hand out
      // again; this is reported as State, not as a bad request.
      if (!*entry) co_return base::unexpected(Failure::State);
      // Decoded as of the creation time, since the request carries no current time and a later
      // repeat should still find its envelope readable.
      auto e = wire::decode_envelope((*entry)->envelope, static_cast<uint64_t>(r.created_at_ms),
                                     wire::kMaxEnvelopeBytes);
      if (!e) co_return base::unexpected(Failure::State);
      // The times are compared twice, in the outbox entry and inside the envelope, and both must
      // equal the request's. A repeat with the same id but a later expiry is therefore refused
      // instead of getting the old envelope.
      if ((*entry)->created_at_ms != r.created_at_ms || (*entry)->expires_at_ms != r.expires_at_ms ||
          !matches_stored(*e, ctx, r.setup_message_id, r.conversation_id, wire::ContentType::mls_handshake,
                          r.replay_nonce) ||
          e->created_at_ms != uint64_t(r.created_at_ms) || e->expires_at_ms != uint64_t(r.expires_at_ms))
        co_return base::unexpected(Failure::Invalid);
      // No group is created and nothing is written on this path, so repeating a setup returns the
      // same bytes.
      co_return SetupOutcome{std::move((*entry)->envelope), r.conversation_id};
    }
  }
  // The welcome made here goes into the envelope, while the group itself stays in the worker's
  // state and reaches the store through the export that follows.
  auto group = mls_conversation::create_group(d.mls, id_view(r.conversation_id), r.peer_binding,
                                              static_cast<uint64_t>(r.created_at_ms));
  if (!group) co_return base::unexpected(Failure::MlsFailed);
  auto ex = export_state(d.mls, Failure::MlsFailed);
  if (!ex) co_return base::unexpected(ex.error());
  // The setup envelope takes sequence 0, which is why the stored conversation starts its next
  // sender sequence at 1.
  auto envelope = header(ctx, r.setup_message_id, r.conversation_id, wire::ContentType::mls_handshake, r.created_at_ms,
                         r.expires_at_ms, r.replay_nonce, 0);
  auto bytes = finish_envelope(envelope, std::move(group->welcome));
  if (!bytes) co_return base::unexpected(bytes.error());
  storage::DirectSetupBegin begin;
  begin.conversation_id = r.conversation_id;
  begin.group_id = r.conversation_id;
  begin.peer_device_id = r.peer_device_id;
  begin.setup_role = SetupRole::Initiator;
  // The epoch is kept so that handle_complete can require the peer's acknowledgement to come from
  // the same one.
  begin.mls_epoch = static_cast<int64_t>(group->epoch);
  begin.next_sender_sequence = 1;
  begin.created_at_ms = r.created_at_ms;
  // The bytes are copied here because the same envelope is also returned to the caller at the end.
  begin.setup_envelope = {r.setup_message_id, *bytes, r.created_at_ms, r.expires_at_ms, r.created_at_ms, 0, false};
  // The conversation, its envelope and the checkpoint holding the new group travel in one request,
  // so the store receives them together.
  begin.mls_checkpoint = ex->checkpoint.copy();
  int64_t now = r.created_at_ms;
  auto stored = co_await ask<bool>(
      ctx, [&](auto reply) { return rq::BeginDirectSetup{std::move(begin), now, std::move(reply)}; });
  if (!stored) co_return base::unexpected(stored.error());
  co_return SetupOutcome{std::move(*bytes), r.conversation_id};
}

// Ends the initiator's setup when the peer's acknowledgement arrives. The result tells whether the
// store had already completed it.
asio::awaitable<Result<CompletionOutcome>> handle_complete(Device& d, const CompletionRequest& r) {
  const Context& ctx = *d.ctx;
  if (r.now_ms < 0) co_return base::unexpected(Failure::Invalid);
  auto e = wire::decode_envelope(r.envelope, static_cast<uint64_t>(r.now_ms), wire::kMaxEnvelopeBytes);
  // The outer fields are checked before anything is looked up or opened: a conversation recipient,
  // the expected sender, the acknowledgement type, and sequence 0 without optional fields, just as
  // handle_join builds it.
  if (!e || e->recipient.kind != wire::Recipient::Kind::conversation || e->sender != r.expected_sender ||
      e->route_class != wire::RouteClass::async_small || e->content_type != wire::ContentType::acknowledgement ||
      e->replay.sequence != 0 || !e->optional.empty())
    co_return base::unexpected(Failure::Invalid);
  base::Uuid id = e->recipient.id;
  auto found = co_await stored_conversation(ctx, id);
  if (!found) co_return base::unexpected(found.error());
  if (!*found) co_return base::unexpected(Failure::Invalid);
  const StoredDirectConversation c = **found;
  // The responder's side is established by its join, so an acknowledgement completes nothing
  // there.
  if (c.setup_role != SetupRole::Initiator || c.peer_device_id != e->sender)
    co_return base::unexpected(Failure::Invalid);
  if (!c.setup_message_id) co_return base::unexpected(Failure::State);
  storage::DirectSetupCompletion done;
  done.admission = admission_of(*e);
  // The digest covers the envelope exactly as received, so it identifies these bytes and not just
  // the message id.
  done.evidence_hash = digest(r.envelope);
  done.conversation_id = id;
  done.setup_message_id = *c.setup_message_id;
  done.peer_device_id = e->sender;
  // Already completed, so the acknowledgement is not opened again. The stored checkpoint, epoch
  // and update time are passed back unchanged, which lets the store judge the repeat without the
  // state moving on.
  if (c.setup_state == SetupState::Established) {
    auto stored = co_await storage_owner::load_mls_checkpoint(ctx.owner);
    if (!stored) co_return base::unexpected(Failure::Storage);
    if (!*stored) co_return base::unexpected(Failure::State);
    const auto& cp = (*stored)->checkpoint;
    done.mls_checkpoint = base::Bytes(cp.view().begin(), cp.view().end());
    done.mls_epoch = c.mls_epoch;
    done.updated_at_ms = c.updated_at_ms;
  } else if (c.setup_state == SetupState::SettingUp) {
    // Opening advances the group's state, so the checkpoint is exported afterwards and stored
    // together with the completion.
    auto opened = open_message(d, *e);
    if (!opened) co_return base::unexpected(opened.error());
    const auto* ack = std::get_if<protocol::Acknowledgement>(&opened->content);
    // The acknowledgement must name our setup message, say delivered, and be sealed in the epoch
    // stored at setup. One for another message does not establish the conversation.
    if (!ack || ack->message_id != *c.setup_message_id || ack->state != protocol::AcknowledgementState::delivered ||
        int64_t(opened->epoch) != c.mls_epoch)
      co_return base::unexpected(Failure::Invalid);
    auto ex = export_state(d.mls, Failure::Snapshot);
    if (!ex) co_return base::unexpected(ex.error());
    done.mls_checkpoint = ex->checkpoint.copy();
    done.mls_epoch = static_cast<int64_t>(opened->epoch);
    done.updated_at_ms = r.now_ms;
  } else {
    // Any other state, such as a closed conversation, cannot be completed.
    co_return base::unexpected(Failure::Invalid);
  }
  int64_t now = r.now_ms;
  auto repeated = co_await ask<bool>(
      ctx, [&](auto reply) { return rq::CompleteDirectSetup{std::move(done), now, std::move(reply)}; });
  std::fill(done.mls_checkpoint.begin(), done.mls_checkpoint.end(), 0);
  if (!repeated) co_return base::unexpected(repeated.error());
  co_return CompletionOutcome{id, *repeated};
}

// Joins the group offered by a peer's welcome and returns the acknowledgement envelope. A welcome
// handled before gets its stored acknowledgement; otherwise the join, the sealed answer and the
// resulting state are handed to the store in one request.
asio::awaitable<Result<JoinOutcome>> handle_join(Device& d, const JoinRequest& r) {
  const Context& ctx = *d.ctx;
  if (r.now_ms < 0 || r.ack_expires_at_ms < 0 || r.now_ms >= r.ack_expires_at_ms)
    co_return base::unexpected(Failure::Invalid);
  auto e = wire::decode_envelope(r.welcome_envelope, static_cast<uint64_t>(r.now_ms), wire::kMaxEnvelopeBytes);
  if (!e || e->recipient.kind != wire::Recipient::Kind::conversation || e->sender != r.sender_device_id ||
      e->route_class != wire::RouteClass::async_small || e->content_type != wire::ContentType::mls_handshake ||
      e->replay.sequence != 0 || !e->optional.empty())
    co_return base::unexpected(Failure::Invalid);
  const base::Uuid id = e->recipient.id;

  // A setup of our own with the peer still pending: the smaller device id keeps its own.
  std::vector<base::Uuid> close_first;
  // Both devices may have started a setup with each other at the same time, and both sides must
  // settle on the same one.
  auto pending = co_await ask<std::optional<StoredDirectConversation>>(
      ctx, [&](auto reply) { return rq::FindDirectConversation{r.sender_device_id, std::move(reply)}; });
  if (!pending) co_return base::unexpected(pending.error());
  if (*pending && (*pending)->setup_state == SetupState::SettingUp && (*pending)->setup_message_id != e->id) {
    // If our id begins with 01 and the peer's with 05, we refuse the welcome and keep our setup;
    // the peer, running the same comparison on ours, goes on and closes its own. One conversation
    // survives on both sides.
    if (std::lexicographical_compare(ctx.self.begin(), ctx.self.end(), r.sender_device_id.begin(),
                                     r.sender_device_id.end()))
      co_return base::unexpected(Failure::Refused);
    // If the pending setup uses another conversation id, its group is deleted here. With the same
    // id the group is left for join_group to replace.
    close_first.push_back((*pending)->conversation_id);
    if ((*pending)->conversation_id != id)
      if (!mls_conversation::delete_group(d.mls, id_view((*pending)->conversation_id))) co_return base::unexpected(Failure::MlsFailed);
  }

  auto same = co_await stored_conversation(ctx, id);
  if (!same) co_return base::unexpected(same.error());
  bool replace_existing = false;
  if (*same) {
    const auto& c = **same;
    // The setup message id tells a repeat from a new setup: the same welcome has already been
    // joined and must not be joined again, whereas another one under this conversation id replaces
    // the group.
    if (c.setup_message_id == e->id) {
      // Handled before: hand out the stored acknowledgement.
      if (c.peer_device_id != r.sender_device_id || c.group_id != id || c.setup_role != SetupRole::Responder ||
          c.setup_state != SetupState::Established)
        co_return base::unexpected(Failure::Invalid);
      // Looked up by the acknowledgement id in the request, so a repeat has to use the same id
      // and, as checked below, the same nonce.
      auto entry = co_await stored_outbox_entry(ctx, r.ack_message_id);
      if (!entry) co_return base::unexpected(entry.error());
      if (!*entry) co_return base::unexpected(Failure::State);
      auto ack = wire::decode_envelope((*entry)->envelope, static_cast<uint64_t>(r.now_ms), wire::kMaxEnvelopeBytes);
      if (!ack) co_return base::unexpected(Failure::State);
      // The acknowledgement and the conversation were created with the same time at the first
      // join, so those two must still be equal. The expiry is checked against the outbox entry,
      // not against the new request.
      if ((*entry)->created_at_ms != int64_t(ack->created_at_ms) ||
          (*entry)->expires_at_ms != int64_t(ack->expires_at_ms) ||
          !matches_stored(*ack, ctx, r.ack_message_id, id, wire::ContentType::acknowledgement, r.ack_nonce) ||
          int64_t(ack->created_at_ms) != c.created_at_ms)
        co_return base::unexpected(Failure::Invalid);
      co_return JoinOutcome{std::move((*entry)->envelope), id, true};
    }
    // A conversation id already held with one peer cannot be taken over by a welcome from another.
    if (c.peer_device_id != r.sender_device_id) co_return base::unexpected(Failure::Invalid);
    replace_existing = true;
  }

  // The credential to join with comes from the trusted device in the store and not from the
  // welcome, so a sender that is not stored there is refused.
  auto trusted = co_await ask<std::optional<storage::StoredTrustedDevice>>(
      ctx, [&](auto reply) { return rq::Trust{rq::GetDevice{r.sender_device_id, std::move(reply)}}; });
  if (!trusted) co_return base::unexpected(trusted.error());
  if (!*trusted) co_return base::unexpected(Failure::Invalid);
  const auto& peer_credential = (*trusted)->mls_bootstrap_binding.credential;

  // The conversation id is again the group id, as in handle_setup, and replace_existing lets the
  // new group take the place of an earlier one under that id.
  auto joined = mls_conversation::join_group(d.mls, id_view(id), peer_credential, e->ciphertext, replace_existing,
                                             static_cast<uint64_t>(r.now_ms));
  if (!joined) co_return base::unexpected(Failure::MlsFailed);
  // Closed inside the acceptance's transaction, so that a refusal keeps what it holds.
  if (replace_existing && (close_first.empty() || close_first[0] != id)) close_first.push_back(id);

  // Names the welcome's envelope id, the value the initiator compares with its own setup message
  // id in handle_complete.
  protocol::Acknowledgement ack_content{e->id, protocol::AcknowledgementState::delivered};
  auto plaintext = application_wire::encode_content(protocol::ApplicationContent{ack_content});
  if (!plaintext) co_return base::unexpected(Failure::Invalid);
  auto envelope = header(ctx, r.ack_message_id, id, wire::ContentType::acknowledgement, r.now_ms, r.ack_expires_at_ms,
                         r.ack_nonce, 0);
  // The header serves as associated data of the sealed message, so its fields have to be final
  // before sealing; changing one afterwards would make the acknowledgement fail to open.
  auto aad = wire::envelope_associated_data(envelope);
  if (!aad) co_return base::unexpected(Failure::Invalid);
  auto sealed = mls_conversation::seal(d.mls, id_view(id), *plaintext, *aad);
  if (!sealed) co_return base::unexpected(Failure::MlsFailed);
  // The initiator accepts the acknowledgement only in the epoch it stored, so sealing must not
  // have moved past the epoch of the join.
  if (sealed->epoch != joined->epoch) co_return base::unexpected(Failure::State);
  if (!mls_state::prune_consumed(d.mls)) co_return base::unexpected(Failure::State);
  // Exported after the join, the sealing and the pruning, so that a restart resumes from a state
  // in which the acknowledgement has already been sent.
  auto ex = export_state(d.mls, Failure::State);
  if (!ex) co_return base::unexpected(ex.error());
  auto bytes = finish_envelope(envelope, std::move(sealed->message));
  if (!bytes) co_return base::unexpected(bytes.error());

  storage::DirectSetupAccept accept;
  accept.admission = admission_of(*e);
  accept.ack_envelope = {r.ack_message_id, *bytes, r.now_ms, r.ack_expires_at_ms, r.now_ms, 0, false};
  accept.conversation_id = id;
  accept.group_id = id;
  accept.mls_epoch = static_cast<int64_t>(joined->epoch);
  // The acknowledgement used sequence 0, so the responder's next message starts at 1, as on the
  // initiator's side.
  accept.next_sender_sequence = 1;
  accept.created_at_ms = r.now_ms;
  accept.peer_device_id = r.sender_device_id;
  accept.mls_checkpoint = ex->checkpoint.copy();
  accept.bootstrap_metadata = std::move(ex->metadata);
  // Usually empty. Otherwise it holds the pending setup that lost the comparison, the replaced
  // conversation, or both.
  accept.close_first = std::move(close_first);
  int64_t now = r.now_ms;
  auto repeated = co_await ask<bool>(
      ctx, [&](auto reply) { return rq::AcceptDirectSetup{std::move(accept), now, std::move(reply)}; });
  if (!repeated) co_return base::unexpected(repeated.error());
  co_return JoinOutcome{std::move(*bytes), id, *repeated};
}

// Removes a device from the store and its group from the worker's state, keeping the two in step.
// The first field of the outcome is 0 for forgotten without a conversation, 1 for forgotten with
// one, 2 for a device that was not trusted and 3 for a failure.
asio::awaitable<Result<ForgetOutcome>> handle_forget(Device& d, const DeviceId& device) {
  const Context& ctx = *d.ctx;
  auto failed = [](Failure f) {
    ForgetOutcome o{3, {}};
    // A failure has no conversation id to return, so the first byte of that field carries the
    // failure code.
    o.data[0] = *mls_worker::reply_byte(f);
    return o;
  };
  // The group goes from the state first, so that the forget stores the checkpoint without it.
  auto found = co_await ask<std::optional<StoredDirectConversation>>(
      ctx, [&](auto reply) { return rq::FindDirectConversation{device, std::move(reply)}; });
  if (!found) co_return failed(Failure::Storage);
  std::optional<mls_state::MlsState> before;
  std::optional<base::SecretBytes> checkpoint;
  if (*found) {
    // A copy of the whole state, taken before the group is deleted, since the store may still
    // refuse the forget and the group must then come back.
    before.emplace(mls_state::MlsState{d.mls.store.snapshot(), d.mls.signature_public_key, d.mls.credential,
                                       d.mls.records, d.mls.chain});
    if (!mls_conversation::delete_group(d.mls, id_view((*found)->group_id))) co_return failed(Failure::MlsFailed);
    auto ex = mls_state::export_checkpoint(d.mls);
    if (!ex) {
      // Without a checkpoint the forget cannot be stored, so the group is restored before giving
      // up.
      d.mls = std::move(*before);
      co_return failed(Failure::MlsFailed);
    }
    checkpoint = std::move(ex->checkpoint);
  }
  // Whether the store took the forget's checkpoint is not known here: the next write is a full one.
  auto put_back = [&] {
    // Empty when no conversation was found; nothing was deleted then and there is nothing to
    // restore. The copy is moved out, so each path calls this at most once.
    if (!before) return;
    d.mls = std::move(*before);
    d.mls.chain.extendable = false;
  };
  // The checkpoint goes along with the request, or is absent if there was no group to delete.
  auto outcome = co_await ask<storage::ForgetOutcome>(ctx, [&](auto reply) {
    rq::ForgetDevice f{device, std::move(reply), std::move(checkpoint)};
    return rq::Trust{std::move(f)};
  });
  if (!outcome) {
    put_back();
    co_return failed(Failure::Storage);
  }
  if (!outcome->trusted) {
    // The store did not know the device as trusted, so its group returns to the worker's state.
    put_back();
    co_return ForgetOutcome{2, {}};
  }
  if (!outcome->conversation_id) {
    // The device is forgotten but the store reports no conversation closed, so a group deleted
    // above is restored.
    put_back();
    co_return ForgetOutcome{0, {}};
  }
  // The lookup and the forget are separate requests. If they disagree, the group deleted on the
  // strength of the lookup is the wrong one: it is restored first, and the group of the
  // conversation the store reported is deleted in its place.
  if (!*found || (*found)->conversation_id != *outcome->conversation_id) {
    // The store's conversation is not the one looked up: delete its group and save again.
    put_back();
    if (!mls_conversation::delete_group(d.mls, id_view(*outcome->conversation_id))) co_return failed(Failure::MlsFailed);
    // The checkpoint sent with the forget described the other deletion, so the corrected state
    // needs a save of its own before success is reported.
    auto saved = co_await mls_persistence::save_state(ctx.owner, d.mls);
    if (!saved) co_return failed(Failure::Storage);
    co_return ForgetOutcome{1, *outcome->conversation_id};
  }
  // The lookup and the store agree, so the worker's state already lacks the group and nothing is
  // put back.
  co_return ForgetOutcome{1, (*found)->group_id};
}

}  // namespace korvane::mls_service
