/*
 * Takes one storage request, runs the storage call that answers it on the store's connection, and
 * sends the outcome back through the request's own reply. dispatch moves the request into a local
 * and visits it with Dispatcher, whose overloads are picked by request type; wrapper requests are
 * visited again until a concrete one is reached. Results pass through convert, which turns a
 * StorageError into the StorageFailure that callers see. The MLS state and the server clock have
 * their own helpers here, and the two MLS writers open and commit their own transactions. After
 * the handler returns, dispatch rolls back whatever transaction is still open, so a request cannot
 * leak one into the next.
 */
#include <korvane/storage/records.hpp>
#include <korvane/storage/request.hpp>

namespace korvane::storage {
namespace {

// Moves a storage result into the form sent to callers, translating the error with failure_of on
// the way. It takes an rvalue, so a handler with a named result has to pass std::move, as the
// InsertSecretRecord one does.
template <class T>
FailureResult<T> convert(StoreResult<T>&& r) {
  if (!r) return base::unexpected(failure_of(r.error()));
  // A void result has no value to move out, so success is an empty result. The test must be
  // constexpr because the other branch would not compile for void.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    // Moving out of the result avoids copying the payload and also lets move-only payloads
    // through.
    return std::move(r).value();
  }
}

// Both parts must be non-empty, and both limits are inclusive: a checkpoint of exactly
// kMaxMlsCheckpoint bytes passes, one byte more fails. The loaded deltas are not checked here. The
// same test guards writes and reads, so lowering a limit also makes larger states that are already
// stored unreadable.
bool valid_pair(const MlsState& s) {
  return !s.checkpoint.empty() && s.checkpoint.size() <= kMaxMlsCheckpoint && !s.metadata.empty() &&
         s.metadata.size() <= kMaxMlsMetadata;
}

// Reads both MLS records; exactly one present is Integrity, a stored value out of bounds is
// InvalidMlsBootstrap.
StoreResult<std::optional<MlsState>> read_pair(Connection& conn) {
  // BASE_TRY hands back the value or returns the error from the enclosing function. Inside the
  // lambdas further down it therefore leaves only the lambda, and the code after it still runs.
  auto checkpoint = BASE_TRY(records::get_secret(conn, kMlsCheckpointKey));
  auto metadata = BASE_TRY(records::get(conn, kMlsMetadataKey));
  // Having neither record is the normal state before the first init and is a success holding an
  // empty optional. With a checkpoint but no metadata this test is false and the next one reports
  // Integrity, so the order of the two tests matters.
  if (!checkpoint && !metadata) return std::optional<MlsState>();
  if (!checkpoint || !metadata) return base::unexpected(StorageError::Integrity);
  // Members are filled left to right, with the deltas loaded last. If loading them fails, that
  // error is returned and the records already read are dropped.
  MlsState s{std::move(*checkpoint), std::move(*metadata), BASE_TRY(mls_checkpoint::load_deltas(conn))};
  if (!valid_pair(s)) return base::unexpected(StorageError::InvalidMlsBootstrap);
  return std::optional<MlsState>(std::move(s));
}

// Stores the given state only if none exists yet. The optional tells the caller which case
// applied: empty means the given state was written, a value is the state that was already there,
// left unchanged. A half-present or out-of-bounds stored pair comes back as an error from
// read_pair and is not overwritten.
StoreResult<std::optional<MlsState>> init_mls(Connection& conn, const MlsState& given) {
  // Checked before BEGIN, so bad input costs no write lock and needs no rollback.
  if (!valid_pair(given)) return base::unexpected(StorageError::InvalidMlsBootstrap);
  // IMMEDIATE takes SQLite's write lock at once. With a plain BEGIN another connection could write
  // between the read below and the inserts, and the check for an existing state would no longer
  // hold.
  BASE_TRY(conn.exec("BEGIN IMMEDIATE"));
  // The steps sit in a lambda so that an early return from a failed BASE_TRY lands on the rollback
  // below instead of leaving init_mls with the transaction open.
  auto run = [&]() -> StoreResult<std::optional<MlsState>> {
    auto stored = BASE_TRY(read_pair(conn));
    if (stored) {
      // Ends the transaction here, which also frees the write lock. The rollback after the lambda
      // then finds nothing open.
      conn.rollback_if_open();  // nothing was written
      return stored;
    }
    // Both pairs need the same type for the braced list to deduce, hence the explicit ByteView
    // around the metadata. The views borrow from the given state, which outlives the loop.
    for (auto [key, value] : {std::pair{kMlsCheckpointKey, given.checkpoint.view()},
                              std::pair{kMlsMetadataKey, base::ByteView(given.metadata)}}) {
      // A plain INSERT is enough, because read_pair has just found both records absent under the
      // same write lock.
      auto st = BASE_TRY(conn.prepare("INSERT INTO records (id, value) VALUES (?1, ?2)"));
      BASE_TRY(st.bind_text(1, key));
      BASE_TRY(st.bind_blob(2, value));
      BASE_TRY(st.run());
    }
    // Done before COMMIT so that the two records and the delta chain change together; a failure
    // here also undoes the inserts.
    BASE_TRY(mls_checkpoint::reset_chain(conn, given.checkpoint.view()));
    BASE_TRY(conn.exec("COMMIT"));
    // An empty optional is the success answer for a fresh write, not a sign that something is
    // missing.
    return std::optional<MlsState>();
  };
  auto r = run();
  // Covers the failure paths, including a COMMIT that fails and leaves the transaction open. After
  // a successful COMMIT there is nothing left to undo.
  conn.rollback_if_open();
  return r;
}

// Writes the given checkpoint and metadata without first looking at what is stored, unlike
// init_mls. It has the same shape otherwise: bounds check before BEGIN, steps in a lambda, then a
// rollback that matters only when a step or the COMMIT failed.
StoreResult<void> save_mls(Connection& conn, const MlsState& given) {
  if (!valid_pair(given)) return base::unexpected(StorageError::InvalidMlsBootstrap);
  BASE_TRY(conn.exec("BEGIN IMMEDIATE"));
  auto run = [&]() -> StoreResult<void> {
    BASE_TRY(mls_checkpoint::save_with_metadata(conn, given.checkpoint.view(), given.metadata));
    return conn.exec("COMMIT");
  };
  auto r = run();
  conn.rollback_if_open();
  return r;
}

// Reads the stored server clock value. A missing record is a success with an empty optional, so
// callers can tell "not set" from a stored zero.
StoreResult<std::optional<int64_t>> load_server_clock(Connection& conn) {
  auto value = BASE_TRY(records::get(conn, kServerClockKey));
  if (!value) return std::optional<int64_t>();
  // Checked before decoding: a shorter record would give a wrong number and a longer one would
  // push its leading bytes out of the 64-bit value.
  if (value->size() != 8) return base::unexpected(StorageError::InvalidDeviceProfile);
  uint64_t v = 0;
  // Most significant byte first. Six zero bytes followed by 01 02 give 1, then (1 << 8) | 2 = 258.
  // Shifting is done unsigned and converted to signed at the end, so eight FF bytes come out as
  // -1.
  for (uint8_t b : *value) v = (v << 8) | b;
  return std::optional<int64_t>(static_cast<int64_t>(v));
}

// One overload per request type. The visits resolve at compile time, so a new alternative in a
// visited variant needs an overload here before the code builds. Handlers take the request by
// non-const reference because they send through its reply and may change its payload.
struct Dispatcher {
  EncryptedStore& store;
  Connection& conn() { return store.connection(); }

