// The speaker engine alone with a fake clock and fake ports: the checks before start_speaker, the
// answers to a peer's offer (the desktop, which cannot play, still ends its running session
// first), an answer outside Offering ignored, a revoked grant ending only a session this device
// plays, the view's stall rule and the time limits, as tables of steps.
#include "test_loop.hpp"

#include <korvane/audio_service/speaker.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <mutex>

namespace korvane::audio_service {
namespace {

using namespace std::chrono_literals;
using base::Bytes;
using R = SpeakerStopReason;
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
  protocol::AudioStep step;
};

class RecordingSink final : public SpeakerSink {
 public:
  void view(const SpeakerView& v) override { views.push_back(v); }
  void error(const std::string& code) override { errors.push_back(code); }
  std::vector<SpeakerView> views;
  std::vector<std::string> errors;
};

class FakeOutput final : public hosts::SpeakerOutput {
 public:
  void set_unfocused(bool unfocused) override { focus_calls.push_back(unfocused); }
  void close() override { closed = true; }
  std::vector<bool> focus_calls;
  bool closed = false;
};

class FakeCapture final : public hosts::SpeakerCapture {
 public:
  void stop_capture() override { stopped = true; }
  bool stopped = false;
};

// Ports whose outside world the test sets; there is no transport, so no stream opens.
class FakePorts : public SpeakerPorts {
 public:
  explicit FakePorts(DeviceId me) : me_(me) {}
  DeviceId self() const override { return me_; }
  bool ready() const override { return is_ready; }
  bool user_present() override { return present; }
  bool session_resume() override { return resume; }
  bool host_installed() override { return installed; }
  std::shared_ptr<hosts::SpeakerCapture> open_capture(std::string label, async::mpsc::Sender<Bytes>) override {
    labels.push_back(label);
    if (!capture_ok) return nullptr;
    captures.push_back(std::make_shared<FakeCapture>());
    return captures.back();
  }
  std::shared_ptr<hosts::SpeakerOutput> open_output(std::shared_ptr<audio::SharedJitterBuffer> buffer) override {
    if (!output_ok) return nullptr;
    jitter = std::move(buffer);
    outputs.push_back(std::make_shared<FakeOutput>());
    return outputs.back();
  }
  asio::awaitable<std::optional<std::string>> send_step(DeviceId peer, SessionId session,
                                                        protocol::AudioStep step) override {
    sent.push_back({peer, session, step});
    co_return send_error;
  }
  asio::awaitable<std::optional<std::string>> check_grant(DeviceId) override { co_return grant; }
  asio::awaitable<std::optional<bool>> peer_may_play(DeviceId) override { co_return may_play; }
  asio::awaitable<bool> relay_only(DeviceId) override { co_return relay; }
  asio::awaitable<std::string> peer_label(DeviceId) override { co_return label; }
  asio::awaitable<std::optional<p2p::StreamPtr>> open_live(DeviceId) override { co_return std::nullopt; }
  asio::awaitable<void> ensure_connected(DeviceId) override { co_return; }
  asio::awaitable<bool> path_allows(DeviceId) override { co_return true; }
  std::optional<Acceptor> listen_live() override { return std::nullopt; }

  // A phone that can play and capture, granted both ways; nothing sent yet.
  void reset() {
    is_ready = present = resume = installed = output_ok = capture_ok = true;
    relay = false;
    grant.reset();
    may_play = true;
    send_error.reset();
    sent.clear();
  }

  bool is_ready = true, present = true, resume = true, installed = true, output_ok = true, capture_ok = true,
       relay = false;
  std::optional<std::string> grant, send_error;
  std::optional<bool> may_play = true;
  std::string label = "Pixel 8";
  std::vector<Sent> sent;
  std::vector<std::string> labels;
  std::vector<std::shared_ptr<FakeOutput>> outputs;
  std::vector<std::shared_ptr<FakeCapture>> captures;
  std::shared_ptr<audio::SharedJitterBuffer> jitter;

