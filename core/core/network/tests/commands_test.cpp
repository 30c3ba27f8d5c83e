// The account device commands (removal outcomes, circle notices, pending removals, local
// forgetting) and the relay and network paths handed to the transport.
#include "fixture.hpp"

#include <async/time.hpp>

namespace korvane::network::testing {
namespace {

using namespace std::chrono_literals;
using R = AccountRefusalReason;

// A refusal the server itself sent: the error sits inside an answer, so a Response built from it
// holds a value. A failed transport is the other case and is written as
// base::unexpected(tq::TransportError).
pb::AccountResponse error_answer(pb::AccountErrorCode c) { return {pb::AccountResponse::Error{c}}; }

// Answers list_devices with an empty list and remove_device with `removal`.
std::function<Response(const pb::AccountRequest&)> answering(Response removal) {
  return [removal](const pb::AccountRequest& r) {
    if (op_of(r) == "list_devices") return Response(pb::AccountResponse{pb::AccountResponse::Devices{}});
    return removal;
  };
}

TEST(RemoveAccountEntry, OutcomesAndTheListAfterwards) {
  struct Case {
    const char* name;
    Response removal;
    std::vector<std::string> order;
    std::vector<R> refusals;
  };
  // A fresh list follows the removal in each case. Forbidden is reported as suspended, and so is a
  // well-formed answer of the wrong kind, here a device list in reply to a removal. not_found
  // counts as done, since the entry is gone either way.
  std::vector<Case> cases = {
      {"done", pb::AccountResponse{pb::AccountResponse::Done{}}, {"devices"}, {}},
      {"already gone", error_answer(pb::AccountErrorCode::not_found), {"devices"}, {}},
      {"refused", error_answer(pb::AccountErrorCode::forbidden), {"refused", "devices"}, {R::suspended}},
      {"odd answer", pb::AccountResponse{pb::AccountResponse::Devices{}}, {"refused", "devices"}, {R::suspended}},
      {"unreachable", base::unexpected(tq::TransportError::Failed), {"refused", "devices"}, {R::unreachable}},
  };
  Device phone = make_device("phone");
  for (const auto& c : cases) {
    Bench b;
    b.transport.answer = answering(c.removal);
    b.run(remove_account_entry(b.ctx, phone.peer()));
    EXPECT_EQ(b.events.got.order, c.order) << c.name;
    EXPECT_EQ(b.events.got.refusals, c.refusals) << c.name;
    ASSERT_EQ(b.transport.requests.size(), 2u) << c.name;
    EXPECT_EQ(std::get<pb::AccountRequest::RemoveDevice>(b.transport.requests[0].value).peer, phone.peer());
  }
  Bench b;
  b.run(remove_account_entry(b.ctx, "not base58 0OIl"));
  EXPECT_EQ(b.events.got.errors, std::vector<CoreErrorCode>{CoreErrorCode::invalid_input});
  EXPECT_TRUE(b.transport.requests.empty());
  b.ctx.transport = nullptr;
  b.run(remove_account_entry(b.ctx, phone.peer()));
  EXPECT_EQ(b.events.got.refusals, std::vector<R>{R::not_configured});
}

// Runs remove_account_device with hooks that record their calls. The hooks read `circle` and
// `speaker` when they are called, so a test may change both after SetUp, up to the call of
// remove().
class RemoveDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    b.trusted.devices = {gone, stays1, stays2};
    hooks.circle_removal_on = [this] { return circle; };
    // A coroutine lambda reaches its captures through the closure object, so that object must
    // outlive the coroutine; `hooks` is a member and does. The device is recorded but stays in
    // b.trusted, so a second removal finds it again.
    hooks.forget_device = [this](DeviceId d) -> asio::awaitable<std::optional<std::string>> {
      forgotten.push_back(d);
      co_return speaker;
    };
    hooks.drop_speaker_link = [this](std::string a) { dropped.push_back(std::move(a)); };
  }
  void remove(DeviceId d) { b.run(remove_account_device(b.ctx, hooks, d)); }

