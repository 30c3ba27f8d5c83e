// The microphone engine. Alone with a fake clock: the refusals, the consent rules and the time
// limits, as tables of steps. Then two engines, a phone that captures a sine and a desktop that
// listens, each on its own transport on loopback, with the session steps handed from one to the
// other as the messaging worker would: a request with consent and a lend go live, audio reaches
// the desktop's jitter buffer and heartbeats come back, a cut stream resumes, and a stop on
// either side ends both.
#include "loopback_node.hpp"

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

// Ids built here differ only in their third byte, so distinct numbers give distinct devices. The
// single-engine tests use 1 for the engine itself, 2 for its peer and 3 for an unrelated device.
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

// Keeps what the engine publishes, in order. The engine calls it on the loop's thread while a test
// may be reading on its own, hence the mutex; the single-engine tests read the vectors directly
// because their engine call has already returned by then.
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
  // Returns a copy, so the caller can look at it after the lock is gone. Empty until the first
  // view is published.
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

// The flag is more than a record: run_sine tests it before each chunk, so closing the capture is
// what stops the sound.
class FakeCapture final : public MicrophoneCapture {
 public:
  void close() override { closed = true; }
  std::atomic<bool> closed{false};
};

// 10 ms chunks of a 1 kHz sine until the capture is closed or the channel goes.
asio::awaitable<void> run_sine(async::mpsc::Sender<Bytes> tx, std::shared_ptr<FakeCapture> capture) {
  const auto start = async::Clock::now();
  // A close is noticed only here, so a sine sleeping or sending at that moment finishes its step
  // first.
  for (uint64_t i = 0; !capture->closed; ++i) {
    Bytes out(audio::kMicrophonePayload);
    for (size_t k = 0; k < 480; ++k) {
      // The phase comes from the absolute sample number, so there is no jump between chunks; a
      // period is 48 samples and a chunk holds ten. At k = 12 of the first chunk the sine is 1, so
      // v = 8000 = 0x1F40, stored low byte first as 0x40, 0x1F.
      const auto v = static_cast<int16_t>(std::lround(8000 * std::sin(2 * M_PI * 1000 * double(i * 480 + k) / 48'000)));
      out[2 * k] = uint8_t(uint16_t(v));
      out[2 * k + 1] = uint8_t(uint16_t(v) >> 8);
    }
    auto sent = co_await tx.send(std::move(out));
    if (!sent) co_return;
    // Deadlines count from the common start, not from the last wake-up, so time lost in a send
    // does not add up: chunk 0 ends at 10 ms, chunk 99 at 1000 ms.
    co_await async::sleep_until(start + std::chrono::milliseconds(10 * (i + 1)));
  }
}

// Ports whose outside world the test sets: grants, host, and where the steps go.
class FakePorts : public MicrophonePorts {
 public:
  // The id given here is what self() reports, and a request naming that same id is refused as
  // invalid_input.
  explicit FakePorts(DeviceId me) : me_(me) {}
  DeviceId self() const override { return me_; }
  bool ready() const override { return true; }
  bool user_present() override { return present; }
  bool foreground() override { return fg; }
  bool session_resume() override { return resume; }
  bool host_installed() override { return installed; }
  bool can_capture() override { return capture_ok; }
  uint8_t availability() override { return sink; }
  // A set capture_error is the refusal. Otherwise the capture is kept for the test to inspect, and
  // the sine starts only when an executor is set; the single-engine tests leave it unset, so their
  // captures stay silent.
  asio::awaitable<base::Result<std::shared_ptr<MicrophoneCapture>, uint8_t>> open_capture(
      async::mpsc::Sender<Bytes> chunks) override {
    if (capture_error) co_return base::unexpected(*capture_error);
    auto c = std::make_shared<FakeCapture>();
    captures.push_back(c);
    if (executor) asio::co_spawn(*executor, run_sine(std::move(chunks), c), asio::detached);
    co_return std::shared_ptr<MicrophoneCapture>(c);
  }
  // A null feed is how opening fails; the listener's engine turns that into a refused offer with
  // no_virtual_microphone.
  asio::awaitable<std::shared_ptr<hosts::MicrophoneFeed>> open_feed(std::shared_ptr<audio::SharedJitterBuffer> buffer,
                                                                    std::string label) override {
    if (!feed_ok) co_return nullptr;
    labels.push_back(label);
    jitter = buffer;
    auto f = std::make_shared<FakeFeed>();
    feeds.push_back(f);
    co_return f;
  }
  asio::awaitable<void> close_capture(std::shared_ptr<MicrophoneCapture> capture) override {
    capture->close();
    co_return;
  }
  asio::awaitable<void> close_feed(std::shared_ptr<hosts::MicrophoneFeed> feed) override {
    feed->close_feed();
    co_return;
  }
  // An empty result means the step was sent, a string is the error code. The step is recorded and
  // delivered before send_error is returned, so a step that "failed" still shows up in sent.
  asio::awaitable<std::optional<std::string>> send_step(DeviceId peer, SessionId session,
                                                        protocol::MicrophoneStep step) override {
    {
      std::lock_guard lock(mu);
      // Copied, because the step itself is moved into deliver below.
      sent.push_back({peer, session, step});
    }
    // Called after the lock is released, so the receiving side's code never runs under this
    // object's mutex.
    if (deliver) deliver(peer, session, std::move(step));
    co_return send_error;
  }
  // An empty optional means granted. Direction 0 reads grant0 and any other value reads grant1;
  // the refusal table sets grant0 to make a Request fail.
  asio::awaitable<std::optional<std::string>> check_grant(DeviceId, uint8_t direction) override {
    co_return direction == 0 ? grant0 : grant1;
  }
  asio::awaitable<bool> relay_only(DeviceId) override { co_return relay; }
  asio::awaitable<std::string> peer_label(DeviceId) override { co_return label; }
  // Without a transport, as in the single-engine tests, this reports no stream, the same answer as
  // a failed open.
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
    // The acceptor shares ownership of the listener, so each call takes the next stream from the
    // same registration and the listener lasts as long as the acceptor. The captures live in the
    // lambda and not in the coroutine, so the acceptor must outlive a call in progress, and these
    // ports must outlive the acceptor.
    auto shared = std::make_shared<tq::LiveListener>(std::move(*listener));
    return Acceptor([this, shared]() -> asio::awaitable<std::optional<std::pair<DeviceId, p2p::StreamPtr>>> {
      std::optional<std::pair<DeviceId, p2p::StreamPtr>> out;
      auto next = co_await tq::accept_live(*shared);
      if (next) {
        std::lock_guard lock(mu);
        // A second reference is kept so that a test can reset the very stream the engine is
        // reading. It must be taken before the move below empties next->stream.
        accepted.push_back(next->stream);
        out.emplace(next->device, std::move(next->stream));
      }
      co_return out;
    });
  }

  // Back to the computer's defaults, forgetting what was sent.
  void reset() {
    // Captures, feeds, labels and the wiring (deliver, executor, transport) are left as they are,
    // so only the answers of the ports and the list of sent steps start afresh.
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

  // A snapshot: steps sent later do not appear in it, which lets a test compare the count before
  // and after an action.
  std::vector<Sent> sent_steps() {
    std::lock_guard lock(mu);
    return sent;
  }

  bool present = true, fg = true, resume = true, installed = true, capture_ok = false, feed_ok = true, relay = false;
  // The tests use 0 for a usable virtual microphone; with 1 a request ends at once with
  // no_virtual_microphone.
  uint8_t sink = 0;
  std::optional<uint8_t> capture_error;
  std::optional<std::string> grant0, grant1, send_error;
  std::string label = "KorVane device";
  // Set by wire() when there are two engines. While empty, steps are recorded and go nowhere, and
  // the test plays the peer itself.
  std::function<void(DeviceId, SessionId, protocol::MicrophoneStep)> deliver;
  std::optional<asio::any_io_executor> executor;
  // Not owned: it points into the node's running transport, which has to outlive its use here.
  tq::TransportHandle* transport = nullptr;
  std::vector<std::shared_ptr<FakeCapture>> captures;
  std::vector<std::shared_ptr<FakeFeed>> feeds;
  std::vector<std::string> labels;
  std::shared_ptr<audio::SharedJitterBuffer> jitter;
  std::mutex mu;
  std::vector<Sent> sent;
  std::vector<p2p::StreamPtr> accepted;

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
  // Blocks until the engine's call has finished, so the state, the views and the sent steps can be
  // checked on the very next line.
  template <class Aw>
  void run(Aw aw) {
    loop.run(std::move(aw));
  }
  void command(MicCommand c) { run(engine.handle(std::move(c))); }
  // Plays the peer: the step enters the engine as if kPeer had sent it, under kPeerSession unless
  // the test passes another id.
  void step(protocol::MicrophoneStep s, SessionId id = kPeerSession) { run(engine.handle_step(kPeer, id, std::move(s))); }
  // Moves the fake clock in one jump and ticks once afterwards, so a time limit can be hit to the
  // millisecond without waiting.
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

  // The id for sessions the peer starts. For its own requests the engine picks the id, and a test
  // reads it from the view.
  static constexpr SessionId kPeerSession = {0xAA, 1, 2, 3, 4, 5, 6, 0x47, 8, 9, 10, 11, 12, 13, 14, 15};
  const DeviceId kPeer = device(2);
  tq::test::Loop loop;
  base::FakeClock clock;
  std::shared_ptr<FakePorts> ports = std::make_shared<FakePorts>(device(1));
  RecordingSink sink;
  // Declared last so that it is built after the loop, ports, sink and clock it is given, and
  // destroyed before them.
  MicrophoneEngine engine{loop.io.get_executor(), ports, sink, clock};
};

// Each row spoils one condition, starting from defaults under which a request would pass. The lend
// row changes nothing, because capture_ok is already false there. The rows share one engine, so
// each must also leave it idle for the next.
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
    // Comparing the whole vector checks that the error was reported exactly once and that no other
    // came with it.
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
  // The list was last cleared before the request to this device itself, so this covers that
  // refusal too.
  EXPECT_TRUE(ports->sent_steps().empty());

  // stop while idle: the idle view, nothing sent.
  command(mic_command::Stop{});
  // Stopping with nothing to stop still publishes a view, and it equals a default-constructed one.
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
  // Declined before any waiting state was entered, so the user interface was never told of the
  // request.
  EXPECT_TRUE(sink.views.empty());
}

// After the user declines, the same peer's requests are dropped for 30 seconds. The test checks
// both sides of that limit, then takes a fresh request through a refused and an accepted consent.
TEST_F(MicrophoneEngineAlone, ConsentAndTheQuietTimeAfterARefusal) {
  ports->capture_ok = true;
  step(protocol::MicrophoneRequest{});
  EXPECT_EQ(engine.view().state, MicPhase::awaiting_consent);
  // Another session id, or a decision while not waiting, changes nothing.
  SessionId other = kPeerSession;
  other[15] ^= 1;
  // The count is compared because an ignored decision must not even publish an unchanged view.
  const size_t views = sink.views.size();
  command(mic_command::Decide{other, false});
  EXPECT_EQ(sink.views.size(), views);
  command(mic_command::Decide{kPeerSession, false});
  auto sent = ports->sent_steps();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::get<protocol::MicrophoneStop>(sent[0].step).reason, R::declined);
  EXPECT_EQ(sink.last()->reason, R::declined);
  EXPECT_EQ(sink.last()->role, MicRole::microphone);

  // One millisecond short of the limit the request is dropped; at exactly 30,000 ms the next one
  // is taken. This also shows that a dropped request does not start the quiet time again, or the
  // one that follows 1 ms later would be dropped as well.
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
  // The failed attempt uses up nothing: the request keeps waiting, and the same decision succeeds
  // once the app is in front.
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
  // The snapshot was taken before the answer arrived, so equal sizes mean that no Stop went back
  // to a peer that already knows.
  EXPECT_EQ(ports->sent_steps().size(), sent.size());
}

// Each row reaches one phase and ticks twice, just before the limit and at it, which puts the
// limits at 45 s for requesting, 30 s for consent and 10 s for offering and for listening without
// audio. The end has to be published with its reason and sent to the peer.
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
    // Comes before start, because some rows switch capture_ok on and a later reset would switch it
    // off again.
    ports->reset();
    c.start();
    ASSERT_NE(engine.view().state, MicPhase::idle);
    // Copied while the session runs; once the tick has ended it the view is idle, and the id is
    // still needed to check the Stop.
    const auto session = engine.view().session;
    tick_after(c.quiet);
    EXPECT_NE(engine.view().state, MicPhase::idle);
    tick_after(c.ends);
    EXPECT_EQ(engine.view().state, MicPhase::idle);
    // The reason is read from the last published view, because the engine itself is back to idle
    // by now and the stopped view exists only as something it published.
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
  // The other peer used the same session id on purpose, so it was the device that told the two
  // sessions apart.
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
  // Still the two answers from before: a stop that came from the peer is not sent back to it.
  EXPECT_EQ(ports->sent_steps().size(), 2u);

  // An offer refused for our own request ends it with the refusal and role listener.
  command(mic_command::Request{kPeer});
  // The offer below has to carry this id to count as the reply to our request; with the default id
  // it would be an unsolicited one.
  const auto ours = engine.view().session.value();
  ports->feed_ok = false;
  step(protocol::MicrophoneOffer{an_offer()}, ours);
  EXPECT_EQ(engine.view().state, MicPhase::idle);
  EXPECT_EQ(sink.last()->reason, R::no_virtual_microphone);
  EXPECT_EQ(sink.last()->role, MicRole::listener);
  sent = ports->sent_steps();
  EXPECT_EQ(std::get<protocol::MicrophoneAnswer>(sent.back().step).reason, R::no_virtual_microphone);
}

