// The microphone's live stream between two transports on loopback: a 1 kHz sine captured on the
// sending side reaches the receiving side's jitter buffer, read at the pace of a sound device,
// with heartbeats coming back; a cut stream resumes with the sequences going on (or ends at once
// with resuming off); the send loop's backlog rule; hostile streams end the receive task after
// what came before them, and a wall clock stepped back an hour does not.
#include "loopback_node.hpp"

#include <korvane/audio_service/live.hpp>
#include <korvane/transport_quic/live.hpp>
#include <korvane/transport_quic/transport.hpp>

#include <async/task.hpp>
#include <async/time.hpp>

#include <asio/post.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

namespace korvane::audio_service {
namespace {

using namespace std::chrono_literals;
using base::Bytes;
namespace tq = transport_quic;

const Bytes kKey(32, 0x3c);
constexpr audio::Salt kFrameSalt{1, 2, 3, 4}, kHeartbeatSalt{5, 6, 7, 8};
const SessionId kSession = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
constexpr double kAmplitude = 10'000;

using Node = tq::test::LoopbackNode;

// 10 ms of a 1 kHz sine at 48 kHz, mono little-endian, continuing from sample `from`.
Bytes sine_chunk(uint64_t from) {
  Bytes out(audio::kMicrophonePayload);
  for (size_t i = 0; i < 480; ++i) {
    const double t = double(from + i) / 48'000.0;
    const auto v = static_cast<int16_t>(std::lround(kAmplitude * std::sin(2 * M_PI * 1000 * t)));
    out[2 * i] = uint8_t(uint16_t(v));
    out[2 * i + 1] = uint8_t(uint16_t(v) >> 8);
  }
  return out;
}

// The phone's capture: `chunks` sine chunks, one every 10 ms, then the channel closes.
asio::awaitable<void> run_sine(async::mpsc::Sender<Bytes> tx, int chunks) {
  const auto start = async::Clock::now();
  for (int i = 0; i < chunks; ++i) {
    auto chunk = sine_chunk(uint64_t(i) * 480);
    auto sent = co_await tx.send(std::move(chunk));
    if (!sent) co_return;
    co_await async::sleep_until(start + std::chrono::milliseconds(10 * (i + 1)));
  }
}

// The receiving side as its service runs it: every stream of the peer gets a receive task with
// the session's one crypto, jitter buffer and statistics.
struct Receiver {
  std::shared_ptr<ReceiverCrypto> crypto = std::make_shared<ReceiverCrypto>(
      audio::AudioFrameOpener(kKey, kFrameSalt, audio::kMicrophonePayload), audio::HeartbeatSealer(kKey, kHeartbeatSalt));
  std::shared_ptr<audio::SharedJitterBuffer> jitter =
      std::make_shared<audio::SharedJitterBuffer>(audio::kMicrophoneJitter, false);
  std::shared_ptr<LiveReceiveStats> stats = std::make_shared<LiveReceiveStats>();
  std::pair<async::mpsc::Sender<LiveAudioEvent>, async::mpsc::Receiver<LiveAudioEvent>> live =
      async::mpsc::channel<LiveAudioEvent>(16);
  const base::Clock* clock = &base::system_clock();
  bool speaker = false;
  std::mutex mu;
  std::vector<p2p::StreamPtr> streams;
  std::atomic<size_t> accepted{0};
};

asio::awaitable<void> serve(tq::LiveListener listener, std::shared_ptr<Receiver> r) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto incoming = co_await tq::accept_live(listener);
    if (!incoming) co_return;
    {
      std::lock_guard lock(r->mu);
      r->streams.push_back(incoming->stream);
    }
    ReceiveArgs args{incoming->stream, kSession, r->crypto, r->jitter, r->stats, r->live.first, r->clock};
    (void)async::spawn(executor, r->speaker ? receive_speaker(std::move(args)) : receive_microphone(std::move(args)));
    r->accepted.fetch_add(1);
  }
}

