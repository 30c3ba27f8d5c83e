// The kernel loop: routing, notices, the ends of the loop, outcomes, inbound records, the
// housekeeping tick, fairness under a flooding source, pairing completion and panic.
#include "harness.hpp"

namespace korvane::kernel {
namespace {

using namespace testing_support;

TEST(KernelLoop, RoutedCommandsReachTheirServiceBeforeInitialize) {
  Kernel k;
  k.start();
  k.send(cmd::ListClipboard{});
  k.send(cmd::PostClipboardImage{"/tmp/x.png"});
  EXPECT_EQ(k.recorder->count("clipboard", "handle"), 1u);
  EXPECT_EQ(k.recorder->count("transfer", "handle"), 1u);
  k.send(cmd::SendDirectMessage{});  // no messaging service: the router refuses it
  EXPECT_EQ(testing::error_codes(k.take()), (std::vector<CoreErrorCode>{CoreErrorCode::feature_unavailable}));
}

TEST(KernelLoop, NoticesReachTheRoutesOfTheirKindInOrder) {
  Kernel k;
  k.start();
  auto peer = device(4);
  base::Bytes data(peer.begin(), peer.end());
  data.push_back(3);
  ASSERT_TRUE(k.outbound.first.try_send(core::ServiceOutbound{5, data}));
  ASSERT_TRUE(k.outbound.first.try_send(core::ServiceOutbound{0, {}}));  // groups: no service
  k.step();
  std::vector<std::string> reached;
  for (const auto& r : k.recorder->records())
    if (r.detail.rfind("notification", 0) == 0) reached.push_back(r.service + " " + r.detail);
  EXPECT_EQ(reached, (std::vector<std::string>{"speaker notification 5", "webcam notification 5",
                                               "microphone notification 5", "mirror notification 5",
                                               "hotspot notification 5", "unlock notification 5",
                                               "lock notification 5", "coding notification 5"}));
}

TEST(KernelLoop, EndsOfTheLoopAndTheirEvents) {
  struct Case {
    const char* name;
    std::function<void(Kernel&)> cause;
    std::vector<CoreEvent> before;
  };
  std::vector<Case> cases = {
      {"worker ended", [](Kernel& k) { k.starter->worker_ended.cancel(); }, {ev::Error{CoreErrorCode::internal}}},
      {"inbound queue closed", [](Kernel& k) { k.starter->inbound.reset(); },
       {ev::Error{CoreErrorCode::not_initialized}}},
      {"outcome queue closed", [](Kernel& k) { k.starter->outcomes.reset(); }, {ev::Error{CoreErrorCode::internal}}},
      {"fatal outcome",
       [](Kernel& k) {
         ASSERT_TRUE(k.starter->outcomes->try_send(
             OutboxOutcome{OutboxOutcome::Kind::fatal_failure, {}, CoreErrorCode::storage}));
       },
       {ev::Error{CoreErrorCode::storage}}},
      {"stop signal", [](Kernel& k) { k.token.cancel(); }, {}},
      {"every command sender gone",
       [](Kernel& k) { k.commands.first = async::mpsc::channel<core::CoreCommand>(1).first; }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Kernel k;
    k.start();
    k.send(cmd::Initialize{});
    (void)k.take();
    c.cause(k);
    EXPECT_EQ(k.take(), cat(c.before, orderly_end));
    EXPECT_TRUE(k.ended());
  }
}

TEST(KernelLoop, OutcomesInboundRecordsAndTheHousekeepingTick) {
  Kernel k;
  k.start();
  k.send(cmd::Initialize{});
  (void)k.take();
  Uuid id{9};
  ASSERT_TRUE(k.starter->outcomes->try_send(OutboxOutcome{OutboxOutcome::Kind::sent, id, {}}));
  ASSERT_TRUE(k.starter->outcomes->try_send(
      OutboxOutcome{OutboxOutcome::Kind::delivery_failure, {}, CoreErrorCode::incompatible_peer}));
  ASSERT_TRUE(
      k.starter->outcomes->try_send(OutboxOutcome{OutboxOutcome::Kind::pass_failure, {}, CoreErrorCode::storage}));
  EXPECT_EQ(k.take(), (std::vector<CoreEvent>{ev::DeliveryChanged{id, {core::DeliveryState::Kind::sent}},
                                               ev::Error{CoreErrorCode::incompatible_peer},
                                               ev::Error{CoreErrorCode::storage}}));
  EXPECT_EQ(k.starter->wakes, 1);  // only a sent outcome wakes key refresh

  ASSERT_TRUE(k.starter->inbound->try_send(std::make_unique<InboundPayload>()));
  k.step();
  EXPECT_EQ(k.facilities->inbound, 1);

  // The first pass comes 120 s after the start, the next a full period after a late one.
  int after_initialize = k.facilities->key_package_sweeps;
  k.time.advance(std::chrono::seconds(119));
  k.step();
  EXPECT_EQ(k.facilities->key_package_sweeps, after_initialize);
  k.time.advance(std::chrono::seconds(1));
  k.step();
  EXPECT_EQ(k.facilities->key_package_sweeps, after_initialize + 1);
  k.time.advance(std::chrono::seconds(360));  // late: one pass, not three
  k.step();
  k.step();
  EXPECT_EQ(k.facilities->key_package_sweeps, after_initialize + 2);
  k.time.advance(std::chrono::seconds(119));
  k.step();
  EXPECT_EQ(k.facilities->key_package_sweeps, after_initialize + 2);
  k.time.advance(std::chrono::seconds(1));
  k.step();
  EXPECT_EQ(k.facilities->key_package_sweeps, after_initialize + 3);
}

TEST(KernelLoop, AFloodingSourceDoesNotStarveTheOthers) {
  Kernel k;
  k.start();
  k.send(cmd::Initialize{});
  (void)k.take();
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(k.commands.first.try_send(cmd::ListPathSwitches{}));
  ASSERT_TRUE(k.starter->outcomes->try_send(OutboxOutcome{OutboxOutcome::Kind::sent, Uuid{1}, {}}));
  auto events = k.take();
  ASSERT_EQ(events.size(), 129u);
  size_t at = 0;
  while (at < events.size() && !std::holds_alternative<ev::DeliveryChanged>(events[at])) ++at;
  // Each turn starts at a random source: with the commands always ready the outcome is taken in
  // any turn with a chance of 4 in 7, so it comes long before the commands are done.
  EXPECT_LT(at, 64u);
}

TEST(KernelLoop, PairingCompletionRunsEveryStepAndClosesTheOldConversationFirst) {
  Kernel k;
  k.store->conversations[device(5)] = Uuid{5};
  KernelPorts ports;
  ports.store = k.store;
  ports.facilities = k.facilities;
  core::KernelInputs in{async::mpsc::channel<core::CoreCommand>(1).second,
                        core_events::EventSender(k.event_tx),
                        async::watch::channel(core::CoreContext{}).first,
                        async::watch::channel(true).first,
                        async::watch::channel(std::optional<core::Instant>{}).first,
                        async::mpsc::channel<core::ServiceOutbound>(1).second,
                        router::Router(k.io.get_executor(), core_events::EventSender(k.event_tx), k.token),
                        k.token,
                        nullptr,
                        std::nullopt,
                        {},
                        k.env()};
  auto state = std::make_shared<KernelState>(KernelState{std::move(in), ports});
  shared::RawSummary summary;
  summary.device_id = device(5);
  Uuid session{1, 2};
  k.facilities->refresh_fails = CoreErrorCode::timeout;
  k.facilities->ensure_fails[device(5)] = CoreErrorCode::internal;
  k.store->fail["close_direct_conversation"] = 4;
  bool done = false;
  auto run = [&]() -> asio::awaitable<void> {
    co_await complete_pairing(*state, summary, session);
    done = true;
  };
  auto task = async::spawn(k.io, run());
  auto events = k.take();
  ASSERT_TRUE(done);
  EXPECT_EQ(*k.log, (std::vector<std::string>{"peers refreshed", "conversation closed", "ensure conversation"}));
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(testing::error_codes(events), (std::vector<CoreErrorCode>{CoreErrorCode::timeout, CoreErrorCode::storage,
                                                                      CoreErrorCode::internal}));
  EXPECT_EQ(std::get<ev::PairingCompleted>(events[3]).session_id, session);
}

class FakeVault final : public storage_owner::PlatformVault {};

TEST(KernelPanic, EveryWipeStepRunsAndTheFirstFailureIsReported) {
  struct Case {
    const char* name;
    bool marker_path, vault, marker_ok, stop_ok, erase_ok;
    std::vector<CoreEvent> after_panicking;
    bool ends;
  };
  const auto recovery = [](CoreErrorCode code) {
    return std::vector<CoreEvent>{ev::Error{code}, ev::LifecycleChanged{LifecycleState::recovery_required},
                                  ev::Stopped{}};
  };
  const std::vector<CoreEvent> panicked = {ev::LifecycleChanged{LifecycleState::panicked}, ev::Stopped{}};
  const CoreEvent action = ev::PanicActionRequired{core::PanicAction::erase_platform_vault};
  std::vector<Case> cases = {
      {"every step done", true, true, true, true, true, panicked, true},
      {"marker not written", true, true, false, true, true, recovery(CoreErrorCode::storage), true},
      {"store will not stop", true, true, true, false, true, recovery(CoreErrorCode::storage), true},
      {"key not erased", true, true, true, true, false, recovery(CoreErrorCode::vault_unavailable), true},
      {"marker and key both fail", true, true, false, true, false, recovery(CoreErrorCode::storage), true},
      {"no marker path", false, false, true, true, true, panicked, true},
      {"no vault", true, false, true, true, true, {action}, false},
      {"no vault, marker not written", true, false, false, true, true, {ev::Error{CoreErrorCode::storage}, action},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Kernel k;
    if (c.marker_path) {
      k.panic_options = PanicOptions{"/data/panic", std::nullopt};
      if (c.vault) k.panic_options->vault = PanicVault{"primary", std::make_shared<FakeVault>()};
    }
    auto log = k.log;
    k.platform.write_marker = [log, ok = c.marker_ok](const std::string& path) {
      log->push_back("marker " + path);
      return ok;
    };
    k.platform.erase_key = [log, ok = c.erase_ok](storage_owner::PlatformVault&, const std::string& id) {
      log->push_back("erase " + id);
      return ok;
    };
    if (!c.stop_ok) k.store->fail["request_stop"] = 4;
    k.store->signed_in = true;
    k.start();
    k.send(cmd::Initialize{});
    (void)k.take();
    k.log->clear();
    k.send(cmd::Panic{});
    // The marker and the key are handled off the kernel's thread.
    std::vector<CoreEvent> events;
    ASSERT_TRUE(testing::eventually([&] {
      for (auto& e : k.take()) events.push_back(std::move(e));
      return events.size() >= 1 + c.after_panicking.size();
    }));
    EXPECT_EQ(events, cat(lifecycle({LifecycleState::panicking}), c.after_panicking));
    std::vector<std::string> expected{"sign out"};
    if (c.marker_path) expected.push_back("marker /data/panic");
    expected.push_back("store stop requested");
    if (c.marker_path && c.vault) expected.push_back("erase primary");
    for (auto s : {"key refresh stopped", "outbox stopped", "transport stopped", "worker stopped"})
      expected.push_back(s);
    EXPECT_EQ(*k.log, expected);
    EXPECT_EQ(k.ended(), c.ends);
    if (!c.ends) {
      // Platform-panic mode: routed commands never reach the router, panic asks again, and
      // completing ends the kernel without stopping.
      k.send(cmd::SendDirectMessage{});
      k.send(cmd::Panic{});
      k.send(cmd::CompletePlatformPanic{});
      EXPECT_EQ(k.take(), (std::vector<CoreEvent>{ev::Error{CoreErrorCode::not_initialized}, action,
                                                   ev::LifecycleChanged{LifecycleState::panicked}, ev::Stopped{}}));
      EXPECT_TRUE(k.ended());
    }
  }
}

TEST(KernelPanic, AnInProcessCoreWithoutStoreOrMarkerPanicsAtOnce) {
  Kernel k;
  k.with_store = false;
  k.start();
  k.send(cmd::Panic{});
  EXPECT_EQ(k.take(), cat(lifecycle({LifecycleState::panicking, LifecycleState::panicked}), {ev::Stopped{}}));
  EXPECT_TRUE(k.ended());
}

}  // namespace
}  // namespace korvane::kernel