// Ticks publish the status the first time and after that only when it changed. Get repeats it even
// when unchanged, but publishes none before the first tick.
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
  // The last 1 comes from Get; the one before it came from the tick that saw the change.
  EXPECT_EQ(sink.statuses, (std::vector<uint8_t>{0, 1, 1}));
}

// ---- Two engines on loopback transports. ----

using Job = std::function<asio::awaitable<void>()>;

using Node = tq::test::LoopbackNode;

// One device: its transport, its engine and the one task that runs the engine's calls in turn
// (commands, the peer's steps, live events and the 1 s tick), as the service's run loop does.
struct Side {
  Node node;
  std::shared_ptr<FakePorts> ports;
  RecordingSink sink;
  // Held by pointer so that a test can destroy the engine and build another in the same Side.
  // Tasks and closures holding the raw pointer must then be replaced as well.
  std::unique_ptr<MicrophoneEngine> engine;
  // Everything that touches the engine goes through this queue, which keeps its calls from
  // overlapping. It holds 64 jobs; try_send fails on a full queue, while the pump and the ticker
  // wait for room.
  std::pair<async::mpsc::Sender<Job>, async::mpsc::Receiver<Job>> inbox = async::mpsc::channel<Job>(64);
  std::optional<async::JoinHandle<void>> driver, live_pump, ticker;
};

