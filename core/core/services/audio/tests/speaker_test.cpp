// The speaker engine alone with a fake clock and fake ports: the checks before start_speaker, the
// answers to a peer's offer (the desktop, which cannot play, still ends its running session
// first), an answer outside Offering ignored, a revoked grant ending only a session this device
// plays, the view's stall rule and the time limits, as tables of steps; then the Bluetooth
// speaker link with a fake Bluetooth host.
#include "speaker_fakes.hpp"
#include "test_loop.hpp"

#include <korvane/audio_service/speaker.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <mutex>

namespace korvane::audio_service {
namespace {

using namespace std::chrono_literals;
using base::Bytes;
using R = SpeakerStopReason;
namespace tq = transport_quic;
using namespace fakes;

// A Bluetooth host that records every call; its adapter, window and device states are the test's.
class FakeBluetooth final : public hosts::BluetoothSpeakerHost {
 public:
  using HostState = hosts::BluetoothSpeakerState;
  struct Closer final : hosts::BluetoothWindowCloser::Undo {
    explicit Closer(int& closed) : closed_(closed) {}
    asio::awaitable<void> run() override {
      ++closed_;
      co_return;
    }
    int& closed_;
  };
  std::string debug_text() const override { return "fake bluetooth"; }
  asio::awaitable<hosts::BluetoothResult<std::pair<std::string, bool>>> adapter_address() override {
    if (!adapter) co_return base::unexpected(hosts::BluetoothHostError::unavailable);
    co_return *adapter;
  }
  asio::awaitable<hosts::BluetoothResult<hosts::BluetoothWindowCloser>> open_window(
      uint32_t seconds, async::mpsc::Sender<hosts::PairingConfirmationRequest> requests) override {
    window_seconds.push_back(seconds);
    if (!window_ok) co_return base::unexpected(hosts::BluetoothHostError::failed);
    questions = std::move(requests);
    co_return hosts::BluetoothWindowCloser(std::make_unique<Closer>(closed));
  }
  asio::awaitable<hosts::BluetoothResult<void>> trust_device(std::string a) override { co_return record("trust", a, true); }
  asio::awaitable<hosts::BluetoothResult<void>> set_audio_profile(std::string a) override {
    co_return record("profile", a, profile_ok);
  }
  asio::awaitable<hosts::BluetoothResult<void>> disconnect_device(std::string a) override {
    co_return record("disconnect", a, disconnect_ok);
  }
  asio::awaitable<hosts::BluetoothResult<void>> remove_device(std::string a) override { co_return record("remove", a, true); }
  asio::awaitable<hosts::BluetoothResult<HostState>> device_state(std::string a) override {
    auto it = states.find(a);
    if (it == states.end() || !it->second) co_return base::unexpected(hosts::BluetoothHostError::failed);
    co_return *it->second;
  }
  asio::awaitable<std::optional<bool>> output_silent() override {
    ++silent_asked;
    co_return silent;
  }

  hosts::BluetoothResult<void> record(const char* what, const std::string& address, bool ok) {
    calls.push_back(std::string(what) + " " + address);
    if (!ok) return base::unexpected(hosts::BluetoothHostError::failed);
    return {};
  }

