// Files, clipboard posts and grant changes between two cores on their real components, started
// as korvaned starts them (kernel components and their service factory), seeded as paired with
// send_file granted both ways: an offered file is received, accepted and lands byte-identical, a
// clipboard post on one core arrives on the other, a grant made on one core reaches the other's
// store and its revoke takes it away, and the core granted lock locks the other's session (a
// recording session-lock host). Runs only inside a network namespace of its own.
#include "kernel_cores.hpp"
#include "pairing_seed.hpp"

#include <korvane/core/hosts.hpp>

#include <atomic>
#include <chrono>
#include <optional>
#include <random>

namespace korvane::kernel {
namespace {

namespace ev = core::events;
using storage::testing::TempDir;

using testing::cli;
using testing::in_own_namespace;
using testing::read_all;

// A session that locks when asked, as the screen locker would.
class LockHost final : public hosts::SessionLockHost {
 public:
  LockHost() : state(async::watch::channel(hosts::UnlockHostState{"1", 0, false})) {}
  std::string debug_text() const override { return "test session"; }
  async::watch::Receiver<hosts::UnlockHostState> watch_state() override { return state.second; }
  asio::awaitable<hosts::SessionLockOutcome> lock_session() override {
    ++locks;
    auto now = *state.second.borrow();
    if (now.locked == true) co_return hosts::SessionLockOutcome::already_locked;
    now.locked = true;
    ++now.generation;
    state.first.send(now);
    co_return hosts::SessionLockOutcome::locked;
  }
  decltype(async::watch::channel(hosts::UnlockHostState{})) state;
  std::atomic<int> locks{0};
};

using Core = testing::LoggingCore;

// Both cores in turns of 2 ms: a pull's requests and frames go back and forth many times.
template <class Pred>
bool run_both(Core& a, Core& b, std::chrono::seconds limit, Pred done) {
  return testing::run_both(a, b, limit, done, std::chrono::milliseconds(2));
}

class TransferCores : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_own_namespace()) GTEST_SKIP() << "needs a network namespace of its own";
    ASSERT_EQ(testing::seed_pair(first.dir.path(), second.dir.path(), ids), "");
    // send_file (3) both ways, beside the seeded message and clipboard grants.
    for (auto* c : {&first, &second})
      ASSERT_EQ(cli(c->dir.db(),
                    "INSERT INTO pairing_capability_grants SELECT device_id, 0, 3 FROM trusted_devices;"
                    "INSERT INTO pairing_capability_grants SELECT device_id, 1, 3 FROM trusted_devices;"
                    "SELECT count(*) FROM pairing_capability_grants;"),
                "6\n");
    // Each device understands lock (22), which is past the capabilities every device knows; the
    // second device granted the first lock (the first may lock the second's session).
    for (auto* c : {&first, &second})
      ASSERT_EQ(cli(c->dir.db(), "UPDATE trusted_devices SET understood_capabilities = 4194304;"), "");
    ASSERT_EQ(cli(first.dir.db(), "INSERT INTO pairing_capability_grants SELECT device_id, 0, 22 FROM trusted_devices;"), "");
    ASSERT_EQ(cli(second.dir.db(), "INSERT INTO pairing_capability_grants SELECT device_id, 1, 22 FROM trusted_devices;"), "");
    seed_more();
    for (auto* c : {&first, &second}) {
      c->start();
      c->send(core::cmd::Initialize{});
    }
    ASSERT_TRUE(testing::until_established(first, second, std::chrono::seconds(60), 100));
  }
  void TearDown() override {
    if (!first.handle) return;
    testing::shut_down_both(first, second);
  }

  // The outcome of the first core's lock request as its last lock view shows it.
  std::optional<protocol::SessionLockOutcome> lock_outcome_at_first() {
    for (const auto& c : first.all<ev::SessionLockChanged>())
      for (const auto& v : c.views)
        if (v.last_outcome) return v.last_outcome;
    return std::nullopt;
  }

  // What a test adds to the stores before the cores start.
  virtual void seed_more() {}

  Core first, second;
  protocol::DeviceId ids[2];
};

