// The supervisor's run loop with a scripted service, on fake time with a fixed random source.
// The context is driven step by step (poll), so every observation is deterministic.
#include <korvane/core/services.hpp>
#include <korvane/core/supervisor.hpp>

#include "fakes.hpp"
#include "runtime_support.hpp"

#include <asio/io_context.hpp>

#include <gtest/gtest.h>

namespace korvane {
namespace {

using namespace std::chrono_literals;
using core::CoreCommand;
using core::CoreErrorCode;
using router::ServiceInbox;
using supervisor::ServiceStatus;

constexpr uint64_t fail_tag = 666;
constexpr uint64_t throw_tag = 667;

struct Script {
  std::vector<std::string> log;
  std::chrono::milliseconds tick_work{0};
  bool hang_in_stop = false;
  bool fail_ticks = false;
  core::Time* time = nullptr;
  std::optional<async::mpsc::Sender<services::ServiceEvent>> events;  // of the last context built
};

class ScriptedService final : public services::Service {
 public:
  ScriptedService(services::ServiceSpec spec, services::SharedHandles handles, Script* script)
      : spec_(spec), handles_(std::move(handles)), s_(script) {}
  const services::ServiceSpec& spec() const override { return spec_; }
  services::ServiceContext build_context(bool enabled) override {
    s_->log.push_back(enabled ? "build" : "build off");
    auto ctx = services::make_context(spec_, handles_, std::nullopt, enabled);
    s_->events = ctx.event_sender;
    return ctx;
  }
  asio::awaitable<services::OpResult> handle(services::ServiceContext&, ServiceInbox m) override {
    s_->log.push_back("handle " + services::describe(m));
    if (auto* c = std::get_if<CoreCommand>(&m)) {
      if (services::command_tag(*c) == fail_tag) co_return base::unexpected(services::ServiceFault{"fault"});
      if (services::command_tag(*c) == throw_tag) throw std::runtime_error("escaped");
    }
    if (auto* p = std::get_if<router::PeerMessage>(&m); p && !p->body.empty() && p->body[0] == 1)
      co_return base::unexpected(services::ServiceFault{"bad peer message"});
    co_return services::OpResult{};
  }
  void reject(services::ServiceContext& ctx, ServiceInbox m) override {
    s_->log.push_back("reject " + services::describe(m));
    Service::reject(ctx, std::move(m));
  }
  asio::awaitable<services::OpResult> resume(services::ServiceContext&) override {
    s_->log.push_back("resume");
    co_return services::OpResult{};
  }
  asio::awaitable<services::OpResult> tick(services::ServiceContext&) override {
    s_->log.push_back("tick");
    if (s_->tick_work.count()) co_await s_->time->sleep_until(s_->time->now() + s_->tick_work);
    if (s_->fail_ticks) co_return base::unexpected(services::ServiceFault{"tick fault"});
    co_return services::OpResult{};
  }
  asio::awaitable<services::OpResult> on_event(services::ServiceContext&, services::ServiceEvent e) override {
    s_->log.push_back("event " + std::to_string(e.value));
    co_return services::OpResult{};
  }
  asio::awaitable<services::OpResult> stop(services::ServiceContext&) override {
    s_->log.push_back("stop");
    if (s_->hang_in_stop) co_await s_->time->sleep_until(core::Instant::max());
    co_return services::OpResult{};
  }

 private:
  services::ServiceSpec spec_;
  services::SharedHandles handles_;
  Script* s_;
};

const services::ServiceSpec quiet{"quiet", router::route::lock, supervisor::ServiceKind::lock, std::nullopt, 0,
                                  services::HostSlotKind::none};

struct Loop {
  asio::io_context io;
  core::FakeTime time;
  testing::FixedRandom random{123457};
  async::broadcast::Sender<core::CoreEvent> event_tx = async::broadcast::channel<core::CoreEvent>(1024).first;
  async::broadcast::Receiver<core::CoreEvent> events = event_tx.subscribe();
  std::optional<async::mpsc::Sender<ServiceInbox>> mailbox;
  std::optional<async::watch::Receiver<ServiceStatus>> status;
  std::optional<async::watch::Sender<supervisor::ServiceControl>> control;
  async::CancelToken token;
  Script script;
  std::vector<ServiceStatus> published;  // every status seen by stepping
  std::optional<async::JoinHandle<void>> task;
  // The services' other handles, kept open.
  async::watch::Sender<core::CoreContext> context_tx = async::watch::channel(core::CoreContext{}).first;
  async::watch::Sender<bool> foreground_tx = async::watch::channel(true).first;
  async::watch::Sender<std::optional<core::Instant>> attention_tx =
      async::watch::channel(std::optional<core::Instant>{}).first;
  std::pair<async::mpsc::Sender<core::ServiceOutbound>, async::mpsc::Receiver<core::ServiceOutbound>> outbound =
      async::mpsc::channel<core::ServiceOutbound>(16);

