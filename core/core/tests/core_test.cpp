// Core start and handle: the command channel, the event broadcast, host slots and the kernel watcher.
#include <korvane/core/core.hpp>

#include "runtime_support.hpp"

#include <async/oneshot.hpp>

#include <gtest/gtest.h>

#include <atomic>

namespace korvane {
namespace {

using core::CoreCommand;
using core::CoreErrorCode;
using core::KernelInputs;
using testing::eventually;

// A kernel that takes nothing until released, then ends the way it is told.
struct BusyKernel {
  // Read when main() is called, so a test must set it before it builds the start options.
  enum class End { normally, by_panic };
  // Lets the kernel end and waits until it has.
  void finish(const core::CoreHandle& core) {
    release->cancel();
    // A copy of the receiver, since core is const here; it sees the same exit value as the
    // handle's own.
    auto exit = core.kernel_exit;
    EXPECT_TRUE(eventually([&] { return exit.borrow()->has_value(); }));
  }
  // Shared with the coroutine, which holds its own reference and so does not depend on this struct
  // staying alive.
  std::shared_ptr<async::CancelToken> release = std::make_shared<async::CancelToken>();
  End end = End::normally;

  // Copies the token and the way to end into the closure; changing end afterwards has no effect on
  // a kernel already made.
  core::KernelMain main() {
    auto release_token = release;
    auto how = end;
    // The captures are read through the closure even after a suspension, so the KernelMain object
    // must live as long as the coroutine it started. The inputs are a parameter and live in the
    // coroutine itself, unread but held until it ends.
    return [release_token, how](KernelInputs in) -> asio::awaitable<void> {
      co_await release_token->cancelled();
      co_await router::shutdown(in.router);
      // An exception leaving the kernel is what the core reports as a panic; a plain return is a
      // normal end.
      if (how == End::by_panic) throw std::runtime_error("kernel fault");
    };
  }
};

core::StartOptions options(core::KernelMain kernel, core::Environment env = {}) {
  core::StartOptions o;
  o.kernel = std::move(kernel);
  o.env = env;
  return o;
}

TEST(CoreStart, CommandQueueCapacityAndBackpressure) {
  struct Case {
    size_t capacity;
    size_t accepted;
  };
  // A capacity of 0 behaves like 1. With 128, the commands 0 to 127 are accepted and the next one
  // is refused.
  for (auto c : {Case{0, 1}, Case{1, 1}, Case{128, 128}}) {
    testing::IoThreads io;
    BusyKernel kernel;
    auto core = core::start(io.executor(), nullptr, std::nullopt, c.capacity, 512, options(kernel.main()));
    // The kernel is still waiting for its release and takes nothing out, so each accepted command
    // keeps its place in the queue.
    for (size_t i = 0; i < c.accepted; ++i) ASSERT_TRUE(core::send_command(core, CoreCommand{core::cmd::PostClipboard{std::to_string(i), false}})) << i;
    auto refused = core::send_command(core, CoreCommand{core::cmd::PostClipboard{"999", false}});
    ASSERT_FALSE(refused) << "capacity " << c.capacity;
    EXPECT_EQ(refused.error(), CoreErrorCode::backpressure);

    // Once the kernel has ended, every command answers not_initialized.
    auto exit = core.kernel_exit;
    kernel.release->cancel();
    ASSERT_TRUE(eventually([&] { return exit.borrow()->has_value(); }));
    // The first star reads through the borrow, the second opens the optional. False means that the
    // kernel ended without an exception.
    EXPECT_EQ(**exit.borrow(), false);
    // Asked twice to show that the answer stays the same after the first refusal.
    for (int i = 0; i < 2; ++i) {
      auto r = core::send_command(core, CoreCommand{core::cmd::PostClipboard{}});
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), CoreErrorCode::not_initialized);
    }
  }
}

TEST(CoreStart, EventRingRoundsUpToAPowerOfTwo) {
  // Each pair is the capacity asked for and the ring that results: 100 grows to 128, 512 is a
  // power of two already, and 0 becomes 1.
  for (auto [capacity, ring] : std::vector<std::pair<size_t, uint64_t>>{{100, 128}, {512, 512}, {0, 1}}) {
    testing::IoThreads io(0);  // nothing runs: only the events published here are in the ring
    BusyKernel kernel;
    auto core = core::start(io.executor(), nullptr, std::nullopt, 128, capacity, options(kernel.main()));
    auto rx = core::subscribe(core);
    // More than the largest ring in the table, so each case overflows: 600 - 128 = 472 events are
    // missed for the first, 88 for the second and 599 for the third.
    const uint64_t sent = 600;
    for (uint64_t i = 0; i < sent; ++i) core_events::emit_topic(core.events, CoreErrorCode::busy);
    // The loss is reported once, before any event; the receiver then continues with the oldest
    // event still in the ring, so the drain below finds a full ring.
    auto first = rx.try_recv();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind, async::broadcast::RecvErrorKind::Lagged);
    EXPECT_EQ(first.error().missed, sent - ring) << capacity;
    EXPECT_EQ(testing::drain(rx).size(), ring);
  }
}

