// The presence schedule over one device's real store and messaging worker, with the peer's worker
// opening what it sends, on an injected monotonic clock: which tick sends the beacon and the
// profile to whom, connection changes beaconing only the newly connected devices that had no
// beacon queued in the last 30 s (times kept for the devices reached only), the profile following
// only while there are LAN endpoints to advertise, lock changes and the kernel's notices; the
// captured profile read back by protoc as a DeviceProfileV1. Then the wait on the change signals
// over real watches and a fake timer.
#include "../../transfer/tests/worker_peer.hpp"
#include "../../../tests/fakes.hpp"
#include "../../../../storage/tests/test_util.hpp"

#include <korvane/mls/continuity.hpp>
#include <korvane/presence/beacon.hpp>
#include <korvane/presence/schedule.hpp>
#include <korvane/protocol/application_wire.hpp>
#include <korvane/protocol/device_id.hpp>
#include <korvane/storage/worker.hpp>

#include <async/task.hpp>

#include <asio/io_context.hpp>

#include <gtest/gtest.h>

namespace korvane::presence {
namespace {

using namespace std::chrono_literals;
using mls_testing::wall_ms;
using transfer_testing::components_of;
using transfer_testing::queued;
namespace rq = storage::request;

const protocol::SocketAddress kLan{protocol::IpAddress::v4_of(192, 168, 1, 20), 45817, 0};
const protocol::SocketAddress kOtherLan{protocol::IpAddress::v4_of(10, 1, 2, 3), 45817, 0};

// A device with no conversation: the passes never reach it.
DeviceId stranger() {
  DeviceId id{};
  id.fill(0xff);  // after every real device in order
  id[0] = 0x12;
  id[1] = 0x20;
  return id;
}

// Device a's schedule over its real store and worker, for peer b, on a clock the test moves;
// every port call is written to `log` as one line.
struct Scheduled {
  mls_testing::Pair p;
  base::FakeClock clock{1'700'000'000'000};
  async::broadcast::Sender<core::CoreEvent> tx{async::broadcast::channel<core::CoreEvent>(64).first};
  std::vector<std::pair<DeviceId, base::Uuid>> peers;
  std::optional<transfer::Components> a;
  std::optional<Schedule> schedule;
  std::vector<std::string> log;

  // What the ports answer.
  bool relay = false, started = true, locked = false;
  std::vector<protocol::SocketAddress> lan;
  std::set<DeviceId> connected;
  PowerState power;

  std::string name(const DeviceId& d) const { return d == p.b.id ? "b" : d == stranger() ? "c" : "?"; }
  std::string names(const std::set<DeviceId>& ds) const {
    std::string out;
    for (const auto& d : ds) out += " " + name(d);
    return out;
  }

  asio::awaitable<void> start() {
    co_await p.start();
    auto io = co_await asio::this_coro::executor;
    a.emplace(components_of(p.a, io));
    const base::Uuid conversation = co_await mls_testing::establish(p);
    peers = {{p.b.id, conversation}};
    (void)co_await queued(p.a);
    (void)co_await queued(p.b);
    std::array<uint8_t, 32> key{};
    key.fill(5);
    auto saved = co_await storage_owner::request<void>(*p.a.owner, [&](auto reply) {
      return rq::Network{rq::SaveDeviceDefaults{"desk", uint8_t(protocol::DevicePlatform::Linux), key, std::move(reply)}};
    });
    EXPECT_TRUE(saved);

    SchedulePorts ports;
    ports.sync_account = [this](bool exchange) -> asio::awaitable<void> {
      log.push_back(exchange ? "sync exchange" : "sync");
      co_return;
    };
    ports.relay_allowed = [this]() -> asio::awaitable<bool> { co_return relay; };
    ports.started = [this] { return started; };
    ports.lan_endpoints = [this]() -> asio::awaitable<std::vector<protocol::SocketAddress>> { co_return lan; };
    ports.connected = [this]() -> asio::awaitable<std::set<DeviceId>> { co_return connected; };
    ports.publish_reachability = [this]() -> asio::awaitable<void> {
      log.push_back("reachability");
      co_return;
    };
    ports.session_locked = [this] { return locked; };
    ports.beacon = [this](const std::set<DeviceId>& targets, bool lock) -> asio::awaitable<std::vector<DeviceId>> {
      log.push_back("beacon" + names(targets) + (lock ? " locked" : ""));
      co_return co_await send_beacons(*a, peers, targets, presence_state(lock, false), power, uint64_t(wall_ms()));
    };
    ports.profile = [this](const ProfileInputs& inputs,
                           const std::optional<std::set<DeviceId>>& targets) -> asio::awaitable<void> {
      log.push_back("profile" + (targets ? names(*targets) : std::string(" all")) + (inputs.relay_reachable ? " relay" : ""));
      const std::set<DeviceId> round{p.b.id};
      (void)co_await send_profiles(*a, core_events::EventSender(tx), peers, targets, round, inputs,
                                   uint64_t(wall_ms()));
    };
    ports.clock = &clock;
    schedule.emplace(std::move(ports));
  }

