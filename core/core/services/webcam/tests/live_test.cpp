// The webcam stream between two transports on loopback, with access units from ffmpeg (30 fps,
// one key frame a second, at 320x180 and at the camera's 1280x720): the sender's frames reach a
// recording sink from the first key frame on, with one key-frame request per wait, also after the
// sink dropped a push; the frames decode with ffprobe; a cut stream ends the sender unless it may
// resume, and a resumed stream goes on from a key frame. Streams written by hand show that hostile
// input ends the reader with the right report and nothing more.
#include "canned_units.hpp"
#include "loopback_node.hpp"

#include <korvane/live_stream/transport_links.hpp>
#include <korvane/transport_quic/live.hpp>
#include <korvane/video/annexb.hpp>
#include <korvane/webcam_service/live.hpp>

#include <async/task.hpp>
#include <async/time.hpp>

#include <asio/post.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

namespace korvane::webcam_service {
namespace {

using namespace std::chrono_literals;
using base::Bytes;
namespace fs = std::filesystem;
namespace tq = transport_quic;

using test::kFrames;
using test::kFrameUs;
using test::recording;
using test::Recording;
using test::run_command;

// The virtual camera's stand-in: keeps every unit with its flags; answers `drop` once for the
// push numbered `drop_at`, `fail` for good from the push numbered `fail_at`.
class RecordingSink final : public hosts::VideoSink {
 public:
  uint8_t push_frame(uint32_t flags, Bytes unit) override {
    std::lock_guard lock(mu);
    const size_t n = pushes++;
    if (fail_at && n >= *fail_at) return 2;
    if (drop_at && n == *drop_at) return 1;
    frames.push_back({flags, std::move(unit)});
    return 0;
  }
  void close() override {}
  size_t count() {
    std::lock_guard lock(mu);
    return frames.size();
  }
  std::mutex mu;
  size_t pushes = 0;
  std::optional<size_t> drop_at, fail_at;
  std::vector<std::pair<uint32_t, Bytes>> frames;
};

// The camera's stand-in: sends a recording from `first` at 30 fps; asked for a key frame, it skips
// to the next one and counts the request.
struct Camera {
  std::atomic<size_t> requests{0};
  std::atomic<bool> done{false};
};

asio::awaitable<void> run_camera(async::mpsc::Sender<hosts::EncodedFrame> tx,
                                 std::shared_ptr<hosts::EncoderControl> control, std::shared_ptr<Camera> camera,
                                 const Recording& rec, size_t first) {
  const auto start = async::Clock::now();
  size_t tick = 0;
  for (size_t i = first; i < rec.units.size(); ++i, ++tick) {
    if (control->stop.load()) break;
    if (control->key_frame_requested.exchange(false)) {
      camera->requests.fetch_add(1);
      while (i < rec.units.size() && !rec.idr[i]) ++i;
    }
    if (i >= rec.units.size()) break;
    hosts::EncodedFrame f{rec.units[i], i * kFrameUs, bool(rec.idr[i]), false, 1, true};
    if (!co_await tx.send(std::move(f))) break;
    co_await async::sleep_until(start + std::chrono::microseconds((tick + 1) * kFrameUs));
  }
  camera->done = true;
}

using Node = tq::test::LoopbackNode;

const Bytes kKey(32, 0x5a);
constexpr uint32_t kFrameSalt = 0x01020304, kFeedbackSalt = 0x05060708;
const SessionId kSession = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// The viewer's side of the service, for these tests: the acceptor's streams each get a reader
// (replacing the previous one) with the session's one stream state; every Ended is kept.
struct Viewer {
  std::shared_ptr<video::LiveStreamState> state = video::LiveStreamState::create(kKey, kFrameSalt, kFeedbackSalt);
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<video::LiveVideoStats> stats = std::make_shared<video::LiveVideoStats>();
  const base::Clock* clock = &base::system_clock();
  std::mutex mu;
  std::vector<live_event::Ended> ends;
  std::vector<p2p::StreamPtr> streams;
  // The sink's count of frames when each stream was accepted.
  std::vector<size_t> delivered_at_accept;
  std::optional<async::JoinHandle<void>> reader;
  std::atomic<size_t> accepted{0};
  size_t ended() {
    std::lock_guard lock(mu);
    return ends.size();
  }
};

asio::awaitable<void> serve_viewer(live_stream::Acceptor next, std::shared_ptr<Viewer> v) {
  auto executor = co_await asio::this_coro::executor;
  auto [tx, rx] = async::mpsc::channel<WebcamLiveEvent>(kLiveQueue);
  auto acceptor = async::spawn(executor, accept_streams(std::move(next), tx));
  for (;;) {
    auto event = co_await rx.recv();
    if (!event) co_return;
    if (auto* in = std::get_if<live_event::IncomingStream>(&*event)) {
      std::lock_guard lock(v->mu);
      v->streams.push_back(in->stream);
      if (v->reader) v->reader->abort();
      v->delivered_at_accept.push_back(v->sink->count());
      ReaderArgs args{in->stream, kSession, v->state, v->sink, v->stats, tx, v->clock};
      v->reader.emplace(async::spawn(executor, read_video(std::move(args))));
      v->accepted.fetch_add(1);
      continue;
    }
    std::lock_guard lock(v->mu);
    v->ends.push_back(std::get<live_event::Ended>(*event));
  }
}

class WebcamLive : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(recording().units.size(), size_t(kFrames)) << "ffmpeg (with libx264) is needed";
    tq::test::start_loopback(loop, camera_node, {viewer_node.trusted()});
    tq::test::start_loopback(loop, viewer_node, {camera_node.trusted()});
    ASSERT_TRUE(loop.run(camera_node.h().ensure_connected(viewer_node.key.device_id(), viewer_node.rt->listen_address)));
    auto accept = live_stream::listen_live_streams(viewer_node.h(), std::string(tq::kVideoProtocol));
    ASSERT_TRUE(accept);
    asio::co_spawn(loop.io, serve_viewer(std::move(*accept), viewer), asio::detached);
  }
  void TearDown() override {
    for (Node* n : {&camera_node, &viewer_node})
      if (n->rt) loop.run(n->rt->wait_stopped());
  }

