// The screen stream between two transports on loopback: a real H.264 recording from ffmpeg goes
// through the video sender and the viewer's reader into a recording window, with feedback coming
// back; a cut stream resumes with both sequences continuing; hostile streams end the reader the
// way the viewer must react to them.
#include "loopback_node.hpp"

#include <korvane/mirror_service/live.hpp>
#include <korvane/transport_quic/live.hpp>
#include <korvane/video/annexb.hpp>

#include <async/task.hpp>
#include <async/time.hpp>
#include <async/watch.hpp>

#include <asio/post.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace korvane::mirror_service {
namespace {

using namespace std::chrono_literals;
using base::Bytes;
using transport_quic::TransportHandle;
namespace fs = std::filesystem;
namespace tq = transport_quic;

constexpr int kFrames = 600;
constexpr uint64_t kFrameUs = 16667;

std::string run_command(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// The access units of a 60 fps recording (one key frame a second), split at the delimiters.
struct Recording {
  fs::path dir;
  std::vector<Bytes> units;
  std::vector<bool> idr;
};

Recording& recording() {
  static Recording r = [] {
    Recording rec;
    rec.dir = fs::path(::testing::TempDir()) / ("korvane-mirror-live-" + std::to_string(getpid()));
    fs::create_directories(rec.dir);
    const fs::path source = rec.dir / "source.h264";
    const std::string cmd =
        "ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc2=size=320x180:rate=60 -frames:v " +
        std::to_string(kFrames) +
        " -c:v libx264 -profile:v baseline -bf 0 -g 60 -x264-params aud=1 -bsf:v h264_mp4toannexb -f h264 -y " +
        source.string();
    if (std::system(cmd.c_str()) != 0) return rec;
    std::ifstream in(source, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string s = ss.str();
    std::vector<size_t> starts;
    for (size_t i = 0; i + 4 < s.size(); ++i)
      if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1 && (s[i + 4] & 0x1F) == 9) starts.push_back(i);
    for (size_t k = 0; k < starts.size(); ++k) {
      const size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
      rec.units.emplace_back(s.begin() + long(starts[k]), s.begin() + long(end));
      auto info = video::scan_annexb(rec.units.back());
      rec.idr.push_back(info && info->is_idr && info->has_parameter_sets);
    }
    return rec;
  }();
  return r;
}

// The viewer window's stand-in: keeps every frame handed to it, with its arrival time.
class RecordingWindow final : public hosts::MirrorWindowHandle {
 public:
  RecordingWindow() : state_(async::watch::channel(true)) {}
  async::watch::Receiver<bool> watch_state() override { return state_.second; }
  uint8_t send_frame(bool key_frame, uint64_t timestamp, base::Bytes video) override {
    std::lock_guard lock(mu_);
    if (answer_ != 0) return answer_;
    frames_.push_back({key_frame, timestamp, std::move(video), std::chrono::steady_clock::now()});
    return 0;
  }
  void send_state(uint32_t) override {}
  void send_notice() override {}
  std::optional<async::mpsc::Receiver<base::Bytes>> take_pending() override { return std::nullopt; }
  void end_window(uint8_t) override {}

  struct Frame {
    bool key = false;
    uint64_t timestamp = 0;
    Bytes bytes;
    std::chrono::steady_clock::time_point arrived;
  };
  std::vector<Frame> frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }
  size_t count() {
    std::lock_guard lock(mu_);
    return frames_.size();
  }
  void answer(uint8_t a) {
    std::lock_guard lock(mu_);
    answer_ = a;
  }

 private:
  std::pair<async::watch::Sender<bool>, async::watch::Receiver<bool>> state_;
  std::mutex mu_;
  std::vector<Frame> frames_;
  uint8_t answer_ = 0;
};

// The shown side's capture stand-in: pushes the recording's units at 60 fps; asked for a key
// frame, it skips ahead to the next one. Timestamps are the unit's index times 16667 µs.
struct Capture {
  std::mutex mu;
  std::map<uint64_t, std::chrono::steady_clock::time_point> pushed;  // by timestamp
  std::atomic<size_t> sent{0};
};

asio::awaitable<void> run_capture(async::mpsc::Sender<CapturedFrame> tx, std::shared_ptr<CaptureControl> control,
                                  std::shared_ptr<Capture> capture) {
  const auto& rec = recording();
  const auto start = async::Clock::now();
  size_t tick = 0;
  for (size_t i = 0; i < rec.units.size(); ++i, ++tick) {
    if (control->stopped.load()) break;
    if (control->key_frame_wanted.exchange(false))
      while (i < rec.units.size() && !rec.idr[i]) ++i;
    if (i >= rec.units.size()) break;
    const uint64_t ts = i * kFrameUs;
    {
      std::lock_guard lock(capture->mu);
      capture->pushed[ts] = std::chrono::steady_clock::now();
    }
    CapturedFrame frame{rec.units[i], ts, bool(rec.idr[i])};
    auto sent = co_await tx.send(std::move(frame));
    if (!sent) break;
    capture->sent.fetch_add(1);
    co_await async::sleep_until(start + std::chrono::microseconds((tick + 1) * kFrameUs));
  }
}

using Node = tq::test::LoopbackNode;

const Bytes kKey(32, 0x5a);
constexpr uint32_t kFrameSalt = 0x01020304, kFeedbackSalt = 0x05060708;
const SessionId kSession = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// The viewer's side of the run loop, for these tests: every screen stream from the peer replaces
// the reader, with the session's one stream state.
struct Viewer {
  std::shared_ptr<video::LiveStreamState> state = video::LiveStreamState::create(kKey, kFrameSalt, kFeedbackSalt);
  std::shared_ptr<RecordingWindow> window = std::make_shared<RecordingWindow>();
  std::shared_ptr<video::LiveVideoStats> stats = std::make_shared<video::LiveVideoStats>();
  std::mutex mu;
  std::vector<ReaderEnd> ends;
  std::vector<p2p::StreamPtr> streams;
  std::atomic<size_t> accepted{0};
};

asio::awaitable<void> serve_viewer(tq::LiveListener listener, std::shared_ptr<Viewer> v) {
  auto executor = co_await asio::this_coro::executor;
  std::optional<async::JoinHandle<void>> current;
  for (;;) {
    auto incoming = co_await tq::accept_live(listener);
    if (!incoming) co_return;
    std::shared_ptr<video::LiveStreamState> state;
    {
      std::lock_guard lock(v->mu);
      v->streams.push_back(incoming->stream);
      state = v->state;
    }
    // A new stream replaces the reader, as the run loop does.
    if (current) current->abort();
    ReaderArgs args{incoming->stream, kSession, state, v->window, v->stats, &base::system_clock()};
    auto reader = [](ReaderArgs a, std::shared_ptr<Viewer> v) -> asio::awaitable<void> {
      auto reading = read_video(std::move(a));
      auto end = co_await std::move(reading);
      std::lock_guard lock(v->mu);
      v->ends.push_back(end);
    };
    current = async::spawn(executor, reader(std::move(args), v));
    v->accepted.fetch_add(1);
  }
}

class MirrorLive : public ::testing::Test {
 protected:
  void start_node(Node& n, std::vector<tq::TrustedDevice> trust) {
    tq::test::start_loopback(loop, n, std::move(trust));
  }
  void SetUp() override {
    ASSERT_EQ(recording().units.size(), size_t(kFrames)) << "ffmpeg (with libx264) is needed";
    start_node(shown, {viewer_node.trusted()});
    start_node(viewer_node, {shown.trusted()});
    ASSERT_TRUE(loop.run(shown.h().ensure_connected(viewer_node.key.device_id(), viewer_node.rt->listen_address)));
    auto listener = tq::listen_live(viewer_node.h(), std::string(tq::kScreenProtocol));
    ASSERT_TRUE(listener);
    asio::co_spawn(loop.io, serve_viewer(std::move(*listener), viewer), asio::detached);
  }
  void TearDown() override {
    for (Node* n : {&shown, &viewer_node})
      if (n->rt) loop.run(n->rt->wait_stopped());
  }