  // Stops the workers and lets go of the components, whose executor is the test's.
  asio::awaitable<void> stop() {
    co_await p.stop();
    a.reset();
  }

  // The log since the last call.
  std::vector<std::string> taken() { return std::exchange(log, {}); }

  // What b's worker opens of what a queued since the last call.
  asio::awaitable<std::vector<protocol::ApplicationContent>> received() {
    std::vector<protocol::ApplicationContent> out;
    for (const auto& envelope : co_await queued(p.a)) {
      mls_service::ReceiveContinuity in{envelope, wall_ms(), p.a.id, 0, false};
      auto got = co_await mls_service::receive_continuity(p.b.h(), in);
      const auto* applied = got ? std::get_if<mls_service::continuity::Applied>(&*got) : nullptr;
      EXPECT_TRUE(applied);
      if (applied) out.push_back(applied->content);
    }
    co_return out;
  }
};

using Lines = std::vector<std::string>;

TEST(PresenceSchedule, TicksSendBeaconsAndProfilesOnTheirCounters) {
  Scheduled s;
  mls_testing::run([&]() -> asio::awaitable<void> {
    co_await s.start();
    auto& schedule = *s.schedule;
    s.connected = {s.p.b.id};

    // The first four ticks find nothing to advertise and send no beacon; the fifth beacons.
    for (int i = 0; i < 4; ++i) co_await schedule.tick();
    EXPECT_EQ(s.taken(), Lines(4, "sync"));
    EXPECT_TRUE((co_await s.received()).empty());
    co_await schedule.tick();
    EXPECT_EQ(s.taken(), (Lines{"sync", "beacon b"}));
    auto got = co_await s.received();
    EXPECT_EQ(got.size(), 1u);
    if (got.size() == 1) {
      EXPECT_TRUE(std::holds_alternative<protocol::PresenceBeacon>(got[0]));
    }

    // LAN endpoints alone go to the connected devices, a change of the relay permission to every
    // peer; the inputs are kept, so the next tick sends nothing.
    s.lan = {kLan};
    s.connected = {s.p.b.id, stranger()};
    co_await schedule.tick();
    EXPECT_EQ(s.taken(), (Lines{"sync", "profile b c"}));
    s.relay = true;
    co_await schedule.tick();
    EXPECT_EQ(s.taken(), (Lines{"sync", "profile all relay"}));
    EXPECT_EQ(schedule.last_profile(), (ProfileInputs{{kLan}, true}));
    co_await schedule.tick();
    EXPECT_EQ(s.taken(), Lines{"sync"});
    got = co_await s.received();
    EXPECT_EQ(got.size(), 2u);
    for (const auto& content : got) {
      const auto* profile = std::get_if<protocol::DeviceProfile>(&content);
      EXPECT_TRUE(profile && protocol::validate_device_profile(*profile) == protocol::ProfileCheck::valid);
    }

    // Before the kernel has started nothing is compared; the beacon on the ninth tick still goes.
    s.started = false;
    s.relay = false;
    co_await schedule.tick();
    EXPECT_EQ(s.taken(), (Lines{"sync", "beacon b c"}));
    s.started = true;

    // The 721st tick sends the profile to every peer without comparing, and beacons.
    s.connected.clear();
    while (schedule.ticks() < kProfileTicks) co_await schedule.tick();
    s.taken();
    s.connected = {s.p.b.id};
    s.lan = {kOtherLan};
    co_await schedule.tick();
    EXPECT_EQ(s.taken(), (Lines{"sync", "profile all", "beacon b"}));
    EXPECT_EQ(schedule.ticks(), kProfileTicks + 1);
    (void)co_await s.received();
    co_await s.stop();
  }());
}

// The profile encoded as the peer's worker holds it, its DeviceProfileV1 (field 9 of the content)
// read by protoc against the message definitions.
void expect_decoded_by_protoc(const protocol::DeviceProfile& profile, const DeviceId& origin) {
  auto content = application_wire::encode_content(protocol::ApplicationContent{profile});
  ASSERT_TRUE(content);
  ASSERT_GE(content->size(), 3u);
  ASSERT_EQ((*content)[0], 0x4a);  // field 9, length-delimited
  size_t length = 0, at = 1;
  for (int shift = 0; at < content->size(); shift += 7) {
    const uint8_t byte = (*content)[at++];
    length |= size_t(byte & 0x7f) << shift;
    if (!(byte & 0x80)) break;
  }
  ASSERT_EQ(at + length, content->size());
  const std::string profile_bytes(content->begin() + long(at), content->end());
  auto decoded = storage::testing::run_command(
      {KORVANE_PROTOC, "--proto_path=" KORVANE_PROTO_DIR, "--decode=korvane.protocol.v1.DeviceProfileV1",
       "korvane/protocol/v1/content.proto"},
      profile_bytes);
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  const std::string& text = decoded.out;
  const std::vector<std::string> lines{
      "origin_device_id: \"" + protocol::device_id_text(origin) + "\"",
      "label: \"desk\"",
      "platform: DEVICE_PLATFORM_LINUX",
      "created_at_ms: " + std::to_string(profile.created_at_ms),
      "expires_at_ms: " + std::to_string(profile.created_at_ms + kProfileLifetimeMs),
      "relay_reachable: true",
      "lan_endpoints: \"192.168.1.20:45817\"",
      "understood_capabilities: CAPABILITY_MESSAGE\n",
      "understood_capabilities: CAPABILITY_MICROPHONE\n"};
  for (const auto& line : lines) EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  size_t capabilities = 0;
  for (size_t i = text.find("understood_capabilities:"); i != std::string::npos;
       i = text.find("understood_capabilities:", i + 1))
    ++capabilities;
  EXPECT_EQ(capabilities, 19u) << text;
  EXPECT_EQ(text.find("RETIRED"), std::string::npos) << text;
  EXPECT_EQ(text.find("tailnet"), std::string::npos) << text;
}

TEST(PresenceSchedule, ConnectionChangesBeaconNewPeersAtMostEvery30Seconds) {
  Scheduled s;
  mls_testing::run([&]() -> asio::awaitable<void> {
    co_await s.start();
    auto& schedule = *s.schedule;
    const auto b = s.p.b.id;
    auto change = [&](const std::set<DeviceId>& now) -> asio::awaitable<Lines> {
      s.connected = now;
      co_await schedule.connection_change();
      co_return s.taken();
    };
    const Lines reachability{"reachability"};
    const Lines beaconed{"reachability", "beacon b c"};
    const Lines beaconed_and_profiled{"reachability", "beacon b", "profile b relay"};
    const std::set<DeviceId> none, only_b{b}, b_and_c{b, stranger()};
    Lines seen;

    // Before the first tick has ended only the reachability goes out.
    seen = co_await change(only_b);
    EXPECT_EQ(seen, reachability);
    co_await schedule.tick();
    s.taken();
    // Still connected: not new.
    seen = co_await change(only_b);
    EXPECT_EQ(seen, reachability);

    // New again: a beacon for both; the one without a conversation is not reached, so only b's
    // time is kept. No LAN endpoints advertised: no profile.
    seen = co_await change(none);
    EXPECT_EQ(seen, reachability);
    seen = co_await change(b_and_c);
    EXPECT_EQ(seen, beaconed);
    EXPECT_EQ(schedule.beacon_times(), (BeaconTimes{{b, s.clock.monotonic()}}));

    // Back 10 s later: no beacon. 29.999 s after the beacon: none either.
    seen = co_await change(none);
    EXPECT_EQ(seen, reachability);
    s.clock.advance(10s);
    seen = co_await change(only_b);
    EXPECT_EQ(seen, reachability);
    seen = co_await change(none);
    EXPECT_EQ(seen, reachability);
    s.clock.advance(19999ms);
    seen = co_await change(only_b);
    EXPECT_EQ(seen, reachability);
    seen = co_await change(none);
    EXPECT_EQ(seen, reachability);

    // A beacon the worker refuses (a battery above 100) keeps the old time, so the next
    // reconnection is beaconed again.
    s.clock.advance(1ms);
    s.power = PowerState{101, false, std::nullopt};
    seen = co_await change(b_and_c);
    EXPECT_EQ(seen, beaconed);
    EXPECT_EQ(schedule.beacon_times(), (BeaconTimes{{b, s.clock.monotonic() - 30s}}));
    EXPECT_TRUE((co_await s.received()).size() == 1);  // only the first beacon

    // Once a profile pass has advertised LAN endpoints, the new peers get the profile after the
    // beacon; the profile the peer opens passes its check and reads back as a DeviceProfileV1.
    s.power = PowerState{80, true, false};
    s.lan = {kLan};
    co_await schedule.tick();
    EXPECT_EQ(s.taken(), (Lines{"sync", "profile b c"}));
    (void)co_await s.received();
    seen = co_await change(none);
    EXPECT_EQ(seen, reachability);
    s.relay = true;
    seen = co_await change(only_b);
    EXPECT_EQ(seen, beaconed_and_profiled);
    EXPECT_EQ(schedule.beacon_times(), (BeaconTimes{{b, s.clock.monotonic()}}));
    // The two envelopes may be queued within one millisecond, and the outbox lists the envelopes
    // of one millisecond by their random ids, so they are looked up by kind.
    auto got = co_await s.received();
    EXPECT_EQ(got.size(), 2u);
    const protocol::PresenceBeacon* beacon = nullptr;
    const protocol::DeviceProfile* profile = nullptr;
    for (const auto& content : got) {
      if (!beacon) beacon = std::get_if<protocol::PresenceBeacon>(&content);
      if (!profile) profile = std::get_if<protocol::DeviceProfile>(&content);
    }
    EXPECT_TRUE(beacon && beacon->battery_percent == 80 && beacon->state == protocol::PresenceState::Background);
    EXPECT_TRUE(profile);
    if (profile) {
      EXPECT_EQ(protocol::validate_device_profile(*profile), protocol::ProfileCheck::valid);
      EXPECT_EQ(profile->lan_endpoints, std::vector<protocol::SocketAddress>{kLan});
      expect_decoded_by_protoc(*profile, s.p.a.id);
    }
    co_await s.stop();
  }());
}

TEST(PresenceSchedule, LockChangesAndNoticesSendAtOnce) {
  Scheduled s;
  mls_testing::run([&]() -> asio::awaitable<void> {
    co_await s.start();
    auto& schedule = *s.schedule;
    s.connected = {s.p.b.id};

    // A lock-state change without a change of the locked flag sends nothing; locking and
    // unlocking each beacon the connected devices.
    co_await schedule.lock_change();
    EXPECT_TRUE(s.taken().empty());
    s.locked = true;
    co_await schedule.lock_change();
    EXPECT_EQ(s.taken(), Lines{"beacon b locked"});
    co_await schedule.lock_change();
    EXPECT_TRUE(s.taken().empty());
    s.locked = false;
    co_await schedule.lock_change();
    EXPECT_EQ(s.taken(), Lines{"beacon b"});
    // One beacon says locked and the other not; the outbox may list the two in either order.
    auto got = co_await s.received();
    EXPECT_EQ(got.size(), 2u);
    int locked = 0;
    for (const auto& content : got) {
      const auto* beacon = std::get_if<protocol::PresenceBeacon>(&content);
      EXPECT_TRUE(beacon);
      if (beacon && beacon->state == protocol::PresenceState::Locked) ++locked;
    }
    EXPECT_EQ(locked, 1);

    // Notices: 1 the profile to every peer, 4 to the device named (none without one), 3 an
    // account exchange; the others nothing. Each pass's inputs are kept.
    s.lan = {kLan};
    struct Case {
      uint8_t kind;
      std::optional<DeviceId> device;
      Lines expected;
    };
    const Case cases[] = {
        {1, std::nullopt, {"profile all"}},
        {4, s.p.b.id, {"profile b"}},
        {4, std::nullopt, {}},
        {3, std::nullopt, {"sync exchange"}},
        {0, std::nullopt, {}},
        {2, std::nullopt, {}},
        {5, s.p.b.id, {}},
    };
    for (const auto& c : cases) {
      co_await schedule.notice(c.kind, c.device);
      EXPECT_EQ(s.taken(), c.expected) << int(c.kind);
    }
    EXPECT_EQ(schedule.last_profile(), (ProfileInputs{{kLan}, false}));
    EXPECT_EQ((co_await s.received()).size(), 2u);
    co_await schedule.account_change();
    EXPECT_EQ(s.taken(), Lines{"sync exchange"});
    co_await s.stop();
  }());
}

// ---- change signals ----

struct Signals {
  asio::io_context io;
  core::FakeTime time;
  std::optional<async::watch::Sender<uint64_t>> account, connection;
  std::optional<async::watch::Sender<hosts::UnlockHostState>> lock;
  std::optional<async::watch::Sender<core::CoreContext>> context;
  int network_asked = 0, lock_asked = 0;
  bool transport_runs = true;
  std::optional<ChangeSignals> signals;
  std::optional<async::JoinHandle<std::optional<Change>>> waiting;

