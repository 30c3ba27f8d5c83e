// The kernel loop: routing, notices, the ends of the loop, outcomes, inbound records, the
// housekeeping tick, fairness under a flooding source, pairing completion and panic.
#include "harness.hpp"

#include <korvane/kernel/service_requests.hpp>

#include <asio/thread_pool.hpp>

#include <thread>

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
  EXPECT_EQ(k.take(), (Events{error("feature_unavailable")}));
}

TEST(KernelLoop, NoticesReachTheRoutesOfTheirKindInOrder) {
  Kernel k;
  k.start();
  auto peer = device(4);
  base::Bytes data(peer.begin(), peer.end());
  data.push_back(3);
  ASSERT_TRUE(k.send_notice(5, data));
  ASSERT_TRUE(k.send_notice(0, {}));  // groups: no service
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
    Events before;
  };
  std::vector<Case> cases = {
      {"worker ended", [](Kernel& k) { k.starter->worker_ended.cancel(); }, {error("internal")}},
      {"inbound queue closed", [](Kernel& k) { k.starter->inbound.reset(); }, {error("not_initialized")}},
      {"outcome queue closed", [](Kernel& k) { k.starter->outcomes.reset(); }, {error("internal")}},
      {"fatal outcome",
       [](Kernel& k) {
         ASSERT_TRUE(k.starter->outcomes->try_send(
             OutboxOutcome{OutboxOutcome::Kind::fatal_failure, {}, CoreErrorCode::storage}));
       },
       {error("storage")}},
      {"stop signal", [](Kernel& k) { k.token.cancel(); }, {}},
      {"every command sender gone", [](Kernel& k) { k.close_commands(); }, {}},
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
  ASSERT_TRUE(k.starter->outcomes->try_send(OutboxOutcome{OutboxOutcome::Kind::sent, Uuid{9}, {}}));
  ASSERT_TRUE(k.starter->outcomes->try_send(
      OutboxOutcome{OutboxOutcome::Kind::delivery_failure, {}, CoreErrorCode::incompatible_peer}));
  ASSERT_TRUE(
      k.starter->outcomes->try_send(OutboxOutcome{OutboxOutcome::Kind::pass_failure, {}, CoreErrorCode::storage}));
  EXPECT_EQ(k.take(), (Events{"delivery:9:sent", error("incompatible_peer"), error("storage")}));
  EXPECT_EQ(k.starter->wakes, 1);  // only a sent outcome wakes key refresh

  ASSERT_TRUE(k.starter->inbound->try_send(std::make_unique<InboundPayload>()));
  k.step();
  EXPECT_EQ(k.facilities->inbound, 1);

  // The first pass comes 120 s after the start, the next a full period after a late one.
  struct Step {
    int advance_s;
    int passes;  // since initialize
  };
  int after_initialize = k.facilities->key_package_sweeps;
  for (auto [advance, passes] : std::vector<Step>{{119, 0}, {1, 1}, {360, 2}, {119, 2}, {1, 3}}) {
    SCOPED_TRACE(advance);
    k.time.advance(std::chrono::seconds(advance));
    k.step();
    k.step();
    EXPECT_EQ(k.facilities->key_package_sweeps, after_initialize + passes);
  }
}

TEST(KernelLoop, AFloodingSourceDoesNotStarveTheOthers) {
  Kernel k;
  k.start();
  k.send(cmd::Initialize{});
  (void)k.take();
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(k.queue(cmd::ListPathSwitches{}));
  ASSERT_TRUE(k.starter->outcomes->try_send(OutboxOutcome{OutboxOutcome::Kind::sent, Uuid{1}, {}}));
  auto events = k.take();
  ASSERT_EQ(events.size(), 129u);
  size_t at = 0;
  while (at < events.size() && events[at] != "delivery:1:sent") ++at;
  // Each turn starts at a random source: with the commands always ready the outcome is taken in
  // any turn with a chance of 4 in 7, so it comes long before the commands are done.
  EXPECT_LT(at, 64u);
}

TEST(KernelLoop, PairingCompletionRunsEveryStepAndClosesTheOldConversationFirst) {
  Kernel k;
  k.store->conversations[device(5)] = Uuid{5};
  k.facilities->refresh_fails = CoreErrorCode::timeout;
  k.facilities->ensure_fails[device(5)] = CoreErrorCode::internal;
  k.store->fail["close_direct_conversation"] = 4;
  auto events = k.complete_pairing_of(device(5), Uuid{1, 2});
  EXPECT_EQ(*k.log, (std::vector<std::string>{"peers refreshed", "conversation closed", "ensure conversation"}));
  EXPECT_EQ(events, (Events{error("timeout"), error("storage"), error("internal"), "pairing_completed:1:5"}));
}