  asio::awaitable<std::optional<p2p::StreamPtr>> open_screen() {
    auto device = viewer_node.key.device_id();
    auto r = co_await tq::open_live(shown.h(), std::string(tq::kScreenProtocol), device);
    if (!r) co_return std::nullopt;
    co_return *r;
  }

  // Starts the capture and the sender on a freshly opened screen stream.
  void start_sender(bool resume_on) {
    auto stream = loop.run(open_screen());
    ASSERT_TRUE(stream);
    auto [tx, rx] = async::mpsc::channel<CapturedFrame>(8);
    control->target_bps = 8'000'000;
    SenderArgs args{*stream, kSession, std::move(rx), control, BitrateLimits{}, base::SecretBytes(kKey), kFrameSalt,
                    kFeedbackSalt, sender_stats, {}, &base::system_clock()};
    args.resume.enabled = [resume_on] { return resume_on; };
    args.resume.reopen = [this] { return open_screen(); };
    args.resume.path_allows = []() -> asio::awaitable<bool> { co_return true; };
    sender.emplace(async::spawn(loop.io.get_executor(), write_video(std::move(args))));
    asio::co_spawn(loop.io, run_capture(std::move(tx), control, capture), asio::detached);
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

  tq::test::Loop loop;
  Node shown, viewer_node;
  std::shared_ptr<Viewer> viewer = std::make_shared<Viewer>();
  std::shared_ptr<CaptureControl> control = std::make_shared<CaptureControl>();
  std::shared_ptr<video::LiveVideoStats> sender_stats = std::make_shared<video::LiveVideoStats>();
  std::shared_ptr<Capture> capture = std::make_shared<Capture>();
  std::optional<async::JoinHandle<SenderEnd>> sender;
};

TEST_F(MirrorLive, SixHundredFramesArriveInOrderAndDecodable) {
  start_sender(false);
  ASSERT_TRUE(eventually([&] { return viewer->window->count() >= size_t(kFrames); }, 40s))
      << viewer->window->count() << " frames";
  const auto frames = viewer->window->frames();
  const auto& rec = recording();
  ASSERT_EQ(frames.size(), size_t(kFrames));
  std::vector<double> lags;
  {
    std::lock_guard lock(capture->mu);
    for (size_t i = 0; i < frames.size(); ++i) {
      ASSERT_EQ(frames[i].bytes, rec.units[i]) << "frame " << i;
      EXPECT_EQ(frames[i].key, bool(rec.idr[i])) << "frame " << i;
      EXPECT_EQ(frames[i].timestamp, i * kFrameUs);
      lags.push_back(std::chrono::duration<double, std::milli>(frames[i].arrived - capture->pushed[frames[i].timestamp]).count());
    }
  }
  std::sort(lags.begin(), lags.end());
  const double p50 = lags[lags.size() / 2], p99 = lags[lags.size() * 99 / 100];
  std::printf("capture-to-window lag over loopback: p50 %.2f ms, p99 %.2f ms\n", p50, p99);
  EXPECT_LT(p99, 151.0);

  // Both sides counted; feedback came back (a report every 500 ms over ten seconds).
  EXPECT_EQ(sender_stats->frames.load(), uint64_t(kFrames));
  EXPECT_EQ(viewer->stats->frames.load(), uint64_t(kFrames));
  EXPECT_EQ(viewer->stats->dropped.load(), 0u);
  EXPECT_GT(sender_stats->last_feedback_ms.load(), 0u);
  EXPECT_EQ(control->target_bps.load(), 8'800'000u) << "reports without trouble raise the rate once 5 s have passed";

  // The capture ran out: the sender ends.
  ASSERT_TRUE(eventually([&] { return sender->is_finished(); }, 5s));
  EXPECT_EQ(*sender->try_join().value(), SenderEnd::capture_closed);

  // The frames, written one after another, are the recording: ffprobe reads its size and count.
  const fs::path out = rec.dir / "received.h264";
  {
    std::ofstream f(out, std::ios::binary);
    for (const auto& fr : frames) f.write(reinterpret_cast<const char*>(fr.bytes.data()), long(fr.bytes.size()));
  }
  const std::string probe = run_command(
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=width,height,nb_read_frames -of csv=p=0 " +
      out.string());
  EXPECT_EQ(probe, "320,180,600\n");
}

TEST_F(MirrorLive, ACutStreamResumesWithBothSequencesGoingOn) {
  start_sender(true);
  ASSERT_TRUE(eventually([&] { return viewer->window->count() >= 90; }, 20s));
  // The viewer's side of the stream goes away (as a lost path does for the sender).
  p2p::StreamPtr first;
  {
    std::lock_guard lock(viewer->mu);
    first = viewer->streams.front();
  }
  const size_t before = viewer->window->count();
  asio::post(loop.io, [first] { first->reset(); });
  const auto cut = std::chrono::steady_clock::now();

  // The sender opens a new stream within 8 s; frames flow again through the same stream state.
  ASSERT_TRUE(eventually([&] { return viewer->accepted.load() >= 2 && viewer->window->count() > before + 60; }, 12s));
  EXPECT_LT(std::chrono::steady_clock::now() - cut, 8s);
  const auto frames = viewer->window->frames();
  size_t first_after = before;
  while (first_after < frames.size() && frames[first_after].arrived < cut) ++first_after;
  ASSERT_LT(first_after, frames.size());
  EXPECT_TRUE(frames[first_after].key) << "the first frame after the cut is a key frame";
  // In order and byte-identical across the cut.
  const auto& rec = recording();
  for (size_t i = 1; i < frames.size(); ++i) ASSERT_GT(frames[i].timestamp, frames[i - 1].timestamp);
  for (const auto& f : frames) ASSERT_EQ(f.bytes, rec.units[f.timestamp / kFrameUs]);

  // The new reader keeps reading: no frame was refused as replayed. Feedback sealed on the new
  // stream opens at the sender: its feedback time moves on after the resume, with the sender
  // still running.
  {
    std::lock_guard lock(viewer->mu);
    EXPECT_TRUE(viewer->ends.empty());
  }
  const uint64_t mark = uint64_t(base::system_clock().now_ms());
  ASSERT_TRUE(eventually([&] { return sender_stats->last_feedback_ms.load() > mark + 400; }, 3s));
  EXPECT_FALSE(sender->is_finished());
  control->stopped = true;
  ASSERT_TRUE(eventually([&] { return sender->is_finished(); }, 3s));
  EXPECT_EQ(*sender->try_join().value(), SenderEnd::capture_stopped);
}

TEST_F(MirrorLive, WithoutResumeACutStreamEndsTheSender) {
  start_sender(false);
  ASSERT_TRUE(eventually([&] { return viewer->window->count() >= 30; }, 20s));
  p2p::StreamPtr first;
  {
    std::lock_guard lock(viewer->mu);
    first = viewer->streams.front();
  }
  asio::post(loop.io, [first] { first->reset(); });
  ASSERT_TRUE(eventually([&] { return sender->is_finished(); }, 5s));
  EXPECT_EQ(*sender->try_join().value(), SenderEnd::gave_up);
  EXPECT_EQ(viewer->accepted.load(), 1u);
}

// Streams written by hand: each case ends the reader the way it must, after the frames before it.
TEST_F(MirrorLive, HostileStreamsEndTheReader) {
  const auto& rec = recording();
  auto header_bytes = [](uint8_t version, uint8_t flags, uint32_t length) {
    std::array<uint8_t, 22> h = video::frame_header_bytes({flags, 0, 0, length});
    h[0] = version;
    return Bytes(h.begin(), h.end());
  };
  struct Case {
    const char* name;
    std::function<Bytes()> after_key_frame;  // bytes after the session id and one good key frame
    bool good_session = true;
    uint8_t window_answer = 0;
    ReaderEnd expected;
    size_t frames_shown = 1;
  };
  auto sealer = std::make_shared<video::FrameSealer>(kKey, kFrameSalt);
  auto seal = [sealer](const Bytes& unit, uint64_t ts, bool key) {
    video::FrameFlags flags;
    flags.key_frame = key;
    return *video::seal_frame(*sealer, ts, flags, unit);
  };
  Bytes replay;
  std::vector<Case> cases = {
      {"another session id", [] { return Bytes(); }, false, 0, {true, std::nullopt}, 0},
      {"length 16", [&] { return header_bytes(1, 0, 16); }, true, 0, {}, 1},
      {"length 1,048,593", [&] { return header_bytes(1, 0, 1'048'593); }, true, 0, {}, 1},
      {"version 2", [&] { return header_bytes(2, 0, 100); }, true, 0, {}, 1},
      {"flag bit 5", [&] { return header_bytes(1, 32, 100); }, true, 0, {}, 1},
      {"a replayed frame", [&] { return replay; }, true, 0, {}, 1},
      {"a changed timestamp", [&] {
         Bytes f = seal(rec.units[1], kFrameUs, false);
         f[17] ^= 1;
         return f;
       }, true, 0, {}, 1},
      {"a unit that is not Annex B", [&] { return seal(Bytes{0x00, 0x00, 0x01, 0x80, 0x11}, kFrameUs, false); }, true, 0,
       {false, MirrorStopReason::decoder_failed}, 1},
      {"a closed window", [] { return Bytes(); }, true, 2, {false, MirrorStopReason::viewer_closed}, 0},
  };
  size_t done = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t shown_before = viewer->window->count();
    viewer->window->answer(c.window_answer);
    // Each case is a new session for the viewer: its own keys' sequences start again.
    *sealer = video::FrameSealer(kKey, kFrameSalt);
    {
      std::lock_guard lock(viewer->mu);
      viewer->state = video::LiveStreamState::create(kKey, kFrameSalt, kFeedbackSalt);
    }
    Bytes wire;
    SessionId id = kSession;
    if (!c.good_session) id[0] ^= 0xff;
    wire.insert(wire.end(), id.begin(), id.end());
    Bytes key_frame = seal(rec.units[0], 0, true);
    replay = key_frame;
    wire.insert(wire.end(), key_frame.begin(), key_frame.end());
    Bytes tail = c.after_key_frame();
    wire.insert(wire.end(), tail.begin(), tail.end());
    auto stream = loop.run(open_screen());
    ASSERT_TRUE(stream);
    asio::post(loop.io, [s = *stream, wire] { s->write(wire); });
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(viewer->mu);
      return viewer->ends.size() > done;
    }, 5s));
    ReaderEnd end;
    {
      std::lock_guard lock(viewer->mu);
      end = viewer->ends[done++];
    }
    EXPECT_EQ(end.silent, c.expected.silent);
    EXPECT_EQ(end.reason, c.expected.reason);
    EXPECT_EQ(viewer->window->count() - shown_before, c.frames_shown);
    asio::post(loop.io, [s = *stream] { s->reset(); });
  }
}

}  // namespace
}  // namespace korvane::mirror_service
