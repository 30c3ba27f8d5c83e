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

namespace {

// A transfer batch's reserved frames with their plaintexts and envelope headers, owned by the
// sealing: it may still run on the seal thread after the request that started it was abandoned.
struct SealJob {
  mls_conversation::ReservedSends reserved;
  std::vector<std::pair<base::Bytes, base::Bytes>> inputs;  // associated data, plaintext
  std::vector<wire::EnvelopeV1> envelopes;
};
struct SealedJob {
  Result<std::vector<base::Bytes>> envelopes = base::unexpected(Failure::State);
  std::vector<std::pair<base::Bytes, base::Bytes>> inputs;  // wiped and empty, for the next batch
};

// Seals the frames in order, each put into its envelope and encoded as soon as it is sealed, so
// that the message's own buffer goes back at once for the next frame's; the plaintexts are wiped
// whatever the outcome.
SealedJob seal_job(SealJob& job) {
  SealedJob done;
  std::vector<base::Bytes> out;
  out.reserve(job.envelopes.size());
  auto finish = [&](size_t i, base::Bytes message) -> Result<void> {
    if (i != out.size() || i >= job.envelopes.size()) return base::unexpected(Failure::State);
    auto bytes = steps::finish_envelope(job.envelopes[i], std::move(message));
    job.envelopes[i].ciphertext = base::Bytes{};
    if (!bytes) return base::unexpected(bytes.error());
    out.push_back(std::move(*bytes));
    return {};
  };
  auto sealed = job.reserved.seal(job.inputs, finish);
  for (auto& [aad, data] : job.inputs) {
    base::secure_wipe(data.data(), data.size());
    data.clear();
  }
  if (!sealed) {
    done.envelopes = base::unexpected(sealed.error());
  } else if (out.size() == job.envelopes.size()) {
    done.envelopes = std::move(out);
  }
  done.inputs = std::move(job.inputs);
  return done;
}

// The job sealed on the context's seal thread while the request waits, or on this thread when
// the context has none. A seal thread that stopped before it got to the job answers State.
asio::awaitable<SealedJob> seal_reserved(const Context& ctx, SealJob job) {
  if (!ctx.sealer) co_return seal_job(job);
  auto [reply, answer] = async::oneshot::channel<SealedJob>();
  asio::post(*ctx.sealer, [job = std::move(job), reply = std::move(reply)]() mutable {
    (void)reply.send(seal_job(job));
  });
  auto got = co_await answer.recv();
  if (!got) co_return SealedJob{};
  co_return std::move(*got);
}

}  // namespace

