// The service set: construction order, status forwarding, ticks, host slots, the outbound queue
// and shutdown, with the recording stand-ins on fake time. The context is stepped with poll().
#include <korvane/core/services.hpp>

#include "fakes.hpp"
#include "runtime_support.hpp"

#include <asio/io_context.hpp>

#include <gtest/gtest.h>

namespace korvane {
namespace {

using namespace std::chrono_literals;
using core::CoreErrorCode;
using supervisor::ServiceKind;
using State = supervisor::StatusView::State;

// Builds the whole service set on one io_context with fake time and a recorder in place of real
// services, then checks what the loops, ticks and channels do. A test calls start() to spawn the
// services, then step() or advance() to let them run; nothing happens in between. Results are read
// from the recorder, from the event receiver, or from the router in r. The channels come before
// handles, which subscribes to them while the members are being initialized.
struct Set {
  asio::io_context io;
  core::FakeTime time;
  testing::FixedRandom random{1};
  async::broadcast::Sender<core::CoreEvent> event_tx = async::broadcast::channel<core::CoreEvent>(1024).first;
  async::broadcast::Receiver<core::CoreEvent> events = event_tx.subscribe();
  async::watch::Sender<core::CoreContext> context_tx = async::watch::channel(core::CoreContext{}).first;
  async::watch::Sender<bool> foreground_tx = async::watch::channel(true).first;
  async::watch::Sender<std::optional<core::Instant>> attention_tx =
      async::watch::channel(std::optional<core::Instant>{}).first;
  // Optional so that a test can destroy both ends at once and leave the services without a
  // receiver.
  std::optional<std::pair<async::mpsc::Sender<core::ServiceOutbound>, async::mpsc::Receiver<core::ServiceOutbound>>>
      outbound{async::mpsc::channel<core::ServiceOutbound>(16)};
  std::shared_ptr<services::Recorder> recorder = std::make_shared<services::Recorder>();
  // Filled by the factory wrapper in start(), in the order the services are built.
  std::vector<std::pair<std::string, bool>> built;  // service name, has host receivers
  // Kept so that a test can install a mirror host after the services have started.
  std::optional<hosts::SlotSender<hosts::MirrorHost>> mirror_slot;
  std::optional<router::Router> r;
  services::SharedHandles handles{core_events::EventSender(event_tx), context_tx.subscribe(),
                                  foreground_tx.subscribe(), attention_tx.subscribe(), outbound->first, env()};

  // Hands out pointers to time and random. It is called while handles is initialized, so both must
  // be declared before it.
  core::Environment env() {
    core::Environment e;
    e.time = &time;
    e.random = &random;
    return e;
  }

  template <class H>
  hosts::SlotReceiver<H> slot() {
    // The sending half is dropped at once, so the receiver keeps reading a null host.
    return async::watch::channel<std::shared_ptr<H>>(nullptr).second;
  }

