// The storage thread and its owner handle: ordering, the bounded queue, stop and halt, the reply
// deadline, and the release of the last handle. Run under the tsan preset as well.
#include "test_util.hpp"

#include <korvane/storage/records.hpp>
#include <korvane/storage/worker.hpp>

#include <gtest/gtest.h>

#include <sqlcipher/sqlite3.h>

#include <filesystem>
#include <future>
#include <thread>

namespace korvane::storage {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::test_secret;

using testing::Gate;

// Each WorkerTest spawns a real worker over a store in a temporary directory and talks to it
// through a StorageOwner. put and load wait for their reply within the owner's timeout, while
// offer_put hands back the receiver, so a test can pile up requests behind a busy thread. Where
// timing matters, a hook that runs on the storage thread before the reply parks on a Gate; the
// test waits in wait_entered, arranges the queue, then opens the gate. Hooks tell requests apart
// by key_of, which gives an empty string for requests that are neither a put nor a load.
std::string key_of(const StorageRequest& r) {
  if (auto* p = std::get_if<request::PutRecord>(&r)) return p->key;
  if (auto* p = std::get_if<request::LoadRecord>(&r)) return p->key;
  return "";
}

base::Bytes bytes(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

struct Fixture {
  TempDir dir;
  // Optional so that a test can release the handle while the fixture lives on. It is declared
  // after dir, so it is destroyed first and the handle goes before the directory object does.
  std::optional<StorageOwner> owner;

  explicit Fixture(size_t capacity = 8, std::chrono::nanoseconds timeout = 5s, WorkerHooks hooks = {}) {
    auto store = open_store(dir.path(), test_secret());
    EXPECT_TRUE(store.has_value());
    auto o = spawn_worker(std::move(*store), test_secret(), capacity, timeout, std::move(hooks));
    EXPECT_TRUE(o.has_value());
    owner.emplace(std::move(*o));
  }
  // In WAL mode SQLite keeps this side file while a connection is open and removes it when the
  // last one closes cleanly, so the tests read its absence as proof that the store was closed.
  bool wal_exists() const { return std::filesystem::exists(dir.db() + "-wal"); }
};

// Offers a PutRecord without waiting for its reply.
std::pair<FailureResult<void>, ReplyReceiver<void>> offer_put(const StorageOwner& owner, std::string key) {
  auto [tx, rx] = make_reply<void>();
  // A refusal at the queue is known at once and comes back in the first half of the pair; the
  // outcome of the write itself arrives only through the receiver.
  auto s = owner.send_request(request::PutRecord{std::move(key), bytes("v"), std::move(tx)});
  return {s, std::move(rx)};
}

// The lambda gets the reply sender and builds the request around it. It moves the key out, so it
// can serve one request only. A refusal at the queue, a store failure and a timeout all come back
// as the same kind of error.
FailureResult<void> put(const StorageOwner& owner, std::string key, std::string_view value) {
  return owner.call<void>([&](auto tx) { return request::PutRecord{std::move(key), bytes(value), std::move(tx)}; });
}

// The result has two layers: the outer one fails when the request failed, the inner optional is
// empty when the key holds nothing.
FailureResult<std::optional<base::Bytes>> load(const StorageOwner& owner, std::string key) {
  return owner.call<std::optional<base::Bytes>>([&](auto tx) { return request::LoadRecord{std::move(key), std::move(tx)}; });
}

// Polls without a limit and for an exact match, so use it only for a state that cannot pass unseen
// between two looks, such as kStopping while the worker is parked at a gate.
void wait_for_state(const StorageOwner& owner, uint8_t state) {
  while (owner.run_state() != state) std::this_thread::sleep_for(1ms);
}

TEST(WorkerTest, RecordRequestsRoundTripThroughTheThread) {
  Fixture f;
  auto& o = *f.owner;
  ASSERT_TRUE(put(o, "device/label/v1", "desk").has_value());
  auto got = load(o, "device/label/v1");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(**got, bytes("desk"));
  // A missing key is a success with an empty optional; has_value() is asked of the inner layer
  // here.
  EXPECT_FALSE(load(o, "absent")->has_value());

  auto inserted = o.call<void>([](auto tx) {
    return request::InsertRecords{{{"a", bytes("1")}, {"device/label/v1", bytes("2")}}, std::move(tx)};
  });
  ASSERT_FALSE(inserted.has_value());
  EXPECT_EQ(inserted.error(), StorageFailure::Database);  // an existing key fails the whole list
  // "a" stands before the clashing key in the list, so its absence shows that the list is stored
  // whole or not at all, rather than up to the first clash.
  EXPECT_FALSE(load(o, "a")->has_value());
  EXPECT_EQ(put(o, "", "x").error(), StorageFailure::Invalid);

  auto secret = o.call<void>([](auto tx) {
    return request::InsertSecretRecord{"identity/device-v1", base::SecretBytes(base::as_bytes("s3cret")), std::move(tx)};
  });
  ASSERT_TRUE(secret.has_value());
  auto read = o.call<std::optional<base::SecretBytes>>([](auto tx) {
    return request::LoadSecretRecord{"identity/device-v1", std::move(tx)};
  });
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ(base::as_text((*read)->view()), "s3cret");
  EXPECT_TRUE(o.call<void>([](auto tx) { return request::CheckIntegrity{std::move(tx)}; }).has_value());
}

TEST(WorkerTest, MlsStateIsCreatedOnceAndUpdatedOnlyAsAPair) {
  Fixture f;
  auto& o = *f.owner;
  // Builds a pair whose checkpoint is the given text; meta_size changes only the length of the
  // metadata, which lets the bounds be tested one side at a time.
  auto state = [](std::string_view cp, size_t meta_size = 4) {
    return MlsState{base::SecretBytes(base::as_bytes(cp)), base::Bytes(meta_size, 0x6d)};
  };
  auto init = [&](MlsState s) {
    return o.call<std::optional<MlsState>>([&](auto tx) { return request::InitMlsState{std::move(s), std::move(tx)}; });
  };
  auto save = [&](MlsState s) {
    return o.call<void>([&](auto tx) { return request::SaveMlsState{std::move(s), std::move(tx)}; });
  };
  auto load_state = [&] {
    return o.call<std::optional<MlsState>>([](auto tx) { return request::LoadMlsState{std::move(tx)}; });
  };

  EXPECT_EQ(save(state("early")).error(), StorageFailure::Corrupt);  // no pair yet
  // The refused save must not leave its checkpoint behind, or the store would hold half a pair.
  EXPECT_FALSE(load(o, std::string(kMlsCheckpointKey))->has_value());
  EXPECT_FALSE(load_state()->has_value());

  auto first = init(state("first"));
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->has_value());  // the given pair was stored
  auto second = init(state("second"));
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ(base::as_text((*second)->checkpoint.view()), "first");  // the stored pair wins

  ASSERT_TRUE(save(state("third")).has_value());
  auto loaded = load_state();
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ(base::as_text((*loaded)->checkpoint.view()), "third");

  // Values out of bounds are refused before the database is touched.
  EXPECT_EQ(save(state("")).error(), StorageFailure::Invalid);
  EXPECT_EQ(save(state("x", kMaxMlsMetadata + 1)).error(), StorageFailure::Invalid);
  // The checkpoint is one byte over its limit while the one-byte metadata is acceptable, so the
  // refusal can come only from the checkpoint's size.
  EXPECT_EQ(save(MlsState{base::SecretBytes(kMaxMlsCheckpoint + 1), base::Bytes(1)}).error(), StorageFailure::Invalid);
  EXPECT_EQ(init(state("x", 0)).error(), StorageFailure::Invalid);

  // A stored metadata value out of bounds is invalid; half a pair is corruption.
  ASSERT_TRUE(put(o, std::string(kMlsMetadataKey), std::string(kMaxMlsMetadata + 1, 'm')).has_value());
  // PutRecord wrote the key directly, past the bounds that save and init apply, so reading has to
  // check them again. The checkpoint "third" is still stored, so the pair is complete and the
  // answer is Invalid, not Corrupt.
  EXPECT_EQ(load_state().error(), StorageFailure::Invalid);
  EXPECT_EQ(init(state("y")).error(), StorageFailure::Invalid);
}

// Chain headers as the MLS worker writes them (the store reads no further).
base::Bytes full_checkpoint(uint64_t version, std::string_view rest) {
  // The length is given because the literal holds a NUL: without it the view would stop after 7
  // bytes and the version would start one byte early.
  base::Bytes out = bytes(std::string_view("KORMLS3\0", 8));
  // Most significant byte first: version 5 becomes seven zero bytes and then 05.
  for (int s = 56; s >= 0; s -= 8) out.push_back(uint8_t(version >> s));
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}
// Eight bytes of tag, the base version, the new version and one body byte: delta(5, 6) is 8 + 8 +
// 8 + 1 = 25 bytes and ends in 06.
base::Bytes delta(uint64_t from, uint64_t to) {
  base::Bytes out = bytes("KORMLSD1");
  for (uint64_t v : {from, to})
    for (int s = 56; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
  out.push_back(uint8_t(to));
  return out;
}

TEST(WorkerTest, MlsDeltasExtendTheStoredChainOnlyFromItsVersion) {
  Fixture f;
  auto& o = *f.owner;
  auto state = [](const base::Bytes& cp, uint8_t meta = 0x6d) {
    return MlsState{base::SecretBytes(cp), base::Bytes(4, meta)};
  };
  auto save = [&](MlsState s) {
    return o.call<void>([&](auto tx) { return request::SaveMlsState{std::move(s), std::move(tx)}; });
  };
  // Flattens the stored state into one list: the checkpoint, the deltas in stored order, then the
  // metadata. A single comparison thus checks content, order and number. It uses EXPECT because
  // the ASSERT macros return without a value and cannot be used in a lambda that returns one.
  auto stored = [&] {
    auto r = o.call<std::optional<MlsState>>([](auto tx) { return request::LoadMlsState{std::move(tx)}; });
    EXPECT_TRUE(r.has_value() && r->has_value());
    std::vector<base::Bytes> chain{base::Bytes((*r)->checkpoint.view().begin(), (*r)->checkpoint.view().end())};
    for (const auto& d : (*r)->deltas) chain.emplace_back(d.view().begin(), d.view().end());
    chain.push_back((*r)->metadata);
    return chain;
  };
  auto meta = [](uint8_t m) { return base::Bytes(4, m); };

  ASSERT_TRUE(o.call<std::optional<MlsState>>([&](auto tx) {
                 return request::InitMlsState{state(full_checkpoint(5, "a")), std::move(tx)};
               }).has_value());
  ASSERT_TRUE(save(state(delta(5, 6), 1)).has_value());
  // Wrong bases and skipped versions are refused and write nothing, the metadata beside them included.
  for (auto [from, to] : {std::pair<uint64_t, uint64_t>{5, 6}, {4, 5}, {6, 8}, {7, 8}, {6, 6}})
    EXPECT_EQ(save(state(delta(from, to), 2)).error(), StorageFailure::Invalid) << from << "->" << to;
  // The chain still ends at version 6 after the refusals, so 6 to 7 is the one step that fits.
  ASSERT_TRUE(save(state(delta(6, 7), 3)).has_value());
  // Deltas add up but metadata is replaced: the accepted saves carried 1 and then 3, and only 3
  // remains.
  EXPECT_EQ(stored(), (std::vector<base::Bytes>{full_checkpoint(5, "a"), delta(5, 6), delta(6, 7), meta(3)}));

  // A full checkpoint replaces the chain; its version is the next base.
  ASSERT_TRUE(save(state(full_checkpoint(9, "b"), 4)).has_value());
  // This delta would have extended the old chain, which ended at 7. The base is now 9, so it no
  // longer fits.
  EXPECT_EQ(save(state(delta(7, 8), 5)).error(), StorageFailure::Invalid);
  ASSERT_TRUE(save(state(delta(9, 10), 5)).has_value());
  EXPECT_EQ(stored(), (std::vector<base::Bytes>{full_checkpoint(9, "b"), delta(9, 10), meta(5)}));

  // A checkpoint of no version (the older form) takes no delta.
  ASSERT_TRUE(save(state(bytes(std::string_view("KORMLS2\0old", 11)), 6)).has_value());
  // 10 was the last version of the chain just replaced, and 0 is what a missing version might be
  // mistaken for. Neither may serve as a base.
  EXPECT_EQ(save(state(delta(10, 11), 7)).error(), StorageFailure::Invalid);
  EXPECT_EQ(save(state(delta(0, 1), 7)).error(), StorageFailure::Invalid);
  EXPECT_EQ(stored(), (std::vector<base::Bytes>{bytes(std::string_view("KORMLS2\0old", 11)), meta(6)}));
}

TEST(WorkerTest, HalfAnMlsPairIsCorruption) {
  Fixture f;
  auto& o = *f.owner;
  // Writing one key through PutRecord leaves half a pair, which init must then report, neither
  // completing the pair nor replacing it.
  ASSERT_TRUE(put(o, std::string(kMlsCheckpointKey), "only").has_value());
  auto loaded = o.call<std::optional<MlsState>>([](auto tx) { return request::LoadMlsState{std::move(tx)}; });
  EXPECT_EQ(loaded.error(), StorageFailure::Corrupt);
  auto init = o.call<std::optional<MlsState>>([](auto tx) {
    return request::InitMlsState{MlsState{base::SecretBytes(base::as_bytes("c")), base::Bytes{1}}, std::move(tx)};
  });
  EXPECT_EQ(init.error(), StorageFailure::Corrupt);
  EXPECT_FALSE(load(o, std::string(kMlsMetadataKey))->has_value());  // nothing written
}

TEST(WorkerTest, TheServerClockDecodesAsABigEndianSignedValue) {
  Fixture f;
  auto& o = *f.owner;
  auto clock = [&] {
    return o.call<std::optional<int64_t>>([](auto tx) {
      return request::Network{request::LoadServerClock{std::move(tx)}};
    });
  };
  // Before any clock is stored the answer is a success holding nothing, distinct from the Invalid
  // given for a value of the wrong length.
  EXPECT_FALSE(clock()->has_value());
  struct Case {
    std::string value;
    std::optional<int64_t> expected;  // nothing: Invalid
  };
  // Eight 0xff bytes are -1 in two's complement. The second value ends in 01 02, so it reads 1 *
  // 256 + 2 = 258; read from the other end it would be a huge number. Its length is explicit
  // because the text starts with NUL bytes. Seven and nine bytes bracket the one accepted length.
  for (const Case& c : {Case{std::string(8, '\xff'), -1}, Case{std::string("\x00\x00\x00\x00\x00\x00\x01\x02", 8), 258},
                        Case{std::string(7, '\x01'), std::nullopt}, Case{std::string(9, '\x01'), std::nullopt}}) {
    ASSERT_TRUE(put(o, std::string(kServerClockKey), c.value).has_value());
    auto r = clock();
    if (c.expected) {
      ASSERT_TRUE(r.has_value() && r->has_value());
      EXPECT_EQ(**r, *c.expected);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), StorageFailure::Invalid);
    }
  }
}

