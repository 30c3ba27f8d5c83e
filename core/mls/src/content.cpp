// Sealing one content into a direct conversation.
#include "steps.hpp"

namespace korvane::mls_service {

using namespace steps;
namespace rq = storage::request;

asio::awaitable<Result<SealedConversationEnvelope>> seal_conversation_content(Device& d,
                                                                             const ConversationSealRequest& r) {
  const Context& ctx = *d.ctx;
  auto c = co_await established_conversation(ctx, r.conversation_id);
  if (!c) co_return base::unexpected(c.error());
  int64_t sequence = c->next_sender_sequence;
  auto envelope = header(ctx, r.message_id, r.conversation_id, r.content_type, r.created_at_ms, r.expires_at_ms,
                         r.nonce, static_cast<uint64_t>(sequence));
  auto sealed = seal_into(d, envelope, r.content, c->mls_epoch);
  if (!sealed) co_return base::unexpected(sealed.error());
  storage::ConversationSendRequest send;
  send.mls_checkpoint = sealed->checkpoint.copy();
  if (r.skip_outbox)
    send.payload = storage::SequenceOnly{r.created_at_ms, 1};
  else
    send.payload = storage::ConversationEnvelope{sealed->bytes, r.message_id, r.created_at_ms, r.expires_at_ms};
  send.conversation_id = r.conversation_id;
  send.expected_next_sender_sequence = sequence;
  send.mls_epoch = c->mls_epoch;
  auto queued = co_await ask<storage::EnqueueOutcome>(ctx, [&](auto reply) {
    return rq::Conversation{rq::QueueConversationEnvelope{std::move(send), std::move(reply)}};
  });
  if (!queued) co_return base::unexpected(queued.error());
  co_return SealedConversationEnvelope{std::move(sealed->bytes), *queued};
}

}  // namespace korvane::mls_service