  void start() {
    auto [mirror_tx, mirror_rx] = async::watch::channel<std::shared_ptr<hosts::MirrorHost>>(nullptr);
    mirror_slot.emplace(std::move(mirror_tx));
    hosts::HostReceivers receivers{slot<hosts::SpeakerHost>(),     slot<hosts::WebcamHost>(),
                                   slot<hosts::MicrophoneHost>(),  mirror_rx,
                                   slot<hosts::HotspotHost>(),     slot<hosts::UnlockHost>(),
                                   slot<hosts::SessionLockHost>(), slot<hosts::CodingHost>()};
    auto inner = services::recording_factory(recorder);
    // Notes the name and whether host receivers were passed, then leaves the building to the
    // recording factory. It holds `this`, so the Set must stay in place.
    services::ServiceFactory factory = [this, inner](const services::ServiceSpec& spec,
                                                     const services::SharedHandles& h,
                                                     const std::optional<hosts::HostReceivers>& hr) {
      built.emplace_back(std::string(spec.name), hr.has_value());
      return inner(spec, h, hr);
    };
    r.emplace(services::spawn_all(services::SpawnInputs{io.get_executor(), handles, receivers, factory}));
  }
  void step() {
    io.restart();  // poll() leaves the context stopped once it ran out of work
    // Repeats until a pass runs no handler, so that tasks waking one another have settled before
    // the test looks.
    while (io.poll() != 0) {
    }
  }
  void advance(std::chrono::milliseconds d) {
    time.advance(d);
    step();
  }
  std::vector<core::events::ServiceChanged> changes() {
    std::vector<core::events::ServiceChanged> out;
    // Drains the whole channel and drops other kinds of event, errors included. A test that wants
    // the errors must drain the receiver itself.
    for (auto& e : testing::drain(events))
      if (auto* c = std::get_if<core::events::ServiceChanged>(&e)) out.push_back(*c);
    return out;
  }
  // Unlike advance(), this leaves the clock alone, so it cannot get past a loop that hangs in
  // stop. Tests that shut the set down themselves reset r, which skips the second shutdown.
  ~Set() {
    if (r) {
      auto done = async::spawn(io, router::shutdown(*r));
      step();
    }
  }
};

TEST(ServiceSet, BuildsThirteenServicesInOrderWithTheirRoutesAndHosts) {
  Set s;
  s.start();
  const std::vector<std::pair<std::string, bool>> expected = {
      {"speaker", true}, {"webcam", true},  {"microphone", true}, {"mirror", true},       {"hotspot", true},
      {"unlock", true},  {"lock", true},    {"coding", true},     {"pairing", false},    {"capabilities", false},
      {"clipboard", false}, {"presence", true}, {"transfer", false},
  };
  // Compares order as well as content. The flag is true for the first eight services and for
  // presence.
  EXPECT_EQ(s.built, expected);
  std::vector<router::RouteId> ids;
  for (auto& [id, route] : s.r->routes) ids.push_back(id);
  // Ids 1 and 5 are missing from the range 0 to 14, which leaves 13 routes; two tasks for each
  // make the 26 below.
  EXPECT_EQ(ids, (std::vector<router::RouteId>{0, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
  EXPECT_EQ(s.r->tasks.size(), 26u);

  // Before the loops ran, every registered service reads stopped; messaging and groups unavailable.
  for (const auto& v : router::service_statuses(*s.r)) {
    bool missing = v.service == ServiceKind::messaging || v.service == ServiceKind::groups;
    EXPECT_EQ(v.status.state, missing ? State::unavailable : State::stopped);
    EXPECT_EQ(v.enabled, !missing);
  }
  // The loops get their first turn here, and stopped becomes running. The enabled flag was already
  // true before that.
  s.step();
  for (const auto& v : router::service_statuses(*s.r)) {
    bool missing = v.service == ServiceKind::messaging || v.service == ServiceKind::groups;
    EXPECT_EQ(v.status.state, missing ? State::unavailable : State::running);
  }
}

TEST(ServiceSet, TwelveServicesReportTheirStatusAndCapabilitiesNever) {
  Set s;
  s.start();
  s.step();
  auto changes = s.changes();
  // One event per service and each of them running: the initial stopped state is not published.
  ASSERT_EQ(changes.size(), 12u);
  std::set<ServiceKind> kinds;
  for (const auto& c : changes) {
    kinds.insert(c.service.service);
    EXPECT_TRUE(c.service.enabled);
    EXPECT_EQ(c.service.status.state, State::running);
  }
  // Twelve distinct kinds, so no service reported twice. With messaging and groups, which have no
  // service here, they make up the 14 kinds of the snapshot; capabilities is in neither.
  EXPECT_EQ(kinds.size(), 12u);
  EXPECT_FALSE(kinds.count(ServiceKind::messaging));
  EXPECT_FALSE(kinds.count(ServiceKind::groups));

  // Switching off publishes disabled with enabled false; a quick off and on may coalesce.
  router::set_service_enabled(*s.r, router::route::clipboard, false);
  s.step();
  changes = s.changes();
  // State and switch arrive together in one event, not one for each.
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0], (core::events::ServiceChanged{{ServiceKind::clipboard, {State::disabled, 0}, false}}));
  router::set_service_enabled(*s.r, router::route::clipboard, true);
  router::set_service_enabled(*s.r, router::route::clipboard, false);
  router::set_service_enabled(*s.r, router::route::clipboard, true);
  s.step();
  changes = s.changes();
  // All three switches happen before the loop runs, and a watch channel keeps just the latest
  // value. How many events come out is left open, so only the last one is compared.
  ASSERT_GE(changes.size(), 1u);
  EXPECT_EQ(changes.back(), (core::events::ServiceChanged{{ServiceKind::clipboard, {State::running, 0}, true}}));

  // A routed command for a switched-off service never reaches its mailbox.
  router::set_service_enabled(*s.r, router::route::mirror, false);
  s.step();
  (void)s.changes();
  // The switch-off event was drained before this, so the single error found below belongs to this
  // command.
  router::send_to_service(*s.r, router::route::mirror, core::CoreCommand{core::cmd::MirrorProjectionResult{}});
  s.step();
  EXPECT_EQ(s.recorder->count("mirror", "reject"), 0u);
  EXPECT_EQ(testing::error_codes(testing::drain(s.events)), std::vector<CoreErrorCode>{CoreErrorCode::feature_unavailable});
  // Its peer messages still arrive and are disposed of by the loop.
  router::deliver(*s.r, router::route::mirror, router::PeerMessage{11, testing::device(1), 0, {}});
  s.step();
  EXPECT_EQ(s.recorder->count("mirror", "reject"), 1u);
  // Rejecting a peer message publishes nothing, in contrast to the refused command.
  EXPECT_TRUE(testing::drain(s.events).empty());
}

TEST(ServiceSet, TickPeriodsPerService) {
  Set s;
  s.start();
  s.step();
  // The first tick came with the step above. This jump adds one more whatever the period, so even
  // a one-second service stands at 2, not 61.
  s.advance(60s);
  const std::vector<std::pair<const char*, size_t>> ticks = {
      // first tick at once, then one per period over 60 s
      {"speaker", 61},  {"webcam", 61},   {"microphone", 61}, {"mirror", 61}, {"hotspot", 61},
      {"unlock", 61},   {"lock", 61},     {"coding", 61},     {"pairing", 1}, {"capabilities", 0},
      {"clipboard", 1}, {"presence", 1},  {"transfer", 1},
  };
  // Advancing 60 s in one step fires each due tick once (missed ticks are not made up).
  for (auto [name, n] : ticks) EXPECT_EQ(s.recorder->count(name, "tick"), n == 0 ? 0u : 2u) << name;
  for (int i = 0; i < 60; ++i) s.advance(1s);
  // From here the count follows the period: 2 + 60 for one second, 2 + 20 for three seconds, 2 + 4
  // for 15, 2 + 2 for 30 and 2 + 1 for 60. The steps must not be longer than the shortest period,
  // or ticks would merge again.
  EXPECT_EQ(s.recorder->count("speaker", "tick"), 62u);
  EXPECT_EQ(s.recorder->count("transfer", "tick"), 2u + 20u);
  EXPECT_EQ(s.recorder->count("pairing", "tick"), 2u + 4u);
  EXPECT_EQ(s.recorder->count("presence", "tick"), 2u + 2u);
  EXPECT_EQ(s.recorder->count("clipboard", "tick"), 3u);
  EXPECT_EQ(s.recorder->count("capabilities", "tick"), 0u);
}

TEST(ServiceSet, ShutdownStopsEveryLoopAndTheForwardersEnd) {
  Set s;
  s.start();
  s.step();
  (void)s.changes();
  auto done = async::spawn(s.io, router::shutdown(*s.r));
  s.step();
  // Finished without moving the clock, so every loop obeyed and the deadline was not needed.
  EXPECT_TRUE(done.is_finished());
  EXPECT_EQ(s.recorder->count("mirror", "stop"), 1u);
  EXPECT_TRUE(s.changes().empty());  // stopped is never forwarded
  EXPECT_TRUE(s.r->routes.empty());
  // Tells the destructor that the shutdown has already been done.
  s.r.reset();
}

TEST(ServiceSet, ShutdownAbortsALoopStuckInStop) {
  Set s;
  // Set before the services start, so that the coding loop hangs as soon as shutdown asks it to
  // stop.
  s.recorder->hang_in_stop("coding");
  s.start();
  s.step();
  auto done = async::spawn(s.io, router::shutdown(*s.r));
  s.step();
  EXPECT_FALSE(done.is_finished());
  // The same two-second deadline as in the router's own tests; it aborts the one loop still
  // waiting. Without this advance the shutdown would never finish.
  s.advance(2s);
  EXPECT_TRUE(done.is_finished());
  s.r.reset();
}

TEST(ServiceSet, ServicesSeeAHostInstalledLater) {
  Set s;
  s.start();
  s.step();
  // support_level() is not overridden, so the 2 expected below comes from MirrorHost itself.
  struct Mirror final : hosts::MirrorHost {
    std::string debug_text() const override { return "test mirror"; }
    uint8_t availability() const override { return 0; }
    hosts::HostResult<std::shared_ptr<hosts::MirrorWindowHandle>> open_window(hosts::MirrorWindowOpen) override {
      return base::unexpected(hosts::HostError{});
    }
  };
  // A context built now holds a receiver that reads the slot's current value.
  const auto& spec = services::service_table()[3];
  ASSERT_EQ(spec.name, "mirror");
  // Only the mirror receiver is tied to the slot that start() created; the other seven read null
  // throughout.
  auto ctx = services::make_context(spec, s.handles, hosts::HostReceivers{s.slot<hosts::SpeakerHost>(),
                                                                          s.slot<hosts::WebcamHost>(),
                                                                          s.slot<hosts::MicrophoneHost>(),
                                                                          s.mirror_slot->subscribe(),
                                                                          s.slot<hosts::HotspotHost>(),
                                                                          s.slot<hosts::UnlockHost>(),
                                                                          s.slot<hosts::SessionLockHost>(),
                                                                          s.slot<hosts::CodingHost>()},
                                    true);
  EXPECT_EQ(ctx.hosts->mirror.get(), nullptr);
  // The context was built while the slot was empty and is not rebuilt; its receiver picks up the
  // new host by itself.
  s.mirror_slot->send(std::make_shared<Mirror>());
  ASSERT_NE(ctx.hosts->mirror.get(), nullptr);
  EXPECT_EQ(ctx.hosts->mirror.get()->debug_text(), "test mirror");
  EXPECT_EQ(ctx.hosts->mirror.get()->support_level(), 2);
  ASSERT_TRUE(ctx.events.has_value());  // the mirror's queue of 16
  ASSERT_TRUE(ctx.tick.has_value());
  EXPECT_EQ(ctx.tick->period, 1s);
  // Due without any advance, which is why the first tick comes at once.
  EXPECT_TRUE(ctx.tick->due(s.time.now()));
  EXPECT_FALSE(services::make_context(spec, s.handles, std::nullopt, false).tick.has_value());
}

TEST(ServiceSet, EnqueueOutboundWaitsForRoomAndReportsAStoppedKernel) {
  Set s;
  // Fills all 16 places, so the next message has to wait. start() is not called, as the queue
  // needs no services.
  for (uint8_t i = 0; i < 16; ++i) ASSERT_TRUE(s.outbound->first.try_send(core::ServiceOutbound{i, {}}));
  auto waiting = async::spawn(s.io, service::enqueue_outbound(s.handles, core::ServiceOutbound{16, {}}));
  s.step();
  EXPECT_FALSE(waiting.is_finished());
  // Frees one place, but the waiting task can use it only when the context runs again.
  auto taken = s.outbound->second.try_recv();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->kind, 0);
  s.step();
  EXPECT_TRUE(waiting.is_finished());
  // The message that waited comes out last, behind those already queued.
  for (uint8_t i = 1; i <= 16; ++i) EXPECT_EQ(s.outbound->second.try_recv()->kind, i);

  // The kernel has gone: the message is lost and not_initialized published.
  s.outbound.reset();
  auto late = async::spawn(s.io, service::enqueue_outbound(s.handles, core::ServiceOutbound{17, {}}));
  s.step();
  EXPECT_TRUE(late.is_finished());
  EXPECT_EQ(testing::error_codes(testing::drain(s.events)), std::vector<CoreErrorCode>{CoreErrorCode::not_initialized});
}

}  // namespace
}  // namespace korvane
