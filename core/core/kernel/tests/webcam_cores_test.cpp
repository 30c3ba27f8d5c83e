// The webcam service between two cores on their real components, started as korvaned starts
// them, seeded as paired with the camera granted both ways. The phone core's host lends its
// camera, feeding canned H.264 access units; share_webcam on the phone goes live at once on the
// desktop, whose recording sink gets the units from a key frame on; a revoked camera grant on the
// phone ends both sessions and releases the capture and the sink. Runs only inside a network
// namespace of its own.
#include "canned_units.hpp"
#include "kernel_cores.hpp"
#include "pairing_seed.hpp"

#include <async/mpsc.hpp>
#include <async/time.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>

namespace korvane::kernel {
namespace {

namespace ev = core::events;
using namespace std::chrono_literals;
using testing::cli;
using testing::in_own_namespace;
using Phase = core::WebcamPhase;
using Reason = protocol::WebcamStopReason;
using webcam_service::test::kFrameUs;
using webcam_service::test::recording;

class FakeCapture final : public hosts::WebcamCapture {
 public:
  void close() override { *closed = true; }
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
};

// What the camera saw of key-frame requests: how many it took, and how many frames it sends on
// after taking one before it jumps to the next key frame (an encoder that takes a while).
struct KeyRequests {
  std::atomic<int> taken{0};
  std::atomic<int> delay_frames{0};
};

// The recording over and over at 30 fps, jumping to the next key frame when the control asks for
// one, until the capture is closed, the sender stops or the channel goes.
asio::awaitable<void> run_camera(async::mpsc::Sender<hosts::EncodedFrame> tx,
                                 std::shared_ptr<hosts::EncoderControl> control,
                                 std::shared_ptr<std::atomic<bool>> closed, std::shared_ptr<KeyRequests> keys) {
  const auto& rec = recording();
  const auto start = async::Clock::now();
  size_t i = 0;
  int key_in = -1;  // frames until a taken request is honoured
  for (uint64_t n = 0; !*closed && !control->stop.load(); ++n, i = (i + 1) % rec.units.size()) {
    if (control->key_frame_requested.exchange(false)) {
      keys->taken.fetch_add(1);
      if (key_in < 0) key_in = keys->delay_frames.load();
    }
    if (key_in == 0)
      while (!rec.idr[i]) i = (i + 1) % rec.units.size();
    if (key_in >= 0) --key_in;
    hosts::EncodedFrame f{rec.units[i], n * kFrameUs, bool(rec.idr[i]), false, 0, control->facing.load() == 1};
    if (!co_await tx.send(std::move(f))) co_return;
    co_await async::sleep_until(start + std::chrono::microseconds((n + 1) * kFrameUs));
  }
}

class RecordingSink final : public hosts::VideoSink {
 public:
  // The frame pushed as number `drop_at` (from 0) is refused as a full decoder would refuse it;
  // the recording keeps the frames taken.
  uint8_t push_frame(uint32_t flags, base::Bytes unit) override {
    std::lock_guard lock(mu);
    if (pushes++ == drop_at.load()) {
      dropped_after = frames.size();
      return 1;
    }
    frames.push_back({flags, std::move(unit)});
    return 0;
  }
  void close() override { closed = true; }
  size_t count() {
    std::lock_guard lock(mu);
    return frames.size();
  }
  std::mutex mu;
  std::vector<std::pair<uint32_t, base::Bytes>> frames;
  std::atomic<bool> closed{false};
  std::atomic<int> drop_at{-1};
  int pushes = 0;
  std::optional<size_t> dropped_after;  // frames recorded before the refused one
};

// The phone's host lends its camera; the desktop's opens a recording sink.
class FakeWebcamHost final : public hosts::WebcamHost {
 public:
  FakeWebcamHost(asio::any_io_executor ex, bool lends) : ex_(std::move(ex)), lends_(lends) {}
  std::string debug_text() const override { return "fake webcam"; }
  bool can_capture() const override { return lends_; }
  std::shared_ptr<hosts::WebcamCapture> open_capture(hosts::CaptureConfig config, uint8_t facing,
                                                     async::mpsc::Sender<hosts::EncodedFrame> frames,
                                                     std::shared_ptr<hosts::EncoderControl> control) override {
    if (!lends_) return nullptr;
    auto c = std::make_shared<FakeCapture>();
    std::lock_guard lock(mu);
    configs.push_back(config);
    facings.push_back(facing);
    captures.push_back(c);
    asio::co_spawn(ex_, run_camera(std::move(frames), std::move(control), c->closed, keys), asio::detached);
    return c;
  }
  uint8_t availability() const override { return 0; }
  hosts::HostResult<std::shared_ptr<hosts::VideoSink>> open_sink(hosts::VideoParameters format,
                                                                 std::string label) override {
    std::lock_guard lock(mu);
    formats.push_back(format);
    labels.push_back(std::move(label));
    sinks.push_back(std::make_shared<RecordingSink>());
    sinks.back()->drop_at = sink_drop_at;
    return std::shared_ptr<hosts::VideoSink>(sinks.back());
  }

