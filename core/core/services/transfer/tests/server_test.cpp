// The serving engine against a real encrypted store: a recipient pulls a whole file through the
// receiving engine, refused requests are dropped or answered as the rules say, a replaced source
// sends none of its bytes, and the serve queue keeps its bounds.
#include "../../../../storage/tests/records_fixture.hpp"
#include "store_support.hpp"
#include "support.hpp"

#include <korvane/protocol/device_id.hpp>
#include <korvane/transfer/receiver.hpp>
#include <korvane/transfer/server.hpp>

namespace korvane::transfer {
namespace {

using protocol::FileTransferControlAction;
using storage::StorageFailure;
using storage::StoredFileOffer;
using storage::testing::uuid;
using transfer_io::kChunkBytes;
using transfer_test::random_bytes;
using transfer_test::read_file;
using transfer_test::shell;
using transfer_test::TempDir;
using transfer_test::ConnectionReceipts;
using transfer_test::dev;
using transfer_test::kNow;
using transfer_test::lift;

// Serving's requests over a real connection; grants and paths are switches of the test. As on the
// running device, a clipboard image goes under the clipboard grant and anything else under
// send_file (`granted`).
class ConnectionPorts : public ServePorts {
 public:
  explicit ConnectionPorts(storage::Connection& conn) : conn_(conn) {}
  std::set<protocol::DeviceId> granted, clipboard_granted, disconnected, relayed_peers;

  storage::FailureResult<std::optional<StoredFileOffer>> get_offer(const base::Uuid& id) override {
    return lift(storage::transfer::get_offer(conn_, id));
  }
  storage::FailureResult<bool> may_serve(const base::Uuid& id, const protocol::DeviceId& peer,
                                         uint64_t now_ms) override {
    return lift(storage::transfer::may_serve_offer(conn_, id, peer, now_ms));
  }
  storage::FailureResult<bool> may_send_to(const protocol::DeviceId& peer, bool clipboard) override {
    return (clipboard ? clipboard_granted : granted).count(peer) != 0;
  }
  bool connected(const protocol::DeviceId& peer) override { return !disconnected.count(peer); }
  bool relayed(const protocol::DeviceId& peer) override { return relayed_peers.count(peer) != 0; }
  storage::FailureResult<std::vector<storage::ReleasedOffer>> release_finished_offers(uint64_t now,
                                                                                     uint64_t limit) override {
    if (fail_release) return base::unexpected(StorageFailure::Io);
    return lift(storage::transfer::release_finished_offers(conn_, now, limit));
  }
  bool fail_release = false;

 private:
  storage::Connection& conn_;
};

class ServerTest : public storage::testing::RecordsTest {
 protected:
  ServerTest() : ports(conn()), server(ports) { ports.granted = {recipient, stranger}; }

  // An offer of data written to the source file, with recipient as its only recipient row.
  StoredFileOffer offer(const base::Bytes& data, uint8_t id = 1, bool clipboard = false) {
    const std::string src = folder / ("source-" + std::to_string(id));
    transfer_test::write_file(src, data);
    auto ident = *transfer_io::source_identity(src);
    StoredFileOffer o;
    o.transfer_id = uuid(id);
    o.file_name = "file.bin";
    o.size_bytes = data.size();
    o.chunk_bytes = kChunkBytes;
    o.chunk_hashes = *transfer_io::hash_chunks(src, kChunkBytes, data.size(), ident);
    o.wrapped_transfer_key.assign(transfer_io::kWrappedTransferKeyFiller.begin(),
                                  transfer_io::kWrappedTransferKeyFiller.end());
    o.source_path = src;
    o.offered_at_ms = kNow - 1000;
    o.expires_at_ms = kNow + 3600000;
    o.clipboard = clipboard;
    o.source = storage::OfferSource{ident.device, ident.inode, ident.size, ident.mtime_ns};
    EXPECT_TRUE(storage::transfer::put_offer(conn(), o));
    EXPECT_TRUE(storage::transfer::add_offer_recipients(conn(), o.transfer_id, {recipient}));
    return o;
  }

  std::vector<ServeEffect> serve_one(const protocol::DeviceId& peer, const base::Uuid& id, uint32_t chunk) {
    server.queue_request(peer, id, chunk);
    return server.serve(peer, 8, kNow);
  }

