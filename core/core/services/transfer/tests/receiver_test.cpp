// The receiving engine against a real encrypted store: whole files land byte-identical, hostile
// frames leave no trace, a corrupted chunk is asked again, a chunk reads its receipt once and a
// change in the store stops the next chunk, a restart asks only for what is missing, a fully
// received file is completed by the tick when landing or the store failed, a receipt names the
// file where it really landed, and a partial file left by a stop goes after the start.
#include "../../../../storage/tests/records_fixture.hpp"
#include "store_support.hpp"
#include "support.hpp"

#include <korvane/protocol/device_id.hpp>
#include <korvane/transfer/receiver.hpp>

#include <functional>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvane::transfer {
namespace {

using storage::FileReceiptState;
using storage::StoredFileReceipt;
using storage::StorageFailure;
using storage::testing::uuid;
using transfer_io::kChunkBytes;
using transfer_io::kFrameBytes;
using transfer_test::random_bytes;
using transfer_test::read_file;
using transfer_test::TempDir;
using transfer_test::dev;
using transfer_test::kNow;
using transfer_test::lift;

class ReceiverTest : public storage::testing::RecordsTest {
 protected:
  ReceiverTest() : store(conn()) { store.granted = std::set<protocol::DeviceId>{origin}; }

  // An accepted receipt of data, pulled from origin into the folder.
  StoredFileReceipt accept(const base::Bytes& data, uint8_t id = 1, std::string final_name = "file.bin") {
    transfer_test::write_file(folder / "source", data);
    StoredFileReceipt r;
    r.transfer_id = uuid(id);
    r.origin_device_id = origin;
    r.file_name = final_name;
    r.size_bytes = data.size();
    r.chunk_bytes = kChunkBytes;
    r.chunk_hashes = *transfer_io::hash_chunks(folder / "source", kChunkBytes, data.size());
    r.wrapped_transfer_key.assign(32, 0);
    r.partial_path = receipt_paths(folder.path(), r.transfer_id, final_name).partial_path;
    r.final_path = folder / final_name;
    r.started_at_ms = kNow;
    r.expires_at_ms = kNow + 3600000;
    EXPECT_TRUE(storage::transfer::create_receipt(conn(), r));
    return r;
  }

  static std::vector<FrameIn> frames_of(const StoredFileReceipt& r, const base::Bytes& data, uint32_t chunk) {
    uint64_t len = transfer_io::chunk_length(r.size_bytes, kChunkBytes, chunk);
    uint32_t n = frames_in_chunk(len);
    std::vector<FrameIn> out;
    for (uint32_t f = 0; f < n; ++f) {
      uint64_t start = uint64_t{chunk} * kChunkBytes + uint64_t{f} * kFrameBytes;
      uint64_t end = std::min<uint64_t>(start + kFrameBytes, uint64_t{chunk} * kChunkBytes + len);
      out.push_back(FrameIn{r.transfer_id, chunk, f, n, base::Bytes(data.begin() + static_cast<long>(start),
                                                                     data.begin() + static_cast<long>(end))});
    }
    return out;
  }

  std::vector<Effect> feed(Receiver& rx, const std::vector<FrameIn>& frames, uint64_t now = kNow) {
    std::vector<Effect> all;
    for (const auto& f : frames) {
      auto e = rx.receive_frame(f, origin, now);
      all.insert(all.end(), e.begin(), e.end());
    }
    return all;
  }

  template <class T>
  static std::vector<T> only(const std::vector<Effect>& effects) {
    std::vector<T> out;
    for (const auto& e : effects)
      if (auto* p = std::get_if<T>(&e)) out.push_back(*p);
    return out;
  }

  FileReceiptState state(uint8_t id) { return (*storage::transfer::get_receipt(conn(), uuid(id)))->state; }

