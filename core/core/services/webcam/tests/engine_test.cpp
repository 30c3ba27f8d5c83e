// The webcam engine with a fake clock and fake ports: the checks before start_webcam and
// share_webcam in their order, the camera side's consent with its quiet time after a refusal, the
// viewer's answers to offers, an answer outside Offering ignored, a revoked grant, and the tick's
// time limits and stall view, as tables of steps; the live camera's limits over a real loopback
// stream to a viewer written by hand. The live tasks' own paths are in live_test.
#include "loopback_node.hpp"
#include "test_loop.hpp"

#include <korvane/live_stream/stream_io.hpp>
#include <korvane/live_stream/transport_links.hpp>
#include <korvane/transport_quic/live.hpp>
#include <korvane/webcam_service/engine.hpp>

#include <async/time.hpp>

#include <gtest/gtest.h>

#include <functional>

namespace korvane::webcam_service {
namespace {

using namespace std::chrono_literals;
using R = WebcamStopReason;
namespace tq = transport_quic;

DeviceId device(uint8_t n) {
  DeviceId d{};
  d[0] = 0x12;
  d[1] = 0x20;
  d[2] = n;
  return d;
}

struct Sent {
  DeviceId peer{};
  SessionId session{};
  protocol::WebcamStep step;
};

class RecordingEvents final : public WebcamEvents {
 public:
  void view(const WebcamView& v) override { views.push_back(v); }
  void sink_status(uint8_t s) override { statuses.push_back(s); }
  void error(const std::string& code) override { errors.push_back(code); }
  void clear() {
    views.clear();
    statuses.clear();
    errors.clear();
  }
  std::vector<WebcamView> views;
  std::vector<uint8_t> statuses;
  std::vector<std::string> errors;
};

class FakeSink final : public hosts::VideoSink {
 public:
  uint8_t push_frame(uint32_t, base::Bytes) override { return 0; }
  void close() override { closed = true; }
  bool closed = false;
};

class FakeCapture final : public hosts::WebcamCapture {
 public:
  void close() override { closed = true; }
  bool closed = false;
};

class FakeHost final : public hosts::WebcamHost {
 public:
  std::string debug_text() const override { return "FakeHost"; }
  bool can_capture() const override { return captures; }
  std::shared_ptr<hosts::WebcamCapture> open_capture(hosts::CaptureConfig, uint8_t,
                                                     async::mpsc::Sender<hosts::EncodedFrame> frames,
                                                     std::shared_ptr<hosts::EncoderControl> encoder) override {
    if (!capture_ok) return nullptr;
    capture = std::make_shared<FakeCapture>();
    frame_tx.emplace(std::move(frames));
    control = std::move(encoder);
    return capture;
  }
  uint8_t availability() const override { return status; }
  hosts::HostResult<std::shared_ptr<hosts::VideoSink>> open_sink(hosts::VideoParameters, std::string label) override {
    labels.push_back(label);
    if (sink_error) return base::unexpected(hosts::HostError{*sink_error, "refused"});
    sink = std::make_shared<FakeSink>();
    return std::shared_ptr<hosts::VideoSink>(sink);
  }
  bool captures = false, capture_ok = true;
  uint8_t status = 0;
  std::optional<uint32_t> sink_error;
  std::vector<std::string> labels;
  std::shared_ptr<FakeSink> sink;
  std::shared_ptr<FakeCapture> capture;
  // The encoder's end of the last capture opened.
  std::optional<async::mpsc::Sender<hosts::EncodedFrame>> frame_tx;
  std::shared_ptr<hosts::EncoderControl> control;
};

// Ports whose outside world the test sets; streams open only when a transport is given.
class FakePorts : public WebcamPorts {
 public:
  explicit FakePorts(DeviceId me) : me_(me) {}
  DeviceId self() const override { return me_; }
  bool ready() const override { return is_ready; }
  bool user_present() override { return present; }
  bool foreground() override { return in_front; }
  bool session_resume() override { return resume; }
  std::shared_ptr<hosts::WebcamHost> host() override { return installed ? fake : nullptr; }
  asio::awaitable<std::optional<std::string>> send_step(DeviceId peer, SessionId session,
                                                        protocol::WebcamStep step) override {
    sent.push_back({peer, session, step});
    co_return send_error;
  }
  asio::awaitable<std::optional<std::string>> check_grant(DeviceId, uint8_t direction) override {
    directions.push_back(direction);
    co_return grant;
  }
  asio::awaitable<bool> relay_only(DeviceId) override { co_return relay; }
  asio::awaitable<std::string> peer_label(DeviceId) override { co_return label; }
  asio::awaitable<std::optional<p2p::StreamPtr>> open_live(DeviceId peer) override {
    if (!transport) co_return std::nullopt;
    co_return co_await live_stream::open_live_stream(*transport, peer, std::string(tq::kVideoProtocol));
  }
  asio::awaitable<void> ensure_connected(DeviceId) override { co_return; }
  asio::awaitable<bool> path_allows(DeviceId) override { co_return true; }
  std::optional<live_stream::Acceptor> listen_live() override { return std::nullopt; }