asio::awaitable<void> drive(async::mpsc::Receiver<Job>* inbox) {
  for (;;) {
    auto job = co_await inbox->recv();
    if (!job) co_return;
    // The job stays in this scope until its call is done. Many jobs are lambdas that are
    // coroutines, and their captures live in the lambda object, so destroying it early would leave
    // the running call with dangling captures.
    auto running = (*job)();
    co_await std::move(running);
  }
}

asio::awaitable<void> pump_live(MicrophoneEngine* engine, async::mpsc::Sender<Job> inbox) {
  for (;;) {
    auto event = co_await engine->live_events().recv();
    if (!event) co_return;
    // Job is a std::function and must be copyable, so the event is held through a shared pointer.
    // That also keeps it alive while on_live works on it.
    auto shared = std::make_shared<LiveAudioEvent>(std::move(*event));
    Job job = [engine, shared] { return engine->on_live(*shared); };
    auto sent = co_await inbox.send(std::move(job));
    if (!sent) co_return;
  }
}

asio::awaitable<void> run_ticks(MicrophoneEngine* engine, async::mpsc::Sender<Job> inbox) {
  for (;;) {
    // The next second starts once the job is queued, not once it has run, so ticks come at least
    // one second apart.
    co_await async::sleep_for(1s);
    Job job = [engine] { return engine->tick(); };
    auto sent = co_await inbox.send(std::move(job));
    if (!sent) co_return;
  }
}

