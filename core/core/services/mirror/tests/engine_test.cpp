// Two mirror engines, each on its own transport on loopback: the negotiations from both ends, the
// picture flowing into the viewer's window, the refusals, and the time limits on an injected
// clock. Session steps go from one engine's ports straight into the other engine's inbox (the
// messaging worker's sealing is not part of this test); grants are a table per side.
#include "test_hosts.hpp"
#include "test_loop.hpp"

#include <korvane/mirror_service/engine.hpp>
#include <korvane/mirror_service/transport_links.hpp>
#include <korvane/transport_quic/live.hpp>

#include <async/select.hpp>
#include <async/task.hpp>
#include <async/time.hpp>
#include <async/watch.hpp>

#include <gtest/gtest.h>

#include <mutex>
#include <set>

namespace korvane::mirror_service {
namespace {

using namespace std::chrono_literals;
using base::Bytes;
namespace tq = transport_quic;
using protocol::MirrorStep;
using R = MirrorStopReason;
using namespace testing;

// Test bodies act from outside: they queue items in a side's inbox, and that side's run loop feeds
// them to its engine one at a time. The engine acts through its ports, so a step sent by one side
// becomes an item in the other's inbox, and it reports through its sink, which the test polls from
// its own thread. Effects are therefore awaited, not read straight after a command. Engines,
// drivers and transports are built in that dependency order and taken down in reverse, because the
// drivers hold plain engine pointers.
struct TickItem {};
// The router's notice that a peer's grant of a capability (its code) changed.
struct CapabilityItem {
  DeviceId peer{};
  uint8_t code = 0;
};
struct Item {
  // The run loop picks the step by its position, std::get<1>, so the order of the alternatives
  // matters here.
  std::variant<Command, std::tuple<DeviceId, SessionId, MirrorStep>, TickItem, CapabilityItem> what;
};

// Keeps what the engine reports. The engine calls in from the loop while the test thread reads, so
// the lists share one mutex; it is public because errors has no accessor and tests lock it
// themselves.
class Sink final : public MirrorSink {
 public:
  void view(const MirrorView& v) override {
    std::lock_guard lock(mu);
    views.push_back(v);
  }
  void viewer_status(uint8_t s) override {
    std::lock_guard lock(mu);
    statuses.push_back(s);
  }
  void error(const std::string& code) override {
    std::lock_guard lock(mu);
    errors.push_back(code);
  }
  // Gives a copy of the newest view, or nullopt before the first one. Callers dereference it
  // directly once an earlier wait has proved that a view exists.
  std::optional<MirrorView> last() {
    std::lock_guard lock(mu);
    if (views.empty()) return std::nullopt;
    return views.back();
  }
  // Serves as a marker: a test notes the count, triggers something, and waits for it to grow or
  // checks that it stayed the same.
  size_t count() {
    std::lock_guard lock(mu);
    return views.size();
  }
  std::mutex mu;
  std::vector<MirrorView> views;
  std::vector<uint8_t> statuses;
  std::vector<std::string> errors;
};

struct Side;

// The engine's outside world for one side. Grants, foreground and path kind are switches the test
// sets, while streams go over the real loopback transport of the side.
class Ports final : public MirrorPorts {
 public:
  Ports(Side& side) : side_(side) {}
  DeviceId self() const override;
  bool ready() const override { return true; }
  std::shared_ptr<hosts::MirrorHost> host() override;
  bool foreground() override { return foreground_on.load(); }
  bool session_resume() override { return true; }
  asio::awaitable<std::optional<std::string>> send_step(DeviceId peer, SessionId session, MirrorStep step) override;
  // Answers from this side's own table, so a session needs matching rows on both sides: the phone
  // holds (desktop, screen_share, shown) and the desktop holds (phone, screen_share, viewing). A
  // missing row is permission_denied.
  asio::awaitable<std::optional<std::string>> check_grant(DeviceId peer, Capability c, Direction d) override {
    std::lock_guard lock(mu);
    if (!grants.count({peer, c, d})) co_return std::string("permission_denied");
    co_return std::nullopt;
  }
  asio::awaitable<uint8_t> path_kind(DeviceId peer) override;
  asio::awaitable<std::string> peer_label(DeviceId) override { co_return std::string("Pixel"); }
  asio::awaitable<std::optional<p2p::StreamPtr>> open_live(DeviceId peer, std::string protocol) override;
  asio::awaitable<void> ensure_connected(DeviceId) override { co_return; }
  std::optional<Acceptor> listen_live(std::string protocol) override;

  // Returns a copy taken under the lock, so a test can loop over it while the engine goes on
  // sending.
  std::vector<std::tuple<DeviceId, SessionId, MirrorStep>> sent() {
    std::lock_guard lock(mu);
    return sent_;
  }

