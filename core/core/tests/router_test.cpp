// The router on its own: routes registered by hand, a context driven step by step.
#include <korvane/core/router.hpp>
#include <korvane/core/services.hpp>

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

// A route whose mailbox the test reads itself, and whose run loop is a task the test controls.
struct ManualRoute {
  // Nothing but the test empties this, so it fills up at mailbox_capacity. Moving it out and
  // destroying it closes the mailbox.
  async::mpsc::Receiver<ServiceInbox> mailbox;
  // The status is whatever the test sends, whatever the loop task is really doing.
  async::watch::Sender<ServiceStatus> status;
  // Shows what notify_service and set_service_enabled wrote for the service.
  async::watch::Receiver<supervisor::ServiceControl> control;
};

// Behaves like a loop that obeys: it ends as soon as its token is cancelled.
asio::awaitable<void> wait_for(async::CancelToken token) { co_await token.cancelled(); }

// Ignores cancellation until `release` is cancelled.
asio::awaitable<void> stubborn(async::CancelToken release) { co_await release.cancelled(); }

// Runs a router on one thread where nothing moves until poll(), so a test decides how far the
// forwarding tasks get between two calls. io and time are declared before r, which uses both, and
// so outlive it.
struct Fixture {
  asio::io_context io;
  core::FakeTime time;
  async::broadcast::Sender<core::CoreEvent> event_tx = async::broadcast::channel<core::CoreEvent>(1024).first;
  async::broadcast::Receiver<core::CoreEvent> events = event_tx.subscribe();
  router::Router r{io.get_executor(), core_events::EventSender(event_tx), async::CancelToken{}, &time};

  ManualRoute add(router::RouteId id, async::JoinHandle<void> loop) {
    auto [mb_tx, mb_rx] = async::mpsc::channel<ServiceInbox>(router::mailbox_capacity);
    // Starts as running because the router refuses commands for some other states.
    auto [st_tx, st_rx] = async::watch::channel(ServiceStatus::of(ServiceStatus::running));
    auto [ct_tx, ct_rx] = async::watch::channel(supervisor::ServiceControl{});
    router::add_route(r, id, std::move(mb_tx), std::move(st_rx), std::move(ct_tx), std::move(loop));
    return {std::move(mb_rx), std::move(st_tx), std::move(ct_rx)};
  }
  // This loop follows the router's own token, so shutdown ends it without reaching the deadline.
  ManualRoute add(router::RouteId id) { return add(id, async::spawn(io, wait_for(r.token))); }
  std::vector<CoreErrorCode> errors() { return testing::error_codes(testing::drain(events)); }
  void poll() {
    io.restart();  // poll() leaves the context stopped once it ran out of work
    io.poll();
  }
  // Every task ends before the context goes, so that no suspended task is left behind.
  ~Fixture() {
    // The first poll lets shutdown cancel the tasks and start its timed wait; only then does
    // moving the clock by two seconds end that wait for a loop that ignores cancellation. It also
    // runs after a test that has shut the router down itself, so a second shutdown must work on an
    // empty router.
    auto done = async::spawn(io, router::shutdown(r));
    poll();
    time.advance(std::chrono::seconds(2));
    poll();
  }
};

router::PeerMessage peer(uint8_t lane, uint8_t n) {
  router::PeerMessage p;
  p.lane = lane;
  p.body = {n};
  return p;
}

TEST(Router, CommandsGoStraightToTheMailbox) {
  Fixture f;
  auto route = f.add(router::route::mirror);
  // No poll() happens here: commands reach the mailbox without the forwarding task. Tags 0 to 255
  // fill its 256 slots, and tag 256 is refused at once instead of being queued.
  for (uint64_t i = 0; i < 256; ++i) router::send_to_service(f.r, router::route::mirror, CoreCommand{core::cmd::MirrorProjectionResult{{}, false, static_cast<uint32_t>(i), 0}});
  EXPECT_TRUE(f.errors().empty());
  router::send_to_service(f.r, router::route::mirror, CoreCommand{core::cmd::MirrorProjectionResult{{}, false, 256, 0}});
  EXPECT_EQ(f.errors(), std::vector<CoreErrorCode>{CoreErrorCode::backpressure});
  // Takes the oldest command, tag 0, and leaves one slot free. The refusals that follow therefore
  // come from the status and not from a full mailbox.
  auto first = route.mailbox.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(services::command_tag(std::get<CoreCommand>(*first)), 0u);

  // Given up or switched off: refused before the mailbox is touched.
  for (auto code : {ServiceStatus::failed, ServiceStatus::disabled}) {
    route.status.send(ServiceStatus::of(code));
    router::send_to_service(f.r, router::route::mirror, CoreCommand{core::cmd::MirrorProjectionResult{{}, false, 1000, 0}});
    EXPECT_EQ(f.errors(), std::vector<CoreErrorCode>{CoreErrorCode::feature_unavailable});
  }
  // A restarting service still accepts commands; they wait in the mailbox for its next run.
  route.status.send(ServiceStatus::of(ServiceStatus::restarting, 2));
  router::send_to_service(f.r, router::route::mirror, CoreCommand{core::cmd::MirrorProjectionResult{{}, false, 1001, 0}});
  EXPECT_TRUE(f.errors().empty());  // the free slot was taken

  // A missing route, and a closed mailbox.
  router::send_to_service(f.r, router::route::messaging, CoreCommand{core::cmd::SendDirectMessage{}});
  router::send_to_service(f.r, router::route::groups, CoreCommand{core::cmd::CreateGroup{}});
  { auto closed = std::move(route.mailbox); }
  // The status still reads restarting, which was accepted above, so it is the closed mailbox that
  // causes this error. It reports feature_unavailable, not backpressure.
  router::send_to_service(f.r, router::route::mirror, CoreCommand{core::cmd::MirrorProjectionResult{}});
  EXPECT_EQ(f.errors(), std::vector<CoreErrorCode>(3, CoreErrorCode::feature_unavailable));
}

