// Shared state: views from the store and the transport, with fakes of both.
#include <korvane/core/service_helpers.hpp>
#include <korvane/core/shared.hpp>

#include "fakes.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

using namespace std::chrono_literals;
using core::CoreErrorCode;
using storage_owner::StoredTrustedDevice;
using testing::device;
using testing::key;

StoredTrustedDevice stored(uint8_t n) {
  StoredTrustedDevice d;
  d.device_id = device(n);
  d.identity_public_key = key(n);
  d.contact_id[0] = n;
  d.paired_at_ms = 1000 + n;
  d.device_label = "phone " + std::to_string(n);
  d.device_platform = 2;
  return d;
}

storage_owner::NetworkMember member(uint8_t n, uint64_t expires) { return {shared::peer_id_text(key(n)), "m", expires}; }

TEST(SharedState, PeerFromStoredDeviceSplitsGrantsByDirection) {
  auto d = stored(4);
  d.grants = {{0, 3}, {1, 10}, {0, 1}, {2, 5}};
  auto s = shared::peer_from_stored_device(d);
  using protocol::Capability;
  EXPECT_EQ(s.inbound_capabilities, (std::vector<Capability>{Capability::send_file, Capability::message}));
  EXPECT_EQ(s.outbound_capabilities, (std::vector<Capability>{Capability::clipboard, Capability::terminal}));
  EXPECT_EQ(s.device_label, "phone 4");
  EXPECT_EQ(s.device_id, device(4));
  EXPECT_EQ(s.paired_at_ms, 1004u);
  EXPECT_EQ(s.contact_id[0], 4);
  EXPECT_EQ(s.device_platform, 2);
}

TEST(SharedState, RecipientKeysAndWallClock) {
  wire::Recipient r;
  r.device = device(7);
  auto k = shared::encode_recipient_key(r);
  ASSERT_EQ(k.size(), 35u);
  EXPECT_EQ(k[0], 0x01);
  EXPECT_EQ(k[34], 7);
  r.kind = wire::Recipient::Kind::conversation;
  r.id[15] = 0xEE;
  k = shared::encode_recipient_key(r);
  ASSERT_EQ(k.size(), 17u);
  EXPECT_EQ(k[0], 0x02);
  EXPECT_EQ(k[16], 0xEE);
  r.kind = wire::Recipient::Kind::group;
  EXPECT_EQ(shared::encode_recipient_key(r)[0], 0x03);

  base::FakeClock clock(-5);
  EXPECT_EQ(shared::now_unix_ms(clock), 0u);
  clock.set_wall_ms(1'700'000'000'123);
  EXPECT_EQ(shared::now_unix_ms(clock), 1'700'000'000'123u);
}

TEST(NetworkView, MembershipWithGraceAndWithoutAccount) {
  base::FakeClock clock(10'000'000);
  const uint64_t now = 10'000'000;
  testing::FakeStorage s;
  storage_owner::TrustedDeviceList all;
  for (uint8_t n : {1, 2, 3, 4}) all.devices.push_back(stored(n));
  s.all = all;
  storage_owner::NetworkMembers m;
  m.members = {member(1, now + 1000), member(2, now - 4 * 60'000), member(3, now - 6 * 60'000)};
  s.members = std::optional(m);

  // No account: empty view, whatever the members say.
  auto v = testing::run(shared::load_network_view(s, clock));
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->empty());

  s.account = std::optional(storage_owner::NetworkAccount{});
  v = testing::run(shared::load_network_view(s, clock));
  ASSERT_TRUE(v);
  ASSERT_EQ(v->size(), 2u);  // device 2 expired 4 minutes ago still counts; 3 and 4 do not
  EXPECT_EQ((*v)[0], (shared::NetworkPeer{key(1), device(1)}));
  EXPECT_EQ((*v)[1].device, device(2));

  // collect_peer_ids has no grace period.
  auto ids = shared::collect_peer_ids(*testing::run(shared::trusted_identity_keys(s)), std::optional(m), now);
  EXPECT_EQ(ids, (std::set<wire::DeviceId>{device(1)}));
  EXPECT_TRUE(shared::collect_peer_ids(*v, std::nullopt, now).empty());

  // A failed members request counts as none; a failed device listing is returned converted.
  s.members = base::unexpected(storage_owner::StorageFailure{4});
  v = testing::run(shared::load_network_view(s, clock));
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->empty());
  s.all = base::unexpected(storage_owner::StorageFailure{1});
  v = testing::run(shared::load_network_view(s, clock));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), CoreErrorCode::timeout);
}