TEST(WorkerTest, AFullQueueRefusesAtOnceAndNeverRunsTheRequest) {
  for (size_t capacity : {size_t{0}, size_t{3}}) {
    // The hook captures these locals by reference and runs on the storage thread, so they are
    // declared before the fixture and outlive its handle.
    Gate gate;
    std::vector<std::string> seen;
    std::mutex m;
    WorkerHooks hooks{[&](const StorageRequest& r, EncryptedStore&) {
      {
        // The lock covers only the push, so the thread does not sit at the gate holding the mutex.
        std::lock_guard lock(m);
        seen.push_back(key_of(r));
      }
      if (key_of(r) == "first") gate.hold();
    }};
    Fixture f(capacity, 5s, hooks);
    auto& o = *f.owner;
    auto first = offer_put(o, "first");
    ASSERT_TRUE(first.first.has_value());
    gate.wait_entered(1);  // the thread is busy and the queue is empty
    // A capacity of 0 still leaves room for one waiting request. With 3, "first" is out of the
    // queue and running, queued0 to queued2 fill it, and the next offer is refused.
    size_t slots = capacity == 0 ? 1 : capacity;
    std::vector<ReplyReceiver<void>> waiting;
    for (size_t i = 0; i < slots; ++i) {
      auto [s, rx] = offer_put(o, "queued" + std::to_string(i));
      ASSERT_TRUE(s.has_value()) << i;
      waiting.push_back(std::move(rx));
    }
    auto [full, rx] = offer_put(o, "refused");
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error(), StorageFailure::QueueFull);
    gate.open();
    ASSERT_TRUE(first.second.wait_until(std::nullopt).has_value());
    for (auto& w : waiting) EXPECT_TRUE(w.wait_until(std::nullopt).has_value());
    // Stopping first lets everything accepted finish, so a refused request that had slipped into
    // the queue would show up in seen.
    ASSERT_TRUE(o.stop_blocking().has_value());
    std::lock_guard lock(m);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "refused"), 0);
    // Wake requests are subtracted because they are not under test. What remains is "first" plus
    // the filled slots: 2 for capacity 0 and 4 for capacity 3.
    EXPECT_EQ(seen.size() - std::count(seen.begin(), seen.end(), ""), slots + 1);  // "" is a wake request
  }
}