  asio::awaitable<std::optional<p2p::StreamPtr>> open_video() {
    return live_stream::open_live_stream(camera_node.h(), viewer_node.key.device_id(), std::string(tq::kVideoProtocol));
  }

  // The camera's reopening of the stream: allowed, or switched off.
  live_stream::ResumeHooks resume_hooks(bool enabled) {
    live_stream::ResumeHooks hooks;
    hooks.enabled = [enabled] { return enabled; };
    hooks.ensure_connected = [this]() -> asio::awaitable<void> {
      (void)co_await camera_node.h().ensure_connected(viewer_node.key.device_id(), viewer_node.rt->listen_address);
    };
    hooks.reopen = [this] {
      reopened.fetch_add(1);
      return open_video();
    };
    hooks.path_allows = []() -> asio::awaitable<bool> { co_return true; };
    return hooks;
  }

  // The sender on a fresh stream, the camera from unit `first` of `rec`.
  void start_sender(size_t first, const Recording& rec = recording(),
                    std::optional<live_stream::ResumeHooks> resume = std::nullopt) {
    auto stream = loop.run(open_video());
    ASSERT_TRUE(stream);
    auto [tx, rx] = async::mpsc::channel<hosts::EncodedFrame>(8);
    auto [live_tx, live_rx] = async::mpsc::channel<WebcamLiveEvent>(kLiveQueue);
    sender_live.emplace(std::move(live_rx));
    WriterArgs args{*stream, kSession, base::SecretBytes(kKey), kFrameSalt, kFeedbackSalt, std::move(rx), control,
                    sender_stats, std::move(resume), live_tx, &base::system_clock()};
    sender.emplace(async::spawn(loop.io.get_executor(), write_video(std::move(args))));
    asio::co_spawn(loop.io, run_camera(std::move(tx), control, camera, std::cref(rec), first), asio::detached);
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
  Node camera_node, viewer_node;
  std::shared_ptr<Viewer> viewer = std::make_shared<Viewer>();
  std::shared_ptr<hosts::EncoderControl> control = std::make_shared<hosts::EncoderControl>();
  std::shared_ptr<video::LiveVideoStats> sender_stats = std::make_shared<video::LiveVideoStats>();
  std::shared_ptr<Camera> camera = std::make_shared<Camera>();
  std::optional<async::JoinHandle<WriterEnd>> sender;
  std::optional<async::mpsc::Receiver<WebcamLiveEvent>> sender_live;
  std::atomic<size_t> reopened{0};
};

// What the sink got, in order.
std::vector<std::pair<uint32_t, Bytes>> sink_frames(RecordingSink& sink) {
  std::lock_guard lock(sink.mu);
  return sink.frames;
}

// The width, height and decoded frame count ffprobe reports for the units written one after
// another.
std::string probe_units(const Recording& rec, const std::vector<std::pair<uint32_t, Bytes>>& frames,
                        const std::string& name) {
  const fs::path out = rec.dir / name;
  {
    std::ofstream f(out, std::ios::binary);
    for (const auto& fr : frames) f.write(reinterpret_cast<const char*>(fr.second.data()), long(fr.second.size()));
  }
  return run_command(
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=width,height,nb_read_frames -of csv=p=0 " +
      out.string());
}

bool is_key_frame(const Bytes& unit) {
  auto info = video::scan_annexb(unit);
  return info && info->is_idr && info->has_parameter_sets;
}

class WebcamLiveAtSize : public WebcamLive, public ::testing::WithParamInterface<Recording& (*)()> {};

// The camera starts between key frames: the units before the first key frame are dropped with
// one request, which brings the key frame at once; a push the sink drops starts a new wait with
// one more request. What the sink got decodes from its first unit.
TEST_P(WebcamLiveAtSize, FramesFromTheFirstKeyFrameWithOneRequestPerWait) {
  const Recording& rec = GetParam()();
  ASSERT_EQ(rec.units.size(), size_t(kFrames)) << "ffmpeg (with libx264) is needed";
  viewer->sink->drop_at = 20;
  start_sender(5, rec);
  ASSERT_TRUE(eventually([&] { return camera->done.load(); }, 20s));
  // Every frame written was delivered or dropped by the viewer.
  ASSERT_TRUE(eventually([&] {
    return sender_stats->frames.load() == viewer->stats->frames.load() + viewer->stats->dropped.load();
  }, 5s));
  EXPECT_GE(viewer->sink->count(), 30u);
  EXPECT_EQ(camera->requests.load(), 2u) << "one request for each wait";

  const auto frames = sink_frames(*viewer->sink);
  ASSERT_FALSE(frames.empty());
  // The first unit the sink sees is a key frame carrying its parameter sets; the flags word holds
  // the key bit, the front-camera bit and the rotation in the top byte.
  auto first = video::scan_annexb(frames[0].second);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->is_idr && first->has_parameter_sets);
  EXPECT_EQ(frames[0].first, 1u | 16u | (1u << 24));
  size_t keys = 0;
  for (const auto& f : frames) {
    const bool key = (f.first & 1) != 0;
    keys += key;
    auto info = video::scan_annexb(f.second);
    ASSERT_TRUE(info);
    EXPECT_EQ(key, info->is_idr);
    EXPECT_EQ(f.first & 0xFFFFFF00u, 1u << 24);
  }
  EXPECT_GE(keys, 2u) << "the dropped push was followed by a new key frame";
  EXPECT_EQ(viewer->stats->frames.load(), frames.size());
  EXPECT_GE(viewer->stats->dropped.load(), 1u);
  EXPECT_EQ(viewer->stats->front_camera.load(), 1);
  EXPECT_GT(sender_stats->last_feedback_ms.load(), 0u);