  Side& side_;
  std::mutex mu;
  std::set<std::tuple<DeviceId, Capability, Direction>> grants;
  std::vector<std::tuple<DeviceId, SessionId, MirrorStep>> sent_;
  std::atomic<bool> foreground_on{true};
  // When set, it replaces the path kind measured on the transport. Refusals sets it to 3 to get
  // path_not_supported on a loopback connection.
  std::optional<uint8_t> path_override;
};

// All that belongs to one device. The ports keep a reference to this object, so it must stay where
// it was built; the fixture holds both sides as plain members for that reason. The engine is
// declared after the sink and ports it uses, so it is destroyed before them.
struct Side {
  identity::IdentityKeyPair key = *identity::generate_secret();
  std::optional<tq::TransportRuntime> rt;
  std::shared_ptr<Host> host;
  std::shared_ptr<Ports> ports = std::make_shared<Ports>(*this);
  Sink sink;
  std::unique_ptr<MirrorEngine> engine;
  std::optional<async::mpsc::Sender<Item>> inbox_tx;
  std::optional<async::JoinHandle<void>> driver;
  Side* peer = nullptr;
  DeviceId id() const { return key.device_id(); }
};

DeviceId Ports::self() const { return side_.id(); }
std::shared_ptr<hosts::MirrorHost> Ports::host() { return side_.host; }
asio::awaitable<std::optional<std::string>> Ports::send_step(DeviceId peer, SessionId session, MirrorStep step) {
  {
    std::lock_guard lock(mu);
    // Recorded as a copy and before the peer check, so sent() also lists a step that is then
    // refused, and the original can still be moved into the other inbox.
    sent_.emplace_back(peer, session, step);
  }
  // The two sides know just each other. A step for another device gets invalid_input as its error;
  // nullopt below means no error.
  if (!side_.peer || side_.peer->id() != peer) co_return std::string("invalid_input");
  (void)side_.peer->inbox_tx->try_send(Item{std::make_tuple(side_.id(), session, std::move(step))});
  co_return std::nullopt;
}
asio::awaitable<uint8_t> Ports::path_kind(DeviceId peer) {
  // The override is read on each call, so resetting it brings the measured kind back for the next
  // session.
  if (path_override) co_return *path_override;
  co_return co_await peer_path_kind(side_.rt->handle, peer);
}
asio::awaitable<std::optional<p2p::StreamPtr>> Ports::open_live(DeviceId peer, std::string protocol) {
  co_return co_await open_live_stream(side_.rt->handle, peer, std::move(protocol));
}
std::optional<MirrorPorts::Acceptor> Ports::listen_live(std::string protocol) {
  return listen_live_streams(side_.rt->handle, std::move(protocol));
}

// The run loop of the test: inbox items, the engine's notices and, when asked, the 1 s tick.
asio::awaitable<void> drive(MirrorEngine* engine, async::mpsc::Receiver<Item> inbox, bool ticking) {
  // The tick runs on the real clock, even in the tests that give the engine a fake one.
  auto next = async::Clock::now() + 1s;
  for (;;) {
    // The deadline is rebuilt from next on each pass, so a busy inbox does not push the tick back.
    const async::Deadline due{next};
    // Each branch awaits the engine to the end before the next select, so calls into one engine do
    // not overlap.
    auto r = co_await async::select(inbox, engine->notices(), due);
    if (r.index() == 0) {
      auto& item = std::get<0>(r);
      // An empty item means the inbox was closed, which is how TearDown ends this loop.
      if (!item) co_return;
      if (auto* c = std::get_if<Command>(&item->what)) {
        Command command = std::move(*c);
        co_await engine->handle(std::move(command));
      } else if (std::holds_alternative<TickItem>(item->what)) {
        co_await engine->tick();
      } else if (auto* c = std::get_if<CapabilityItem>(&item->what)) {
        co_await engine->capability_changed(c->peer, c->code);
      } else {
        // What is left of the variant is a step. The sender's id comes from the tuple, as
        // send_step wrote it, so a test can inject a step in the other device's name.
        const DeviceId from = std::get<0>(std::get<1>(item->what));
        const SessionId id = std::get<1>(std::get<1>(item->what));
        MirrorStep step = std::move(std::get<2>(std::get<1>(item->what)));
        co_await engine->handle_step(from, id, std::move(step));
      }
    } else if (r.index() == 1) {
      auto& n = std::get<1>(r);
      if (n) {
        Notice notice = std::move(*n);
        co_await engine->on_notice(notice);
      }
    } else {
      // Moves on from the planned time and not from now, so a late tick does not shift the later
      // ones. With ticking off the timer still runs but the engine is not called.
      next += 1s;
      if (ticking) co_await engine->tick();
    }
  }
}

// Builds the two sides, connects them and offers the polling helpers. Assertions inside its void
// helpers return from the helper alone, so a test goes on after a failed command or start.
class MirrorEngines : public ::testing::Test {
 protected:
  // Starts s as a device that trusts just the other's key. Both keys exist from construction, so
  // either side can be started first.
  void start(Side& s, Side& other, uint8_t support, const base::Clock& clock, bool ticking) {
    tq::TransportConfig c;
    c.trusted_keys = {{other.key.public_key(), other.key.device_id()}};
    // Port 0 lets the system pick a free UDP port; start_pair reads the real address back from the
    // runtime. With local discovery off, that address is how the sides find each other.
    c.listen_address = *tq::Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1");
    c.local_discovery = false;
    // Passed as a pointer to the side's own key, which is declared first in Side and so outlives
    // the runtime.
    c.identity = &s.key;
    c.request_timeout = 3s;
    auto r = loop.run(tq::start(loop.io, std::move(c)));
    ASSERT_TRUE(r);
    s.rt.emplace(std::move(*r));
    s.host = std::make_shared<Host>(loop.io.get_executor(), support);
    s.peer = &other;
    // The engine must exist before the driver is spawned, since drive gets a raw pointer to it.
    s.engine = std::make_unique<MirrorEngine>(loop.io.get_executor(), s.ports, s.sink, clock);
    auto [tx, rx] = async::mpsc::channel<Item>(64);
    s.inbox_tx = std::move(tx);
    s.driver.emplace(async::spawn(loop.io.get_executor(), drive(s.engine.get(), std::move(rx), ticking)));
  }
  // The phone shows its screen (its host captures); the desktop views (its host cannot).
  void start_pair(const base::Clock& clock = base::system_clock(), bool ticking = true) {
    start(phone, desktop, 1, clock, ticking);
    start(desktop, phone, 2, clock, ticking);
    // One connection, opened by the desktop, serves both directions. It has to be up before the
    // tests send commands, because ensure_connected in the ports does nothing.
    ASSERT_TRUE(loop.run(desktop.rt->handle.ensure_connected(phone.id(), phone.rt->listen_address)));
    grant(phone, desktop.id(), Capability::screen_share, Direction::shown);
    grant(desktop, phone.id(), Capability::screen_share, Direction::viewing);
  }
  static void grant(Side& s, DeviceId peer, Capability c, Direction d) {
    std::lock_guard lock(s.ports->mu);
    s.ports->grants.insert({peer, c, d});
  }
  // Changes the table and tells the engine nothing. It is noticed at the engine's next grant
  // check, or when a CapabilityItem makes it look.
  static void revoke(Side& s, DeviceId peer, Capability c, Direction d) {
    std::lock_guard lock(s.ports->mu);
    s.ports->grants.erase({peer, c, d});
  }
  // Queues the command and returns at once; the outcome has to be awaited through the sink. It
  // fails if the inbox is full, at 64 items, or closed.
  void command(Side& s, Command c) { ASSERT_TRUE(s.inbox_tx->try_send(Item{std::move(c)})); }
  void TearDown() override {
    // Both drivers are joined before either engine goes, since each driver calls its engine
    // through a raw pointer. The senders are closed but kept, so a step that one side still sends
    // meanwhile finds an object to call. Null checks cover a start that failed halfway.
    for (Side* s : {&phone, &desktop}) {
      if (s->inbox_tx) s->inbox_tx->close();
      if (s->driver) (void)loop.run(s->driver->join());
    }
    for (Side* s : {&phone, &desktop}) s->engine.reset();
    // The transports come last, because the engines open and accept their streams on them through
    // the ports.
    for (Side* s : {&phone, &desktop})
      if (s->rt) loop.run(s->rt->wait_stopped());
  }
  // Polls on the test thread in real time, also when the engine runs on a fake clock. The
  // condition is tested before the limit, so it is evaluated at least once.
  template <class Pred>
  bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  // Looks at the newest view alone. A state that passes between two polls, 10 ms apart, can be
  // missed, so wait for states that hold until the next command. A view left from an earlier
  // session also matches, so wait for an intermediate state of the new session first.
  bool shows(Side& s, ViewState state, std::chrono::milliseconds limit = 10s) {
    return eventually([&] {
      auto v = s.sink.last();
      return v && v->state == state;
    }, limit);
  }