TEST(WorkerTest, StopExecutesWhatIsQueuedInOrderAndRefusesNewWork) {
  Gate gate;
  std::vector<std::string> seen;
  std::mutex m;
  WorkerHooks hooks{[&](const StorageRequest& r, EncryptedStore&) {
    if (key_of(r) == "first") gate.hold();
    std::lock_guard lock(m);
    seen.push_back(key_of(r));
  }};
  Fixture f(8, 5s, hooks);
  auto& o = *f.owner;
  auto first = offer_put(o, "first");
  gate.wait_entered(1);
  std::vector<ReplyReceiver<void>> queued;
  for (const char* k : {"q1", "q2", "q3"}) queued.push_back(offer_put(o, k).second);

  // stop_blocking waits for the storage thread, which is parked at the gate that this thread opens
  // later, so calling it here directly would deadlock.
  auto stopper = std::async(std::launch::async, [&] { return o.stop_blocking(); });
  // Without this wait "late" could be offered before the stop had begun and be accepted. The state
  // holds until the gate opens.
  wait_for_state(o, kStopping);
  auto late = offer_put(o, "late");
  ASSERT_FALSE(late.first.has_value());
  EXPECT_EQ(late.first.error(), StorageFailure::Unavailable);
  EXPECT_EQ(o.halt_blocking().value(), StopOutcome::AlreadyStopping);  // no second control message
  gate.open();

  auto stopped = stopper.get();
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(*stopped, StopOutcome::Stopped);
  EXPECT_EQ(o.run_state(), kStopped);
  EXPECT_TRUE(first.second.wait_until(std::nullopt).has_value());
  for (auto& q : queued) EXPECT_TRUE(q.wait_until(std::nullopt).has_value());
  {
    std::lock_guard lock(m);
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "q1", "q2", "q3", ""}));  // "" is the wake request
  }
  // A repeated stop is a success that says AlreadyStopping, even when the thread has long ended.
  EXPECT_EQ(o.stop_blocking().value(), StopOutcome::AlreadyStopping);
  o.join_blocking();
  o.join_blocking();  // the slot is empty: returns at once
  EXPECT_EQ(load(o, "q1").error(), StorageFailure::Unavailable);
}