  // The sink's units written one after another decode from the first one.
  EXPECT_EQ(probe_units(rec, frames, "received.h264"),
            std::to_string(rec.width) + "," + std::to_string(rec.height) + "," + std::to_string(frames.size()) + "\n");

  // The camera ran out: the sender ends, reporting an interruption for the session.
  ASSERT_TRUE(eventually([&] { return sender->is_finished(); }, 5s));
  EXPECT_EQ(*sender->try_join().value(), WriterEnd::frames_closed);
  auto ended = sender_live->try_recv();
  ASSERT_TRUE(ended);
  const auto* e = std::get_if<live_event::Ended>(&*ended);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->session, kSession);
  EXPECT_EQ(e->reason, std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Recordings, WebcamLiveAtSize, ::testing::Values(&test::recording, &test::recording_hd),
                         [](const auto& info) { return info.index == 0 ? std::string("small") : std::string("hd720"); });

// Without the resume allowance, or with session resume switched off, a cut stream ends the
// sender at once, without trying to reopen it.
TEST_F(WebcamLive, WithoutResumeACutStreamEndsTheSender) {
  for (bool allowance : {false, true}) {
    SCOPED_TRACE(allowance ? "session resume off" : "no allowance");
    start_sender(0, recording(), allowance ? std::optional(resume_hooks(false)) : std::nullopt);
    ASSERT_TRUE(eventually([&] { return viewer->sink->count() >= 10; }, 20s));
    p2p::StreamPtr first;
    {
      std::lock_guard lock(viewer->mu);
      first = viewer->streams.back();
    }
    asio::post(loop.io, [first] { first->reset(); });
    ASSERT_TRUE(eventually([&] { return sender->is_finished(); }, 5s));
    EXPECT_EQ(*sender->try_join().value(), WriterEnd::gave_up);
    EXPECT_EQ(reopened.load(), 0u);
    control->stop = true;
    ASSERT_TRUE(eventually([&] { return camera->done.load(); }, 5s));
    // The next round starts afresh: a new camera, encoder, counters, sink and stream state.
    std::lock_guard lock(viewer->mu);
    EXPECT_EQ(viewer->streams.size(), allowance ? 2u : 1u);
    camera = std::make_shared<Camera>();
    control = std::make_shared<hosts::EncoderControl>();
    sender_stats = std::make_shared<video::LiveVideoStats>();
    viewer->sink = std::make_shared<RecordingSink>();
    viewer->state = video::LiveStreamState::create(kKey, kFrameSalt, kFeedbackSalt);
  }
}

