// Files and clipboard posts between two cores on their real components, started as korvaned
// starts them (kernel components and their service factory), seeded as paired with send_file
// granted both ways: an offered file is received, accepted and lands byte-identical, and a
// clipboard post on one core arrives on the other. Runs only inside a network namespace of its own.
#include "kernel_cores.hpp"
#include "pairing_seed.hpp"

#include <chrono>
#include <random>

namespace korvane::kernel {
namespace {

namespace ev = core::events;
using storage::testing::TempDir;

using testing::cli;
using testing::in_own_namespace;
using testing::read_all;

// One core on the real components, keeping every event it published.
struct Core : testing::CoreOnComponents {
  std::vector<core::CoreEvent> seen;

  void note(const core::CoreEvent& e) { seen.push_back(e); }

  template <class E>
  std::vector<E> all() const {
    std::vector<E> out;
    for (const auto& e : seen)
      if (const auto* v = std::get_if<E>(&e)) out.push_back(*v);
    return out;
  }
  std::string errors() const {
    std::string out;
    for (const auto& e : all<ev::Error>()) out += std::string(core::error_text(e.code)) + " ";
    return out;
  }
};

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
    for (auto* c : {&first, &second}) {
      c->start();
      c->send(core::cmd::Initialize{});
    }
    int polls = 0;
    auto established = [](Core& c) {
      return cli(c.dir.db(), "SELECT count(*) FROM direct_conversations WHERE setup_state = 2;") == "1\n";
    };
    ASSERT_TRUE(run_both(first, second, std::chrono::seconds(60), [&] {
      return ++polls % 100 == 0 && established(first) && established(second);
    }));
  }
  void TearDown() override {
    if (!first.handle) return;
    for (auto* c : {&first, &second}) c->send(core::cmd::Shutdown{});
    (void)run_both(first, second, std::chrono::seconds(30), [&] {
      return !first.all<ev::Stopped>().empty() && !second.all<ev::Stopped>().empty();
    });
  }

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

}  // namespace
}  // namespace korvane::kernel