TEST(CoreStart, SubscribersSeeOnlyLaterEvents) {
  testing::IoThreads io;
  BusyKernel kernel;
  auto core = core::start(io.executor(), nullptr, std::nullopt, 128, 512, options(kernel.main()));
  core_events::emit_topic(core.events, CoreErrorCode::storage);
  auto rx = core::subscribe(core);
  core_events::emit_topic(core.events, CoreErrorCode::timeout);
  // Comparing the whole list shows both that the later event arrived and that the earlier one did
  // not.
  EXPECT_EQ(testing::error_codes(testing::drain(rx)), std::vector<CoreErrorCode>{CoreErrorCode::timeout});
  kernel.finish(core);
}

TEST(CoreStart, KernelPanicPublishesThreeEventsInOrderAndSetsTheExitWatch) {
  struct Case {
    BusyKernel::End end;
    bool panicked;
  };
  for (auto c : {Case{BusyKernel::End::by_panic, true}, Case{BusyKernel::End::normally, false}}) {
    testing::IoThreads io;
    BusyKernel kernel;
    // Set before kernel.main() below, which copies it.
    kernel.end = c.end;
    auto core = core::start(io.executor(), nullptr, std::nullopt, 128, 512, options(kernel.main()));
    auto rx = core::subscribe(core);
    auto exit = core.kernel_exit;
    // Empty as long as the kernel runs; afterwards it holds whether the kernel panicked.
    EXPECT_FALSE(exit.borrow()->has_value());
    kernel.release->cancel();
    ASSERT_TRUE(eventually([&] { return exit.borrow()->has_value(); }));
    EXPECT_EQ(**exit.borrow(), c.panicked);
    std::vector<core::CoreEvent> events;
    // Services may publish their own changes in between, so these are filtered out before the
    // order is compared. The drain happens as soon as the exit value is set, which requires the
    // kernel's events to be published before that value.
    for (auto& e : testing::drain(rx))
      if (!std::holds_alternative<core::events::ServiceChanged>(e)) events.push_back(std::move(e));
    if (c.panicked) {
      ASSERT_EQ(events.size(), 3u);
      EXPECT_EQ(std::get<core::events::Error>(events[0]).code, CoreErrorCode::internal);
      EXPECT_EQ(std::get<core::events::LifecycleChanged>(events[1]).state, core::LifecycleState::stopped);
      EXPECT_TRUE(std::holds_alternative<core::events::Stopped>(events[2]));
    } else {
      // After a normal end the core adds no error, lifecycle or stop event of its own.
      EXPECT_TRUE(events.empty());
    }
  }
}

// A host that is recognised by its name, which debug_text returns, and whose windows always fail
// to open. What it does not override keeps the default body of the interface, which the test of
// the defaults relies on.
class TestMirrorHost final : public hosts::MirrorHost {
 public:
  explicit TestMirrorHost(std::string name) : name_(std::move(name)) {}
  std::string debug_text() const override { return name_; }
  uint8_t availability() const override { return 0; }
  hosts::HostResult<std::shared_ptr<hosts::MirrorWindowHandle>> open_window(hosts::MirrorWindowOpen) override {
    return base::unexpected(hosts::HostError{1, "no window program"});
  }

 private:
  std::string name_;
};

TEST(CoreStart, InstallingAHostReplacesTheSlotAndWakesItsReaders) {
  testing::IoThreads io;
  BusyKernel kernel;
  auto core = core::start(io.executor(), nullptr, std::nullopt, 128, 512, options(kernel.main()));
  auto reader = core.mirror_host->subscribe();
  // Before the first install the slot holds a null host, not an error.
  EXPECT_EQ(*reader.borrow(), nullptr);

  std::atomic<int> wakes{0};
  // The lambda captures nothing and gets the receiver and the counter as parameters. These are
  // kept in the coroutine, whereas captures would be lost with the temporary lambda at the end of
  // this statement.
  auto done = async::spawn(io.executor(), [](hosts::SlotReceiver<hosts::MirrorHost> rx,
                                             std::atomic<int>* wakes) -> asio::awaitable<std::string> {
    std::string seen;
    for (int i = 0; i < 2; ++i) {
      (void)co_await rx.changed();
      ++*wakes;
      seen += rx.get()->debug_text();
    }
    co_return seen;
  }(reader, &wakes));
  core::install_mirror_host(core, std::make_shared<TestMirrorHost>("first"));
  ASSERT_TRUE(eventually([&] { return wakes.load() >= 1; }));
  core::install_mirror_host(core, std::make_shared<TestMirrorHost>("second"));
  ASSERT_TRUE(eventually([&] { return done.is_finished(); }));
  auto seen = done.try_join();
  ASSERT_TRUE(seen && *seen);
  EXPECT_EQ(**seen, "firstsecond");
  // This receiver is separate from the copy given to the coroutine; get() reads the current host
  // without waiting for a change.
  EXPECT_EQ(reader.get()->debug_text(), "second");
  // Installing null empties the slot again, so readers must be ready for a null host at any later
  // time.
  core::install_mirror_host(core, nullptr);
  EXPECT_EQ(reader.get(), nullptr);
  kernel.finish(core);
}