class MicrophoneLive : public ::testing::Test {
 protected:
  void start_node(Node& n, std::vector<tq::TrustedDevice> trust) {
    tq::test::start_loopback(loop, n, std::move(trust));
  }
  void SetUp() override {
    start_node(phone, {desktop.trusted()});
    start_node(desktop, {phone.trusted()});
    ASSERT_TRUE(loop.run(phone.h().ensure_connected(desktop.key.device_id(), desktop.rt->listen_address)));
    auto listener = tq::listen_live(desktop.h(), std::string(tq::kMicProtocol));
    ASSERT_TRUE(listener);
    asio::co_spawn(loop.io, serve(std::move(*listener), receiver), asio::detached);
  }
  void TearDown() override {
    if (sender) sender->abort();
    for (Node* n : {&phone, &desktop})
      if (n->rt) loop.run(n->rt->wait_stopped());
  }

  asio::awaitable<std::optional<p2p::StreamPtr>> open_mic() {
    auto device = desktop.key.device_id();
    auto r = co_await tq::open_live(phone.h(), std::string(tq::kMicProtocol), device);
    if (!r) co_return std::nullopt;
    co_return *r;
  }

  void start_sender(async::mpsc::Receiver<Bytes> capture, bool resume_on, bool speaker = false) {
    auto stream = loop.run(open_mic());
    ASSERT_TRUE(stream);
    SendArgs args{*stream, kSession, sealer, speaker ? nullptr : heartbeat, std::move(capture), send_stats,
                  sender_live.first, std::nullopt, &base::system_clock()};
    ResumeHooks hooks;
    hooks.enabled = [resume_on] { return resume_on; };
    hooks.reopen = [this] { return open_mic(); };
    hooks.path_allows = []() -> asio::awaitable<bool> { co_return true; };
    args.resume = std::move(hooks);
    sender.emplace(async::spawn(loop.io.get_executor(),
                                speaker ? send_speaker(std::move(args)) : send_microphone(std::move(args))));
  }

  template <class Pred>
  bool eventually(Pred pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  static size_t ended(async::mpsc::Receiver<LiveAudioEvent>& rx) {
    size_t n = 0;
    while (auto e = rx.try_recv()) n += std::holds_alternative<live_event::Ended>(*e) ? 1 : 0;
    return n;
  }

  tq::test::Loop loop;
  Node phone, desktop;
  std::shared_ptr<Receiver> receiver = std::make_shared<Receiver>();
  std::shared_ptr<audio::AudioFrameSealer> sealer = std::make_shared<audio::AudioFrameSealer>(kKey, kFrameSalt);
  std::shared_ptr<SharedHeartbeatOpener> heartbeat =
      std::make_shared<SharedHeartbeatOpener>(audio::HeartbeatOpener(kKey, kHeartbeatSalt));
  std::shared_ptr<LiveSendStats> send_stats = std::make_shared<LiveSendStats>();
  std::pair<async::mpsc::Sender<LiveAudioEvent>, async::mpsc::Receiver<LiveAudioEvent>> sender_live =
      async::mpsc::channel<LiveAudioEvent>(16);
  std::optional<async::JoinHandle<SendEnd>> sender;
};

TEST_F(MicrophoneLive, ASineReachesTheJitterBufferAndHeartbeatsComeBack) {
  auto [tx, rx] = async::mpsc::channel<Bytes>(kCaptureQueue);
  start_sender(std::move(rx), false);
  asio::co_spawn(loop.io, run_sine(std::move(tx), 300), asio::detached);

  // The feed pump's stand-in: 480 samples every 10 ms, as the virtual microphone takes them.
  std::vector<int16_t> played;
  uint64_t underruns_mid = 0;
  {
    const auto start = std::chrono::steady_clock::now();
    std::vector<int16_t> block(480);
    for (int i = 0; i < 300; ++i) {
      {
        std::lock_guard lock(receiver->jitter->lock);
        receiver->jitter->buffer.read(block);
        if (i == 250) underruns_mid = receiver->jitter->buffer.counters().underruns;
      }
      played.insert(played.end(), block.begin(), block.end());
      std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * (i + 1)));
    }
  }
  ASSERT_TRUE(eventually([&] { return sender->is_finished(); }, 5s));
  EXPECT_EQ(*sender->try_join().value(), SendEnd::capture_closed);
  ASSERT_TRUE(eventually([&] { return receiver->stats->frames.load() == 300; }, 5s)) << receiver->stats->frames.load();
  EXPECT_EQ(send_stats->frames.load(), 300u);
  EXPECT_EQ(send_stats->dropped.load(), 0u);
  EXPECT_EQ(receiver->crypto->opener.last_accepted, 299u);

  // A second of steady playback (from 1 s to 2 s): the sine's level, no dropout.
  double sum = 0;
  size_t zero_run = 0, longest_zero_run = 0;
  for (size_t i = 48'000; i < 96'000; ++i) {
    sum += double(played[i]) * played[i];
    zero_run = played[i] == 0 ? zero_run + 1 : 0;
    longest_zero_run = std::max(longest_zero_run, zero_run);
  }
  const double rms = std::sqrt(sum / 48'000);
  EXPECT_NEAR(rms, kAmplitude / std::sqrt(2.0), 0.03 * kAmplitude) << rms;
  EXPECT_LE(longest_zero_run, 2u) << "a dropout in steady playback";
  EXPECT_LE(underruns_mid, 1u);

  // Heartbeats came back with the listener's depth; both tasks reported their end.
  EXPECT_GT(send_stats->last_heartbeat_ms.load(), 0u);
  EXPECT_GT(heartbeat->opener.last_accepted.value_or(0), 3u);
  EXPECT_EQ(ended(sender_live.second), 1u);
  ASSERT_TRUE(eventually([&] { return ended(receiver->live.second) == 1; }, 5s));
}

