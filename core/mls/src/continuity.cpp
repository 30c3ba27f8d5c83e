// Clipboard, presence, group and transfer content over a direct conversation.
#include <korvane/mls/continuity.hpp>

#include "steps.hpp"

namespace korvane::mls_service {

using namespace steps;
namespace rq = storage::request;

namespace {

bool all_zero(base::ByteView b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}
template <size_t N>
bool all_zero(const std::array<uint8_t, N>& a) {
  return all_zero(base::ByteView(a.data(), a.size()));
}

// created + lifetime, when it neither overflows nor leaves the signed range.
std::optional<uint64_t> expiry(uint64_t created, uint64_t lifetime) {
  if (created > uint64_t(INT64_MAX) - lifetime) return std::nullopt;
  return created + lifetime;
}

asio::awaitable<Result<SealedConversationEnvelope>> seal(Device& d, const base::Uuid& conversation,
                                                        const base::Uuid& id, const base::Uuid& nonce,
                                                        uint64_t created, uint64_t expires,
                                                        protocol::ApplicationContent content) {
  ConversationSealRequest r;
  r.conversation_id = conversation;
  r.message_id = id;
  r.nonce = nonce;
  r.created_at_ms = int64_t(created);
  r.expires_at_ms = int64_t(expires);
  r.content = std::move(content);
  r.content_type = wire::ContentType::continuity;
  co_return co_await seal_conversation_content(d, r);
}

asio::awaitable<Result<SealedConversationEnvelope>> handle_post(Device& d, const PostClipboardEntry& r) {
  const auto& p = r.post;
  auto expected = expiry(p.created_at_ms, p.sensitive ? kSensitiveClipboardLifetimeMs : kClipboardLifetimeMs);
  if (all_zero(p.post_id) || p.created_at_ms == 0 || !expected || p.expires_at_ms != *expected || p.text.empty() ||
      p.text.size() > kMaxClipboardText || p.origin_device_id != d.ctx->self)
    co_return base::unexpected(Failure::Invalid);
  co_return co_await seal(d, r.conversation_id, p.post_id, r.nonce, p.created_at_ms, p.expires_at_ms,
                          protocol::ApplicationContent{p});
}

asio::awaitable<Result<SealedConversationEnvelope>> handle_removal(Device& d, const RemoveClipboardEntry& r) {
  const auto& x = r.removal;
  auto expected = expiry(x.created_at_ms, kClipboardLifetimeMs);
  if (all_zero(x.removal_id) || x.created_at_ms == 0 || all_zero(x.content_hash) || !expected ||
      x.expires_at_ms != *expected || x.origin_device_id != d.ctx->self)
    co_return base::unexpected(Failure::Invalid);
  co_return co_await seal(d, r.conversation_id, x.removal_id, r.nonce, x.created_at_ms, x.expires_at_ms,
                          protocol::ApplicationContent{x});
}

asio::awaitable<Result<SealedConversationEnvelope>> handle_profile(Device& d, const SendDeviceProfile& r) {
  const auto& p = r.profile;
  if (protocol::validate_device_profile(p) != protocol::ProfileCheck::valid || p.origin != d.ctx->self ||
      p.created_at_ms > uint64_t(INT64_MAX) || p.expires_at_ms > uint64_t(INT64_MAX))
    co_return base::unexpected(Failure::Invalid);
  co_return co_await seal(d, r.conversation_id, p.profile_id, r.nonce, p.created_at_ms, p.expires_at_ms,
                          protocol::ApplicationContent{p});
}

// What the store keeps of a received profile.
storage::PeerProfile peer_profile(const protocol::DeviceProfile& p) {
  storage::PeerProfile out;
  out.device_label = p.label;
  out.device_platform = p.platform;
  out.hardware_key = p.hardware_key;
  out.profile_at_ms = int64_t(std::min<uint64_t>(p.created_at_ms, uint64_t(INT64_MAX)));
  out.understood_capabilities = p.understood;
  out.tailnet_address = p.tailnet_address;
  out.tailnet_port = p.tailnet_port;
  out.relay_reachable = p.relay_reachable;
  out.round_peer = p.understands_marker;
  return out;
}

asio::awaitable<Result<SealedConversationEnvelope>> handle_beacon(Device& d, const SendPresenceBeacon& r) {
  const auto& b = r.beacon;
  auto expires = expiry(b.updated_at_ms, kBeaconLifetimeMs);
  if (b.updated_at_ms < 1 || (b.battery_percent && *b.battery_percent > 100) || b.origin != d.ctx->self || !expires)
    co_return base::unexpected(Failure::Invalid);
  co_return co_await seal(d, r.conversation_id, r.message_id, r.nonce, b.updated_at_ms, *expires,
                          protocol::ApplicationContent{b});
}

// The family of transfer content, or nothing.
std::optional<uint8_t> transfer_kind(const protocol::ApplicationContent& c) {
  if (std::holds_alternative<protocol::FileOffer>(c)) return 0;
  if (std::holds_alternative<protocol::FileChunkRequest>(c)) return 1;
  if (std::holds_alternative<protocol::FileChunk>(c)) return 2;
  if (std::holds_alternative<protocol::FileTransferControl>(c)) return 3;
  return std::nullopt;
}

bool is_group_content(const protocol::ApplicationContent& c) {
  return std::holds_alternative<protocol::GroupRecord>(c) || std::holds_alternative<protocol::GroupMessage>(c) ||
         std::holds_alternative<protocol::GroupHistoryRequest>(c) ||
         std::holds_alternative<protocol::GroupHistoryResponse>(c);
}

storage::InboundEnvelopeFacts facts(const wire::EnvelopeV1& e, OpenedContent& opened) {
  storage::InboundEnvelopeFacts f{admission_of(e), int64_t(opened.epoch), opened.checkpoint.copy()};
  opened.checkpoint.wipe();
  return f;
}

// Applies one group content through the store, after the sender's `message` grant. The store's
// group writes come first and the envelope's admission with the conversation's new state after
// them: a failure in between leaves the envelope unadmitted, and a second delivery applies again,
// which the merge rules and message ids make harmless, while an envelope admitted is always one
// whose content was applied.
asio::awaitable<Result<ContinuityOutcome>> receive_group_content(Device& d, const wire::EnvelopeV1& e,
                                                                 OpenedContent& opened, const DeviceId& sender,
                                                                 int64_t now) {
  const Context& ctx = *d.ctx;
  using What = continuity::Group::What;
  auto granted = co_await storage_owner::has_capability_grant(ctx.owner, sender, storage::kOutbound,
                                                              storage::Capability::message);
  if (!granted) co_return base::unexpected(Failure::Storage);
  auto admit = [&]() -> asio::awaitable<Result<bool>> { co_return co_await admit_envelope(ctx, e, &opened, now); };
  if (!*granted) {
    auto admitted = co_await admit();
    if (!admitted) co_return base::unexpected(admitted.error());
    co_return ContinuityOutcome{continuity::NothingDelivered{}};
  }
  const auto& c = *opened.content;
  continuity::Group out{What::HistoryRequested, c, sender, 0};
  uint64_t unow = uint64_t(std::max<int64_t>(now, 0));
  if (const auto* g = std::get_if<protocol::GroupRecord>(&c)) {
    auto merged = co_await ask<storage::GroupMergeOutcome>(ctx, [&](auto reply) {
      return rq::Group{rq::MergeGroupRecord{*g, ctx.self, sender, unow, std::move(reply)}};
    });
    if (!merged) co_return base::unexpected(merged.error());
    out.what = What::RecordMerged;
    out.store_answer = uint64_t(*merged);
  } else if (const auto* m = std::get_if<protocol::GroupMessage>(&c)) {
    if (m->sender != sender) co_return base::unexpected(Failure::Invalid);
    auto stored = co_await ask<storage::GroupMessageOutcome>(
        ctx, [&](auto reply) { return rq::Group{rq::StoreGroupMessage{*m, std::move(reply)}}; });
    if (!stored) co_return base::unexpected(stored.error());
    if (*stored == storage::GroupMessageOutcome::MissingGroup) co_return base::unexpected(Failure::Storage);
    out.what = What::MessageStored;
    out.store_answer = uint64_t(*stored);
  } else if (const auto* h = std::get_if<protocol::GroupHistoryResponse>(&c)) {
    storage::GroupHistoryResponse response{h->group_id, h->messages, h->complete};
    auto applied = co_await ask<storage::GroupHistoryOutcome>(ctx, [&](auto reply) {
      return rq::Group{rq::ApplyHistoryResponse{sender, std::move(response), unow, std::move(reply)}};
    });
    if (!applied) co_return base::unexpected(applied.error());
    if (!applied->applied) co_return base::unexpected(Failure::Storage);  // not asked, or not a member
    out.what = What::HistoryApplied;
    out.store_answer = applied->stored;
  }
  auto admitted = co_await admit();
  if (!admitted) co_return base::unexpected(admitted.error());
  if (!*admitted) co_return ContinuityOutcome{continuity::NothingDelivered{}};
  co_return ContinuityOutcome{std::move(out)};
}

asio::awaitable<Result<ContinuityOutcome>> handle_receive(Device& d, const ReceiveContinuity& r) {
  const Context& ctx = *d.ctx;
  auto type = r.file_manifest ? wire::ContentType::file_manifest : wire::ContentType::continuity;
  auto opened = co_await verify_conversation(ctx, r.envelope, r.now_ms, r.sender, wire::RouteClass::async_small, type);
  if (!opened) co_return base::unexpected(opened.error());
  const auto& e = opened->envelope;
  auto received = co_await was_received(ctx, e.id);
  if (!received) co_return base::unexpected(received.error());
  if (*received) co_return ContinuityOutcome{continuity::NothingDelivered{}};
  auto content = open_update(d.mls, *opened);
  if (!content) co_return base::unexpected(content.error());
  if (content->stale || (r.file_manifest && !transfer_kind(*content->content)) ||
      arm_suppressed(r.drop_mask, *content->content)) {
    auto admitted = co_await admit_envelope(ctx, e, &*content, r.now_ms);
    if (!admitted) co_return base::unexpected(admitted.error());
    co_return ContinuityOutcome{continuity::NothingDelivered{}};
  }
  const auto& c = *content->content;
  int64_t now = r.now_ms;

  // Transfer content goes back to its service; the envelope is admitted with the conversation's
  // new state first, so that it is neither handed back twice nor leaves the stored ratchet behind.
  if (auto kind = transfer_kind(c)) {
    const auto* offer = std::get_if<protocol::FileOffer>(&c);
    if (offer && offer->origin_device_id != r.sender) co_return base::unexpected(Failure::Invalid);
    auto admitted = co_await admit_envelope(ctx, e, &*content, now);
    if (!admitted) co_return base::unexpected(admitted.error());
    if (!*admitted) co_return ContinuityOutcome{continuity::NothingDelivered{}};
    co_return ContinuityOutcome{continuity::Transfer{c, r.sender, *kind}};
  }
  if (is_group_content(c)) co_return co_await receive_group_content(d, e, *content, r.sender, now);
  if (const auto* p = std::get_if<protocol::ClipboardPost>(&c)) {
    if (p->post_id != e.id || p->origin_device_id != r.sender) co_return base::unexpected(Failure::Invalid);
    storage::InboundClipboardPost in{
        storage::ClipboardPost{p->post_id, p->text, p->origin_device_id, p->created_at_ms, p->expires_at_ms,
                               p->sensitive},
        facts(e, *content)};
    auto stored = co_await ask<storage::ClipboardPostOutcome>(ctx, [&](auto reply) {
      return rq::Conversation{rq::ApplyInboundClipboardPost{std::move(in), now, std::move(reply)}};
    });
    if (!stored) co_return base::unexpected(stored.error());
    co_return ContinuityOutcome{continuity::Applied{c, uint8_t(*stored)}};
  }
  if (const auto* x = std::get_if<protocol::ClipboardRemoval>(&c)) {
    if (x->removal_id != e.id || x->origin_device_id != r.sender) co_return base::unexpected(Failure::Invalid);
    storage::InboundClipboardRemoval in{x->content_hash, facts(e, *content)};
    auto removed = co_await ask<bool>(ctx, [&](auto reply) {
      return rq::Conversation{rq::ApplyInboundClipboardRemoval{std::move(in), now, std::move(reply)}};
    });
    if (!removed) co_return base::unexpected(removed.error());
    co_return ContinuityOutcome{continuity::Applied{c, uint8_t(*removed)}};
  }
  if (const auto* pr = std::get_if<protocol::DeviceProfile>(&c)) {
    if (pr->profile_id != e.id || pr->origin != r.sender) co_return base::unexpected(Failure::Invalid);
    storage::InboundProfile in{r.sender, peer_profile(*pr), facts(e, *content)};
    auto applied = co_await ask<std::optional<storage::ProfileUpdate>>(
        ctx, [&](auto reply) { return rq::Network{rq::ApplyInboundProfile{std::move(in), now, std::move(reply)}}; });
    if (!applied) co_return base::unexpected(applied.error());
    if (!*applied) co_return ContinuityOutcome{continuity::NothingDelivered{}};  // admitted before
    co_return ContinuityOutcome{continuity::Applied{c, uint8_t((*applied)->updated)}};
  }
  if (const auto* b = std::get_if<protocol::PresenceBeacon>(&c)) {
    if (b->origin != r.sender) co_return base::unexpected(Failure::Invalid);
    storage::InboundBeacon in{*b, facts(e, *content)};
    auto applied = co_await ask<bool>(
        ctx, [&](auto reply) { return rq::Network{rq::ApplyBeacon{std::move(in), now, std::move(reply)}}; });
    if (!applied) co_return base::unexpected(applied.error());
    co_return ContinuityOutcome{continuity::Applied{c, uint8_t(*applied)}};
  }
  co_return base::unexpected(Failure::Invalid);
}

// Envelopes received together, opened in order, whose admissions wait for one transaction with
// the state after the last of them. Only transfer content, and what is admitted without being
// delivered, is taken this way; an envelope that brings other content, or any failure that may
// leave the state ahead of the store, declines the batch with Failure::State before anything is
// written, so that the worker rebuilds the state and each envelope is received on its own.
asio::awaitable<Result<std::vector<Result<ContinuityOutcome>>>> handle_receive_batch(
    Device& d, const std::vector<ReceiveContinuity>& batch) {
  const Context& ctx = *d.ctx;
  const auto declined = base::unexpected(Failure::State);
  std::vector<Result<ContinuityOutcome>> out;
  out.reserve(batch.size());
  storage::InboundEnvelopeBatch admit;
  std::vector<size_t> admitted_at;  // the outcome each admission settles
  std::vector<std::optional<continuity::Transfer>> delivered;
  bool moved = false;
  // Every envelope's header first, and the store asked at once for all it must answer: the
  // conversations the envelopes name (their facts stay what they are while the worker runs this
  // request) and whether each envelope was received already.
  struct Lookup {
    base::Uuid id{};
    StartedRequest<std::optional<storage::StoredDirectConversation>> request;
    Result<std::optional<storage::StoredDirectConversation>> answer = base::unexpected(Failure::Storage);
  };
  std::vector<Lookup> conversations;
  std::vector<std::optional<wire::EnvelopeV1>> headers(batch.size());
  std::vector<size_t> conversation_of(batch.size(), 0);
  std::vector<std::optional<StartedRequest<bool>>> received(batch.size());
  for (size_t i = 0; i < batch.size(); ++i) {
    const auto& r = batch[i];
    out.emplace_back(ContinuityOutcome{continuity::NothingDelivered{}});
    auto type = r.file_manifest ? wire::ContentType::file_manifest : wire::ContentType::continuity;
    auto e = decode_conversation_envelope(r.envelope, r.now_ms, r.sender, wire::RouteClass::async_small, type);
    if (!e) {
      out[i] = base::unexpected(e.error());
      continue;
    }
    const auto id = e->recipient.id;
    auto it = std::find_if(conversations.begin(), conversations.end(), [&](const auto& c) { return c.id == id; });
    if (it == conversations.end()) {
      conversations.push_back(Lookup{id, start_conversation_lookup(ctx, id)});
      it = conversations.end() - 1;
    }
    conversation_of[i] = static_cast<size_t>(it - conversations.begin());
    const auto message_id = e->id;
    received[i] = start_request<bool>(ctx, [&](auto reply) {
      return storage::request::Conversation{storage::request::WasReceived{message_id, std::move(reply)}};
    });
    headers[i] = std::move(*e);
  }
  for (auto& c : conversations) {
    c.answer = co_await finish_request(std::move(c.request));
    if (!c.answer) co_return declined;
  }
  for (size_t i = 0; i < batch.size(); ++i) {
    if (!headers[i]) continue;
    const auto& r = batch[i];
    auto est = established(conversations[conversation_of[i]].answer, &r.sender);
    if (!est) {
      out[i] = base::unexpected(est.error());
      continue;
    }
    auto was = co_await finish_request(std::move(*received[i]));
    if (!was) co_return declined;
    if (*was) continue;
    OpenedEnvelope opened{std::move(*headers[i]), std::move(*est), {}};
    auto content = open_update(d.mls, opened, false);
    if (!content) {
      // A message that opened but whose content does not decode has moved the state on.
      if (content.error() == Failure::Invalid) {
        moved = true;
      } else if (content.error() != Failure::MlsFailed) {
        co_return declined;
      }
      out[i] = base::unexpected(content.error());
      continue;
    }
    if (!content->stale) moved = true;
    std::optional<continuity::Transfer> handed;
    if (!content->stale && !(r.file_manifest && !transfer_kind(*content->content)) &&
        !arm_suppressed(r.drop_mask, *content->content)) {
      auto kind = transfer_kind(*content->content);
      if (!kind) co_return declined;  // other content is applied through its own transaction
      const auto* offer = std::get_if<protocol::FileOffer>(&*content->content);
      if (offer && offer->origin_device_id != r.sender) {
        out[i] = base::unexpected(Failure::Invalid);
        continue;
      }
      handed = continuity::Transfer{std::move(*content->content), r.sender, *kind};
    }
    auto admission = admission_of(opened.envelope);
    if (!content->stale) {
      const auto& scope = admission.recipient_scope;
      auto epoch = static_cast<int64_t>(content->epoch);
      auto at = std::find_if(admit.epochs.begin(), admit.epochs.end(), [&](const auto& p) { return p.first == scope; });
      if (at == admit.epochs.end()) {
        admit.epochs.emplace_back(scope, epoch);
      } else {
        at->second = epoch;
      }
    }
    admit.admissions.push_back(std::move(admission));
    admitted_at.push_back(i);
    delivered.push_back(std::move(handed));
  }
  if (admit.admissions.empty() && !moved) co_return out;
  WipedBytes checkpoint;
  if (moved) {
    auto ex = export_state(d.mls, Failure::Snapshot);
    if (!ex) co_return declined;
    checkpoint = std::move(ex->checkpoint);
    admit.mls_checkpoint = checkpoint.copy();
  }
  int64_t now = batch.back().now_ms;
  auto fresh = co_await ask<std::vector<bool>>(ctx, [&](auto reply) {
    return rq::Conversation{rq::AcceptInboundEnvelopes{std::move(admit), now, std::move(reply)}};
  });
  if (!fresh || fresh->size() != admitted_at.size()) co_return declined;
  for (size_t i = 0; i < admitted_at.size(); ++i)
    if ((*fresh)[i] && delivered[i]) out[admitted_at[i]] = ContinuityOutcome{std::move(*delivered[i])};
  co_return out;
}

}  // namespace

asio::awaitable<Result<SealedConversationEnvelope>> post_clipboard_entry(const Handle& h, const PostClipboardEntry& r) {
  co_return co_await call<SealedConversationEnvelope>(h, mls_worker::Kind::Content, r, handle_post);
}
asio::awaitable<Result<SealedConversationEnvelope>> remove_clipboard_entry(const Handle& h,
                                                                          const RemoveClipboardEntry& r) {
  co_return co_await call<SealedConversationEnvelope>(h, mls_worker::Kind::Content, r, handle_removal);
}
asio::awaitable<Result<SealedConversationEnvelope>> send_device_profile(const Handle& h, const SendDeviceProfile& r) {
  co_return co_await call<SealedConversationEnvelope>(h, mls_worker::Kind::Content, r, handle_profile);
}
asio::awaitable<Result<SealedConversationEnvelope>> send_presence_beacon(const Handle& h, const SendPresenceBeacon& r) {
  co_return co_await call<SealedConversationEnvelope>(h, mls_worker::Kind::Content, r, handle_beacon);
}
asio::awaitable<Result<ContinuityOutcome>> receive_continuity(const Handle& h, const ReceiveContinuity& r) {
  co_return co_await call<ContinuityOutcome>(h, mls_worker::Kind::Content, r, handle_receive);
}

asio::awaitable<std::vector<Result<ContinuityOutcome>>> receive_continuity_batch(const Handle& h,
                                                                                 std::vector<ReceiveContinuity> batch) {
  if (batch.size() > 1) {
    auto together = co_await call<std::vector<Result<ContinuityOutcome>>>(
        h, mls_worker::Kind::Content, batch, handle_receive_batch, mls_worker::Rebuild::Always);
    if (together) co_return std::move(*together);
    // Not answered (the lane full, the worker gone, no answer in time): every envelope fails so;
    // one unanswered in time may still run, so it is not received again beside it.
    if (mls_worker::is_client_failure(together.error())) {
      co_return std::vector<Result<ContinuityOutcome>>(batch.size(), base::unexpected(together.error()));
    }
  }
  // Declined, failed or alone: each on its own, with the worker's rebuild after each failure.
  std::vector<Result<ContinuityOutcome>> out;
  out.reserve(batch.size());
  for (const auto& r : batch) {
    auto one = co_await receive_continuity(h, r);
    out.push_back(std::move(one));
  }
  co_return out;
}

}  // namespace korvane::mls_service
