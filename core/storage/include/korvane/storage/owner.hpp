// The owner side on the asynchronous runtime: every operation builds one request, offers it to the
// storage thread's queue without waiting, and awaits the reply until the owner's time limit (from
// the moment the request was accepted) has passed. No operation retries.
#pragma once

#include <korvane/storage/worker.hpp>

#include <async/oneshot.hpp>
#include <async/time.hpp>

#include <asio.hpp>

#include <memory>
#include <optional>
#include <string>

namespace korvane::storage_owner {

// The owner and its failure kind keep their own namespace's name here and are never brought into
// this one: the core runtime declares interfaces of its own under these names in this namespace,
// and a unit may need both.
using storage::FailureResult;
using storage::MlsState;
using storage::ReplyReceiver;
using storage::StopOutcome;
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Awaits a reply until the deadline: the reply (also when the deadline has passed meanwhile),
// Unavailable when the storage thread dropped the request, TimedOut otherwise.
template <class T>
asio::awaitable<FailureResult<T>> await_reply(ReplyReceiver<T> reply, Deadline deadline) {
  if (auto ready = reply.try_take()) co_return std::move(*ready);
  auto [wake_tx, wake_rx] = async::oneshot::channel<int>();
  auto wake = std::make_shared<async::oneshot::Sender<int>>(std::move(wake_tx));
  reply.set_waker([wake] { (void)wake->send(0); });
  if (deadline) {
    auto left = *deadline - std::chrono::steady_clock::now();
    if (left > std::chrono::steady_clock::duration::zero())
      (void)co_await async::with_timeout(wake_rx.recv(), left);
  } else {
    (void)co_await wake_rx.recv();
  }
  if (auto ready = reply.try_take()) co_return std::move(*ready);
  co_return base::unexpected(storage::StorageFailure::TimedOut);
}

// Sends the request that build(reply_sender) makes and awaits its reply.
template <class T, class Build>
asio::awaitable<FailureResult<T>> request(const storage::StorageOwner& owner, Build build) {
  auto [sender, receiver] = storage::make_reply<T>();
  if (auto s = owner.send_request(build(std::move(sender))); !s) co_return base::unexpected(s.error());
  co_return co_await await_reply<T>(std::move(receiver), owner.deadline_from_now());
}

// A secret record (the device identity); the value is wiped when released.
asio::awaitable<FailureResult<std::optional<base::SecretBytes>>> load_identity_record(const storage::StorageOwner& owner,
                                                                                      std::string key);
asio::awaitable<FailureResult<std::optional<MlsState>>> load_mls_checkpoint(const storage::StorageOwner& owner);
asio::awaitable<FailureResult<void>> save_mls_checkpoint(const storage::StorageOwner& owner, base::SecretBytes checkpoint,
                                                         base::Bytes metadata);

asio::awaitable<FailureResult<std::optional<storage::StoredFileOffer>>> get_file_offer(const storage::StorageOwner& owner,
                                                                                      base::Uuid transfer_id);
asio::awaitable<FailureResult<std::optional<storage::StoredFileReceipt>>> get_file_receipt(const storage::StorageOwner& owner,
                                                                                          base::Uuid transfer_id);
asio::awaitable<FailureResult<std::vector<uint32_t>>> list_received_chunks(const storage::StorageOwner& owner,
                                                                          base::Uuid transfer_id);
asio::awaitable<FailureResult<bool>> set_file_receipt_state(const storage::StorageOwner& owner, base::Uuid transfer_id,
                                                            storage::FileReceiptState state, uint64_t at_ms);
// The device's stored speaker address.
asio::awaitable<FailureResult<std::optional<std::string>>> speaker_link(const storage::StorageOwner& owner,
                                                                        storage::DeviceId device);
// Stores a hotspot link.
asio::awaitable<FailureResult<void>> hotspot_links(const storage::StorageOwner& owner, storage::StoredHotspotLink link);
asio::awaitable<FailureResult<std::optional<storage::StoredTrustedDevice>>> get_trusted_device(
    const storage::StorageOwner& owner, storage::DeviceId device);
asio::awaitable<FailureResult<bool>> has_capability_grant(const storage::StorageOwner& owner, storage::DeviceId device,
                                                          uint8_t direction, storage::Capability capability);
asio::awaitable<FailureResult<bool>> peer_understands(const storage::StorageOwner& owner, storage::DeviceId device,
                                                      storage::Capability capability);
// trust::granted_conversation_peers and trust::capability_holders, each one request.
asio::awaitable<FailureResult<std::vector<storage::DeviceId>>> granted_conversation_peers(
    const storage::StorageOwner& owner, uint8_t direction, storage::Capability capability);
asio::awaitable<FailureResult<std::vector<storage::CapabilityHolder>>> capability_holders(
    const storage::StorageOwner& owner, storage::Capability capability, bool with_understanding);
// Superseded devices left out.
asio::awaitable<FailureResult<storage::DeviceList>> list_trusted_devices(const storage::StorageOwner& owner, int64_t limit);
// Superseded devices included.
asio::awaitable<FailureResult<storage::DeviceList>> list_all_trusted_devices(const storage::StorageOwner& owner, int64_t limit);
asio::awaitable<FailureResult<std::optional<storage::TailnetAddress>>> load_tailnet_address(const storage::StorageOwner& owner,
                                                                                           storage::DeviceId device);
asio::awaitable<FailureResult<std::optional<storage::StoredOutboxEntry>>> get_outbox_entry(const storage::StorageOwner& owner,
                                                                                          base::Uuid message_id);
asio::awaitable<FailureResult<int64_t>> reschedule_outbox_entry(const storage::StorageOwner& owner,
                                                                std::vector<base::Uuid> message_ids, int64_t at_ms);
// The queued entries due at now (next attempt not later, expiry not earlier), ordered by next
// attempt, creation and id, at most `limit`.
asio::awaitable<FailureResult<std::vector<storage::StoredOutboxEntry>>> list_due_outbox_entries(
    const storage::StorageOwner& owner, int64_t now_ms, int64_t limit);
// One more attempt counted and the next one set, for a queued entry that has not expired by then.
asio::awaitable<FailureResult<bool>> record_outbox_attempt(const storage::StorageOwner& owner, base::Uuid message_id,
                                                           int64_t next_attempt_ms);
// Every queued entry scheduled after now and not expired becomes due at now.
asio::awaitable<FailureResult<int64_t>> make_outbox_due_now(const storage::StorageOwner& owner, int64_t now_ms);
// Marks the direct messages of expired queued entries failed and deletes the expired entries.
asio::awaitable<FailureResult<int64_t>> purge_expired_outbox(const storage::StorageOwner& owner, int64_t now_ms);
// The entry sent, and its outbound direct message moved from queued to sent.
asio::awaitable<FailureResult<void>> mark_outbox_entry_sent(const storage::StorageOwner& owner, base::Uuid message_id);
asio::awaitable<FailureResult<bool>> accept_inbound_envelope(const storage::StorageOwner& owner,
                                                             storage::InboundConversationEnvelope envelope,
                                                             int64_t now_ms);
asio::awaitable<FailureResult<void>> commit_conversation_epoch(const storage::StorageOwner& owner, base::Uuid conversation_id,
                                                               int64_t expected_epoch, int64_t new_epoch,
                                                               base::Bytes mls_checkpoint, int64_t at_ms);
asio::awaitable<FailureResult<storage::EnqueueOutcome>> queue_conversation_envelope(
    const storage::StorageOwner& owner, storage::ConversationSendRequest send);

asio::awaitable<FailureResult<std::optional<storage::OwnDeviceProfile>>> load_device_profile(const storage::StorageOwner& owner);
asio::awaitable<FailureResult<std::optional<storage::StoredNetworkAccount>>> load_network_account(const storage::StorageOwner& owner);
asio::awaitable<FailureResult<void>> save_network_account(const storage::StorageOwner& owner, std::optional<storage::StoredNetworkAccount> account);
asio::awaitable<FailureResult<std::optional<storage::StoredNetworkMembers>>> load_network_members(const storage::StorageOwner& owner);
asio::awaitable<FailureResult<void>> save_network_members(const storage::StorageOwner& owner, std::optional<storage::StoredNetworkMembers> members);
asio::awaitable<FailureResult<std::vector<storage::DeviceId>>> list_relay_peers(const storage::StorageOwner& owner);
asio::awaitable<FailureResult<std::vector<storage::DeviceId>>> list_round_peers(const storage::StorageOwner& owner);
asio::awaitable<FailureResult<storage::CircleIntroductions>> load_circle_introductions(const storage::StorageOwner& owner);
asio::awaitable<FailureResult<void>> save_circle_introductions(const storage::StorageOwner& owner, storage::CircleIntroductions value);

asio::awaitable<FailureResult<std::optional<storage::StoredDirectConversation>>> get_direct_conversation(const storage::StorageOwner& owner, base::Uuid conversation_id);
asio::awaitable<FailureResult<std::optional<storage::StoredDirectConversation>>> find_direct_conversation_by_peer(const storage::StorageOwner& owner, storage::DeviceId peer);
asio::awaitable<FailureResult<bool>> close_direct_conversation(const storage::StorageOwner& owner, base::Uuid conversation_id, int64_t now_ms);
asio::awaitable<FailureResult<bool>> complete_direct_setup(const storage::StorageOwner& owner, storage::DirectSetupCompletion completion, int64_t now_ms);

asio::awaitable<FailureResult<std::optional<storage::StoredDirectMessage>>> get_direct_message(const storage::StorageOwner& owner, base::Uuid message_id);

asio::awaitable<FailureResult<std::optional<storage::StoredCapabilityUpdate>>> get_capability_update(const storage::StorageOwner& owner, base::Uuid update_id);

// Ends the storage thread after it has executed what is queued.
asio::awaitable<FailureResult<StopOutcome>> stop(const storage::StorageOwner& owner);
// Ends it at once: the running statement is interrupted and queued requests are dropped.
asio::awaitable<FailureResult<StopOutcome>> halt(const storage::StorageOwner& owner);
// Waits, off the runtime's threads, until the storage thread has ended.
asio::awaitable<void> join(const storage::StorageOwner& owner);

}  // namespace korvane::storage_owner