TEST(Router, ABurstOf513IsAbsorbedAnd514IsNot) {
  Fixture f;
  auto route = f.add(router::route::transfer);
  // One message for the forwarding task to hold, 256 for the mailbox, 256 for the queue.
  router::deliver(f.r, router::route::transfer, peer(7, 0));
  // Each poll moves the messages on. This one puts message 0 into the mailbox; the next fills it
  // with 1 to 255 and leaves the task holding 256. Messages 257 to 512 then fill the queue, which
  // makes 513. Without the polls the queue would be full much earlier.
  f.poll();
  // The cast wraps 256 to 0; the check on arrival casts its counter the same way.
  for (int i = 1; i <= 256; ++i) router::deliver(f.r, router::route::transfer, peer(7, static_cast<uint8_t>(i)));
  f.poll();
  // Notifications share the queue with peer messages, so the order is kept across both kinds.
  for (int i = 257; i <= 512; ++i) router::deliver(f.r, router::route::transfer, router::Notification{2, base::Bytes{1}});
  f.poll();
  EXPECT_TRUE(f.errors().empty());
  router::deliver(f.r, router::route::transfer, peer(7, 99));
  EXPECT_EQ(f.errors(), std::vector<CoreErrorCode>{CoreErrorCode::backpressure});

  // Everything absorbed arrives, in order.
  int received = 0;
  for (;;) {
    auto m = route.mailbox.try_recv();
    if (!m) {
      // An empty mailbox does not mean the end: the poll lets the forwarding task refill it from
      // the queue. Only when a poll brings nothing either is everything received.
      f.poll();
      m = route.mailbox.try_recv();
      if (!m) break;
    }
    if (received <= 256) EXPECT_EQ(std::get<router::PeerMessage>(*m).body[0], static_cast<uint8_t>(received));
    else EXPECT_TRUE(std::holds_alternative<router::Notification>(*m));
    ++received;
  }
  EXPECT_EQ(received, 513);

  // Peer messages for routes without a service disappear without an event.
  router::deliver(f.r, router::route::messaging, peer(0, 1));
  router::deliver(f.r, router::route::groups, peer(3, 1));
  EXPECT_TRUE(f.errors().empty());
}

TEST(Router, BroadcastNotifyAndSwitch) {
  Fixture f;
  auto presence = f.add(router::route::presence);
  auto speaker = f.add(router::route::speaker);
  // An empty list of targets reaches nobody. Had it been delivered, the loop below would find this
  // message first.
  router::broadcast(f.r, {}, router::Notification{1, {}});
  // groups has no route here; it is skipped without an error, and the routes on either side of it
  // still get the message.
  router::broadcast(f.r, {router::route::presence, router::route::groups, router::route::speaker},
                    router::Notification{2, base::Bytes{5, 6}});
  f.poll();
  for (auto* route : {&presence, &speaker}) {
    auto m = route->mailbox.try_recv();
    ASSERT_TRUE(m);
    EXPECT_EQ(std::get<base::Bytes>(std::get<router::Notification>(*m).payload), (base::Bytes{5, 6}));
    EXPECT_FALSE(route->mailbox.try_recv());
  }
  EXPECT_TRUE(f.errors().empty());

  EXPECT_FALSE(router::notify_service(f.r, router::route::messaging));
  EXPECT_TRUE(router::notify_service(f.r, router::route::presence));
  EXPECT_TRUE(router::notify_service(f.r, router::route::presence));
  EXPECT_TRUE(presence.control.has_changed());
  // Two notifications before any read leave a count of 2, so none is lost although the channel
  // holds one value. Reading it also marks it as seen, which the next has_changed() check relies
  // on.
  EXPECT_EQ(presence.control.get(), (supervisor::ServiceControl{2, false}));

  // Switching to the state the service already has wakes nothing.
  EXPECT_TRUE(router::set_service_enabled(f.r, router::route::presence, true));
  EXPECT_FALSE(presence.control.has_changed());
  EXPECT_TRUE(router::set_service_enabled(f.r, router::route::presence, false));
  EXPECT_TRUE(presence.control.has_changed());
  EXPECT_TRUE(presence.control.get().disabled);
  EXPECT_FALSE(router::set_service_enabled(f.r, router::route::groups, false));
}