  Signals() {
    SignalSources sources;
    sources.network = [this]() -> std::optional<NetworkSignals> {
      ++network_asked;
      if (!transport_runs) return std::nullopt;
      auto [a_tx, a_rx] = async::watch::channel<uint64_t>(0);
      auto [c_tx, c_rx] = async::watch::channel<uint64_t>(0);
      account.emplace(std::move(a_tx));
      connection.emplace(std::move(c_tx));
      return NetworkSignals{a_rx, c_rx};
    };
    sources.lock = [this]() -> std::optional<async::watch::Receiver<hosts::UnlockHostState>> {
      ++lock_asked;
      auto [tx, rx] = async::watch::channel(hosts::UnlockHostState{});
      lock.emplace(std::move(tx));
      return rx;
    };
    auto [ctx_tx, ctx_rx] = async::watch::channel(core::CoreContext{});
    context.emplace(std::move(ctx_tx));
    sources.context = ctx_rx;
    sources.time = &time;
    signals.emplace(std::move(sources));
  }

  void wait() {
    waiting.emplace(async::spawn(io, signals->next()));
    settle();
  }
  void settle() {
    io.restart();
    io.poll();
  }
  void advance(std::chrono::milliseconds d) {
    time.advance(d);
    settle();
  }
  // The outcome of the wait once it ended; "waiting" while it has not.
  std::string outcome() {
    if (!waiting || !waiting->is_finished()) return "waiting";
    auto r = waiting->try_join();
    waiting.reset();
    if (!r || !*r) return "failed";
    if (!**r) return "none";
    switch (***r) {
      case Change::account: return "account";
      case Change::connection: return "connection";
      case Change::lock: return "lock";
    }
    return "?";
  }
};

TEST(PresenceChangeSignals, ConnectionChangesSettleFor300MsAndMissingSignalsWait30Seconds) {
  Signals s;
  // Without a running transport: 30 s of waiting, then nothing; the next wait asks again.
  s.transport_runs = false;
  s.wait();
  s.advance(29999ms);
  EXPECT_EQ(s.outcome(), "waiting");
  s.advance(1ms);
  EXPECT_EQ(s.outcome(), "none");
  s.transport_runs = true;
  s.wait();
  EXPECT_EQ(s.network_asked, 2);
  EXPECT_EQ(s.lock_asked, 1);
  EXPECT_EQ(s.outcome(), "waiting");

  // Two connection changes 100 ms apart are answered once, 300 ms after the first.
  s.connection->send(1);
  s.settle();
  s.advance(100ms);
  s.connection->send(2);
  s.advance(199ms);
  EXPECT_EQ(s.outcome(), "waiting");
  s.advance(1ms);
  EXPECT_EQ(s.outcome(), "connection");
  s.wait();
  EXPECT_EQ(s.outcome(), "waiting");

  // The account signal, a lock change, then (2 s later) the lock host's watch closing: a lock
  // change, and the next wait takes a new watch.
  s.account->send(1);
  s.settle();
  EXPECT_EQ(s.outcome(), "account");
  s.wait();
  s.lock->send(hosts::UnlockHostState{"2", 1, true});
  s.settle();
  EXPECT_EQ(s.outcome(), "lock");
  s.wait();
  s.advance(2s);
  s.lock.reset();
  s.settle();
  EXPECT_EQ(s.outcome(), "lock");
  s.wait();
  EXPECT_EQ(s.lock_asked, 2);
  EXPECT_EQ(s.network_asked, 2);

  // The transport's end of the signals gone: 30 s, nothing, and the next wait asks for new ones.
  s.account.reset();
  s.connection.reset();
  s.settle();
  EXPECT_EQ(s.outcome(), "waiting");
  s.advance(30s);
  EXPECT_EQ(s.outcome(), "none");
  s.wait();
  EXPECT_EQ(s.network_asked, 3);
  EXPECT_EQ(s.outcome(), "waiting");
  s.waiting->abort();
  s.settle();
}

// The service runs before the core has started its transport: the core's context coming with a
// transport ends the wait for the missing signals at once, so that the next wait takes them and
// sees the first connection; other changes of the context go on waiting. The transport going away
// ends the wait that its gone signals began; once the context's sender is gone, the 30 s are
// waited out.
TEST(PresenceChangeSignals, TheTransportStartingOrStoppingEndsTheWaitForMissingSignals) {
  Signals s;
  auto transport = std::make_shared<korvane::testing::FakeTransport>();
  s.transport_runs = false;
  s.wait();
  s.advance(1000ms);
  s.context->send(core::CoreContext{nullptr, nullptr, nullptr, true});
  s.settle();
  EXPECT_EQ(s.outcome(), "waiting");
  s.transport_runs = true;
  s.context->send(core::CoreContext{nullptr, nullptr, transport, true});
  s.settle();
  EXPECT_EQ(s.outcome(), "none");
  s.wait();
  EXPECT_EQ(s.network_asked, 2);
  s.connection->send(1);
  s.settle();
  s.advance(300ms);
  EXPECT_EQ(s.outcome(), "connection");

  // The transport stops: its signals' sender goes first, then the context drops it.
  s.wait();
  s.transport_runs = false;
  s.account.reset();
  s.connection.reset();
  s.advance(5s);
  EXPECT_EQ(s.outcome(), "waiting");
  s.context->send(core::CoreContext{nullptr, nullptr, nullptr, false});
  s.settle();
  EXPECT_EQ(s.outcome(), "none");

  // The core's context goes away too: the full 30 s, then nothing.
  s.wait();
  s.context.reset();
  s.settle();
  s.advance(29999ms);
  EXPECT_EQ(s.outcome(), "waiting");
  s.advance(1ms);
  EXPECT_EQ(s.outcome(), "none");
  s.wait();
  EXPECT_EQ(s.network_asked, 4);
  s.advance(30s);
  EXPECT_EQ(s.outcome(), "none");
}

// Locking and unlocking in quick turns: the first change is answered at once, the next ones no
// sooner than 2 s after the last answered, all changes in between answered with it; a change
// after a quiet 2 s is answered at once again. The other signals are answered by the next wait.
TEST(PresenceChangeSignals, LockChangesAreAnsweredAtMostOnceEveryTwoSeconds) {
  Signals s;
  auto state = [](bool locked, uint64_t generation) { return hosts::UnlockHostState{"c1", generation, locked}; };
  s.wait();
  s.lock->send(state(true, 1));
  s.settle();
  EXPECT_EQ(s.outcome(), "lock");
  s.wait();
  s.advance(300ms);
  s.lock->send(state(false, 2));
  s.advance(300ms);
  s.lock->send(state(true, 3));
  s.connection->send(1);
  s.advance(1399ms);
  EXPECT_EQ(s.outcome(), "waiting");
  s.advance(1ms);
  EXPECT_EQ(s.outcome(), "lock");
  s.wait();
  s.advance(300ms);
  EXPECT_EQ(s.outcome(), "connection");

  s.wait();
  s.advance(2s);
  s.lock->send(state(false, 4));
  s.settle();
  EXPECT_EQ(s.outcome(), "lock");
  // The host's watch closing within the 2 s: answered once the 2 s are over, and the next wait
  // takes a new watch.
  s.wait();
  s.lock.reset();
  s.advance(1999ms);
  EXPECT_EQ(s.outcome(), "waiting");
  s.advance(1ms);
  EXPECT_EQ(s.outcome(), "lock");
  s.wait();
  EXPECT_EQ(s.lock_asked, 2);
  EXPECT_EQ(s.outcome(), "waiting");
  s.waiting->abort();
  s.settle();
}

}  // namespace
}  // namespace korvane::presence
