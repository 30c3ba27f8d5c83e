// The microphone engine. Alone with a fake clock: the refusals, the consent rules and the time
// limits, as tables of steps. Then two engines, a phone that captures a sine and a desktop that
// listens, each on its own transport on loopback, with the session steps handed from one to the
// other as the messaging worker would: a request with consent and a lend go live, audio reaches
// the desktop's jitter buffer and heartbeats come back, a cut stream resumes, and a stop on
// either side ends both.
#include "test_loop.hpp"

#include <korvane/audio_service/microphone.hpp>
#include <korvane/transport_quic/live.hpp>
#include <korvane/transport_quic/transport.hpp>

#include <async/task.hpp>
#include <async/time.hpp>

#include <asio/post.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <mutex>
#include <thread>

namespace korvane::audio_service {
namespace {

using namespace std::chrono_literals;
using base::Bytes;
using R = MicrophoneStopReason;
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
  protocol::MicrophoneStep step;
};

class RecordingSink final : public MicrophoneSink {
 public:
  void view(const MicrophoneView& v) override {
    std::lock_guard lock(mu);
    views.push_back(v);
  }
  void sink_status(uint8_t s) override {
    std::lock_guard lock(mu);
    statuses.push_back(s);
  }
  void error(const std::string& code) override {
    std::lock_guard lock(mu);
    errors.push_back(code);
  }
  std::optional<MicrophoneView> last() {
    std::lock_guard lock(mu);
    if (views.empty()) return std::nullopt;
    return views.back();
  }
  std::mutex mu;
  std::vector<MicrophoneView> views;
  std::vector<uint8_t> statuses;
  std::vector<std::string> errors;
};

class FakeFeed final : public hosts::MicrophoneFeed {
 public:
  void close_feed() override { closed = true; }
  std::atomic<bool> closed{false};
};

class FakeCapture final : public MicrophoneCapture {
 public:
  void close() override { closed = true; }
  std::atomic<bool> closed{false};
};

// 10 ms chunks of a 1 kHz sine until the capture is closed or the channel goes.
asio::awaitable<void> run_sine(async::mpsc::Sender<Bytes> tx, std::shared_ptr<FakeCapture> capture) {
  const auto start = async::Clock::now();
  for (uint64_t i = 0; !capture->closed; ++i) {
    Bytes out(audio::kMicrophonePayload);
    for (size_t k = 0; k < 480; ++k) {
      const auto v = static_cast<int16_t>(std::lround(8000 * std::sin(2 * M_PI * 1000 * double(i * 480 + k) / 48'000)));
      out[2 * k] = uint8_t(uint16_t(v));
      out[2 * k + 1] = uint8_t(uint16_t(v) >> 8);
    }
    auto sent = co_await tx.send(std::move(out));
    if (!sent) co_return;
    co_await async::sleep_until(start + std::chrono::milliseconds(10 * (i + 1)));
  }
}

// Ports whose outside world the test sets: grants, host, and where the steps go.
class FakePorts : public MicrophonePorts {
 public:
  explicit FakePorts(DeviceId me) : me_(me) {}
  DeviceId self() const override { return me_; }
  bool ready() const override { return true; }
  bool user_present() override { return present; }
  bool foreground() override { return fg; }
  bool session_resume() override { return resume; }
  bool host_installed() override { return installed; }
  bool can_capture() override { return capture_ok; }
  uint8_t availability() override { return sink; }
  base::Result<std::shared_ptr<MicrophoneCapture>, uint8_t> open_capture(async::mpsc::Sender<Bytes> chunks) override {
    if (capture_error) return base::unexpected(*capture_error);
    auto c = std::make_shared<FakeCapture>();
    captures.push_back(c);
    if (executor) asio::co_spawn(*executor, run_sine(std::move(chunks), c), asio::detached);
    return std::shared_ptr<MicrophoneCapture>(c);
  }
  std::shared_ptr<hosts::MicrophoneFeed> open_feed(std::shared_ptr<audio::SharedJitterBuffer> buffer,
                                                   std::string label) override {
    if (!feed_ok) return nullptr;
    labels.push_back(label);
    jitter = buffer;
    auto f = std::make_shared<FakeFeed>();
    feeds.push_back(f);
    return f;
  }
  asio::awaitable<std::optional<std::string>> send_step(DeviceId peer, SessionId session,
                                                        protocol::MicrophoneStep step) override {
    {
      std::lock_guard lock(mu);
      sent.push_back({peer, session, step});
    }
    if (deliver) deliver(peer, session, std::move(step));
    co_return send_error;
  }
  asio::awaitable<std::optional<std::string>> check_grant(DeviceId, uint8_t direction) override {
    co_return direction == 0 ? grant0 : grant1;
  }
  asio::awaitable<bool> relay_only(DeviceId) override { co_return relay; }
  asio::awaitable<std::string> peer_label(DeviceId) override { co_return label; }
  asio::awaitable<std::optional<p2p::StreamPtr>> open_live(DeviceId peer) override {
    if (!transport) co_return std::nullopt;
    auto r = co_await tq::open_live(*transport, std::string(tq::kMicProtocol), peer);
    if (!r) co_return std::nullopt;
    co_return *r;
  }
  asio::awaitable<void> ensure_connected(DeviceId) override { co_return; }
  asio::awaitable<bool> path_allows(DeviceId) override { co_return true; }
  std::optional<Acceptor> listen_live() override {
    if (!transport) return std::nullopt;
    auto listener = tq::listen_live(*transport, std::string(tq::kMicProtocol));
    if (!listener) return std::nullopt;
    auto shared = std::make_shared<tq::LiveListener>(std::move(*listener));
    return Acceptor([shared]() -> asio::awaitable<std::optional<std::pair<DeviceId, p2p::StreamPtr>>> {
      std::optional<std::pair<DeviceId, p2p::StreamPtr>> out;
      auto next = co_await tq::accept_live(*shared);
      if (next) out.emplace(next->device, std::move(next->stream));
      co_return out;
    });
  }

  // Back to the computer's defaults, forgetting what was sent.
  void reset() {
    present = fg = resume = installed = feed_ok = true;
    capture_ok = relay = false;
    sink = 0;
    capture_error.reset();
    grant0.reset();
    grant1.reset();
    send_error.reset();
    label = "KorVane device";
    std::lock_guard lock(mu);
    sent.clear();
  }

  std::vector<Sent> sent_steps() {
    std::lock_guard lock(mu);
    return sent;
  }

  bool present = true, fg = true, resume = true, installed = true, capture_ok = false, feed_ok = true, relay = false;
  uint8_t sink = 0;
  std::optional<uint8_t> capture_error;
  std::optional<std::string> grant0, grant1, send_error;
  std::string label = "KorVane device";
  std::function<void(DeviceId, SessionId, protocol::MicrophoneStep)> deliver;
  std::optional<asio::any_io_executor> executor;
  tq::TransportHandle* transport = nullptr;
  std::vector<std::shared_ptr<FakeCapture>> captures;
  std::vector<std::shared_ptr<FakeFeed>> feeds;
  std::vector<std::string> labels;
  std::shared_ptr<audio::SharedJitterBuffer> jitter;
  std::mutex mu;
  std::vector<Sent> sent;

 private:
  DeviceId me_;
};

template <class T>
bool holds(const protocol::MicrophoneStep& s) {
  return std::holds_alternative<T>(s);
}

// ---- One engine, a fake clock, no transport. ----

class MicrophoneEngineAlone : public ::testing::Test {
 protected:
  template <class Aw>
  void run(Aw aw) {
    loop.run(std::move(aw));
  }
  void command(MicCommand c) { run(engine.handle(std::move(c))); }
  void step(protocol::MicrophoneStep s, SessionId id = kPeerSession) { run(engine.handle_step(kPeer, id, std::move(s))); }
  void tick_after(std::chrono::milliseconds d) {
    clock.advance(d);
    run(engine.tick());
  }
  protocol::MicrophoneOffer an_offer() {
    protocol::MicrophoneOffer o;
    o.key.fill(7);
    o.media_salt = {1, 2, 3, 4};
    o.feedback_salt = {4, 3, 2, 1};
    return o;
  }

  static constexpr SessionId kPeerSession = {0xAA, 1, 2, 3, 4, 5, 6, 0x47, 8, 9, 10, 11, 12, 13, 14, 15};
  const DeviceId kPeer = device(2);
  tq::test::Loop loop;
  base::FakeClock clock;
  std::shared_ptr<FakePorts> ports = std::make_shared<FakePorts>(device(1));
  RecordingSink sink;
  MicrophoneEngine engine{loop.io.get_executor(), ports, sink, clock};
};

TEST_F(MicrophoneEngineAlone, CommandRefusals) {
  struct Case {
    const char* name;
    std::function<void(FakePorts&)> set;
    bool lend;
    std::string error;
  };
  const Case cases[] = {
      {"user away", [](FakePorts& p) { p.present = false; }, false, "permission_denied"},
      {"no host", [](FakePorts& p) { p.installed = false; }, false, "feature_unavailable"},
      {"the computer cannot lend", [](FakePorts&) {}, true, "feature_unavailable"},
      {"no grant", [](FakePorts& p) { p.grant0 = "permission_denied"; }, false, "permission_denied"},
      {"old peer", [](FakePorts& p) { p.grant0 = "incompatible_peer"; }, false, "incompatible_peer"},
      {"relay only", [](FakePorts& p) { p.relay = true; }, false, "needs_direct_path"},
      {"send failed", [](FakePorts& p) { p.send_error = "backpressure"; }, false, "backpressure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ports->reset();
    c.set(*ports);
    sink.errors.clear();
    if (c.lend)
      command(mic_command::Lend{kPeer});
    else
      command(mic_command::Request{kPeer});
    EXPECT_EQ(sink.errors, std::vector<std::string>{c.error});
    EXPECT_EQ(engine.view().state, MicPhase::idle);
  }
  // Asking this device itself.
  ports->reset();
  sink.errors.clear();
  command(mic_command::Request{device(1)});
  EXPECT_EQ(sink.errors, std::vector<std::string>{"invalid_input"});

  // A virtual microphone that is not ready: a stopped view, no error, nothing sent.
  ports->sink = 1;
  sink.errors.clear();
  command(mic_command::Request{kPeer});
  EXPECT_TRUE(sink.errors.empty());
  auto v = sink.last().value();
  EXPECT_EQ(v.state, MicPhase::stopped);
  EXPECT_EQ(v.reason, R::no_virtual_microphone);
  EXPECT_EQ(v.role, MicRole::listener);
  EXPECT_FALSE(v.session);
  EXPECT_TRUE(ports->sent_steps().empty());

  // stop while idle: the idle view, nothing sent.
  command(mic_command::Stop{});
  EXPECT_EQ(sink.last(), MicrophoneView{});
  EXPECT_TRUE(ports->sent_steps().empty());
}

// The computer's host cannot capture: a peer's request is declined without asking anyone.
TEST_F(MicrophoneEngineAlone, APeersRequestOnTheComputerIsDeclined) {
  step(protocol::MicrophoneRequest{});
  auto sent = ports->sent_steps();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::get<protocol::MicrophoneStop>(sent[0].step).reason, R::declined);
  EXPECT_EQ(sent[0].session, kPeerSession);
  EXPECT_EQ(engine.view().state, MicPhase::idle);
  EXPECT_TRUE(sink.views.empty());
}

TEST_F(MicrophoneEngineAlone, ConsentAndTheQuietTimeAfterARefusal) {
  ports->capture_ok = true;
  step(protocol::MicrophoneRequest{});
  EXPECT_EQ(engine.view().state, MicPhase::awaiting_consent);
  // Another session id, or a decision while not waiting, changes nothing.
  SessionId other = kPeerSession;
  other[15] ^= 1;
  const size_t views = sink.views.size();
  command(mic_command::Decide{other, false});
  EXPECT_EQ(sink.views.size(), views);
  command(mic_command::Decide{kPeerSession, false});
  auto sent = ports->sent_steps();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::get<protocol::MicrophoneStop>(sent[0].step).reason, R::declined);
  EXPECT_EQ(sink.last()->reason, R::declined);
  EXPECT_EQ(sink.last()->role, MicRole::microphone);

  clock.advance(29'999ms);
  step(protocol::MicrophoneRequest{});
  EXPECT_EQ(ports->sent_steps().size(), 1u) << "dropped without a reply";
  EXPECT_EQ(engine.view().state, MicPhase::idle);
  clock.advance(1ms);
  step(protocol::MicrophoneRequest{});
  EXPECT_EQ(engine.view().state, MicPhase::awaiting_consent);

  // Allowing needs the foreground; then the offer goes out with the request's session id.
  ports->fg = false;
  command(mic_command::Decide{kPeerSession, true});
  EXPECT_EQ(sink.errors, std::vector<std::string>{"permission_denied"});
  EXPECT_EQ(engine.view().state, MicPhase::awaiting_consent);
  ports->fg = true;
  command(mic_command::Decide{kPeerSession, true});
  EXPECT_EQ(engine.view().state, MicPhase::offering);
  sent = ports->sent_steps();
  ASSERT_TRUE(holds<protocol::MicrophoneOffer>(sent.back().step));
  const auto& o = std::get<protocol::MicrophoneOffer>(sent.back().step);
  EXPECT_NE(o.media_salt, o.feedback_salt);
  EXPECT_EQ(sent.back().session, kPeerSession);

  // An answer's refusal ends the offer with the peer's reason, the peer not told again.
  step(protocol::MicrophoneAnswer{false, R::no_virtual_microphone});
  EXPECT_EQ(engine.view().state, MicPhase::idle);
  EXPECT_EQ(sink.last()->reason, R::no_virtual_microphone);
  EXPECT_EQ(ports->sent_steps().size(), sent.size());
}

TEST_F(MicrophoneEngineAlone, TimeLimits) {
  struct Case {
    const char* name;
    std::function<void()> start;
    std::chrono::milliseconds quiet;  // a tick here leaves the session
    std::chrono::milliseconds ends;   // a tick here ends it
    R reason;
  };
  const Case cases[] = {
      {"requesting", [&] { command(mic_command::Request{kPeer}); }, 44'999ms, 1ms, R::consent_timed_out},
      {"awaiting consent", [&] { ports->capture_ok = true; step(protocol::MicrophoneRequest{}); }, 29'999ms, 1ms,
       R::consent_timed_out},
      {"offering", [&] { ports->capture_ok = true; command(mic_command::Lend{kPeer}); }, 9'999ms, 1ms, R::peer_gone},
      // No frame ever arrives: stalled at 10 s.
      {"listening", [&] { step(protocol::MicrophoneOffer{an_offer()}); }, 9'999ms, 1ms, R::stalled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ports->reset();
    c.start();
    ASSERT_NE(engine.view().state, MicPhase::idle);
    const auto session = engine.view().session;
    tick_after(c.quiet);
    EXPECT_NE(engine.view().state, MicPhase::idle);
    tick_after(c.ends);
    EXPECT_EQ(engine.view().state, MicPhase::idle);
    EXPECT_EQ(sink.last()->reason, c.reason);
    auto sent = ports->sent_steps();
    ASSERT_FALSE(sent.empty());
    ASSERT_TRUE(holds<protocol::MicrophoneStop>(sent.back().step)) << "the peer is told";
    EXPECT_EQ(std::get<protocol::MicrophoneStop>(sent.back().step).reason, c.reason);
    EXPECT_EQ(sent.back().session, *session);
  }
}

TEST_F(MicrophoneEngineAlone, OffersToTheListener) {
  // Unsolicited, from a peer holding the grant: live at once, the feed named after the peer.
  ports->label = "Pixel 8";
  step(protocol::MicrophoneOffer{an_offer()});
  EXPECT_EQ(engine.view().state, MicPhase::live);
  EXPECT_EQ(engine.view().role, MicRole::listener);
  EXPECT_EQ(ports->labels, std::vector<std::string>{"Pixel 8"});
  auto sent = ports->sent_steps();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(std::get<protocol::MicrophoneAnswer>(sent[0].step).accepted);

  // Another peer's offer meanwhile: other_session, the running session goes on.
  run(engine.handle_step(device(3), kPeerSession, protocol::MicrophoneOffer{an_offer()}));
  sent = ports->sent_steps();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].peer, device(3));
  EXPECT_EQ(std::get<protocol::MicrophoneAnswer>(sent[1].step).reason, R::other_session);
  EXPECT_EQ(engine.view().state, MicPhase::live);

  // An answer that matches while live is ignored; a pause shows; the peer's stop ends it untold.
  step(protocol::MicrophoneAnswer{true, R::unspecified});
  EXPECT_EQ(engine.view().state, MicPhase::live);
  step(protocol::MicrophonePause{true});
  EXPECT_EQ(engine.view().state, MicPhase::paused);
  step(protocol::MicrophoneStop{R::user});
  EXPECT_EQ(engine.view().state, MicPhase::idle);
  EXPECT_EQ(sink.last()->reason, R::user);
  EXPECT_TRUE(ports->feeds[0]->closed);
  EXPECT_EQ(ports->sent_steps().size(), 2u);

  // An offer refused for our own request ends it with the refusal and role listener.
  command(mic_command::Request{kPeer});
  const auto ours = engine.view().session.value();
  ports->feed_ok = false;
  step(protocol::MicrophoneOffer{an_offer()}, ours);
  EXPECT_EQ(engine.view().state, MicPhase::idle);
  EXPECT_EQ(sink.last()->reason, R::no_virtual_microphone);
  EXPECT_EQ(sink.last()->role, MicRole::listener);
  sent = ports->sent_steps();
  EXPECT_EQ(std::get<protocol::MicrophoneAnswer>(sent.back().step).reason, R::no_virtual_microphone);
}

TEST_F(MicrophoneEngineAlone, TheFirstTickPublishesTheSinkStatus) {
  command(mic_command::Get{});
  EXPECT_TRUE(sink.statuses.empty());
  tick_after(0ms);
  EXPECT_EQ(sink.statuses, std::vector<uint8_t>{0});
  tick_after(1000ms);
  EXPECT_EQ(sink.statuses.size(), 1u);
  ports->sink = 1;
  tick_after(1000ms);
  EXPECT_EQ(sink.statuses, (std::vector<uint8_t>{0, 1}));
  command(mic_command::Get{});
  EXPECT_EQ(sink.statuses, (std::vector<uint8_t>{0, 1, 1}));
}

}  // namespace
}  // namespace korvane::audio_service