// SQLite calls this on the storage thread with the promise as user data. A second call would throw
// from set_value, so the statement must evaluate the function exactly once.
void signal_started(sqlite3_context* ctx, int, sqlite3_value**) {
  static_cast<std::promise<void>*>(sqlite3_user_data(ctx))->set_value();
  sqlite3_result_int(ctx, 1);
}

TEST(WorkerTest, HaltInterruptsTheRunningStatementAndDropsTheQueue) {
  Gate gate;
  std::promise<void> started;
  std::promise<StoreResult<void>> interrupted;
  std::atomic<int> executed{0};
  WorkerHooks hooks{[&](const StorageRequest& r, EncryptedStore& store) {
    // Counts whatever is not "long", wake requests included, so the final 0 shows that nothing
    // more reached the hook after the halt.
    if (key_of(r) != "long") {
      ++executed;
      return;
    }
    gate.hold();  // until the test has queued the rest
    // A statement that only an interrupt ends; it reports once it is running.
    sqlite3_create_function(store.connection().raw(), "signal_started", 0, SQLITE_UTF8, &started, signal_started,
                            nullptr, nullptr);
    // The first SELECT yields one row and calls signal_started once; the recursive part has no
    // limit, so the count never completes. exec blocks inside the hook until it is interrupted,
    // and its result is passed to the test.
    interrupted.set_value(store.connection().exec(
        "WITH RECURSIVE c(x) AS (SELECT signal_started() UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c;"));
  }};
  Fixture f(8, 5s, hooks);
  auto& o = *f.owner;
  auto running = offer_put(o, "long");
  gate.wait_entered(1);
  std::vector<ReplyReceiver<void>> queued;
  for (const char* k : {"q1", "q2", "q3"}) queued.push_back(offer_put(o, k).second);
  gate.open();
  // An SQLite interrupt acts only on statements already running. Halting before this point could
  // come too early and leave the endless query going.
  started.get_future().wait();

  auto halted = o.halt_blocking();
  ASSERT_TRUE(halted.has_value());
  EXPECT_EQ(*halted, StopOutcome::Stopped);
  auto statement = interrupted.get_future().get();
  ASSERT_FALSE(statement.has_value());
  // An interrupted statement comes back as the general Database error.
  EXPECT_EQ(statement.error(), StorageError::Database);
  for (auto& q : queued) EXPECT_EQ(q.wait_until(std::nullopt).error(), StorageFailure::Unavailable);
  EXPECT_EQ(executed.load(), 0);
  EXPECT_EQ(o.run_state(), kStopped);
  o.join_blocking();
}