  // A viewer with a ready virtual camera, granted, the user at the screen; nothing sent yet.
  void reset() {
    is_ready = present = in_front = resume = installed = true;
    relay = false;
    grant.reset();
    send_error.reset();
    sent.clear();
    directions.clear();
    *fake = FakeHost{};
  }

  bool is_ready = true, present = true, in_front = true, resume = true, installed = true, relay = false;
  std::optional<std::string> grant, send_error;
  std::string label = "Pixel 8";
  std::vector<Sent> sent;
  std::vector<uint8_t> directions;
  std::shared_ptr<FakeHost> fake = std::make_shared<FakeHost>();
  tq::TransportHandle* transport = nullptr;

 private:
  DeviceId me_;
};

template <class T>
const T* step_as(const Sent& s) {
  return std::get_if<T>(&s.step);
}

WebcamView stopped(R reason, WebcamRole role, DeviceId peer, std::optional<SessionId> session) {
  WebcamView v;
  v.state = WebcamPhase::stopped;
  v.reason = reason;
  v.role = role;
  v.peer = peer;
  v.session = session;
  return v;
}

class WebcamEngineAlone : public ::testing::Test {
 protected:
  void command(WebcamCommand c) { loop.run(engine.handle(std::move(c))); }
  void step(protocol::WebcamStep s, SessionId id = kPeerSession, DeviceId from = device(2)) {
    loop.run(engine.handle_step(from, id, std::move(s)));
  }
  void tick_after(std::chrono::milliseconds d) {
    clock.advance(d);
    loop.run(engine.tick());
  }
  static protocol::WebcamOffer an_offer() {
    protocol::WebcamOffer o;
    o.width = 1280;
    o.height = 720;
    o.fps = 30;
    o.key.fill(7);
    o.media_salt = {1, 2, 3, 4};
    o.feedback_salt = {5, 6, 7, 8};
    return o;
  }
  // The session id this device used in its last step.
  SessionId last_session() {
    if (ports->sent.empty()) {
      ADD_FAILURE() << "nothing sent";
      return {};
    }
    return ports->sent.back().session;
  }