class MicrophoneTwoCores : public ::testing::Test {
 protected:
  void start(Side& s, const Side& other) {
    // Trust is built from the other node's key alone, so the first node can be started before the
    // second one is running.
    tq::test::start_loopback(loop, s.node, {other.node.trusted()});
    if (!s.node.rt) return;
    s.ports = std::make_shared<FakePorts>(s.node.key.device_id());
    s.ports->transport = &s.node.rt->handle;
    s.ports->executor = loop.io.get_executor();
    s.engine = std::make_unique<MicrophoneEngine>(loop.io.get_executor(), s.ports, s.sink, base::system_clock());
  }
  void wire(Side& from, Side& to) {
    // The receiver has to see who the step came from, while the peer passed to deliver is the one
    // it goes to; that parameter is therefore ignored and the sender's own id is used.
    const DeviceId sender = from.node.key.device_id();
    auto* engine = to.engine.get();
    auto inbox = to.inbox.first;
    // Runs inside the sending engine's call, so it must not wait: two engines waiting on each
    // other's full queues would never move again. The engine pointer is fixed here, so a replaced
    // engine needs wire() once more.
    from.ports->deliver = [sender, engine, inbox](DeviceId, SessionId session, protocol::MicrophoneStep step) mutable {
      (void)inbox.try_send([engine, sender, session, step] { return engine->handle_step(sender, session, step); });
    };
  }
  // Needs the engine to exist, since the pump and the ticker take its raw pointer. The driver
  // takes only the inbox and can therefore outlive an engine.
  void run_side(Side& s) {
    auto ex = loop.io.get_executor();
    s.driver = async::spawn(ex, drive(&s.inbox.second));
    s.live_pump = async::spawn(ex, pump_live(s.engine.get(), s.inbox.first));
    s.ticker = async::spawn(ex, run_ticks(s.engine.get(), s.inbox.first));
  }
  void SetUp() override {
    start(phone, desktop);
    start(desktop, phone);
    phone.ports->capture_ok = true;
    phone.ports->label = "Desk";
    desktop.ports->label = "Pixel 8";
    ASSERT_TRUE(loop.run(phone.node.rt->handle.ensure_connected(desktop.node.key.device_id(), desktop.node.rt->listen_address)));
    // Both engines must be built by now, because wire() stores the address of the receiving one.
    wire(phone, desktop);
    wire(desktop, phone);
    run_side(phone);
    run_side(desktop);
  }
  void TearDown() override {
    // The tasks are aborted before the engine they point to is destroyed, and this runs on the
    // loop, where those tasks run too.
    for (Side* s : {&phone, &desktop}) {
      auto stop = [](Side* s) -> asio::awaitable<void> {
        s->ticker->abort();
        s->live_pump->abort();
        s->driver->abort();
        s->engine.reset();
        co_return;
      };
      loop.run(stop(s));
    }
    // A separate loop, so that both engines are gone before either transport is waited for.
    for (Side* s : {&phone, &desktop})
      if (s->node.rt) loop.run(s->node.rt->wait_stopped());
  }