  TempDir folder;
  protocol::DeviceId origin = dev(1);
  transfer_test::ConnectionReceipts store;
};

TEST_F(ReceiverTest, AFileLandsByteIdenticalWithProgressAndTheOriginTold) {
  for (uint64_t size : {uint64_t{1}, uint64_t{kChunkBytes} + 1, uint64_t{2500000}}) {
    SCOPED_TRACE(size);
    const uint8_t id = static_cast<uint8_t>(size % 200 + 1);
    auto data = random_bytes(size, static_cast<uint32_t>(size));
    auto r = accept(data, id, "file-" + std::to_string(size) + ".bin");
    Receiver rx(store);
    auto asked = only<RequestChunks>(rx.request_missing(r, kNow));
    uint32_t chunks = *transfer_io::chunk_count(size, kChunkBytes);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].chunks.size(), chunks);
    std::vector<Effect> effects;
    for (uint32_t c = 0; c < chunks; ++c) {
      auto frames = frames_of(r, data, c);
      if (frames.size() >= 3) std::swap(frames[0], frames[2]);  // out of order: 2, 1, 0, ...
      auto e = feed(rx, frames, kNow + 10 * (c + 1));
      effects.insert(effects.end(), e.begin(), e.end());
      if (c + 1 < chunks) {
        EXPECT_EQ(transfer_test::mode_of(r.partial_path), 0600u);
      }
    }
    EXPECT_EQ(only<TransferProgressed>(effects).size(), chunks - 1);  // none for the last chunk
    EXPECT_EQ(only<TransferCompleted>(effects), (std::vector<TransferCompleted>{{r.transfer_id, r.final_path}}));
    EXPECT_EQ(only<SendControl>(effects),
              (std::vector<SendControl>{{r.transfer_id, origin, protocol::FileTransferControlAction::completed, false}}));
    EXPECT_EQ(read_file(r.final_path), data);
    EXPECT_EQ(state(id), FileReceiptState::Complete);
    EXPECT_EQ((*storage::transfer::get_receipt(conn(), r.transfer_id))->verified_bytes, size);
  }
}

TEST_F(ReceiverTest, HostileFramesAreDroppedLeavingNoTrace) {
  auto data = random_bytes(2500000, 5);
  auto r = accept(data);
  auto last = frames_of(r, data, 2);  // 2,500,000 bytes: the last chunk has 7 frames
  ASSERT_EQ(last.size(), 7u);
  auto first = frames_of(r, data, 0);
  struct Case {
    const char* what;
    FrameIn frame;
    protocol::DeviceId sender;
  };
  auto with = [](FrameIn f, auto change) {
    change(f);
    return f;
  };
  std::vector<Case> cases = {
      {"a sender other than the origin", first[0], dev(2)},
      {"a chunk that was not requested", frames_of(r, data, 1)[0], origin},
      {"a frame count of 16 for a 7-frame chunk", with(last[0], [](FrameIn& f) { f.frame_count = 16; }), origin},
      {"a frame index past the count", with(last[6], [](FrameIn& f) { f.frame_index = 7; }), origin},
      {"a 65,535-byte frame that is not the last",
       with(first[3], [](FrameIn& f) { f.bytes.pop_back(); }), origin},
      {"a frame over 65,536 bytes", with(last[6], [](FrameIn& f) { f.bytes.resize(kFrameBytes + 1); }), origin},
      {"a frame of another transfer", with(first[0], [](FrameIn& f) { f.transfer_id = uuid(9); }), origin},
  };
  // Only chunks 0 and 2 are requested: chunk 1 is recorded while the requests go out.
  Receiver rx(store);
  storage::transfer::record_chunk(conn(), r.transfer_id, 1, 0, kNow).value();
  rx.request_missing(r, kNow);
  exec("DELETE FROM file_receipt_chunks");
  // Without the grant the first frame of a chunk is dropped.
  store.granted->clear();
  EXPECT_TRUE(rx.receive_frame(first[0], origin, kNow).empty());
  EXPECT_FALSE(transfer_test::exists(r.partial_path));
  store.granted->insert(origin);
  // One good frame of the last chunk gives the partial file its content so far.
  ASSERT_TRUE(rx.receive_frame(last[1], origin, kNow).empty());
  const auto before = read_file(r.partial_path);
  ASSERT_EQ(before.size(), data.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(rx.receive_frame(c.frame, c.sender, kNow).empty());
    EXPECT_EQ(read_file(r.partial_path), before);
  }
  EXPECT_TRUE(storage::transfer::list_received_chunks(conn(), r.transfer_id)->empty());
  // A finished receipt takes nothing either.
  storage::transfer::set_receipt_state(conn(), r.transfer_id, FileReceiptState::Cancelled, kNow).value();
  EXPECT_TRUE(rx.receive_frame(first[0], origin, kNow).empty());
  EXPECT_EQ(read_file(r.partial_path), before);
}

