// Files and clipboard posts between two cores on their real components, started as korvaned
// starts them (kernel components and their service factory), seeded as paired with send_file
// granted both ways: an offered file is received, accepted and lands byte-identical, and a
// clipboard post on one core arrives on the other. Runs only inside a network namespace of its own.
#include <korvane/kernel/components.hpp>

#include <korvane/core/core.hpp>
#include <korvane/storage/worker.hpp>

#include "../../../storage/tests/sqlcipher_cli.hpp"
#include "../../../storage/tests/test_util.hpp"
#include "pairing_seed.hpp"

#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>

namespace korvane::kernel {
namespace {

namespace ev = core::events;
using storage::testing::TempDir;

bool in_own_namespace() {
  const char* v = std::getenv("KORVANE_IN_VETH_NAMESPACE");
  return v != nullptr && std::string_view(v) == "1";
}

std::string cli(const std::string& db, const std::string& sql) {
  return storage::testing::sqlcipher_cli(db, storage::testing::test_secret(), sql);
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Core {
  TempDir dir;
  asio::io_context io;
  std::optional<core::CoreHandle> handle;
  std::optional<async::broadcast::Receiver<core::CoreEvent>> events;
  std::vector<core::CoreEvent> seen;

  void start() {
    auto opened = storage::open_store(dir.path(), storage::testing::test_secret());
    ASSERT_TRUE(opened.has_value());
    auto owner = storage::spawn_worker(std::move(*opened), storage::testing::test_secret());
    ASSERT_TRUE(owner.has_value());
    ComponentOptions options;
    options.io = &io;
    auto built = components(*owner, options);
    core::StartOptions start;
    start.kernel = make_kernel(std::move(built.ports));
    start.services = std::move(built.services);
    handle.emplace(core::start(io.get_executor(), runtime_storage(*owner), std::nullopt, 64, 1024, std::move(start)));
    events.emplace(core::subscribe(*handle));
  }
  void send(core::CoreCommand c) { ASSERT_TRUE(core::send_command(*handle, std::move(c))); }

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

// Runs both cores in turns until done() holds (true) or the limit passes.
bool run_both(Core& a, Core& b, std::chrono::seconds limit, const std::function<bool()>& done) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    for (auto* c : {&a, &b}) {
      c->io.run_for(std::chrono::milliseconds(2));
      for (;;) {
        auto got = c->events->try_recv();
        if (!got) {
          if (got.error().kind == async::broadcast::RecvErrorKind::Lagged) continue;
          break;
        }
        c->seen.push_back(std::move(*got));
      }
    }
    if (done()) return true;
  }
  return false;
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