  // Declared before the sides, so it is destroyed after them.
  tq::test::Loop loop;
  Side phone, desktop;
};

TEST_F(MirrorEngines, ViewerAsksAndThePictureFlows) {
  start_pair();
  // The flag asks for control of the other screen; false means picture only.
  command(desktop, command::StartMirror{phone.id(), false});
  ASSERT_TRUE(shows(desktop, ViewState::requesting));
  ASSERT_TRUE(shows(phone, ViewState::awaiting_consent));
  const SessionId id = *phone.sink.last()->session;
  // Both ends must name the session by the same id, since the phone's later commands carry it.
  EXPECT_EQ(*desktop.sink.last()->session, id);
  EXPECT_EQ(phone.sink.last()->role, Role::shown);
  EXPECT_EQ(desktop.sink.last()->role, Role::viewer);

  // The first flag allows the request, the second grants control along with it.
  command(phone, command::DecideRequest{id, true, false});
  ASSERT_TRUE(shows(phone, ViewState::awaiting_projection));
  command(phone, command::ProjectionResult{id, true, 2560, 1600});
  // The offer fits the display to the direct profile; the viewer's window opens at that size.
  ASSERT_TRUE(shows(phone, ViewState::live));
  ASSERT_TRUE(shows(desktop, ViewState::live));
  {
    std::lock_guard lock(desktop.host->mu);
    ASSERT_EQ(desktop.host->opened.size(), 1u);
    // The longer side is brought to 1920 and the shape kept: 2560x1600 times 0.75 is 1920x1200.
    // The capture parameters below must match, or the window would not fit the picture.
    EXPECT_EQ(desktop.host->opened[0].width, 1920u);
    EXPECT_EQ(desktop.host->opened[0].height, 1200u);
    EXPECT_EQ(desktop.host->opened[0].label, "Pixel");
    EXPECT_EQ(desktop.host->opened[0].peer, phone.id());
  }
  {
    std::lock_guard lock(phone.host->mu);
    EXPECT_EQ(phone.host->params.width, 1920u);
    EXPECT_EQ(phone.host->params.height, 1200u);
    EXPECT_EQ(phone.host->params.fps, 60u);
    EXPECT_EQ(phone.host->params.bitrate, 8'000'000u);
  }
  auto window = desktop.host->window(0);
  // 120 frames are about two seconds at 60 a second, enough for ticks to have measured a rate.
  ASSERT_TRUE(eventually([&] { return window->frames.load() >= 120; }));
  // The ticks publish the statistics: frames, a rate of about 60 a second, the picture size.
  ASSERT_TRUE(eventually([&] {
    // Polled, because the statistics appear with a later tick than the frames. The bound of 40
    // leaves room for a slow machine.
    auto v = desktop.sink.last();
    return v && v->stats.fps >= 40 && v->stats.frames >= 120;
  }, 5s));
  auto live = *desktop.sink.last();
  EXPECT_EQ(live.stats.width, 1920u);
  EXPECT_EQ(live.stats.height, 1200u);
  EXPECT_GT(live.stats.kbps, 0u);

  command(desktop, command::StopMirror{});
  ASSERT_TRUE(shows(desktop, ViewState::stopped));
  ASSERT_TRUE(shows(phone, ViewState::stopped));
  EXPECT_EQ(desktop.sink.last()->reason, R::user);
  EXPECT_EQ(phone.sink.last()->reason, R::user);
  EXPECT_EQ(phone.sink.last()->role, Role::shown);
  EXPECT_EQ(window->ended.load(), int(R::user));
  // Polled, since the capture may stop a little after the stopped view is out.
  EXPECT_TRUE(eventually([&] { return phone.host->captures[0]->stopped.load(); }));
  EXPECT_TRUE(desktop.sink.errors.empty());
}

TEST_F(MirrorEngines, AnUnrequestedOfferOpensAWindowOnTheGrantAlone) {
  start_pair();
  command(phone, command::ShareMirror{desktop.id(), false});
  // No awaiting_consent comes first: sharing one's own screen is already the user's decision, so
  // the phone goes straight to asking for the projection.
  ASSERT_TRUE(shows(phone, ViewState::awaiting_projection));
  const SessionId id = *phone.sink.last()->session;
  command(phone, command::ProjectionResult{id, true, 1080, 2400});
  ASSERT_TRUE(shows(desktop, ViewState::live));
  ASSERT_TRUE(shows(phone, ViewState::live));
  EXPECT_EQ(desktop.sink.last()->session, id);
  {
    std::lock_guard lock(desktop.host->mu);
    // A tall screen is fitted by its height: 2400 times 0.8 is 1920, and 1080 times 0.8 is 864.
    EXPECT_EQ(desktop.host->opened[0].width, 864u);
    EXPECT_EQ(desktop.host->opened[0].height, 1920u);
  }
  ASSERT_TRUE(eventually([&] { return desktop.host->window(0)->frames.load() >= 30; }));
  // The phone stops sharing: the viewer's window ends with the phone's reason.
  command(phone, command::CaptureFailed{R::projection_ended});
  // The desktop gets no command in this test; its window opens and ends on what the phone sends.
  ASSERT_TRUE(shows(desktop, ViewState::stopped));
  EXPECT_EQ(desktop.sink.last()->reason, R::projection_ended);
  EXPECT_EQ(desktop.host->window(0)->ended.load(), int(R::projection_ended));
}

TEST_F(MirrorEngines, ControlCarriesTheViewersInputUntilDropped) {
  start_pair();
  // Control needs its own row on both sides, on top of the screen_share rows from start_pair.
  grant(phone, desktop.id(), Capability::remote_control, Direction::shown);
  grant(desktop, phone.id(), Capability::remote_control, Direction::viewing);
  command(desktop, command::StartMirror{phone.id(), true});
  ASSERT_TRUE(shows(phone, ViewState::awaiting_consent));
  EXPECT_TRUE(phone.sink.last()->wants_control);
  const SessionId id = *phone.sink.last()->session;
  command(phone, command::DecideRequest{id, true, true});
  ASSERT_TRUE(shows(phone, ViewState::awaiting_projection));
  EXPECT_TRUE(phone.sink.last()->control);
  command(phone, command::ProjectionResult{id, true, 1080, 2400});
  ASSERT_TRUE(shows(desktop, ViewState::live));
  // The input stream comes up separately from the picture, so a live view does not yet prove that
  // the phone has a consumer.
  ASSERT_TRUE(eventually([&] { return phone.host->input(0) != nullptr; }));
  auto window = desktop.host->window(0);
  {
    std::lock_guard lock(desktop.host->mu);
    EXPECT_TRUE(desktop.host->opened[0].control);
  }
  ASSERT_TRUE(eventually([&] {
    auto p = phone.sink.last(), d = desktop.sink.last();
    return p && p->state == ViewState::live && p->control && d && d->control;
  }));

  // A tap in the middle of the picture lands in the middle of the phone's screen; the status
  // comes back to the window.
  auto consumer = phone.host->input(0);
  // Coordinates span the 16-bit range, so 32768 is the middle. Scaled to the phone's 1080x2400
  // screen that is 540, 1200, whatever the size of the picture it was made on.
  ASSERT_TRUE(window->input(input_wire::Pointer{input_wire::pointer_action::down, 0, 32768, 32768, 864, 1920}));
  ASSERT_TRUE(window->input(input_wire::Pointer{input_wire::pointer_action::up, 0, 32768, 32768, 864, 1920}));
  std::vector<input::TouchPoint> points;
  ASSERT_TRUE(eventually([&] {
    // actions() returns the whole history, so the points are gathered afresh on each poll;
    // otherwise the first touch would be counted twice.
    points.clear();
    for (const auto& a : consumer->actions())
      if (auto* t = std::get_if<input::Touch>(&a)) points.insert(points.end(), t->points.begin(), t->points.end());
    return points.size() >= 2;
  }));
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0].action, input_wire::pointer_action::down);
  EXPECT_EQ(points[1].action, input_wire::pointer_action::up);
  EXPECT_NEAR(points[0].x, 540, 1);
  EXPECT_NEAR(points[0].y, 1200, 1);
  ASSERT_TRUE(eventually([&] { return window->input_flags.load() == 0; }));
  // The phone's platform reports its screen locked: the window and the phone's view show it.
  {
    // The recogniser is shared with the running input stream, so the flag is set under its lock,
    // as a platform would do it.
    std::lock_guard lock(consumer->state->lock);
    consumer->state->recogniser.locked = true;
  }
  // The flags sit one to a byte with locked lowest, so 1 means locked and nothing else.
  ASSERT_TRUE(eventually([&] { return window->input_flags.load() == 1; }));
  ASSERT_TRUE(eventually([&] { return phone.sink.last()->locked; }, 3s));
  EXPECT_FALSE(phone.sink.last()->typing);

