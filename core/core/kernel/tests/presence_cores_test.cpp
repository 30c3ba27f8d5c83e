// The presence service between two cores on their real components, started as korvaned starts
// them and seeded as paired, each with its own device profile in its store: once their direct
// conversation is ready each core's profile reaches the other's store without a command (the
// kernel's notice that the conversations are ready), and the desktop session's lock state, seen
// through the session-lock host's watch, reaches the phone's store as a beacon at once, locked
// and then background, with the desktop's power readings. The desktop's reachability view follows
// the phone's connection and its loss as the presence service publishes it. Runs only inside a network namespace
// of its own.
#include "kernel_cores.hpp"
#include "pairing_seed.hpp"

#include <korvane/core/hosts.hpp>
#include <korvane/core/shared_types.hpp>

#include <chrono>
#include <optional>

namespace korvane::kernel {
namespace {

using namespace std::chrono_literals;
using testing::cli;
using testing::in_own_namespace;

// The desktop session as a screen locker would show it.
class LockHost final : public hosts::SessionLockHost {
 public:
  LockHost() : state(async::watch::channel(hosts::UnlockHostState{"1", 0, false})) {}
  std::string debug_text() const override { return "test session"; }
  async::watch::Receiver<hosts::UnlockHostState> watch_state() override { return state.second; }
  asio::awaitable<hosts::SessionLockOutcome> lock_session() override { co_return hosts::SessionLockOutcome::failed; }
  void set_locked(bool locked) {
    auto now = *state.second.borrow();
    now.locked = locked;
    ++now.generation;
    state.first.send(now);
  }
  decltype(async::watch::channel(hosts::UnlockHostState{})) state;
};

using Core = testing::LoggingCore;

// The profile records of a device named `label`, as set_device_defaults writes them.
std::string profile_records(const std::string& label, const std::string& key_byte) {
  std::string key;
  for (int i = 0; i < 32; ++i) key += key_byte;
  return "INSERT INTO records (id, value) VALUES ('device/default-label/v1', CAST('" + label +
         "' AS BLOB)), ('device/platform/v1', X'01'), ('device/hardware-key/v1', X'" + key + "');";
}

TEST(PresenceCores, ProfilesFollowTheConversationAndLockChangesBeaconAtOnce) {
  if (!in_own_namespace()) GTEST_SKIP() << "needs a network namespace of its own";
  Core phone, desktop;
  protocol::DeviceId ids[2];
  ASSERT_EQ(testing::seed_pair(phone.dir.path(), desktop.dir.path(), ids), "");
  ASSERT_EQ(cli(phone.dir.db(), profile_records("Phone", "5a")), "");
  ASSERT_EQ(cli(desktop.dir.db(), profile_records("Desk", "a5")), "");
  auto host = std::make_shared<LockHost>();
  for (auto* c : {&phone, &desktop}) {
    c->start();
    if (c == &desktop) core::install_session_lock_host(*c->handle, host);
    c->send(core::cmd::Initialize{});
  }
  ASSERT_TRUE(testing::until_established(phone, desktop, 60s, 100));
  const protocol::DeviceId phone_id = ids[0];
  // The phone's reach in the desktop's last published view, when it names the phone.
  auto phone_reach = [&]() -> std::optional<shared::PeerReach> {
    auto views = desktop.all<core::events::ReachabilitySnapshot>();
    for (auto it = views.rbegin(); it != views.rend(); ++it)
      for (const auto& peer : it->peers)
        if (peer.device_id == phone_id) return peer.reach;
    return std::nullopt;
  };
  auto on_a_path = [](std::optional<shared::PeerReach> reach) {
    return reach && static_cast<uint8_t>(*reach) <= static_cast<uint8_t>(shared::PeerReach::Relayed);
  };
  EXPECT_TRUE(testing::run_both(phone, desktop, 60s, [&] { return on_a_path(phone_reach()); }))
      << (phone_reach() ? std::string(shared::peer_reach_name(*phone_reach())) : "none") << desktop.errors();

  // Each store learns the other's label from its profile.
  auto label_of = [](Core& c) { return cli(c.dir.db(), "SELECT device_label FROM trusted_devices;"); };
  int polls = 0;
  EXPECT_TRUE(testing::run_both(phone, desktop, 30s, [&] {
    return ++polls % 25 == 0 && label_of(phone) == "Desk\n" && label_of(desktop) == "Phone\n";
  })) << label_of(phone) << label_of(desktop) << phone.errors() << desktop.errors();

  // The desktop's power readings and its UI in the background, then its session locked and
  // unlocked: each change reaches the phone's store as the desktop's presence (stored as the
  // message's numbers: 3 locked, 4 background) long before the two-minute round of beacons. The
  // lock host's watch is taken with the transport's signals, which the service looks for every
  // 30 s until the transport runs, so the first change may wait for that.
  desktop.send(core::cmd::SetAppForeground{false});
  desktop.send(core::cmd::SetDevicePower{55, true, false});
  ASSERT_TRUE(testing::run_both(phone, desktop, 10s, [&] {
    return !desktop.all<core::events::DeviceProfileChanged>().empty();
  })) << desktop.errors();
  auto presence = [&] {
    return cli(phone.dir.db(), "SELECT presence_state, presence_battery, presence_charging FROM trusted_devices;");
  };
  for (bool locked : {true, false}) {
    host->set_locked(locked);
    const std::string expected = locked ? "3|55|1\n" : "4|55|1\n";
    polls = 0;
    EXPECT_TRUE(testing::run_both(phone, desktop, locked ? 45s : 20s,
                                  [&] { return ++polls % 25 == 0 && presence() == expected; }))
        << locked << " " << presence() << phone.errors() << desktop.errors();
  }

  // The phone stops: the desktop's view follows the lost connection without a command. The kernel
  // publishes the view only right after a trusted-device list; none came before this one, so it
  // is the presence service's.
  const size_t listings = desktop.all<core::events::TrustedDevicesSnapshot>().size();
  size_t listings_then = 0;
  phone.send(core::cmd::Shutdown{});
  EXPECT_TRUE(testing::run_both(phone, desktop, 60s, [&] {
    if (phone.all<core::events::Stopped>().empty() || on_a_path(phone_reach())) return false;
    listings_then = desktop.all<core::events::TrustedDevicesSnapshot>().size();
    return true;
  })) << (phone_reach() ? std::string(shared::peer_reach_name(*phone_reach())) : "none") << desktop.errors();
  EXPECT_EQ(listings_then, listings);
  desktop.send(core::cmd::Shutdown{});
  (void)testing::run_all({&desktop}, 30s, [&] { return !desktop.all<core::events::Stopped>().empty(); });
}

}  // namespace
}  // namespace korvane::kernel