TEST(NetworkView, RefreshTransportPeers) {
  base::FakeClock clock;
  auto storage = std::make_shared<testing::FakeStorage>();
  auto transport = std::make_shared<testing::FakeTransport>();
  storage_owner::TrustedDeviceList all;
  all.devices.push_back(stored(1));
  storage->all = all;
  core::CoreContext ctx;

  auto r = testing::run(shared::refresh_transport_peers(ctx, clock));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CoreErrorCode::not_initialized);

  ctx.storage = storage;
  ctx.transport = transport;
  // Without an account the transport gets an empty peer table.
  r = testing::run(shared::refresh_transport_peers(ctx, clock));
  ASSERT_TRUE(r);
  ASSERT_EQ(transport->tables.size(), 1u);
  EXPECT_TRUE(transport->tables[0].entries.empty());

  storage->account = std::optional(storage_owner::NetworkAccount{});
  storage_owner::NetworkMembers m;
  m.members = {member(1, static_cast<uint64_t>(clock.now_ms()) + 1)};
  storage->members = std::optional(m);
  r = testing::run(shared::refresh_transport_peers(ctx, clock));
  ASSERT_TRUE(r);
  ASSERT_EQ(transport->tables.back().entries.size(), 1u);
  EXPECT_EQ(transport->tables.back().entries[0].peer_id, shared::peer_id_text(key(1)));

  const std::vector<std::pair<transport::TransportError, CoreErrorCode>> answers = {
      {transport::TransportError::Busy, CoreErrorCode::backpressure},
      {transport::TransportError::Stopped, CoreErrorCode::not_initialized},
      {transport::TransportError::TimedOut, CoreErrorCode::timeout},
      {transport::TransportError::Config, CoreErrorCode::internal},
  };
  for (auto [answer, code] : answers) {
    transport->replace_answer = base::unexpected(answer);
    r = testing::run(shared::refresh_transport_peers(ctx, clock));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), code);
  }
}

TEST(SharedState, LookupsDegradeToNothingKnown) {
  testing::FakeStorage s;
  s.round = base::unexpected(storage_owner::StorageFailure{0});
  EXPECT_TRUE(testing::run(shared::round_peers(s)).empty());
  s.round = std::vector<wire::DeviceId>{device(2), device(1), device(2)};
  EXPECT_EQ(testing::run(shared::round_peers(s)), (std::set<wire::DeviceId>{device(1), device(2)}));
  s.fail_tailnet = storage_owner::StorageFailure{3};
  EXPECT_FALSE(testing::run(shared::peer_tailnet_address(s, device(1))));

  core::CoreContext ctx;
  EXPECT_TRUE(testing::run(shared::connected_peer_paths(ctx)).empty());
  EXPECT_FALSE(testing::run(shared::peer_is_relayed(ctx, device(1))));
  auto t = std::make_shared<testing::FakeTransport>();
  ctx.transport = t;
  t->connections = std::vector<transport::ConnectionInfo>{{device(1), transport::PathKind::Relayed},
                                                          {device(2), transport::PathKind::Direct}};
  EXPECT_TRUE(testing::run(shared::peer_is_relayed(ctx, device(1))));
  EXPECT_FALSE(testing::run(shared::peer_is_relayed(ctx, device(2))));
  EXPECT_FALSE(testing::run(shared::peer_is_relayed(ctx, device(3))));
  EXPECT_EQ(testing::run(shared::connected_peer_paths(ctx)).size(), 2u);
  t->connections = base::unexpected(transport::TransportError::Failed);
  EXPECT_FALSE(testing::run(shared::peer_is_relayed(ctx, device(1))));
  EXPECT_TRUE(testing::run(shared::connected_peer_paths(ctx)).empty());
}