// A stream cut mid-session with the resume allowance: the sender reopens it and writes the
// session id again; the viewer's new reader, on the session's same stream state, takes the
// frames that follow (so their sequence numbers go on from the old stream's) from the next key
// frame on, and what the sink got still decodes as one video.
TEST_F(WebcamLive, ACutStreamResumesFromAKeyFrame) {
  start_sender(0, recording(), resume_hooks(true));
  ASSERT_TRUE(eventually([&] { return viewer->sink->count() >= 10; }, 20s));
  p2p::StreamPtr first;
  {
    std::lock_guard lock(viewer->mu);
    first = viewer->streams.front();
  }
  asio::post(loop.io, [first] { first->reset(); });
  ASSERT_TRUE(eventually([&] { return viewer->accepted.load() == 2; }, 10s)) << "the sender did not come back";
  ASSERT_TRUE(eventually([&] { return camera->done.load(); }, 20s));
  ASSERT_TRUE(eventually([&] { return sender->is_finished(); }, 5s));
  EXPECT_EQ(*sender->try_join().value(), WriterEnd::frames_closed);
  EXPECT_GE(reopened.load(), 1u);
  EXPECT_GE(camera->requests.load(), 1u);
  // The sender closed the resumed stream when the camera ran out; its reader reports that end
  // as an interruption once it has read to it (the first reader, on the stream the viewer cut
  // itself, was replaced without a report).
  ASSERT_TRUE(eventually([&] { return viewer->ended() >= 1; }, 5s));

  size_t cut = 0;
  {
    std::lock_guard lock(viewer->mu);
    ASSERT_EQ(viewer->delivered_at_accept.size(), 2u);
    cut = viewer->delivered_at_accept[1];
    ASSERT_EQ(viewer->ends.size(), 1u);
    EXPECT_EQ(viewer->ends.front().session, kSession);
    EXPECT_EQ(viewer->ends.front().reason, std::nullopt);
  }
  const auto frames = sink_frames(*viewer->sink);
  ASSERT_GT(frames.size(), cut + 10) << "the resumed stream delivered too little";
  EXPECT_TRUE(is_key_frame(frames[cut].second));
  EXPECT_EQ(frames[cut].first & 1u, 1u);
  EXPECT_EQ(probe_units(recording(), frames, "resumed.h264"), "320,180," + std::to_string(frames.size()) + "\n");
}