  // Runs one call on the side's engine task and waits for it.
  void on(Side& s, std::function<asio::awaitable<void>(MicrophoneEngine&)> call) {
    // Shared, because the queued job must be copyable and std::promise is not.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    auto* engine = s.engine.get();
    ASSERT_TRUE(s.inbox.first.try_send([engine, call, done]() -> asio::awaitable<void> {
      auto running = call(*engine);
      co_await std::move(running);
      done->set_value();
    }));
    // Blocks the calling thread, so this may only be used from the test's thread; on the loop's
    // thread it would wait for a job that can no longer run.
    finished.wait();
  }
  void command(Side& s, MicCommand c) {
    on(s, [c](MicrophoneEngine& e) { return e.handle(c); });
  }
  MicrophoneView view(Side& s) {
    MicrophoneView v;
    // Capturing v by reference works because on() returns only after the job has filled it.
    // Reading the view as a job also keeps it from being read in the middle of another engine
    // call.
    on(s, [&v](MicrophoneEngine& e) -> asio::awaitable<void> {
      v = e.view();
      co_return;
    });
    return v;
  }
  // Polls in real time from the test's thread. A predicate that calls view() queues a job each
  // time, so it sees the engine between two calls.
  template <class Pred>
  bool eventually(Pred pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  tq::test::Loop loop;
  Side phone, desktop;
};

TEST_F(MicrophoneTwoCores, ARequestWithConsentGoesLiveResumesAndStops) {
  const DeviceId phone_id = phone.node.key.device_id(), desktop_id = desktop.node.key.device_id();
  command(desktop, mic_command::Request{phone_id});
  ASSERT_TRUE(eventually([&] { return view(phone).state == MicPhase::awaiting_consent; }, 5s));
  const SessionId session = view(phone).session.value();
  // The desktop chose the id when it asked, and the phone took it over from the request.
  EXPECT_EQ(view(desktop).session, session);
  command(phone, mic_command::Decide{session, true});

  // The phone's sine reaches the desktop's jitter buffer; heartbeats report its depth back.
  ASSERT_TRUE(eventually([&] { return view(desktop).stats.frames >= 150; }, 10s)) << view(desktop).stats.frames;
  EXPECT_EQ(view(desktop).state, MicPhase::live);
  EXPECT_EQ(view(desktop).role, MicRole::listener);
  EXPECT_EQ(view(phone).state, MicPhase::live);
  EXPECT_EQ(view(phone).role, MicRole::microphone);
  EXPECT_EQ(desktop.ports->labels, std::vector<std::string>{"Pixel 8"});
  // The phone has no jitter buffer to measure, so a depth above zero must have come back in a
  // heartbeat.
  ASSERT_TRUE(eventually([&] { return view(phone).stats.depth_ms > 0; }, 5s));

  // The desktop's stream breaks: the phone reopens it, the sequences go on, the session stays live.
  p2p::StreamPtr first;
  {
    std::lock_guard lock(desktop.ports->mu);
    ASSERT_EQ(desktop.ports->accepted.size(), 1u);
    first = desktop.ports->accepted[0];
  }
  // The reset is posted so that it runs on the loop, where the engine is using the stream, and not
  // on the test's thread.
  asio::post(loop.io, [first] { first->reset(); });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(desktop.ports->mu);
    return desktop.ports->accepted.size() == 2;
  }, 8s)) << "no new stream within 8 s";
  // Taken after the second stream was accepted. A further 100 frames are about one second of sine,
  // more than leftovers of the first stream would explain.
  const uint64_t after_resume = view(desktop).stats.frames;
  ASSERT_TRUE(eventually([&] { return view(desktop).stats.frames >= after_resume + 100; }, 5s));
  EXPECT_EQ(view(desktop).state, MicPhase::live);
  EXPECT_EQ(view(phone).state, MicPhase::live);

  // Stopping on the desktop ends both sides; the phone learns it from the Stop.
  command(desktop, mic_command::Stop{});
  // No polling is needed here, because command() returns after the desktop's engine has handled
  // the stop; the phone hears of it through its inbox and is polled for.
  auto dv = desktop.sink.last().value();
  EXPECT_EQ(dv.state, MicPhase::stopped);
  EXPECT_EQ(dv.reason, R::user);
  ASSERT_TRUE(eventually([&] { return view(phone).state == MicPhase::idle; }, 5s));
  auto pv = phone.sink.last().value();
  EXPECT_EQ(pv.reason, R::user);
  EXPECT_EQ(pv.peer, desktop_id);
  EXPECT_TRUE(phone.ports->captures.at(0)->closed);
  EXPECT_TRUE(desktop.ports->feeds.at(0)->closed);
}