TEST(SharedState, PeerConversationsKeepEstablishedOnesAndStopAtAFailure) {
  testing::FakeStorage s;
  storage_owner::TrustedDeviceList active;
  for (uint8_t n : {1, 2, 3, 4}) active.devices.push_back(stored(n));
  s.active = active;
  storage_owner::StoredConversation established{{}, 1};
  established.conversation_id[0] = 0xC1;
  s.conversations.insert_or_assign(device(1), std::optional(established));
  s.conversations.insert_or_assign(device(2), std::optional(storage_owner::StoredConversation{{}, 0}));  // still being set up
  s.conversations.insert_or_assign(device(4), std::optional(storage_owner::StoredConversation{{}, 2}));  // closed
  auto r = testing::run(shared::peer_conversations(s));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].first, device(1));
  EXPECT_EQ((*r)[0].second[0], 0xC1);

  s.conversations.insert_or_assign(device(3), base::unexpected(storage_owner::StorageFailure{6}));
  int before = s.requests;
  r = testing::run(shared::peer_conversations(s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CoreErrorCode::vault_unavailable);
  EXPECT_EQ(s.requests - before, 4);  // the listing and devices 1 to 3; device 4 is not asked
}

TEST(Reachability, DecisionTable) {
  using shared::PeerReach;
  using transport::PathKind;
  struct Case {
    const char* name;
    shared::ReachFacts facts;
    PeerReach reach;
  };
  const Case cases[] = {
      {"live relayed path", {PathKind::Relayed, true, true, true, true, true, true}, PeerReach::Relayed},
      {"live local path", {PathKind::LocalNetwork}, PeerReach::LocalNetwork},
      {"live tailnet path", {PathKind::Tailnet}, PeerReach::Tailnet},
      {"live direct path", {PathKind::Direct}, PeerReach::Direct},
      {"dialling whatever else", {std::nullopt, true, true, true, true, true, true}, PeerReach::Connecting},
      {"plain peer without address", {}, PeerReach::LocalOnly},
      {"plain peer with address, no tailnet here", {std::nullopt, false, false, false, true, false, true},
       PeerReach::NoTailnetHere},
      {"plain peer with address, tailnet here", {std::nullopt, false, false, false, true, true, false},
       PeerReach::Unreachable},
      {"relay peer without account", {std::nullopt, false, true, false, false, false, false}, PeerReach::NoNetworkHere},
      {"member with account", {std::nullopt, false, false, true, false, false, true}, PeerReach::Unreachable},
  };
  for (const auto& c : cases) EXPECT_EQ(shared::decide_reach(c.facts), c.reach) << c.name;
  EXPECT_EQ(shared::peer_reach_name(PeerReach::NoTailnetHere), "NoTailnetHere");
}

