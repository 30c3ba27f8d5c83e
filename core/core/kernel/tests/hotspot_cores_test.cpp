// The hotspot service between two cores on their real components, started as korvaned starts
// them and seeded as paired: the first core is the phone (the lender), the second the desktop (the
// borrower) with a recording hotspot host. The desktop links one of its saved networks to the
// phone, the phone stores the lender link and publishes its announce key; the desktop asks, the
// phone tells its user; the network shows up, the desktop joins it and the phone follows it
// online; the connection drops and the phone shows the desktop idle. Runs only inside a network
// namespace of its own.
#include "kernel_cores.hpp"
#include "pairing_seed.hpp"

#include <korvane/core/hosts.hpp>

#include <crypto/crypto.hpp>

#include <mutex>

namespace korvane::kernel {
namespace {

namespace ev = core::events;
using testing::cli;
using testing::in_own_namespace;

// One saved network that comes into range and connects when asked; every announcement and join
// recorded.
class HotspotHost final : public hosts::HotspotHost {
 public:
  HotspotHost() : state(async::watch::channel(hosts::Connectivity::full)) {}
  std::string debug_text() const override { return "test hotspot"; }
  async::watch::Receiver<hosts::Connectivity> watch_state() override { return state.second; }
  asio::awaitable<std::optional<std::vector<hosts::HotspotNetwork>>> list_networks() override {
    co_return std::vector<hosts::HotspotNetwork>{{"uuid-home", "Home"}, {"uuid-phone", "Phone AP"}};
  }
  asio::awaitable<hosts::HotspotResult<bool>> scan_networks(std::string id) override {
    std::lock_guard lock(mutex);
    co_return in_range && id == "uuid-phone";
  }
  asio::awaitable<hosts::HotspotResult<void>> join(std::string id) override {
    std::lock_guard lock(mutex);
    joins.push_back(id);
    active = true;
    co_return hosts::HotspotResult<void>{};
  }
  asio::awaitable<hosts::HotspotResult<bool>> link_state(std::string id) override {
    std::lock_guard lock(mutex);
    co_return active && id == "uuid-phone";
  }
  asio::awaitable<hosts::HotspotResult<uint64_t>> usage(std::string) override { co_return uint64_t(1234); }
  asio::awaitable<hosts::HotspotResult<void>> announce(std::array<uint8_t, 10> data, uint32_t seconds) override {
    std::lock_guard lock(mutex);
    announces.emplace_back(data, seconds);
    co_return hosts::HotspotResult<void>{};
  }
  asio::awaitable<bool> can_announce() override { co_return true; }

  decltype(async::watch::channel(hosts::Connectivity::full)) state;
  std::mutex mutex;
  bool in_range = false;
  bool active = false;
  std::vector<std::string> joins;
  std::vector<std::pair<std::array<uint8_t, 10>, uint32_t>> announces;
};

struct Core : testing::LoggingCore {
  // The state of the one link in the last published view.
  std::optional<core::HotspotState::Kind> link_state() const {
    auto changed = all<ev::HotspotChanged>();
    if (changed.empty() || changed.back().view.links.size() != 1) return std::nullopt;
    return changed.back().view.links[0].state.kind;
  }
};

template <class Pred>
bool run_both(Core& a, Core& b, std::chrono::seconds limit, Pred done) {
  return testing::run_both(a, b, limit, done, std::chrono::milliseconds(5));
}

class HotspotCores : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_own_namespace()) GTEST_SKIP() << "needs a network namespace of its own";
    ASSERT_EQ(testing::seed_pair(phone.dir.path(), desktop.dir.path(), ids), "");
    // Both understand hotspot (20); the phone granted the desktop hotspot, as both stores record.
    for (auto* c : {&phone, &desktop})
      ASSERT_EQ(cli(c->dir.db(), "UPDATE trusted_devices SET understood_capabilities = 1048576;"), "");
    ASSERT_EQ(cli(phone.dir.db(), "INSERT INTO pairing_capability_grants SELECT device_id, 1, 20 FROM trusted_devices;"), "");
    ASSERT_EQ(cli(desktop.dir.db(), "INSERT INTO pairing_capability_grants SELECT device_id, 0, 20 FROM trusted_devices;"), "");
    for (auto* c : {&phone, &desktop}) {
      c->start();
      c->send(core::cmd::Initialize{});
    }
    core::install_hotspot_host(*desktop.handle, host);
    ASSERT_TRUE(testing::until_established(phone, desktop, std::chrono::seconds(60), 50));
  }
  void TearDown() override {
    if (!phone.handle) return;
    testing::shut_down_both(phone, desktop);
  }

  Core phone, desktop;
  protocol::DeviceId ids[2];
  std::shared_ptr<HotspotHost> host = std::make_shared<HotspotHost>();
};

