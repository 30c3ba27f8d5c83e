// Sealing one content into a direct conversation.
#include "steps.hpp"

namespace korvane::mls_service {

using namespace steps;
namespace rq = storage::request;

asio::awaitable<Result<SealedConversationEnvelope>> seal_conversation_content(Device& d,
                                                                             const ConversationSealRequest& r) {
  const Context& ctx = *d.ctx;
  auto c = co_await ask<std::optional<storage::StoredDirectConversation>>(
      ctx, [&](auto reply) { return rq::GetDirectConversation{r.conversation_id, std::move(reply)}; });
  if (!c) co_return base::unexpected(c.error());
  if (!*c || (*c)->setup_state != storage::SetupState::Established) co_return base::unexpected(Failure::Invalid);
  auto plaintext = application_wire::encode_content(r.content);
  if (!plaintext) co_return base::unexpected(Failure::Invalid);
  WipedBytes wiped_plaintext(std::move(*plaintext));
  int64_t sequence = (*c)->next_sender_sequence;
  auto envelope = header(ctx, r.message_id, r.conversation_id, r.content_type, r.created_at_ms, r.expires_at_ms,
                         r.nonce, static_cast<uint64_t>(sequence));
  // The header's own checks come before sealing, so that a refused envelope leaves the sender
  // ratchet where the store has it.
  envelope.ciphertext = base::Bytes(1, 0);
  if (wire::check_envelope(envelope, envelope.created_at_ms, wire::kMaxEnvelopeBytes) != wire::EnvelopeVerdict::Accepted)
    co_return base::unexpected(Failure::Invalid);
  envelope.ciphertext.clear();
  auto aad = wire::envelope_associated_data(envelope);
  if (!aad || aad->size() > wire::kMaxEnvelopeBytes) co_return base::unexpected(Failure::Invalid);
  const auto& id = r.conversation_id;
  auto sealed = mls_conversation::seal(d.mls, base::ByteView(id.data(), id.size()), wiped_plaintext.bytes, *aad);
  if (!sealed) co_return base::unexpected(Failure::MlsFailed);
  if (int64_t(sealed->epoch) != (*c)->mls_epoch) co_return base::unexpected(Failure::State);
  auto bytes = finish_envelope(envelope, std::move(sealed->message));
  if (!bytes) co_return base::unexpected(bytes.error());
  auto ex = export_state(d.mls, Failure::Snapshot);
  if (!ex) co_return base::unexpected(ex.error());
  storage::ConversationSendRequest send;
  send.mls_checkpoint = ex->checkpoint.copy();
  if (r.skip_outbox)
    send.payload = storage::SequenceOnly{r.created_at_ms, 1};
  else
    send.payload = storage::ConversationEnvelope{*bytes, r.message_id, r.created_at_ms, r.expires_at_ms};
  send.conversation_id = r.conversation_id;
  send.expected_next_sender_sequence = sequence;
  send.mls_epoch = (*c)->mls_epoch;
  auto queued = co_await ask<storage::EnqueueOutcome>(ctx, [&](auto reply) {
    return rq::Conversation{rq::QueueConversationEnvelope{std::move(send), std::move(reply)}};
  });
  if (!queued) co_return base::unexpected(queued.error());
  co_return SealedConversationEnvelope{std::move(*bytes), *queued};
}

}  // namespace korvane::mls_service