TEST(Reachability, PresenceFreshForTenMinutes) {
  const uint64_t now = 50'000'000;
  EXPECT_TRUE(shared::presence_fresh(now - 600'000, now));
  EXPECT_FALSE(shared::presence_fresh(now - 600'001, now));
  EXPECT_TRUE(shared::presence_fresh(now + 5, now));
}

TEST(ServiceHelpers, OverlayAddressSelection) {
  auto a = [](const char* text) { return asio::ip::make_address(text); };
  using service::InterfaceAddress;
  struct Case {
    const char* name;
    std::vector<InterfaceAddress> list;
    std::optional<const char*> result;
  };
  const Case cases[] = {
      {"IPv4 wins over an earlier IPv6",
       {{"tun0", a("fd7a:115c:a1e0::5")}, {"tailscale0", a("100.101.102.103")}}, "100.101.102.103"},
      {"IPv6 alone", {{"tun0", a("fd7a:115c:a1e0::5")}}, "fd7a:115c:a1e0::5"},
      {"outside 100.64.0.0/10", {{"tailscale0", a("100.128.0.1")}}, std::nullopt},
      {"wrong interface", {{"eth0", a("100.101.102.103")}}, std::nullopt},
      {"exact Tailscale name", {{"Tailscale", a("100.64.0.1")}}, "100.64.0.1"},
      {"tailscale1 is not a name that matches", {{"tailscale1", a("100.64.0.1")}}, std::nullopt},
      {"short name never matches the prefix", {{"tu", a("100.64.0.1")}}, std::nullopt},
      {"IPv6 outside the /48", {{"tun1", a("fd7a:115c:a1e1::5")}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = service::select_overlay_address(c.list);
    if (!c.result) {
      EXPECT_FALSE(r) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(*r, a(*c.result)) << c.name;
    }
  }
}

class CountingRandom final : public base::RandomSource {
 public:
  base::Result<void, base::RandomError> fill(std::span<uint8_t> out) override {
    for (auto& b : out) b = n_++;
    return {};
  }

 private:
  uint8_t n_ = 0;
};

TEST(ServiceHelpers, NewCapabilityUpdate) {
  base::FakeClock clock(1'700'000'000'000);
  CountingRandom random;
  capabilities::CapabilityChange change;
  change.conversation_id.fill(9);
  change.grantee = device(2);
  change.capability = protocol::Capability::lock;
  change.action = protocol::CapabilityAction::revoke;
  auto u = capabilities::new_update(change, device(1), 7, clock, random);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->revision, 8u);
  EXPECT_EQ(u->created_at_ms, 1'700'000'000'000u);
  EXPECT_EQ(u->expires_at_ms - u->created_at_ms, 604'800'000u);
  EXPECT_EQ(u->conversation_id, change.conversation_id);
  EXPECT_EQ(u->grantee, device(2));
  EXPECT_EQ(u->grantor, device(1));
  EXPECT_EQ(u->capability, protocol::Capability::lock);
  EXPECT_EQ(u->action, protocol::CapabilityAction::revoke);
  EXPECT_EQ(u->update_id[6] >> 4, 4);  // version 4
  EXPECT_EQ(u->update_id[8] >> 6, 2);  // RFC 4122 variant

  // The refusals: the revision exhausted, the clock before the epoch or too late for the expiry
  // to fit, an all-zero conversation, the grantor as grantee.
  constexpr int64_t last_fit = INT64_MAX - 604'800'000;
  struct Case {
    const char* name;
    uint64_t revision;
    int64_t wall;
    bool zero_conversation;
    wire::DeviceId grantor;
    bool built;
  };
  const Case cases[] = {
      {"revision exhausted", UINT64_MAX, 1'700'000'000'000, false, device(1), false},
      {"last revision", UINT64_MAX - 1, 1'700'000'000'000, false, device(1), true},
      {"before the epoch", 7, -1, false, device(1), false},
      {"at the epoch", 7, 0, false, device(1), false},
      {"expiry just fits", 7, last_fit, false, device(1), true},
      {"expiry overflows", 7, last_fit + 1, false, device(1), false},
      {"all-zero conversation", 7, 1'700'000'000'000, true, device(1), false},
      {"grantor is the grantee", 7, 1'700'000'000'000, false, device(2), false},
  };
  for (const auto& c : cases) {
    clock.set_wall_ms(c.wall);
    auto changed = change;
    if (c.zero_conversation) changed.conversation_id = {};
    EXPECT_EQ(capabilities::new_update(changed, c.grantor, c.revision, clock, random).has_value(), c.built) << c.name;
  }
}

}  // namespace
}  // namespace korvane