// A pairing the pairing service committed comes as a request on the service channel: the kernel
// runs the same completion steps; bytes that do not read as one are an internal error, and no
// service sees either as a notice.
TEST(KernelLoop, APairingCompletedRequestRunsTheCompletionAndAMalformedOneIsAnError) {
  Kernel k;
  k.start();
  shared::RawSummary device5;
  device5.device_id = device(5);
  auto request = pairing_completed_request(Uuid{3}, device5);
  ASSERT_TRUE(k.send_notice(request.kind, request.data));
  k.step();
  EXPECT_EQ(k.take(), (Events{"pairing_completed:3:5"}));
  EXPECT_EQ(*k.log, (std::vector<std::string>{"peers refreshed", "ensure conversation"}));
  auto cut = request.data;
  cut.pop_back();
  ASSERT_TRUE(k.send_notice(request.kind, cut));
  k.step();
  EXPECT_EQ(k.take(), (Events{error("internal")}));
  for (const auto& r : k.recorder->records()) EXPECT_EQ(r.detail.rfind("notification", 0), std::string::npos) << r.detail;
}

class FakeVault final : public storage_owner::PlatformVault {};

TEST(KernelPanic, EveryWipeStepRunsAndTheFirstFailureIsReported) {
  struct Case {
    const char* name;
    bool marker_path, vault, marker_ok, stop_ok, erase_ok;
    Events after_panicking;
    bool ends;
  };
  const auto recovery = [](const char* code) {
    return Events{error(code), "lifecycle:recovery_required", "stopped"};
  };
  const Events panicked = {"lifecycle:panicked", "stopped"};
  const std::string action = "panic_action:erase_platform_vault";
  std::vector<Case> cases = {
      {"every step done", true, true, true, true, true, panicked, true},
      {"marker not written", true, true, false, true, true, recovery("storage"), true},
      {"store will not stop", true, true, true, false, true, recovery("storage"), true},
      {"key not erased", true, true, true, true, false, recovery("vault_unavailable"), true},
      {"marker and key both fail", true, true, false, true, false, recovery("storage"), true},
      {"no marker path", false, false, true, true, true, panicked, true},
      {"no vault", true, false, true, true, true, {action}, false},
      {"no vault, marker not written", true, false, false, true, true, {error("storage"), action}, false},
  };
  // The marker and the key are handled off the kernel's thread: on the pool for blocking work when
  // the kernel is given one, else each on a thread of its own.
  asio::thread_pool pool(1);
  const auto kernel_thread = std::this_thread::get_id();
  const auto where = [&pool, kernel_thread]() -> std::string {
    if (pool.get_executor().running_in_this_thread()) return " on the pool";
    return std::this_thread::get_id() == kernel_thread ? " on the kernel's thread" : " on a thread of its own";
  };
  for (const auto& c : cases) {
    for (const bool pooled : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (pooled ? ", with a pool" : ""));
      const std::string on = pooled ? " on the pool" : " on a thread of its own";
      Kernel k;
      if (pooled) k.blocking = pool.get_executor();
      if (c.marker_path) {
        k.panic_options = PanicOptions{"/data/panic", std::nullopt};
        if (c.vault) k.panic_options->vault = PanicVault{"primary", std::make_shared<FakeVault>()};
      }
      auto log = k.log;
      k.platform.write_marker = [log, where, ok = c.marker_ok](const std::string& path) {
        log->push_back("marker " + path + where());
        return ok;
      };
      k.platform.erase_key = [log, where, ok = c.erase_ok](storage_owner::PlatformVault&, const std::string& id) {
        log->push_back("erase " + id + where());
        return ok;
      };
      if (!c.stop_ok) k.store->fail["request_stop"] = 4;
      k.store->signed_in = true;
      k.start();
      k.send(cmd::Initialize{});
      (void)k.take();
      k.log->clear();
      k.send(cmd::Panic{});
      auto events = k.take_at_least(1 + c.after_panicking.size());
      EXPECT_EQ(events, cat(lifecycle({"panicking"}), c.after_panicking));
      std::vector<std::string> expected{"sign out"};
      if (c.marker_path) expected.push_back("marker /data/panic" + on);
      expected.push_back("store stop requested");
      if (c.marker_path && c.vault) expected.push_back("erase primary" + on);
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
        EXPECT_EQ(k.take(), (Events{error("not_initialized"), action, "lifecycle:panicked", "stopped"}));
        EXPECT_TRUE(k.ended());
      }
    }
  }
}

TEST(KernelPanic, AnInProcessCoreWithoutStoreOrMarkerPanicsAtOnce) {
  Kernel k;
  k.with_store = false;
  k.start();
  k.send(cmd::Panic{});
  EXPECT_EQ(k.take(), cat(lifecycle({"panicking", "panicked"}), {"stopped"}));
  EXPECT_TRUE(k.ended());
}

}  // namespace
}  // namespace korvane::kernel
