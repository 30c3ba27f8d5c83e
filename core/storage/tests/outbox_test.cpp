// The outbox: entry checks, the byte budget and its eviction order, the schedule operations, and
// the conversation send with its compare-and-set; the key-refresh record and inbound epochs.
#include "records_fixture.hpp"

#include <korvane/protocol/device_id.hpp>
#include <korvane/protocol/wire.hpp>
#include <korvane/storage/conversation.hpp>
#include <korvane/storage/outbox.hpp>

#include <cstdio>
#include <cstring>
#include <fstream>

namespace korvane::storage {
namespace {

using testing::uuid;

// Fixed current time in milliseconds for the outbox calls. Cases at a boundary are written as
// offsets from it, such as kNow + 100 for an expiry and kNow + 101 for the first moment past it.
constexpr int64_t kNow = 1'800'000'000'000;

// Builds a valid entry that is due as soon as it is created. The envelope repeats the id byte, so
// entries with different ids also differ in content, and calling it twice with the same arguments
// gives equal entries.
StoredOutboxEntry entry(uint8_t id, size_t bytes = 100, int64_t created = kNow, int64_t expires = kNow + 60000) {
  StoredOutboxEntry e;
  e.message_id = uuid(id);
  e.envelope = base::Bytes(bytes, id);
  e.created_at_ms = created;
  e.expires_at_ms = expires;
  e.next_attempt_ms = created;
  return e;
}

class OutboxTest : public testing::RecordsTest {
 protected:
  // Counts sent and expired rows too, as long as they have not been removed; outbox::count_pending
  // is the narrower count.
  int64_t rows() { return count("SELECT count(*) FROM outbox"); }
  // A queued outbound direct message whose id is the outbox entry's.
  void seed_message(uint8_t id, int delivery_state = 0) {
    // Messages share one conversation, which is seeded on first use. A derived fixture that seeds
    // the conversation itself sets the flag, so that it is not inserted twice.
    if (!conversation_seeded_) {
      seed_conversation(uuid(0xc0), seed_device(1), 2);
      conversation_seeded_ = true;
    }
    // The message id equals the id of the outbox entry, and that is the link through which
    // sending, purging and eviction find the message to update.
    exec("INSERT INTO direct_messages (message_id, conversation_id, sender_device_id, created_at_ms, body, direction, "
         "delivery_state, mls_epoch, mls_checkpoint_hash) VALUES (x'" + base::hex_encode(uuid(id)) + "', x'" +
         base::hex_encode(uuid(0xc0)) + "', 'me', 1, 'hi', 0, " + std::to_string(delivery_state) + ", 0, x'" +
         std::string(64, '0') + "')");
  }
  int64_t delivery_state(uint8_t id) {
    return count("SELECT delivery_state FROM direct_messages WHERE message_id = x'" + base::hex_encode(uuid(id)) + "'");
  }
  bool conversation_seeded_ = false;
};

TEST_F(OutboxTest, EntryChecksAtTheirBoundaries) {
  struct Case {
    const char* what;
    StoredOutboxEntry e;
    bool ok;
  };
  // The entry is created at kNow but would be tried a millisecond earlier, which breaks the rule
  // that the first attempt cannot precede creation.
  auto late = entry(1);
  late.next_attempt_ms = kNow - 1;
  auto negative = entry(1, 100, -5, 10);
  negative.next_attempt_ms = -5;
  Case cases[] = {
      {"2 MiB envelope", entry(1, kMaxOutboxEnvelopeBytes), true},
      {"2 MiB + 1 envelope", entry(1, kMaxOutboxEnvelopeBytes + 1), false},
      {"empty envelope", entry(1, 0), false},
      {"expires now", entry(1, 10, kNow - 10, kNow), true},
      {"expired a millisecond ago", entry(1, 10, kNow - 10, kNow - 1), false},
      {"expiry not after creation", entry(1, 10, kNow, kNow), false},
      {"attempt before creation", late, false},
      {"negative creation", negative, false},
  };
  // Two boundaries differ: an expiry equal to the current time is accepted, while an expiry equal
  // to the creation time is refused. The envelope size limit is inclusive.
  for (auto& c : cases) EXPECT_EQ(outbox::check_entry(c.e, kNow).has_value(), c.ok) << c.what;
}

TEST_F(OutboxTest, InsertRepeatAndConflict) {
  // The returned flag says whether the entry was already there: false for the first insert, true
  // for an identical repeat, which adds no row.
  EXPECT_FALSE(*outbox::insert_entry(conn(), entry(1), kNow));
  EXPECT_TRUE(*outbox::insert_entry(conn(), entry(1), kNow));
  EXPECT_EQ(rows(), 1);
  auto got = outbox::get_entry(conn(), uuid(1));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, entry(1));
  EXPECT_FALSE(*outbox::get_entry(conn(), uuid(2)));

