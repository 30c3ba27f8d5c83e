// Files, clipboard posts and grant changes between two cores on their real components, started
// as korvaned starts them (kernel components and their service factory), seeded as paired with
// send_file granted both ways: an offered file is received, accepted and lands byte-identical; a
// cancelled offer cannot be accepted later; a withdrawn offer fails the receipt pulling it, a
// clipboard image's too where the receiving core holds the clipboard grant alone; after
// a restart a landed receipt completes and one whose file is gone fails; a clipboard post on one
// core arrives on the other, a grant made on one core reaches the other's store and its revoke
// takes it away, and the core granted lock locks the other's session (a recording session-lock
// host). Runs only inside a network namespace of its own.
#include "kernel_cores.hpp"
#include "pairing_seed.hpp"

#include <korvane/core/hosts.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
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
    testing::shut_down_both(first, restarted.handle ? restarted : second);
  }

  // Shuts the second core down and starts it again as `restarted` on a copy of its store as the
  // stopped core left it, once `meanwhile` ran: a daemon stopped and started again.
  void restart_second(const std::function<void()>& meanwhile) {
    second.send(core::cmd::Shutdown{});
    ASSERT_TRUE(run_both(first, second, std::chrono::seconds(30), [&] { return !second.all<ev::Stopped>().empty(); }));
    testing::copy_store(second, restarted);
    meanwhile();
    restarted.start();
    restarted.send(core::cmd::Initialize{});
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
  Core restarted;  // the second core after a restart, when a test restarts it
  protocol::DeviceId ids[2];
};

// Writes `size` bytes drawn from `random` to the file and returns them.
std::string write_random(const std::string& path, size_t size, std::mt19937& random) {
  std::string data(size, '\0');
  for (auto& c : data) c = char(random());
  std::ofstream out(path, std::ios::binary);
  out << data;
  return data;
}

// Offers the file from the first core to the second and runs both until the second has received
// the offer, which it returns.
std::optional<ev::FileOfferReceived> offer_to_second(Core& first, Core& second, const protocol::DeviceId& to,
                                                     const std::string& path) {
  const size_t offers_before = second.all<ev::FileOfferReceived>().size();
  first.send(core::cmd::OfferFile{path, {to}});
  if (!run_both(first, second, std::chrono::seconds(30),
                [&] { return second.all<ev::FileOfferReceived>().size() > offers_before; }))
    return std::nullopt;
  return second.all<ev::FileOfferReceived>().back();
}

// Whether the core published an event of type E for the transfer.
template <class E>
bool published(const Core& c, const base::Uuid& transfer_id) {
  for (const auto& e : c.all<E>())
    if (e.transfer_id == transfer_id) return true;
  return false;
}

