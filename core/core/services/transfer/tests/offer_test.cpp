// Offering a file against a real encrypted store: the recipients' rows exist before any offer is
// sent, a failed send settles its recipient, a failed row write sends nothing, the source's
// identity is stored with the offer, a recipient whose conversation is still being set up is sent
// the offer once it is established, and a chosen recipient without the grant is an error.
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
  storage::FailureResult<Eligibility> eligibility(const protocol::DeviceId& peer, bool) override {
    if (!granted.count(peer)) return Eligibility::never;
    return setting_up.count(peer) ? Eligibility::later : Eligibility::now;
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
  // Devices without an established conversation are `setting_up`; both need `granted`.
  std::set<protocol::DeviceId> granted{dev(2), dev(3)}, setting_up, failing_sends, relayed_peers;
  WaitingOffers waiting;
  bool fail_rows = false;
  std::vector<protocol::DeviceId> sent;
  std::vector<bool> rows_at_send;
};

TEST_F(OfferTest, RecipientsAreRecordedBeforeTheOffersGoOut) {
  transfer_test::write_file(folder / "report.pdf", random_bytes(2500000, 31));
  failing_sends = {dev(3)};
  auto r = offer_file(*this, request(folder / "report.pdf"), waiting);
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
  auto r = offer_file(*this, request(folder / "a.bin"), waiting);
  EXPECT_EQ(r.errors, (std::vector<std::string>{"storage"}));
  EXPECT_TRUE(sent.empty());
  EXPECT_FALSE(servable(dev(2)));
}

TEST_F(OfferTest, AnOfferWithoutEligibleRecipientsIsServedToNobody) {
  transfer_test::write_file(folder / "a.bin", random_bytes(10, 33));
  granted.clear();
  auto r = offer_file(*this, request(folder / "a.bin", {dev(2), dev(3)}), waiting);
  ASSERT_TRUE(r.offer);
  EXPECT_TRUE(sent.empty());
  for (uint8_t n : {2, 3, 4}) EXPECT_FALSE(servable(dev(n)));
}

// A device the user chose that may never be sent the file (no grant, or not paired at all) is
// reported once; the others are offered as usual. Without a choice (every paired device), devices
// without the grant are left out without a word.
TEST_F(OfferTest, AChosenRecipientWithoutTheGrantIsAnError) {
  transfer_test::write_file(folder / "a.bin", random_bytes(10, 34));
  struct Case {
    const char* what;
    std::vector<protocol::DeviceId> to;
    std::vector<std::string> errors;
    std::vector<protocol::DeviceId> sent;
  } cases[] = {
      {"one chosen without the grant", {dev(4)}, {"permission_denied"}, {}},
      {"beside one with it", {dev(4), dev(2), dev(5)}, {"permission_denied"}, {dev(2)}},
      {"every paired device", {}, {}, {dev(2), dev(3)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    exec("DELETE FROM file_offers");
    sent.clear();
    auto r = offer_file(*this, request(folder / "a.bin", c.to), waiting);
    ASSERT_TRUE(r.offer);
    EXPECT_EQ(r.errors, c.errors);
    EXPECT_EQ(sent, c.sent);
    EXPECT_FALSE(servable(dev(4)));
  }
}

// A recipient that holds the grant while its direct conversation is still being set up is a
// recipient from the start (its row is written with the others, chosen or not) and is sent the
// offer on the first delivery after its conversation is established; one that lost the grant
// meanwhile is settled instead. An offer past its expiry waits no longer.
TEST_F(OfferTest, ARecipientStillSettingUpIsOfferedOnceItsConversationIsEstablished) {
  transfer_test::write_file(folder / "a.bin", random_bytes(10, 35));
  granted = {dev(2), dev(3), dev(4)};
  setting_up = {dev(3), dev(4)};
  auto r = offer_file(*this, request(folder / "a.bin"), waiting);
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(sent, (std::vector<protocol::DeviceId>{dev(2)}));
  EXPECT_EQ(r.waiting, (std::vector<protocol::DeviceId>{dev(3), dev(4)}));
  for (uint8_t n : {2, 3, 4}) EXPECT_TRUE(servable(dev(n)));

  waiting.deliver(*this, kNow + 3000);  // still being set up
  EXPECT_EQ(sent.size(), 1u);
  setting_up.erase(dev(3));
  granted.erase(dev(4));
  waiting.deliver(*this, kNow + 6000);
  EXPECT_EQ(sent, (std::vector<protocol::DeviceId>{dev(2), dev(3)}));
  EXPECT_EQ(rows_at_send, (std::vector<bool>{true, true}));
  EXPECT_TRUE(servable(dev(3)));
  EXPECT_FALSE(servable(dev(4)));  // settled: it is never served
  EXPECT_TRUE(waiting.empty());

  // Offered to a chosen device that is being set up, which comes up only after the offer expired.
  auto expiring = request(folder / "a.bin", {dev(3)});
  expiring.transfer_id = uuid(2);
  setting_up = {dev(3)};
  r = offer_file(*this, expiring, waiting);
  EXPECT_TRUE(r.errors.empty());
  setting_up.clear();
  waiting.deliver(*this, kNow + kOfferLifetimeMs);
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_TRUE(waiting.empty());
}

TEST_F(OfferTest, ALargeFileWarnsOnceAboutRelayedRecipients) {
  ASSERT_EQ(::truncate((transfer_test::write_file(folder / "big", {}), folder / "big").c_str(),
                       static_cast<off_t>(kDirectOnlyBytes + 1)), 0);
  relayed_peers = {dev(2), dev(3)};
  auto r = offer_file(*this, request(folder / "big"), waiting);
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
    auto r = offer_file(*this, req, waiting);
    EXPECT_FALSE(r.offer);
    EXPECT_EQ(r.errors, (std::vector<std::string>{c.code}));
    EXPECT_TRUE(sent.empty());
    EXPECT_FALSE(*storage::transfer::get_offer(conn(), uuid(1)));
  }
}

}  // namespace
}  // namespace korvane::transfer
