// The microphone service between two cores on their real components, started as korvaned starts
// them, seeded as paired with the microphone granted both ways. The phone core's host captures a
// 1 kHz sine and lends it; the desktop core's virtual microphone receives it at the level it was
// captured with, and a stop on either side ends both sessions. Runs only inside a network
// namespace of its own.
#include "kernel_cores.hpp"
#include "pairing_seed.hpp"

#include <korvane/audio/frame.hpp>
#include <korvane/audio/jitter.hpp>

#include <async/mpsc.hpp>
#include <async/time.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>

namespace korvane::kernel {
namespace {

namespace ev = core::events;
using namespace std::chrono_literals;
using testing::cli;
using testing::in_own_namespace;
using Phase = core::MicrophonePhase;
using Reason = protocol::MicrophoneStopReason;

constexpr double kAmplitude = 8000;

// 10 ms chunks of a 1 kHz sine until the capture's object is released or the channel goes.
asio::awaitable<void> run_sine(async::mpsc::Sender<base::Bytes> tx, std::shared_ptr<std::atomic<bool>> closed) {
  const auto start = async::Clock::now();
  for (uint64_t i = 0; !*closed; ++i) {
    base::Bytes out(audio::kMicrophonePayload);
    for (size_t k = 0; k < 480; ++k) {
      const auto v = static_cast<int16_t>(
          std::lround(kAmplitude * std::sin(2 * M_PI * 1000 * double(i * 480 + k) / 48'000)));
      out[2 * k] = uint8_t(uint16_t(v));
      out[2 * k + 1] = uint8_t(uint16_t(v) >> 8);
    }
    auto sent = co_await tx.send(std::move(out));
    if (!sent) co_return;
    const auto next = start + std::chrono::milliseconds(10 * (i + 1));
    co_await async::sleep_until(next);
  }
}

class FakeFeed final : public hosts::MicrophoneFeed {
 public:
  void close_feed() override { closed = true; }
  std::atomic<bool> closed{false};
};

// The phone's host captures (its first slot answers 1) and starts a sine on the core's context;
// the desktop's keeps the default and plays what arrives into a feed the test reads.
class FakeMicrophoneHost final : public hosts::MicrophoneHost {
 public:
  FakeMicrophoneHost(asio::any_io_executor ex, bool captures) : ex_(std::move(ex)), captures_(captures) {}
  std::string debug_text() const override { return "fake microphone"; }
  uint8_t support_level() const override { return captures_ ? 1 : 0; }
  std::optional<hosts::Opaque> open_extra(async::mpsc::Sender<base::Bytes> sender) override {
    if (!captures_) return std::nullopt;
    auto closed = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mu);
    captures.push_back(closed);
    asio::co_spawn(ex_, run_sine(std::move(sender), closed), asio::detached);
    return hosts::Opaque(new int(0), [closed](int* p) {
      *closed = true;
      delete p;
    });
  }
  uint8_t availability() const override { return 0; }
  hosts::HostResult<std::shared_ptr<hosts::MicrophoneFeed>> open_feed(std::shared_ptr<audio::SharedJitterBuffer> buffer,
                                                                      std::string name) override {
    std::lock_guard lock(mu);
    jitter = std::move(buffer);
    labels.push_back(std::move(name));
    auto f = std::make_shared<FakeFeed>();
    feeds.push_back(f);
    return std::shared_ptr<hosts::MicrophoneFeed>(f);
  }

  // Plays `blocks` 10 ms blocks out of the feed's buffer, keeping each block's RMS level.
  void play(size_t blocks, std::vector<double>& levels) {
    std::shared_ptr<audio::SharedJitterBuffer> j;
    {
      std::lock_guard lock(mu);
      j = jitter;
    }
    if (!j) return;
    std::array<int16_t, audio::JitterBuffer::kBlock> block{};
    for (size_t b = 0; b < blocks; ++b) {
      {
        std::lock_guard lock(j->lock);
        j->buffer.read(block);
      }
      double sum = 0;
      for (int16_t s : block) sum += double(s) * double(s);
      levels.push_back(std::sqrt(sum / double(block.size())));
    }
  }

  std::mutex mu;
  std::vector<std::shared_ptr<std::atomic<bool>>> captures;
  std::vector<std::shared_ptr<FakeFeed>> feeds;
  std::vector<std::string> labels;
  std::shared_ptr<audio::SharedJitterBuffer> jitter;

 private:
  asio::any_io_executor ex_;
  bool captures_;
};

struct Core : testing::LoggingCore {
  std::shared_ptr<FakeMicrophoneHost> host;

  std::optional<core::MicrophoneView> view() const {
    auto views = all<ev::MicrophoneChanged>();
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

class MicrophoneCores : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_own_namespace()) GTEST_SKIP() << "needs a network namespace of its own";
    ASSERT_EQ(testing::seed_pair(phone.dir.path(), desktop.dir.path(), ids), "");
    // microphone (24) both ways, beside the seeded grants, and understood by both peers.
    for (auto* c : {&phone, &desktop})
      ASSERT_EQ(cli(c->dir.db(),
                    "INSERT INTO pairing_capability_grants SELECT device_id, 0, 24 FROM trusted_devices;"
                    "INSERT INTO pairing_capability_grants SELECT device_id, 1, 24 FROM trusted_devices;"
                    "UPDATE trusted_devices SET understood_capabilities = coalesce(understood_capabilities, 0) | 16777216;"
                    "SELECT count(*) FROM pairing_capability_grants WHERE capability = 24;"),
                "2\n");
    for (auto* c : {&phone, &desktop}) {
      c->start();
      c->host = std::make_shared<FakeMicrophoneHost>(c->io.get_executor(), c == &phone);
      core::install_microphone_host(*c->handle, c->host);
      c->send(core::cmd::Initialize{});
    }
    phone.send(core::cmd::SetAppForeground{true});
    ASSERT_TRUE(testing::until_established(phone, desktop, std::chrono::seconds(60), 100, std::chrono::milliseconds(5)));
  }
  void TearDown() override {
    if (!phone.handle) return;
    testing::shut_down_both(phone, desktop, std::chrono::milliseconds(5));
  }

  // Lends the phone's microphone to the desktop and plays the desktop's feed until 150 frames
  // arrived; the played blocks' levels come back.
  std::vector<double> lend_and_listen() {
    std::vector<double> levels;
    phone.send(core::cmd::LendMicrophone{ids[1]});
    EXPECT_TRUE(run_both(phone, desktop, 20s, [&] {
      desktop.host->play(1, levels);
      auto v = desktop.view();
      return v && v->state.phase == Phase::live && v->stats.frames >= 150;
    })) << phone.errors() << desktop.errors();
    return levels;
  }

  Core phone, desktop;
  protocol::DeviceId ids[2];
};

// The median level of the blocks that carried sound.
double sounding_level(std::vector<double> levels) {
  std::erase_if(levels, [](double l) { return l < kAmplitude / 8; });
  if (levels.empty()) return 0;
  std::nth_element(levels.begin(), levels.begin() + levels.size() / 2, levels.end());
  return levels[levels.size() / 2];
}

TEST_F(MicrophoneCores, ALentMicrophoneReachesTheDesktopAndAStopThereEndsBoth) {
  auto levels = lend_and_listen();
  ASSERT_TRUE(desktop.in(Phase::live));
  ASSERT_TRUE(phone.in(Phase::live));
  EXPECT_EQ(phone.view()->role, core::MicrophoneRole::microphone);
  EXPECT_EQ(desktop.view()->role, core::MicrophoneRole::listener);
  EXPECT_EQ(desktop.view()->peer_device_id, ids[0]);
  EXPECT_EQ(phone.view()->session_id, desktop.view()->session_id);
  // A sine of amplitude A has the level A / sqrt(2).
  EXPECT_NEAR(sounding_level(levels), kAmplitude / std::sqrt(2.0), kAmplitude / std::sqrt(2.0) * 0.03);

  desktop.send(core::cmd::StopMicrophone{});
  ASSERT_TRUE(run_both(phone, desktop, 10s, [&] {
    std::vector<double> ignored;
    desktop.host->play(1, ignored);
    return desktop.in(Phase::stopped) && phone.in(Phase::stopped);
  })) << phone.errors() << desktop.errors();
  EXPECT_EQ(desktop.view()->state.reason, Reason::user);
  EXPECT_EQ(phone.view()->state.reason, Reason::user);
  EXPECT_TRUE(*phone.host->captures.at(0));
  EXPECT_TRUE(desktop.host->feeds.at(0)->closed);
  EXPECT_EQ(phone.errors(), "");
  EXPECT_EQ(desktop.errors(), "");
}

TEST_F(MicrophoneCores, AStopOnThePhoneEndsBothSessions) {
  (void)lend_and_listen();
  ASSERT_TRUE(phone.in(Phase::live));
  phone.send(core::cmd::StopMicrophone{});
  ASSERT_TRUE(run_both(phone, desktop, 10s, [&] { return desktop.in(Phase::stopped) && phone.in(Phase::stopped); }))
      << phone.errors() << desktop.errors();
  EXPECT_EQ(desktop.view()->state.reason, Reason::user);
  EXPECT_EQ(phone.view()->state.reason, Reason::user);
  EXPECT_TRUE(*phone.host->captures.at(0));
  EXPECT_TRUE(desktop.host->feeds.at(0)->closed);
}

// Asks the core's kernel, as the capabilities service does, to tell the services that the peer's
// grant of `capability` was revoked.
void notice_revoked(Core& c, const protocol::DeviceId& peer, protocol::Capability capability) {
  core::ServiceOutbound notice{5, base::Bytes(peer.begin(), peer.end())};
  notice.data.push_back(uint8_t(capability));
  ASSERT_TRUE(c.outbound->try_send(std::move(notice)).has_value());
}

// The revoked microphone grant ends the lending phone's session, telling the desktop; a revoked
// grant of another capability, or of the microphone for another device, leaves it running.
TEST_F(MicrophoneCores, ARevokedMicrophoneGrantEndsTheLiveSession) {
  (void)lend_and_listen();
  ASSERT_TRUE(phone.in(Phase::live));
  notice_revoked(phone, ids[1], protocol::Capability::camera);
  notice_revoked(phone, ids[0], protocol::Capability::microphone);
  const uint64_t before = desktop.view()->stats.frames;
  ASSERT_TRUE(run_both(phone, desktop, 10s, [&] { return desktop.view()->stats.frames >= before + 50; }));
  EXPECT_TRUE(phone.in(Phase::live));
  EXPECT_TRUE(desktop.in(Phase::live));

  notice_revoked(phone, ids[1], protocol::Capability::microphone);
  ASSERT_TRUE(run_both(phone, desktop, 10s, [&] { return desktop.in(Phase::stopped) && phone.in(Phase::stopped); }))
      << phone.errors() << desktop.errors();
  EXPECT_EQ(phone.view()->state.reason, Reason::revoked);
  EXPECT_EQ(desktop.view()->state.reason, Reason::revoked);
  EXPECT_TRUE(*phone.host->captures.at(0));
  EXPECT_TRUE(desktop.host->feeds.at(0)->closed);
}

}  // namespace
}  // namespace korvane::kernel
