// Beacons sealed by one device's messaging worker for its direct conversation and opened by the
// peer's: the targets decide who gets one, the beacon carries the state and the power readings,
// and a beacon the worker refuses only skips that device.
#include "../../transfer/tests/worker_peer.hpp"

#include <korvane/mls/continuity.hpp>
#include <korvane/presence/beacon.hpp>

namespace korvane::presence {
namespace {

using mls_testing::wall_ms;

using transfer_testing::components_of;
using transfer_testing::queued;

TEST(PresenceBeacon, TheStateFollowsTheLockThenTheForeground) {
  EXPECT_EQ(presence_state(true, true), protocol::PresenceState::Locked);
  EXPECT_EQ(presence_state(true, false), protocol::PresenceState::Locked);
  EXPECT_EQ(presence_state(false, true), protocol::PresenceState::Active);
  EXPECT_EQ(presence_state(false, false), protocol::PresenceState::Background);
}

TEST(PresenceBeacon, ATargetedPeerReceivesTheBeaconAndOthersDoNot) {
  mls_testing::Pair p;
  mls_testing::run([&]() -> asio::awaitable<void> {
    co_await p.start();
    auto io = co_await asio::this_coro::executor;
    const auto a = components_of(p.a, io);
    base::Uuid conversation = co_await mls_testing::establish(p);
    (void)co_await queued(p.a);
    (void)co_await queued(p.b);
    const std::vector<std::pair<DeviceId, base::Uuid>> peers{{p.b.id, conversation}};
    const uint64_t now = uint64_t(wall_ms());
    const std::set<DeviceId> none, only_a{p.a.id}, only_b{p.b.id};
    const PowerState too_full{101, true, false}, power{42, true, std::nullopt};

    // Not among the targets, or no targets at all: nothing is sealed.
    auto reached = co_await send_beacons(a, peers, none, protocol::PresenceState::Active, {}, now);
    EXPECT_TRUE(reached.empty());
    reached = co_await send_beacons(a, peers, only_a, protocol::PresenceState::Active, {}, now);
    EXPECT_TRUE(reached.empty());
    EXPECT_TRUE((co_await queued(p.a)).empty());

    // A battery reading above 100 is refused by the worker: that device is only skipped.
    reached = co_await send_beacons(a, peers, only_b, protocol::PresenceState::Active, too_full, now);
    EXPECT_TRUE(reached.empty());

    reached = co_await send_beacons(a, peers, only_b, protocol::PresenceState::Locked, power, now);
    EXPECT_TRUE(reached.size() == 1 && reached[0] == p.b.id);
    auto envelopes = co_await queued(p.a);
    EXPECT_EQ(envelopes.size(), 1u);
    if (envelopes.size() != 1) co_return;
    mls_service::ReceiveContinuity in{envelopes[0], wall_ms(), p.a.id, 0, false};
    auto got = co_await mls_service::receive_continuity(p.b.h(), in);
    const auto* applied = got ? std::get_if<mls_service::continuity::Applied>(&*got) : nullptr;
    const auto* beacon = applied ? std::get_if<protocol::PresenceBeacon>(&applied->content) : nullptr;
    EXPECT_TRUE(beacon);
    if (beacon)
      EXPECT_EQ(*beacon, (protocol::PresenceBeacon{p.a.id, protocol::PresenceState::Locked, 42, true, std::nullopt, now}));
    co_await p.stop();
  }());
}

}  // namespace
}  // namespace korvane::presence