// Offers each file of the given sizes from the first core to the second, accepts it there and
// checks that it lands byte-identical and that the offer is then released.
void offer_and_pull(Core& first, Core& second, const protocol::DeviceId (&ids)[2], std::vector<size_t> sizes,
                    std::chrono::seconds limit) {
  TempDir files;
  std::mt19937 random(27);
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    std::string data(size, '\0');
    for (auto& c : data) c = char(random());
    const std::string name = "file-" + std::to_string(size) + ".bin";
    {
      std::ofstream out(files.file(name), std::ios::binary);
      out << data;
    }
    const size_t offers_before = second.all<ev::FileOfferReceived>().size();
    first.send(core::cmd::OfferFile{files.file(name), {ids[1]}});
    ASSERT_TRUE(run_both(first, second, std::chrono::seconds(30), [&] {
      return second.all<ev::FileOfferReceived>().size() > offers_before;
    })) << first.errors();
    auto offer = second.all<ev::FileOfferReceived>().back();
    EXPECT_EQ(offer.file_name, name);
    EXPECT_EQ(offer.size_bytes, size);
    EXPECT_EQ(offer.origin_device_id, ids[0]);

    const std::string into = files.file("received");
    second.send(core::cmd::AcceptFileOffer{offer.transfer_id, into});
    auto completed = [&] {
      for (const auto& c : second.all<ev::FileTransferCompleted>())
        if (c.transfer_id == offer.transfer_id) return true;
      return false;
    };
    ASSERT_TRUE(run_both(first, second, limit, completed)) << second.errors();
    EXPECT_EQ(read_all(into + "/" + name), data);
    // The recipient's completion releases the offer on the offering core.
    EXPECT_TRUE(run_both(first, second, std::chrono::seconds(30), [&] {
      for (const auto& r : first.all<ev::FileOfferReleased>())
        if (r.transfer_id == offer.transfer_id) return true;
      return false;
    }));
  }
  EXPECT_EQ(first.errors(), "");
  EXPECT_EQ(second.errors(), "");
}

TEST_F(TransferCores, OfferedFilesLandByteIdentical) {
  offer_and_pull(first, second, ids, {0, 1048577, 2500000}, std::chrono::seconds(60));
}

TEST_F(TransferCores, A64MiBFileLandsByteIdentical) {
  offer_and_pull(first, second, ids, {size_t(64) << 20}, std::chrono::seconds(240));
}

TEST_F(TransferCores, AClipboardPostArrivesOnThePairedCore) {
  first.send(core::cmd::PostClipboard{"copied on the first core", false});
  ASSERT_TRUE(run_both(first, second, std::chrono::seconds(30),
                       [&] { return !second.all<ev::ClipboardReceived>().empty(); }))
      << first.errors() << second.errors();
  auto got = second.all<ev::ClipboardReceived>().front();
  EXPECT_EQ(got.entry.text, "copied on the first core");
  EXPECT_EQ(got.entry.origin_device_id, ids[0]);
  EXPECT_FALSE(got.entry.is_local);
  EXPECT_FALSE(got.sensitive);
  // The receiving core also published its history with the entry in it.
  auto snapshots = second.all<ev::ClipboardSnapshot>();
  ASSERT_FALSE(snapshots.empty());
  ASSERT_EQ(snapshots.back().entries.size(), 1u);
  EXPECT_EQ(snapshots.back().entries[0].text, "copied on the first core");
}

// A PNG posted as a clipboard image reaches the paired core (which holds the seeded clipboard
// grant) as a clipboard offer, lands when accepted and stays out of the transfer list; a file
// that is not a PNG is refused on the posting core.
TEST_F(TransferCores, AClipboardImageIsOfferedLandsAndStaysOutOfTheTransferList) {
  TempDir files;
  std::string image = "\x89PNG\r\n\x1a\n";
  std::mt19937 random(41);
  for (int i = 0; i < 300000; ++i) image += char(random());
  {
    std::ofstream out(files.file("shot.png"), std::ios::binary);
    out << image;
    std::ofstream jpeg(files.file("photo.png"), std::ios::binary);
    jpeg << "\xFF\xD8\xFF\xE0 not a png";
  }
  first.send(core::cmd::PostClipboardImage{files.file("photo.png")});
  ASSERT_TRUE(run_both(first, second, std::chrono::seconds(30), [&] { return !first.all<ev::Error>().empty(); }));
  EXPECT_EQ(first.errors(), "invalid_input ");

  first.send(core::cmd::PostClipboardImage{files.file("shot.png")});
  ASSERT_TRUE(run_both(first, second, std::chrono::seconds(30),
                       [&] { return !second.all<ev::ClipboardImageOffered>().empty(); }))
      << first.errors() << second.errors();
  auto offered = second.all<ev::ClipboardImageOffered>().front();
  EXPECT_EQ(offered.origin_device_id, ids[0]);
  EXPECT_EQ(offered.size_bytes, image.size());
  EXPECT_TRUE(offered.lazy);  // the switch is on unless switched off
  EXPECT_TRUE(second.all<ev::FileOfferReceived>().empty());

  const std::string into = files.file("clipboard-images");
  second.send(core::cmd::AcceptFileOffer{offered.transfer_id, into});
  ASSERT_TRUE(run_both(first, second, std::chrono::seconds(60),
                       [&] { return !second.all<ev::FileTransferCompleted>().empty(); }))
      << second.errors();
  EXPECT_EQ(read_all(into + "/shot.png"), image);
  const size_t listed_before = second.all<ev::TransfersSnapshot>().size();
  second.send(core::cmd::ListTransfers{});
  ASSERT_TRUE(run_both(first, second, std::chrono::seconds(30),
                       [&] { return second.all<ev::TransfersSnapshot>().size() > listed_before; }));
  EXPECT_TRUE(second.all<ev::TransfersSnapshot>().back().transfers.empty());
  EXPECT_EQ(second.errors(), "");
}

