#include <korvane/mls/group_send.hpp>

#include "steps.hpp"

namespace korvane::mls_service {

asio::awaitable<Result<SealedConversationEnvelope>> handle_group_send(Device& d, const GroupSend& r) {
  using protocol::GroupCheck;
  ConversationSealRequest seal;
  seal.conversation_id = r.conversation_id;
  seal.message_id = r.message_id;
  seal.nonce = r.nonce;
  seal.created_at_ms = r.created_at_ms;
  seal.expires_at_ms = r.expires_at_ms;
  seal.content = r.content;
  seal.content_type = wire::ContentType::continuity;
  const auto& c = r.content;
  bool ok = true;
  if (const auto* g = std::get_if<protocol::GroupRecord>(&c)) {
    ok = protocol::validate_group_record(*g) == GroupCheck::valid;
  } else if (const auto* m = std::get_if<protocol::GroupMessage>(&c)) {
    ok = !m->body.empty() && m->body.size() <= protocol::kMaxMessageBody && m->created_at_ms >= 1 &&
         m->sender == d.ctx->self && m->created_at_ms <= uint64_t(INT64_MAX);
    seal.created_at_ms = int64_t(m->created_at_ms);
  } else if (const auto* q = std::get_if<protocol::GroupHistoryRequest>(&c)) {
    ok = q->limit >= 1 && q->limit <= 100 && q->before_ms >= 1;
  } else if (const auto* h = std::get_if<protocol::GroupHistoryResponse>(&c)) {
    ok = protocol::validate_group_history(*h) == GroupCheck::valid;
    seal.skip_outbox = true;
  } else if (const auto* o = std::get_if<protocol::FileOffer>(&c)) {
    ok = protocol::validate_file_offer_limits(*o) == protocol::FileOfferLimitCheck::valid &&
         o->origin_device_id == d.ctx->self;
    seal.content_type = wire::ContentType::file_manifest;
    seal.skip_outbox = r.skip_outbox;
  } else if (std::holds_alternative<protocol::FileChunkRequest>(c) || std::holds_alternative<protocol::FileChunk>(c) ||
             std::holds_alternative<protocol::FileTransferControl>(c)) {
    seal.content_type = wire::ContentType::file_manifest;
    seal.skip_outbox = r.skip_outbox;
  } else {
    ok = false;  // not group or transfer content
  }
  if (!ok) co_return base::unexpected(Failure::Invalid);
  co_return co_await seal_conversation_content(d, seal);
}

asio::awaitable<Result<std::vector<base::Bytes>>> handle_transfer_batch(Device& d, const TransferBatch& r) {
  using namespace steps;
  const Context& ctx = *d.ctx;
  if (r.frames.empty()) co_return base::unexpected(Failure::Invalid);
  auto c = co_await established_conversation(ctx, r.conversation_id);
  if (!c) co_return base::unexpected(c.error());
  int64_t sequence = c->next_sender_sequence;

  // Every frame's plaintext and associated data before anything is sealed.
  std::vector<wire::EnvelopeV1> envelopes;
  std::vector<std::pair<base::Bytes, base::Bytes>> inputs;  // associated data, plaintext
  envelopes.reserve(r.frames.size());
  inputs.reserve(r.frames.size());
  struct WipeInputs {
    std::vector<std::pair<base::Bytes, base::Bytes>>& inputs;
    ~WipeInputs() {
      for (auto& [aad, data] : inputs) std::fill(data.begin(), data.end(), 0);
    }
  } wipe_inputs{inputs};
  for (size_t i = 0; i < r.frames.size(); ++i) {
    const auto& f = r.frames[i];
    auto plaintext = application_wire::encode_content(f.chunk);
    if (!plaintext) co_return base::unexpected(Failure::Invalid);
    auto e = header(ctx, f.message_id, r.conversation_id, wire::ContentType::file_manifest, r.created_at_ms,
                    r.expires_at_ms, f.nonce, static_cast<uint64_t>(sequence) + i);
    // The header's own checks come before sealing, so that a refused batch leaves the sender
    // ratchet where the store has it.
    e.ciphertext = base::Bytes(1, 0);
    if (wire::check_envelope(e, e.created_at_ms, wire::kMaxEnvelopeBytes) != wire::EnvelopeVerdict::Accepted)
      co_return base::unexpected(Failure::Invalid);
    e.ciphertext.clear();
    auto aad = wire::envelope_associated_data(e);
    if (!aad || aad->size() > wire::kMaxEnvelopeBytes) co_return base::unexpected(Failure::Invalid);
    inputs.emplace_back(std::move(*aad), std::move(*plaintext));
    envelopes.push_back(std::move(e));
  }

  const auto& id = r.conversation_id;
  uint64_t epoch = 0;
  auto sealed = mls_conversation::seal_all(d.mls, base::ByteView(id.data(), id.size()), inputs, epoch);
  if (!sealed) co_return base::unexpected(Failure::MlsFailed);
  if (int64_t(epoch) != c->mls_epoch || sealed->size() != envelopes.size())
    co_return base::unexpected(Failure::State);

  // Frames handed to the transport are not queued: the store gets no copy of their bytes.
  std::vector<base::Bytes> out;
  storage::EnvelopeBatch batch;
  out.reserve(envelopes.size());
  if (!r.skip_outbox) batch.envelopes.reserve(envelopes.size());
  for (size_t i = 0; i < envelopes.size(); ++i) {
    auto bytes = finish_envelope(envelopes[i], std::move((*sealed)[i]));
    if (!bytes) co_return base::unexpected(bytes.error());
    if (!r.skip_outbox) batch.envelopes.push_back({*bytes, envelopes[i].id, r.created_at_ms, r.expires_at_ms});
    out.push_back(std::move(*bytes));
  }
  auto ex = export_state(d.mls, Failure::Snapshot);
  if (!ex) co_return base::unexpected(ex.error());
  storage::ConversationSendRequest send;
  send.mls_checkpoint = ex->checkpoint.copy();
  if (r.skip_outbox)
    send.payload = storage::SequenceOnly{r.created_at_ms, uint64_t(out.size())};
  else
    send.payload = std::move(batch);
  send.conversation_id = r.conversation_id;
  send.expected_next_sender_sequence = sequence;
  send.mls_epoch = c->mls_epoch;
  auto queued = co_await ask<storage::EnqueueOutcome>(ctx, [&](auto reply) {
    return storage::request::Conversation{storage::request::QueueConversationEnvelope{std::move(send), std::move(reply)}};
  });
  if (!queued) co_return base::unexpected(queued.error());
  co_return out;
}

asio::awaitable<Result<std::vector<base::Bytes>>> transfer_batch(const Handle& h, const TransferBatch& r) {
  co_return co_await steps::call<std::vector<base::Bytes>>(h, mls_worker::Kind::Transfer, r, handle_transfer_batch);
}

asio::awaitable<Result<std::vector<base::Bytes>>> transfer_batch(const Handle& h, TransferBatch&& r) {
  co_return co_await steps::call<std::vector<base::Bytes>>(h, mls_worker::Kind::Transfer, std::move(r),
                                                           handle_transfer_batch);
}

asio::awaitable<Result<SealedConversationEnvelope>> group_send(const Handle& h, const GroupSend& r) {
  co_return co_await steps::call<SealedConversationEnvelope>(h, mls_worker::Kind::GroupSend, r, handle_group_send);
}

}  // namespace korvane::mls_service
