// Path check, stream resume and the mirror input gate.
#include <korvane/core/live_media.hpp>

#include "fakes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace korvane {
namespace {

using namespace std::chrono_literals;
using resume::MediaKind;
using resume::MediaSession;
using testing::device;
using transport::PathKind;

// Checks which connection paths may carry live media, which protocol a resumed stream opens, and
// how the mirror input gate passes on gestures until it is closed. The first two run their
// coroutines to the end against a FakeTransport with preset answers. The gate is driven directly,
// with a fake clock and a recogniser that logs its calls, and once with real threads waiting on
// it.
TEST(PathCheck, PathKindsAndLocalOnly) {
  struct Case {
    std::optional<PathKind> path;  // the peer's entry, if any
    bool local_only;
    bool passes;
  };
  const Case cases[] = {
      {PathKind::LocalNetwork, false, true}, {PathKind::LocalNetwork, true, true},
      {PathKind::Direct, false, true},       {PathKind::Direct, true, false},
      {PathKind::Tailnet, false, true},      {PathKind::Tailnet, true, false},
      {PathKind::Relayed, false, false},     {PathKind::Relayed, true, false},
      {std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    testing::FakeTransport t;
    std::vector<transport::ConnectionInfo> list{{device(9), PathKind::LocalNetwork}};
    if (c.path) list.push_back({device(1), *c.path});
    // A later entry for the same peer does not count: the first one decides.
    list.push_back({device(1), PathKind::LocalNetwork});
    if (!c.path) list.pop_back();
    t.connections = list;
    MediaSession s{device(1), c.local_only, MediaKind::webcam};
    EXPECT_EQ(testing::run(resume::check_peer_path(s, t)), c.passes)
        << (c.path ? static_cast<int>(*c.path) : -1) << " local_only=" << c.local_only;
  }
  testing::FakeTransport failing;
  failing.connections = base::unexpected(transport::TransportError::Busy);
  EXPECT_FALSE(testing::run(resume::check_peer_path(MediaSession{device(1), false, MediaKind::mirror}, failing)));
}

TEST(StreamResume, OpensTheProtocolOfTheMediaKindAndPassesFailuresOn) {
  // The protocol depends on the media kind alone; the row for the kind under test is compared with
  // what the transport was asked to open.
  const std::vector<std::pair<MediaKind, const char*>> rows = {
      {MediaKind::speaker, "/korvane/audio/1"},
      {MediaKind::microphone, "/korvane/mic/1"},
      {MediaKind::webcam, "/korvane/video/1"},
      {MediaKind::mirror, "/korvane/screen/1"},
  };
  for (auto [kind, protocol] : rows) {
    testing::FakeTransport t;
    auto r = testing::run(core_services::resume_task(MediaSession{device(3), false, kind}, t));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->protocol, protocol);
    ASSERT_EQ(t.opened.size(), 1u);
    EXPECT_EQ(t.opened[0].first, device(3));
  }
  testing::FakeTransport t;
  t.open_failure = transport::TransportError::UnknownPeer;
  auto r = testing::run(core_services::resume_task(MediaSession{device(3), false, MediaKind::speaker}, t));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), transport::TransportError::UnknownPeer);
  EXPECT_EQ(t.opened.size(), 1u);  // no retry
}

class RecordingRecognizer final : public mirror_input::GestureRecognizer {
 public:
  // The log belongs to the test and must outlive the gate that owns this recogniser; the tests
  // therefore declare it first.
  explicit RecordingRecognizer(std::vector<std::string>* log) : log_(log) {}
  uint8_t gesture_step(uint64_t elapsed_ms, std::vector<mirror_input::PointerSample> samples) override {
    log_->push_back("step " + std::to_string(elapsed_ms) + " x" + std::to_string(samples.size()));
    return 1;
  }
  void gesture_release_all() override { log_->push_back("release"); }

 private:
  std::vector<std::string>* log_;
};

TEST(MirrorInputGate, FeedsUntilClosedThenAnswersFive) {
  base::FakeClock clock;
  std::vector<std::string> log;
  mirror_input::MirrorInputGate gate(clock, std::make_unique<RecordingRecognizer>(&log));
  // Moved after the gate was built, so the 1500 ms appear as the elapsed time in the first log
  // entry.
  clock.advance(1500ms);
  // The 1 is the recogniser's own return value, which the gate hands through.
  EXPECT_EQ(mirror_input::feed_gesture(gate, std::vector<mirror_input::PointerSample>(2)), 1);
  mirror_input::release_all(gate);
  mirror_input::close(gate);
  // After closing, the gate answers by itself: the three samples never reach the recogniser, and
  // no entry with x3 is in the log.
  EXPECT_EQ(mirror_input::feed_gesture(gate, std::vector<mirror_input::PointerSample>(3)), mirror_input::gate_closed);
  // The first release comes from release_all, the second from close, which releases what may still
  // be held.
  EXPECT_EQ(log, (std::vector<std::string>{"step 1500 x2", "release", "release"}));
}

TEST(MirrorInputGate, CloseWakesEveryWaitingReader) {
  base::FakeClock clock;
  std::vector<std::string> log;
  mirror_input::MirrorInputGate gate(clock, std::make_unique<RecordingRecognizer>(&log));
  std::atomic<int> woken{0};
  std::vector<std::thread> readers;
  std::atomic<int> waiting{0};
  for (int i = 0; i < 3; ++i)
    readers.emplace_back([&] {
      std::unique_lock lock(gate.lock);
      // Counted while the lock is held, and wait gives the lock up only as it starts waiting.
      // Whoever takes the lock after seeing 3 therefore finds the three readers waiting.
      ++waiting;
      // The condition makes a reader go back to waiting after a wake without a close.
      gate.wakeup.wait(lock, [&] { return gate.closed; });
      ++woken;
    });
  while (waiting.load() < 3) std::this_thread::yield();
  mirror_input::close(gate);
  // Returns only if close woke all three; a reader left asleep would hang the test here.
  for (auto& t : readers) t.join();
  EXPECT_EQ(woken.load(), 3);
}

}  // namespace
}  // namespace korvane