  static constexpr SessionId kPeerSession = {0xAA, 1, 2, 3, 4, 5, 6, 0x47, 8, 9, 10, 11, 12, 13, 14, 15};
  const DeviceId kPeer = device(2);
  tq::test::Loop loop;
  base::FakeClock clock;
  std::shared_ptr<FakePorts> ports = std::make_shared<FakePorts>(device(1));
  RecordingEvents events;
  WebcamEngine engine{loop.io.get_executor(), ports, events, clock};
};

// The checks of start_webcam and share_webcam in their order: each failure one error event, no
// step sent, no session; a virtual camera that cannot take video shows as a stopped view instead.
TEST_F(WebcamEngineAlone, StartAndShareRefusals) {
  struct Case {
    const char* name;
    bool share;
    std::function<void(FakePorts&)> set;
    DeviceId peer;
    std::optional<std::string> error;
    std::optional<R> shown;
    size_t sent = 0;
  };
  const Case cases[] = {
      {"user away", false, [](FakePorts& p) { p.present = false; p.is_ready = false; }, device(2), "permission_denied", {}},
      {"core not ready", false, [](FakePorts& p) { p.is_ready = false; p.installed = false; }, device(2), "not_initialized", {}},
      {"this device", false, [](FakePorts& p) { p.installed = false; }, device(1), "invalid_input", {}},
      {"no host", false, [](FakePorts& p) { p.installed = false; p.grant = "storage"; }, device(2), "feature_unavailable", {}},
      {"the desktop cannot lend", true, [](FakePorts&) {}, device(2), "feature_unavailable", {}},
      {"no grant", false, [](FakePorts& p) { p.grant = "permission_denied"; p.relay = true; }, device(2), "permission_denied", {}},
      {"old peer", true, [](FakePorts& p) { p.fake->captures = true; p.grant = "incompatible_peer"; }, device(2), "incompatible_peer", {}},
      {"relay only", false, [](FakePorts& p) { p.relay = true; }, device(2), "needs_direct_path", {}},
      {"request not sent", false, [](FakePorts& p) { p.send_error = "backpressure"; }, device(2), "backpressure", {}, 1},
      {"camera busy", false, [](FakePorts& p) { p.fake->status = 2; }, device(2), {}, R::virtual_camera_busy},
      {"no loopback camera", false, [](FakePorts& p) { p.fake->status = 1; }, device(2), {}, R::no_virtual_camera},
      {"tools missing", false, [](FakePorts& p) { p.fake->status = 3; }, device(2), {}, R::no_virtual_camera},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ports->reset();
    c.set(*ports);
    events.clear();
    if (c.share)
      command(webcam_command::Share{c.peer, WebcamFacing::back});
    else
      command(webcam_command::Start{c.peer, WebcamFacing::back});
    EXPECT_EQ(events.errors, c.error ? std::vector<std::string>{*c.error} : std::vector<std::string>{});
    if (c.shown)
      EXPECT_EQ(events.views, std::vector<WebcamView>{stopped(*c.shown, WebcamRole::viewer, c.peer, std::nullopt)});
    else
      EXPECT_TRUE(events.views.empty());
    EXPECT_EQ(ports->sent.size(), c.sent);
    EXPECT_EQ(engine.view(), WebcamView{});
  }
  // The grant is asked for in the direction of the role: 0 to view, 1 to lend.
  ports->reset();
  command(webcam_command::Start{kPeer, WebcamFacing::front});
  ports->fake->captures = true;
  command(webcam_command::Share{kPeer, WebcamFacing::front});
  EXPECT_EQ(ports->directions, (std::vector<uint8_t>{0, 1}));

  // stop_webcam when idle republishes the idle view and sends nothing.
  loop.run(engine.stop());
  ports->reset();
  events.clear();
  command(webcam_command::Stop{});
  EXPECT_EQ(events.views, std::vector<WebcamView>{WebcamView{}});
  EXPECT_TRUE(ports->sent.empty());
}

// A second start_webcam while Requesting ends the first (its peer told other_session) and asks
// again under a new session id; switching the camera while Requesting does nothing.
TEST_F(WebcamEngineAlone, ARequestReplacedAndUnansweredTimesOut) {
  command(webcam_command::Start{kPeer, WebcamFacing::back});
  ASSERT_EQ(ports->sent.size(), 1u);
  const auto* req = step_as<protocol::WebcamRequest>(ports->sent[0]);
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(*req, (protocol::WebcamRequest{WebcamFacing::back, 1280, 720, 30}));
  const SessionId first = ports->sent[0].session;
  EXPECT_EQ(first[6] >> 4, 4);  // a UUID version 4
  EXPECT_EQ(engine.view().state, WebcamPhase::requesting);
  EXPECT_EQ(engine.view().facing, WebcamFacing::back);

  command(webcam_command::Switch{WebcamFacing::front});
  EXPECT_EQ(ports->sent.size(), 1u);

  command(webcam_command::Start{device(3), WebcamFacing::front});
  ASSERT_EQ(ports->sent.size(), 3u);
  const auto* stop = step_as<protocol::WebcamStop>(ports->sent[1]);
  ASSERT_NE(stop, nullptr);
  EXPECT_EQ(stop->reason, R::other_session);
  EXPECT_EQ(ports->sent[1].session, first);
  EXPECT_NE(ports->sent[2].session, first);
  EXPECT_EQ(ports->sent[2].peer, device(3));

  tick_after(44'999ms);
  EXPECT_EQ(engine.view().state, WebcamPhase::requesting);
  events.clear();
  tick_after(1ms);
  EXPECT_EQ(engine.view(), WebcamView{});
  ASSERT_EQ(events.views.size(), 1u);
  EXPECT_EQ(events.views[0], stopped(R::consent_timed_out, WebcamRole::viewer, device(3), ports->sent[2].session));
  const auto* timed_out = step_as<protocol::WebcamStop>(ports->sent.back());
  ASSERT_NE(timed_out, nullptr);
  EXPECT_EQ(timed_out->reason, R::consent_timed_out);
}

// The camera side: a request it cannot serve is declined; one it can waits for the user, whose
// refusal keeps the peer's next requests unanswered for 30 s; consent needs the foreground and
// sends an offer with the key and two different salts.
TEST_F(WebcamEngineAlone, CameraSideConsent) {
  protocol::WebcamRequest ask{WebcamFacing::front, 1280, 720, 30};
  step(ask);  // this host cannot lend
  ASSERT_EQ(ports->sent.size(), 1u);
  EXPECT_EQ(step_as<protocol::WebcamStop>(ports->sent[0])->reason, R::declined);
  EXPECT_EQ(engine.view(), WebcamView{});

  ports->reset();
  ports->fake->captures = true;
  step(ask);
  EXPECT_EQ(engine.view().state, WebcamPhase::awaiting_consent);
  EXPECT_TRUE(ports->sent.empty());
  // Another peer's request meanwhile is refused with other_session; the pending one stays.
  step(ask, SessionId{9}, device(4));
  ASSERT_EQ(ports->sent.size(), 1u);
  EXPECT_EQ(step_as<protocol::WebcamStop>(ports->sent[0])->reason, R::other_session);
  EXPECT_EQ(engine.view().session, kPeerSession);

  command(webcam_command::Decide{kPeerSession, false});
  ASSERT_EQ(ports->sent.size(), 2u);
  EXPECT_EQ(step_as<protocol::WebcamStop>(ports->sent[1])->reason, R::declined);
  EXPECT_EQ(engine.view(), WebcamView{});

  clock.advance(29'000ms);
  step(ask, SessionId{7});
  EXPECT_EQ(ports->sent.size(), 2u);
  EXPECT_EQ(engine.view(), WebcamView{});
  clock.advance(1'000ms);
  step(ask, SessionId{8});
  EXPECT_EQ(engine.view().state, WebcamPhase::awaiting_consent);

  // Consent away from the screen fails and leaves the request pending.
  ports->in_front = false;
  events.clear();
  command(webcam_command::Decide{SessionId{8}, true});
  EXPECT_EQ(events.errors, std::vector<std::string>{"permission_denied"});
  EXPECT_EQ(engine.view().state, WebcamPhase::awaiting_consent);
  ports->in_front = true;
  command(webcam_command::Decide{SessionId{8}, true});
  EXPECT_EQ(engine.view().state, WebcamPhase::offering);
  const auto* offer = step_as<protocol::WebcamOffer>(ports->sent.back());
  ASSERT_NE(offer, nullptr);
  EXPECT_EQ(ports->sent.back().session, SessionId{8});
  EXPECT_EQ(offer->width, 1280u);
  EXPECT_NE(offer->media_salt, offer->feedback_salt);

  // An unanswered offer ends after 10 s as peer_gone; an awaited consent after 30 s.
  tick_after(9'999ms);
  EXPECT_EQ(engine.view().state, WebcamPhase::offering);
  tick_after(1ms);
  EXPECT_EQ(engine.view(), WebcamView{});
  EXPECT_EQ(step_as<protocol::WebcamStop>(ports->sent.back())->reason, R::peer_gone);
  step(ask, SessionId{10});
  tick_after(30'000ms);
  EXPECT_EQ(step_as<protocol::WebcamStop>(ports->sent.back())->reason, R::consent_timed_out);

  // An accepted answer whose capture cannot start ends with camera_unavailable, the peer told;
  // a revoked grant ends a pending request.
  step(ask, SessionId{11});
  command(webcam_command::Decide{SessionId{11}, true});
  ports->fake->capture_ok = false;
  step(protocol::WebcamAnswer{true, R::unspecified}, SessionId{11});
  EXPECT_EQ(step_as<protocol::WebcamStop>(ports->sent.back())->reason, R::camera_unavailable);
  EXPECT_EQ(engine.view(), WebcamView{});
  step(ask, SessionId{12});
  loop.run(engine.grant_revoked(kPeer));
  EXPECT_EQ(step_as<protocol::WebcamStop>(ports->sent.back())->reason, R::revoked);
  EXPECT_EQ(engine.view(), WebcamView{});
}

// The viewer's answers to offers: refusals carry the offer's session id; a refusal of the offer
// that answers our own request also ends that request, without telling the peer again.
TEST_F(WebcamEngineAlone, OffersRefused) {
  struct Case {
    const char* name;
    std::function<void(FakePorts&)> set;
    R reason;
  };
  const Case cases[] = {
      {"not granted", [](FakePorts& p) { p.grant = "permission_denied"; }, R::declined},
      {"no host", [](FakePorts& p) { p.installed = false; }, R::no_virtual_camera},
      {"camera busy", [](FakePorts& p) { p.fake->status = 2; }, R::virtual_camera_busy},
      {"not installed", [](FakePorts& p) { p.fake->status = 1; }, R::no_virtual_camera},
      {"sink kind 0", [](FakePorts& p) { p.fake->sink_error = 0; }, R::no_virtual_camera},
      {"sink kind 1", [](FakePorts& p) { p.fake->sink_error = 1; }, R::no_virtual_camera},
      {"sink kind 2", [](FakePorts& p) { p.fake->sink_error = 2; }, R::virtual_camera_busy},
      {"sink kind 3", [](FakePorts& p) { p.fake->sink_error = 3; }, R::decoder_failed},
  };
  for (bool ours : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (ours ? " (our request)" : ""));
      ports->reset();
      SessionId id = kPeerSession;
      if (ours) {
        command(webcam_command::Start{kPeer, WebcamFacing::front});
        id = last_session();
      }
      c.set(*ports);
      events.clear();
      ports->sent.clear();
      step(an_offer(), id);
      ASSERT_EQ(ports->sent.size(), 1u);
      const auto* a = step_as<protocol::WebcamAnswer>(ports->sent[0]);
      ASSERT_NE(a, nullptr);
      EXPECT_EQ(*a, (protocol::WebcamAnswer{false, c.reason}));
      EXPECT_EQ(ports->sent[0].session, id);
      EXPECT_EQ(engine.view(), WebcamView{});
      if (ours)
        EXPECT_EQ(events.views, std::vector<WebcamView>{stopped(c.reason, WebcamRole::viewer, kPeer, id)});
      else
        EXPECT_TRUE(events.views.empty());
    }
  }

  // Equal salts: no answer at all. Another session running: other_session, that session untouched.
  ports->reset();
  auto same = an_offer();
  same.feedback_salt = same.media_salt;
  step(same);
  EXPECT_TRUE(ports->sent.empty());
  command(webcam_command::Start{device(3), WebcamFacing::front});
  ports->sent.clear();
  step(an_offer());
  ASSERT_EQ(ports->sent.size(), 1u);
  EXPECT_EQ(step_as<protocol::WebcamAnswer>(ports->sent[0])->reason, R::other_session);
  EXPECT_EQ(engine.view().state, WebcamPhase::requesting);
}

// An offer taken: the sink opened under the peer's label, the answer sent, the session live; the
// view turns stalled 3 s after the start and the session ends stalled after 10 s without frames;
// an answer outside Offering, a switch and a camera grant revoked leave it alone.
TEST_F(WebcamEngineAlone, ViewerLiveLimits) {
  const auto start = [&] {
    ports->reset();
    step(an_offer());
    ASSERT_EQ(ports->sent.size(), 1u);
    EXPECT_EQ(*step_as<protocol::WebcamAnswer>(ports->sent[0]), (protocol::WebcamAnswer{true, R::unspecified}));
  };
  start();
  EXPECT_EQ(ports->fake->labels, std::vector<std::string>{"Pixel 8"});
  WebcamView v = engine.view();
  EXPECT_EQ(v.state, WebcamPhase::live);
  EXPECT_EQ(v.role, WebcamRole::viewer);
  EXPECT_EQ(v.facing, std::nullopt);
  EXPECT_EQ(v.stats.width, 1280u);
  EXPECT_EQ(v.stats.height, 720u);

  step(protocol::WebcamAnswer{false, R::user});
  loop.run(engine.grant_revoked(kPeer));
  command(webcam_command::Switch{WebcamFacing::back});
  ASSERT_EQ(ports->sent.size(), 2u);
  EXPECT_EQ(*step_as<protocol::WebcamSwitch>(ports->sent[1]), protocol::WebcamSwitch{WebcamFacing::back});
  EXPECT_EQ(engine.view().state, WebcamPhase::live);

  tick_after(2'999ms);
  EXPECT_EQ(engine.view().state, WebcamPhase::live);
  tick_after(1ms);
  EXPECT_EQ(engine.view().state, WebcamPhase::stalled);
  tick_after(6'999ms);
  EXPECT_EQ(engine.view().state, WebcamPhase::stalled);
  const auto sink = ports->fake->sink;
  tick_after(1ms);
  EXPECT_EQ(engine.view(), WebcamView{});
  EXPECT_TRUE(sink->closed);
  EXPECT_EQ(step_as<protocol::WebcamStop>(ports->sent.back())->reason, R::stalled);

  // A lost stream: 10 s of grace with session resume on, 2 s without.
  for (bool resume : {true, false}) {
    SCOPED_TRACE(resume ? "resume on" : "resume off");
    start();
    ports->resume = resume;
    WebcamLiveEvent ended = live_event::Ended{kPeerSession, std::nullopt};
    loop.run(engine.on_live(ended));
    tick_after(resume ? 9'000ms : 1'999ms);
    EXPECT_EQ(engine.view().state, resume ? WebcamPhase::stalled : WebcamPhase::live);
    tick_after(resume ? 1'000ms : 1ms);
    EXPECT_EQ(engine.view(), WebcamView{});
    EXPECT_EQ(step_as<protocol::WebcamStop>(ports->sent.back())->reason, R::peer_gone);
  }

  // A live task's end with a reason ends the session with it; the peer's stop without telling it.
  start();
  WebcamLiveEvent failed = live_event::Ended{kPeerSession, R::decoder_failed};
  loop.run(engine.on_live(failed));
  EXPECT_EQ(step_as<protocol::WebcamStop>(ports->sent.back())->reason, R::decoder_failed);
  start();
  events.clear();
  step(protocol::WebcamStop{R::user});
  EXPECT_EQ(ports->sent.size(), 1u);
  EXPECT_EQ(events.views, std::vector<WebcamView>{stopped(R::user, WebcamRole::viewer, kPeer, kPeerSession)});
}

// The sink status is published on the first poll and on every change; get_webcam repeats it.
TEST_F(WebcamEngineAlone, SinkStatusPolled) {
  tick_after(1s);
  tick_after(1s);
  ports->fake->status = 2;
  tick_after(1s);
  EXPECT_EQ(events.statuses, (std::vector<uint8_t>{0, 2}));
  events.clear();
  command(webcam_command::Get{});
  EXPECT_EQ(events.views, std::vector<WebcamView>{WebcamView{}});
  EXPECT_EQ(events.statuses, std::vector<uint8_t>{2});
}

// A live camera over a real stream to a viewer written by hand, on the fake clock: the viewer's
// reports and the encoder's frames come when the test sends them, and the tick's limits are read
// off the fake clock.
class WebcamCameraLimits : public WebcamEngineAlone {
 protected:
  using Node = tq::test::LoopbackNode;

  void SetUp() override {
    tq::test::start_loopback(loop, camera_node, {viewer_node.trusted()});
    tq::test::start_loopback(loop, viewer_node, {camera_node.trusted()});
    ASSERT_TRUE(loop.run(camera_node.h().ensure_connected(viewer(), viewer_node.rt->listen_address)));
    auto accept = live_stream::listen_live_streams(viewer_node.h(), std::string(tq::kVideoProtocol));
    ASSERT_TRUE(accept);
    accept_ = std::move(*accept);
    ports->transport = &camera_node.h();
  }
  void TearDown() override {
    loop.run(engine.stop());
    loop.run(drop_viewer_stream());
    for (Node* n : {&camera_node, &viewer_node})
      if (n->rt) loop.run(n->rt->wait_stopped());
  }

  DeviceId viewer() const { return viewer_node.key.device_id(); }

  static uint32_t salt(const protocol::Salt4& s) {
    return uint32_t(s[0]) | uint32_t(s[1]) << 8 | uint32_t(s[2]) << 16 | uint32_t(s[3]) << 24;
  }

  WebcamView view_now() {
    return loop.run([this]() -> asio::awaitable<WebcamView> { co_return engine.view(); }());
  }

  template <class Pred>
  bool eventually(Pred pred) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  asio::awaitable<void> drop_viewer_stream() {
    if (viewer_io) viewer_io->reset();
    viewer_io.reset();
    co_return;
  }
  // The viewer's end of the next stream (within 10 s), with the session id the sender wrote first.
  asio::awaitable<std::optional<SessionId>> accept_viewer() {
    co_await drop_viewer_stream();
    auto waited = co_await async::with_timeout(accept_(), std::chrono::seconds(10));
    if (!waited || !*waited) co_return std::nullopt;
    auto& incoming = **waited;
    if (incoming.first != camera_node.key.device_id()) co_return std::nullopt;
    viewer_io = std::make_shared<live_stream::StreamIo>(incoming.second);
    SessionId got{};
    if (!co_await viewer_io->read_exact(std::span<uint8_t>(got))) co_return std::nullopt;
    co_return got;
  }
  asio::awaitable<bool> viewer_writes(base::Bytes bytes) { co_return viewer_io && co_await viewer_io->write(bytes); }

  // Hands the engine its live tasks' events until one ends the session `id`'s stream; false when
  // none comes within 10 s.
  bool take_live_events_until_ended(SessionId id) {
    return loop.run([this, id]() -> asio::awaitable<bool> {
      for (;;) {
        auto event = co_await async::with_timeout(engine.live_events().recv(), std::chrono::seconds(10));
        if (!event || !*event) co_return false;
        const auto* ended = std::get_if<live_event::Ended>(&**event);
        const bool done = ended && ended->session == id;
        co_await engine.on_live(**event);
        if (done) co_return true;
      }
    }());
  }

  // share_webcam, the viewer's acceptance and the stream it then receives; the session's id.
  SessionId go_live() {
    ports->reset();
    ports->fake->captures = true;
    command(webcam_command::Share{viewer(), WebcamFacing::front});
    if (ports->sent.empty() || !step_as<protocol::WebcamOffer>(ports->sent.back())) {
      ADD_FAILURE() << "no offer";
      return {};
    }
    const auto offer = *step_as<protocol::WebcamOffer>(ports->sent.back());
    const SessionId id = ports->sent.back().session;
    viewer_state = video::LiveStreamState::create(offer.key, salt(offer.media_salt), salt(offer.feedback_salt));
    step(protocol::WebcamAnswer{true, R::unspecified}, id, viewer());
    EXPECT_EQ(view_now().state, WebcamPhase::live);
    EXPECT_EQ(loop.run(accept_viewer()), std::optional<SessionId>(id));
    return id;
  }
  // One receiver report from the viewer, back once the sender applied it (its lag shows).
  void feed() {
    const uint16_t lag = ++lag_;
    auto packet = viewer_state->seal_feedback(video::ReceiverReport{0, 0, 0, lag});
    ASSERT_TRUE(packet);
    ASSERT_TRUE(loop.run(viewer_writes(base::Bytes(packet->begin(), packet->end()))));
    ASSERT_TRUE(eventually([&] { return view_now().stats.lag_ms == lag; })) << "report not taken";
  }
  // One encoded frame from the camera, back once the sender wrote it.
  void frame() {
    const uint64_t before = view_now().stats.frames;
    hosts::EncodedFrame f{base::Bytes{0, 0, 0, 1, 0x65, 0x88, 0x84}, 0, true, false, 0, true};
    ASSERT_TRUE(ports->fake->frame_tx->try_send(std::move(f)).has_value());
    ASSERT_TRUE(eventually([&] { return view_now().stats.frames == before + 1; })) << "frame not written";
  }

  Node camera_node, viewer_node;
  live_stream::Acceptor accept_;
  std::shared_ptr<live_stream::StreamIo> viewer_io;
  std::shared_ptr<video::LiveStreamState> viewer_state;
  uint16_t lag_ = 0;
};

// The live camera's limits, ticked every second: a lost stream ends it after 2 s; viewer reports
// that stop for 5 s end it as peer_gone; no first frame within 8 s ends it as camera_unavailable;
// no frame for 10 s as stalled. The view turns stalled 3 s after the last frame.
TEST_F(WebcamCameraLimits, TheTickEndsALiveCamera) {
  struct Case {
    const char* name;
    bool interrupted;  // the sender reports its stream lost as soon as it is live
    std::vector<std::pair<int, char>> script;  // ms after going live: 'v' a frame, 'f' a report
    int last_kept_ms;  // the last tick the session survives
    WebcamPhase shown;  // the view at that tick
    R reason;           // the end one millisecond later
  };
  const Case cases[] = {
      {"reports stop", false, {{0, 'v'}}, 4'999, WebcamPhase::stalled, R::peer_gone},
      {"a report moves that limit", false, {{0, 'v'}, {4'000, 'f'}}, 8'999, WebcamPhase::stalled, R::peer_gone},
      {"the stream is lost", true, {{0, 'v'}, {1'000, 'f'}}, 1'999, WebcamPhase::live, R::peer_gone},
      {"no first frame", false, {{4'000, 'f'}}, 7'999, WebcamPhase::stalled, R::camera_unavailable},
      {"frames stop", false, {{0, 'v'}, {4'000, 'f'}, {8'000, 'f'}}, 9'999, WebcamPhase::stalled, R::stalled},
      {"a frame moves that limit", false,
       {{0, 'v'}, {2'000, 'v'}, {4'000, 'f'}, {8'000, 'f'}, {11'000, 'f'}}, 11'999, WebcamPhase::stalled, R::stalled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SessionId id = go_live();
    const auto capture = ports->fake->capture;
    const auto control = ports->fake->control;
    ASSERT_TRUE(capture && control);
    if (c.interrupted) {
      WebcamLiveEvent lost = live_event::Ended{id, std::nullopt};
      loop.run(engine.on_live(lost));
    }
    int now = 0;
    auto next = c.script.begin();
    for (;;) {
      while (next != c.script.end() && next->first == now) {
        if (next->second == 'v') frame();
        else feed();
        ++next;
      }
      if (now + 1'000 > c.last_kept_ms) break;
      tick_after(1'000ms);
      now += 1'000;
      ASSERT_NE(view_now().state, WebcamPhase::idle) << "ended at " << now << " ms";
    }
    tick_after(std::chrono::milliseconds(c.last_kept_ms - now));
    EXPECT_EQ(view_now().state, c.shown);
    events.clear();
    tick_after(1ms);
    EXPECT_EQ(view_now(), WebcamView{});
    EXPECT_EQ(events.views, std::vector<WebcamView>{stopped(c.reason, WebcamRole::camera, viewer(), id)});
    ASSERT_FALSE(ports->sent.empty());
    EXPECT_EQ(ports->sent.back().session, id);
    const auto* told = step_as<protocol::WebcamStop>(ports->sent.back());
    ASSERT_NE(told, nullptr);
    EXPECT_EQ(told->reason, c.reason);
    EXPECT_TRUE(capture->closed);
    EXPECT_TRUE(control->stop.load());
  }
}

// The live camera's sender may resume: a stream the viewer cuts comes back with the session id
// (and carries the session on) while session resume is on; with it off the sender ends at once
// and the session follows 2 s later as peer_gone.
TEST_F(WebcamCameraLimits, ACutStreamComesBackOnlyWithSessionResume) {
  for (bool resume : {true, false}) {
    SCOPED_TRACE(resume ? "session resume on" : "session resume off");
    const SessionId id = go_live();
    ports->resume = resume;
    frame();
    feed();
    loop.run(drop_viewer_stream());
    if (resume) {
      ASSERT_EQ(loop.run(accept_viewer()), std::optional<SessionId>(id)) << "the stream did not come back";
      feed();
      frame();
      tick_after(1'000ms);
      EXPECT_EQ(view_now().state, WebcamPhase::live);
      command(webcam_command::Stop{});
      EXPECT_EQ(step_as<protocol::WebcamStop>(ports->sent.back())->reason, R::user);
      continue;
    }
    ASSERT_TRUE(take_live_events_until_ended(id));
    tick_after(1'999ms);
    EXPECT_EQ(view_now().state, WebcamPhase::live);
    tick_after(1ms);
    EXPECT_EQ(view_now(), WebcamView{});
    EXPECT_EQ(step_as<protocol::WebcamStop>(ports->sent.back())->reason, R::peer_gone);
  }
}

}  // namespace
}  // namespace korvane::webcam_service