  void start(const services::ServiceSpec& spec = quiet, bool disabled = false) {
    script.time = &time;
    core::Environment env;
    env.time = &time;
    env.random = &random;
    services::SharedHandles handles{core_events::EventSender(event_tx), context_tx.subscribe(),
                                    foreground_tx.subscribe(), attention_tx.subscribe(), outbound.first, env};
    auto [mb_tx, mb_rx] = async::mpsc::channel<ServiceInbox>(256);
    auto [st_tx, st_rx] = async::watch::channel(ServiceStatus{});
    auto [ct_tx, ct_rx] = async::watch::channel(supervisor::ServiceControl{0, disabled});
    mailbox.emplace(std::move(mb_tx));
    status.emplace(std::move(st_rx));
    control.emplace(std::move(ct_tx));
    supervisor::RunLoop loop{std::make_unique<ScriptedService>(spec, handles, &script), std::move(mb_rx),
                             std::move(ct_rx), std::move(st_tx), token, env};
    task.emplace(async::spawn(io, supervisor::run_service(std::move(loop))));
    step();
  }
  // Runs everything that is ready, noting each status change.
  void step() {
    for (int i = 0; i < 100; ++i) {
      io.restart();  // poll() leaves the context stopped once it ran out of work
      size_t ran = io.poll();
      if (status->has_changed()) published.push_back(status->get());
      if (ran == 0) break;
    }
  }
  ServiceStatus now() { return status->get(); }
  void send(ServiceInbox m) {
    ASSERT_TRUE(mailbox->try_send(std::move(m)));
    step();
  }
  void command(uint64_t tag) { send(CoreCommand{core::cmd::AttachCoding{{}, "", tag}}); }
  void advance(std::chrono::milliseconds d) {
    time.advance(d);
    step();
  }
  void set_control(uint64_t epoch, bool disabled) {
    control->send(supervisor::ServiceControl{epoch, disabled});
    step();
  }
  std::vector<CoreErrorCode> errors() { return testing::error_codes(testing::drain(events)); }
  size_t count(const std::string& entry) { return std::count(script.log.begin(), script.log.end(), entry); }
  ~Loop() {
    token.cancel();
    step();
  }
};

ServiceStatus running() { return ServiceStatus::of(ServiceStatus::running); }
ServiceStatus restarting(uint32_t n) { return ServiceStatus::of(ServiceStatus::restarting, n); }
ServiceStatus failed() { return ServiceStatus::of(ServiceStatus::failed); }
ServiceStatus disabled() { return ServiceStatus::of(ServiceStatus::disabled); }
ServiceStatus stopped() { return ServiceStatus::of(ServiceStatus::stopped); }

TEST(Supervisor, FiveRestartsWithBackoffAndJitterThenGivesUp) {
  Loop l;
  l.start();
  EXPECT_EQ(l.now(), running());
  EXPECT_EQ(l.count("resume"), 0u);  // the first start does not resume
  const int64_t waits[] = {250 + 15, 500 + 82, 1000 + 207, 2000 + 457, 4000 + 457};
  for (uint32_t n = 1; n <= 5; ++n) {
    auto failed_at = l.time.now();
    l.command(n % 2 ? fail_tag : throw_tag);  // a fault value or an escaping exception
    ASSERT_EQ(l.now(), restarting(n));
    ASSERT_EQ(l.time.deadlines(), std::vector<core::Instant>{failed_at + std::chrono::milliseconds(waits[n - 1])}) << n;
    // Messages wait in the mailbox during the back-off.
    l.command(n);
    EXPECT_EQ(l.count("handle command 67 tag " + std::to_string(n)), 0u);
    l.advance(std::chrono::milliseconds(waits[n - 1] - 1));
    EXPECT_EQ(l.now(), restarting(n));
    l.advance(1ms);
    ASSERT_EQ(l.now(), running());
    EXPECT_EQ(l.count("resume"), n);
    EXPECT_EQ(l.count("handle command 67 tag " + std::to_string(n)), 1u);
  }
  l.command(fail_tag);
  EXPECT_EQ(l.now(), failed());
  EXPECT_TRUE(l.time.deadlines().empty());
  EXPECT_EQ(l.script.log.back(), "build off");
  (void)l.errors();
  // A given-up service answers routed commands and drops peer messages.
  l.command(1);
  l.send(router::PeerMessage{11, testing::device(1), 0, {}});
  EXPECT_EQ(l.errors(), std::vector<CoreErrorCode>{CoreErrorCode::feature_unavailable});
  EXPECT_EQ(l.count("reject command 67 tag 1"), 1u);
  EXPECT_EQ(l.count("reject peer 11"), 1u);

  std::vector<ServiceStatus> expected = {running()};
  for (uint32_t n = 1; n <= 5; ++n) {
    expected.push_back(restarting(n));
    expected.push_back(running());
  }
  expected.push_back(failed());
  EXPECT_EQ(l.published, expected);
}

TEST(Supervisor, FailuresOutsideTheWindowAreNotCounted) {
  Loop l;
  l.start();
  for (int i = 0; i < 8; ++i) {
    l.command(fail_tag);
    ASSERT_EQ(l.now(), restarting(1)) << i;
    l.advance(61s);
    ASSERT_EQ(l.now(), running());
  }
  // 59.9 s after the previous failure, that one still counts.
  l.command(fail_tag);
  ASSERT_EQ(l.now(), restarting(1));
  l.advance(265ms);
  ASSERT_EQ(l.now(), running());
  l.advance(59'900ms - 265ms);
  l.command(fail_tag);
  EXPECT_EQ(l.now(), restarting(2));
}

TEST(Supervisor, RestartServiceRevivesOnlyAGivenUpService) {
  Loop l;
  l.start();
  l.set_control(1, false);  // on a running service: nothing
  EXPECT_EQ(l.published, std::vector<ServiceStatus>{running()});
  for (int i = 0; i < 5; ++i) {
    l.command(fail_tag);
    l.advance(5s);
  }
  l.command(fail_tag);
  ASSERT_EQ(l.now(), failed());
  l.set_control(1, false);  // same epoch: nothing
  EXPECT_EQ(l.now(), failed());
  l.set_control(2, false);
  ASSERT_EQ(l.now(), running());
  EXPECT_EQ(l.script.log.back(), "resume");
  l.command(fail_tag);
  EXPECT_EQ(l.now(), restarting(1));  // the failure history was emptied
}

TEST(Supervisor, SwitchingOffAndOn) {
  services::ServiceSpec ticking = quiet;
  ticking.tick_period = 1000ms;
  Loop l;
  l.start(ticking);
  EXPECT_EQ(l.count("tick"), 1u);  // due at once
  l.set_control(0, true);
  EXPECT_EQ(l.now(), disabled());
  EXPECT_EQ(l.count("stop"), 1u);
  l.advance(5s);
  EXPECT_EQ(l.count("tick"), 1u);  // no ticks while switched off
  (void)l.errors();
  l.command(1);
  l.send(router::PeerMessage{14, testing::device(2), 0, {}});
  EXPECT_EQ(l.errors(), std::vector<CoreErrorCode>{CoreErrorCode::feature_unavailable});
  l.set_control(0, false);
  EXPECT_EQ(l.now(), running());
  EXPECT_EQ(l.count("tick"), 2u);  // the new interval's first tick fires at once
  EXPECT_EQ(l.count("resume"), 1u);
  EXPECT_EQ(l.count("stop"), 1u);  // a disabled service is not stopped again

  // A failed service switched off and on again.
  for (int i = 0; i < 6; ++i) {
    l.command(fail_tag);
    l.advance(5s);
  }
  ASSERT_EQ(l.now(), failed());
  l.set_control(0, true);
  EXPECT_EQ(l.now(), disabled());
  l.set_control(0, false);
  EXPECT_EQ(l.now(), running());
}

TEST(Supervisor, StartsSwitchedOffWithoutTicks) {
  services::ServiceSpec ticking = quiet;
  ticking.tick_period = 1000ms;
  Loop l;
  l.start(ticking, true);
  EXPECT_EQ(l.published, std::vector<ServiceStatus>{disabled()});
  EXPECT_EQ(l.script.log, std::vector<std::string>{"build off"});
}

TEST(Supervisor, ShutdownDuringBackoffPublishesStoppedWithoutStop) {
  Loop l;
  l.start();
  l.command(fail_tag);
  ASSERT_EQ(l.now(), restarting(1));
  l.token.cancel();
  l.step();
  EXPECT_EQ(l.now(), stopped());
  EXPECT_TRUE(l.task->is_finished());
  EXPECT_EQ(l.count("stop"), 0u);

  Loop m;
  m.start();
  m.token.cancel();
  m.step();
  EXPECT_EQ(m.now(), stopped());
  EXPECT_EQ(m.count("stop"), 1u);  // a running service is stopped
}

TEST(Supervisor, ClosedMailboxEndsTheLoop) {
  Loop l;
  l.start();
  l.mailbox.reset();
  l.step();
  EXPECT_EQ(l.now(), stopped());
  EXPECT_TRUE(l.task->is_finished());
}

TEST(Supervisor, TickPhases) {
  // Idle: t, t + 60 s, t + 120 s.
  services::ServiceSpec clipboard = quiet;
  clipboard.tick_period = 60s;
  Loop l;
  l.start(clipboard);
  EXPECT_EQ(l.count("tick"), 1u);
  l.advance(59'999ms);
  EXPECT_EQ(l.count("tick"), 1u);
  l.advance(1ms);
  EXPECT_EQ(l.count("tick"), 2u);
  l.advance(60s);
  EXPECT_EQ(l.count("tick"), 3u);

  // Work of 5 s on a 3 s period: the next tick comes 3 s after the work ended, not at once.
  services::ServiceSpec transfer = quiet;
  transfer.tick_period = 3s;
  Loop m;
  m.script.tick_work = 5s;
  m.start(transfer);
  EXPECT_EQ(m.count("tick"), 1u);
  m.advance(5s);  // the work ends
  EXPECT_EQ(m.count("tick"), 1u);
  m.advance(2999ms);
  EXPECT_EQ(m.count("tick"), 1u);
  m.advance(1ms);
  EXPECT_EQ(m.count("tick"), 2u);

  // After a restart the schedule starts afresh from the restart.
  Loop r;
  r.start(transfer);
  r.advance(1s);
  r.command(fail_tag);
  r.advance(265ms);
  ASSERT_EQ(r.now(), running());
  EXPECT_EQ(r.count("tick"), 2u);
  r.advance(2999ms);
  EXPECT_EQ(r.count("tick"), 2u);
  r.advance(1ms);
  EXPECT_EQ(r.count("tick"), 3u);

  // A failing tick: the rebuilt context's first tick is due at once after the back-off.
  Loop f;
  f.script.fail_ticks = true;
  f.start(transfer);
  EXPECT_EQ(f.count("tick"), 1u);
  EXPECT_EQ(f.now(), restarting(1));
  f.advance(265ms);
  EXPECT_EQ(f.count("tick"), 2u);
  EXPECT_EQ(f.now(), restarting(2));
}

TEST(Supervisor, ServiceEventsAndFaults) {
  services::ServiceSpec pairing = quiet;
  pairing.event_queue = 32;
  Loop l;
  l.start(pairing);
  auto first = *l.script.events;
  ASSERT_TRUE(first.try_send(services::ServiceEvent{false, 7}));
  l.step();
  EXPECT_EQ(l.count("event 7"), 1u);
  ASSERT_TRUE(first.try_send(services::ServiceEvent{true, 8}));
  l.step();
  EXPECT_EQ(l.now(), restarting(1));
  l.advance(265ms);
  ASSERT_EQ(l.now(), running());
  // The old context's queue closed with it; the new one has its own.
  EXPECT_EQ(first.try_send(services::ServiceEvent{false, 9}).error(), async::ChannelError::Closed);
  ASSERT_TRUE(l.script.events->try_send(services::ServiceEvent{false, 10}));
  l.step();
  EXPECT_EQ(l.count("event 10"), 1u);
  EXPECT_EQ(l.count("event 8"), 0u);
}

TEST(Supervisor, LaneStrikesBlockSendersAndSurviveRestarts) {
  Loop l;
  l.start();
  auto offer = [](uint8_t sender, uint8_t fails) { return router::PeerMessage{7, testing::device(sender), 0, {fails}}; };
  auto frame = [](uint8_t sender) { return router::PeerMessage{7, testing::device(sender), 2, {0}}; };
  l.send(offer(1, 1));
  l.advance(265ms);
  l.send(offer(1, 1));
  ASSERT_EQ(l.now(), restarting(2));
  l.advance(582ms);
  ASSERT_EQ(l.now(), running());
  size_t handled = l.count("handle peer 7");
  l.send(offer(1, 0));  // blocked on transfer.offer: dropped
  EXPECT_EQ(l.count("handle peer 7"), handled);
  EXPECT_EQ(l.count("reject peer 7"), 1u);
  l.send(frame(1));  // another lane still reaches the service
  EXPECT_EQ(l.count("handle peer 7"), handled + 1);
  l.send(offer(2, 0));  // another sender too
  EXPECT_EQ(l.count("handle peer 7"), handled + 2);
  // The block lasts 600 s from the second strike.
  l.advance(600s - 582ms - 1ms);
  l.send(offer(1, 0));
  EXPECT_EQ(l.count("reject peer 7"), 2u);
  l.advance(1ms);
  l.send(offer(1, 0));
  EXPECT_EQ(l.count("handle peer 7"), handled + 3);

  // Peer messages without a lane are never counted.
  Loop m;
  m.start();
  for (int i = 0; i < 3; ++i) {
    m.send(router::PeerMessage{6, testing::device(3), 0, {1}});
    m.advance(10s);
  }
  m.send(router::PeerMessage{6, testing::device(3), 0, {0}});
  EXPECT_EQ(m.count("reject peer 6"), 0u);
}

}  // namespace
}  // namespace korvane