  Bench b;
  Device gone = make_device("gone");
  Device stays1 = make_device("one");
  Device stays2 = make_device("two");
  DeviceCommandHooks hooks;
  bool circle = true;
  std::optional<std::string> speaker;
  std::vector<DeviceId> forgotten;
  std::vector<std::string> dropped;
};

TEST_F(RemoveDevice, DoneForgetsAndNotifiesTheOthers) {
  speaker = "AA:BB:CC:DD:EE:FF";
  remove(gone.id());
  EXPECT_TRUE(b.events.got.order.empty());
  EXPECT_EQ(forgotten, std::vector<DeviceId>{gone.id()});
  EXPECT_EQ(dropped, std::vector<std::string>{"AA:BB:CC:DD:EE:FF"});
  // 604'800'000 ms is 7 * 24 * 3'600'000, seven days. The fake clock stands still during the
  // removal, so the deadline can be compared exactly.
  uint64_t deadline = b.now() + 604'800'000;
  auto intro = b.intro();
  // One notice for each trusted device that stays, in the order of the trusted list, and none
  // addressed to the removed device.
  EXPECT_EQ(intro.removal_notices, (std::vector<storage::CircleIntroductions::RemovalNotice>{
                                       {protocol::device_id_text(stays1.id()), gone.peer(), deadline, 1},
                                       {protocol::device_id_text(stays2.id()), gone.peer(), deadline, 1}}));
  EXPECT_TRUE(intro.removed_peers.empty()) << "the server was reached";
}

TEST_F(RemoveDevice, UnreachableWithCircleRemovalOnKeepsThePeerOnce) {
  b.transport.answer = [](const pb::AccountRequest&) { return Response(base::unexpected(tq::TransportError::TimedOut)); };
  remove(gone.id());
  remove(gone.id());
  EXPECT_TRUE(b.events.got.order.empty());
  EXPECT_EQ(forgotten.size(), 2u);
  auto intro = b.intro();
  EXPECT_EQ(intro.removed_peers, std::vector<std::string>{gone.peer()});
  // Notices are not merged the way removed peers are: two removals times two recipients make 4.
  EXPECT_EQ(intro.removal_notices.size(), 4u);
}

TEST_F(RemoveDevice, UnreachableWithCircleRemovalOffOrRefusedKeepsTheDevice) {
  struct Case {
    const char* name;
    bool circle;
    Response answer;
    R reason;
  };
  // The switch matters when no answer came. With it off, both transport failures keep the device,
  // Config being told apart as not_configured. A refusal from the server keeps the device even
  // with the switch on.
  std::vector<Case> cases = {
      {"unreachable, switch off", false, base::unexpected(tq::TransportError::Failed), R::unreachable},
      {"no account server, switch off", false, base::unexpected(tq::TransportError::Config), R::not_configured},
      {"refused, switch on", true, error_answer(pb::AccountErrorCode::removed), R::removed},
      {"rate limited, switch on", true, error_answer(pb::AccountErrorCode::rate_limited), R::rate_limited},
  };
  for (const auto& c : cases) {
    circle = c.circle;
    // The cases share one Bench, so the recorded events are cleared. `forgotten` and the store are
    // not, and finding them empty covers the earlier cases as well.
    b.events.got = {};
    b.transport.answer = [&](const pb::AccountRequest&) { return c.answer; };
    remove(gone.id());
    EXPECT_EQ(b.events.got.refusals, std::vector<R>{c.reason}) << c.name;
    EXPECT_TRUE(forgotten.empty()) << c.name;
    EXPECT_EQ(b.intro(), storage::CircleIntroductions{}) << c.name;
  }
}

TEST_F(RemoveDevice, UnknownDeviceAndMissingTransport) {
  Device stranger = make_device("stranger");
  remove(stranger.id());
  EXPECT_EQ(b.events.got.errors, std::vector<CoreErrorCode>{CoreErrorCode::invalid_input});
  b.trusted.failing = true;
  remove(gone.id());
  EXPECT_EQ(b.events.got.errors.size(), 2u);
  EXPECT_TRUE(b.transport.requests.empty());
  // `failing` is still set, so the missing transport is reported even though the trusted list
  // cannot be read.
  b.ctx.transport = nullptr;
  remove(gone.id());
  EXPECT_EQ(b.events.got.refusals, std::vector<R>{R::not_configured});
  EXPECT_TRUE(forgotten.empty());
}