// A lend goes live without asking the desktop's user. With "session_resume" off a cut stream ends
// the phone's sender at once; the phone's tick ends the session peer_gone 2 s later and tells the
// desktop. Then a second lend goes live again on the same registration.
TEST_F(MicrophoneTwoCores, ALendGoesLiveAndACutWithoutResumeEndsIt) {
  const DeviceId desktop_id = desktop.node.key.device_id();
  // Has to be set before the lend, so that the session runs with resuming off from its start.
  phone.ports->resume = false;
  command(phone, mic_command::Lend{desktop_id});
  ASSERT_TRUE(eventually([&] { return view(desktop).stats.frames >= 50; }, 10s));
  EXPECT_EQ(view(phone).state, MicPhase::live);
  p2p::StreamPtr first;
  {
    std::lock_guard lock(desktop.ports->mu);
    first = desktop.ports->accepted.at(0);
  }
  asio::post(loop.io, [first] { first->reset(); });
  // The end is found by a tick, and ticks come about a second apart, so it can show up to a second
  // after the 2 s have passed; 6 s leaves room for that.
  ASSERT_TRUE(eventually([&] { return view(phone).state == MicPhase::idle; }, 6s));
  EXPECT_EQ(phone.sink.last()->reason, R::peer_gone);
  ASSERT_TRUE(eventually([&] { return view(desktop).state == MicPhase::idle; }, 5s));
  EXPECT_EQ(desktop.sink.last()->reason, R::peer_gone);
  {
    std::lock_guard lock(desktop.ports->mu);
    EXPECT_EQ(desktop.ports->accepted.size(), 1u) << "nothing resumed";
  }

  command(phone, mic_command::Lend{desktop_id});
  ASSERT_TRUE(eventually([&] { return view(desktop).stats.frames >= 50; }, 10s));
  // Revoking the grant ends the lend; the desktop is told.
  on(phone, [desktop_id](MicrophoneEngine& e) { return e.grant_revoked(desktop_id); });
  // The revocation ran as a job that on() waited for, so the phone's view is already final, while
  // the desktop still has to receive the Stop.
  EXPECT_EQ(phone.sink.last()->reason, R::revoked);
  ASSERT_TRUE(eventually([&] { return view(desktop).state == MicPhase::idle; }, 5s));
  EXPECT_EQ(desktop.sink.last()->reason, R::revoked);
}