  // The viewer gives control up: both sides go on without it, the phone's consumer is stopped.
  command(desktop, command::DropControl{});
  ASSERT_TRUE(eventually([&] {
    auto p = phone.sink.last(), d = desktop.sink.last();
    return p && !p->control && p->state == ViewState::live && d && !d->control && d->state == ViewState::live;
  }));
  EXPECT_TRUE(eventually([&] { return consumer->stopped(); }));
  // The window hears of the loss of control exactly once.
  EXPECT_EQ(window->notices.load(), 1);
  {
    std::lock_guard lock(consumer->state->lock);
    EXPECT_TRUE(consumer->state->closed);
  }
}

TEST_F(MirrorEngines, AWithdrawnGrantDropsControlOrEndsTheSession) {
  start_pair();
  grant(phone, desktop.id(), Capability::remote_control, Direction::shown);
  grant(desktop, phone.id(), Capability::remote_control, Direction::viewing);
  command(phone, command::ShareMirror{desktop.id(), true});
  ASSERT_TRUE(shows(phone, ViewState::awaiting_projection));
  command(phone, command::ProjectionResult{*phone.sink.last()->session, true, 1080, 2400});
  ASSERT_TRUE(eventually([&] {
    auto p = phone.sink.last(), d = desktop.sink.last();
    return p && p->state == ViewState::live && p->control && d && d->state == ViewState::live && d->control;
  }));
  // The item says that a grant changed, not how; the engine has to look the grant up itself.
  auto notify = [&](uint8_t code) { ASSERT_TRUE(phone.inbox_tx->try_send(Item{CapabilityItem{desktop.id(), code}})); };
  // Changes that leave the grants in place, or of other capabilities, change nothing.
  notify(uint8_t(protocol::Capability::screen_share));
  notify(uint8_t(protocol::Capability::remote_control));
  notify(uint8_t(protocol::Capability::camera));
  const size_t views = desktop.sink.count();
  // That nothing happens cannot be polled for, so the test gives the three notices a fixed time to
  // be handled.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(phone.sink.last()->control);
  EXPECT_EQ(desktop.sink.last()->state, ViewState::live);

  // Remote control withdrawn: control ends on both sides, the picture goes on.
  revoke(phone, desktop.id(), Capability::remote_control, Direction::shown);
  // Sent after the row is gone. In the other order the engine could still find the grant and keep
  // control.
  notify(uint8_t(protocol::Capability::remote_control));
  ASSERT_TRUE(eventually([&] {
    auto p = phone.sink.last(), d = desktop.sink.last();
    return p && !p->control && p->state == ViewState::live && d && !d->control && d->state == ViewState::live;
  }));
  EXPECT_GT(desktop.sink.count(), views);
  EXPECT_TRUE(phone.host->input(0)->stopped());

  // Screen sharing withdrawn: the session ends as revoked on both sides.
  revoke(phone, desktop.id(), Capability::screen_share, Direction::shown);
  // The picture itself rests on this grant, so here the session ends instead of going on with
  // less.
  notify(uint8_t(protocol::Capability::screen_share));
  ASSERT_TRUE(shows(phone, ViewState::stopped));
  ASSERT_TRUE(shows(desktop, ViewState::stopped));
  EXPECT_EQ(phone.sink.last()->reason, R::revoked);
  EXPECT_EQ(desktop.sink.last()->reason, R::revoked);
  EXPECT_EQ(desktop.host->window(0)->ended.load(), int(R::revoked));
}