TEST(WorkerTest, ATimedOutWriteStillCommits) {
  Gate gate;
  WorkerHooks hooks{[&](const StorageRequest& r, EncryptedStore&) {
    if (key_of(r) == "slow") gate.hold();
  }};
  // The gate stays shut until put has returned, so the 50 ms deadline is sure to pass first. It
  // ends the caller's wait only; the request stays with the thread.
  Fixture f(8, 50ms, hooks);
  auto& o = *f.owner;
  auto slow = put(o, "slow", "committed");
  EXPECT_EQ(slow.error(), StorageFailure::TimedOut);
  gate.open();
  // The next request is served normally and sees the write.
  std::optional<base::Bytes> seen;
  for (int i = 0; i < 200 && !seen; ++i) {  // each try may itself time out on a loaded machine
    auto r = load(o, "slow");
    if (r.has_value()) seen = *r;
  }
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(*seen, bytes("committed"));
}

TEST(WorkerTest, ReleasingTheLastHandleEndsTheThreadAndClosesTheStore) {
  Fixture f;
  ASSERT_TRUE(put(*f.owner, "k", "v").has_value());
  // Copies share one thread, so it lives until the last of them is gone, whichever handle was made
  // first.
  auto copy = *f.owner;
  f.owner.reset();
  EXPECT_TRUE(f.wal_exists());  // a copy is still alive
  ASSERT_TRUE(load(copy, "k").has_value());
  { auto last = std::move(copy); }
  // The release waited for the thread, which closed the database (removing its WAL file).
  EXPECT_FALSE(f.wal_exists());
}