  std::optional<std::pair<std::string, bool>> adapter = std::pair<std::string, bool>{"00:1A:7D:DA:71:13", true};
  bool window_ok = true, profile_ok = true, disconnect_ok = true;
  std::optional<bool> silent = false;
  std::map<std::string, std::optional<HostState>> states;
  std::vector<uint32_t> window_seconds;
  std::optional<async::mpsc::Sender<hosts::PairingConfirmationRequest>> questions;
  std::vector<std::string> calls;
  int closed = 0;
  int silent_asked = 0;
};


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

// The peer's next offer replaces the session this device plays: the host's undo of the old output,
// however long the sound server takes, is complete before the new output opens, and only then is
// the old session's peer told; a stop waits for the undo too.
TEST_F(SpeakerEngineAlone, ASlowUndoOfTheOutputEndsBeforeTheNextOpens) {
  ports->undo_time = 50ms;
  step(an_offer());
  SessionId next = kPeerSession;
  next[15] ^= 1;
  step(an_offer(), next);
  EXPECT_EQ(ports->host_calls, (std::vector<std::string>{"output opened", "output closed", "output opened"}));
  ASSERT_EQ(ports->sent.size(), 3u);
  EXPECT_EQ(*step_as<protocol::AudioStop>(ports->sent[1]), protocol::AudioStop{R::other_session});
  EXPECT_EQ(ports->sent[1].session, kPeerSession);
  EXPECT_TRUE(step_as<protocol::AudioAnswer>(ports->sent[2])->accepted);
  EXPECT_EQ(engine.view().state, SpeakerPhase::playing);
  EXPECT_FALSE(ports->outputs[1]->closed);

  command(speaker_command::Stop{});
  EXPECT_TRUE(ports->outputs[1]->closed);
  EXPECT_EQ(ports->host_calls.size(), 4u);
  EXPECT_EQ(engine.view(), SpeakerView{});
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

// The Bluetooth speaker link, with a fake Bluetooth host on the same fake clock. The engine is
// the window device for steps from kPeer and the requester for its own commands.
class BluetoothLink : public SpeakerEngineAlone {
 protected:
  using HostState = hosts::BluetoothSpeakerState;
  static constexpr const char* kPhoneAddress = "DC:A6:32:0B:44:51";
  static constexpr SessionId kRequest = {0x51, 9, 8, 7, 6, 5, 4, 0x43, 0x82, 1, 2, 3, 4, 5, 6, 7};

  void SetUp() override {
    ports->bt = bt;
  }

  // The peer's window request, then the agent's question (when `passkey` is given) arriving
  // through the watch task into the engine's live channel.
  void open_window() { step(protocol::BluetoothRequest{}, kRequest); }
  async::oneshot::Receiver<bool> ask(uint32_t passkey, std::string address = kPhoneAddress) {
    auto [tx, rx] = async::oneshot::channel<bool>();
    EXPECT_TRUE(bt->questions.has_value());
    if (bt->questions) EXPECT_TRUE(bt->questions->try_send({std::move(address), passkey, std::move(tx)}).has_value());
    auto forwarded = run(engine.live_events().recv());
    EXPECT_TRUE(forwarded.has_value());
    if (forwarded) run(engine.on_live(*forwarded));
    return std::move(rx);
  }
  // The agent's reply: true accepted, false refused (also a reply dropped unanswered), none while
  // it waits.
  static std::optional<bool> reply_of(async::oneshot::Receiver<bool>& rx) {
    auto r = rx.try_recv();
    if (r) return *r;
    if (r.error() == async::ChannelError::Closed) return false;
    return std::nullopt;
  }
  // The Bluetooth states this device reported to `peer`, in order.
  std::vector<BluetoothState> states_sent(DeviceId peer) const {
    std::vector<BluetoothState> out;
    for (const auto& s : ports->sent)
      if (const auto* st = step_as<protocol::BluetoothState>(s); st && s.peer == peer) out.push_back(st->state);
    return out;
  }
  const Sent* last_sent() const { return ports->sent.empty() ? nullptr : &ports->sent.back(); }
  static BluetoothView state_view(DeviceId peer, BluetoothState state) {
    BluetoothView v;
    v.peer = peer;
    v.state = state;
    return v;
  }

  std::shared_ptr<FakeBluetooth> bt = std::make_shared<FakeBluetooth>();
};

// The checks before this device sends a window or connect request, and the relayed passkey's
// need for a request to that peer. Nothing is sent unless only the send fails.
TEST_F(BluetoothLink, RequesterChecks) {
  struct Case {
    const char* name;
    std::function<void(FakePorts&)> set;
    std::string error;
  };
  const Case cases[] = {
      {"not in the foreground (an attended instant does not count)",
       [](FakePorts& p) { p.in_foreground = false; }, "permission_denied"},
      {"core not initialized", [](FakePorts& p) { p.is_ready = false; }, "permission_denied"},
      {"no grant", [](FakePorts& p) { p.may_play_on_peer = false; }, "permission_denied"},
      {"grant unreadable", [](FakePorts& p) { p.may_play_on_peer.reset(); }, "permission_denied"},
      {"peer does not understand", [](FakePorts& p) { p.understood = false; }, "incompatible_peer"},
      {"understanding unreadable", [](FakePorts& p) { p.understood.reset(); }, "storage"},
      {"send failed", [](FakePorts& p) { p.send_error = "not_established"; }, "not_established"},
  };
  for (const auto& c : cases) {
    for (const bool open : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (open ? ", open" : ", connect"));
      ports->reset();
      ports->in_foreground = true;
      ports->may_play_on_peer = ports->understood = true;
      c.set(*ports);
      sink.errors.clear();
      sink.bt_views.clear();
      if (open)
        command(speaker_command::OpenBluetooth{kPeer});
      else
        command(speaker_command::ConnectBluetooth{kPeer, true});
      EXPECT_EQ(sink.errors, std::vector<std::string>{c.error});
      EXPECT_TRUE(sink.bt_views.empty());
      EXPECT_EQ(ports->sent.size(), ports->send_error ? 1u : 0u);
    }
  }
  // No window request was sent: a relayed passkey has nothing to go with.
  ports->reset();
  sink.errors.clear();
  command(speaker_command::RelayPasskey{kPeer, 123456});
  EXPECT_EQ(sink.errors, std::vector<std::string>{"invalid_input"});

  // A disconnect needs neither the foreground nor a grant.
  ports->in_foreground = false;
  ports->may_play_on_peer = false;
  command(speaker_command::ConnectBluetooth{kPeer, false});
  ASSERT_EQ(ports->sent.size(), 1u);
  EXPECT_EQ(*step_as<protocol::BluetoothConnect>(ports->sent[0]), protocol::BluetoothConnect{false});
  EXPECT_EQ(sink.errors.size(), 1u);
}

// The requester's side: the window request and its view, the window device's answers, the
// passkey relayed with the request's id, a connect request that reuses it, and a refusal of the
// connect shown as a stopped speaker view.
TEST_F(BluetoothLink, RequesterSide) {
  command(speaker_command::OpenBluetooth{kPeer});
  ASSERT_EQ(ports->sent.size(), 1u);
  ASSERT_NE(step_as<protocol::BluetoothRequest>(ports->sent[0]), nullptr);
  const SessionId request = ports->sent[0].session;
  EXPECT_EQ(sink.bt_views, std::vector<BluetoothView>{state_view(kPeer, BluetoothState::unpaired)});

  // A window-open step with another id, or from another device, is dropped.
  SessionId other = request;
  other[3] ^= 1;
  step(protocol::BluetoothWindowOpen{"00:1A:7D:DA:71:13", 1'700'000'120'000}, other);
  step(protocol::BluetoothWindowOpen{"00:1A:7D:DA:71:13", 1'700'000'120'000}, request, device(3));
  EXPECT_EQ(sink.bt_views.size(), 1u);
  step(protocol::BluetoothWindowOpen{"00:1A:7D:DA:71:13", 1'700'000'120'000}, request);
  BluetoothView open = state_view(kPeer, BluetoothState::unpaired);
  open.window_closes_at_ms = 1'700'000'120'000;
  open.adapter_address = "00:1A:7D:DA:71:13";
  EXPECT_EQ(sink.bt_views.back(), open);

  command(speaker_command::RelayPasskey{device(3), 1});
  EXPECT_EQ(sink.errors, std::vector<std::string>{"invalid_input"});
  command(speaker_command::RelayPasskey{kPeer, 482913});
  EXPECT_EQ(*step_as<protocol::BluetoothPasskey>(*last_sent()), protocol::BluetoothPasskey{482913});
  EXPECT_EQ(last_sent()->session, request);

  // A state step is shown whatever its id.
  step(protocol::BluetoothState{BluetoothState::paired}, other);
  EXPECT_EQ(sink.bt_views.back(), state_view(kPeer, BluetoothState::paired));

  // connect reuses the request's id; the window device's stop with it ends in a stopped speaker
  // view (nothing sent back), and a second stop with it, no longer pending, shows unpaired.
  command(speaker_command::ConnectBluetooth{kPeer, true});
  EXPECT_EQ(last_sent()->session, request);
  const size_t sent = ports->sent.size();
  step(protocol::AudioStop{R::unavailable}, request);
  ASSERT_FALSE(sink.views.empty());
  SpeakerView stopped;
  stopped.state = SpeakerPhase::stopped;
  stopped.reason = R::unavailable;
  stopped.peer = kPeer;
  EXPECT_EQ(sink.views.back(), stopped);
  EXPECT_EQ(ports->sent.size(), sent);
  step(protocol::AudioStop{R::unavailable}, request);
  EXPECT_EQ(sink.views.size(), 1u);
  EXPECT_EQ(sink.bt_views.back(), state_view(kPeer, BluetoothState::unpaired));

  // A connect to a peer without a window request draws a fresh id.
  command(speaker_command::ConnectBluetooth{device(3), false});
  EXPECT_NE(last_sent()->session, request);
}

// A window request the window device refuses: a stop with the request's id, or the adapter_off
// state; no window opens.
TEST_F(BluetoothLink, WindowRequestRefusals) {
  struct Case {
    const char* name;
    std::function<void(FakePorts&, FakeBluetooth&)> set;
    std::optional<R> stop;  // none: the adapter_off state instead
  };
  const Case cases[] = {
      {"no Bluetooth host", [](FakePorts& p, FakeBluetooth&) { p.bt.reset(); }, R::unavailable},
      {"not granted", [](FakePorts& p, FakeBluetooth&) { p.may_play = false; }, R::declined},
      {"grant unreadable", [](FakePorts& p, FakeBluetooth&) { p.may_play.reset(); }, R::declined},
      {"core not initialized", [](FakePorts& p, FakeBluetooth&) { p.is_ready = false; }, R::declined},
      {"no adapter", [](FakePorts&, FakeBluetooth& b) { b.adapter.reset(); }, R::unavailable},
      {"window not opened", [](FakePorts&, FakeBluetooth& b) { b.window_ok = false; }, R::unavailable},
      {"adapter off", [](FakePorts&, FakeBluetooth& b) { b.adapter->second = false; }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ports->reset();
    ports->bt = bt = std::make_shared<FakeBluetooth>();
    c.set(*ports, *bt);
    sink.bt_views.clear();
    open_window();
    EXPECT_FALSE(engine.window_open());
    ASSERT_EQ(ports->sent.size(), 1u);
    EXPECT_EQ(ports->sent[0].session, kRequest);
    EXPECT_EQ(ports->sent[0].peer, kPeer);
    if (c.stop) {
      EXPECT_EQ(*step_as<protocol::AudioStop>(ports->sent[0]), protocol::AudioStop{*c.stop});
      EXPECT_TRUE(sink.bt_views.empty());
    } else {
      EXPECT_EQ(*step_as<protocol::BluetoothState>(ports->sent[0]),
                protocol::BluetoothState{BluetoothState::adapter_off});
      EXPECT_EQ(sink.bt_views, std::vector<BluetoothView>{state_view(kPeer, BluetoothState::adapter_off)});
    }
  }
}

// How a pairing is decided: the relayed passkey before or after the agent's question, a
// different passkey, the local user after 10 s, and a link that cannot be stored (the bond is
// then removed, not trusted). Each decision answers the agent, closes the window and reports the
// state to the requester with the request's id.
TEST_F(BluetoothLink, PairingDecisions) {
  struct Case {
    const char* name;
    std::function<async::oneshot::Receiver<bool>()> play;
    bool store_ok;
    bool agent_accepts;
    std::vector<std::string> host_calls;
    BluetoothState reported;
  };
  auto passkey = [&](uint32_t key) { step(protocol::BluetoothPasskey{key}, kRequest); };
  auto user_after_10s = [&](bool accept) {
    auto rx = ask(482913);
    tick_after(10s);
    command(speaker_command::DecidePairing{accept});
    return rx;
  };
  const std::string trust = std::string("trust ") + kPhoneAddress, remove = std::string("remove ") + kPhoneAddress;
  const Case cases[] = {
      {"passkey first",
       [&] {
         passkey(482913);
         return ask(482913);
       },
       true, true, {trust}, BluetoothState::paired},
      {"passkey after the question",
       [&] {
         auto rx = ask(482913);
         EXPECT_EQ(reply_of(rx), std::nullopt);
         passkey(482913);
         return rx;
       },
       true, true, {trust}, BluetoothState::paired},
      {"different passkey",
       [&] {
         auto rx = ask(482913);
         passkey(482914);
         return rx;
       },
       true, false, {}, BluetoothState::unpaired},
      {"link not stored",
       [&] {
         passkey(482913);
         return ask(482913);
       },
       false, true, {remove}, BluetoothState::unpaired},
      {"user accepts", [&] { return user_after_10s(true); }, true, true, {trust},
       BluetoothState::paired},
      {"user refuses", [&] { return user_after_10s(false); }, true, false, {},
       BluetoothState::unpaired},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ports->reset();
    ports->links.clear();
    ports->store_ok = c.store_ok;
    ports->bt = bt = std::make_shared<FakeBluetooth>();
    open_window();
    ASSERT_TRUE(engine.window_open());
    EXPECT_EQ(bt->window_seconds, std::vector<uint32_t>{120});
    auto rx = c.play();
    EXPECT_EQ(reply_of(rx), c.agent_accepts);
    EXPECT_EQ(bt->calls, c.host_calls);
    EXPECT_FALSE(engine.window_open());
    EXPECT_EQ(bt->closed, 1);
    const bool linked = c.store_ok && c.agent_accepts;
    EXPECT_EQ(ports->links.count(kPeer), linked ? 1u : 0u);
    if (linked) EXPECT_EQ(ports->links[kPeer], kPhoneAddress);
    ASSERT_NE(last_sent(), nullptr);
    EXPECT_EQ(*step_as<protocol::BluetoothState>(*last_sent()), protocol::BluetoothState{c.reported});
    EXPECT_EQ(last_sent()->session, kRequest);
    EXPECT_EQ(sink.bt_views.back(), state_view(kPeer, c.reported));
  }
}

// The window's life: the window-open step and view, a question while another waits, the local
// user asked only after 10 s, a relayed passkey from elsewhere dropped, a second window request
// closing the first, and the window's expiry at 120 s.
TEST_F(BluetoothLink, WindowLifecycle) {
  const uint64_t opened_ms = 1'700'000'000'000;
  open_window();
  ASSERT_EQ(ports->sent.size(), 1u);
  EXPECT_EQ(*step_as<protocol::BluetoothWindowOpen>(ports->sent[0]),
            (protocol::BluetoothWindowOpen{"00:1A:7D:DA:71:13", opened_ms + 120'000}));
  EXPECT_EQ(ports->sent[0].session, kRequest);
  BluetoothView opened = state_view(kPeer, BluetoothState::unpaired);
  opened.window_closes_at_ms = opened_ms + 120'000;
  EXPECT_EQ(sink.bt_views, std::vector<BluetoothView>{opened});

  auto first = ask(111111);
  auto second = ask(222222);
  EXPECT_EQ(reply_of(second), false) << "a second question while one waits is refused at once";
  EXPECT_EQ(reply_of(first), std::nullopt);

  // Before 10 s the user's decision is refused; at 10 s the view shows the passkey once.
  tick_after(9'999ms);
  command(speaker_command::DecidePairing{true});
  EXPECT_EQ(sink.errors, std::vector<std::string>{"invalid_input"});
  EXPECT_EQ(sink.bt_views.size(), 1u);
  tick_after(1ms);
  BluetoothView asking = opened;
  asking.confirm_passkey = 111111;
  EXPECT_EQ(sink.bt_views.back(), asking);
  tick_after(1s);
  EXPECT_EQ(sink.bt_views.size(), 2u);

  // A passkey from another device or with another id is dropped.
  step(protocol::BluetoothPasskey{111111}, kRequest, device(3));
  SessionId other = kRequest;
  other[0] ^= 1;
  step(protocol::BluetoothPasskey{111111}, other);
  EXPECT_EQ(reply_of(first), std::nullopt);
  EXPECT_TRUE(engine.window_open());

  // A new window request closes the old window, refusing its question, and opens another.
  const size_t sent_before = ports->sent.size();
  open_window();
  EXPECT_EQ(reply_of(first), false);
  EXPECT_EQ(bt->closed, 1);
  EXPECT_EQ(bt->window_seconds.size(), 2u);
  ASSERT_TRUE(engine.window_open());
  EXPECT_EQ(ports->sent.size(), sent_before + 1);
  const uint64_t reopened_ms = opened_ms + 11'000;

  // Its question still waits when the window expires: the window closes at 120 s, refusing it, and
  // the requester is told unpaired. A question after that is refused at once.
  auto late = ask(333333);
  tick_after(119'999ms);
  EXPECT_TRUE(engine.window_open());
  EXPECT_EQ(clock.now_ms(), int64_t(reopened_ms + 119'999));
  tick_after(1ms);
  EXPECT_FALSE(engine.window_open());
  EXPECT_EQ(reply_of(late), false);
  EXPECT_EQ(bt->closed, 2);
  EXPECT_EQ(states_sent(kPeer), std::vector<BluetoothState>{BluetoothState::unpaired});
  EXPECT_EQ(last_sent()->session, kRequest);
  EXPECT_TRUE(bt->calls.empty());

  auto [tx, rx] = async::oneshot::channel<bool>();
  LiveAudioEvent after = live_event::Confirmation{{kPhoneAddress, 1, std::move(tx)}};
  run(engine.on_live(after));
  EXPECT_EQ(reply_of(rx), false);
  command(speaker_command::DecidePairing{true});
  EXPECT_EQ(sink.errors.size(), 2u);

  // The service's stop closes an open window.
  open_window();
  ASSERT_TRUE(engine.window_open());
  run(engine.stop());
  EXPECT_FALSE(engine.window_open());
  EXPECT_EQ(bt->closed, 3);
}

// The requester's connect step on the window device: each case's stop (if any) and the state
// reported, both with the request's id, and what the host was asked.
TEST_F(BluetoothLink, ConnectSteps) {
  struct Case {
    const char* name;
    bool connect;
    std::function<void(FakePorts&, FakeBluetooth&)> set;
    std::optional<R> stop;
    std::optional<BluetoothState> reported;  // none: nothing sent
    std::vector<std::string> host_calls;
  };
  const std::string profile = std::string("profile ") + kPhoneAddress,
                    disconnect = std::string("disconnect ") + kPhoneAddress;
  auto state = [](std::optional<HostState> s) {
    return [s](FakePorts&, FakeBluetooth& b) { b.states[kPhoneAddress] = s; };
  };
  const Case cases[] = {
      {"connected", true, state(HostState::connected), std::nullopt, BluetoothState::connected, {profile}},
      {"streaming", true, state(HostState::streaming), std::nullopt, BluetoothState::streaming, {profile}},
      {"still only paired", true, state(HostState::paired), R::unavailable, BluetoothState::paired, {profile}},
      {"profile failed",
       true,
       [](FakePorts&, FakeBluetooth& b) {
         b.profile_ok = false;
         b.states[kPhoneAddress] = HostState::connected;
       },
       R::unavailable, BluetoothState::connected, {profile}},
      {"state unreadable counts as paired", true, state(std::nullopt), R::unavailable, BluetoothState::paired,
       {profile}},
      {"not granted", true, [](FakePorts& p, FakeBluetooth&) { p.may_play = false; }, R::declined, std::nullopt, {}},
      {"no stored link", true, [](FakePorts& p, FakeBluetooth&) { p.links.clear(); }, std::nullopt,
       BluetoothState::unpaired, {}},
      {"disconnect", false, state(HostState::paired), std::nullopt, BluetoothState::paired, {disconnect}},
      {"no Bluetooth host", true, [](FakePorts& p, FakeBluetooth&) { p.bt.reset(); }, std::nullopt, std::nullopt, {}},
      {"core not initialized", true, [](FakePorts& p, FakeBluetooth&) { p.is_ready = false; }, std::nullopt,
       std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ports->reset();
    ports->links = {{kPeer, kPhoneAddress}};
    ports->bt = bt = std::make_shared<FakeBluetooth>();
    c.set(*ports, *bt);
    step(protocol::BluetoothConnect{c.connect}, kRequest);
    EXPECT_EQ(bt->calls, c.host_calls);
    std::vector<protocol::AudioStep> expected;
    if (c.stop) expected.push_back(protocol::AudioStop{*c.stop});
    if (c.reported) expected.push_back(protocol::BluetoothState{*c.reported});
    std::vector<protocol::AudioStep> got;
    for (const auto& s : ports->sent) {
      got.push_back(s.step);
      EXPECT_EQ(s.session, kRequest);
      EXPECT_EQ(s.peer, kPeer);
    }
    EXPECT_EQ(got, expected);
  }
}

// The two kinds of link exclude each other for one peer: a connect ends the network session with
// that peer first, and start_speaker disconnects a connected link (reported paired) before its
// offer.
TEST_F(BluetoothLink, HandOverWithTheNetworkSession) {
  ports->links = {{kPeer, kPhoneAddress}};
  bt->states[kPhoneAddress] = HostState::connected;
  step(an_offer());
  ASSERT_EQ(engine.view().state, SpeakerPhase::playing);
  step(protocol::BluetoothConnect{true}, kRequest);
  ASSERT_EQ(ports->sent.size(), 3u);
  EXPECT_EQ(*step_as<protocol::AudioStop>(ports->sent[1]), protocol::AudioStop{R::other_session});
  EXPECT_EQ(ports->sent[1].session, kPeerSession);
  EXPECT_EQ(*step_as<protocol::BluetoothState>(ports->sent[2]), protocol::BluetoothState{BluetoothState::connected});
  EXPECT_EQ(engine.view(), SpeakerView{});
  EXPECT_TRUE(ports->outputs[0]->closed);

  struct Case {
    HostState state;
    bool disconnects;
  };
  for (const auto& c : {Case{HostState::connected, true}, Case{HostState::streaming, true},
                        Case{HostState::paired, false}, Case{HostState::unpaired, false}}) {
    SCOPED_TRACE(int(c.state));
    ports->reset();
    run(engine.stop());
    ports->sent.clear();
    bt->calls.clear();
    bt->states[kPhoneAddress] = c.state;
    command(speaker_command::Start{kPeer});
    ASSERT_EQ(ports->sent.size(), c.disconnects ? 2u : 1u);
    EXPECT_NE(step_as<protocol::AudioOffer>(ports->sent.back()), nullptr) << "the offer comes last";
    EXPECT_EQ(bt->calls, c.disconnects ? std::vector<std::string>{std::string("disconnect ") + kPhoneAddress}
                                       : std::vector<std::string>{});
    if (c.disconnects) {
      EXPECT_EQ(*step_as<protocol::BluetoothState>(ports->sent[0]), protocol::BluetoothState{BluetoothState::paired});
      EXPECT_EQ(sink.bt_views.back(), state_view(kPeer, BluetoothState::paired));
    }
  }
  // A failed disconnect reports nothing.
  ports->reset();
  run(engine.stop());
  ports->sent.clear();
  bt->states[kPhoneAddress] = HostState::streaming;
  bt->disconnect_ok = false;
  command(speaker_command::Start{kPeer});
  ASSERT_EQ(ports->sent.size(), 1u);
}

// The sweep on every fifth tick from the first: each linked device's state on the first run,
// afterwards only changes, a failed read skipped until the next sweep, and speaker_output_silent
// only on a change into streaming while the output is silent.
TEST_F(BluetoothLink, Sweep) {
  const DeviceId a = device(4), b = device(5), unlinked = device(6);
  ports->trusted = {a, b, unlinked};
  ports->links = {{a, "AA:00:00:00:00:01"}, {b, "AA:00:00:00:00:02"}};
  bt->states = {{"AA:00:00:00:00:01", HostState::paired}, {"AA:00:00:00:00:02", std::nullopt}};
  struct Round {
    const char* name;
    std::function<void()> change;
    std::vector<std::pair<DeviceId, BluetoothState>> reported;
    std::vector<DeviceId> silent;
  };
  const Round rounds[] = {
      {"first run", [] {}, {{a, BluetoothState::paired}}, {}},
      {"b readable now, a unchanged", [&] { bt->states["AA:00:00:00:00:02"] = HostState::connected; },
       {{b, BluetoothState::connected}}, {}},
      {"a streams to a silent output",
       [&] {
         bt->states["AA:00:00:00:00:01"] = HostState::streaming;
         bt->silent = true;
       },
       {{a, BluetoothState::streaming}}, {a}},
      {"still streaming", [] {}, {}, {}},
      {"b streams, output audible", [&] {
         bt->states["AA:00:00:00:00:02"] = HostState::streaming;
         bt->silent = false;
       },
       {{b, BluetoothState::streaming}}, {}},
  };
  for (const auto& r : rounds) {
    SCOPED_TRACE(r.name);
    r.change();
    ports->sent.clear();
    sink.silent.clear();
    run(engine.tick());
    std::vector<std::pair<DeviceId, BluetoothState>> got;
    for (const auto& s : ports->sent)
      if (const auto* st = step_as<protocol::BluetoothState>(s)) got.emplace_back(s.peer, st->state);
    EXPECT_EQ(got, r.reported);
    EXPECT_EQ(sink.silent, r.silent);
    // The four ticks between sweeps report nothing.
    ports->sent.clear();
    for (int i = 0; i < 4; ++i) run(engine.tick());
    EXPECT_TRUE(ports->sent.empty());
  }
  // Without a Bluetooth host a tick is not counted: the next tick with one sweeps.
  ports->bt.reset();
  bt->states["AA:00:00:00:00:01"] = HostState::paired;
  run(engine.tick());
  EXPECT_TRUE(ports->sent.empty());
  ports->bt = bt;
  run(engine.tick());
  EXPECT_EQ(states_sent(a), std::vector<BluetoothState>{BluetoothState::paired});
  // A sweep that falls while the core is not initialized is skipped until the next one.
  for (int i = 0; i < 4; ++i) run(engine.tick());
  ports->sent.clear();
  ports->is_ready = false;
  bt->states["AA:00:00:00:00:01"] = HostState::connected;
  run(engine.tick());
  ports->is_ready = true;
  for (int i = 0; i < 4; ++i) run(engine.tick());
  EXPECT_TRUE(ports->sent.empty());
  run(engine.tick());
  EXPECT_EQ(states_sent(a), std::vector<BluetoothState>{BluetoothState::connected});
}

// A revoked audio_output grant closes the requester's window, deletes the stored link and removes
// the bond (reported unpaired); a forgotten device's address loses its bond untold.
TEST_F(BluetoothLink, RevocationAndForgottenDevice) {
  ports->links = {{kPeer, kPhoneAddress}};
  open_window();
  auto question = ask(654321);
  ports->sent.clear();
  run(engine.grant_revoked(kPeer));
  EXPECT_FALSE(engine.window_open());
  EXPECT_EQ(reply_of(question), false);
  EXPECT_TRUE(ports->links.empty());
  EXPECT_EQ(bt->calls, (std::vector<std::string>{std::string("disconnect ") + kPhoneAddress,
                                                 std::string("remove ") + kPhoneAddress}));
  EXPECT_EQ(states_sent(kPeer), std::vector<BluetoothState>{BluetoothState::unpaired});
  EXPECT_NE(last_sent()->session, kRequest) << "a fresh id";

  // Another peer's window stays; a peer without a link is left alone.
  bt->calls.clear();
  ports->sent.clear();
  open_window();
  run(engine.grant_revoked(device(3)));
  EXPECT_TRUE(engine.window_open());
  EXPECT_TRUE(bt->calls.empty());
  EXPECT_EQ(ports->sent.size(), 1u);

  ports->sent.clear();
  run(engine.device_forgotten("AA:BB:CC:DD:EE:FF"));
  EXPECT_EQ(bt->calls, (std::vector<std::string>{"disconnect AA:BB:CC:DD:EE:FF", "remove AA:BB:CC:DD:EE:FF"}));
  EXPECT_TRUE(ports->sent.empty());
  ports->bt.reset();
  run(engine.device_forgotten("AA:BB:CC:DD:EE:FF"));
  EXPECT_EQ(bt->calls.size(), 2u);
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
