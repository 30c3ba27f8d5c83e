// File transfer records: offers and their recipients, who may be served, releasing finished
// offers, listing the live ones still unsettled, receipts through their states, chunks, expiry
// and the lists.
#include "records_fixture.hpp"

#include <korvane/protocol/device_id.hpp>
#include <korvane/storage/transfer.hpp>

namespace korvane::storage {
namespace {

using testing::uuid;

constexpr uint64_t kNow = 1'800'000'000'000;

protocol::DeviceId dev(uint8_t n) {
  std::array<uint8_t, 32> k{};
  k.fill(n);
  return protocol::device_id_from_key(k);
}

StoredFileOffer offer(uint8_t id, std::string source = "/home/u/file.bin") {
  StoredFileOffer o;
  o.transfer_id = uuid(id);
  o.file_name = "file.bin";
  o.size_bytes = 70000;
  o.chunk_bytes = 65536;
  o.chunk_hashes = {ChunkHash{1}, ChunkHash{2}};
  o.wrapped_transfer_key = base::Bytes(48, 7);
  o.source_path = std::move(source);
  o.offered_at_ms = kNow;
  o.expires_at_ms = kNow + 3600000;
  return o;
}

StoredFileReceipt receipt(uint8_t id, uint64_t started = kNow) {
  StoredFileReceipt r;
  r.transfer_id = uuid(id);
  r.origin_device_id = dev(1);
  r.file_name = "photo.jpg";
  r.size_bytes = 70000;
  r.chunk_bytes = 65536;
  r.chunk_hashes = {ChunkHash{3}, ChunkHash{4}};
  r.wrapped_transfer_key = base::Bytes(48, 8);
  r.partial_path = "/tmp/partial-" + std::to_string(id);
  r.final_path = "/home/u/photo.jpg";
  r.started_at_ms = started;
  r.expires_at_ms = started + 3600000;
  return r;
}

class TransferTest : public testing::RecordsTest {};

TEST_F(TransferTest, OffersRoundTripAndRefuseOutOfRangeValues) {
  ASSERT_TRUE(transfer::put_offer(conn(), offer(1)));
  EXPECT_EQ(**transfer::get_offer(conn(), uuid(1)), offer(1));
  EXPECT_FALSE(*transfer::get_offer(conn(), uuid(2)));
  auto replaced = offer(1);
  replaced.file_name = "renamed.bin";
  replaced.chunk_hashes.clear();
  ASSERT_TRUE(transfer::put_offer(conn(), replaced));
  EXPECT_EQ(**transfer::get_offer(conn(), uuid(1)), replaced);

  std::string before = dump();
  auto huge = offer(2);
  huge.size_bytes = uint64_t{1} << 63;
  EXPECT_EQ(transfer::put_offer(conn(), huge).error(), StorageError::InvalidTransfer);
  EXPECT_EQ(dump(), before);

  EXPECT_TRUE(*transfer::withdraw_offer(conn(), uuid(1)));
  EXPECT_FALSE(*transfer::withdraw_offer(conn(), uuid(1)));
  EXPECT_FALSE(*transfer::withdraw_offer(conn(), uuid(9)));
  exec("UPDATE file_offers SET chunk_hashes = x'0102'");
  EXPECT_EQ(transfer::get_offer(conn(), uuid(1)).error(), StorageError::InvalidTransfer);
}

TEST_F(TransferTest, OnlyAnUnsettledRecipientOfALiveOfferIsServed) {
  ASSERT_TRUE(transfer::put_offer(conn(), offer(1)));
  ASSERT_TRUE(transfer::put_offer(conn(), offer(2)));  // no recipient list
  ASSERT_TRUE(transfer::add_offer_recipients(conn(), uuid(1), {dev(1), dev(2), dev(1)}));
  EXPECT_EQ(count("SELECT count(*) FROM file_offer_recipients"), 2);
  EXPECT_EQ(transfer::add_offer_recipients(conn(), uuid(9), {dev(1)}).error(), StorageError::Database);

  struct Case {
    const char* what;
    uint8_t transfer;
    uint8_t device;
    uint64_t now;
    bool served;
  };
  Case cases[] = {
      {"listed recipient", 1, 1, kNow, true},
      {"unlisted device", 1, 3, kNow, false},
      {"offer without recipients", 2, 1, kNow, false},
      {"unknown transfer", 9, 1, kNow, false},
      {"at the offer's expiry", 1, 1, kNow + 3600000, false},
  };
  for (auto& c : cases)
    EXPECT_EQ(*transfer::may_serve_offer(conn(), uuid(c.transfer), dev(c.device), c.now), c.served) << c.what;

  EXPECT_TRUE(*transfer::settle_recipient(conn(), uuid(1), dev(1)));
  EXPECT_FALSE(*transfer::settle_recipient(conn(), uuid(1), dev(1)));
  EXPECT_FALSE(*transfer::may_serve_offer(conn(), uuid(1), dev(1), kNow));
  EXPECT_TRUE(*transfer::may_serve_offer(conn(), uuid(1), dev(2), kNow));
  // Re-adding a settled recipient keeps it settled.
  ASSERT_TRUE(transfer::add_offer_recipients(conn(), uuid(1), {dev(1)}));
  EXPECT_FALSE(*transfer::may_serve_offer(conn(), uuid(1), dev(1), kNow));
  ASSERT_TRUE(transfer::withdraw_offer(conn(), uuid(1)));
  EXPECT_FALSE(*transfer::may_serve_offer(conn(), uuid(1), dev(2), kNow));
}

TEST_F(TransferTest, FinishedOffersAreReleasedWithTheirLastSourcePath) {
  ASSERT_TRUE(transfer::put_offer(conn(), offer(1, "/shared")));
  ASSERT_TRUE(transfer::put_offer(conn(), offer(2, "/shared")));
  ASSERT_TRUE(transfer::put_offer(conn(), offer(3, "/own")));
  auto expiring = offer(4, "/expiring");
  expiring.expires_at_ms = kNow + 10;
  ASSERT_TRUE(transfer::put_offer(conn(), expiring));
  ASSERT_TRUE(transfer::add_offer_recipients(conn(), uuid(3), {dev(1)}));

  EXPECT_TRUE(transfer::release_finished_offers(conn(), kNow, 0)->empty());
  EXPECT_TRUE(transfer::release_finished_offers(conn(), kNow, 10)->empty());  // no recipients: not finished
  EXPECT_EQ(transfer::release_finished_offers(conn(), kNow, UINT64_MAX).error(), StorageError::InvalidTransfer);

  ASSERT_TRUE(transfer::settle_recipient(conn(), uuid(3), dev(1)));
  EXPECT_EQ(*transfer::release_finished_offers(conn(), kNow + 10, 10),
            (std::vector<ReleasedOffer>{{uuid(3), "/own"}, {uuid(4), "/expiring"}}));
  ASSERT_TRUE(transfer::withdraw_offer(conn(), uuid(1)));
  EXPECT_EQ(*transfer::release_finished_offers(conn(), kNow, 10),
            (std::vector<ReleasedOffer>{{uuid(1), std::nullopt}}));
  ASSERT_TRUE(transfer::withdraw_offer(conn(), uuid(2)));
  EXPECT_EQ(*transfer::release_finished_offers(conn(), kNow, 10), (std::vector<ReleasedOffer>{{uuid(2), "/shared"}}));
  EXPECT_EQ(count("SELECT count(*) FROM file_offer_recipients"), 0);
}

// What a restart offers again: live offers with recipients still unsettled, oldest first, each
// with just those recipients; withdrawn, expired, settled offers and offers without recipients are
// left out.
TEST_F(TransferTest, LiveOffersAreListedWithTheirUnsettledRecipientsOldestFirst) {
  auto earlier = offer(3);
  earlier.offered_at_ms = kNow - 5000;
  auto expiring = offer(5);
  expiring.expires_at_ms = kNow + 10;
  for (const auto& o : {offer(1), offer(2), earlier, offer(4), expiring, offer(6)})
    ASSERT_TRUE(transfer::put_offer(conn(), o));
  for (uint8_t id : {1, 3, 4, 5, 6})
    ASSERT_TRUE(transfer::add_offer_recipients(conn(), uuid(id), {dev(1), dev(2), dev(4)}));
  ASSERT_TRUE(transfer::settle_recipient(conn(), uuid(1), dev(2)));
  ASSERT_TRUE(transfer::withdraw_offer(conn(), uuid(4)));
  for (uint8_t d : {1, 2, 4}) ASSERT_TRUE(transfer::settle_recipient(conn(), uuid(6), dev(d)));

  auto by_text = [](std::vector<protocol::DeviceId> v) {
    std::sort(v.begin(), v.end(), [](const auto& x, const auto& y) {
      return protocol::device_id_text(x) < protocol::device_id_text(y);
    });
    return v;
  };
  const std::vector<UnsettledOffer> live = {{earlier, by_text({dev(1), dev(2), dev(4)})},
                                            {offer(1), by_text({dev(1), dev(4)})}};
  EXPECT_EQ(*transfer::list_unsettled_offers(conn(), kNow + 10, 10), live);
  EXPECT_EQ(transfer::list_unsettled_offers(conn(), kNow + 9, 10)->size(), 3u);  // the expiring one still lives
  EXPECT_EQ(*transfer::list_unsettled_offers(conn(), kNow + 10, 1), std::vector<UnsettledOffer>{live[0]});
  EXPECT_EQ(transfer::list_unsettled_offers(conn(), kNow, UINT64_MAX).error(), StorageError::InvalidTransfer);
}

TEST_F(TransferTest, ReceiptsMoveOnlyOutOfActive) {
  auto given = receipt(1);
  given.state = FileReceiptState::Complete;
  given.verified_bytes = 99;
  given.updated_at_ms = 5;
  auto stored = *transfer::create_receipt(conn(), given);
  auto expected = receipt(1);
  expected.updated_at_ms = expected.started_at_ms;
  EXPECT_EQ(stored, expected);

  EXPECT_TRUE(*transfer::record_chunk(conn(), uuid(1), 1, 4464, kNow + 5));
  EXPECT_FALSE(*transfer::record_chunk(conn(), uuid(1), 1, 4464, kNow + 6));
  EXPECT_TRUE(*transfer::record_chunk(conn(), uuid(1), 0, 65536, kNow + 7));
  EXPECT_EQ(*transfer::list_received_chunks(conn(), uuid(1)), (std::vector<uint32_t>{0, 1}));
  auto now = **transfer::get_receipt(conn(), uuid(1));
  EXPECT_EQ(now.verified_bytes, 70000u);
  EXPECT_EQ(now.updated_at_ms, kNow + 7);
  EXPECT_EQ(transfer::record_chunk(conn(), uuid(9), 0, 1, kNow).error(), StorageError::Database);

  // A second create returns the stored receipt, whatever it holds.
  auto other = receipt(1);
  other.file_name = "other.jpg";
  EXPECT_EQ(transfer::create_receipt(conn(), other)->verified_bytes, 70000u);

  std::string before = dump();
  EXPECT_EQ(transfer::record_chunk(conn(), uuid(1), 2, uint64_t{1} << 63, kNow).error(), StorageError::InvalidTransfer);
  EXPECT_EQ(transfer::set_receipt_state(conn(), uuid(1), FileReceiptState::Failed, uint64_t{1} << 63).error(),
            StorageError::InvalidTransfer);
  EXPECT_FALSE(*transfer::delete_receipt_unless_state(conn(), uuid(1), FileReceiptState::Active));
  EXPECT_EQ(dump(), before);

  EXPECT_TRUE(*transfer::set_receipt_state(conn(), uuid(1), FileReceiptState::Active, kNow + 8));
  EXPECT_TRUE(*transfer::set_receipt_state(conn(), uuid(1), FileReceiptState::Complete, kNow + 9));
  EXPECT_FALSE(*transfer::set_receipt_state(conn(), uuid(1), FileReceiptState::Failed, kNow + 10));
  EXPECT_FALSE(*transfer::set_receipt_state(conn(), uuid(9), FileReceiptState::Failed, kNow + 10));
  EXPECT_EQ((*transfer::get_receipt(conn(), uuid(1)))->state, FileReceiptState::Complete);
  EXPECT_TRUE(*transfer::delete_receipt_unless_state(conn(), uuid(1), FileReceiptState::Active));
  EXPECT_TRUE(transfer::list_received_chunks(conn(), uuid(1))->empty());

  ASSERT_TRUE(transfer::create_receipt(conn(), receipt(2)));
  ASSERT_TRUE(transfer::record_chunk(conn(), uuid(2), 0, 1, kNow));
  EXPECT_EQ(*transfer::delete_receipt(conn(), uuid(2)), "/tmp/partial-2");
  EXPECT_FALSE(*transfer::delete_receipt(conn(), uuid(2)));
  EXPECT_EQ(count("SELECT count(*) FROM file_receipt_chunks"), 0);
}

TEST_F(TransferTest, ExpiryReturnsEveryReceiptItFailedOrDeleted) {
  ASSERT_TRUE(transfer::create_receipt(conn(), receipt(1, kNow)));           // expires kNow + 1 h
  ASSERT_TRUE(transfer::create_receipt(conn(), receipt(2, kNow + 1000)));    // expires later
  ASSERT_TRUE(transfer::create_receipt(conn(), receipt(3, kNow - 1000)));
  ASSERT_TRUE(transfer::set_receipt_state(conn(), uuid(3), FileReceiptState::Cancelled, kNow));

  uint64_t at_expiry = kNow + 3600000;
  EXPECT_TRUE(transfer::expire_receipts(conn(), at_expiry)->empty());
  EXPECT_EQ(*transfer::expire_receipts(conn(), at_expiry + 1), (std::vector<ExpiredReceipt>{{uuid(1), "/tmp/partial-1"}}));
  EXPECT_EQ((*transfer::get_receipt(conn(), uuid(1)))->state, FileReceiptState::Failed);
  EXPECT_EQ(transfer::list_active_partial_paths_from(conn(), dev(1))->size(), 1u);
  EXPECT_TRUE(transfer::list_active_partial_paths_from(conn(), dev(2))->empty());

  // Finished receipts untouched for seven days go; with a small now nothing finished goes.
  EXPECT_TRUE(transfer::expire_receipts(conn(), 1000)->empty());
  EXPECT_EQ(count("SELECT count(*) FROM file_receipts"), 3);
  // The deleted ones come with their partial paths too, which a stop may have left behind.
  EXPECT_EQ(*transfer::expire_receipts(conn(), kNow + kFinishedReceiptRetentionMs + 1),
            (std::vector<ExpiredReceipt>{{uuid(2), "/tmp/partial-2"}, {uuid(3), "/tmp/partial-3", true}}));
  EXPECT_FALSE(*transfer::get_receipt(conn(), uuid(3)));
  EXPECT_TRUE(*transfer::get_receipt(conn(), uuid(1)));  // failed later, kept for now
}

TEST_F(TransferTest, TheOfferedSourceIdentityKeepsAllItsBits) {
  StoredFileOffer with = offer(1);
  with.source = OfferSource{UINT64_MAX - 5, uint64_t{1} << 63, 70000, -1};  // mtime before the epoch
  ASSERT_TRUE(transfer::put_offer(conn(), with));
  EXPECT_EQ(**transfer::get_offer(conn(), uuid(1)), with);
  // Replacing the offer without one clears it.
  ASSERT_TRUE(transfer::put_offer(conn(), offer(1)));
  EXPECT_EQ((*transfer::get_offer(conn(), uuid(1)))->source, std::nullopt);
}

TEST_F(TransferTest, ExpiryLeavesActiveReceiptsWithEveryChunkRecorded) {
  // 70000 bytes in 65536-byte chunks: two chunks.
  for (uint8_t id : {1, 2, 3}) ASSERT_TRUE(transfer::create_receipt(conn(), receipt(id)));
  ASSERT_TRUE(transfer::record_chunk(conn(), uuid(1), 0, 65536, kNow));
  ASSERT_TRUE(transfer::record_chunk(conn(), uuid(1), 1, 4464, kNow));
  ASSERT_TRUE(transfer::record_chunk(conn(), uuid(2), 1, 4464, kNow));
  ASSERT_TRUE(transfer::record_chunk(conn(), uuid(3), 0, 65536, kNow));
  ASSERT_TRUE(transfer::record_chunk(conn(), uuid(3), 7, 1, kNow));  // an index beyond the file counts for nothing
  auto expired = *transfer::expire_receipts(conn(), kNow + 3600001);
  EXPECT_EQ(expired, (std::vector<ExpiredReceipt>{{uuid(2), "/tmp/partial-2"}, {uuid(3), "/tmp/partial-3"}}));
  EXPECT_EQ((*transfer::get_receipt(conn(), uuid(1)))->state, FileReceiptState::Active);
  // Long past the purge age too, the whole file waiting to be landed stays.
  transfer::expire_receipts(conn(), kNow + 3600001 + kFinishedReceiptRetentionMs + 1).value();
  EXPECT_EQ((*transfer::get_receipt(conn(), uuid(1)))->state, FileReceiptState::Active);
}

TEST_F(TransferTest, ReceiptListsOrderAndLimit) {
  ASSERT_TRUE(transfer::create_receipt(conn(), receipt(3, kNow + 2)));
  ASSERT_TRUE(transfer::create_receipt(conn(), receipt(1, kNow + 1)));
  ASSERT_TRUE(transfer::create_receipt(conn(), receipt(2, kNow + 1)));
  ASSERT_TRUE(transfer::set_receipt_state(conn(), uuid(2), FileReceiptState::Complete, kNow + 3));
  ASSERT_TRUE(transfer::create_receipt(conn(), receipt(4)));
  ASSERT_TRUE(transfer::create_receipt(conn(), receipt(5)));
  ASSERT_TRUE(transfer::set_receipt_state(conn(), uuid(4), FileReceiptState::Cancelled, kNow + 4));
  ASSERT_TRUE(transfer::set_receipt_state(conn(), uuid(5), FileReceiptState::Failed, kNow + 5));
  auto ids = [](const std::vector<StoredFileReceipt>& list) {
    std::vector<uint8_t> out;
    for (const auto& r : list) out.push_back(r.transfer_id[0]);
    return out;
  };
  EXPECT_EQ(ids(*transfer::list_active_receipts(conn(), UINT64_MAX)), (std::vector<uint8_t>{1, 3}));
  EXPECT_EQ(ids(*transfer::list_recent_receipts(conn(), 10)), (std::vector<uint8_t>{3, 1, 2, 4, 5}));
  EXPECT_EQ(ids(*transfer::list_recent_receipts(conn(), 1)), (std::vector<uint8_t>{3}));
  EXPECT_TRUE(transfer::list_recent_receipts(conn(), 0)->empty());
  // The ended ones, the latest changed first; a completed receipt is not among them.
  EXPECT_EQ(ids(*transfer::list_ended_receipts(conn(), 10)), (std::vector<uint8_t>{5, 4}));
  EXPECT_EQ(ids(*transfer::list_ended_receipts(conn(), 1)), (std::vector<uint8_t>{5}));
}

}  // namespace
}  // namespace korvane::storage
