// The MLS worker of the device: the worker frame (worker.hpp) running on the device's MLS state
// with the storage owner and identity, its request handlers, and one client operation per
// request kind.
//
// Every handler that changes the MLS state stores the new checkpoint in the same store
// transaction as the records the change belongs to; a failed request rebuilds the state from the
// store as the request's rebuild rule says.
#pragma once

#include <korvane/mls/conversation.hpp>
#include <korvane/mls/persistence.hpp>
#include <korvane/mls/worker.hpp>
#include <korvane/protocol/application_wire.hpp>
#include <korvane/protocol/wire.hpp>

#include <functional>
#include <memory>
#include <variant>

namespace korvane::mls_service {

using mls_worker::Failure;
using mls_worker::Result;
using protocol::DeviceId;

struct Context {
  storage::StorageOwner owner;
  std::shared_ptr<const identity::IdentityKeyPair> identity;
  DeviceId self{};
  mls_persistence::Delays reload_delays = mls_persistence::kReloadDelays;
  std::function<uint64_t()> now_ms;  // the wall clock, for rebuilds
  // The thread that seals a transfer batch's reserved frames while the worker's request waits
  // for them, so that the worker's own thread (which the transport shares) keeps sending and
  // receiving meanwhile; without it the frames are sealed on the worker's thread.
  std::shared_ptr<asio::thread_pool> sealer;
};

// What the worker owns.
struct Device {
  mls_state::MlsState mls;
  std::shared_ptr<const Context> ctx;
  // The associated data and plaintext buffers of transfer frames, kept from batch to batch so
  // that each batch writes into storage the previous ones left (wiped and empty between uses)
  // instead of allocating and faulting in a batch's worth again.
  std::vector<std::pair<base::Bytes, base::Bytes>> transfer_inputs;
};

using Handle = mls_worker::Handle<Device>;
using Worker = mls_worker::Worker<Device>;

std::shared_ptr<Context> make_context(storage::StorageOwner owner,
                                      std::shared_ptr<const identity::IdentityKeyPair> identity);
// Starts the worker on a loaded state.
Worker start(const asio::any_io_executor& ex, mls_state::MlsState state, std::shared_ptr<const Context> ctx,
             size_t capacity = mls_worker::kLaneCapacity,
             std::chrono::steady_clock::duration timeout = mls_worker::kRequestTimeout);

// Conversation setup (initiator).
struct SetupRequest {
  mls_bootstrap::Binding peer_binding;
  base::Uuid conversation_id{};
  base::Uuid setup_message_id{};
  base::Uuid replay_nonce{};
  int64_t created_at_ms = 0;
  int64_t expires_at_ms = 0;
  DeviceId peer_device_id{};
};
struct SetupOutcome {
  base::Bytes setup_envelope;
  base::Uuid conversation_id{};
};
struct CompletionRequest {
  base::Bytes envelope;
  int64_t now_ms = 0;
  DeviceId expected_sender{};
};
struct CompletionOutcome {
  base::Uuid conversation_id{};
  bool repeated = false;
};

// Joining (responder).
struct JoinRequest {
  base::Bytes welcome_envelope;
  base::Uuid ack_message_id{};
  base::Uuid ack_nonce{};
  int64_t now_ms = 0;
  int64_t ack_expires_at_ms = 0;
  DeviceId sender_device_id{};
};
struct JoinOutcome {
  base::Bytes ack_envelope;
  base::Uuid conversation_id{};
  bool repeated = false;
};

// Forgetting a device: tag 0 no conversation, 1 its group deleted (the id), 2 unknown device,
// 3 failure (the first byte is the failure's reply byte: 3 or 4).
struct ForgetOutcome {
  uint8_t tag = 0;
  std::array<uint8_t, 16> data{};
  bool operator==(const ForgetOutcome&) const = default;
};

// Key refresh.
namespace refresh {
struct Start {
  base::Uuid conversation_id{};
  int64_t now_ms = 0;
  int64_t expires_at_ms = 0;
};
struct Merge {
  base::Uuid conversation_id{};
  int64_t now_ms = 0;
};
struct Discard {
  base::Uuid conversation_id{};
  int64_t now_ms = 0;
};
struct Query {
  base::Uuid conversation_id{};
};
struct Apply {
  base::Bytes envelope;
  int64_t now_ms = 0;
  DeviceId sender{};
};
}  // namespace refresh
using KeyRefreshRequest = std::variant<refresh::Start, refresh::Merge, refresh::Discard, refresh::Query, refresh::Apply>;
struct KeyRefreshOutcome {
  uint8_t form = 0;                   // the request's form
  bool done = false;                  // queued / merged / dropped / pending / admitted fresh
  std::optional<base::Uuid> message_id;  // Start: the queued commit envelope
};

struct RefusedRequest {
  base::Bytes envelope;
  int64_t now_ms = 0;
  DeviceId sender{};
};

// Content sealed into the direct conversation with one device and queued (unless skip_outbox)
// with the advanced sequence, the epoch and the checkpoint in one transaction.
struct ConversationSealRequest {
  base::Uuid conversation_id{};
  base::Uuid message_id{};
  base::Uuid nonce{};
  int64_t created_at_ms = 0;
  int64_t expires_at_ms = 0;
  protocol::ApplicationContent content;
  wire::ContentType content_type = wire::ContentType::continuity;
  bool skip_outbox = false;
};
struct SealedConversationEnvelope {
  base::Bytes envelope;
  storage::EnqueueOutcome queued = storage::EnqueueOutcome::Queued;
};

// The client operations.
asio::awaitable<Result<SetupOutcome>> setup(const Handle& h, const SetupRequest& request);
asio::awaitable<Result<CompletionOutcome>> complete(const Handle& h, const CompletionRequest& request);
asio::awaitable<Result<JoinOutcome>> join(const Handle& h, const JoinRequest& request);
asio::awaitable<Result<ForgetOutcome>> forget(const Handle& h, const DeviceId& device);
asio::awaitable<Result<KeyRefreshOutcome>> key_refresh(const Handle& h, const KeyRefreshRequest& request);
asio::awaitable<Result<void>> refused(const Handle& h, const RefusedRequest& request);
asio::awaitable<Result<mls_bootstrap::Binding>> pairing_bootstrap(const Handle& h, int64_t now_ms);
asio::awaitable<Result<bool>> pairing_release(const Handle& h, const std::array<uint8_t, 32>& key_package_hash);

// The handlers, as the worker runs them.
asio::awaitable<Result<SetupOutcome>> handle_setup(Device& d, const SetupRequest& r);
asio::awaitable<Result<CompletionOutcome>> handle_complete(Device& d, const CompletionRequest& r);
asio::awaitable<Result<JoinOutcome>> handle_join(Device& d, const JoinRequest& r);
asio::awaitable<Result<ForgetOutcome>> handle_forget(Device& d, const DeviceId& device);
asio::awaitable<Result<KeyRefreshOutcome>> handle_key_refresh(Device& d, const KeyRefreshRequest& r);
asio::awaitable<Result<void>> handle_refused(Device& d, const RefusedRequest& r);
// A step of the content handlers, inside their request.
asio::awaitable<Result<SealedConversationEnvelope>> seal_conversation_content(Device& d,
                                                                             const ConversationSealRequest& r);

}  // namespace korvane::mls_service