TEST_F(TransferCores, AGrantReachesThePairedStoreAndItsRevokeRemovesIt) {
  const std::string grants = "SELECT count(*) FROM pairing_capability_grants WHERE direction = 0 AND capability = 22;";
  const std::string revision = "SELECT revision FROM capability_revisions WHERE direction = 0;";
  const std::string before = cli(second.dir.db(), revision);
  auto change = [&](uint8_t request, core::CapabilityAction action) {
    core::cmd::CapabilityChangeIntent intent;
    intent.request_id.fill(request);
    intent.peer_device_id = ids[1];
    intent.capability = protocol::Capability::lock;
    intent.action = action;
    first.send(core::cmd::ChangeCapability{intent});
  };

  // Only while the application is in the foreground.
  first.send(core::cmd::SetAppForeground{false});
  change(1, core::CapabilityAction::grant);
  ASSERT_TRUE(run_both(first, second, std::chrono::seconds(10), [&] { return !first.all<ev::Error>().empty(); }));
  EXPECT_EQ(first.errors(), "permission_denied ");
  first.seen.clear();
  first.send(core::cmd::SetAppForeground{true});

  change(2, core::CapabilityAction::grant);
  int polls = 0;
  ASSERT_TRUE(run_both(first, second, std::chrono::seconds(30), [&] {
    return ++polls % 50 == 0 && cli(second.dir.db(), grants) == "1\n";
  })) << first.errors() << second.errors();
  auto changed = first.all<ev::CapabilityChanged>();
  ASSERT_EQ(changed.size(), 1u);
  base::Uuid asked;
  asked.fill(2);
  EXPECT_EQ(changed[0].request_id, asked);
  EXPECT_EQ(changed[0].trusted_device.device_id, ids[1]);
  const auto& given = changed[0].trusted_device.outbound_capabilities;
  EXPECT_NE(std::find(given.begin(), given.end(), protocol::Capability::lock), given.end());
  EXPECT_FALSE(first.all<ev::TrustedDevicesSnapshot>().empty());
  // Revision + 1 on the receiving store, and the update valid for seven days.
  EXPECT_EQ(std::stoll(cli(second.dir.db(), revision)), std::stoll(before) + 1);
  EXPECT_EQ(cli(second.dir.db(), "SELECT expires_at_ms - created_at_ms FROM capability_updates WHERE direction = 0;"),
            "604800000\n");

  // Granting it again is refused; revoking it removes it from the other store.
  change(3, core::CapabilityAction::grant);
  ASSERT_TRUE(run_both(first, second, std::chrono::seconds(10), [&] { return !first.all<ev::Error>().empty(); }));
  EXPECT_EQ(first.errors(), "invalid_input ");
  change(4, core::CapabilityAction::revoke);
  ASSERT_TRUE(run_both(first, second, std::chrono::seconds(30), [&] {
    return ++polls % 50 == 0 && cli(second.dir.db(), grants) == "0\n";
  })) << first.errors() << second.errors();
  EXPECT_EQ(std::stoll(cli(second.dir.db(), revision)), std::stoll(before) + 2);
  EXPECT_EQ(first.all<ev::CapabilityChanged>().size(), 2u);
  EXPECT_EQ(first.errors(), "invalid_input ");
  EXPECT_EQ(second.errors(), "");
}

