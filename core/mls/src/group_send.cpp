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

asio::awaitable<Result<SealedConversationEnvelope>> group_send(const Handle& h, const GroupSend& r) {
  co_return co_await steps::call<SealedConversationEnvelope>(h, mls_worker::Kind::GroupSend, r, handle_group_send);
}

}  // namespace korvane::mls_service