// The desktop's service restarts while live: the phone is told (peer_gone), and the new build,
// registering the stream protocol again, accepts the next session's stream.
TEST_F(MicrophoneTwoCores, AfterARestartTheNextSessionsStreamIsAccepted) {
  const DeviceId desktop_id = desktop.node.key.device_id();
  command(phone, mic_command::Lend{desktop_id});
  ASSERT_TRUE(eventually([&] { return view(desktop).stats.frames >= 50; }, 10s));

  on(desktop, [](MicrophoneEngine& e) { return e.stop(); });
  EXPECT_EQ(desktop.sink.last()->reason, R::peer_gone);
  ASSERT_TRUE(eventually([&] { return view(phone).state == MicPhase::idle; }, 5s));
  EXPECT_EQ(phone.sink.last()->reason, R::peer_gone);
  // Runs as a job on the desktop's own driver, so no other engine call is under way when the
  // engine is destroyed. The driver is not aborted: it is running this job and goes on to serve
  // the next engine.
  auto rebuild = [](Side* s) -> asio::awaitable<void> {
    s->ticker->abort();
    s->live_pump->abort();
    s->engine.reset();
    co_return;
  };
  on(desktop, [&](MicrophoneEngine&) { return rebuild(&desktop); });
  // Gets the same ports and sink, and so the same transport, on which it has to register the
  // protocol again.
  desktop.engine = std::make_unique<MicrophoneEngine>(loop.io.get_executor(), desktop.ports, desktop.sink, base::system_clock());
  // Only this direction held the old engine's address; the desktop's deliver points at the phone's
  // engine, which has not changed.
  wire(phone, desktop);
  auto ex = loop.io.get_executor();
  desktop.live_pump = async::spawn(ex, pump_live(desktop.engine.get(), desktop.inbox.first));
  desktop.ticker = async::spawn(ex, run_ticks(desktop.engine.get(), desktop.inbox.first));

  command(phone, mic_command::Lend{desktop_id});
  ASSERT_TRUE(eventually([&] { return view(desktop).stats.frames >= 50; }, 10s)) << view(desktop).stats.frames;
  // Frames arriving on the desktop show that the new registration took the stream; this checks
  // that the phone regards the session as live too.
  EXPECT_EQ(view(phone).state, MicPhase::live);
}

}  // namespace
}  // namespace korvane::audio_service