TEST(WorkerTest, TheLastHandleMayBeReleasedOnTheStorageThreadItself) {
  std::promise<void> released;
  std::optional<StorageOwner> held;
  std::mutex m;
  WorkerHooks hooks{[&](const StorageRequest& r, EncryptedStore&) {
    if (key_of(r) != "release") return;
    // The test thread fills held under the same mutex, so the hook never touches it half made.
    std::lock_guard lock(m);
    held.reset();  // the last copy goes away here, on the storage thread
    released.set_value();
  }};
  Fixture f(8, 5s, hooks);
  {
    std::lock_guard lock(m);
    held.emplace(*f.owner);
  }
  auto [s, rx] = offer_put(*f.owner, "release");
  ASSERT_TRUE(s.has_value());
  f.owner.reset();
  released.get_future().wait();
  EXPECT_TRUE(rx.wait_until(std::nullopt).has_value());
  // The thread ends by itself, without waiting for itself, and closes the database.
  for (int i = 0; i < 500 && f.wal_exists(); ++i) std::this_thread::sleep_for(10ms);
  // No handle is left to join through, so the loop above polls for the file's removal, for at most
  // 500 * 10 ms = 5 s.
  EXPECT_FALSE(f.wal_exists());
}

TEST(WorkerTest, AnExceptionInARequestEndsTheThreadAndEveryRequestIsAnsweredUnavailable) {
  Gate gate;
  WorkerHooks hooks{[&](const StorageRequest& r, EncryptedStore&) {
    if (key_of(r) != "boom") return;
    gate.hold();
    // Leaves the hook on the storage thread before the request is answered, so its reply sender
    // can only be dropped, which the receiver sees as Unavailable.
    throw std::bad_alloc();
  }};
  Fixture f(8, 5s, hooks);
  auto& o = *f.owner;
  ASSERT_TRUE(put(o, "before", "v").has_value());
  auto boom = offer_put(o, "boom");
  ASSERT_TRUE(boom.first.has_value());
  gate.wait_entered(1);
  auto queued = offer_put(o, "queued");  // behind the failing request
  ASSERT_TRUE(queued.first.has_value());
  gate.open();

  EXPECT_EQ(boom.second.wait_until(std::nullopt).error(), StorageFailure::Unavailable);
  EXPECT_EQ(queued.second.wait_until(std::nullopt).error(), StorageFailure::Unavailable);
  EXPECT_EQ(load(o, "before").error(), StorageFailure::Unavailable);
  // Unlike after an orderly stop, which answers AlreadyStopping, a thread that died on its own
  // makes stop fail.
  EXPECT_EQ(o.stop_blocking().error(), StorageFailure::Unavailable);
  // Waits for the thread's end, so that the file check below does not race with the closing of the
  // database.
  o.join_blocking();
  // The thread closed the database on its way out; this process is still here to see it.
  EXPECT_FALSE(f.wal_exists());
}

TEST(ReplyTest, APresentReplyWinsOverAPassedDeadline) {
  auto [tx, rx] = make_reply<int>();
  tx.send(7);
  // The deadline is already a second old, so a wait that looked at the clock first would report
  // TimedOut.
  auto r = rx.wait_until(std::chrono::steady_clock::now() - 1s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 7);

  auto [tx2, rx2] = make_reply<int>();
  EXPECT_EQ(rx2.wait_until(std::chrono::steady_clock::now() + 1ms).error(), StorageFailure::TimedOut);
  { auto dropped = std::move(tx2); }
  // A timeout does not use up the receiver: the same one later learns that its sender was dropped
  // without a reply.
  EXPECT_EQ(rx2.wait_until(std::nullopt).error(), StorageFailure::Unavailable);

  auto [tx3, rx3] = make_reply<int>();
  bool woke = false;
  rx3.set_waker([&] { woke = true; });
  // The waker runs on the sending thread. The join comes before woke is read, so a plain bool is
  // enough and the wake must have happened within send.
  std::thread([t = std::move(tx3)]() mutable { t.send(9); }).join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(*rx3.try_take().value(), 9);
}

}  // namespace
}  // namespace korvane::storage