 private:
  DeviceId me_;
};

template <class T>
const T* step_as(const Sent& s) {
  return std::get_if<T>(&s.step);
}

class SpeakerEngineAlone : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> aw) {
    return loop.run(std::move(aw));
  }
  void command(SpeakerCommand c) { run(engine.handle(std::move(c))); }
  void step(protocol::AudioStep s, SessionId id = kPeerSession, DeviceId from = device(2)) {
    run(engine.handle_step(from, id, std::move(s)));
  }
  void tick_after(std::chrono::milliseconds d) {
    clock.advance(d);
    run(engine.tick());
  }
  static protocol::AudioOffer an_offer() {
    protocol::AudioOffer o;
    o.key.fill(7);
    o.salt = {1, 2, 3, 4};
    return o;
  }
  // The session id of the offer this device sent last.
  SessionId offered_session() {
    for (auto it = ports->sent.rbegin(); it != ports->sent.rend(); ++it)
      if (step_as<protocol::AudioOffer>(*it)) return it->session;
    ADD_FAILURE() << "no offer sent";
    return {};
  }
  void stop_event(SessionId id) {
    LiveAudioEvent e = live_event::Ended{id};
    run(engine.on_live(e));
  }

  static constexpr SessionId kPeerSession = {0xAA, 1, 2, 3, 4, 5, 6, 0x47, 8, 9, 10, 11, 12, 13, 14, 15};
  const DeviceId kPeer = device(2);
  tq::test::Loop loop;
  base::FakeClock clock;
  std::shared_ptr<FakePorts> ports = std::make_shared<FakePorts>(device(1));
  RecordingSink sink;
  SpeakerEngine engine{loop.io.get_executor(), ports, sink, clock};
};