TEST_F(MicrophoneLive, ACutStreamResumesWithTheSequencesGoingOn) {
  auto [tx, rx] = async::mpsc::channel<Bytes>(kCaptureQueue);
  start_sender(std::move(rx), true);
  asio::co_spawn(loop.io, run_sine(std::move(tx), 400), asio::detached);
  ASSERT_TRUE(eventually([&] { return receiver->stats->frames.load() >= 100; }, 10s));
  p2p::StreamPtr first;
  {
    std::lock_guard lock(receiver->mu);
    first = receiver->streams.front();
  }
  asio::post(loop.io, [first] { first->reset(); });
  ASSERT_TRUE(eventually([&] { return receiver->accepted.load() >= 2; }, 8s)) << "no new stream within 8 s";
  ASSERT_TRUE(eventually([&] { return sender->is_finished(); }, 15s));
  EXPECT_EQ(*sender->try_join().value(), SendEnd::capture_closed);
  // Every frame that opened did so in rising order on either stream; the sealer never started again.
  ASSERT_TRUE(eventually([&] { return receiver->stats->frames.load() >= 350; }, 5s)) << receiver->stats->frames.load();
  // Only the frame whose write found the stream broken used a number without being sent.
  EXPECT_LE(sealer->next_sequence - send_stats->frames.load(), 2u);
  EXPECT_EQ(receiver->crypto->opener.last_accepted, sealer->next_sequence - 1);
  EXPECT_EQ(ended(sender_live.second), 1u);
}

TEST_F(MicrophoneLive, WithResumingOffACutStreamEndsTheSenderAtOnce) {
  auto [tx, rx] = async::mpsc::channel<Bytes>(kCaptureQueue);
  start_sender(std::move(rx), false);
  asio::co_spawn(loop.io, run_sine(std::move(tx), 1000), asio::detached);
  ASSERT_TRUE(eventually([&] { return receiver->stats->frames.load() >= 20; }, 10s));
  p2p::StreamPtr first;
  {
    std::lock_guard lock(receiver->mu);
    first = receiver->streams.front();
  }
  asio::post(loop.io, [first] { first->reset(); });
  ASSERT_TRUE(eventually([&] { return sender->is_finished(); }, 3s));
  EXPECT_EQ(*sender->try_join().value(), SendEnd::gave_up);
  EXPECT_EQ(receiver->accepted.load(), 1u);
  EXPECT_EQ(ended(sender_live.second), 1u);
}