// The names in a folder, sorted; none when it does not exist.
std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) out.push_back(entry.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Offers each file of the given sizes from the first core to the second, accepts it there and
// checks that it lands byte-identical and that the offer is then released.
void offer_and_pull(Core& first, Core& second, const protocol::DeviceId (&ids)[2], std::vector<size_t> sizes,
                    std::chrono::seconds limit) {
  TempDir files;
  std::mt19937 random(27);
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string name = "file-" + std::to_string(size) + ".bin";
    const std::string data = write_random(files.file(name), size, random);
    auto got = offer_to_second(first, second, ids[1], files.file(name));
    ASSERT_TRUE(got) << first.errors();
    auto offer = *got;
    EXPECT_EQ(offer.file_name, name);
    EXPECT_EQ(offer.size_bytes, size);
    EXPECT_EQ(offer.origin_device_id, ids[0]);

    const std::string into = files.file("received");
    second.send(core::cmd::AcceptFileOffer{offer.transfer_id, into});
    auto completed = [&] { return published<ev::FileTransferCompleted>(second, offer.transfer_id); };
    ASSERT_TRUE(run_both(first, second, limit, completed)) << second.errors();
    EXPECT_EQ(read_all(into + "/" + name), data);
    // The recipient's completion releases the offer on the offering core.
    EXPECT_TRUE(run_both(first, second, std::chrono::seconds(30),
                         [&] { return published<ev::FileOfferReleased>(first, offer.transfer_id); }));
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

// The receiving core cancels a transfer while its offer is pending (declines it) or midway through
// its pull: a later accept of it is refused with invalid_input, and nothing of the file is left in
// the folder, on ticks later either.
TEST_F(TransferCores, ACancelledOfferIsRefusedWhenAcceptedLater) {
  TempDir files;
  std::mt19937 random(61);
  struct Case {
    const char* name;
    bool pulled;  // accepted, and cancelled once a chunk of it arrived
  };
  for (const Case& c : {Case{"declined", false}, Case{"cancelled midway", true}}) {
    SCOPED_TRACE(c.name);
    const std::string source = files.file(std::string(c.name) + ".bin");
    (void)write_random(source, size_t(32) << 20, random);
    auto offer = offer_to_second(first, second, ids[1], source);
    ASSERT_TRUE(offer) << first.errors();
    const auto id = offer->transfer_id;
    const std::string into = files.file(std::string("into ") + c.name);
    if (c.pulled) {
      second.send(core::cmd::AcceptFileOffer{id, into});
      ASSERT_TRUE(run_both(first, second, std::chrono::seconds(60),
                           [&] { return published<ev::FileTransferProgress>(second, id); }))
          << second.errors();
    }
    second.send(core::cmd::CancelTransfer{id});
    ASSERT_TRUE(run_both(first, second, std::chrono::seconds(10),
                         [&] { return published<ev::FileTransferCancelled>(second, id); }));
    second.seen.clear();
    second.send(core::cmd::AcceptFileOffer{id, into});
    // Two ticks go by, in which an accepted receipt would ask for chunks.
    (void)run_both(first, second, std::chrono::seconds(7), [] { return false; });
    EXPECT_EQ(second.errors(), "invalid_input ");
    EXPECT_FALSE(published<ev::FileTransferProgress>(second, id));
    EXPECT_FALSE(published<ev::FileTransferCompleted>(second, id));
    EXPECT_EQ(names_in(into), std::vector<std::string>{});
  }
}

// The offering core withdraws the offer `id` (and `after_release` runs once it is released): the
// receiving core's next chunk request is answered unavailable, so within seconds its receipt
// fails (file_transfer_failed) and nothing of the file is left in `into`.
void withdraw_and_expect_the_receipt_to_fail(Core& first, Core& second, const base::Uuid& id, const std::string& into,
                                             const char* what, const std::function<void()>& after_release = {}) {
  first.send(core::cmd::WithdrawFileOffer{id});
  ASSERT_TRUE(run_both(first, second, std::chrono::seconds(10),
                       [&] { return published<ev::FileOfferReleased>(first, id); }));
  const auto withdrawn = std::chrono::steady_clock::now();
  if (after_release) after_release();
  ASSERT_TRUE(run_both(first, second, std::chrono::seconds(30),
                       [&] { return published<ev::FileTransferFailed>(second, id); }))
      << "the receipt stayed " << cli(second.dir.db(), "SELECT state, verified_bytes FROM file_receipts;");
  const auto took = std::chrono::steady_clock::now() - withdrawn;
  EXPECT_LT(took, std::chrono::seconds(5));
  std::printf("transfer: %s, the receipt failed %lld ms after the release\n", what,
              (long long)std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
  EXPECT_FALSE(published<ev::FileTransferCompleted>(second, id));
  EXPECT_EQ(names_in(into), std::vector<std::string>{});
  EXPECT_EQ(cli(second.dir.db(), "SELECT count(*) FROM file_receipts;"), "0\n");
}

// The offering core withdraws its offer before the receiving core accepted it, or while that core
// pulls it: the receiving core's next chunk request is answered unavailable, so within seconds its
// receipt fails (file_transfer_failed) and its partial file is gone.
TEST_F(TransferCores, AWithdrawnOfferFailsTheReceiptOnTheReceivingCore) {
  TempDir files;
  std::mt19937 random(62);
  struct Case {
    const char* name;
    bool pulling;  // accepted before the withdrawal, with a chunk of it arrived
  };
  for (const Case& c : {Case{"withdrawn before the pull", false}, Case{"withdrawn during the pull", true}}) {
    SCOPED_TRACE(c.name);
    const std::string source = files.file(std::string(c.name) + ".bin");
    (void)write_random(source, size_t(64) << 20, random);
    auto offer = offer_to_second(first, second, ids[1], source);
    ASSERT_TRUE(offer) << first.errors();
    const auto id = offer->transfer_id;
    const std::string into = files.file(std::string("into ") + c.name);
    const auto accept = [&] { second.send(core::cmd::AcceptFileOffer{id, into}); };
    if (c.pulling) {
      accept();
      ASSERT_TRUE(run_both(first, second, std::chrono::seconds(60),
                           [&] { return published<ev::FileTransferProgress>(second, id); }))
          << second.errors();
      ASSERT_FALSE(names_in(into).empty());  // the partial file
    }
    ASSERT_NO_FATAL_FAILURE(withdraw_and_expect_the_receipt_to_fail(first, second, id, into, c.name,
                                                                    c.pulling ? std::function<void()>() : accept));
  }
  EXPECT_EQ(first.errors(), "");
  EXPECT_EQ(second.errors(), "");
}

// The receiving core stops after landing two files and before their completion was stored (their
// receipts are put back to active in its store while it is stopped), and one of the landed files
// is removed meanwhile, so neither its partial file nor its landed file exists. Started again, the
// core completes the receipt whose file stands where it landed, and fails the other instead: an
// error and file_transfer_failed, never file_transfer_completed, and no receipt left of it.
TEST_F(TransferCores, AfterARestartALandedReceiptCompletesAndOneWhoseFileIsGoneFails) {
  TempDir files;
  std::mt19937 random(63);
  const std::string into = files.file("received");
  std::string kept_data;
  base::Uuid kept{}, lost{};
  for (auto* id : {&kept, &lost}) {
    const std::string name = id == &kept ? "kept.bin" : "lost.bin";
    const std::string data = write_random(files.file(name), (size_t(3) << 20) + 5, random);
    if (id == &kept) kept_data = data;
    auto offer = offer_to_second(first, second, ids[1], files.file(name));
    ASSERT_TRUE(offer) << first.errors();
    *id = offer->transfer_id;
    second.send(core::cmd::AcceptFileOffer{*id, into});
    ASSERT_TRUE(run_both(first, second, std::chrono::seconds(60),
                         [&] { return published<ev::FileTransferCompleted>(second, *id); }))
        << second.errors();
  }
  ASSERT_NO_FATAL_FAILURE(restart_second([&] {
    ASSERT_EQ(cli(restarted.dir.db(), "UPDATE file_receipts SET state = 1; SELECT count(*) FROM file_receipts;"), "2\n");
    ASSERT_EQ(::unlink((into + "/lost.bin").c_str()), 0);
  }));
  ASSERT_TRUE(run_both(first, restarted, std::chrono::seconds(30), [&] {
    return published<ev::FileTransferCompleted>(restarted, kept) && published<ev::FileTransferFailed>(restarted, lost);
  })) << restarted.errors();
  EXPECT_FALSE(published<ev::FileTransferCompleted>(restarted, lost));
  EXPECT_EQ(restarted.errors(), "storage ");
  EXPECT_EQ(cli(restarted.dir.db(), "SELECT state FROM file_receipts;"), "2\n");  // the kept one, complete
  EXPECT_EQ(read_all(into + "/kept.bin"), kept_data);
  EXPECT_EQ(names_in(into), std::vector<std::string>{"kept.bin"});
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

// The longest text that crosses to the peer arrives whole: 32,659 bytes, or 32,657 for a
// sensitive post (neither carries a server time here, and both times take 6-byte varints). One
// byte more is refused with invalid_input on the posting core before its history shows it, and
// never reaches the peer.
TEST_F(TransferCores, TheLongestClipboardTextArrivesAndOneByteMoreIsRefusedBeforeItIsShown) {
  struct Row {
    bool sensitive;
    size_t longest;
  };
  for (const Row& r : {Row{false, 32659}, Row{true, 32657}}) {
    SCOPED_TRACE(r.sensitive ? "sensitive" : "not sensitive");
    const std::string longest(r.longest, r.sensitive ? 's' : 'l');
    const std::string over = longest + "+";
    const size_t received = second.all<ev::ClipboardReceived>().size();
    const size_t errors = first.all<ev::Error>().size();
    first.send(core::cmd::PostClipboard{over, r.sensitive});
    first.send(core::cmd::PostClipboard{longest, r.sensitive});
    ASSERT_TRUE(run_both(first, second, std::chrono::seconds(30),
                         [&] { return second.all<ev::ClipboardReceived>().size() > received; }))
        << first.errors() << second.errors();
    auto got = second.all<ev::ClipboardReceived>();
    ASSERT_EQ(got.size(), received + 1);
    EXPECT_EQ(got.back().entry.text.size(), r.longest);
    EXPECT_EQ(got.back().entry.text, longest);
    EXPECT_EQ(got.back().sensitive, r.sensitive);
    auto refused = first.all<ev::Error>();
    ASSERT_EQ(refused.size(), errors + 1);
    EXPECT_EQ(refused.back().code, core::CoreErrorCode::invalid_input);
    for (auto* c : {&first, &second})
      for (const auto& snapshot : c->all<ev::ClipboardSnapshot>())
        for (const auto& entry : snapshot.entries) EXPECT_NE(entry.text, over);
  }
  EXPECT_EQ(second.errors(), "");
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

// A round peer's copy carries the server time, 7 bytes more: its longest text is 32,652 bytes,
// listed on the peer (too old there to be handed over); one byte more is refused on the posting
// core before its history shows it.
TEST_F(TransferCoresWithServerClocks, TheLongestStampedTextIsListedOnThePeerAndOneByteMoreIsRefused) {
  const std::string longest(32652, 'r');
  const std::string over = longest + "+";
  first.send(core::cmd::PostClipboard{over, false});
  first.send(core::cmd::PostClipboard{longest, false});
  auto listed = [&](const std::string& text) {
    for (const auto& snapshot : second.all<ev::ClipboardSnapshot>())
      for (const auto& entry : snapshot.entries)
        if (entry.text == text) return true;
    return false;
  };
  ASSERT_TRUE(run_both(first, second, std::chrono::seconds(30), [&] { return listed(longest); }))
      << first.errors() << second.errors();
  EXPECT_EQ(first.errors(), "invalid_input ");
  EXPECT_FALSE(listed(over));
  for (const auto& snapshot : first.all<ev::ClipboardSnapshot>())
    for (const auto& entry : snapshot.entries) EXPECT_NE(entry.text, over);
}

// Neither core grants the other send_file: the cores hold each other's message, clipboard and
// lock grants only, as a device paired for the clipboard alone does.
class TransferCoresClipboardOnly : public TransferCores {
 protected:
  void seed_more() override {
    for (auto* c : {&first, &second})
      ASSERT_EQ(cli(c->dir.db(),
                    "DELETE FROM pairing_capability_grants WHERE capability = 3;"
                    "SELECT count(*) FROM pairing_capability_grants WHERE capability = 10;"),
                "2\n");
  }
};

// A clipboard image of 16 MiB, the largest there is, withdrawn by the offering core while the
// receiving core pulls it under the clipboard grant alone: once the offer is released the
// receiving core's next chunk request is still answered, so its receipt fails within seconds and
// its partial file is gone.
TEST_F(TransferCoresClipboardOnly, AClipboardImageWithdrawnDuringItsPullFailsTheReceipt) {
  TempDir files;
  std::string image = "\x89PNG\r\n\x1a\n";
  std::mt19937 random(64);
  image.resize(size_t(16) << 20);
  for (size_t i = 8; i < image.size(); ++i) image[i] = char(random());
  {
    std::ofstream out(files.file("large.png"), std::ios::binary);
    out << image;
  }
  first.send(core::cmd::PostClipboardImage{files.file("large.png")});
  ASSERT_TRUE(run_both(first, second, std::chrono::seconds(30),
                       [&] { return !second.all<ev::ClipboardImageOffered>().empty(); }))
      << first.errors() << second.errors();
  const auto id = second.all<ev::ClipboardImageOffered>().front().transfer_id;
  const std::string into = files.file("clipboard-images");
  second.send(core::cmd::AcceptFileOffer{id, into});
  ASSERT_TRUE(run_both(first, second, std::chrono::seconds(60),
                       [&] { return published<ev::FileTransferProgress>(second, id); }))
      << second.errors();
  ASSERT_FALSE(published<ev::FileTransferCompleted>(second, id));
  ASSERT_FALSE(names_in(into).empty());  // the partial file
  ASSERT_NO_FATAL_FAILURE(
      withdraw_and_expect_the_receipt_to_fail(first, second, id, into, "a clipboard image withdrawn during the pull"));
  EXPECT_EQ(first.errors(), "");
  EXPECT_EQ(second.errors(), "");
}

}  // namespace
}  // namespace korvane::kernel
