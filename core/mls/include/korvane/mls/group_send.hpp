// Group and transfer content sent to one device through the direct conversation with it: group
// records, group messages, history requests and responses as continuity content, and transfer
// messages as file-manifest content. Each is checked, sealed and queued by the conversation
// sealing step.
#pragma once

#include <korvane/mls/service.hpp>

namespace korvane::mls_service {

struct GroupSend {
  // The envelope's addressing; created_at_ms is the envelope's creation time (a group message's
  // envelope takes the message's own time).
  base::Uuid conversation_id{};
  base::Uuid message_id{};
  base::Uuid nonce{};
  int64_t created_at_ms = 0;
  int64_t expires_at_ms = 0;
  // GroupRecord, GroupMessage, GroupHistoryRequest or GroupHistoryResponse; FileOffer,
  // FileChunkRequest, FileChunk or FileTransferControl.
  protocol::ApplicationContent content;
  bool skip_outbox = false;  // transfer content only
};

asio::awaitable<Result<SealedConversationEnvelope>> group_send(const Handle& h, const GroupSend& r);
asio::awaitable<Result<SealedConversationEnvelope>> handle_group_send(Device& d, const GroupSend& r);

}  // namespace korvane::mls_service