TEST_F(SpeakerEngineAlone, StartRefusals) {
  struct Case {
    const char* name;
    std::function<void(FakePorts&)> set;
    DeviceId peer;
    std::string error;
    bool sent_offer;
  };
  const Case cases[] = {
      {"user away", [](FakePorts& p) { p.present = false; }, device(2), "permission_denied", false},
      {"core not ready", [](FakePorts& p) { p.is_ready = false; }, device(2), "not_initialized", false},
      {"this device", [](FakePorts&) {}, device(1), "invalid_input", false},
      {"no host", [](FakePorts& p) { p.installed = false; }, device(2), "feature_unavailable", false},
      {"no grant", [](FakePorts& p) { p.grant = "permission_denied"; }, device(2), "permission_denied", false},
      {"store failed", [](FakePorts& p) { p.grant = "storage"; }, device(2), "storage", false},
      {"old peer", [](FakePorts& p) { p.grant = "incompatible_peer"; }, device(2), "incompatible_peer", false},
      {"relay only", [](FakePorts& p) { p.relay = true; }, device(2), "needs_direct_path", false},
      {"offer not sent", [](FakePorts& p) { p.send_error = "backpressure"; }, device(2), "backpressure", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ports->reset();
    c.set(*ports);
    sink.errors.clear();
    sink.views.clear();
    command(speaker_command::Start{c.peer});
    EXPECT_EQ(sink.errors, std::vector<std::string>{c.error});
    EXPECT_TRUE(sink.views.empty());
    EXPECT_EQ(engine.view(), SpeakerView{});
    EXPECT_EQ(ports->sent.size(), c.sent_offer ? 1u : 0u);
  }

  // stop_speaker without a session: the idle view, nothing sent; a focus change outside a played
  // session calls nothing and publishes nothing.
  ports->reset();
  sink.views.clear();
  command(speaker_command::Stop{});
  EXPECT_EQ(sink.views, std::vector<SpeakerView>{SpeakerView{}});
  command(speaker_command::Focus{false});
  EXPECT_EQ(sink.views.size(), 1u);
  EXPECT_TRUE(ports->sent.empty());
}

// The peer's offer: each refusal is an answer with the offer's session id and leaves no session
// and no event.
TEST_F(SpeakerEngineAlone, RefusedOffers) {
  struct Case {
    const char* name;
    std::function<void(FakePorts&)> set;
    R reason;
  };
  const Case cases[] = {
      {"core not ready", [](FakePorts& p) { p.is_ready = false; }, R::unavailable},
      {"store failed", [](FakePorts& p) { p.may_play.reset(); }, R::unavailable},
      {"not granted", [](FakePorts& p) { p.may_play = false; }, R::declined},
      {"no host", [](FakePorts& p) { p.installed = false; }, R::unavailable},
      {"the desktop cannot play", [](FakePorts& p) { p.output_ok = false; }, R::unavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ports->reset();
    c.set(*ports);
    sink.views.clear();
    step(an_offer());
    ASSERT_EQ(ports->sent.size(), 1u);
    const auto* a = step_as<protocol::AudioAnswer>(ports->sent[0]);
    ASSERT_NE(a, nullptr);
    EXPECT_FALSE(a->accepted);
    EXPECT_EQ(a->reason, c.reason);
    EXPECT_EQ(ports->sent[0].session, kPeerSession);
    EXPECT_EQ(ports->sent[0].peer, kPeer);
    EXPECT_TRUE(sink.views.empty());
    EXPECT_EQ(engine.view(), SpeakerView{});
  }
}

// On the desktop, whose host has no playback, an offer first ends the running session (its peer
// told "other_session"), then is answered "unavailable".
TEST_F(SpeakerEngineAlone, AnOfferToTheDesktopEndsItsRunningSessionFirst) {
  ports->output_ok = false;
  command(speaker_command::Start{device(3)});
  ASSERT_EQ(engine.view().state, SpeakerPhase::offering);
  const SessionId ours = offered_session();
  step(an_offer());
  ASSERT_EQ(ports->sent.size(), 3u);
  const auto* stop = step_as<protocol::AudioStop>(ports->sent[1]);
  ASSERT_NE(stop, nullptr);
  EXPECT_EQ(stop->reason, R::other_session);
  EXPECT_EQ(ports->sent[1].peer, device(3));
  EXPECT_EQ(ports->sent[1].session, ours);
  const auto* a = step_as<protocol::AudioAnswer>(ports->sent[2]);
  ASSERT_NE(a, nullptr);
  EXPECT_FALSE(a->accepted);
  EXPECT_EQ(a->reason, R::unavailable);
  EXPECT_EQ(engine.view(), SpeakerView{});
  SpeakerView stopped;
  stopped.state = SpeakerPhase::stopped;
  stopped.reason = R::other_session;
  stopped.peer = device(3);
  EXPECT_EQ(sink.views.back(), stopped);
}

TEST_F(SpeakerEngineAlone, APlayedSession) {
  step(an_offer());
  ASSERT_EQ(ports->sent.size(), 1u);
  EXPECT_TRUE(step_as<protocol::AudioAnswer>(ports->sent[0])->accepted);
  auto v = engine.view();
  EXPECT_EQ(v.state, SpeakerPhase::playing);
  EXPECT_EQ(v.role, SpeakerRole::speaker);
  EXPECT_EQ(v.peer, kPeer);
  ASSERT_TRUE(ports->jitter);
  EXPECT_EQ(ports->jitter->buffer.channels(), 2);
  EXPECT_EQ(ports->jitter->buffer.target(), 60u * 48);

  command(speaker_command::Focus{false});
  command(speaker_command::Focus{true});
  EXPECT_EQ(ports->outputs[0]->focus_calls, (std::vector<bool>{true, false}));

  // An answer matching the live session is ignored, as are an answer or stop with another session
  // id or from another device: nothing sent, the output still open.
  step(protocol::AudioAnswer{true, R::unspecified});
  step(protocol::AudioAnswer{false, R::declined});
  SessionId other = kPeerSession;
  other[15] ^= 1;
  step(protocol::AudioStop{R::user}, other);
  step(protocol::AudioStop{R::user}, kPeerSession, device(3));
  EXPECT_EQ(engine.view().state, SpeakerPhase::playing);
  EXPECT_FALSE(ports->outputs[0]->closed);
  EXPECT_EQ(ports->sent.size(), 1u);

  // No frame: 2999 ms playing, 3000 ms stalled in the view; the session ends at 10000 ms.
  clock.advance(2999ms);
  EXPECT_EQ(engine.view().state, SpeakerPhase::playing);
  tick_after(1ms);
  EXPECT_EQ(sink.views.back().state, SpeakerPhase::stalled);
  tick_after(6999ms);
  EXPECT_EQ(engine.view().state, SpeakerPhase::stalled);
  tick_after(1ms);
  EXPECT_EQ(engine.view(), SpeakerView{});
  EXPECT_EQ(sink.views.back().reason, R::stalled);
  ASSERT_EQ(ports->sent.size(), 2u);
  EXPECT_EQ(step_as<protocol::AudioStop>(ports->sent[1])->reason, R::stalled);
  EXPECT_TRUE(ports->outputs[0]->closed);

  // The peer's stop ends a session untold, with the peer's reason.
  step(an_offer());
  step(protocol::AudioStop{R::focus_lost});
  EXPECT_EQ(engine.view(), SpeakerView{});
  EXPECT_EQ(sink.views.back().reason, R::focus_lost);
  EXPECT_EQ(ports->sent.size(), 3u);
}

// A revoked audio_output grant ends a session this device plays for that peer, telling it; an
// offering session, or a grant of another peer, is left running.
TEST_F(SpeakerEngineAlone, ARevokedGrantEndsOnlyAPlayedSession) {
  command(speaker_command::Start{kPeer});
  run(engine.grant_revoked(kPeer));
  EXPECT_EQ(engine.view().state, SpeakerPhase::offering);

  ports->reset();
  step(an_offer());  // ends the offer with other_session
  ASSERT_EQ(engine.view().role, SpeakerRole::speaker);
  run(engine.grant_revoked(device(3)));
  EXPECT_EQ(engine.view().state, SpeakerPhase::playing);
  run(engine.grant_revoked(kPeer));
  EXPECT_EQ(engine.view(), SpeakerView{});
  EXPECT_EQ(sink.views.back().reason, R::revoked);
  EXPECT_EQ(step_as<protocol::AudioStop>(ports->sent.back())->reason, R::revoked);
  EXPECT_TRUE(ports->outputs.back()->closed);
}

// What an answer to this device's offer does when the capture or the stream is missing, or when
// the peer declines; a second start replaces the first session.
TEST_F(SpeakerEngineAlone, AnswersToTheOffer) {
  struct Case {
    const char* name;
    protocol::AudioAnswer answer;
    bool capture_ok;
    R reason;
    bool told;
  };
  const Case cases[] = {
      {"declined", {false, R::declined}, true, R::declined, false},
      {"no capture", {true, R::unspecified}, false, R::unavailable, true},
      {"no stream", {true, R::unspecified}, true, R::unavailable, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ports->reset();
    ports->capture_ok = c.capture_ok;
    command(speaker_command::Start{kPeer});
    const SessionId id = offered_session();
    step(c.answer, id);
    EXPECT_EQ(engine.view(), SpeakerView{});
    EXPECT_EQ(sink.views.back().state, SpeakerPhase::stopped);
    EXPECT_EQ(sink.views.back().reason, c.reason);
    EXPECT_EQ(ports->sent.size(), c.told ? 2u : 1u);
    if (c.told) EXPECT_EQ(step_as<protocol::AudioStop>(ports->sent.back())->reason, R::unavailable);
    if (c.capture_ok && c.answer.accepted) EXPECT_TRUE(ports->captures.back()->stopped);
  }
  EXPECT_EQ(ports->labels.back(), "Pixel 8");

  // A second start ends the first session with other_session before its offer; when that offer
  // is not sent no session remains.
  ports->reset();
  command(speaker_command::Start{kPeer});
  const SessionId first = offered_session();
  ports->send_error = "timeout";
  command(speaker_command::Start{device(3)});
  ASSERT_EQ(ports->sent.size(), 3u);
  EXPECT_EQ(step_as<protocol::AudioStop>(ports->sent[1])->reason, R::other_session);
  EXPECT_EQ(ports->sent[1].session, first);
  EXPECT_EQ(ports->sent[2].peer, device(3));
  EXPECT_EQ(engine.view(), SpeakerView{});
  EXPECT_EQ(sink.errors.back(), "timeout");
}

TEST_F(SpeakerEngineAlone, TimeLimits) {
  struct Case {
    const char* name;
    std::function<void()> start;
    std::chrono::milliseconds quiet;  // a tick here leaves the session
    std::chrono::milliseconds ends;   // a tick here ends it
    R reason;
  };
  const Case cases[] = {
      {"offering", [&] { command(speaker_command::Start{kPeer}); }, 9'999ms, 1ms, R::unavailable},
      {"played, stream ended, resume on",
       [&] {
         step(an_offer());
         stop_event(kPeerSession);
       },
       9'999ms, 1ms, R::unavailable},
      {"played, stream ended, resume off",
       [&] {
         ports->resume = false;
         step(an_offer());
         stop_event(kPeerSession);
       },
       1'999ms, 1ms, R::unavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ports->reset();
    c.start();
    ASSERT_NE(engine.view().state, SpeakerPhase::idle);
    // A late end of another session changes nothing.
    SessionId other = kPeerSession;
    other[0] ^= 1;
    stop_event(other);
    tick_after(c.quiet);
    EXPECT_NE(engine.view().state, SpeakerPhase::idle);
    tick_after(c.ends);
    EXPECT_EQ(engine.view(), SpeakerView{});
    EXPECT_EQ(sink.views.back().reason, c.reason);
    ASSERT_FALSE(ports->sent.empty());
    const auto* stop = step_as<protocol::AudioStop>(ports->sent.back());
    ASSERT_NE(stop, nullptr) << "the peer is told";
    EXPECT_EQ(stop->reason, c.reason);
  }
}

// Stopping the service ends the session with "unavailable", the peer told.
TEST_F(SpeakerEngineAlone, TheServiceStopEndsTheSession) {
  step(an_offer());
  run(engine.stop());
  EXPECT_EQ(engine.view(), SpeakerView{});
  EXPECT_EQ(sink.views.back().reason, R::unavailable);
  EXPECT_EQ(step_as<protocol::AudioStop>(ports->sent.back())->reason, R::unavailable);
  EXPECT_TRUE(ports->outputs[0]->closed);
}

TEST(SpeakerDepth, SaturatesAt32Bits) {
  const uint64_t max = std::numeric_limits<uint32_t>::max();
  EXPECT_EQ(speaker_depth_ms(0), 0u);
  EXPECT_EQ(speaker_depth_ms(47), 0u);
  EXPECT_EQ(speaker_depth_ms(2880), 60u);
  EXPECT_EQ(speaker_depth_ms(max * 48 + 47), max);
  EXPECT_EQ(speaker_depth_ms(max * 48 + 48), max);
  EXPECT_EQ(speaker_depth_ms(std::numeric_limits<uint64_t>::max()), max);
}

}  // namespace
}  // namespace korvane::audio_service