TEST_F(MirrorEngines, AShownSideWhoseHostTakesNoInputGoesOnWithoutControl) {
  start_pair();
  // Set before the session starts. The grants are in place, so the loss of control below comes
  // from the host alone.
  phone.host->takes_input = false;
  grant(phone, desktop.id(), Capability::remote_control, Direction::shown);
  grant(desktop, phone.id(), Capability::remote_control, Direction::viewing);
  command(phone, command::ShareMirror{desktop.id(), true});
  ASSERT_TRUE(shows(phone, ViewState::awaiting_projection));
  // The offer still counts on control; it is dropped later, when the host gives no input consumer.
  EXPECT_TRUE(phone.sink.last()->control);
  command(phone, command::ProjectionResult{*phone.sink.last()->session, true, 1080, 2400});
  ASSERT_TRUE(shows(desktop, ViewState::live));
  ASSERT_TRUE(eventually([&] {
    auto p = phone.sink.last(), d = desktop.sink.last();
    return p && p->state == ViewState::live && !p->control && d && !d->control;
  }));
  EXPECT_EQ(desktop.host->window(0)->notices.load(), 1);
}

TEST_F(MirrorEngines, Refusals) {
  start_pair();
  // On the desktop (its host does not share) every request is answered with declined.
  grant(phone, desktop.id(), Capability::screen_share, Direction::viewing);
  grant(desktop, phone.id(), Capability::screen_share, Direction::shown);
  command(phone, command::StartMirror{desktop.id(), false});
  ASSERT_TRUE(shows(phone, ViewState::stopped));
  EXPECT_EQ(phone.sink.last()->reason, R::declined);
  // The desktop answers without publishing a view, so its user sees nothing of the request.
  EXPECT_EQ(desktop.sink.count(), 0u);

  // A path the direct profile does not cover: refused before anything is sent.
  const size_t sent_before = desktop.ports->sent().size();
  desktop.ports->path_override = 3;
  command(desktop, command::StartMirror{phone.id(), false});
  // The count is checked first because the desktop has published no view yet and last() would be
  // empty.
  ASSERT_TRUE(eventually([&] { return desktop.sink.count() > 0 && desktop.sink.last()->reason == R::path_not_supported; }));
  EXPECT_EQ(desktop.sink.last()->role, Role::viewer);
  // The refusal comes before a session is made, so the view has no id.
  EXPECT_FALSE(desktop.sink.last()->session);
  desktop.ports->path_override.reset();

  // No viewer program: start refused with no_viewer, no request sent.
  desktop.host->available = false;
  command(desktop, command::StartMirror{phone.id(), false});
  ASSERT_TRUE(eventually([&] { return desktop.sink.last()->reason == R::no_viewer; }));
  // Covers both refused starts, the one for the path and the one for the missing viewer.
  EXPECT_EQ(desktop.ports->sent().size(), sent_before);
  // ... and an unrequested offer is answered not accepted with no_viewer.
  command(phone, command::ShareMirror{desktop.id(), false});
  // The phone's last view is still the stopped one from the first refusal. Waiting for this state
  // first keeps the next wait from matching it.
  ASSERT_TRUE(shows(phone, ViewState::awaiting_projection));
  command(phone, command::ProjectionResult{*phone.sink.last()->session, true, 1920, 1080});
  ASSERT_TRUE(shows(phone, ViewState::stopped));
  EXPECT_EQ(phone.sink.last()->reason, R::no_viewer);
  desktop.host->available = true;

  // A withdrawn grant at the user's decision: revoked, and the viewer is told.
  command(desktop, command::StartMirror{phone.id(), false});
  ASSERT_TRUE(shows(phone, ViewState::awaiting_consent));
  // No notice is sent, so the phone can learn of this only by checking the grant again when the
  // decision arrives.
  revoke(phone, desktop.id(), Capability::screen_share, Direction::shown);
  command(phone, command::DecideRequest{*phone.sink.last()->session, true, false});
  ASSERT_TRUE(shows(phone, ViewState::stopped));
  EXPECT_EQ(phone.sink.last()->reason, R::revoked);
  ASSERT_TRUE(shows(desktop, ViewState::stopped));
  EXPECT_EQ(desktop.sink.last()->reason, R::revoked);
  grant(phone, desktop.id(), Capability::screen_share, Direction::shown);

  // An offer of another session while this device waits for its own: other_session, and the
  // waiting session goes on.
  command(desktop, command::StartMirror{phone.id(), false});
  ASSERT_TRUE(shows(desktop, ViewState::requesting));
  const SessionId waiting = *desktop.sink.last()->session;
  ASSERT_TRUE(shows(phone, ViewState::awaiting_consent));
  protocol::MirrorOffer stray;
  stray.width = 640, stray.height = 360, stray.fps = 30;
  // The four salts differ, because an offer with repeated ones is dropped and would not get the
  // answer tested here.
  stray.media_salt = {1}, stray.feedback_salt = {2}, stray.input_salt = {3}, stray.status_salt = {4};
  SessionId other = waiting;
  // Flipping the bits of one byte guarantees an id other than the waiting one.
  other[0] ^= 0xff;
  // Put into the desktop's inbox in the phone's name; the phone's engine knows nothing of it.
  ASSERT_TRUE(desktop.inbox_tx->try_send(Item{std::make_tuple(phone.id(), other, MirrorStep(stray))}));
  ASSERT_TRUE(eventually([&] {
    for (auto& [to, sid, step] : desktop.ports->sent())
      if (sid == other) return std::get<protocol::MirrorAnswer>(step) == protocol::MirrorAnswer{false, R::other_session};
    return false;
  }));
  EXPECT_EQ(desktop.sink.last()->state, ViewState::requesting);
  EXPECT_EQ(desktop.sink.last()->session, waiting);
  // An offer whose salts repeat is dropped without a reply.
  stray.feedback_salt = stray.media_salt;
  const size_t before_equal = desktop.ports->sent().size();
  // Carries the id of the waiting session, so the repeated salts are the one thing that can keep
  // the offer from being taken.
  ASSERT_TRUE(desktop.inbox_tx->try_send(Item{std::make_tuple(phone.id(), waiting, MirrorStep(stray))}));
  command(desktop, command::GetMirror{});
  ASSERT_TRUE(eventually([&] { return desktop.sink.count() > 0; }));
  // Silence needs a fixed wait; the unchanged count then shows that no answer went out.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(desktop.ports->sent().size(), before_equal);
  EXPECT_EQ(desktop.sink.last()->state, ViewState::requesting);

  // Not in the foreground: the decision to allow is refused and the request waits on.
  phone.ports->foreground_on = false;
  command(phone, command::DecideRequest{waiting, true, false});
  // A refused command appears as an error and not as a new state, so the errors are polled under
  // the sink's lock.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(phone.sink.mu);
    return !phone.sink.errors.empty() && phone.sink.errors.back() == "permission_denied";
  }));
  EXPECT_EQ(phone.sink.last()->state, ViewState::awaiting_consent);
  phone.ports->foreground_on = true;

  // Starting towards this device itself.
  command(desktop, command::StartMirror{desktop.id(), false});
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(desktop.sink.mu);
    return !desktop.sink.errors.empty() && desktop.sink.errors.back() == "invalid_input";
  }));
}