TEST_F(TransferCores, RequestLockLocksTheGrantingCoresSession) {
  auto host = std::make_shared<LockHost>();
  core::install_session_lock_host(*second.handle, host);
  auto outcome_at_first = [&] { return lock_outcome_at_first(); };
  first.send(core::cmd::RequestLock{ids[1]});
  ASSERT_TRUE(run_both(first, second, std::chrono::seconds(30), [&] { return outcome_at_first().has_value(); }))
      << first.errors() << second.errors();
  EXPECT_EQ(outcome_at_first(), protocol::SessionLockOutcome::locked);
  EXPECT_EQ(host->locks.load(), 1);
  auto by = second.all<ev::LockedByPeer>();
  ASSERT_EQ(by.size(), 1u);
  EXPECT_EQ(by[0].peer_device_id, ids[0]);

  // The first core did not grant the second lock: its request is refused before anything is sent,
  // and the second core's state offers reach only the first, which shows it locked.
  second.send(core::cmd::RequestLock{ids[0]});
  ASSERT_TRUE(run_both(first, second, std::chrono::seconds(10), [&] { return !second.all<ev::Error>().empty(); }));
  EXPECT_EQ(second.errors(), "permission_denied ");
  first.send(core::cmd::GetLock{});
  EXPECT_TRUE(run_both(first, second, std::chrono::seconds(10), [&] {
    auto changed = first.all<ev::SessionLockChanged>();
    return !changed.empty() && changed.back().views.size() == 1 && changed.back().views[0].locked == true &&
           changed.back().views[0].available;
  }));
  EXPECT_EQ(host->locks.load(), 1);
  EXPECT_EQ(first.errors(), "");
}

// The granting core stops answering (it is no longer run, as a hung process would be), so no
// result comes back: the request ends unavailable once its 35 s have passed, not before.
TEST_F(TransferCores, ALockRequestLeftUnansweredIsUnavailableAfter35Seconds) {
  auto host = std::make_shared<LockHost>();
  core::install_session_lock_host(*second.handle, host);
  const auto asked = std::chrono::steady_clock::now();
  first.send(core::cmd::RequestLock{ids[1]});
  ASSERT_TRUE(testing::run_all({&first}, std::chrono::seconds(60), [&] { return lock_outcome_at_first().has_value(); }))
      << first.errors();
  const auto waited = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(lock_outcome_at_first(), protocol::SessionLockOutcome::unavailable);
  EXPECT_GE(waited, std::chrono::seconds(35));
  EXPECT_LT(waited, std::chrono::seconds(45));
  EXPECT_EQ(host->locks.load(), 0);
}

// Both cores know the account server's clock, as its last answer left it in their stores; the
// second core's estimate runs 130 s ahead of the first's while their wall clocks agree. The first
// core counts the second as a round peer, so what it posts carries its server time.
class TransferCoresWithServerClocks : public TransferCores {
 protected:
  void seed_more() override {
    const std::string offset = "INSERT INTO records(id, value) VALUES ('network/server-clock/v1', x'";
    ASSERT_EQ(cli(first.dir.db(), offset + "0000000000000000');"), "");
    ASSERT_EQ(cli(second.dir.db(), offset + "000000000001FBD0');"), "");  // 130 000 ms
    ASSERT_EQ(cli(first.dir.db(), "INSERT INTO records(id, value) SELECT 'network/round-peer/v1/' || device_id, x'01' "
                                  "FROM trusted_devices;"),
              "");
  }
};

// The receiver judges a post's age on its own server clock: 130 s is too old, though by the wall
// clocks it is new. A copied text is stored and listed but not handed over; a clipboard image's
// offer is dropped, which a file offered after it (no clock judges those) shows.
TEST_F(TransferCoresWithServerClocks, PostsAreJudgedOnTheServerClock) {
  first.send(core::cmd::PostClipboard{"copied 130 s ago by the server clock", false});
  ASSERT_TRUE(run_both(first, second, std::chrono::seconds(30), [&] {
    auto snapshots = second.all<ev::ClipboardSnapshot>();
    return !snapshots.empty() && !snapshots.back().entries.empty();
  })) << first.errors() << second.errors();
  EXPECT_TRUE(second.all<ev::ClipboardReceived>().empty());

  TempDir files;
  std::string image = "\x89PNG\r\n\x1a\n";
  image.resize(4096, 'x');
  {
    std::ofstream out(files.file("shot.png"), std::ios::binary);
    out << image;
    std::ofstream after(files.file("after.bin"), std::ios::binary);
    after << "offered after the image";
  }
  first.send(core::cmd::PostClipboardImage{files.file("shot.png")});
  first.send(core::cmd::OfferFile{files.file("after.bin"), {ids[1]}});
  ASSERT_TRUE(run_both(first, second, std::chrono::seconds(30),
                       [&] { return !second.all<ev::FileOfferReceived>().empty(); }))
      << first.errors() << second.errors();
  EXPECT_TRUE(second.all<ev::ClipboardImageOffered>().empty());
  EXPECT_EQ(first.errors(), "");
  EXPECT_EQ(second.errors(), "");
}

}  // namespace
}  // namespace korvane::kernel