  std::string before = dump();
  auto other = entry(1);
  // Flipping one bit keeps the id and the length but changes the content. Reusing an id for other
  // bytes is a conflict, and the stored envelope is not overwritten.
  other.envelope[0] ^= 1;
  EXPECT_EQ(outbox::insert_entry(conn(), other, kNow).error(), StorageError::OutboxConflict);
  EXPECT_EQ(outbox::insert_entry(conn(), entry(2, 0), kNow).error(), StorageError::InvalidOutbox);
  // An unknown id is an error for mark_sent, whereas get_entry reports it as an empty optional.
  // The negative times and limit that follow are refused, and none of these calls changes the
  // database.
  EXPECT_EQ(outbox::mark_sent(conn(), uuid(9)).error(), StorageError::MissingRecord);
  EXPECT_EQ(outbox::purge_expired(conn(), -1).error(), StorageError::InvalidOutbox);
  EXPECT_EQ(outbox::expedite_pending(conn(), -1).error(), StorageError::InvalidOutbox);
  EXPECT_EQ(outbox::list_due(conn(), kNow, -1).error(), StorageError::InvalidOutbox);
  EXPECT_EQ(dump(), before);

  // Attempts, schedule and state are not part of the identity of an entry.
  EXPECT_TRUE(*outbox::record_attempt(conn(), uuid(1), kNow + 5));
  EXPECT_TRUE(*outbox::query_same_entry(conn(), entry(1)));
  EXPECT_FALSE(*outbox::query_same_entry(conn(), other));
}

TEST_F(OutboxTest, ScheduleOperations) {
  // The three entries share an expiry but differ in their next attempt: entry 3 at kNow - 1, entry
  // 1 at kNow and entry 2 at kNow + 50. The orders expected below follow from these times.
  ASSERT_TRUE(outbox::insert_entry(conn(), entry(1, 10, kNow, kNow + 100), kNow));
  auto later = entry(2, 10, kNow, kNow + 100);
  later.next_attempt_ms = kNow + 50;
  ASSERT_TRUE(outbox::insert_entry(conn(), later, kNow));
  ASSERT_TRUE(outbox::insert_entry(conn(), entry(3, 10, kNow - 1, kNow + 100), kNow));

  // Reduces each entry to the first byte of its message id, which is the number given to entry(),
  // so that results can be compared as short lists in order.
  auto ids = [](const StoreResult<std::vector<StoredOutboxEntry>>& r) {
    std::vector<uint8_t> out;
    for (const auto& e : *r) out.push_back(e.message_id[0]);
    return out;
  };
  EXPECT_EQ(ids(outbox::list_due(conn(), kNow, 10)), (std::vector<uint8_t>{3, 1}));
  // Pending includes entries whose next attempt lies ahead, so entry 2 appears here but not among
  // those due. The limit applies after ordering, which is why a limit of 1 gives entry 3.
  EXPECT_EQ(ids(outbox::list_pending(conn(), kNow, 10)), (std::vector<uint8_t>{3, 1, 2}));
  EXPECT_EQ(ids(outbox::list_pending(conn(), kNow, 1)), (std::vector<uint8_t>{3}));
  // At its expiry an entry is still due, and expediting leaves it alone.
  EXPECT_EQ(ids(outbox::list_due(conn(), kNow + 100, 10)), (std::vector<uint8_t>{3, 1, 2}));
  EXPECT_EQ(*outbox::expedite_pending(conn(), kNow + 100), 0);
  // Entry 2 is the one moved; the other two were already due and are not counted. Afterwards entry
  // 3 still leads with kNow - 1, while 1 and 2 are both at kNow.
  EXPECT_EQ(*outbox::expedite_pending(conn(), kNow), 1);
  EXPECT_EQ(ids(outbox::list_due(conn(), kNow, 10)), (std::vector<uint8_t>{3, 1, 2}));

  // The unknown id 7 is skipped without an error, so the result counts rows changed, not ids
  // given. A new time equal to the expiry is still accepted.
  EXPECT_EQ(*outbox::reschedule_entries(conn(), {uuid(1), uuid(2), uuid(7)}, kNow + 100), 2);
  EXPECT_EQ(*outbox::reschedule_entries(conn(), {uuid(1)}, kNow + 101), 0);  // past its expiry
  EXPECT_FALSE(*outbox::record_attempt(conn(), uuid(1), kNow + 101));
  // The attempt refused just before must leave no trace: the count is 1 after this call, not 2.
  EXPECT_TRUE(*outbox::record_attempt(conn(), uuid(1), kNow + 99));
  EXPECT_EQ((*outbox::get_entry(conn(), uuid(1)))->attempt_count, 1u);

  ASSERT_TRUE(outbox::mark_sent(conn(), uuid(1)));
  ASSERT_TRUE(outbox::mark_sent(conn(), uuid(1)));  // an entry already sent still counts
  // A sent entry takes no further attempts and is no longer pending, but its row remains and its
  // 10 bytes still count, hence 2 pending entries and 30 bytes in total.
  EXPECT_FALSE(*outbox::record_attempt(conn(), uuid(1), kNow + 1));
  EXPECT_EQ(*outbox::count_pending(conn(), kNow), 2u);
  EXPECT_EQ(*outbox::total_envelope_bytes(conn()), 30u);
  EXPECT_EQ(*outbox::purge_expired(conn(), kNow + 100), 0);
  // Purging starts one millisecond after the expiry, which matches list_due still returning an
  // entry at its expiry. The sent row is removed along with the two queued ones.
  EXPECT_EQ(*outbox::purge_expired(conn(), kNow + 101), 3);
}

TEST_F(OutboxTest, DeliveryStatesFollowTheEntries) {
  // Three messages cover three outcomes: 1 is sent, 2 expires while queued, and 3 already has
  // state 1 when its entry expires. Entry 1 lives until kNow + 60000, so the purge removes just
  // the other two.
  seed_message(1);
  seed_message(2);
  seed_message(3, 1);
  ASSERT_TRUE(outbox::insert_entry(conn(), entry(1), kNow));
  ASSERT_TRUE(outbox::insert_entry(conn(), entry(2, 100, kNow, kNow + 10), kNow));
  ASSERT_TRUE(outbox::insert_entry(conn(), entry(3, 100, kNow, kNow + 10), kNow));
  ASSERT_TRUE(outbox::mark_sent(conn(), uuid(1)));
  EXPECT_EQ(delivery_state(1), kDeliverySent);
  EXPECT_EQ(*outbox::purge_expired(conn(), kNow + 11), 2);
  EXPECT_EQ(delivery_state(2), kDeliveryExpired);
  EXPECT_EQ(delivery_state(3), 1);  // already sent: kept
}

TEST_F(OutboxTest, BudgetEvictsSentThenExpiredThenOldestEvictable) {
  constexpr size_t kMiB = 1 << 20;
  // 31 MiB of queued entries, created in the same millisecond, plus a sent row 100 bytes short
  // of the 32nd MiB.
  seed_message(0x10);
  // These take ids 0x10 to 0x2e. With equal creation times the message id decides the eviction
  // order, so 0x10 is first in line, and its seeded message shows what eviction does to the
  // delivery state.
  for (uint8_t i = 0; i < 31; ++i) ASSERT_TRUE(outbox::insert_entry(conn(), entry(0x10 + i, kMiB), kNow));
  ASSERT_TRUE(outbox::insert_entry(conn(), entry(0x01, kMiB - 100), kNow));
  ASSERT_TRUE(outbox::mark_sent(conn(), uuid(0x01)));

  // Exactly at the budget with the new entry: nothing leaves, not even the sent row.
  ASSERT_TRUE(outbox::insert_entry(conn(), entry(0x70, 100), kNow));
  // 31 MiB + (1 MiB - 100) + 100 is exactly 32 MiB. The budget is inclusive, so nothing has to
  // leave.
  EXPECT_EQ(*outbox::total_envelope_bytes(conn()), 32 * kMiB);
  EXPECT_EQ(rows(), 33);

  // One more MiB: the sent row goes, and then one batch of the oldest queued entries (by message
  // id within the millisecond); the evicted queued message is marked.
  ASSERT_TRUE(outbox::insert_entry(conn(), entry(0x71, kMiB), kNow));
  // Removing the sent row leaves 31 MiB + 100 bytes, and the new MiB would still exceed the budget
  // by 100 bytes. Those 100 bytes cost a whole batch of 16 entries, 0x10 to 0x1f.
  EXPECT_FALSE(*outbox::get_entry(conn(), uuid(0x01)));
  EXPECT_FALSE(*outbox::get_entry(conn(), uuid(0x1f)));
  EXPECT_TRUE(*outbox::get_entry(conn(), uuid(0x20)));
  EXPECT_EQ(delivery_state(0x10), kDeliveryEvicted);
  // 31 - 16 = 15 of the old queued entries remain, and with 0x70 and 0x71 that makes 17 rows.
  EXPECT_EQ(rows(), 17);
}

TEST_F(OutboxTest, ProtectedEntriesAreAdmittedAboveTheBudget) {
  constexpr size_t kMiB = 1 << 20;
  std::string peer = seed_device(1);
  seed_conversation(uuid(0xc1), peer, 1);
  // 32 entries of 1 MiB, ids 0x10 to 0x2f, fill the budget exactly, so the next insert has to look
  // for something to evict.
  for (uint8_t i = 0; i < 32; ++i) ASSERT_TRUE(outbox::insert_entry(conn(), entry(0x10 + i, kMiB), kNow));
  // Every queued entry is the conversation's setup message or a capability update.
  exec("UPDATE direct_conversations SET setup_message_id = x'" + base::hex_encode(uuid(0x10)) + "'");
  // Covers ids 0x11 to 0x2f; 0x10 is the setup message. Leaving one id out would give eviction a
  // candidate, and the row count below would no longer be 33.
  for (uint8_t i = 1; i < 32; ++i)
    exec("INSERT INTO capability_updates (update_id, device_id, direction, revision, record, record_hash, "
         "created_at_ms, expires_at_ms) VALUES (x'" + base::hex_encode(uuid(0x10 + i)) + "', '" + peer + "', 0, " +
         std::to_string(i) + ", x'01', x'" + std::string(64, '0') + "', 1, 2)");
  // With nothing to evict, the insert succeeds and the total rises to 33 MiB. The budget therefore
  // decides what is evicted; it is not a hard limit on size.
  ASSERT_TRUE(outbox::insert_entry(conn(), entry(0x01, kMiB), kNow));
  EXPECT_EQ(rows(), 33);
  EXPECT_EQ(*outbox::total_envelope_bytes(conn()), 33 * kMiB);
}

class ConversationSendTest : public OutboxTest {
 protected:
  // The conversation starts with next sender sequence 5, which the first send of a test must name.
  // Setting the flag keeps seed_message from seeding the same conversation again.
  ConversationSendTest() {
    seed_mls_state();
    seed_conversation(uuid(0xc0), seed_device(1), 2, 5, 3);
    conversation_seeded_ = true;
  }
  // Builds a request that is valid if expected equals the stored next sequence. Two calls with the
  // same id give the same envelope bytes even if the sequence or checkpoint differ, which is what
  // the repeat case needs.
  ConversationSendRequest send(uint8_t id, int64_t expected, const char* checkpoint = "cp1") {
    ConversationSendRequest r;
    r.mls_checkpoint = base::Bytes(checkpoint, checkpoint + std::strlen(checkpoint));
    r.payload = ConversationEnvelope{base::Bytes(40, id), uuid(id), kNow, kNow + 60000};
    r.conversation_id = uuid(0xc0);
    r.expected_next_sender_sequence = expected;
    r.mls_epoch = 4;
    return r;
  }
  int64_t sequence() { return count("SELECT next_sender_sequence FROM direct_conversations"); }
};

TEST_F(ConversationSendTest, QueuesOnceAndRefusesStaleOrReusedSends) {
  // One call stores the entry, advances the sequence, and replaces the checkpoint and the epoch.
  // The checks after it look at each of these in turn.
  EXPECT_EQ(*outbox::queue_conversation_envelope(conn(), send(1, 5)), EnqueueOutcome::Queued);
  EXPECT_EQ(sequence(), 6);
  EXPECT_EQ(checkpoint(), "cp1");
  EXPECT_EQ(count("SELECT mls_epoch FROM direct_conversations"), 4);
  auto queued = *outbox::get_entry(conn(), uuid(1));
  EXPECT_EQ(queued->next_attempt_ms, kNow);

  // The same bytes again: already queued, nothing advances.
  EXPECT_EQ(*outbox::queue_conversation_envelope(conn(), send(1, 6, "cp2")), EnqueueOutcome::AlreadyQueued);
  EXPECT_EQ(sequence(), 6);
  EXPECT_EQ(checkpoint(), "cp1");

  std::string before = dump();
  // The sequence is the current one, so the changed envelope under a known id is what is refused.
  // The stale sequence in the next case is refused with a different error.
  auto reused = send(1, 6, "cp3");
  std::get<ConversationEnvelope>(reused.payload).envelope[0] ^= 1;
  EXPECT_EQ(outbox::queue_conversation_envelope(conn(), reused).error(), StorageError::OutboxConflict);
  EXPECT_EQ(outbox::queue_conversation_envelope(conn(), send(2, 5)).error(), StorageError::InvalidClipboardPost);
  // Each of these requests uses the current sequence 6 and breaks one other rule: a count of zero,
  // a negative epoch, and a conversation that does not exist.
  auto zero = send(3, 6);
  zero.payload = SequenceOnly{kNow, 0};
  EXPECT_EQ(outbox::queue_conversation_envelope(conn(), zero).error(), StorageError::InvalidClipboardPost);
  auto negative = send(3, 6);
  negative.mls_epoch = -1;
  EXPECT_EQ(outbox::queue_conversation_envelope(conn(), negative).error(), StorageError::InvalidClipboardPost);
  auto other = send(3, 6);
  other.conversation_id = uuid(0xc9);
  EXPECT_EQ(outbox::queue_conversation_envelope(conn(), other).error(), StorageError::InvalidClipboardPost);
  EXPECT_EQ(dump(), before);

  auto sequences = send(3, 6);
  // A request without an envelope can still advance the sequence, here by 3, from 6 to 9. The
  // expected sequence is needed for it as well.
  sequences.payload = SequenceOnly{kNow + 1, 3};
  EXPECT_EQ(*outbox::queue_conversation_envelope(conn(), sequences), EnqueueOutcome::Queued);
  EXPECT_EQ(sequence(), 9);
}

TEST_F(ConversationSendTest, ABatchIsQueuedWholeOrNotAtAll) {
  // The envelope that send() puts in is replaced by the batch, so id 0 is never queued.
  // Conversation, epoch and expected sequence are still taken from it.
  auto batch = [&](std::initializer_list<uint8_t> ids, int64_t expected) {
    auto r = send(0, expected, "cpb");
    EnvelopeBatch b;
    for (uint8_t id : ids) b.envelopes.push_back({base::Bytes(40, id), uuid(id), kNow, kNow + 60000});
    r.payload = std::move(b);
    return r;
  };
  // Queues id 1 and moves the sequence to 6. The batch that contains id 1 repeats the very same
  // bytes: a single send would answer AlreadyQueued, but inside a batch it is a conflict.
  ASSERT_EQ(*outbox::queue_conversation_envelope(conn(), send(1, 5)), EnqueueOutcome::Queued);
  std::string before = dump();
  struct Case {
    const char* name;
    ConversationSendRequest request;
    StorageError error;
  } refused[] = {
      {"stale sequence", batch({7, 8}, 5), StorageError::InvalidClipboardPost},
      {"an id already queued", batch({7, 1, 8}, 6), StorageError::OutboxConflict},
      {"the same id twice", batch({7, 7}, 6), StorageError::OutboxConflict},
      {"empty", batch({}, 6), StorageError::InvalidClipboardPost},
  };
  for (auto& c : refused) {
    auto r = outbox::queue_conversation_envelope(conn(), c.request);
    EXPECT_TRUE(!r && r.error() == c.error) << c.name;
  }
  // In two of the refused batches a good envelope with id 7 comes before the bad one, so an
  // unchanged dump proves that earlier inserts are undone and not just that later ones are
  // skipped.
  EXPECT_EQ(dump(), before);

  // The sequence advances by one for each envelope, from 6 to 9, while the checkpoint is stored
  // once for the batch. The four rows are these three and the earlier id 1.
  EXPECT_EQ(*outbox::queue_conversation_envelope(conn(), batch({7, 8, 9}, 6)), EnqueueOutcome::Queued);
  EXPECT_EQ(sequence(), 9);
  EXPECT_EQ(checkpoint(), "cpb");
  EXPECT_EQ(rows(), 4);
  for (uint8_t id : {7, 8, 9}) EXPECT_EQ((*outbox::get_entry(conn(), uuid(id)))->envelope, base::Bytes(40, id));
}

TEST_F(ConversationSendTest, KeyRefreshRecord) {
  base::Uuid counting;
  for (int i = 0; i < 16; ++i) counting[i] = static_cast<uint8_t>(i);
  // The record key ends in the conversation id as 32 lowercase hex digits without dashes. The
  // counting bytes would reveal a swapped order or a lost leading zero.
  EXPECT_EQ(key_refresh::format_key(counting), "mls/key-refresh/v1/000102030405060708090a0b0c0d0e0f");

  EXPECT_FALSE(*key_refresh::load_state(conn(), uuid(0xc0)));
  // Queues the envelope like an ordinary send and also records its message id as the pending
  // refresh, so the sequence becomes 6 and the epoch 4.
  ASSERT_TRUE(key_refresh::queue_refresh_envelope(conn(), send(1, 5)));
  EXPECT_EQ(**key_refresh::load_state(conn(), uuid(0xc0)), KeyRefreshState(RefreshPending{uuid(1)}));
  std::string before = dump();
  // The bytes are the same as before, but a repeated refresh is an error here and not
  // AlreadyQueued. A request without an envelope is refused too, since a pending refresh is
  // recorded by message id.
  EXPECT_EQ(key_refresh::queue_refresh_envelope(conn(), send(1, 6)).error(), StorageError::InvalidClipboardPost);
  auto no_envelope = send(2, 6);
  no_envelope.payload = SequenceOnly{kNow, 1};
  EXPECT_EQ(key_refresh::queue_refresh_envelope(conn(), no_envelope).error(), StorageError::InvalidClipboardPost);
  EXPECT_EQ(key_refresh::commit_epoch(conn(), uuid(0xc0), 3, 5, base::as_bytes("cp"), kNow).error(),
            StorageError::InvalidMlsBootstrap);  // the epoch is 4 by now
  EXPECT_EQ(dump(), before);

  // Committing is a compare-and-set from epoch 4 to 5. It stores the checkpoint and turns the
  // pending state into the refresh time; the identical second call fails because the epoch is no
  // longer 4.
  ASSERT_TRUE(key_refresh::commit_epoch(conn(), uuid(0xc0), 4, 5, base::as_bytes("cp9"), kNow + 7));
  EXPECT_EQ(key_refresh::commit_epoch(conn(), uuid(0xc0), 4, 5, base::as_bytes("cp9"), kNow + 7).error(),
            StorageError::InvalidMlsBootstrap);
  EXPECT_EQ(checkpoint(), "cp9");
  EXPECT_EQ(**key_refresh::load_state(conn(), uuid(0xc0)), KeyRefreshState(RefreshedAt{kNow + 7}));
  ASSERT_TRUE(key_refresh::save_state(conn(), uuid(0xc0), 42));
  EXPECT_EQ(**key_refresh::load_state(conn(), uuid(0xc0)), KeyRefreshState(RefreshedAt{42}));

  exec("UPDATE records SET value = x'000000000000000000000000' WHERE id = '" + key_refresh::format_key(uuid(0xc0)) +
       "'");
  // A value of 12 bytes that is no valid state is reported as an error, so it cannot be mistaken
  // for a conversation that has no refresh record.
  EXPECT_EQ(key_refresh::load_state(conn(), uuid(0xc0)).error(), StorageError::InvalidOutbox);
}

TEST_F(ConversationSendTest, InboundEnvelopeStoresItsEpochOnce) {
  InboundConversationEnvelope in;
  in.admission.sender_device_id = testing::device_text(1);
  in.admission.recipient_scope = base::Bytes(16, 0xc0);
  in.admission.message_id = uuid(0x31);
  in.admission.nonce = uuid(0x32);
  in.admission.sequence = 1;
  in.admission.expires_at_ms = kNow + 60000;
  in.mls_checkpoint = base::Bytes{'i', 'n'};
  in.mls_epoch = 9;
  EXPECT_TRUE(*direct::accept_inbound_envelope(conn(), in, kNow));
  EXPECT_EQ(count("SELECT mls_epoch FROM direct_conversations"), 9);
  // Changing the epoch does not make the envelope new, because its message id is already known.
  // The call answers false and the 10 is not stored.
  in.mls_epoch = 10;
  EXPECT_FALSE(*direct::accept_inbound_envelope(conn(), in, kNow));
  EXPECT_EQ(count("SELECT mls_epoch FROM direct_conversations"), 9);

  std::string before = dump();
  // The new message id keeps this from being answered as a duplicate, so the expiry is what
  // decides. An expired envelope is an error, while a duplicate is a plain false.
  auto expired = in;
  expired.admission.message_id = uuid(0x33);
  expired.admission.expires_at_ms = 1;
  EXPECT_EQ(direct::accept_inbound_envelope(conn(), expired, kNow).error(), StorageError::ReplayExpired);
  EXPECT_EQ(dump(), before);

  // A conversation still being set up takes only the checkpoint.
  exec("UPDATE direct_conversations SET setup_state = 1");
  // The call succeeds even though epoch 20 is not stored, so success alone does not tell a caller
  // that the epoch moved.
  ASSERT_TRUE(direct::store_epoch(conn(), base::Bytes(16, 0xc0), 20, base::as_bytes("setup"), kNow));
  EXPECT_EQ(count("SELECT mls_epoch FROM direct_conversations"), 9);
  EXPECT_EQ(checkpoint(), "setup");
}

// Envelopes admitted together: each answers whether it was fresh, the state and the epoch are
// stored with them, and one expired admission leaves everything as it was.
TEST_F(ConversationSendTest, InboundEnvelopesAdmittedTogetherStoreTheStateOnce) {
  auto admission = [](uint8_t id, int64_t sequence) {
    ReplayAdmission a;
    a.sender_device_id = testing::device_text(1);
    a.recipient_scope = base::Bytes(16, 0xc0);
    a.message_id = uuid(id);
    a.nonce = uuid(uint8_t(id + 0x40));
    a.sequence = sequence;
    a.expires_at_ms = kNow + 60000;
    return a;
  };
  InboundEnvelopeBatch batch;
  // The third admission repeats the first within the same batch. It answers false in its own
  // position, so a duplicate neither fails the batch nor shifts the other answers, and two rows
  // are stored.
  batch.admissions = {admission(0x31, 1), admission(0x32, 2), admission(0x31, 1)};
  batch.mls_checkpoint = base::Bytes{'b', '1'};
  batch.epochs = {{base::Bytes(16, 0xc0), 7}};
  EXPECT_EQ(*direct::accept_inbound_envelopes(conn(), batch, kNow), (std::vector<bool>{true, true, false}));
  EXPECT_EQ(count("SELECT mls_epoch FROM direct_conversations"), 7);
  EXPECT_EQ(checkpoint(), "b1");
  EXPECT_EQ(count("SELECT count(*) FROM received_envelopes"), 2);

  std::string before = dump();
  InboundEnvelopeBatch late;
  // The first admission is valid and comes before the expired one, so the unchanged dump shows
  // that it was undone, together with the new checkpoint and epoch 8.
  late.admissions = {admission(0x33, 3), admission(0x34, 4)};
  late.admissions[1].expires_at_ms = 1;
  late.mls_checkpoint = base::Bytes{'b', '2'};
  late.epochs = {{base::Bytes(16, 0xc0), 8}};
  EXPECT_EQ(direct::accept_inbound_envelopes(conn(), late, kNow).error(), StorageError::ReplayExpired);
  EXPECT_EQ(dump(), before);

  // Admissions alone (nothing opened) leave the state where it is.
  InboundEnvelopeBatch stale;
  stale.admissions = {admission(0x35, 5)};
  // With no checkpoint and no epochs in the batch, the admission is recorded and the stored values
  // stay. An empty checkpoint means no change; it does not clear the state.
  EXPECT_EQ(*direct::accept_inbound_envelopes(conn(), stale, kNow), (std::vector<bool>{true}));
  EXPECT_EQ(checkpoint(), "b1");
  EXPECT_EQ(count("SELECT mls_epoch FROM direct_conversations"), 7);
}

// Batches against a full window keep it at its size, dropping the lowest sequence for each new
// entry; rows changed through the connection in between (here deleted by hand), or a batch that
// failed, make the next batch count the window afresh instead of trusting the size it left.
TEST_F(ConversationSendTest, BatchesKeepTheReplayWindowAtItsSizeAcrossTransactions) {
  const std::string sender = testing::device_text(1);
  const base::Bytes scope(16, 0xc0);
  // Sequences 100 to 4193 make 4194 - 100 = 4094 rows, two short of the full window. Random
  // 16-byte values keep these rows distinct from the nonces that the batches use.
  exec("WITH RECURSIVE n(s) AS (SELECT 100 UNION ALL SELECT s + 1 FROM n WHERE s < 4193) "
       "INSERT INTO replay_entries SELECT '" + sender + "', x'" + base::hex_encode(scope) + "', s, randomblob(16), " +
       std::to_string(kNow + 60000) + " FROM n");
  uint8_t next_id = 0x10;
  // next_id is captured by reference and moves on for each admission, also in a batch that later
  // fails. Message ids and nonces thus never repeat, and no admission here can be dropped as a
  // duplicate.
  auto batch_of = [&](std::vector<int64_t> sequences, int64_t expires = kNow + 60000) {
    InboundEnvelopeBatch b;
    for (int64_t sequence : sequences) {
      ReplayAdmission a;
      a.sender_device_id = sender;
      a.recipient_scope = scope;
      a.message_id = uuid(next_id);
      a.nonce = uuid(uint8_t(next_id + 0x80));
      ++next_id;
      a.sequence = sequence;
      a.expires_at_ms = expires;
      b.admissions.push_back(std::move(a));
    }
    return b;
  };
  auto window = [&] { return count("SELECT count(*) FROM replay_entries"); };
  auto lowest = [&] { return count("SELECT min(sequence) FROM replay_entries"); };
  ASSERT_EQ(window(), kReplayWindowEntries - 2);

  // 4094 + 4 = 4098 is two over the window, so sequences 100 and 101 go and 102 is the lowest. The
  // next two entries find it full and push out 102 and 103.
  EXPECT_EQ(direct::accept_inbound_envelopes(conn(), batch_of({5000, 5001, 5002, 5003}), kNow)->size(), 4u);
  EXPECT_EQ(window(), kReplayWindowEntries);
  EXPECT_EQ(lowest(), 102);
  EXPECT_TRUE(direct::accept_inbound_envelopes(conn(), batch_of({5004, 5005}), kNow));
  EXPECT_EQ(window(), kReplayWindowEntries);
  EXPECT_EQ(lowest(), 104);

  // 96 entries go by hand: the next batch fills two of the free places and drops nothing.
  exec("DELETE FROM replay_entries WHERE sequence < 200");
  EXPECT_TRUE(direct::accept_inbound_envelopes(conn(), batch_of({5006, 5007}), kNow));
  // Deleting 104 to 199 leaves 4096 - 96 = 4000 entries, and two more make 4002, which is 94 below
  // the size. A remembered size of 4096 would have dropped 200 and 201 by mistake.
  EXPECT_EQ(window(), kReplayWindowEntries - 94);
  EXPECT_EQ(lowest(), 200);

  // A batch whose second admission has expired leaves nothing; the next one counts for itself.
  auto failed = batch_of({5008, 5009});
  failed.admissions[1].expires_at_ms = 1;
  EXPECT_EQ(direct::accept_inbound_envelopes(conn(), failed, kNow).error(), StorageError::ReplayExpired);
  EXPECT_EQ(window(), kReplayWindowEntries - 94);
  // The failed batch added nothing, so one more entry brings 4002 to 4003, 93 below the size, and
  // 200 is still the lowest. Its sequences 5008 and 5009 are simply skipped.
  EXPECT_TRUE(direct::accept_inbound_envelopes(conn(), batch_of({5010}), kNow));
  EXPECT_EQ(window(), kReplayWindowEntries - 93);
  EXPECT_EQ(lowest(), 200);
}

// A stored envelope, read back by the sqlcipher command line, decodes with protoc as EnvelopeV1.
TEST_F(OutboxTest, StoredEnvelopeDecodesWithProtoc) {
  // Fills in just enough fields to recognise the message later. The creation time and the replay
  // sequence are the two values searched for in protoc's output.
  wire::EnvelopeV1 env;
  env.id = uuid(0x42);
  env.sender = protocol::device_id_from_key(std::array<uint8_t, 32>{1});
  env.recipient = wire::Recipient::to_conversation(uuid(0xc0));
  env.created_at_ms = kNow;
  env.expires_at_ms = kNow + 60000;
  env.replay.sequence = 7;
  auto bytes = wire::encode_envelope_parts(env, base::Bytes(32, 0xab));
  ASSERT_TRUE(bytes.has_value());
  auto e = entry(0x42);
  // Replaces the filler bytes with a real encoded envelope. The outbox stores it as opaque bytes,
  // so what is read back must equal what the encoder produced.
  e.envelope = *bytes;
  ASSERT_TRUE(outbox::insert_entry(conn(), e, kNow));

  // hex() keeps the binary value intact on its way through text output; the line ending that the
  // command adds has to be removed before decoding.
  std::string hex = cli_query("SELECT hex(envelope) FROM outbox;");
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
  auto raw = base::hex_decode(hex);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(*raw, *bytes);
  std::string in = dir_.file("envelope.bin");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // protoc opens the file.
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(raw->data()),
                                            static_cast<std::streamsize>(raw->size()));
  // protoc reads the message to decode from standard input, and the shell is there to provide the
  // redirection.
  auto r = testing::run_command({"/bin/sh", "-c",
                                 std::string(KORVANE_PROTOC) + " --proto_path=" KORVANE_PROTO_DIR
                                 " --decode=korvane.protocol.v1.EnvelopeV1 korvane/protocol/v1/envelope.proto < " + in});
  ASSERT_EQ(r.status, 0) << r.err;
  // protoc prints fields by name, so finding the name next to the value shows that the encoder
  // used the field numbers and types of the schema. The sequence sits in a nested message, which
  // checks that level as well.
  EXPECT_NE(r.out.find("created_at_ms: " + std::to_string(kNow)), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("sequence: 7"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace korvane::storage