// The time limits of the waiting phases and the decline record, on a clock the test moves.
TEST_F(MirrorEngines, TimeLimitsAndTheDeclineRecord) {
  base::FakeClock clock;
  // With the loop's own ticks off, a time limit takes effect only when the test moves the clock
  // and then sends a tick.
  start_pair(clock, false);
  // A tick on the engine's own task; every tick of a session publishes a view.
  auto tick = [&](Side& s) {
    // Waiting for one more view makes sure the tick has been handled before the state is read.
    const size_t before = s.sink.count();
    ASSERT_TRUE(s.inbox_tx->try_send(Item{TickItem{}}));
    ASSERT_TRUE(eventually([&] { return s.sink.count() > before; }));
  };
  // Requesting lives until 170 s; AwaitingConsent until 90 s.
  command(desktop, command::StartMirror{phone.id(), false});
  ASSERT_TRUE(shows(desktop, ViewState::requesting));
  ASSERT_TRUE(shows(phone, ViewState::awaiting_consent));
  // 89 s keeps the request open and one more second reaches 90, so the limit itself already counts
  // as expired.
  clock.advance(89s);
  tick(phone);
  EXPECT_EQ(phone.sink.last()->state, ViewState::awaiting_consent);
  clock.advance(1s);
  tick(phone);
  EXPECT_EQ(phone.sink.last()->reason, R::consent_timed_out);
  // The phone's stop reached the desktop.
  ASSERT_TRUE(shows(desktop, ViewState::stopped));
  // At 90 s the desktop is far from its own 170 s and gets no tick, so this reason came with the
  // phone's stop.
  EXPECT_EQ(desktop.sink.last()->reason, R::consent_timed_out);

  command(desktop, command::StartMirror{phone.id(), false});
  ASSERT_TRUE(shows(desktop, ViewState::requesting));
  ASSERT_TRUE(shows(phone, ViewState::awaiting_consent));
  // Declined: a request within 30 s of it gets no reply; one after 30 s is handled.
  command(phone, command::DecideRequest{*phone.sink.last()->session, false, false});
  ASSERT_TRUE(shows(desktop, ViewState::stopped));
  EXPECT_EQ(desktop.sink.last()->reason, R::declined);
  const size_t phone_views = phone.sink.count();
  // 29 s after the decline the record still holds. The phone ignores the new request, and its view
  // count must not move.
  clock.advance(29s);
  command(desktop, command::StartMirror{phone.id(), false});
  ASSERT_TRUE(shows(desktop, ViewState::requesting));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(phone.sink.count(), phone_views);
  // The desktop's limit runs from this request: 169 s is still inside, 170 s is not.
  clock.advance(169s);
  tick(desktop);
  EXPECT_EQ(desktop.sink.last()->state, ViewState::requesting);
  clock.advance(1s);
  tick(desktop);
  EXPECT_EQ(desktop.sink.last()->reason, R::consent_timed_out);
  // Now 29 + 169 + 1 = 199 s have passed since the decline, so the phone handles the request
  // again.
  command(desktop, command::StartMirror{phone.id(), false});
  ASSERT_TRUE(shows(phone, ViewState::awaiting_consent));
  const SessionId id = *phone.sink.last()->session;

  // AwaitingProjection until 60 s.
  command(phone, command::DecideRequest{id, true, false});
  ASSERT_TRUE(shows(phone, ViewState::awaiting_projection));
  // The 60 s count from the decision, as the clock has not moved since.
  clock.advance(59s);
  tick(phone);
  EXPECT_EQ(phone.sink.last()->state, ViewState::awaiting_projection);
  clock.advance(1s);
  tick(phone);
  EXPECT_EQ(phone.sink.last()->reason, R::projection_timed_out);

  // Offering until 15 s (the viewer's window never gets ready, so no answer comes); NeedsViewer
  // until 10 s, and its window ends with the reason.
  desktop.host->window_ready = false;
  command(phone, command::ShareMirror{desktop.id(), false});
  ASSERT_TRUE(shows(phone, ViewState::awaiting_projection));
  command(phone, command::ProjectionResult{*phone.sink.last()->session, true, 1280, 720});
  ASSERT_TRUE(shows(phone, ViewState::offering));
  ASSERT_TRUE(shows(desktop, ViewState::needs_viewer));
  // Only the desktop is ticked from here, so the phone's offer cannot run into its own limit and
  // ends through the desktop's stop.
  clock.advance(9s);
  tick(desktop);
  EXPECT_EQ(desktop.sink.last()->state, ViewState::needs_viewer);
  clock.advance(1s);
  tick(desktop);
  EXPECT_EQ(desktop.sink.last()->reason, R::no_viewer);
  // Takes the window opened last, which belongs to this session.
  auto window = desktop.host->window(desktop.host->windows.size() - 1);
  EXPECT_EQ(window->ended.load(), int(R::no_viewer));
  // The desktop's stop ended the phone's offer; a fresh one times out after 15 s without it.
  ASSERT_TRUE(shows(phone, ViewState::stopped));
  EXPECT_EQ(phone.sink.last()->reason, R::no_viewer);
}