  std::mutex mu;
  std::vector<hosts::CaptureConfig> configs;
  std::vector<uint8_t> facings;
  std::vector<std::shared_ptr<FakeCapture>> captures;
  std::vector<hosts::VideoParameters> formats;
  std::vector<std::string> labels;
  std::vector<std::shared_ptr<RecordingSink>> sinks;
  std::shared_ptr<KeyRequests> keys = std::make_shared<KeyRequests>();
  int sink_drop_at = -1;  // for the sinks opened from now on

 private:
  asio::any_io_executor ex_;
  bool lends_;
};

struct Core : testing::LoggingCore {
  std::shared_ptr<FakeWebcamHost> host;

  std::optional<core::WebcamView> view() const {
    auto views = all<ev::WebcamChanged>();
    if (views.empty()) return std::nullopt;
    return views.back().view;
  }
  bool in(Phase p) const {
    auto v = view();
    return v && v->state.phase == p;
  }
};

template <class Pred>
bool run_both(Core& a, Core& b, std::chrono::seconds limit, Pred done) {
  return testing::run_both(a, b, limit, done, std::chrono::milliseconds(5));
}

// Asks the core's kernel, as the capabilities service does, to tell the services that the peer's
// grant of `capability` was revoked.
void notice_revoked(Core& c, const protocol::DeviceId& peer, protocol::Capability capability) {
  core::ServiceOutbound notice{5, base::Bytes(peer.begin(), peer.end())};
  notice.data.push_back(uint8_t(capability));
  ASSERT_TRUE(c.outbound->try_send(std::move(notice)).has_value());
}

class WebcamCores : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_own_namespace()) GTEST_SKIP() << "needs a network namespace of its own";
    ASSERT_FALSE(recording().units.empty()) << "ffmpeg (with libx264) is needed";
    ASSERT_EQ(testing::seed_pair(phone.dir.path(), desktop.dir.path(), ids), "");
    // camera (17) both ways, beside the seeded grants, and understood by both peers.
    for (auto* c : {&phone, &desktop})
      ASSERT_EQ(cli(c->dir.db(),
                    "INSERT INTO pairing_capability_grants SELECT device_id, 0, 17 FROM trusted_devices;"
                    "INSERT INTO pairing_capability_grants SELECT device_id, 1, 17 FROM trusted_devices;"
                    "UPDATE trusted_devices SET understood_capabilities = coalesce(understood_capabilities, 0) | 131072;"
                    "SELECT count(*) FROM pairing_capability_grants WHERE capability = 17;"),
                "2\n");
    for (auto* c : {&phone, &desktop}) {
      c->start();
      c->host = std::make_shared<FakeWebcamHost>(c->io.get_executor(), c == &phone);
      core::install_webcam_host(*c->handle, c->host);
      c->send(core::cmd::Initialize{});
    }
    phone.send(core::cmd::SetAppForeground{true});
    ASSERT_TRUE(testing::until_established(phone, desktop, std::chrono::seconds(60), 100, std::chrono::milliseconds(5)));
  }
  void TearDown() override {
    if (!phone.handle) return;
    testing::shut_down_both(phone, desktop, std::chrono::milliseconds(5));
  }

  Core phone, desktop;
  protocol::DeviceId ids[2];
};