// Streams written by hand after the session id and one good key frame. The admission case runs
// on a clock that stands still, so all of its frames fall within the first millisecond.
TEST_F(WebcamLive, HostileStreamsEndTheReaderAndNothingMore) {
  const auto& rec = recording();
  base::FakeClock still;
  auto header_bytes = [](uint8_t version, uint8_t flags, uint32_t length) {
    std::array<uint8_t, 22> h = video::frame_header_bytes({flags, 0, 0, length});
    h[0] = version;
    return Bytes(h.begin(), h.end());
  };
  auto sealer = std::make_shared<video::FrameSealer>(kKey, kFrameSalt);
  auto seal = [sealer](const Bytes& unit, uint64_t ts, bool key) {
    video::FrameFlags flags;
    flags.key_frame = key;
    return *video::seal_frame(*sealer, ts, flags, unit);
  };
  struct Case {
    const char* name;
    std::function<Bytes()> after_key_frame;
    bool good_session = true;
    std::optional<size_t> sink_fails_at;
    std::optional<WebcamStopReason> reason;
    size_t delivered = 1;
    bool reported = true;
  };
  const std::vector<Case> cases = {
      {"another session id", [] { return Bytes(); }, false, {}, {}, 0, false},
      {"length 1,048,593", [&] { return header_bytes(1, 0, 1'048'593); }, true, {}, {}, 1},
      {"flag byte 32", [&] { return header_bytes(1, 32, 100); }, true, {}, {}, 1},
      {"version 2", [&] { return header_bytes(2, 0, 100); }, true, {}, {}, 1},
      {"the 451st frame at once", [&] {
         Bytes out;
         for (int i = 1; i <= 450; ++i) {
           Bytes f = seal(rec.units[1], uint64_t(i) * kFrameUs, false);
           out.insert(out.end(), f.begin(), f.end());
         }
         return out;
       }, true, {}, {}, 450},
      {"a unit that is not Annex B", [&] { return seal(Bytes{0x00, 0x00, 0x01, 0x80, 0x11}, kFrameUs, false); }, true,
       {}, WebcamStopReason::decoder_failed, 1},
      {"a sink that failed for good", [&] { return seal(rec.units[1], kFrameUs, false); }, true, 1,
       WebcamStopReason::decoder_failed, 1},
  };
  viewer->clock = &still;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *sealer = video::FrameSealer(kKey, kFrameSalt);
    size_t ends_before = 0;
    {
      std::lock_guard lock(viewer->mu);
      viewer->state = video::LiveStreamState::create(kKey, kFrameSalt, kFeedbackSalt);
      viewer->sink = std::make_shared<RecordingSink>();
      viewer->sink->fail_at = c.sink_fails_at;
      ends_before = viewer->ends.size();
    }
    const size_t accepted_before = viewer->accepted.load();
    Bytes wire;
    SessionId id = kSession;
    if (!c.good_session) id[0] ^= 0xff;
    wire.insert(wire.end(), id.begin(), id.end());
    Bytes key_frame = seal(rec.units[0], 0, true);
    wire.insert(wire.end(), key_frame.begin(), key_frame.end());
    Bytes tail = c.after_key_frame();
    wire.insert(wire.end(), tail.begin(), tail.end());
    auto stream = loop.run(open_video());
    ASSERT_TRUE(stream);
    asio::post(loop.io, [s = *stream, wire] { s->write(wire); });
    ASSERT_TRUE(eventually([&] { return viewer->accepted.load() > accepted_before; }, 5s));
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(viewer->mu);
      return viewer->reader && viewer->reader->is_finished();
    }, 10s));
    std::this_thread::sleep_for(100ms);
    {
      std::lock_guard lock(viewer->mu);
      ASSERT_EQ(viewer->ends.size(), ends_before + (c.reported ? 1 : 0));
      if (c.reported) {
        EXPECT_EQ(viewer->ends.back().session, kSession);
        EXPECT_EQ(viewer->ends.back().reason, c.reason);
      }
    }
    EXPECT_EQ(viewer->sink->count(), c.delivered);
    asio::post(loop.io, [s = *stream] { s->reset(); });
  }
}

}  // namespace
}  // namespace korvane::webcam_service