TEST_F(RemoveDevice, AtMostSixtyFourNoticesDroppingTheOldest) {
  Device third = make_device("three");
  b.trusted.devices.push_back(third);
  storage::CircleIntroductions intro;
  for (int i = 0; i < 64; ++i) intro.removal_notices.push_back({"r" + std::to_string(i), "p", b.now() + kDay, 1});
  b.save(intro);
  remove(gone.id());
  auto after = b.intro().removal_notices;
  // 64 stored plus 3 new notices make 67, so r0, r1 and r2 go. r3 moves to index 0, r63 to 60, and
  // the new ones take 61 to 63.
  ASSERT_EQ(after.size(), 64u);
  EXPECT_EQ(after[0].recipient, "r3");
  EXPECT_EQ(after[60].recipient, "r63");
  EXPECT_EQ(after[63].recipient, protocol::device_id_text(third.id()));
}

// ---- relay ----

Resolver answering(std::vector<std::string> texts) {
  return [texts](std::string) -> asio::awaitable<std::vector<asio::ip::address>> {
    std::vector<asio::ip::address> out;
    for (const auto& t : texts) out.push_back(asio::ip::make_address(t));
    co_return out;
  };
}

Resolver never_answering() {
  return [](std::string) -> asio::awaitable<std::vector<asio::ip::address>> {
    // Sleeps in real time far beyond the resolver limit, so the caller has to give up by itself;
    // the fake clock cannot shorten it.
    co_await async::sleep_for(std::chrono::hours(1));
    co_return std::vector<asio::ip::address>{};
  };
}

// Empty both for no relay and for a relay without addresses; a test that must tell them apart
// looks at the optional itself.
std::vector<std::string> texts(const std::optional<tq::RelayConfig>& c) {
  std::vector<std::string> out;
  if (c)
    for (const auto& a : c->addresses) out.push_back(a.to_string());
  return out;
}

class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    // Peer, host name, then the IPv4 and IPv6 fallbacks. The fallbacks differ from the addresses
    // the test resolvers give, so an expected address shows which of the two it came from.
    b.shared().relay.settings = {relay.peer(), "relay.test", "192.0.2.7", "2001:db8::7"};
  }
  Bench b;
  Device relay = make_device("relay");
};

TEST_F(Relay, ResolvedAddressesOnPort443WithoutDuplicates) {
  b.shared().relay.resolver = answering({"10.1.2.3", "10.1.2.3", "fd00::5"});
  b.run(default_relay(b.shared(), b.ctx));
  ASSERT_EQ(b.transport.relays.size(), 1u);
  EXPECT_EQ(texts(b.transport.relays[0]),
            (std::vector<std::string>{"/ip4/10.1.2.3/udp/443/quic-v1", "/ip6/fd00::5/udp/443/quic-v1"}));
  EXPECT_EQ(b.transport.relays[0]->peer.to_string(), relay.peer());
  EXPECT_TRUE(b.shared().relay_configured);

  // Once an hour at most.
  b.advance(3'599'000ms);
  b.run(default_relay(b.shared(), b.ctx));
  EXPECT_EQ(b.transport.relays.size(), 1u);
  b.advance(1'000ms);
  // 3'599'000 + 1'000 ms is exactly one hour, and that already counts as due.
  b.run(default_relay(b.shared(), b.ctx));
  EXPECT_EQ(b.transport.relays.size(), 2u);
}

TEST_F(Relay, ASilentResolverIsCutAfterFiveSeconds) {
  b.shared().relay.resolver = never_answering();
  // Measured with the real clock, as the cut does not wait for the fake one to be advanced; the
  // test therefore takes about five seconds.
  auto start = std::chrono::steady_clock::now();
  b.run(default_relay(b.shared(), b.ctx));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 7s);
  ASSERT_EQ(b.transport.relays.size(), 1u);
  EXPECT_EQ(texts(b.transport.relays[0]),
            (std::vector<std::string>{"/ip4/192.0.2.7/udp/443/quic-v1", "/ip6/2001:db8::7/udp/443/quic-v1"}));
}