TEST(Router, ServicesSnapshot) {
  Fixture f;
  auto presence = f.add(router::route::presence);
  auto pairing = f.add(router::route::pairing);
  auto clipboard = f.add(router::route::clipboard);
  // State and switch have separate sources: the state is what the service reported, the enabled
  // flag is what the router was told. No real loop links them here, so the clipboard needs both
  // set by hand.
  presence.status.send(ServiceStatus::of(ServiceStatus::restarting, 3));
  clipboard.status.send(ServiceStatus::of(ServiceStatus::disabled));
  router::set_service_enabled(f.r, router::route::clipboard, false);
  auto views = router::service_statuses(f.r);
  ASSERT_EQ(views.size(), 14u);
  using State = supervisor::StatusView::State;
  using supervisor::ServiceKind;
  // All 14 kinds appear in a fixed order, registered or not. A kind without a route reads
  // unavailable and not enabled.
  for (size_t i = 0; i < 14; ++i) EXPECT_EQ(views[i].service, router::snapshot_order[i]);
  EXPECT_EQ(views[0], (supervisor::ServiceView{ServiceKind::messaging, {State::unavailable, 0}, false}));
  EXPECT_EQ(views[1], (supervisor::ServiceView{ServiceKind::clipboard, {State::disabled, 0}, false}));
  EXPECT_EQ(views[3], (supervisor::ServiceView{ServiceKind::groups, {State::unavailable, 0}, false}));
  EXPECT_EQ(views[4].status.state, State::unavailable);  // speaker not registered here
  EXPECT_EQ(views[12], (supervisor::ServiceView{ServiceKind::presence, {State::restarting, 3}, true}));
  EXPECT_EQ(views[13], (supervisor::ServiceView{ServiceKind::pairing, {State::running, 0}, true}));
}

TEST(Router, ShutdownAwaitsTasksThatStopAndAbortsOthersAtTheDeadline) {
  Fixture f;
  async::CancelToken never;
  auto polite = f.add(router::route::clipboard);
  // Nothing cancels `never`, so this loop can end only by being aborted.
  auto deaf = f.add(router::route::hotspot, async::spawn(f.io, stubborn(never)));
  auto done = async::spawn(f.io, router::shutdown(f.r));
  f.poll();
  // The polite loop and the forwarders ended; the deaf loop keeps the shutdown waiting.
  EXPECT_FALSE(done.is_finished());
  // The one sleeper is the deadline of shutdown. 1999 ms leave it waiting and one more millisecond
  // makes the full two seconds.
  ASSERT_EQ(f.time.sleepers(), 1u);
  f.time.advance(1999ms);
  f.poll();
  EXPECT_FALSE(done.is_finished());
  f.time.advance(1ms);
  f.poll();
  EXPECT_TRUE(done.is_finished());
  EXPECT_TRUE(f.r.routes.empty());
  EXPECT_TRUE(f.r.tasks.empty());
  // Afterwards every operation behaves as for missing routes.
  router::send_to_service(f.r, router::route::clipboard, CoreCommand{core::cmd::PostClipboard{}});
  EXPECT_EQ(f.errors(), std::vector<CoreErrorCode>{CoreErrorCode::feature_unavailable});
  EXPECT_FALSE(router::notify_service(f.r, router::route::clipboard));
}

TEST(Router, ForwardingStopsWhenTheMailboxCloses) {
  Fixture f;
  auto route = f.add(router::route::lock);
  { auto closed = std::move(route.mailbox); }
  // Accepted without an error, because the queue in front of the mailbox is still open; the
  // forwarding task finds the mailbox closed only when it runs.
  router::deliver(f.r, router::route::lock, peer(14, 1));
  f.poll();  // the forwarding task drops it and ends
  // The forwarding task has ended by now, so the message is refused with an event. A route that
  // was never added drops peer messages silently instead.
  router::deliver(f.r, router::route::lock, peer(14, 2));
  EXPECT_EQ(f.errors(), std::vector<CoreErrorCode>{CoreErrorCode::feature_unavailable});
}

}  // namespace
}  // namespace korvane
