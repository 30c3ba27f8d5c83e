// Offering a file against a real encrypted store: the recipients' rows exist before any offer is
// sent, a failed send settles its recipient, a failed row write sends nothing, and the source's
// identity is stored with the offer.
#include "../../../../storage/tests/records_fixture.hpp"
#include "store_support.hpp"
#include "support.hpp"

#include <korvane/protocol/device_id.hpp>
#include <korvane/transfer/offer.hpp>
#include <korvane/transfer/server.hpp>

#include <sys/stat.h>

namespace korvane::transfer {
namespace {

using storage::StorageFailure;
using storage::testing::uuid;
using transfer_test::random_bytes;
using transfer_test::TempDir;
using transfer_test::dev;
using transfer_test::kNow;
using transfer_test::lift;

class OfferTest : public storage::testing::RecordsTest, public OfferPorts {
 protected:
  storage::FailureResult<void> put_offer(const storage::StoredFileOffer& o) override {
    return lift(storage::transfer::put_offer(conn(), o));
  }
  storage::FailureResult<void> add_recipients(const base::Uuid& id, const std::vector<protocol::DeviceId>& d) override {
    if (fail_rows) return base::unexpected(StorageFailure::Io);
    return lift(storage::transfer::add_offer_recipients(conn(), id, d));
  }
  storage::FailureResult<bool> settle_recipient(const base::Uuid& id, const protocol::DeviceId& d) override {
    return lift(storage::transfer::settle_recipient(conn(), id, d));
  }
  storage::FailureResult<std::vector<protocol::DeviceId>> trusted_devices(size_t) override { return trusted; }
  storage::FailureResult<bool> may_send_to(const protocol::DeviceId& peer, bool) override {
    return granted.count(peer) != 0;
  }
  bool relayed(const protocol::DeviceId& peer) override { return relayed_peers.count(peer) != 0; }
  bool round_peer(const protocol::DeviceId&) override { return false; }
  bool send_offer(const protocol::DeviceId& peer, const protocol::FileOffer& offer) override {
    // At the moment of sending, the store must already list the peer as a recipient.
    rows_at_send.push_back(*storage::transfer::may_serve_offer(conn(), offer.transfer_id, peer, kNow));
    sent.push_back(peer);
    return !failing_sends.count(peer);
  }

  OfferRequest request(const std::string& path, std::vector<protocol::DeviceId> to = {}) {
    return OfferRequest{path, std::move(to), false, uuid(1), dev(1), kNow, std::nullopt};
  }
  bool servable(const protocol::DeviceId& peer) {
    return *storage::transfer::may_serve_offer(conn(), uuid(1), peer, kNow);
  }

  TempDir folder;
  std::vector<protocol::DeviceId> trusted{dev(2), dev(3), dev(4)};
  std::set<protocol::DeviceId> granted{dev(2), dev(3)}, failing_sends, relayed_peers;
  bool fail_rows = false;
  std::vector<protocol::DeviceId> sent;
  std::vector<bool> rows_at_send;
};

TEST_F(OfferTest, RecipientsAreRecordedBeforeTheOffersGoOut) {
  transfer_test::write_file(folder / "report.pdf", random_bytes(2500000, 31));
  failing_sends = {dev(3)};
  auto r = offer_file(*this, request(folder / "report.pdf"));
  ASSERT_TRUE(r.offer);
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(sent, (std::vector<protocol::DeviceId>{dev(2), dev(3)}));  // dev(4) has no grant
  EXPECT_EQ(rows_at_send, (std::vector<bool>{true, true}));
  EXPECT_EQ(r.offered, (std::vector<protocol::DeviceId>{dev(2)}));
  EXPECT_TRUE(servable(dev(2)));
  EXPECT_FALSE(servable(dev(3)));  // its send failed: settled, never served
  EXPECT_FALSE(servable(dev(4)));
  auto stored = **storage::transfer::get_offer(conn(), uuid(1));
  EXPECT_EQ(stored.file_name, "report.pdf");
  EXPECT_EQ(stored.chunk_hashes.size(), 3u);
  EXPECT_EQ(stored.wrapped_transfer_key, base::Bytes(32, 0));
  struct stat st;
  ASSERT_EQ(::stat((folder / "report.pdf").c_str(), &st), 0);
  ASSERT_TRUE(stored.source);
  EXPECT_EQ(stored.source->inode, st.st_ino);
  EXPECT_EQ(stored.source->size, 2500000u);
  EXPECT_EQ(stored.expires_at_ms, kNow + kOfferLifetimeMs);
}

TEST_F(OfferTest, AFailedRecipientWriteSendsNothing) {
  transfer_test::write_file(folder / "a.bin", random_bytes(10, 32));
  fail_rows = true;
  auto r = offer_file(*this, request(folder / "a.bin"));
  EXPECT_EQ(r.errors, (std::vector<std::string>{"storage"}));
  EXPECT_TRUE(sent.empty());
  EXPECT_FALSE(servable(dev(2)));
}

TEST_F(OfferTest, AnOfferWithoutEligibleRecipientsIsServedToNobody) {
  transfer_test::write_file(folder / "a.bin", random_bytes(10, 33));
  granted.clear();
  auto r = offer_file(*this, request(folder / "a.bin", {dev(2), dev(3)}));
  ASSERT_TRUE(r.offer);
  EXPECT_TRUE(sent.empty());
  for (uint8_t n : {2, 3, 4}) EXPECT_FALSE(servable(dev(n)));
}

TEST_F(OfferTest, ALargeFileWarnsOnceAboutRelayedRecipients) {
  ASSERT_EQ(::truncate((transfer_test::write_file(folder / "big", {}), folder / "big").c_str(),
                       static_cast<off_t>(kDirectOnlyBytes + 1)), 0);
  relayed_peers = {dev(2), dev(3)};
  auto r = offer_file(*this, request(folder / "big"));
  EXPECT_EQ(r.errors, (std::vector<std::string>{"needs_direct_path"}));
  EXPECT_EQ(r.offered.size(), 2u);  // offered all the same
}

TEST_F(OfferTest, SourcesThatCannotBeOfferedAreRefused) {
  transfer_test::write_file(folder / "text.txt", base::as_bytes("not an image"));
  struct Case {
    std::string path;
    bool clipboard;
    std::string code;
  } cases[] = {
      {folder / "missing.bin", false, "invalid_input"},
      {folder.path() + "/..", false, "invalid_input"},
      {folder / "text.txt", true, "invalid_input"},  // a clipboard image must be a PNG
      {folder.path(), false, "invalid_input"},       // only a regular file has an identity to keep
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto req = request(c.path);
    req.clipboard = c.clipboard;
    auto r = offer_file(*this, req);
    EXPECT_FALSE(r.offer);
    EXPECT_EQ(r.errors, (std::vector<std::string>{c.code}));
    EXPECT_TRUE(sent.empty());
    EXPECT_FALSE(*storage::transfer::get_offer(conn(), uuid(1)));
  }
}

}  // namespace
}  // namespace korvane::transfer