  void operator()(request::LoadRecord& r) { r.reply.send(convert(records::get(conn(), r.key))); }
  void operator()(request::LoadSecretRecord& r) { r.reply.send(convert(records::get_secret(conn(), r.key))); }
  void operator()(request::InsertRecords& r) {
    // The keys are copied but the values are only views into r.records. That holds because
    // dispatch keeps the request alive until the handler has returned.
    std::vector<std::pair<std::string, base::ByteView>> pairs;
    pairs.reserve(r.records.size());
    for (const auto& [k, v] : r.records) pairs.emplace_back(k, v);
    r.reply.send(convert(records::insert_all(conn(), pairs)));
  }
  void operator()(request::InsertSecretRecord& r) {
    // The result is kept in a local so that the value can be cleared before the reply goes out.
    // The clear runs whether or not the insert succeeded.
    auto result = records::insert_all(conn(), {{r.key, r.value.view()}});
    r.value.clear();  // wiped right after the insert
    r.reply.send(convert(std::move(result)));
  }
  void operator()(request::PutRecord& r) { r.reply.send(convert(records::upsert(conn(), r.key, r.value))); }
  void operator()(request::InitMlsState& r) { r.reply.send(convert(init_mls(conn(), r.state))); }
  void operator()(request::LoadMlsState& r) { r.reply.send(convert(read_pair(conn()))); }
  void operator()(request::SaveMlsState& r) { r.reply.send(convert(save_mls(conn(), r.state))); }
  void operator()(request::CheckIntegrity& r) { r.reply.send(convert(integrity_check(conn()))); }
  void operator()(request::Network& r) {
    // Calls back into the same overload set with the inner request, which carries its own reply.
    // The wrapper itself sends nothing, and a wrapper may hold another wrapper. The other wrapper
    // overloads below work the same way.
    std::visit([&](auto& member) { (*this)(member); }, r.request);
  }
  void operator()(request::LoadServerClock& r) { r.reply.send(convert(load_server_clock(conn()))); }
  void operator()(request::LowerClockFloor& r) {
    r.reply.send(convert(clock::lower_floor(conn(), r.first_ms, r.second_ms)));
  }
  void operator()(request::Conversation& r) {
    std::visit([&](auto& member) { (*this)(member); }, r.request);
  }
  void operator()(request::QueueConversationEnvelope& r) {
    r.reply.send(convert(outbox::queue_conversation_envelope(conn(), r.send)));
  }
  void operator()(request::QueueRefreshEnvelope& r) {
    r.reply.send(convert(key_refresh::queue_refresh_envelope(conn(), r.send)));
  }
  void operator()(request::LoadKeyRefreshState& r) {
    r.reply.send(convert(key_refresh::load_state(conn(), r.conversation_id)));
  }
  void operator()(request::SaveKeyRefreshState& r) {
    r.reply.send(convert(key_refresh::save_state(conn(), r.conversation_id, r.at_ms)));
  }
  void operator()(request::AcceptInboundEnvelope& r) {
    r.reply.send(convert(direct::accept_inbound_envelope(conn(), r.envelope, r.now_ms)));
  }
  void operator()(request::AcceptInboundEnvelopes& r) {
    r.reply.send(convert(direct::accept_inbound_envelopes(conn(), r.batch, r.now_ms)));
  }
  void operator()(request::CommitConversationEpoch& r) {
    r.reply.send(convert(
        key_refresh::commit_epoch(conn(), r.conversation_id, r.expected_epoch, r.new_epoch, r.mls_checkpoint, r.at_ms)));
  }
  void operator()(request::Outbox& r) {
    std::visit([&](auto& member) { (*this)(member); }, r.request);
  }
  void operator()(request::OutboxInsert& r) { r.reply.send(convert(outbox::insert_entry(conn(), r.entry, r.now_ms))); }
  void operator()(request::OutboxGet& r) { r.reply.send(convert(outbox::get_entry(conn(), r.message_id))); }
  void operator()(request::OutboxListDue& r) { r.reply.send(convert(outbox::list_due(conn(), r.now_ms, r.limit))); }
  void operator()(request::OutboxListPending& r) {
    r.reply.send(convert(outbox::list_pending(conn(), r.now_ms, r.limit)));
  }
  void operator()(request::OutboxMarkSent& r) { r.reply.send(convert(outbox::mark_sent(conn(), r.message_id))); }
  void operator()(request::OutboxRecordAttempt& r) {
    r.reply.send(convert(outbox::record_attempt(conn(), r.message_id, r.next_attempt_ms)));
  }
  void operator()(request::OutboxReschedule& r) {
    r.reply.send(convert(outbox::reschedule_entries(conn(), r.message_ids, r.at_ms)));
  }
  void operator()(request::OutboxExpeditePending& r) {
    r.reply.send(convert(outbox::expedite_pending(conn(), r.now_ms)));
  }
  void operator()(request::OutboxPurgeExpired& r) { r.reply.send(convert(outbox::purge_expired(conn(), r.now_ms))); }
  void operator()(request::OutboxTotalEnvelopeBytes& r) { r.reply.send(convert(outbox::total_envelope_bytes(conn()))); }
  void operator()(request::OutboxCountPending& r) { r.reply.send(convert(outbox::count_pending(conn(), r.now_ms))); }
  void operator()(request::WasReceived& r) { r.reply.send(convert(replay::was_received(conn(), r.message_id))); }
  void operator()(request::AdmitEnvelope& r) {
    r.reply.send(convert(replay::admit_with_records(conn(), r.admission, r.records, r.now_ms)));
  }
  void operator()(request::ConsumeInvite& r) {
    r.reply.send(convert(pairing_invite::consume(conn(), r.invite_id, r.created_at_ms, r.expires_at_ms, r.now_ms)));
  }
  void operator()(request::Trust& r) {
    std::visit([&](auto& member) { (*this)(member); }, r.request);
  }
  void operator()(request::PeerUnderstands& r) {
    r.reply.send(convert(trust::peer_understands(conn(), r.device, r.capability)));
  }
  void operator()(request::CommitPairing& r) { r.reply.send(convert(trust::commit_pairing(conn(), r.outcome))); }
  void operator()(request::GetDevice& r) { r.reply.send(convert(trust::get_trusted_device(conn(), r.device))); }
  void operator()(request::ListActiveDevices& r) {
    r.reply.send(convert(trust::list_active_devices(conn(), r.limit)));
  }
  void operator()(request::HasGrant& r) {
    r.reply.send(convert(trust::has_capability_grant(conn(), r.device, r.direction, r.capability)));
  }
  void operator()(request::ListDevices& r) {
    r.reply.send(convert(trust::list_trusted_devices(conn(), r.limit, r.include_superseded)));
  }
  void operator()(request::GrantedConversationPeers& r) {
    r.reply.send(convert(trust::kept_granted_conversation_peers(conn(), r.direction, r.capability)));
  }
  void operator()(request::CapabilityHolders& r) {
    r.reply.send(convert(trust::kept_capability_holders(conn(), r.capability, r.with_understanding)));
  }
  void operator()(request::LoadTailnetAddress& r) {
    r.reply.send(convert(network::load_tailnet_address(conn(), r.device)));
  }
  void operator()(request::Group& r) {
    std::visit([&](auto& member) { (*this)(member); }, r.request);
  }
  void operator()(request::MergeGroupRecord& r) {
    r.reply.send(convert(group::merge_group_record(conn(), r.record, r.watch_device, r.source_device, r.now_ms)));
  }
  void operator()(request::MarkHistoryAsked& r) {
    r.reply.send(convert(group::mark_history_asked(conn(), r.group_id, r.device, r.until_ms)));
  }
  void operator()(request::ApplyHistoryResponse& r) {
    r.reply.send(convert(group::apply_history_response(conn(), r.responder, r.response, r.now_ms)));
  }
  void operator()(request::AddMemberIfAbsent& r) {
    r.reply.send(convert(group::add_member_if_absent(conn(), r.group_id, r.device, r.updated_at_ms, r.updated_by)));
  }
  void operator()(request::LoadGroup& r) { r.reply.send(convert(group::load_group(conn(), r.group_id))); }
  void operator()(request::ListGroups& r) { r.reply.send(convert(group::list_groups(conn()))); }
  void operator()(request::StoreGroupMessage& r) { r.reply.send(convert(group::store_message(conn(), r.message))); }
  void operator()(request::ListMessagesBefore& r) {
    r.reply.send(convert(group::list_messages_before(conn(), r.group_id, r.before_ms, r.limit)));
  }
  void operator()(request::SaveLocalClipboardPost& r) {
    r.reply.send(convert(clipboard::save_local_post(conn(), r.post)));
  }
  void operator()(request::ApplyInboundClipboardPost& r) {
    r.reply.send(convert(clipboard::apply_inbound_post(conn(), r.post, r.now_ms)));
  }
  void operator()(request::ListClipboardPosts& r) {
    r.reply.send(convert(clipboard::list_posts(conn(), r.limit, r.now_ms)));
  }
  void operator()(request::DeleteClipboardPost& r) { r.reply.send(convert(clipboard::delete_post(conn(), r.post_id))); }
  void operator()(request::ApplyInboundClipboardRemoval& r) {
    r.reply.send(convert(clipboard::apply_inbound_removal(conn(), r.removal, r.now_ms)));
  }
  // The early answer is built as a StorageFailure directly, since there is no StorageError for
  // convert to translate. Both paths send exactly one reply.
  void operator()(request::PurgeExpiredClipboard& r) {
    // A negative time is answered as invalid without touching the store.
    if (r.now_ms < 0) return r.reply.send(base::unexpected(StorageFailure::Invalid));
    // The check above keeps this cast from changing the value. Without it, -1 would become
    // 18446744073709551615, a time later than any real expiry.
    r.reply.send(convert(clipboard::purge_expired(conn(), static_cast<uint64_t>(r.now_ms))));
  }
  void operator()(request::Transfer& r) {
    std::visit([&](auto& member) { (*this)(member); }, r.request);
  }
  void operator()(request::PutOffer& r) { r.reply.send(convert(transfer::put_offer(conn(), r.offer))); }
  void operator()(request::GetOffer& r) { r.reply.send(convert(transfer::get_offer(conn(), r.transfer_id))); }
  void operator()(request::WithdrawOffer& r) { r.reply.send(convert(transfer::withdraw_offer(conn(), r.transfer_id))); }
  void operator()(request::AddOfferRecipients& r) {
    r.reply.send(convert(transfer::add_offer_recipients(conn(), r.transfer_id, r.devices)));
  }
  void operator()(request::SettleRecipient& r) {
    r.reply.send(convert(transfer::settle_recipient(conn(), r.transfer_id, r.device)));
  }
  void operator()(request::MayServeOffer& r) {
    r.reply.send(convert(transfer::may_serve_offer(conn(), r.transfer_id, r.device, r.now_ms)));
  }
  // Calls release_finished_offers rather than a list function, so do not assume from the request
  // name that it only reads.
  void operator()(request::ListFinishedOffers& r) {
    r.reply.send(convert(transfer::release_finished_offers(conn(), r.now_ms, r.limit)));
  }
  void operator()(request::CreateReceipt& r) { r.reply.send(convert(transfer::create_receipt(conn(), r.receipt))); }
  void operator()(request::GetReceipt& r) { r.reply.send(convert(transfer::get_receipt(conn(), r.transfer_id))); }
  void operator()(request::RecordChunk& r) {
    r.reply.send(convert(transfer::record_chunk(conn(), r.transfer_id, r.chunk_index, r.bytes, r.now_ms)));
  }
  void operator()(request::ListReceivedChunks& r) {
    r.reply.send(convert(transfer::list_received_chunks(conn(), r.transfer_id)));
  }
  void operator()(request::SetReceiptState& r) {
    r.reply.send(convert(transfer::set_receipt_state(conn(), r.transfer_id, r.state, r.at_ms, r.final_path)));
  }
  void operator()(request::DeleteReceipt& r) { r.reply.send(convert(transfer::delete_receipt(conn(), r.transfer_id))); }
  void operator()(request::DeleteReceiptUnlessState& r) {
    r.reply.send(convert(transfer::delete_receipt_unless_state(conn(), r.transfer_id, r.keep)));
  }
  void operator()(request::ListReceiptsInState& r) {
    // One request covers both lists: ended selects the ended receipts, otherwise the active ones.
    // Only the chosen query runs, and both must return the same result type.
    r.reply.send(convert(r.ended ? transfer::list_ended_receipts(conn(), r.limit)
                                 : transfer::list_active_receipts(conn(), r.limit)));
  }
  void operator()(request::ExpireReceipts& r) { r.reply.send(convert(transfer::expire_receipts(conn(), r.now_ms))); }
  void operator()(request::ListPartialPathsFrom& r) {
    r.reply.send(convert(transfer::list_active_partial_paths_from(conn(), r.origin)));
  }
  void operator()(request::ListRecentReceipts& r) {
    r.reply.send(convert(transfer::list_recent_receipts(conn(), r.limit)));
  }
  void operator()(request::ListUnsettledOffers& r) {
    r.reply.send(convert(transfer::list_unsettled_offers(conn(), r.now_ms, r.limit)));
  }
  void operator()(request::DeviceLinks& r) {
    std::visit([&](auto& member) { (*this)(member); }, r.request);
  }
  void operator()(request::SpeakerLink& r) {
    std::visit([&](auto& action) { (*this)(action); }, r.action);
  }
  void operator()(request::SpeakerLinkPut& r) {
    r.reply.send(convert(speaker_link::put_address(conn(), r.device, r.bt_address, r.created_at_ms)));
  }
  void operator()(request::SpeakerLinkGet& r) { r.reply.send(convert(speaker_link::get_address(conn(), r.device))); }
  void operator()(request::SpeakerLinkDelete& r) {
    r.reply.send(convert(speaker_link::delete_link(conn(), r.device)));
  }
  void operator()(request::HotspotLinks& r) {
    std::visit([&](auto& action) { (*this)(action); }, r.action);
  }
  void operator()(request::HotspotLinkPut& r) { r.reply.send(convert(hotspot_link::put_link(conn(), r.link))); }
  void operator()(request::HotspotLinkList& r) { r.reply.send(convert(hotspot_link::list_links(conn()))); }
  void operator()(request::HotspotLinkDelete& r) {
    r.reply.send(convert(hotspot_link::delete_link(conn(), r.device)));
  }
  // Unlock and coding keys carry the same action type, so the action alone cannot tell which
  // family is meant. The family is passed along by hand, which is why these two go through keys
  // instead of a plain visit.
  void operator()(request::UnlockKeys& r) { keys(KeyFamily::Unlock, r.action); }
  void operator()(request::CodingKeys& r) { keys(KeyFamily::Coding, r.action); }
  void keys(KeyFamily family, request::KeyAction& action) {
    if (auto* put = std::get_if<request::KeyPut>(&action)) {
      put->reply.send(convert(enrolled_key::put_key(conn(), family, put->key)));
    } else if (auto* list = std::get_if<request::KeyList>(&action)) {
      list->reply.send(convert(enrolled_key::list_keys(conn(), family)));
    } else {
      // Reached when the action is neither a put nor a list, so it is taken to be a delete. Adding
      // a fourth action would still compile, but std::get would throw std::bad_variant_access here
      // at run time; extend the chain along with the variant.
      auto& del = std::get<request::KeyDelete>(action);
      del.reply.send(convert(enrolled_key::delete_key(conn(), family, del.device)));
    }
  }
  void operator()(request::ListDisabledServices& r) {
    r.reply.send(convert(service_switch::list_disabled(conn())));
  }
  void operator()(request::SetServiceEnabled& r) {
    r.reply.send(convert(service_switch::set_enabled(conn(), r.kind, r.enabled)));
  }
  void operator()(request::SaveDeviceDefaults& r) {
    r.reply.send(convert(device_profile::save_defaults(conn(), r.default_label, r.platform, r.hardware_key)));
  }
  void operator()(request::SetDeviceLabel& r) { r.reply.send(convert(device_profile::set_label(conn(), r.label))); }
  void operator()(request::LoadDeviceProfile& r) { r.reply.send(convert(device_profile::load(conn()))); }
  void operator()(request::LoadPresence& r) { r.reply.send(convert(presence::load_presence(conn(), r.device))); }
  void operator()(request::SavePeerProfile& r) {
    r.reply.send(convert(device_profile::save_peer_profile(conn(), r.device, r.profile)));
  }
  // Goes through trust, whereas SavePeerProfile above writes by way of device_profile.
  void operator()(request::ApplyInboundProfile& r) {
    r.reply.send(convert(trust::apply_inbound_profile(conn(), r.record, r.now_ms)));
  }
  void operator()(request::ApplyBeacon& r) { r.reply.send(convert(presence::apply_beacon(conn(), r.record, r.now_ms))); }
  void operator()(request::LoadAccount& r) { r.reply.send(convert(network_account::load_account(conn()))); }
  void operator()(request::SaveAccount& r) {
    r.reply.send(convert(network_account::save_account(conn(), r.account)));
  }
  void operator()(request::LoadMembers& r) { r.reply.send(convert(network_account::load_members(conn()))); }
  void operator()(request::SaveMembers& r) {
    r.reply.send(convert(network_account::save_members(conn(), r.members)));
  }
  void operator()(request::LoadIntroductions& r) { r.reply.send(convert(circle::load_introductions(conn()))); }
  void operator()(request::SaveIntroductions& r) {
    r.reply.send(convert(circle::save_introductions(conn(), r.value)));
  }
  // Saving goes through network_account while load_server_clock decodes its record by hand, so the
  // stored form has to stay eight bytes, most significant first, on both sides.
  void operator()(request::SaveServerClock& r) {
    r.reply.send(convert(network_account::save_server_clock(conn(), r.offset_ms)));
  }
  void operator()(request::LoadPathSwitches& r) { r.reply.send(convert(network_account::load_paths(conn()))); }
  void operator()(request::SavePathSwitches& r) {
    r.reply.send(convert(network_account::save_paths(conn(), r.names)));
  }
  void operator()(request::ListRelayPeers& r) { r.reply.send(convert(network_account::list_relay_peers(conn()))); }
  void operator()(request::ListRoundPeers& r) { r.reply.send(convert(network_account::list_round_peers(conn()))); }
  void operator()(request::ForgetDevice& r) {
    // An absent checkpoint is passed on as an empty view, so forget_device is called in either
    // case. The view borrows from the request and must not be kept beyond the call.
    base::ByteView checkpoint = r.mls_checkpoint ? r.mls_checkpoint->view() : base::ByteView{};
    r.reply.send(convert(forget::forget_device(conn(), r.device, checkpoint)));
  }
  void operator()(request::ApplyKeyPackageRefresh& r) {
    r.reply.send(convert(key_package_refresh::apply_inbound_refresh(conn(), r.refresh, r.now_ms)));
  }
  void operator()(request::MarkRefreshDue& r) {
    r.reply.send(convert(key_package_refresh::mark_refresh_due(conn(), r.device)));
  }
  // Keyed by device and served by key_package_refresh. LoadKeyRefreshState is a different request,
  // keyed by conversation and served by key_refresh.
  void operator()(request::LoadRefreshState& r) {
    r.reply.send(convert(key_package_refresh::load_refresh_state(conn(), r.device)));
  }
  void operator()(request::MarkRefreshSent& r) {
    r.reply.send(convert(key_package_refresh::mark_refresh_sent(conn(), r.device, r.sent_at_ms, r.expires_at_ms)));
  }
  void operator()(request::BeginDirectSetup& r) { r.reply.send(convert(direct::begin_setup(conn(), r.setup, r.now_ms))); }
  void operator()(request::AcceptDirectSetup& r) {
    r.reply.send(convert(direct::accept_setup(conn(), r.accept, r.now_ms)));
  }
  void operator()(request::CompleteDirectSetup& r) {
    r.reply.send(convert(direct::complete_setup(conn(), r.completion, r.now_ms)));
  }
  void operator()(request::GetDirectConversation& r) {
    r.reply.send(convert(direct::get_conversation(conn(), r.conversation_id)));
  }
  void operator()(request::FindDirectConversation& r) {
    r.reply.send(convert(direct::find_conversation_by_peer(conn(), r.peer)));
  }
  void operator()(request::CloseDirectConversation& r) {
    r.reply.send(convert(direct::close_conversation(conn(), r.conversation_id, r.now_ms)));
  }
  void operator()(request::ListDirectConversations& r) {
    r.reply.send(convert(direct::list_conversations(conn(), r.limit)));
  }
  void operator()(request::DirectMessages& r) {
    std::visit([&](auto& member) { (*this)(member); }, r.request);
  }
  void operator()(request::ListMessages& r) {
    r.reply.send(convert(direct::list_messages(conn(), r.conversation_id, r.limit)));
  }
  void operator()(request::GetMessage& r) { r.reply.send(convert(direct::get_message(conn(), r.message_id))); }
  void operator()(request::FindMessageByAck& r) {
    r.reply.send(convert(direct::find_message_by_ack(conn(), r.ack_message_id)));
  }
  void operator()(request::StoreOutboundMessage& r) {
    r.reply.send(convert(direct::store_outbound_message(conn(), r.message, r.now_ms)));
  }
  void operator()(request::StoreInboundMessage& r) {
    r.reply.send(convert(direct::store_inbound_message(conn(), r.message, r.now_ms)));
  }
  void operator()(request::ApplyDeliveryAck& r) {
    r.reply.send(convert(direct::apply_delivery_ack(conn(), r.ack, r.now_ms)));
  }
  void operator()(request::CapabilityGroup& r) {
    std::visit([&](auto& member) { (*this)(member); }, r.request);
  }
  void operator()(request::GetCapabilityUpdate& r) {
    r.reply.send(convert(capability_update::get_update(conn(), r.update_id)));
  }
  void operator()(request::LoadCapabilityState& r) {
    r.reply.send(convert(capability_update::load_state(conn(), r.device)));
  }
  void operator()(request::QueueOutboundUpdate& r) {
    r.reply.send(convert(capability_update::queue_outbound_update(conn(), r.update, r.now_ms)));
  }
  void operator()(request::ApplyInboundUpdate& r) {
    r.reply.send(convert(capability_update::apply_inbound_update(conn(), r.update, r.now_ms)));
  }
  void operator()(request::ApplyInboundState& r) {
    r.reply.send(convert(capability_update::apply_inbound_state(conn(), r.state, r.now_ms)));
  }
  // Touches no data and sends no reply. The empty overload is still needed for the visit to
  // compile, and dispatch does its closing rollback afterwards as usual.
  void operator()(request::Wake&) {}
};

}  // namespace

// Runs one request to completion on the calling thread. Since an open transaction does not survive
// this call, steps that must succeed or fail together have to be one request, not several in a
// row.
void dispatch(StorageRequest&& request, EncryptedStore& store) {
  // Taking ownership keeps the payload and the reply alive through the handler and the rollback,
  // and destroys them on return. The local is also an lvalue, which the handlers' non-const
  // references need.
  StorageRequest owned = std::move(request);
  // The handler sends its reply inside this call, so the reply goes out before the rollback below.
  // Work that has to be durable must be committed before its handler replies.
  std::visit(Dispatcher{store}, owned);
  // No request leaves the connection inside a transaction.
  store.connection().rollback_if_open();
}

}  // namespace korvane::storage