TEST_F(HotspotCores, LinkRequestJoinAndDropAsTheLenderFollows) {
  using Kind = core::HotspotState::Kind;
  desktop.send(core::cmd::LinkHotspot{ids[0], "uuid-phone"});
  ASSERT_TRUE(run_both(phone, desktop, std::chrono::seconds(30), [&] {
    auto keys = phone.all<ev::HotspotAnnounceKeys>();
    return !keys.empty() && keys.back().keys.size() == 1;
  })) << phone.errors() << desktop.errors();
  const auto key = phone.all<ev::HotspotAnnounceKeys>().back().keys[0].key;
  EXPECT_EQ(phone.all<ev::HotspotAnnounceKeys>().back().keys[0].peer_device_id, ids[1]);
  EXPECT_EQ(cli(desktop.dir.db(), "SELECT role, network_id, network_name, lower(hex(announce_key)) FROM hotspot_links;"),
            "0|uuid-phone|Phone AP|" + base::hex_encode(key) + "\n");
  EXPECT_EQ(cli(phone.dir.db(), "SELECT role, network_id IS NULL, lower(hex(announce_key)) FROM hotspot_links;"),
            "1|1|" + base::hex_encode(key) + "\n");

  desktop.send(core::cmd::RequestHotspot{ids[0]});
  ASSERT_TRUE(run_both(phone, desktop, std::chrono::seconds(30),
                       [&] { return !phone.all<ev::HotspotRequested>().empty() && phone.link_state() == Kind::requested; }))
      << phone.errors() << desktop.errors();
  EXPECT_EQ(phone.all<ev::HotspotRequested>()[0].peer_device_id, ids[1]);
  EXPECT_TRUE(phone.all<ev::HotspotRequested>()[0].manual);
  {
    // The announcement is the minute's token under the key the phone holds (the minute may have
    // turned since).
    std::lock_guard lock(host->mutex);
    ASSERT_EQ(host->announces.size(), 1u);
    EXPECT_EQ(host->announces[0].second, 60u);
    const uint64_t minute = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count()) /
                            60000;
    bool matched = false;
    for (uint64_t m : {minute, minute - 1}) {
      std::string data = "korvane/hotspot-ble/v1";
      for (int shift = 56; shift >= 0; shift -= 8) data.push_back(char(uint8_t(m >> shift)));
      const auto mac = crypto::hmac_sha256(key, base::ByteView(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
      std::array<uint8_t, 10> token{1};
      std::copy_n(mac.begin(), 9, token.begin() + 1);
      matched = matched || token == host->announces[0].first;
    }
    EXPECT_TRUE(matched);
  }
  EXPECT_EQ(desktop.link_state(), Kind::asking);

  // The phone's hotspot comes on: the desktop joins, the phone shows it online.
  {
    std::lock_guard lock(host->mutex);
    host->in_range = true;
  }
  ASSERT_TRUE(run_both(phone, desktop, std::chrono::seconds(30),
                       [&] { return desktop.link_state() == Kind::online && phone.link_state() == Kind::online; }))
      << phone.errors() << desktop.errors();
  {
    std::lock_guard lock(host->mutex);
    EXPECT_EQ(host->joins, std::vector<std::string>{"uuid-phone"});
  }

  // The connection drops: the desktop leaves, the phone shows it idle.
  {
    std::lock_guard lock(host->mutex);
    host->active = false;
  }
  ASSERT_TRUE(run_both(phone, desktop, std::chrono::seconds(30),
                       [&] { return desktop.link_state() == Kind::idle && phone.link_state() == Kind::idle; }))
      << phone.errors() << desktop.errors();
  EXPECT_EQ(phone.errors(), "");
  EXPECT_EQ(desktop.errors(), "");
}

}  // namespace
}  // namespace korvane::kernel