asio::awaitable<Result<std::vector<base::Bytes>>> handle_transfer_batch(Device& d, TransferBatch& r) {
  using namespace steps;
  const Context& ctx = *d.ctx;
  if (r.frames.empty()) co_return base::unexpected(Failure::Invalid);
  // The conversation is looked up while the plaintexts are encoded; the store's answer comes
  // first.
  auto looked_up = start_conversation_lookup(ctx, r.conversation_id);

  // Every frame's plaintext and associated data before anything is sealed, written into the
  // worker's buffers of earlier batches. Each frame's bytes are given up once its plaintext holds
  // them, so the batch never holds a frame twice over.
  auto& inputs = d.transfer_inputs;  // associated data, plaintext
  inputs.resize(r.frames.size());
  struct WipeInputs {
    std::vector<std::pair<base::Bytes, base::Bytes>>& inputs;
    ~WipeInputs() {
      for (auto& [aad, data] : inputs) {
        base::secure_wipe(data.data(), data.size());
        data.clear();
      }
    }
  } wipe_inputs{inputs};
  bool encoded = true;
  for (size_t i = 0; i < r.frames.size() && encoded; ++i) {
    encoded = application_wire::encode_content_into(r.frames[i].chunk, inputs[i].second).has_value();
    r.frames[i].chunk.bytes = base::Bytes{};
  }
  auto c = established(co_await finish_request(std::move(looked_up)));
  if (!c) co_return base::unexpected(c.error());
  if (!encoded) co_return base::unexpected(Failure::Invalid);
  int64_t sequence = c->next_sender_sequence;

  std::vector<wire::EnvelopeV1> envelopes;
  envelopes.reserve(r.frames.size());
  for (size_t i = 0; i < r.frames.size(); ++i) {
    const auto& f = r.frames[i];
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
    inputs[i].first = std::move(*aad);
    envelopes.push_back(std::move(e));
  }

  const auto& id = r.conversation_id;
  storage::ConversationSendRequest send;
  send.conversation_id = r.conversation_id;
  send.expected_next_sender_sequence = sequence;
  send.mls_epoch = c->mls_epoch;
  auto queue = [&](auto reply) {
    return storage::request::Conversation{storage::request::QueueConversationEnvelope{std::move(send), std::move(reply)}};
  };
  if (r.skip_outbox) {
    // Frames handed to the transport are not queued: the transaction holds only the advanced
    // sequence and the state after the batch, so it can run while the frames are sealed. Their
    // keys are taken first and that state is stored; the frames are answered only once it is,
    // and a batch whose sealing fails after that leaves its keys and sequence numbers unused.
    auto reserved = mls_conversation::reserve_sends(d.mls, base::ByteView(id.data(), id.size()), inputs.size());
    if (!reserved) co_return base::unexpected(Failure::MlsFailed);
    if (int64_t(reserved->epoch()) != c->mls_epoch) co_return base::unexpected(Failure::State);
    auto ex = export_state(d.mls, Failure::Snapshot);
    if (!ex) co_return base::unexpected(ex.error());
    send.mls_checkpoint = ex->checkpoint.copy();
    send.payload = storage::SequenceOnly{r.created_at_ms, uint64_t(inputs.size())};
    auto stored = start_request<storage::EnqueueOutcome>(ctx, queue);
    SealJob job{std::move(*reserved), std::move(inputs), std::move(envelopes)};
    auto sealed = co_await seal_reserved(ctx, std::move(job));
    inputs = std::move(sealed.inputs);
    // The store's answer comes first: a failed transaction is answered as such (and the state
    // rebuilt from the store), whatever sealing did.
    auto queued = co_await finish_request(std::move(stored));
    if (!queued) co_return base::unexpected(queued.error());
    co_return std::move(sealed.envelopes);
  }

  // Puts a sealed message into its envelope and encodes it.
  std::vector<base::Bytes> out;
  out.reserve(envelopes.size());
  auto finish = [&](size_t i, base::Bytes message) -> Result<void> {
    if (i != out.size() || i >= envelopes.size()) return base::unexpected(Failure::State);
    auto bytes = finish_envelope(envelopes[i], std::move(message));
    envelopes[i].ciphertext = base::Bytes{};
    if (!bytes) return base::unexpected(bytes.error());
    out.push_back(std::move(*bytes));
    return {};
  };
  uint64_t epoch = 0;
  auto sealed = mls_conversation::seal_all(d.mls, base::ByteView(id.data(), id.size()), inputs, epoch);
  if (!sealed) co_return base::unexpected(Failure::MlsFailed);
  if (int64_t(epoch) != c->mls_epoch || sealed->size() != envelopes.size())
    co_return base::unexpected(Failure::State);
  for (size_t i = 0; i < sealed->size(); ++i)
    if (auto put = finish(i, std::move((*sealed)[i])); !put) co_return base::unexpected(put.error());
  storage::EnvelopeBatch batch;
  batch.envelopes.reserve(out.size());
  for (size_t i = 0; i < out.size(); ++i)
    batch.envelopes.push_back({out[i], envelopes[i].id, r.created_at_ms, r.expires_at_ms});
  auto ex = export_state(d.mls, Failure::Snapshot);
  if (!ex) co_return base::unexpected(ex.error());
  send.mls_checkpoint = ex->checkpoint.copy();
  send.payload = std::move(batch);
  auto queued = co_await ask<storage::EnqueueOutcome>(ctx, queue);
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