TEST(HostDefaults, DefaultBodies) {
  TestMirrorHost mirror("m");
  EXPECT_EQ(mirror.support_level(), 2);
  auto object = std::make_shared<int>(7);
  std::weak_ptr<int> watch = object;
  // The object has to be moved in: a reference kept by the test would hold it alive, and the weak
  // pointer could not show that the default body let it go.
  EXPECT_FALSE(mirror.open_extra(1, std::move(object)));
  EXPECT_TRUE(watch.expired());  // the default released its argument

  // Overrides no capture method, so can_capture and open_capture below run their default bodies.
  struct Mic final : hosts::MicrophoneHost {
    std::string debug_text() const override { return "mic"; }
    uint8_t availability() const override { return 1; }
    hosts::HostResult<std::shared_ptr<hosts::MicrophoneFeed>> open_feed(std::shared_ptr<hosts::AudioBuffer>,
                                                                         std::string) override {
      return base::unexpected(hosts::HostError{});
    }
  } mic;
  EXPECT_FALSE(mic.can_capture());
  // The sender is moved into the call and the test keeps none. Had the default body stored it, the
  // channel would still be open and the receive below would not answer Closed.
  auto [tx, rx] = async::mpsc::channel<base::Bytes>(1);
  EXPECT_FALSE(mic.open_capture(std::move(tx)));
  auto r = rx.try_recv();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), async::ChannelError::Closed);  // the last sender was released
}

// With the stand-in kernel and the recording services.
struct LiveCore {
  // The order of the members matters: core is started on io and its options read recorder, so both
  // must be built first. Destruction runs the other way round, so the receiver and the handle go
  // before the threads.
  testing::IoThreads io;
  std::shared_ptr<services::Recorder> recorder = std::make_shared<services::Recorder>();
  core::CoreHandle core;
  async::broadcast::Receiver<core::CoreEvent> rx;

  LiveCore()
      : core(core::start(io.executor(), nullptr, std::nullopt, 128, 512, [this] {
          // No kernel is set here, so the core runs the one it uses by default; only the services
          // are replaced.
          core::StartOptions o;
          o.services = services::recording_factory(recorder);
          return o;
        }())),
        rx(core::subscribe(core)) {}
  // Runs before any member is destroyed, so the threads are still there to carry out the shutdown.
  // Waiting for the exit value lets the kernel finish before the handle and the runtime go.
  ~LiveCore() {
    (void)core::send_command(core, CoreCommand{core::cmd::Shutdown{}});
    auto exit = core.kernel_exit;
    eventually([&] { return exit.borrow()->has_value(); });
  }
};

TEST(CoreStart, RoutedCommandsReachTheirServiceAndRoutesOneAndFiveAnswerFeatureUnavailable) {
  LiveCore live;
  ASSERT_TRUE(core::send_command(live.core, CoreCommand{core::cmd::SendDirectMessage{}}));
  ASSERT_TRUE(core::send_command(live.core, CoreCommand{core::cmd::CreateGroup{}}));
  ASSERT_TRUE(core::send_command(live.core, CoreCommand{core::cmd::MirrorProjectionResult{{}, true, 7, 0}}));
  ASSERT_TRUE(eventually([&] { return live.recorder->count("mirror", "handle") == 1; }));
  // Draining removes events from the receiver and the two errors may arrive in different polls, so
  // they are collected across polls.
  std::vector<CoreErrorCode> errors;
  ASSERT_TRUE(eventually([&] {
    for (auto c : testing::error_codes(testing::drain(live.rx))) errors.push_back(c);
    return errors.size() >= 2;
  }));
  EXPECT_EQ(errors, (std::vector<CoreErrorCode>{CoreErrorCode::feature_unavailable, CoreErrorCode::feature_unavailable}));
  auto handled = live.recorder->records_of("mirror");
  // The record carries the tag 7 given to the command above, so it is that very command that
  // reached the service.
  EXPECT_TRUE(std::count(handled.begin(), handled.end(), services::Record{"mirror", "handle", "command 55 tag 7"}));
}

}  // namespace
}  // namespace korvane