// The speaker direction: 1920-byte stereo chunks into a stereo buffer with any payload length,
// the listener's keep-alive bytes coming back once a second; a cut stream resumes there too.
TEST_F(MicrophoneLive, TheSpeakerStreamCarriesStereoAndKeepAliveBytes) {
  receiver->speaker = true;
  receiver->crypto = std::make_shared<ReceiverCrypto>(audio::AudioFrameOpener(kKey, kFrameSalt), std::nullopt);
  receiver->jitter = std::make_shared<audio::SharedJitterBuffer>(audio::kSpeakerJitter, true);
  auto [tx, rx] = async::mpsc::channel<Bytes>(kCaptureQueue);
  start_sender(std::move(rx), true, true);
  auto stereo = [](async::mpsc::Sender<Bytes> tx, int chunks) -> asio::awaitable<void> {
    const auto start = async::Clock::now();
    for (int i = 0; i < chunks; ++i) {
      Bytes chunk(1920);
      for (size_t k = 0; k < 480; ++k) {  // left 1000, right -1000
        chunk[4 * k] = 0xE8, chunk[4 * k + 1] = 0x03, chunk[4 * k + 2] = 0x18, chunk[4 * k + 3] = 0xFC;
      }
      auto sent = co_await tx.send(std::move(chunk));
      if (!sent) co_return;
      co_await async::sleep_until(start + std::chrono::milliseconds(10 * (i + 1)));
    }
  };
  asio::co_spawn(loop.io, stereo(std::move(tx), 300), asio::detached);
  ASSERT_TRUE(eventually([&] { return receiver->stats->frames.load() >= 100; }, 10s));
  EXPECT_GT(send_stats->last_answer_ms.load(), 0u) << "the first keep-alive byte comes at once";
  {
    std::lock_guard lock(receiver->jitter->lock);
    std::vector<int16_t> block(960);
    receiver->jitter->buffer.read(block);
    receiver->jitter->buffer.read(block);
    EXPECT_EQ(block[100], 1000);
    EXPECT_EQ(block[101], -1000);
  }
  p2p::StreamPtr first;
  {
    std::lock_guard lock(receiver->mu);
    first = receiver->streams.front();
  }
  asio::post(loop.io, [first] { first->reset(); });
  ASSERT_TRUE(eventually([&] { return receiver->accepted.load() >= 2; }, 8s));
  ASSERT_TRUE(eventually([&] { return sender->is_finished(); }, 15s));
  EXPECT_EQ(*sender->try_join().value(), SendEnd::capture_closed);
  EXPECT_EQ(receiver->crypto->opener.last_accepted, sealer->next_sequence - 1);
}

// With 12 chunks waiting behind the one in hand, the sender drops that one and the next three and
// sends the fifth, leaving 8 waiting.
TEST_F(MicrophoneLive, TheSenderStaysAtMostEightChunksBehind) {
  auto [tx, rx] = async::mpsc::channel<Bytes>(kCaptureQueue);
  for (uint8_t i = 0; i < 13; ++i) ASSERT_TRUE(tx.try_send(Bytes(audio::kMicrophonePayload, uint8_t(i + 1))));
  tx.close();
  start_sender(std::move(rx), false);
  ASSERT_TRUE(eventually([&] { return sender->is_finished(); }, 5s));
  EXPECT_EQ(send_stats->dropped.load(), 4u);
  EXPECT_EQ(send_stats->frames.load(), 9u);
  ASSERT_TRUE(eventually([&] { return receiver->stats->frames.load() == 9; }, 5s));
  std::vector<int16_t> block(480);
  std::lock_guard lock(receiver->jitter->lock);
  receiver->jitter->buffer.read(block);
  EXPECT_EQ(block[300], int16_t(0x0505)) << "the first frame sent carries the fifth chunk";
}

