// The outbox task on a real encrypted store: slots, leases and waiters, the back-off schedule on
// the clock, the purge, failing passes, a stopped storage thread, the transport's change signal,
// stopping during a send, and entries that outlive a restart.
#include "harness.hpp"

#include <atomic>

namespace korvane::kernel::testing {
namespace {

Uuid conversation(uint8_t n) { return id_of(0xc0, n); }

StoredOutboxEntry message_to(uint8_t conv, uint8_t n, int64_t now_ms, int64_t expires_ms = 0) {
  auto id = id_of(0xa0 + conv, n);
  return entry_of(id, envelope_to(wire::Recipient::to_conversation(conversation(conv)), id, now_ms), now_ms,
                  expires_ms);
}

std::vector<SeedPeer> peers(uint8_t count) {
  std::vector<SeedPeer> out;
  for (uint8_t i = 1; i <= count; ++i) out.push_back({static_cast<uint8_t>(i + 1), conversation(i), 2, std::nullopt});
  return out;
}

// Collects outcomes until `count` have come (or the time is up), then a little longer.
std::vector<Outcome> collect(Harness& h, size_t count) {
  std::vector<Outcome> got;
  Harness::eventually([&] {
    for (auto& o : h.outcomes()) got.push_back(o);
    return got.size() >= count;
  });
  std::this_thread::sleep_for(100ms);
  for (auto& o : h.outcomes()) got.push_back(o);
  return got;
}

TEST(Outbox, FourConversationsAtOnceLeasedWaitersMadeDueWhenTheDeliveryEnds) {
  TempFolder dir;
  Harness h(dir.path());
  h.open_store(peers(5));
  std::vector<StoredOutboxEntry> first;
  for (uint8_t c = 1; c <= 5; ++c) {
    auto e = message_to(c, 0, kStart);
    e.created_at_ms = kStart - 10 + c;  // due order: conversation 1 first
    e.next_attempt_ms = e.created_at_ms;
    first.push_back(e);
    h.insert(e);
  }
  h.transport().script([](const SendCall&, size_t) { return Answer{Hold{}}; });
  h.start_outbox();

  ASSERT_TRUE(Harness::eventually([&] { return h.transport().held() == 4; }));
  for (int c = 0; c < 4; ++c) EXPECT_TRUE(h.entry_becomes(first[c].message_id, 0, kStart + 15000)) << c;
  EXPECT_TRUE(h.entry_becomes(first[4].message_id, 0, kStart + 1000));

  // A new entry of conversation 1 waits behind its delivery in flight.
  auto later = message_to(1, 1, kStart);
  h.insert(later);
  h.advance(500ms);
  ASSERT_TRUE(h.entry_becomes(later.message_id, 0, kStart + 500 + 15000));
  EXPECT_EQ(h.transport().calls().size(), 4u);

  // The delivery of conversation 1 ends: the waiting entry is due at once.
  h.transport().script([](const SendCall&, size_t) { return Answer{Ack{}}; });
  ASSERT_TRUE(h.transport().release(first[0].message_id, first[0].message_id));
  ASSERT_TRUE(h.entry_sent(first[0].message_id));
  ASSERT_TRUE(h.entry_becomes(later.message_id, 0, kStart + 500));

  // Next pass: one slot is free; the waiter is due before conversation 5's entry, which is
  // deferred by another second.
  h.advance(500ms);
  ASSERT_TRUE(h.entry_sent(later.message_id));
  EXPECT_TRUE(h.entry_becomes(first[4].message_id, 0, kStart + 2000));
  auto got = collect(h, 2);
  EXPECT_EQ(got, (std::vector<Outcome>{Outcome::sent_of(first[0].message_id), Outcome::sent_of(later.message_id)}));
}

TEST(Outbox, BacksOffOneSecondDoublingToSixtyAndPurgesOncePerMinute) {
  TempFolder dir;
  Harness h(dir.path());
  h.open_store(peers(2));
  auto steady = message_to(1, 0, kStart);
  auto short_lived = message_to(2, 0, kStart, kStart + 2500);
  auto broken = entry_of(id_of(0xbb), {0xff, 0x01}, kStart);
  h.insert(steady);
  h.insert(short_lived);
  h.insert(broken);
  h.transport().script([](const SendCall&, size_t) { return Answer{TransportError::Failed}; });
  h.start_outbox();

  const int64_t delays[] = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000};
  int64_t at = kStart;
  for (uint32_t k = 0; k < std::size(delays); ++k) {
    SCOPED_TRACE(k);
    int64_t next = at + delays[k];
    ASSERT_TRUE(h.entry_becomes(steady.message_id, k + 1, next));
    ASSERT_TRUE(h.entry_becomes(broken.message_id, k + 1, next));
    if (k == 1) {
      // Its back-off would reach past its expiry: the next attempt is the expiry itself.
      ASSERT_TRUE(h.entry_becomes(short_lived.message_id, 2, kStart + 2500));
    }
    if (k == 5) {
      // Expired since 2.5 s but the last purge ran at the start, less than a minute ago.
      EXPECT_TRUE(h.entry(short_lived.message_id).has_value());
    }
    if (k == 6) {
      // The first pass more than a minute after the start purged it.
      EXPECT_TRUE(Harness::eventually([&] { return !h.entry(short_lived.message_id).has_value(); }));
    }
    h.advance(std::chrono::milliseconds(next - at));
    at = next;
  }
  // The broken entry was reported once, at its first attempt; the unreachable peer never.
  EXPECT_EQ(collect(h, 1), (std::vector<Outcome>{Outcome::failure_of(Kind::delivery_failure, CoreErrorCode::storage)}));
}

TEST(Outbox, ARunOfFailingPassesIsReportedOnce) {
  TempFolder dir;
  Harness h(dir.path());
  auto failing = std::make_shared<std::atomic<bool>>(true);
  auto lists = std::make_shared<std::atomic<int>>(0);
  storage::WorkerHooks hooks;
  // While failing, the outbox table is out of the way, so that reading the due entries fails
  // with a database error.
  hooks.before_dispatch = [failing, lists, hidden = false](const storage::StorageRequest& r,
                                                          storage::EncryptedStore& store) mutable {
    auto* outbox = std::get_if<storage::request::Outbox>(&r);
    if (!outbox || !std::holds_alternative<storage::request::OutboxListDue>(outbox->request)) return;
    if (*failing != hidden) {
      hidden = *failing;
      auto moved = store.connection().exec(hidden ? "ALTER TABLE outbox RENAME TO outbox_away"
                                                  : "ALTER TABLE outbox_away RENAME TO outbox");
      EXPECT_TRUE(moved.has_value());
    }
    ++*lists;
  };
  h.open_store({}, 5s, std::move(hooks));
  h.start_outbox();
  auto passes = [&](int n) { return Harness::eventually([&] { return lists->load() >= n; }); };

  ASSERT_TRUE(passes(1));
  for (int n = 2; n <= 3; ++n) {
    h.advance(500ms);
    ASSERT_TRUE(passes(n));
  }
  *failing = false;
  h.advance(500ms);
  ASSERT_TRUE(passes(4));
  auto first = collect(h, 1);
  EXPECT_EQ(first, (std::vector<Outcome>{Outcome::failure_of(Kind::pass_failure, CoreErrorCode::internal)}));

  *failing = true;
  h.advance(500ms);
  ASSERT_TRUE(passes(5));
  h.advance(500ms);
  ASSERT_TRUE(passes(6));
  EXPECT_EQ(collect(h, 1), (std::vector<Outcome>{Outcome::failure_of(Kind::pass_failure, CoreErrorCode::internal)}));
  EXPECT_FALSE(h.outbox_ended());
}

TEST(Outbox, AStoppedStorageThreadIsFatalAndEndsTheTask) {
  TempFolder dir;
  Harness h(dir.path());
  h.open_store();
  h.start_outbox();
  h.halt_storage();
  h.advance(500ms);
  EXPECT_EQ(collect(h, 1),
            (std::vector<Outcome>{Outcome::failure_of(Kind::fatal_failure, CoreErrorCode::not_initialized)}));
  EXPECT_TRUE(Harness::eventually([&] { return h.outbox_ended(); }));
}

TEST(Outbox, ATransportChangeMakesEntriesInBackOffDueAtOnce) {
  TempFolder dir;
  Harness h(dir.path());
  h.open_store(peers(1));
  auto e = message_to(1, 0, kStart);
  h.insert(e);
  h.transport().script([](const SendCall&, size_t) { return Answer{TransportError::Busy}; });
  h.start_outbox();
  ASSERT_TRUE(h.entry_becomes(e.message_id, 1, kStart + 1000));

  h.advance(200ms);  // no tick yet
  h.transport().bump_peers();
  ASSERT_TRUE(h.entry_becomes(e.message_id, 1, kStart + 200));
  h.transport().script([](const SendCall&, size_t) { return Answer{Ack{}}; });
  h.advance(300ms);
  ASSERT_TRUE(h.entry_sent(e.message_id));

  // Without the signal the passes go on.
  h.transport().drop_peers_signal();
  auto next = message_to(1, 1, h.now());
  h.insert(next);
  h.advance(500ms);
  ASSERT_TRUE(h.entry_sent(next.message_id));
  EXPECT_FALSE(h.outbox_ended());
}

TEST(Outbox, StoppingDuringASendReleasesTheConversationWithoutAnOutcome) {
  TempFolder dir;
  Harness h(dir.path());
  h.open_store(peers(1));
  auto sending = message_to(1, 0, kStart);
  h.insert(sending);
  h.transport().script([](const SendCall&, size_t) { return Answer{Hold{}}; });
  h.start_outbox();
  ASSERT_TRUE(Harness::eventually([&] { return h.transport().held() == 1; }));

  auto waiting = message_to(1, 1, kStart);
  h.insert(waiting);
  h.advance(500ms);
  ASSERT_TRUE(h.entry_becomes(waiting.message_id, 0, kStart + 500 + 15000));

  h.stop_outbox();
  EXPECT_TRUE(h.entry_becomes(waiting.message_id, 0, kStart + 500));
  EXPECT_TRUE(h.entry_becomes(sending.message_id, 0, kStart + 15000));
  EXPECT_TRUE(collect(h, 0).empty());
}

TEST(Outbox, StopsWhileTheKernelTakesNoOutcomes) {
  TempFolder dir;
  Harness h(dir.path());
  h.open_store();
  // 34 entries that cannot be delivered: the first pass reports 32 of them and fills the queue.
  for (uint8_t n = 0; n < 34; ++n) {
    auto e = entry_of(id_of(0xbb, n), {0xff, n}, kStart);
    e.created_at_ms = kStart - 100 + n;
    e.next_attempt_ms = e.created_at_ms;
    h.insert(e);
  }
  h.start_outbox();
  ASSERT_TRUE(h.entry_becomes(id_of(0xbb, 31), 1, kStart + 1000));
  // The next pass waits for room to report the 33rd.
  h.advance(500ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(h.entry(id_of(0xbb, 32))->attempt_count, 0u);
  EXPECT_TRUE(h.stop_outbox_within(3s));
}

TEST(Outbox, QueuedEntriesAndTheirScheduleOutliveARestart) {
  TempFolder dir;
  Harness h(dir.path());
  h.open_store(peers(3));
  auto held = message_to(1, 0, kStart), sent = message_to(2, 0, kStart), failed = message_to(3, 0, kStart);
  for (const auto& e : {held, sent, failed}) h.insert(e);
  h.transport().script([&](const SendCall& call, size_t) {
    if (call.message_id == held.message_id) return Answer{Hold{}};
    if (call.message_id == failed.message_id) return Answer{TransportError::Failed};
    return Answer{Ack{}};
  });
  h.start_outbox();
  ASSERT_TRUE(h.entry_sent(sent.message_id));
  ASSERT_TRUE(h.entry_becomes(failed.message_id, 1, kStart + 1000));
  ASSERT_TRUE(Harness::eventually([&] { return h.transport().held() == 1; }));

  // The daemon stops with a send in flight; the store is closed and opened again.
  h.stop_outbox();
  h.stop_storage();
  h.open_store();
  EXPECT_TRUE(h.entry(sent.message_id)->sent);
  EXPECT_EQ(h.entry(failed.message_id)->attempt_count, 1u);
  h.transport().script([](const SendCall&, size_t) { return Answer{Ack{}}; });
  h.start_outbox();

  h.advance(1000ms);
  ASSERT_TRUE(h.entry_sent(failed.message_id));
  // The entry that was in flight keeps its lease: it goes out 15 s after it was handed over.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(h.entry(held.message_id)->sent);
  h.advance(14000ms);
  ASSERT_TRUE(h.entry_sent(held.message_id));

  size_t sends_of_sent = 0;
  for (const auto& call : h.transport().calls()) sends_of_sent += call.message_id == sent.message_id;
  EXPECT_EQ(sends_of_sent, 1u);
}

}  // namespace
}  // namespace korvane::kernel::testing
