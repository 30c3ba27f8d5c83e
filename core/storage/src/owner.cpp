/*
 * Offers storage operations as coroutines that send a request to the storage owner and await its
 * typed reply. A data call passes request a small lambda, which receives the reply handle and
 * packs it with the arguments into a request object, at times nested in one or two group types.
 * The arguments are held by value in the coroutine, but the owner is a reference and must outlive
 * the awaited call. Shutdown takes two steps: stop or halt asks the owner to end and awaits the
 * acknowledgement, then join waits for its thread to finish.
 */
#include <korvane/storage/owner.hpp>

#include <thread>

namespace korvane::storage_owner {
namespace {

// Shared by stop and halt. A begin_end result without an acknowledgement to wait for is reported
// as AlreadyStopping, which is a success and not a failure. Otherwise the wait is bounded by the
// owner's deadline, and Stopped is returned just when the reply arrived without error. It does not
// mean that the thread has exited; join establishes that.
asio::awaitable<FailureResult<StopOutcome>> end(const storage::StorageOwner& owner, bool discard) {
  auto ack = owner.begin_end(discard);
  if (!ack) co_return base::unexpected(ack.error());
  if (!*ack) co_return StopOutcome::AlreadyStopping;
  auto r = co_await await_reply<void>(std::move(**ack), owner.deadline_from_now());
  if (!r) co_return base::unexpected(r.error());
  co_return StopOutcome::Stopped;
}

}  // namespace

// The optional sits inside the result, so a record that does not exist is a success with an empty
// value, distinct from a failed request.
asio::awaitable<FailureResult<std::optional<base::SecretBytes>>> load_identity_record(const storage::StorageOwner& owner,
                                                                                      std::string key) {
  // The lambda captures by reference and moves the key out, so it can build a valid request once.
  // The references stay good because the parameters live in the coroutine frame while it is
  // suspended here.
  co_return co_await request<std::optional<base::SecretBytes>>(owner, [&](auto reply) {
    return storage::request::LoadSecretRecord{std::move(key), std::move(reply)};
  });
}

asio::awaitable<FailureResult<std::optional<MlsState>>> load_mls_checkpoint(const storage::StorageOwner& owner) {
  co_return co_await request<std::optional<MlsState>>(
      owner, [](auto reply) { return storage::request::LoadMlsState{std::move(reply)}; });
}

// Checkpoint and metadata travel in one MlsState within a single request, so no other request can
// come between the two halves. load_mls_checkpoint returns them as the same pair.
asio::awaitable<FailureResult<void>> save_mls_checkpoint(const storage::StorageOwner& owner, base::SecretBytes checkpoint,
                                                         base::Bytes metadata) {
  co_return co_await request<void>(owner, [&](auto reply) {
    return storage::request::SaveMlsState{MlsState{std::move(checkpoint), std::move(metadata)}, std::move(reply)};
  });
}

namespace rq = storage::request;

// The reply handle goes into the inner GetOffer, while the outer Transfer just groups the file
// transfer requests. A new transfer call needs its own inner type and has to keep this nesting.
asio::awaitable<FailureResult<std::optional<storage::StoredFileOffer>>> get_file_offer(const storage::StorageOwner& owner,
                                                                                      base::Uuid transfer_id) {
  co_return co_await request<std::optional<storage::StoredFileOffer>>(
      owner, [&](auto reply) { return rq::Transfer{rq::GetOffer{transfer_id, std::move(reply)}}; });
}

// Uses the same transfer id as get_file_offer but asks for the receipt, a separate record with its
// own type.
asio::awaitable<FailureResult<std::optional<storage::StoredFileReceipt>>> get_file_receipt(const storage::StorageOwner& owner,
                                                                                          base::Uuid transfer_id) {
  co_return co_await request<std::optional<storage::StoredFileReceipt>>(
      owner, [&](auto reply) { return rq::Transfer{rq::GetReceipt{transfer_id, std::move(reply)}}; });
}

// The result is a plain vector with no optional around it, so the type alone cannot tell an
// unknown transfer from one without chunks.
asio::awaitable<FailureResult<std::vector<uint32_t>>> list_received_chunks(const storage::StorageOwner& owner,
                                                                          base::Uuid transfer_id) {
  co_return co_await request<std::vector<uint32_t>>(
      owner, [&](auto reply) { return rq::Transfer{rq::ListReceivedChunks{transfer_id, std::move(reply)}}; });
}

// The time is unsigned here, unlike the signed times in the outbox calls, so a caller holding an
// int64_t has to rule out negative values before converting.
asio::awaitable<FailureResult<bool>> set_file_receipt_state(const storage::StorageOwner& owner, base::Uuid transfer_id,
                                                            storage::FileReceiptState state, uint64_t at_ms) {
  co_return co_await request<bool>(owner, [&](auto reply) {
    return rq::Transfer{rq::SetReceiptState{transfer_id, state, at_ms, std::move(reply)}};
  });
}

// Two group types surround the inner request: SpeakerLinkGet goes into SpeakerLink, and that into
// DeviceLinks.
asio::awaitable<FailureResult<std::optional<std::string>>> speaker_link(const storage::StorageOwner& owner,
                                                                        storage::DeviceId device) {
  co_return co_await request<std::optional<std::string>>(owner, [&](auto reply) {
    return rq::DeviceLinks{rq::SpeakerLink{rq::SpeakerLinkGet{device, std::move(reply)}}};
  });
}

// Despite the plural name this stores one link: it sends a HotspotLinkPut and returns nothing
// beyond success or failure.
asio::awaitable<FailureResult<void>> hotspot_links(const storage::StorageOwner& owner, storage::StoredHotspotLink link) {
  co_return co_await request<void>(owner, [&](auto reply) {
    return rq::DeviceLinks{rq::HotspotLinks{rq::HotspotLinkPut{std::move(link), std::move(reply)}}};
  });
}

asio::awaitable<FailureResult<std::optional<storage::StoredTrustedDevice>>> get_trusted_device(
    const storage::StorageOwner& owner, storage::DeviceId device) {
  co_return co_await request<std::optional<storage::StoredTrustedDevice>>(
      owner, [&](auto reply) { return rq::Trust{rq::GetDevice{device, std::move(reply)}}; });
}

// Two levels have to be read apart: the result says whether the request worked, the bool inside is
// the answer. Testing just the result would treat a successful "no" as a grant. The direction is a
// raw number that is passed on without a range check.
asio::awaitable<FailureResult<bool>> has_capability_grant(const storage::StorageOwner& owner, storage::DeviceId device,
                                                          uint8_t direction, storage::Capability capability) {
  co_return co_await request<bool>(
      owner, [&](auto reply) { return rq::Trust{rq::HasGrant{device, direction, capability, std::move(reply)}}; });
}

// Asks a different question from has_capability_grant, through a request of its own and without a
// direction, so one answer must not stand in for the other.
asio::awaitable<FailureResult<bool>> peer_understands(const storage::StorageOwner& owner, storage::DeviceId device,
                                                      storage::Capability capability) {
  co_return co_await request<bool>(
      owner, [&](auto reply) { return rq::Trust{rq::PeerUnderstands{device, capability, std::move(reply)}}; });
}

// Takes the direction and capability of has_capability_grant but no device, and returns the
// devices instead of a yes or no.
asio::awaitable<FailureResult<std::vector<storage::DeviceId>>> granted_conversation_peers(
    const storage::StorageOwner& owner, uint8_t direction, storage::Capability capability) {
  co_return co_await request<std::vector<storage::DeviceId>>(owner, [&](auto reply) {
    return rq::Trust{rq::GrantedConversationPeers{direction, capability, std::move(reply)}};
  });
}

// The flag is handed on with the capability, and no filtering of the returned holders happens on
// this side.
asio::awaitable<FailureResult<std::vector<storage::CapabilityHolder>>> capability_holders(
    const storage::StorageOwner& owner, storage::Capability capability, bool with_understanding) {
  co_return co_await request<std::vector<storage::CapabilityHolder>>(owner, [&](auto reply) {
    return rq::Trust{rq::CapabilityHolders{capability, with_understanding, std::move(reply)}};
  });
}

// Shares the ListDevices request with list_all_trusted_devices; the constant false is the sole
// difference between the two. A change to the arguments of that request must be made in both.
asio::awaitable<FailureResult<storage::DeviceList>> list_trusted_devices(const storage::StorageOwner& owner, int64_t limit) {
  co_return co_await request<storage::DeviceList>(
      owner, [&](auto reply) { return rq::Trust{rq::ListDevices{limit, false, std::move(reply)}}; });
}

// Passes true where list_trusted_devices passes false. The limit applies here as well, so "all"
// does not mean an unlimited list.
asio::awaitable<FailureResult<storage::DeviceList>> list_all_trusted_devices(const storage::StorageOwner& owner, int64_t limit) {
  co_return co_await request<storage::DeviceList>(
      owner, [&](auto reply) { return rq::Trust{rq::ListDevices{limit, true, std::move(reply)}}; });
}

// An empty optional is a successful answer without an address, so callers need a path for it
// besides their error handling.
asio::awaitable<FailureResult<std::optional<storage::TailnetAddress>>> load_tailnet_address(const storage::StorageOwner& owner,
                                                                                           storage::DeviceId device) {
  co_return co_await request<std::optional<storage::TailnetAddress>>(
      owner, [&](auto reply) { return rq::Network{rq::LoadTailnetAddress{device, std::move(reply)}}; });
}

asio::awaitable<FailureResult<std::optional<storage::StoredOutboxEntry>>> get_outbox_entry(const storage::StorageOwner& owner,
                                                                                          base::Uuid message_id) {
  co_return co_await request<std::optional<storage::StoredOutboxEntry>>(
      owner, [&](auto reply) { return rq::Outbox{rq::OutboxGet{message_id, std::move(reply)}}; });
}

// Takes a list despite the singular name. The whole list moves into one request, so the caller
// gets one total and cannot tell from it which ids were changed.
asio::awaitable<FailureResult<int64_t>> reschedule_outbox_entry(const storage::StorageOwner& owner,
                                                                std::vector<base::Uuid> message_ids, int64_t at_ms) {
  co_return co_await request<int64_t>(owner, [&](auto reply) {
    return rq::Outbox{rq::OutboxReschedule{std::move(message_ids), at_ms, std::move(reply)}};
  });
}

// The caller supplies the current time, as no clock is read here. Calls that belong to one pass
// over the outbox can therefore share the same now_ms.
asio::awaitable<FailureResult<std::vector<storage::StoredOutboxEntry>>> list_due_outbox_entries(
    const storage::StorageOwner& owner, int64_t now_ms, int64_t limit) {
  co_return co_await request<std::vector<storage::StoredOutboxEntry>>(
      owner, [&](auto reply) { return rq::Outbox{rq::OutboxListDue{now_ms, limit, std::move(reply)}}; });
}

// No retry delay is worked out at this level; the caller computes the time of the next attempt and
// passes it in. The bool is separate from request failure and has to be checked too.
asio::awaitable<FailureResult<bool>> record_outbox_attempt(const storage::StorageOwner& owner, base::Uuid message_id,
                                                           int64_t next_attempt_ms) {
  co_return co_await request<bool>(owner, [&](auto reply) {
    return rq::Outbox{rq::OutboxRecordAttempt{message_id, next_attempt_ms, std::move(reply)}};
  });
}

// Sends the OutboxExpeditePending request, so a search for the work behind this name should start
// from that type.
asio::awaitable<FailureResult<int64_t>> make_outbox_due_now(const storage::StorageOwner& owner, int64_t now_ms) {
  co_return co_await request<int64_t>(
      owner, [&](auto reply) { return rq::Outbox{rq::OutboxExpeditePending{now_ms, std::move(reply)}}; });
}

asio::awaitable<FailureResult<int64_t>> purge_expired_outbox(const storage::StorageOwner& owner, int64_t now_ms) {
  co_return co_await request<int64_t>(
      owner, [&](auto reply) { return rq::Outbox{rq::OutboxPurgeExpired{now_ms, std::move(reply)}}; });
}

// There is no bool or count here, so an entry that could not be marked can show up just as a
// failure.
asio::awaitable<FailureResult<void>> mark_outbox_entry_sent(const storage::StorageOwner& owner, base::Uuid message_id) {
  co_return co_await request<void>(
      owner, [&](auto reply) { return rq::Outbox{rq::OutboxMarkSent{message_id, std::move(reply)}}; });
}

// The envelope is moved into the request, so a caller that may need it again after a failure has
// to keep a copy.
asio::awaitable<FailureResult<bool>> accept_inbound_envelope(const storage::StorageOwner& owner,
                                                             storage::InboundConversationEnvelope envelope,
                                                             int64_t now_ms) {
  co_return co_await request<bool>(owner, [&](auto reply) {
    return rq::Conversation{rq::AcceptInboundEnvelope{std::move(envelope), now_ms, std::move(reply)}};
  });
}

// Expected and new epoch go out together, so the storage side can compare and change in one
// request, with no separate read beforehand. Both are int64_t and stand side by side, so swapping
// them would compile without complaint; the order here must match the fields of
// CommitConversationEpoch.
asio::awaitable<FailureResult<void>> commit_conversation_epoch(const storage::StorageOwner& owner, base::Uuid conversation_id,
                                                               int64_t expected_epoch, int64_t new_epoch,
                                                               base::Bytes mls_checkpoint, int64_t at_ms) {
  co_return co_await request<void>(owner, [&](auto reply) {
    return rq::Conversation{rq::CommitConversationEpoch{conversation_id, expected_epoch, new_epoch,
                                                        std::move(mls_checkpoint), at_ms, std::move(reply)}};
  });
}

// AlreadyQueued arrives as a successful outcome, so a caller that treats success as "newly queued"
// must look at the value. The send request, with its payload and checkpoint, is moved away and
// cannot be reused for a retry.
asio::awaitable<FailureResult<storage::EnqueueOutcome>> queue_conversation_envelope(
    const storage::StorageOwner& owner, storage::ConversationSendRequest send) {
  co_return co_await request<storage::EnqueueOutcome>(owner, [&](auto reply) {
    return rq::Conversation{rq::QueueConversationEnvelope{std::move(send), std::move(reply)}};
  });
}

asio::awaitable<FailureResult<std::optional<storage::OwnDeviceProfile>>> load_device_profile(const storage::StorageOwner& owner) {
  co_return co_await request<std::optional<storage::OwnDeviceProfile>>(owner, [&](auto reply) { return rq::Network{rq::LoadDeviceProfile{std::move(reply)}}; });
}

asio::awaitable<FailureResult<std::optional<storage::StoredNetworkAccount>>> load_network_account(const storage::StorageOwner& owner) {
  co_return co_await request<std::optional<storage::StoredNetworkAccount>>(owner, [&](auto reply) { return rq::Network{rq::LoadAccount{std::move(reply)}}; });
}

// The account is optional on the way in as well, and an empty one is forwarded as it is, not
// refused here.
asio::awaitable<FailureResult<void>> save_network_account(const storage::StorageOwner& owner, std::optional<storage::StoredNetworkAccount> account) {
  co_return co_await request<void>(owner, [&](auto reply) { return rq::Network{rq::SaveAccount{std::move(account), std::move(reply)}}; });
}

asio::awaitable<FailureResult<std::optional<storage::StoredNetworkMembers>>> load_network_members(const storage::StorageOwner& owner) {
  co_return co_await request<std::optional<storage::StoredNetworkMembers>>(owner, [&](auto reply) { return rq::Network{rq::LoadMembers{std::move(reply)}}; });
}

// Accepts an empty optional in the same way as save_network_account, so callers must not pass one
// by accident.
asio::awaitable<FailureResult<void>> save_network_members(const storage::StorageOwner& owner, std::optional<storage::StoredNetworkMembers> members) {
  co_return co_await request<void>(owner, [&](auto reply) { return rq::Network{rq::SaveMembers{std::move(members), std::move(reply)}}; });
}

asio::awaitable<FailureResult<std::vector<storage::DeviceId>>> list_relay_peers(const storage::StorageOwner& owner) {
  co_return co_await request<std::vector<storage::DeviceId>>(owner, [&](auto reply) { return rq::Network{rq::ListRelayPeers{std::move(reply)}}; });
}

asio::awaitable<FailureResult<std::vector<storage::DeviceId>>> list_round_peers(const storage::StorageOwner& owner) {
  co_return co_await request<std::vector<storage::DeviceId>>(owner, [&](auto reply) { return rq::Network{rq::ListRoundPeers{std::move(reply)}}; });
}

// Returns the value without an optional, unlike the account and member loads, so there is no
// distinct answer for "nothing saved".
asio::awaitable<FailureResult<storage::CircleIntroductions>> load_circle_introductions(const storage::StorageOwner& owner) {
  co_return co_await request<storage::CircleIntroductions>(owner, [&](auto reply) { return rq::Network{rq::LoadIntroductions{std::move(reply)}}; });
}

asio::awaitable<FailureResult<void>> save_circle_introductions(const storage::StorageOwner& owner, storage::CircleIntroductions value) {
  co_return co_await request<void>(owner, [&](auto reply) { return rq::Network{rq::SaveIntroductions{std::move(value), std::move(reply)}}; });
}

// This request and the three that follow are sent bare, without a group type around them.
asio::awaitable<FailureResult<std::optional<storage::StoredDirectConversation>>> get_direct_conversation(const storage::StorageOwner& owner, base::Uuid conversation_id) {
  co_return co_await request<std::optional<storage::StoredDirectConversation>>(owner, [&](auto reply) { return rq::GetDirectConversation{conversation_id, std::move(reply)}; });
}

// Looks up by peer device instead of conversation id but returns the same type, so callers can
// treat both lookups alike.
asio::awaitable<FailureResult<std::optional<storage::StoredDirectConversation>>> find_direct_conversation_by_peer(const storage::StorageOwner& owner, storage::DeviceId peer) {
  co_return co_await request<std::optional<storage::StoredDirectConversation>>(owner, [&](auto reply) { return rq::FindDirectConversation{peer, std::move(reply)}; });
}

asio::awaitable<FailureResult<bool>> close_direct_conversation(const storage::StorageOwner& owner, base::Uuid conversation_id, int64_t now_ms) {
  co_return co_await request<bool>(owner, [&](auto reply) { return rq::CloseDirectConversation{conversation_id, now_ms, std::move(reply)}; });
}

// The completion is moved into the request while now_ms is copied. The bool is the storage side's
// answer and says nothing about whether the request itself got through.
asio::awaitable<FailureResult<bool>> complete_direct_setup(const storage::StorageOwner& owner, storage::DirectSetupCompletion completion, int64_t now_ms) {
  co_return co_await request<bool>(owner, [&](auto reply) { return rq::CompleteDirectSetup{std::move(completion), now_ms, std::move(reply)}; });
}

// Unlike the conversation lookups, message requests are wrapped in the DirectMessages group.
asio::awaitable<FailureResult<std::optional<storage::StoredDirectMessage>>> get_direct_message(const storage::StorageOwner& owner, base::Uuid message_id) {
  co_return co_await request<std::optional<storage::StoredDirectMessage>>(owner, [&](auto reply) { return rq::DirectMessages{rq::GetMessage{message_id, std::move(reply)}}; });
}

asio::awaitable<FailureResult<std::optional<storage::StoredCapabilityUpdate>>> get_capability_update(const storage::StorageOwner& owner, base::Uuid update_id) {
  co_return co_await request<std::optional<storage::StoredCapabilityUpdate>>(owner, [&](auto reply) { return rq::CapabilityGroup{rq::GetCapabilityUpdate{update_id, std::move(reply)}}; });
}

// Ends with discard set to false; halt takes the same path with true. Whichever call comes while
// the owner is already ending gets AlreadyStopping.
asio::awaitable<FailureResult<StopOutcome>> stop(const storage::StorageOwner& owner) { return end(owner, false); }

asio::awaitable<FailureResult<StopOutcome>> halt(const storage::StorageOwner& owner) { return end(owner, true); }

// Waits for the storage thread to finish without blocking the runtime. It asks for no stop itself
// and has no deadline, so stop or halt should come first; otherwise it may wait for as long as the
// thread keeps running. If there is no thread to take, it returns at once.
asio::awaitable<void> join(const storage::StorageOwner& owner) {
  auto thread = owner.take_thread();
  if (!thread) co_return;
  auto [done_tx, done_rx] = async::oneshot::channel<int>();
  // The join blocks, so it runs on a thread of its own rather than on the runtime.
  std::thread([t = *thread, tx = std::move(done_tx)]() mutable {
    // The signal follows the join, so once the receive below completes, the storage thread has
    // really ended. The helper thread is detached and holds its own copy of the handle and the
    // sender, so it does not depend on this coroutine's frame. The result of the send is dropped
    // because nothing is left to do if no one is listening.
    pthread_join(t, nullptr);
    (void)tx.send(0);
  }).detach();
  (void)co_await done_rx.recv();
}

}  // namespace korvane::storage_owner