  TempDir folder;
  protocol::DeviceId recipient = dev(2), stranger = dev(3);
  ConnectionPorts ports;
  Server server;
};

TEST_F(ServerTest, ARecipientPullsTheWholeFileThroughTheReceivingEngine) {
  auto data = random_bytes(2500000, 21);
  auto o = offer(data);
  // The receiving side, on the recipient, with the origin being this device.
  storage::StoredFileReceipt r;
  r.transfer_id = o.transfer_id;
  r.origin_device_id = dev(1);
  r.file_name = o.file_name;
  r.size_bytes = o.size_bytes;
  r.chunk_bytes = o.chunk_bytes;
  r.chunk_hashes = o.chunk_hashes;
  r.wrapped_transfer_key = o.wrapped_transfer_key;
  r.partial_path = folder / "in/.korvane-1.partial";
  r.final_path = folder / "in/file.bin";
  r.started_at_ms = kNow;
  r.expires_at_ms = o.expires_at_ms;
  ASSERT_TRUE(storage::transfer::create_receipt(conn(), r));
  ConnectionReceipts receipts(conn());
  Receiver rx(receipts);

  std::vector<Effect> pending = rx.request_missing(r, kNow);
  std::vector<Effect> received;
  int served_events = 0;
  for (int round = 0; round < 10 && !pending.empty(); ++round) {
    std::vector<Effect> next;
    for (const auto& e : pending) {
      auto* req = std::get_if<RequestChunks>(&e);
      if (!req) continue;
      for (uint32_t c : req->chunks) server.queue_request(recipient, req->transfer_id, c);
    }
    for (const auto& s : server.serve(recipient, 8, kNow + round)) {
      if (std::get_if<ChunkServed>(&s)) ++served_events;
      auto* job = std::get_if<ChunkFrames>(&s);
      if (!job) continue;
      EXPECT_EQ(job->frames.size(), job->chunk_index == 2 ? 7u : 16u);
      for (const auto& f : job->frames) {
        auto e = rx.receive_frame(f, dev(1), kNow + round);
        next.insert(next.end(), e.begin(), e.end());
      }
    }
    received.insert(received.end(), next.begin(), next.end());
    pending = std::move(next);
  }
  EXPECT_EQ(served_events, 3);
  EXPECT_EQ(read_file(folder / "in/file.bin"), data);
  EXPECT_TRUE(shell("cd '" + folder.path() + "' && [ \"$(sha256sum < source-1)\" = \"$(sha256sum < in/file.bin)\" ]"));
}

// Each request is made of a file offer, or of a clipboard image offer (`clipboard`), by a peer
// holding the grants the case gives it: send_file, clipboard or both.
TEST_F(ServerTest, RequestsThatMayNotBeServedAreDroppedOrAnswered) {
  auto data = random_bytes(3 * kChunkBytes, 22);
  enum Grants { send_file = 1, clipboard_only = 2, both = 3, none = 0 };
  struct Case {
    const char* what;
    std::function<void(const StoredFileOffer&)> setup;
    protocol::DeviceId peer;
    uint32_t chunk;
    std::optional<FileTransferControlAction> answer;  // none: dropped silently
    bool clipboard = false;                           // a clipboard image offer
    Grants grants = both;                             // what the peer holds
  };
  auto withdraw = [this](const StoredFileOffer& o) {
    storage::transfer::withdraw_offer(conn(), o.transfer_id).value();
  };
  auto release = [this](const StoredFileOffer&) { exec("DELETE FROM file_offers"); };
  auto nothing = [](const StoredFileOffer&) {};
  std::vector<Case> cases = {
      {"a granted device that is not a recipient", nothing, dev(3), 0, {}},
      {"a recipient without the grant", nothing, dev(2), 0, {}, false, none},
      {"a recipient holding only the clipboard grant", nothing, dev(2), 0, {}, false, clipboard_only},
      {"a clipboard image to a recipient holding only send_file", nothing, dev(2), 0, {}, true, send_file},
      {"a recipient that settled",
       [this](const StoredFileOffer& o) {
         storage::transfer::settle_recipient(conn(), o.transfer_id, recipient).value();
       },
       dev(2), 0, {}},
      {"a recipient that is not connected",
       [this](const StoredFileOffer&) { ports.disconnected.insert(recipient); }, dev(2), 0, {}},
      {"chunk n of an n-chunk offer", nothing, dev(2), 3, FileTransferControlAction::unavailable},
      // An offer that is gone is answered, so that its recipient fails its receipt.
      {"a withdrawn offer", withdraw, dev(2), 0, FileTransferControlAction::unavailable},
      {"an expired offer",
       [this](const StoredFileOffer&) { exec("UPDATE file_offers SET expires_at_ms = " + std::to_string(kNow)); },
       dev(2), 0, FileTransferControlAction::unavailable},
      {"a released offer", release, dev(2), 0, FileTransferControlAction::unavailable},
      {"a released offer, to a peer holding only send_file", release, dev(2), 0,
       FileTransferControlAction::unavailable, false, send_file},
      // A clipboard image's recipient need not hold send_file: once the offer is released nothing
      // names the clipboard grant, and the peer is answered under the one it holds.
      {"a withdrawn clipboard image, to a recipient holding only the clipboard grant", withdraw, dev(2), 0,
       FileTransferControlAction::unavailable, true, clipboard_only},
      {"a released clipboard image, to a recipient holding only the clipboard grant", release, dev(2), 0,
       FileTransferControlAction::unavailable, true, clipboard_only},
      {"a released offer, to a peer holding neither grant", release, dev(2), 0, {}, true, none},
      {"a source replaced after the offer",
       [this](const StoredFileOffer&) {
         ASSERT_TRUE(shell("cd '" + folder.path() + "' && cp source-1 other && mv other source-1"));
       },
       dev(2), 0, FileTransferControlAction::source_unreadable},
      {"a source rewritten in place",
       [this](const StoredFileOffer&) {
         ASSERT_TRUE(shell("cd '" + folder.path() + "' && printf X | dd of=source-1 bs=1 seek=9 conv=notrunc "
                           "status=none && touch -d '+1 sec' source-1"));
       },
       dev(2), 1, FileTransferControlAction::source_unreadable},
      {"a removed source", [this](const StoredFileOffer&) { ::unlink((folder / "source-1").c_str()); },
       dev(2), 0, FileTransferControlAction::source_unreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    exec("DELETE FROM file_offers");
    ports.granted = ports.clipboard_granted = {};
    if (c.grants & send_file) ports.granted = {recipient, stranger};
    if (c.grants & clipboard_only) ports.clipboard_granted = {recipient, stranger};
    ports.disconnected.clear();
    auto o = offer(data, 1, c.clipboard);
    c.setup(o);
    auto effects = serve_one(c.peer, o.transfer_id, c.chunk);
    for (const auto& e : effects) EXPECT_FALSE(std::holds_alternative<ChunkFrames>(e)) << "bytes left the machine";
    if (!c.answer) {
      EXPECT_TRUE(effects.empty());
    } else {
      ASSERT_EQ(effects.size(), 1u);
      auto* ctl = std::get_if<ControlToPeer>(&effects[0]);
      ASSERT_TRUE(ctl);
      EXPECT_EQ(ctl->action, *c.answer);
      EXPECT_EQ(ctl->peer, c.peer);
      // Sent under a grant the peer holds, or the answer would never leave.
      EXPECT_TRUE(*ports.may_send_to(c.peer, ctl->clipboard));
    }
  }
}

TEST_F(ServerTest, ALargeFileIsServedOnlyOverADirectPath) {
  auto o = offer(random_bytes(kDirectOnlyBytes + 1, 23));
  ports.relayed_peers.insert(recipient);
  EXPECT_TRUE(serve_one(recipient, o.transfer_id, 0).empty());
  ports.relayed_peers.clear();
  auto effects = serve_one(recipient, o.transfer_id, 8);  // the 1-byte last chunk
  ASSERT_EQ(effects.size(), 2u);
  EXPECT_EQ(std::get<ChunkFrames>(effects[0]).frames.at(0).bytes.size(), 1u);
  EXPECT_EQ(std::get<ChunkServed>(effects[1]).served_bytes, kDirectOnlyBytes + 1);
}

TEST_F(ServerTest, TheServeQueueKeepsItsBoundsAndStoppedTransfersStayStopped) {
  auto o = offer(random_bytes(300 * uint64_t{kChunkBytes} / 64, 24));  // a few chunks are enough
  for (uint32_t c = 0; c < 300; ++c) server.queue_request(recipient, uuid(9), c);
  server.queue_request(recipient, uuid(9), 0);
  EXPECT_EQ(server.queued(recipient), kServeQueueLength);
  server.stop_serving(recipient, uuid(9));
  EXPECT_EQ(server.queued(recipient), 0u);
  server.queue_request(recipient, uuid(9), 0);
  EXPECT_EQ(server.queued(recipient), 0u);
  // One delivery slot serves one chunk; the next stays queued, in order.
  server.queue_request(recipient, o.transfer_id, 1);
  server.queue_request(recipient, o.transfer_id, 0);
  auto first = server.serve(recipient, 1, kNow);
  EXPECT_EQ(std::get<ChunkFrames>(first.at(0)).chunk_index, 1u);
  EXPECT_EQ(server.queued(recipient), 1u);
  // The 65th stopped transfer pushes the oldest out of the ring.
  for (uint8_t i = 100; i < 164; ++i) server.stop_serving(recipient, uuid(i));
  server.queue_request(recipient, uuid(9), 5);
  EXPECT_EQ(server.queued(recipient), 2u);
  server.stop_serving(recipient, uuid(163));  // twice: still one entry, so uuid(100) stays
  server.queue_request(recipient, uuid(100), 5);
  EXPECT_EQ(server.queued(recipient), 2u);
}

TEST_F(ServerTest, AcceptingCancellingAndTheSweep) {
  ConnectionReceipts receipts(conn());
  Receiver rx(receipts);
  // Accepting an offer from dev(5) into a folder: the partial file is named after the transfer.
  protocol::FileOffer pending;
  pending.transfer_id = uuid(0x30);
  pending.file_name = "evil\xE2\x80\xAEtxt.exe";
  pending.size_bytes = 3 * uint64_t{kChunkBytes};
  pending.chunk_bytes = kChunkBytes;
  pending.chunk_hashes.resize(3);
  pending.wrapped_transfer_key.assign(32, 0);
  pending.origin_device_id = dev(5);
  pending.offered_at_ms = kNow;
  pending.expires_at_ms = kNow + 1000;
  auto asked = rx.accept(pending, folder.path() + "/", kNow);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(std::get<RequestChunks>(asked[0]).chunks, (std::vector<uint32_t>{0, 1, 2}));
  auto r = **storage::transfer::get_receipt(conn(), pending.transfer_id);
  EXPECT_EQ(r.partial_path, folder / (".korvane-" + base::uuid_text(pending.transfer_id) + ".partial"));
  EXPECT_EQ(r.final_path, folder / "evil_txt.exe");
  EXPECT_EQ(receipt_paths("/in", uuid(1), "..").final_path, "/in/file");
  // A file named as partial files are never lands under another receipt's partial name.
  const std::string partial_name = ".korvane-" + base::uuid_text(uuid(2)) + ".partial";
  EXPECT_EQ(receipt_paths("/in", uuid(1), partial_name).final_path, "/in/_" + partial_name.substr(1));

  // Cancelling removes the partial file and tells the origin.
  transfer_test::write_file(r.partial_path, base::Bytes(10, 1));
  auto cancelled = rx.cancel(pending.transfer_id, kNow + 1);
  EXPECT_EQ(cancelled.size(), 2u);
  EXPECT_EQ(std::get<SendControl>(cancelled[0]).action, FileTransferControlAction::stopped);
  EXPECT_EQ(std::get<TransferCancelled>(cancelled[1]).transfer_id, pending.transfer_id);
  EXPECT_FALSE(transfer_test::exists(r.partial_path));
  // An unknown transfer is reported cancelled, without telling anyone.
  EXPECT_EQ(rx.cancel(uuid(0x31), kNow).size(), 1u);

  // The sweep: an expired receipt fails and loses its partial; a withdrawn offer is released.
  pending.transfer_id = uuid(0x32);
  rx.accept(pending, folder.path(), kNow);
  auto r2 = **storage::transfer::get_receipt(conn(), uuid(0x32));
  transfer_test::write_file(r2.partial_path, base::Bytes(10, 1));
  auto o = offer(random_bytes(10, 25));
  storage::transfer::withdraw_offer(conn(), o.transfer_id).value();
  ports.fail_release = true;
  auto nothing = sweep(server, rx, kNow + 1001);
  EXPECT_TRUE(nothing.released.empty() && nothing.expired.empty());
  EXPECT_TRUE(transfer_test::exists(r2.partial_path));
  ports.fail_release = false;
  auto swept = sweep(server, rx, kNow + 1001);
  EXPECT_EQ(swept.released, (std::vector<ServeEffect>{OfferReleased{o.transfer_id, o.source_path}}));
  EXPECT_EQ(swept.expired, (std::vector<Effect>{TransferFailed{uuid(0x32)}}));
  EXPECT_FALSE(transfer_test::exists(r2.partial_path));
  EXPECT_TRUE(transfer_test::exists(o.source_path));  // the user's file is never touched
}

}  // namespace
}  // namespace korvane::transfer