TEST_F(WebcamCores, ThePhonesCameraReachesTheDesktopsSinkAndARevokeEndsBoth) {
  phone.send(core::cmd::ShareWebcam{ids[1], protocol::WebcamFacing::front});
  ASSERT_TRUE(run_both(phone, desktop, 20s, [&] {
    auto v = desktop.view();
    return v && v->state.phase == Phase::live && v->stats.frames >= 60 && phone.in(Phase::live);
  })) << phone.errors() << desktop.errors();
  EXPECT_EQ(phone.view()->role, core::WebcamRole::camera);
  EXPECT_EQ(desktop.view()->role, core::WebcamRole::viewer);
  EXPECT_EQ(desktop.view()->peer_device_id, ids[0]);
  EXPECT_EQ(phone.view()->peer_device_id, ids[1]);
  EXPECT_EQ(desktop.view()->session_id, phone.view()->session_id);
  EXPECT_EQ(desktop.view()->facing, protocol::WebcamFacing::front);
  EXPECT_EQ(desktop.view()->stats.width, 1280u);
  ASSERT_EQ(phone.host->configs.size(), 1u);
  EXPECT_EQ(phone.host->configs[0].bitrate, 4'000'000u);
  EXPECT_EQ(phone.host->facings, std::vector<uint8_t>{1});
  ASSERT_EQ(desktop.host->sinks.size(), 1u);
  EXPECT_EQ(desktop.host->formats[0].width, 1280u);
  {
    auto sink = desktop.host->sinks[0];
    std::lock_guard lock(sink->mu);
    ASSERT_FALSE(sink->frames.empty());
    EXPECT_EQ(sink->frames[0].first & 1u, 1u) << "the sink starts with a key frame";
    auto info = video::scan_annexb(sink->frames[0].second);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->is_idr && info->has_parameter_sets);
  }

  // The viewer's revoke of another capability changes nothing; the camera side's revoke of the
  // camera ends the session on both cores.
  notice_revoked(phone, ids[1], protocol::Capability::microphone);
  notice_revoked(phone, ids[1], protocol::Capability::camera);
  ASSERT_TRUE(run_both(phone, desktop, 15s, [&] { return phone.in(Phase::stopped) && desktop.in(Phase::stopped); }))
      << phone.errors() << desktop.errors();
  EXPECT_EQ(phone.view()->state.reason, Reason::revoked);
  EXPECT_EQ(desktop.view()->state.reason, Reason::revoked);
  EXPECT_TRUE(*phone.host->captures.at(0)->closed);
  EXPECT_TRUE(desktop.host->sinks.at(0)->closed);
  EXPECT_EQ(phone.errors(), "");
  EXPECT_EQ(desktop.errors(), "");
}

// A frame the desktop's decoder refuses makes the viewer wait for a key frame: it asks the camera
// once while the camera, slow to honour it, sends ten more frames, and the sink's next frame is
// the key frame. What the sink took decodes with ffprobe from its first frame to its last.
TEST_F(WebcamCores, ARefusedFrameWaitsForOneKeyFrameAndTheSinkDecodes) {
  desktop.host->sink_drop_at = 60;
  phone.host->keys->delay_frames = 10;
  phone.send(core::cmd::ShareWebcam{ids[1], protocol::WebcamFacing::back});
  ASSERT_TRUE(run_both(phone, desktop, 20s, [&] {
    std::lock_guard lock(desktop.host->mu);
    return !desktop.host->sinks.empty() && desktop.host->sinks[0]->count() >= 45;
  })) << phone.errors() << desktop.errors();
  const int before = phone.host->keys->taken.load();
  ASSERT_TRUE(run_both(phone, desktop, 20s, [&] { return desktop.host->sinks[0]->count() >= 120; }))
      << phone.errors() << desktop.errors();
  EXPECT_EQ(phone.host->keys->taken.load(), before + 1) << "one key-frame request for the one wait";
  phone.send(core::cmd::StopWebcam{});
  ASSERT_TRUE(run_both(phone, desktop, 15s, [&] { return phone.in(Phase::stopped) && desktop.in(Phase::stopped); }))
      << phone.errors() << desktop.errors();

  auto sink = desktop.host->sinks[0];
  std::lock_guard lock(sink->mu);
  ASSERT_TRUE(sink->dropped_after);
  ASSERT_LT(*sink->dropped_after, sink->frames.size());
  for (size_t at : {size_t(0), *sink->dropped_after}) {
    SCOPED_TRACE(at);
    EXPECT_EQ(sink->frames[at].first & 1u, 1u);
    auto info = video::scan_annexb(sink->frames[at].second);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->is_idr && info->has_parameter_sets);
  }
  const std::string file = desktop.dir.path() + "/sink.h264";
  {
    std::ofstream out(file, std::ios::binary);
    for (const auto& [flags, unit] : sink->frames) out.write(reinterpret_cast<const char*>(unit.data()), std::streamsize(unit.size()));
  }
  const auto counted = webcam_service::test::run_command(
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 '" +
      file + "'");
  EXPECT_EQ(counted, std::to_string(sink->frames.size()) + "\n");
}

}  // namespace
}  // namespace korvane::kernel