TEST_F(ReceiverTest, AnAlteredChunkIsNotRecordedAndIsTakenWhenSentAgain) {
  auto data = random_bytes(kChunkBytes + 10, 6);
  auto r = accept(data);
  Receiver rx(store);
  rx.request_missing(r, kNow);
  auto frames = frames_of(r, data, 0);
  auto bad = frames;
  bad[5].bytes[100] ^= 0xFF;
  EXPECT_TRUE(feed(rx, bad).empty());
  EXPECT_TRUE(storage::transfer::list_received_chunks(conn(), r.transfer_id)->empty());
  // The request is still outstanding until it is 30 s old, then the chunk is asked again.
  EXPECT_TRUE(only<RequestChunks>(rx.tick(kNow + 29999)).empty());
  EXPECT_EQ(only<RequestChunks>(rx.tick(kNow + 30000)),
            (std::vector<RequestChunks>{{r.transfer_id, origin, {0, 1}}}));
  auto effects = feed(rx, frames, kNow + 30001);
  EXPECT_EQ(only<TransferProgressed>(effects).size(), 1u);
  EXPECT_EQ(*storage::transfer::list_received_chunks(conn(), r.transfer_id), (std::vector<uint32_t>{0}));
}

// The later frames of a chunk take the receipt read at its first frame, and each chunk reads it
// afresh: a receipt cancelled or deleted (with its partial, as forgetting its origin does) while a
// chunk is half received takes neither the next chunk nor a failed chunk sent again.
TEST_F(ReceiverTest, TheReceiptIsReadOncePerChunkAndAStoreChangeStopsTheNextChunk) {
  struct Case {
    const char* what;
    std::function<void(const StoredFileReceipt&)> change;
    std::vector<uint32_t> recorded;
  };
  const std::vector<Case> cases = {
      {"cancelled in the store",
       [&](const StoredFileReceipt& r) {
         storage::transfer::set_receipt_state(conn(), r.transfer_id, FileReceiptState::Cancelled, kNow).value();
       },
       {0}},
      {"deleted from the store with its partial",
       [&](const StoredFileReceipt& r) {
         auto path = storage::transfer::delete_receipt(conn(), r.transfer_id).value();
         ASSERT_TRUE(path);
         ASSERT_EQ(::unlink(path->c_str()), 0);
       },
       {}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    const auto id = static_cast<uint8_t>(i + 1);
    auto data = random_bytes(4 * kChunkBytes, static_cast<uint32_t>(20 + i));
    auto r = accept(data, id, "file-" + std::to_string(id) + ".bin");
    Receiver rx(store);
    rx.request_missing(r, kNow);
    store.receipt_reads = 0;
    EXPECT_EQ(only<TransferProgressed>(feed(rx, frames_of(r, data, 0))).size(), 1u);
    auto altered = frames_of(r, data, 1);
    altered[5].bytes[100] ^= 0xFF;
    EXPECT_TRUE(feed(rx, altered).empty());
    auto half = frames_of(r, data, 2);
    auto rest = std::vector<FrameIn>(half.begin() + 8, half.end());
    half.resize(8);
    EXPECT_TRUE(feed(rx, half).empty());
    // 40 frames: one read at the first frame of each of the three chunks, one for chunk 0's progress.
    EXPECT_EQ(store.receipt_reads, 4);

    c.change(r);
    const bool kept = transfer_test::exists(r.partial_path);
    if (!kept) {
      // The rest of the half-received chunk does not make the deleted file again.
      EXPECT_TRUE(feed(rx, rest).empty());
      EXPECT_FALSE(transfer_test::exists(r.partial_path));
    }
    const auto before = kept ? read_file(r.partial_path) : base::Bytes{};
    EXPECT_TRUE(feed(rx, frames_of(r, data, 1)).empty());  // the failed chunk sent again
    EXPECT_TRUE(feed(rx, frames_of(r, data, 3)).empty());  // the next chunk
    EXPECT_EQ(transfer_test::exists(r.partial_path), kept);
    if (kept) {
      EXPECT_EQ(read_file(r.partial_path), before);
    }
    EXPECT_EQ(*storage::transfer::list_received_chunks(conn(), r.transfer_id), c.recorded);
  }
}

TEST_F(ReceiverTest, ARestartAsksOnlyForTheChunksStillMissing) {
  auto data = random_bytes(5 * kChunkBytes, 7);
  auto r = accept(data);
  {
    Receiver rx(store);
    rx.request_missing(r, kNow);
    feed(rx, frames_of(r, data, 1));
    feed(rx, frames_of(r, data, 3));
    auto partial = frames_of(r, data, 4);
    partial.resize(8);  // half of chunk 4, then the receiver is gone
    feed(rx, partial);
  }
  Receiver rx(store);  // nothing in memory
  auto asked = only<RequestChunks>(rx.request_missing(r, kNow + 1000));
  EXPECT_EQ(asked, (std::vector<RequestChunks>{{r.transfer_id, origin, {0, 2, 4}}}));
  for (uint32_t c : {0u, 2u, 4u}) feed(rx, frames_of(r, data, c), kNow + 2000);
  EXPECT_EQ(read_file(r.final_path), data);
  EXPECT_EQ(state(1), FileReceiptState::Complete);
}

TEST_F(ReceiverTest, AFailingCompletionIsFinishedByTheTickAndTheSweepLeavesItAlone) {
  auto data = random_bytes(kChunkBytes + 3, 8);
  auto r = accept(data);
  Receiver rx(store);
  rx.request_missing(r, kNow);
  store.failing_completions = 2;
  feed(rx, frames_of(r, data, 0));
  auto effects = feed(rx, frames_of(r, data, 1));
  EXPECT_EQ(only<PublishError>(effects),
            (std::vector<PublishError>{{std::string(storage::core_error_code(StorageFailure::Database))}}));
  EXPECT_TRUE(only<TransferCompleted>(effects).empty());
  EXPECT_EQ(read_file(r.final_path), data);  // landed already
  EXPECT_TRUE(rx.awaiting_completion(r.transfer_id));

  // Past the receipt's expiry the sweep neither fails it nor hands its partial path out.
  EXPECT_TRUE(storage::transfer::expire_receipts(conn(), r.expires_at_ms + 1)->empty());
  EXPECT_EQ(state(1), FileReceiptState::Active);

  EXPECT_TRUE(rx.tick(kNow + 3000).empty());  // fails again: no new error
  auto done = rx.tick(kNow + 6000);
  EXPECT_EQ(only<TransferCompleted>(done), (std::vector<TransferCompleted>{{r.transfer_id, r.final_path}}));
  EXPECT_EQ(only<SendControl>(done).size(), 1u);
  EXPECT_EQ(state(1), FileReceiptState::Complete);
  EXPECT_EQ(read_file(r.final_path), data);
  EXPECT_TRUE(rx.tick(kNow + 9000).empty());
}

TEST_F(ReceiverTest, AFailedLandingIsRetriedByTheTickUnderAFreeName) {
  auto data = random_bytes(100, 9);
  auto r = accept(data, 1, "sub/photo.jpg");  // its folder does not exist yet
  Receiver rx(store);
  rx.request_missing(r, kNow);
  auto effects = feed(rx, frames_of(r, data, 0));
  EXPECT_EQ(only<PublishError>(effects), (std::vector<PublishError>{{"storage"}}));
  EXPECT_EQ(state(1), FileReceiptState::Active);
  ASSERT_EQ(::mkdir((folder / "sub").c_str(), 0700), 0);
  transfer_test::write_file(folder / "sub/photo.jpg", base::as_bytes("the user's"));
  auto done = rx.tick(kNow + 3000);
  EXPECT_EQ(only<PublishError>(done).size(), 0u);
  EXPECT_EQ(only<TransferCompleted>(done),
            (std::vector<TransferCompleted>{{r.transfer_id, folder / "sub/photo (2).jpg"}}));
  EXPECT_EQ(read_file(folder / "sub/photo (2).jpg"), data);
  EXPECT_EQ(read_file(folder / "sub/photo.jpg").size(), 10u);
}

// A fully received file that is gone before its receipt completed fails the receipt instead: an
// error, the failure, the origin told `stopped` (never `completed`), and nothing left stored.
// Gone means its partial file was removed after a failed landing, or the landed file was removed
// or replaced by another before the completion could be stored, by the same receiver or after a
// restart.
TEST_F(ReceiverTest, AReceiptWhoseFileIsGoneFailsInsteadOfCompleting) {
  auto data = random_bytes(100, 11);
  struct Case {
    const char* name;
    uint8_t id;
    std::string final_name;
    bool restarted;                         // a new receiver over the same store takes it on
    std::function<void(const StoredFileReceipt&)> lose;  // after the first receiver gave up
  };
  const Case cases[] = {
      {"landing failed, partial removed", 1, "sub/photo.jpg", false,
       [](const StoredFileReceipt& r) { ASSERT_EQ(::unlink(r.partial_path.c_str()), 0); }},
      {"landing failed, partial removed, restarted", 2, "sub/photo.jpg", true,
       [](const StoredFileReceipt& r) { ASSERT_EQ(::unlink(r.partial_path.c_str()), 0); }},
      {"landed, then removed", 3, "a.bin", false,
       [](const StoredFileReceipt& r) { ASSERT_EQ(::unlink(r.final_path.c_str()), 0); }},
      {"landed, then removed, restarted", 4, "b.bin", true,
       [](const StoredFileReceipt& r) { ASSERT_EQ(::unlink(r.final_path.c_str()), 0); }},
      {"landed, then replaced, restarted", 5, "c.bin", true,
       [](const StoredFileReceipt& r) {
         ASSERT_EQ(::unlink(r.final_path.c_str()), 0);
         transfer_test::write_file(r.final_path, base::as_bytes("the user's"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = accept(data, c.id, c.final_name);
    const bool landing_fails = c.final_name.find('/') != std::string::npos;  // its folder is missing
    store.failing_completions = landing_fails ? 0 : 1;
    auto first = std::make_unique<Receiver>(store);
    first->request_missing(r, kNow);
    auto effects = feed(*first, frames_of(r, data, 0));
    ASSERT_TRUE(only<TransferCompleted>(effects).empty());
    ASSERT_EQ(only<PublishError>(effects).size(), 1u);
    ASSERT_EQ(state(c.id), FileReceiptState::Active);
    if (c.restarted) first.reset();
    c.lose(r);
    Receiver fresh(store);
    Receiver& rx = first ? *first : fresh;
    auto ticked = rx.tick(kNow + 3000);
    EXPECT_TRUE(only<TransferCompleted>(ticked).empty());
    EXPECT_EQ(only<PublishError>(ticked), (std::vector<PublishError>{{"storage"}}));
    EXPECT_EQ(only<TransferFailed>(ticked), (std::vector<TransferFailed>{{r.transfer_id}}));
    EXPECT_EQ(only<SendControl>(ticked),
              (std::vector<SendControl>{{r.transfer_id, origin, protocol::FileTransferControlAction::stopped, false}}));
    EXPECT_FALSE(*storage::transfer::get_receipt(conn(), r.transfer_id));
    EXPECT_TRUE(rx.tick(kNow + 6000).empty());
  }
  const std::string_view mine = "the user's";
  EXPECT_EQ(read_file(folder / "c.bin"), base::Bytes(mine.begin(), mine.end()));  // left as it was
}

// The receipt names the file where it really landed, and the list reads it from there: a file
// whose name is taken lands as "name (n)", and so does an empty file offered under a taken name
// (the user's file is never reported nor written). The same holds when the receiver stops after
// the move and before the completion was stored: a new receiver over the same store completes
// each under the name it landed under.
TEST_F(ReceiverTest, AReceiptNamesTheFileWhereItLanded) {
  transfer_test::write_file(folder / "file.bin", base::as_bytes("the user's own file"));
  transfer_test::write_file(folder / "empty.txt", base::as_bytes("the user's notes"));
  auto data = random_bytes(100, 4);
  auto empty_offer = [&](uint8_t id) {
    protocol::FileOffer o;
    o.transfer_id = uuid(id);
    o.file_name = "empty.txt";
    o.chunk_bytes = kChunkBytes;
    o.wrapped_transfer_key.assign(32, 0);
    o.origin_device_id = origin;
    o.offered_at_ms = kNow;
    o.expires_at_ms = kNow + 3600000;
    return o;
  };
  struct Case {
    const char* name;
    uint8_t id;
    bool empty;
    bool restarted;  // the completion fails once and a new receiver finishes it
    std::string landed;
  };
  const Case cases[] = {
      {"taken name", 1, false, false, "file (2).bin"},
      {"taken name, restarted", 2, false, true, "file (3).bin"},
      {"empty under a taken name", 3, true, false, "empty (2).txt"},
      {"empty under a taken name, restarted", 4, true, true, "empty (3).txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store.failing_completions = c.restarted ? 1 : 0;
    std::vector<Effect> effects;
    {
      Receiver rx(store);
      if (c.empty) {
        effects = rx.accept(empty_offer(c.id), folder.path(), kNow);
        auto ticked = rx.tick(kNow + 10);
        effects.insert(effects.end(), ticked.begin(), ticked.end());
      } else {
        auto r = accept(data, c.id);
        rx.request_missing(r, kNow);
        effects = feed(rx, frames_of(r, data, 0));
      }
    }
    if (c.restarted) {
      EXPECT_TRUE(only<TransferCompleted>(effects).empty());
      EXPECT_EQ(state(c.id), FileReceiptState::Active);
      Receiver after(store);
      effects = after.tick(kNow + 3000);
    }
    const std::string landed = folder / c.landed;
    EXPECT_EQ(only<TransferCompleted>(effects), (std::vector<TransferCompleted>{{uuid(c.id), landed}}));
    EXPECT_EQ(only<SendControl>(effects).size(), 1u);
    EXPECT_EQ(state(c.id), FileReceiptState::Complete);
    EXPECT_EQ(read_file(landed), c.empty ? base::Bytes{} : data);
    auto listed = *storage::transfer::list_recent_receipts(conn(), 10);
    auto it = std::find_if(listed.begin(), listed.end(), [&](const auto& r) { return r.transfer_id == uuid(c.id); });
    ASSERT_NE(it, listed.end());
    EXPECT_EQ(it->final_path, landed);
  }
  auto text = [](std::string_view t) { return base::Bytes(t.begin(), t.end()); };
  EXPECT_EQ(read_file(folder / "file.bin"), text("the user's own file"));
  EXPECT_EQ(read_file(folder / "empty.txt"), text("the user's notes"));
}

TEST_F(ReceiverTest, AFrameThatCannotBeWrittenFailsTheReceiptAndTellsTheOrigin) {
  auto data = random_bytes(100, 10);
  auto r = accept(data, 1);
  // A file where the partial's folder should be: the partial cannot be prepared.
  transfer_test::write_file(folder / "blocker", {});
  exec("UPDATE file_receipts SET partial_path = '" + folder / "blocker/p.partial" + "'");
  Receiver rx(store);
  rx.request_missing(r, kNow);
  auto effects = feed(rx, frames_of(r, data, 0));
  EXPECT_EQ(only<TransferFailed>(effects), (std::vector<TransferFailed>{{r.transfer_id}}));
  EXPECT_EQ(only<SendControl>(effects),
            (std::vector<SendControl>{{r.transfer_id, origin, protocol::FileTransferControlAction::stopped, false}}));
  EXPECT_FALSE(*storage::transfer::get_receipt(conn(), r.transfer_id));
  // A repeated frame finds no receipt.
  EXPECT_TRUE(feed(rx, frames_of(r, data, 0)).empty());
}

// The partial file lies on a 1 MiB tmpfs mounted in a mount namespace of this test process.
TEST_F(ReceiverTest, AFullDiskFailsTheReceiptRemovesThePartialAndStopsTheOrigin) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "no private mount namespace here";
  TempDir small;
  ASSERT_EQ(::mount("tmpfs", small.path().c_str(), "tmpfs", 0, "size=1m"), 0);
  auto data = random_bytes(3 * kChunkBytes, 13);
  auto r = accept(data);
  exec("UPDATE file_receipts SET partial_path = '" + small / "p.partial" + "'");
  r.partial_path = small / "p.partial";
  for (auto sync : {transfer_io::FrameSync::EachFrame, transfer_io::FrameSync::AtVerify}) {
    SCOPED_TRACE(sync == transfer_io::FrameSync::EachFrame ? "sync per frame" : "sync per chunk");
    if (sync == transfer_io::FrameSync::AtVerify) {
      exec("DELETE FROM file_receipts");
      r = accept(data, 2);
      exec("UPDATE file_receipts SET partial_path = '" + small / "p.partial" + "'");
      r.partial_path = small / "p.partial";
    }
    Receiver rx(store, sync);
    rx.request_missing(r, kNow);
    std::vector<Effect> effects;
    for (uint32_t c = 0; c < 3; ++c) {
      auto e = feed(rx, frames_of(r, data, c));
      effects.insert(effects.end(), e.begin(), e.end());
    }
    EXPECT_EQ(only<TransferFailed>(effects), (std::vector<TransferFailed>{{r.transfer_id}}));
    EXPECT_EQ(only<SendControl>(effects),
              (std::vector<SendControl>{{r.transfer_id, origin, protocol::FileTransferControlAction::stopped, false}}));
    EXPECT_FALSE(transfer_test::exists(r.partial_path));
    EXPECT_FALSE(*storage::transfer::get_receipt(conn(), r.transfer_id));
    EXPECT_TRUE(only<TransferCompleted>(effects).empty());
  }
  ::umount(small.path().c_str());
}

// A cancel or a failure moves the receipt out of active, removes its partial file, then deletes the
// receipt; a stop in between leaves the receipt ended in the store, with or without its file. The
// first tick after the start finishes each as the cancel or failure meant. A failed receipt without
// a file is what an expiry keeps listed, and stays; nothing but the receipt's own regular file is
// removed, and a landed file is never touched.
TEST_F(ReceiverTest, TheFirstTickAfterAStopFinishesTheReceiptsLeftHalfEnded) {
  enum class Left { partial, nothing, link };
  struct Case {
    const char* what;
    std::optional<FileReceiptState> state;  // none: received whole and completed
    Left left;                              // what stands at the partial name
    bool goes;                              // deleted, its end published and the origin told
  };
  const std::vector<Case> cases = {
      {"cancelled with its partial file", FileReceiptState::Cancelled, Left::partial, true},
      {"failed with its partial file", FileReceiptState::Failed, Left::partial, true},
      {"cancelled after its partial file went", FileReceiptState::Cancelled, Left::nothing, true},
      {"failed without a file, as an expiry leaves it", FileReceiptState::Failed, Left::nothing, false},
      {"cancelled with a link at its partial name", FileReceiptState::Cancelled, Left::link, false},
      {"completed, its file landed", std::nullopt, Left::nothing, false},
  };
  TempDir elsewhere;
  transfer_test::write_file(elsewhere / "target", base::Bytes(10, 1));
  auto data = random_bytes(2 * kChunkBytes, 40);
  std::vector<StoredFileReceipt> receipts;
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto id = static_cast<uint8_t>(i + 1);
    auto r = accept(data, id, "file-" + std::to_string(id) + ".bin");
    Receiver before(store);  // the receiver that was stopped
    before.request_missing(r, kNow);
    if (!c.state) {
      for (uint32_t chunk : {0u, 1u}) feed(before, frames_of(r, data, chunk));
      ASSERT_EQ(state(id), FileReceiptState::Complete) << c.what;
    } else if (c.left == Left::partial) {
      feed(before, frames_of(r, data, 0));
      ASSERT_TRUE(transfer_test::exists(r.partial_path)) << c.what;
    } else if (c.left == Left::link) {
      ASSERT_EQ(::symlink((elsewhere / "target").c_str(), r.partial_path.c_str()), 0);
    }
    if (c.state) {
      ASSERT_TRUE(*storage::transfer::set_receipt_state(conn(), r.transfer_id, *c.state, kNow + 1));
    }
    receipts.push_back(r);
  }

  Receiver rx(store);  // after the start
  auto effects = rx.tick(kNow + 2000);
  std::vector<TransferCancelled> cancelled;
  std::vector<TransferFailed> failed;
  std::vector<SendControl> told;
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto& r = receipts[i];
    SCOPED_TRACE(c.what);
    EXPECT_EQ(transfer_test::exists(r.partial_path), c.left == Left::link);
    EXPECT_EQ(storage::transfer::get_receipt(conn(), r.transfer_id)->has_value(), !c.goes);
    if (!c.goes) continue;
    if (c.state == FileReceiptState::Cancelled)
      cancelled.push_back({r.transfer_id});
    else
      failed.push_back({r.transfer_id});
    told.push_back({r.transfer_id, origin, protocol::FileTransferControlAction::stopped, false});
  }
  EXPECT_EQ(only<TransferCancelled>(effects), cancelled);
  EXPECT_EQ(only<TransferFailed>(effects), failed);
  EXPECT_EQ(only<SendControl>(effects), told);
  EXPECT_EQ(read_file(elsewhere / "target"), base::Bytes(10, 1));
  EXPECT_EQ(read_file(receipts.back().final_path), data);
  EXPECT_TRUE(rx.tick(kNow + 3000).empty());  // once after a start
}

// Seven days after a receipt finished it is deleted, and a partial file a stop left goes with it;
// a landed file stays, and nothing is published.
TEST_F(ReceiverTest, AFinishedReceiptDeletedAfterSevenDaysTakesItsLeftPartialFile) {
  auto data = random_bytes(kChunkBytes + 5, 41);
  auto failed = accept(data, 1, "failed.bin");
  auto done = accept(data, 2, "done.bin");
  Receiver rx(store);
  rx.request_missing(failed, kNow);
  rx.request_missing(done, kNow);
  feed(rx, frames_of(failed, data, 0));
  for (uint32_t chunk : {0u, 1u}) feed(rx, frames_of(done, data, chunk));
  ASSERT_EQ(state(2), FileReceiptState::Complete);
  ASSERT_TRUE(*storage::transfer::set_receipt_state(conn(), failed.transfer_id, FileReceiptState::Failed, kNow));
  ASSERT_TRUE(transfer_test::exists(failed.partial_path));

  EXPECT_TRUE(rx.expire(kNow + storage::kFinishedReceiptRetentionMs + 1000).empty());
  EXPECT_FALSE(*storage::transfer::get_receipt(conn(), failed.transfer_id));
  EXPECT_FALSE(*storage::transfer::get_receipt(conn(), done.transfer_id));
  EXPECT_FALSE(transfer_test::exists(failed.partial_path));
  EXPECT_EQ(read_file(done.final_path), data);
}

TEST_F(ReceiverTest, OutstandingRequestsCountForThirtySeconds) {
  auto r = accept(random_bytes(3 * kChunkBytes, 11));
  Receiver rx(store);
  rx.request_missing(r, kNow - 30000);
  EXPECT_TRUE(rx.recent_chunk_requests(r.transfer_id, kNow).empty());
  EXPECT_EQ(rx.recent_chunk_requests(r.transfer_id, kNow - 1), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(rx.recent_chunk_requests(r.transfer_id, kNow - 40000), (std::vector<uint32_t>{0, 1, 2}));  // clock went back
  // Twelve chunks: eight are asked at once, the rest as answers arrive.
  auto big = accept(random_bytes(12 * kChunkBytes, 12), 2);
  auto asked = only<RequestChunks>(rx.request_missing(big, kNow));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].chunks, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_TRUE(rx.request_missing(big, kNow + 1).empty());
}

}  // namespace
}  // namespace korvane::transfer