namespace korvane {
namespace {

TEST(CoreStart, ServiceCommandsOfTheKernel) {
  LiveCore live;
  using supervisor::ServiceKind;
  // restart_service for a kind without a service is refused; for a registered one it is not.
  ASSERT_TRUE(core::send_command(live.core, CoreCommand{core::cmd::RestartService{ServiceKind::groups}}));
  ASSERT_TRUE(core::send_command(live.core, CoreCommand{core::cmd::RestartService{ServiceKind::clipboard}}));
  ASSERT_TRUE(core::send_command(live.core, CoreCommand{core::cmd::SetServiceEnabled{ServiceKind::transfer, false}}));
  // The loops publish their first status soon after start; ask until transfer shows disabled.
  std::optional<core::events::ServicesSnapshot> snapshot;
  std::vector<CoreErrorCode> errors;
  // Asks again in each round, because a snapshot shows only the state at the time of its answer.
  // The latest one replaces those before it, while errors are kept from all the rounds.
  ASSERT_TRUE(eventually([&] {
    (void)core::send_command(live.core, CoreCommand{core::cmd::ListServices{}});
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    for (auto& e : testing::drain(live.rx)) {
      if (auto* s = std::get_if<core::events::ServicesSnapshot>(&e)) snapshot = *s;
      if (auto* err = std::get_if<core::events::Error>(&e)) errors.push_back(err->code);
    }
    // Waits for two services at once: transfer at index 2 must have taken the disabling, and
    // pairing at index 13 must have come up.
    return snapshot && snapshot->services[2].status.state == supervisor::StatusView::State::disabled &&
           snapshot->services[13].status.state == supervisor::StatusView::State::running;
  }));
  // Exactly one error is expected: the restart of groups is refused, while the restart of
  // clipboard and the disabling of transfer raise none.
  EXPECT_EQ(errors, std::vector<CoreErrorCode>{CoreErrorCode::feature_unavailable});
  ASSERT_EQ(snapshot->services.size(), 14u);
  // A kind without a service still has its entry, marked unavailable and not enabled, so the
  // indexes of the others do not shift.
  EXPECT_EQ(snapshot->services[0].status.state, supervisor::StatusView::State::unavailable);
  EXPECT_FALSE(snapshot->services[0].enabled);
  EXPECT_EQ(snapshot->services[2].service, ServiceKind::transfer);
  EXPECT_FALSE(snapshot->services[2].enabled);
  EXPECT_EQ(snapshot->services[12].service, ServiceKind::presence);
  EXPECT_EQ(snapshot->services[13].service, ServiceKind::pairing);
}

}  // namespace
}  // namespace korvane

namespace korvane {
namespace {

TEST(CoreStart, CapacitiesBeyondWhatAChannelHoldsAreRefused) {
  EXPECT_TRUE(core::capacities_in_range(0, 0));
  // The largest pair that is accepted. The two lines below raise one value at a time by 1, with
  // the other well in range, so each limit is shown to be checked by itself.
  EXPECT_TRUE(core::capacities_in_range((size_t{1} << 61) - 1, SIZE_MAX / 2));
  EXPECT_FALSE(core::capacities_in_range(size_t{1} << 61, 512));
  EXPECT_FALSE(core::capacities_in_range(128, SIZE_MAX / 2 + 1));
}

TEST(CoreStart, TheRuntimeMayBeDestroyedBeforeTheHandleIsReleased) {
  // The daemon's and the bridge's shutdown order: stop the runtime, destroy it, then let the
  // handle go. The kernel and the services are suspended in their waits when the runtime goes.
  std::optional<core::CoreHandle> core;
  // Declared outside the block, like the handle, so that both outlive the runtime.
  std::optional<async::broadcast::Receiver<core::CoreEvent>> events;
  {
    testing::IoThreads io;
    // Started without options, so the default kernel and services run.
    core.emplace(core::start(io.executor(), nullptr, std::nullopt, 128, 512));
    events.emplace(core::subscribe(*core));
    ASSERT_TRUE(core::send_command(*core, CoreCommand{core::cmd::PostClipboard{"8", false}}));
    // Gives the kernel and the services time to reach their waits before the closing brace
    // destroys the runtime.
    testing::settle();
  }
  // The kernel's task went with the runtime, and with it the command channel's receiver.
  auto r = core::send_command(*core, CoreCommand{core::cmd::PostClipboard{"8", false}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CoreErrorCode::not_initialized);
  // Wakes that find nobody to resume.
  core_events::emit_topic(core->events, CoreErrorCode::busy);
  // Cancelling and publishing must not touch the executor that is gone; the releases below follow
  // for the same reason, first the handle and then its subscriber.
  core->shutdown.cancel();
  core.reset();
  events.reset();
}

}  // namespace
}  // namespace korvane
