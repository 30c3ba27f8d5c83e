// Offering a file against a real encrypted store: the recipients' rows exist before any offer is
// sent, a failed send settles its recipient, a failed row write sends nothing, the source's
// identity is stored with the offer, a recipient whose conversation is still being set up is sent
// the offer once it is established (a clipboard image only while its receiver would admit it, and
// after a restart as well), and a chosen recipient without the grant is an error.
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
  // As on the running device: a clipboard image by the clipboard grant, a file by send_file.
  storage::FailureResult<Eligibility> eligibility(const protocol::DeviceId& peer, bool clipboard) override {
    if (!(clipboard ? clipboard_granted : granted).count(peer)) return Eligibility::never;
    return setting_up.count(peer) ? Eligibility::later : Eligibility::now;
  }
  bool relayed(const protocol::DeviceId& peer) override { return relayed_peers.count(peer) != 0; }
  bool round_peer(const protocol::DeviceId& peer) override { return round_peers.count(peer) != 0; }
  bool send_offer(const protocol::DeviceId& peer, const protocol::FileOffer& offer) override {
    // At the moment of sending, the store must already list the peer as a recipient.
    rows_at_send.push_back(*storage::transfer::may_serve_offer(conn(), offer.transfer_id, peer, kNow));
    sent.push_back(peer);
    sent_offers.push_back(offer);
    return !failing_sends.count(peer);
  }
  storage::FailureResult<std::vector<storage::UnsettledOffer>> unsettled_offers(uint64_t now_ms,
                                                                                 uint64_t limit) override {
    if (fail_listing) return base::unexpected(StorageFailure::Io);
    return lift(storage::transfer::list_unsettled_offers(conn(), now_ms, limit));
  }

  OfferRequest request(const std::string& path, std::vector<protocol::DeviceId> to = {}) {
    return OfferRequest{path, std::move(to), false, uuid(1), dev(1), kNow, std::nullopt};
  }
  bool servable(const protocol::DeviceId& peer) {
    return *storage::transfer::may_serve_offer(conn(), uuid(1), peer, kNow);
  }

  // A clipboard image offer of the PNG at the path, made `age` before now.
  OfferRequest image(const std::string& path, uint64_t age, uint8_t id) {
    transfer_test::write_file(path, base::Bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 1, 2, 3});
    auto r = request(path);
    r.clipboard = true;
    r.transfer_id = uuid(id);
    r.now_ms = kNow - age;
    r.server_time_ms = kNow - age + 5000;  // the server clock runs 5 s ahead
    return r;
  }

  TempDir folder;
  std::vector<protocol::DeviceId> trusted{dev(2), dev(3), dev(4)};
  // Devices without an established conversation are `setting_up`; both need their grant.
  std::set<protocol::DeviceId> granted{dev(2), dev(3)}, clipboard_granted{dev(2), dev(3)}, setting_up, failing_sends,
      relayed_peers, round_peers;
  WaitingOffers waiting;
  bool fail_rows = false, fail_listing = false;
  std::vector<protocol::DeviceId> sent;
  std::vector<protocol::FileOffer> sent_offers;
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

// A clipboard image waits for its recipients only as long as they would admit it, 120 s after it
// was offered: then they are settled, so the offer is released, and it is never sent.
TEST_F(OfferTest, AClipboardImageWaitsOnlyAsLongAsItsReceiversAdmitIt) {
  setting_up = {dev(2), dev(3)};
  auto r = offer_file(*this, image(folder / "shot.png", 0, 1), waiting);
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(r.waiting.size(), 2u);
  EXPECT_EQ(waiting.deliver(*this, kNow + kClipboardOfferMaxAgeMs), 0u);
  EXPECT_FALSE(waiting.empty());
  EXPECT_EQ(waiting.deliver(*this, kNow + kClipboardOfferMaxAgeMs + 1), 2u);
  EXPECT_TRUE(waiting.empty());
  EXPECT_FALSE(servable(dev(2)));
  EXPECT_FALSE(servable(dev(3)));
  setting_up.clear();
  waiting.deliver(*this, kNow + kClipboardOfferMaxAgeMs + 3000);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(*storage::transfer::release_finished_offers(conn(), kNow + kClipboardOfferMaxAgeMs + 3000, 10),
            (std::vector<storage::ReleasedOffer>{{uuid(1), folder / "shot.png"}}));
}