TEST_F(Relay, FallbacksAndAnUnparsablePeer) {
  b.shared().relay.resolver = answering({});
  // An empty answer leads to the fallbacks just as a silent resolver does. A fallback that does
  // not parse is left out and the other is still used.
  b.shared().relay.settings.ipv4_fallback = "not an address";
  b.run(default_relay(b.shared(), b.ctx));
  EXPECT_EQ(texts(b.transport.relays.at(0)), std::vector<std::string>{"/ip6/2001:db8::7/udp/443/quic-v1"});

  Bench other;
  other.shared().relay.settings = {"no peer", "relay.test", "192.0.2.7", ""};
  other.run(default_relay(other.shared(), other.ctx));
  ASSERT_EQ(other.transport.relays.size(), 1u);
  // The transport is called here too, but is handed no relay, which differs from not being called
  // at all.
  EXPECT_FALSE(other.transport.relays[0]);
  EXPECT_FALSE(other.shared().relay_configured);
}

TEST(SystemResolver, ResolvesLoopbackNames) {
  transport_quic::test::Loop loop;
  auto found = loop.run(system_resolver()("localhost"));
  ASSERT_FALSE(found.empty());
  for (const auto& a : found) EXPECT_TRUE(a.is_loopback()) << a.to_string();
  EXPECT_TRUE(loop.run(system_resolver()("")).empty());
}

TEST(Presence, ForegroundOrAttendedWithinTenSeconds) {
  auto now = std::chrono::steady_clock::time_point(1h);
  EXPECT_TRUE(recent_contact_or_flag(true, std::nullopt, now));
  EXPECT_FALSE(recent_contact_or_flag(false, std::nullopt, now));
  EXPECT_TRUE(recent_contact_or_flag(false, now - 9s, now));
  // The limit is exclusive: 9 s ago counts, 10 s ago does not. A contact later than `now` counts
  // as recent.
  EXPECT_FALSE(recent_contact_or_flag(false, now - 10s, now));
  EXPECT_TRUE(recent_contact_or_flag(false, now + 1s, now));
}

// ---- relay settings and network paths ----

TEST(RelaySettings, AllowedWithAValidAccountAndPeersFromRecordsAndMembers) {
  Bench b;
  Device member = make_device("member");
  Device recorded = make_device("recorded");
  Device other = make_device("other");
  b.trusted.devices = {member, recorded, other};
  // Rows must be written before the storage thread starts, so this store replaces the one in
  // Bench. `member` gets no row, as it qualifies through the account's members.
  Store seeded(kStart, {{recorded.id(), recorded.public_key}, {other.id(), other.public_key}});
  b.ctx.storage = &seeded.owner();
  b.run(apply_relay_settings(b.ctx));
  ASSERT_EQ(b.transport.preferences.size(), 1u);
  EXPECT_EQ(b.transport.preferences[0], std::make_pair(std::vector<DeviceId>{}, false));

  std::string key = "network/relay-peer/v1/" + protocol::device_id_text(recorded.id());
  namespace rq = storage::request;
  ASSERT_TRUE(b.run(storage_owner::request<void>(seeded.owner(), [&](auto reply) {
    return rq::PutRecord{key, base::Bytes{1}, std::move(reply)};
  })));
  ASSERT_TRUE(b.run(storage_owner::save_network_account(seeded.owner(), storage::StoredNetworkAccount{b.now(), "me@example.org"})));
  NetworkMembers m{"acc-1", {{member.peer(), "android", b.now() + kDay}}, b.now(), b.now() + kDay, false};
  ASSERT_TRUE(b.run(storage_owner::save_network_members(seeded.owner(), to_stored(m))));
  b.run(apply_relay_settings(b.ctx));
  ASSERT_EQ(b.transport.preferences.size(), 2u);
  // `recorded` qualifies through its relay-peer record and `member` through the account's list.
  // `other` is trusted and has a row but neither of those, so it is left out.
  EXPECT_EQ(b.transport.preferences[1], std::make_pair(std::vector<DeviceId>{recorded.id(), member.id()}, true));

  b.ctx.transport = nullptr;
  b.run(apply_relay_settings(b.ctx));
  NetworkContext no_store = b.ctx;
  no_store.storage = nullptr;
  EXPECT_FALSE(b.run(relay_allowed(no_store)));
}