// A live view turns stalled once 3000 ms have passed since the last frame, not at 2999. The
// stream ended with the capture: with "session_resume" on, the viewer waits 10 s for a new one.
TEST_F(MirrorEngines, ALiveViewStallsAtThreeSecondsAndEndsWhenNoStreamReturns) {
  base::FakeClock clock;
  start_pair(clock, false);
  command(phone, command::ShareMirror{desktop.id(), false});
  ASSERT_TRUE(shows(phone, ViewState::awaiting_projection));
  command(phone, command::ProjectionResult{*phone.sink.last()->session, true, 1280, 720});
  ASSERT_TRUE(shows(desktop, ViewState::live));
  ASSERT_TRUE(eventually([&] { return desktop.host->window(0) && desktop.host->window(0)->frames.load() >= 5; }));
  {
    std::lock_guard lock(phone.host->mu);
    // Stops the capture behind the engine's back. No CaptureFailed is sent, so the desktop gets no
    // stop and has only the missing frames to go by.
    phone.host->captures[0]->stop();
  }
  // Lets frames still on their way arrive before the clock moves; one arriving later would count
  // as fresh and put off the stall.
  std::this_thread::sleep_for(100ms);
  auto tick = [&] {
    const size_t before = desktop.sink.count();
    ASSERT_TRUE(desktop.inbox_tx->try_send(Item{TickItem{}}));
    ASSERT_TRUE(eventually([&] { return desktop.sink.count() > before; }));
  };
  clock.advance(2999ms);
  tick();
  EXPECT_EQ(desktop.sink.last()->state, ViewState::live);
  EXPECT_GE(desktop.sink.last()->stats.frames, 5u);
  clock.advance(1ms);
  tick();
  EXPECT_EQ(desktop.sink.last()->state, ViewState::stalled);
  // 3000 + 6999 is 9999 ms since the stream ended, one short of the 10 s wait; the next
  // millisecond ends the session.
  clock.advance(6999ms);
  tick();
  EXPECT_EQ(desktop.sink.last()->state, ViewState::stalled);
  clock.advance(1ms);
  tick();
  EXPECT_EQ(desktop.sink.last()->state, ViewState::stopped);
  EXPECT_EQ(desktop.sink.last()->reason, R::peer_gone);
  EXPECT_EQ(desktop.host->window(0)->ended.load(), int(R::peer_gone));
  // The phone is not ticked in this test, so it stops because the desktop told it to.
  ASSERT_TRUE(shows(phone, ViewState::stopped));
  EXPECT_EQ(phone.sink.last()->reason, R::peer_gone);
}

}  // namespace
}  // namespace korvane::mirror_service
