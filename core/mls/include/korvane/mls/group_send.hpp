// Group and transfer content sent to one device through the direct conversation with it: group
// records, group messages, history requests and responses as continuity content, and transfer
// messages as file-manifest content. Each is checked, sealed and queued by the conversation
// sealing step. A transfer batch seals the frames of one chunk together under one snapshot of the
// state and queues them with one store transaction.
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

struct TransferFrame {
  protocol::FileChunk chunk;
  base::Uuid message_id{};  // the frame's envelope id
  base::Uuid nonce{};       // its replay nonce
};
struct TransferBatch {
  std::vector<TransferFrame> frames;  // at least one
  base::Uuid conversation_id{};
  int64_t created_at_ms = 0;  // of every envelope of the batch
  int64_t expires_at_ms = 0;
  // Frames the caller hands to the transport itself: the sequence moves past them, and nothing is
  // queued in the outbox.
  bool skip_outbox = false;
};

asio::awaitable<Result<SealedConversationEnvelope>> group_send(const Handle& h, const GroupSend& r);
asio::awaitable<Result<SealedConversationEnvelope>> handle_group_send(Device& d, const GroupSend& r);
// The encoded envelopes in frame order, queued in the outbox unless skip_outbox is set.
asio::awaitable<Result<std::vector<base::Bytes>>> transfer_batch(const Handle& h, const TransferBatch& r);
// The same for a batch the caller gives up: its frames are moved to the worker, not copied.
asio::awaitable<Result<std::vector<base::Bytes>>> transfer_batch(const Handle& h, TransferBatch&& r);
// The handler, on the worker's own copy of the batch: each frame's bytes are given up once they
// are encoded.
asio::awaitable<Result<std::vector<base::Bytes>>> handle_transfer_batch(Device& d, TransferBatch& r);

}  // namespace korvane::mls_service
