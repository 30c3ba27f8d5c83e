// A chunk's frames through the real messaging worker: the offering device's serving engine cuts
// the chunks, its worker seals each chunk's frames as one batch in the direct conversation, the
// receiving device's worker opens them, and its receiving engine lands the file byte-identical.
#include "../../../../mls/tests/harness.hpp"
#include "../../../../storage/tests/records_fixture.hpp"
#include "store_support.hpp"
#include "support.hpp"

#include <korvane/mls/continuity.hpp>
#include <korvane/mls/group_send.hpp>
#include <korvane/transfer/receiver.hpp>
#include <korvane/transfer/server.hpp>

namespace korvane::transfer {
namespace {

using mls_testing::wall_ms;
using storage::StorageFailure;
using storage::StoredFileReceipt;
using transfer_io::kChunkBytes;

// The offering side's serving ports: one offer, a connected recipient with its grant.
struct OneOffer : ServePorts {
  // Every port answers from this one offer whatever id it is asked for. The test fills it in after
  // the Server is built, so it has to be complete before serve runs.
  storage::StoredFileOffer offer;
  storage::FailureResult<std::optional<storage::StoredFileOffer>> get_offer(const base::Uuid&) override {
    return std::optional(offer);
  }
  storage::FailureResult<bool> may_serve(const base::Uuid&, const protocol::DeviceId&, uint64_t) override { return true; }
  storage::FailureResult<bool> may_send_to(const protocol::DeviceId&, bool) override { return true; }
  bool connected(const protocol::DeviceId&) override { return true; }
  bool relayed(const protocol::DeviceId&) override { return false; }
  storage::FailureResult<std::vector<storage::ReleasedOffer>> release_finished_offers(uint64_t, uint64_t) override {
    return std::vector<storage::ReleasedOffer>{};
  }
};

class SealedTest : public storage::testing::RecordsTest {};

// Checks inside the coroutine are EXPECT_*, since ASSERT_* expands to a plain return, which a
// coroutine can't contain. A failed check therefore lets the body go on, and later lines guard
// themselves with break or continue.
TEST_F(SealedTest, FramesSealedAndOpenedByTheWorkersLandTheFile) {
  transfer_test::TempDir folder;
  auto data = transfer_test::random_bytes(2500000, 41);
  transfer_test::write_file(folder / "source", data);
  mls_testing::Pair p;
  OneOffer ports;
  Server server(ports);
  transfer_test::ConnectionReceipts receipts(conn());
  Receiver rx(receipts);
  // The coroutine uses the fixture's locals by reference. The closure is a temporary that lives to
  // the end of this full expression, so the coroutine has to finish within the run call.
  mls_testing::run([&]() -> asio::awaitable<void> {
    co_await p.start();
    auto conversation = co_await mls_testing::establish(p);
    const int64_t now = wall_ms();
    auto& o = ports.offer;
    o.transfer_id = mls_testing::uuid(0x5A);
    o.file_name = "file.bin";
    o.size_bytes = data.size();
    o.chunk_bytes = kChunkBytes;
    // Reads the source back from disk, so the file must already be written.
    o.chunk_hashes = *transfer_io::hash_chunks(folder / "source", kChunkBytes, data.size());
    o.source_path = folder / "source";
    o.offered_at_ms = uint64_t(now);
    o.expires_at_ms = uint64_t(now) + 600000;

    // The recipient's copy of the same offer: equal id, size, chunk size and hashes, but without
    // the local source path.
    protocol::FileOffer offer;
    offer.transfer_id = o.transfer_id;
    offer.file_name = o.file_name;
    offer.size_bytes = o.size_bytes;
    offer.chunk_bytes = o.chunk_bytes;
    offer.chunk_hashes = o.chunk_hashes;
    offer.wrapped_transfer_key.assign(32, 0);
    offer.origin_device_id = p.a.id;
    offer.offered_at_ms = o.offered_at_ms;
    offer.expires_at_ms = o.expires_at_ms;
    auto asked = rx.accept(offer, folder / "in", uint64_t(now));
    EXPECT_EQ(asked.size(), 1u);
    std::vector<Effect> results;
    uint8_t serial = 0;
    // One effect is expected, and it must hold RequestChunks: std::get throws on another
    // alternative, and at(0) throws on an empty list. All requests are queued before the single
    // serve call below.
    for (uint32_t chunk : std::get<RequestChunks>(asked.at(0)).chunks) server.queue_request(p.b.id, o.transfer_id, chunk);
    for (const auto& effect : server.serve(p.b.id, 8, uint64_t(now))) {
      const auto* job = std::get_if<ChunkFrames>(&effect);
      if (!job) continue;
      mls_service::TransferBatch batch;
      batch.conversation_id = conversation;
      batch.created_at_ms = now;
      batch.expires_at_ms = now + 600000;
      for (const auto& f : job->frames) {
        mls_service::TransferFrame tf;
        tf.chunk = protocol::FileChunk{f.transfer_id, f.chunk_index, f.frame_index, f.frame_count, f.bytes};
        tf.message_id = mls_testing::uuid(0);
        tf.nonce = mls_testing::uuid(0);
        // Byte 0 keeps message ids (0x40) apart from nonces (0x41), and byte 15 carries the
        // serial. The serial runs on across chunks, so the first frame gets 1 and the next batch
        // continues the count. Being a uint8_t, it would repeat from the 257th frame.
        tf.message_id[0] = 0x40;
        tf.message_id[15] = ++serial;
        tf.nonce[0] = 0x41;
        tf.nonce[15] = serial;
        batch.frames.push_back(std::move(tf));
      }
      auto sealed = co_await mls_service::transfer_batch(p.a.h(), batch);
      EXPECT_TRUE(sealed);
      // Break rather than co_return, so that p.stop() below still runs.
      if (!sealed) break;
      for (const auto& envelope : *sealed) {
        mls_service::ReceiveContinuity in{envelope, wall_ms(), p.a.id, 0, true};
        auto got = co_await mls_service::receive_continuity(p.b.h(), in);
        // Both t and c point into got, so they are valid only within this iteration. A failed
        // receive or another kind of content leaves c null, which fails the check and skips the
        // frame.
        auto* t = got ? std::get_if<mls_service::continuity::Transfer>(&*got) : nullptr;
        const auto* c = t ? std::get_if<protocol::FileChunk>(&t->content) : nullptr;
        EXPECT_TRUE(c);
        if (!c) continue;
        // The sender comes from the opened message, not from p.a.id.
        auto e = rx.receive_frame(FrameIn{c->transfer_id, c->chunk_index, c->frame_index, c->frame_count, c->bytes},
                                  t->sender, uint64_t(now));
        results.insert(results.end(), e.begin(), e.end());
      }
    }
    co_await p.stop();
    bool completed = false;
    // Completion may turn up among the effects of any frame, so the whole collected list is
    // searched.
    for (const auto& e : results) completed = completed || std::holds_alternative<TransferCompleted>(e);
    EXPECT_TRUE(completed);
  }());
  EXPECT_EQ(transfer_test::read_file(folder / "in/file.bin"), data);
}

}  // namespace
}  // namespace korvane::transfer