std::vector<std::string> peer_texts(const std::vector<p2p::PeerId>& ids) {
  std::vector<std::string> out;
  for (const auto& p : ids) out.push_back(p.to_string());
  return out;
}

TEST(NetworkPaths, PushedWhenChangedOrDueAndKeptOnlyWhenTheReloadIsConfirmed) {
  Bench b;
  Device paired = make_device("paired");
  Device stranger = make_device("stranger");
  b.trusted.devices = {paired};
  b.sign_in();
  uint64_t t0 = b.now();
  // One member of each kind: a trusted device, an untrusted one and this device itself. The
  // untrusted one is pushed to the transport, the trusted one is kept in last_paths->members, and
  // this device appears in neither.
  b.save(NetworkMembers{"acc-1",
                        {{paired.peer(), "linux", t0 + kHour},
                         {stranger.peer(), "android", t0 + kHour},
                         {b.own.peer(), "linux", t0 + kHour}},
                        t0, t0 + 60 * kDay, false});
  b.run(update_transport_paths(b.shared(), b.ctx));
  ASSERT_EQ(b.transport.paths.size(), 1u);
  EXPECT_EQ(peer_texts(b.transport.paths[0]), std::vector<std::string>{stranger.peer()});
  ASSERT_TRUE(b.shared().last_paths);
  EXPECT_EQ(b.shared().last_paths->members, std::vector<std::string>{paired.peer()});
  // The member window of one hour plus 300'000 ms, five minutes: 65 minutes after t0.
  EXPECT_EQ(b.shared().last_paths->deadline_ms, t0 + kHour + 300'000);

  // Nothing changed before the deadline: nothing pushed.
  b.advance(std::chrono::milliseconds(kHour));
  b.run(update_transport_paths(b.shared(), b.ctx));
  EXPECT_EQ(b.transport.paths.size(), 1u);
  // At the deadline the member windows close: the stranger leaves list B, and the paired device
  // leaves list A until the members are 26 hours old.
  b.advance(300'000ms);
  b.run(update_transport_paths(b.shared(), b.ctx));
  ASSERT_EQ(b.transport.paths.size(), 2u);
  EXPECT_TRUE(b.transport.paths[1].empty());
  EXPECT_TRUE(b.shared().last_paths->members.empty());
  EXPECT_EQ(b.shared().last_paths->deadline_ms, t0 + 26 * kHour);

  // Members 27 hours old: a trusted peer is listed in A again, the stranger stays out of B.
  b.advance(std::chrono::milliseconds(26 * kHour - kHour - 300'000 + kHour));
  // The clock stood at t0 + 1 h 5 min; the advance above adds 25 h 55 min, which gives t0 + 27 h.
  b.reload_ok = false;
  b.run(update_transport_paths(b.shared(), b.ctx));
  // The paths reach the transport even when the reload fails. last_paths is held back, so the next
  // call sees the same change again and repeats the push without the clock moving.
  ASSERT_EQ(b.transport.paths.size(), 3u);
  EXPECT_TRUE(b.transport.paths[2].empty());
  EXPECT_TRUE(b.shared().last_paths->members.empty()) << "an unconfirmed reload keeps the last paths";
  b.reload_ok = true;
  b.run(update_transport_paths(b.shared(), b.ctx));
  ASSERT_EQ(b.transport.paths.size(), 4u);
  EXPECT_EQ(b.shared().last_paths->members, std::vector<std::string>{paired.peer()});
  // One reload for each of the four pushes, the failed one included; the call before the deadline
  // asked for none.
  EXPECT_EQ(b.reloads, 4);
}

}  // namespace
}  // namespace korvane::network::testing