// Raw streams from the phone: the preface, then frames sealed here, then what the case adds. The
// receiver's wall clock is a fake one that stands still unless the case moves it.
TEST_F(MicrophoneLive, HostileStreamsEndTheReceiveTaskAfterWhatCameBefore) {
  base::FakeClock fake;
  receiver->clock = &fake;
  const uint64_t t0 = uint64_t(fake.now_ms());
  struct Case {
    const char* name;
    std::function<Bytes(audio::AudioFrameSealer&, std::function<void()> step_back)> tail;
    size_t frames;     // frames the receiver pushes in all
    bool reports_end;  // false: dropped silently (another session's stream)
  };
  auto frames = [](audio::AudioFrameSealer& s, int n) {
    Bytes out;
    for (int i = 0; i < n; ++i) {
      auto f = audio::seal_frame(s, uint64_t(i) * 10'000, Bytes(960, 7)).value();
      out.insert(out.end(), f.begin(), f.end());
    }
    return out;
  };
  auto with_header = [&](audio::AudioFrameSealer& s, uint8_t version, uint8_t kind) {
    Bytes out = frames(s, 3);
    auto head = audio::header_bytes({version, kind, s.next_sequence, 0, 976});
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), 976, 0);
    return out;
  };
  const std::vector<Case> cases = {
      {"kind 1 header", [&](auto& s, auto) { return with_header(s, 1, 1); }, 3, true},
      {"version 2 header", [&](auto& s, auto) { return with_header(s, 2, 0); }, 3, true},
      {"a replayed sequence", [&](auto& s, auto) {
         Bytes out = frames(s, 3);
         s.next_sequence = 1;
         auto again = frames(s, 2);
         out.insert(out.end(), again.begin(), again.end());
         return out;
       }, 3, true},
      {"the 151st frame in one second", [&](auto& s, auto) { return frames(s, 160); }, 150, true},
      {"the wall clock an hour back after 100 frames", [&](auto& s, auto step_back) {
         Bytes out = frames(s, 100);
         step_back();
         return out;
       }, 200, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.set_wall_ms(int64_t(t0));
    // A fresh session on the receiving side for each case.
    receiver->crypto = std::make_shared<ReceiverCrypto>(audio::AudioFrameOpener(kKey, kFrameSalt, audio::kMicrophonePayload),
                                                        audio::HeartbeatSealer(kKey, kHeartbeatSalt));
    receiver->stats = std::make_shared<LiveReceiveStats>();
    (void)ended(receiver->live.second);
    audio::AudioFrameSealer s(kKey, kFrameSalt);
    auto stream = loop.run(open_mic());
    ASSERT_TRUE(stream);
    bool stepped = false;
    Bytes bytes(kSession.begin(), kSession.end());
    auto tail = c.tail(s, [&] { stepped = true; });
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    auto write = [](p2p::StreamPtr st, Bytes b) -> asio::awaitable<bool> {
      live_stream::StreamIo io(st);
      co_return co_await io.write(b);
    };
    ASSERT_TRUE(loop.run(write(*stream, bytes)));
    if (stepped) {
      ASSERT_TRUE(eventually([&] { return receiver->stats->frames.load() == 100; }, 5s));
      fake.set_wall_ms(int64_t(t0) - 3'600'000);
      ASSERT_TRUE(loop.run(write(*stream, frames(s, 100))));
    }
    ASSERT_TRUE(eventually([&] { return receiver->stats->frames.load() >= c.frames; }, 5s)) << receiver->stats->frames.load();
    if (c.reports_end && !stepped) ASSERT_TRUE(eventually([&] { return ended(receiver->live.second) == 1; }, 5s));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(receiver->stats->frames.load(), c.frames);
    asio::post(loop.io, [st = *stream] { st->reset(); });
    if (stepped) ASSERT_TRUE(eventually([&] { return ended(receiver->live.second) == 1; }, 5s));
  }

  // Another session's preface: the stream is dropped and nothing is reported.
  receiver->stats = std::make_shared<LiveReceiveStats>();
  (void)ended(receiver->live.second);
  audio::AudioFrameSealer s(kKey, kFrameSalt);
  auto stream = loop.run(open_mic());
  ASSERT_TRUE(stream);
  SessionId other = kSession;
  other[0] ^= 1;
  Bytes bytes(other.begin(), other.end());
  auto f = frames(s, 3);
  bytes.insert(bytes.end(), f.begin(), f.end());
  auto write = [](p2p::StreamPtr st, Bytes b) -> asio::awaitable<bool> {
    live_stream::StreamIo io(st);
    co_return co_await io.write(b);
  };
  (void)loop.run(write(*stream, bytes));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(receiver->stats->frames.load(), 0u);
  EXPECT_EQ(ended(receiver->live.second), 0u);
}

}  // namespace
}  // namespace korvane::audio_service
