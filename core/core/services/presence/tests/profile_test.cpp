// Device profiles sealed by one device's messaging worker for its direct conversation and opened by
// the peer's: nothing without a stored profile, the targets decide who gets one, the profile
// carries the stored label, platform and key with every capability, the relay permission and, for
// a round peer only, the LAN endpoints, and the peer's check accepts it.
#include "../../transfer/tests/worker_peer.hpp"

#include <korvane/mls/continuity.hpp>
#include <korvane/presence/profile.hpp>
#include <korvane/storage/worker.hpp>

namespace korvane::presence {
namespace {

using mls_testing::wall_ms;
namespace rq = storage::request;

using transfer_testing::components_of;
using transfer_testing::queued;

// The profile the peer's worker opens from one envelope, if any.
asio::awaitable<std::optional<protocol::DeviceProfile>> opened(mls_testing::Pair& p, const base::Bytes& envelope) {
  mls_service::ReceiveContinuity in{envelope, wall_ms(), p.a.id, 0, false};
  auto got = co_await mls_service::receive_continuity(p.b.h(), in);
  const auto* applied = got ? std::get_if<mls_service::continuity::Applied>(&*got) : nullptr;
  const auto* profile = applied ? std::get_if<protocol::DeviceProfile>(&applied->content) : nullptr;
  co_return profile ? std::optional<protocol::DeviceProfile>(*profile) : std::nullopt;
}

TEST(PresenceProfile, SentToTheTargetsWithTheLanEndpointsForRoundPeersOnly) {
  mls_testing::Pair p;
  async::broadcast::Sender<core::CoreEvent> tx{async::broadcast::channel<core::CoreEvent>(16).first};
  async::broadcast::Receiver<core::CoreEvent> rx{tx.subscribe()};
  const core_events::EventSender events(tx);
  mls_testing::run([&]() -> asio::awaitable<void> {
    co_await p.start();
    auto io = co_await asio::this_coro::executor;
    const auto a = components_of(p.a, io);
    base::Uuid conversation = co_await mls_testing::establish(p);
    (void)co_await queued(p.a);
    (void)co_await queued(p.b);
    const std::vector<std::pair<DeviceId, base::Uuid>> peers{{p.b.id, conversation}};
    const std::set<DeviceId> round{p.b.id}, no_round;
    const std::optional<std::set<DeviceId>> every, only_a{std::set<DeviceId>{p.a.id}};
    const ProfileInputs inputs{{protocol::SocketAddress{protocol::IpAddress::v4_of(192, 168, 1, 20), 45817, 0}}, true};
    const uint64_t now = uint64_t(wall_ms());

    // No stored profile: nothing is sent and nothing reported.
    auto reached = co_await send_profiles(a, events, peers, every, round, inputs, now);
    EXPECT_TRUE(reached.empty());
    std::array<uint8_t, 32> key{};
    key.fill(5);
    auto saved = co_await storage_owner::request<void>(*p.a.owner, [&](auto reply) {
      return rq::Network{rq::SaveDeviceDefaults{"desk", uint8_t(protocol::DevicePlatform::Linux), key, std::move(reply)}};
    });
    EXPECT_TRUE(saved);

    // Targets that leave the peer out, or a clock at the end of time: nothing is sealed.
    reached = co_await send_profiles(a, events, peers, only_a, round, inputs, now);
    EXPECT_TRUE(reached.empty());
    const uint64_t end_of_time = UINT64_MAX - kProfileLifetimeMs + 1;
    reached = co_await send_profiles(a, events, peers, every, round, inputs, end_of_time);
    EXPECT_TRUE(reached.empty());
    EXPECT_TRUE((co_await queued(p.a)).empty());

    // A round peer gets the endpoints, another peer none.
    for (bool is_round : {true, false}) {
      const std::set<DeviceId>& rounds = is_round ? round : no_round;
      reached = co_await send_profiles(a, events, peers, every, rounds, inputs, now);
      EXPECT_EQ(reached, std::vector<DeviceId>{p.b.id});
      auto envelopes = co_await queued(p.a);
      EXPECT_EQ(envelopes.size(), 1u);
      if (envelopes.size() != 1) co_return;
      auto profile = co_await opened(p, envelopes[0]);
      EXPECT_TRUE(profile);
      if (!profile) co_return;
      EXPECT_EQ(protocol::validate_device_profile(*profile), protocol::ProfileCheck::valid);
      EXPECT_EQ(profile->origin, p.a.id);
      EXPECT_EQ(profile->label, "desk");
      EXPECT_EQ(profile->platform, protocol::DevicePlatform::Linux);
      EXPECT_EQ(profile->hardware_key, key);
      EXPECT_EQ(profile->created_at_ms, now);
      EXPECT_EQ(profile->expires_at_ms, now + kProfileLifetimeMs);
      EXPECT_EQ(profile->understood.size(), 19u);
      EXPECT_TRUE(profile->relay_reachable);
      EXPECT_FALSE(profile->tailnet_address);
      if (is_round)
        EXPECT_EQ(profile->lan_endpoints, inputs.lan_endpoints);
      else
        EXPECT_TRUE(profile->lan_endpoints.empty());
    }
    EXPECT_FALSE(rx.try_recv()) << "nothing to report on the way";
    co_await p.stop();
  }());
}

}  // namespace
}  // namespace korvane::presence