// What a restart finds in the store: the live offers with the recipients that have not settled
// them, whether they had been sent the offer already or were still waited for. Put back on a
// fresh waiting list, each goes to those recipients once their conversation is established, as it
// was offered (a clipboard image with its time on the server clock again), and a send that fails
// is tried again rather than settling its recipient. A settled recipient,
// a withdrawn offer and a clipboard image that its receivers would no longer admit are not
// offered again; that image's recipients are left as they are, since one that holds it may still
// fetch it.
TEST_F(OfferTest, ARestartOffersAgainWhatItsRecipientsHaveNotSettled) {
  transfer_test::write_file(folder / "a.bin", random_bytes(10, 36));
  setting_up = {dev(3)};
  round_peers = {dev(2)};
  auto first = request(folder / "a.bin", {dev(2), dev(3)});  // sent to dev(2), waits for dev(3)
  ASSERT_TRUE(offer_file(*this, first, waiting).offer);
  auto settled = request(folder / "a.bin", {dev(2)});
  settled.transfer_id = uuid(2);
  ASSERT_TRUE(offer_file(*this, settled, waiting).offer);
  ASSERT_TRUE(*storage::transfer::settle_recipient(conn(), uuid(2), dev(2)));
  auto withdrawn = request(folder / "a.bin", {dev(2)});
  withdrawn.transfer_id = uuid(3);
  ASSERT_TRUE(offer_file(*this, withdrawn, waiting).offer);
  ASSERT_TRUE(*storage::transfer::withdraw_offer(conn(), uuid(3)));
  ASSERT_TRUE(offer_file(*this, image(folder / "fresh.png", 1000, 4), waiting).offer);
  ASSERT_TRUE(offer_file(*this, image(folder / "old.png", kClipboardOfferMaxAgeMs + 1, 5), waiting).offer);
  const auto first_sent = sent_offers.at(0);
  const auto fresh_sent = sent_offers.at(3);
  ASSERT_EQ(sent, (std::vector<protocol::DeviceId>{dev(2), dev(2), dev(2), dev(2), dev(2)}));

  WaitingOffers restarted;
  fail_listing = true;
  EXPECT_FALSE(restarted.restore(*this, dev(1), kNow, kNow + 5000));
  fail_listing = false;
  ASSERT_TRUE(restarted.restore(*this, dev(1), kNow, kNow + 5000));
  // A failed send leaves the recipient unsettled (it may be pulling the offer already), to be sent
  // the offer on the next call.
  failing_sends = {dev(2)};
  sent.clear();
  EXPECT_EQ(restarted.deliver(*this, kNow), 0u);
  EXPECT_EQ(sent, (std::vector<protocol::DeviceId>{dev(2), dev(2)}));
  EXPECT_TRUE(servable(dev(2)));
  failing_sends.clear();
  sent.clear();
  sent_offers.clear();
  EXPECT_EQ(restarted.deliver(*this, kNow), 0u);  // dev(3) is still being set up
  ASSERT_EQ(sent, (std::vector<protocol::DeviceId>{dev(2), dev(2)}));
  EXPECT_EQ(sent_offers[0], first_sent);
  EXPECT_EQ(sent_offers[1], fresh_sent);
  EXPECT_EQ(sent_offers[1].made_at_server_ms, std::optional<uint64_t>(kNow + 4000));
  setting_up.clear();
  restarted.deliver(*this, kNow + 3000);
  EXPECT_EQ(sent, (std::vector<protocol::DeviceId>{dev(2), dev(2), dev(3), dev(3)}));
  EXPECT_TRUE(restarted.empty());
  for (uint8_t n : {2, 3}) EXPECT_TRUE(*storage::transfer::may_serve_offer(conn(), uuid(5), dev(n), kNow));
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
