// The microphone service between two cores on their real components, started as korvaned starts
// them, seeded as paired with the microphone granted both ways. The phone core's host captures a
// 1 kHz sine and lends it; the desktop core's virtual microphone receives it at the level it was
// captured with, and a stop on either side ends both sessions. Then the faults: a broken stream
// resumes (or, with resuming off, ends the session), a phone that vanishes leaves the desktop's
// listener to its grace time, a capture that stops delivering stalls the session, a wall clock
// stepped back keeps the audio flowing, and a restarted service takes the next session's stream.
// Last, the desktop's real virtual microphone on a private PulseAudio server, recorded with parec
// and measured with sox. Runs only inside a network namespace of its own.
#include "kernel_cores.hpp"
#include "live_cores.hpp"
#include "microphone_host.hpp"
#include "pairing_seed.hpp"
#include "../../../daemon/hosts/tests/pulse.hpp"

#include <korvane/daemon/microphone.hpp>

#include <korvane/kernel/paths.hpp>

#include <korvane/audio/frame.hpp>
#include <korvane/audio/jitter.hpp>

#include <async/mpsc.hpp>
#include <async/time.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

namespace korvane::kernel {
namespace {

namespace ev = core::events;
using namespace std::chrono_literals;
using testing::cli;
using testing::in_own_namespace;
using Phase = core::MicrophonePhase;
using Reason = protocol::MicrophoneStopReason;
using testing::FakeMicrophoneHost;
using testing::kAmplitude;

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
    phone.env.time = &phone_time;
    desktop.env.time = &desktop_time;
    for (auto* c : {&phone, &desktop}) {
      c->start();
      c->host = std::make_shared<FakeMicrophoneHost>(c->io.get_executor(), c == &phone);
      core::install_microphone_host(*c->handle, host_of(*c));
      c->send(core::cmd::Initialize{});
    }
    phone.send(core::cmd::SetAppForeground{true});
    ASSERT_TRUE(testing::until_established(phone, desktop, std::chrono::seconds(60), 100, std::chrono::milliseconds(5)));
  }
  // The host installed in a core: its fake one unless a case's fixture has another.
  virtual std::shared_ptr<hosts::MicrophoneHost> host_of(Core& c) { return c.host; }

  void TearDown() override {
    // The path switches are the process's: a case that turned one off leaves it on again.
    kernel::path_switch_flag(kernel::PathSwitch::session_resume).store(true);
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

  // Runs only `c` (the other core is left where it is, as a device that froze or died).
  template <class Pred>
  bool run_alone(Core& c, std::chrono::seconds limit, Pred done) {
    return testing::run_all({&c}, limit, done, std::chrono::milliseconds(5));
  }
  // Whether a microphone view published after the first `from` events shows `phase`.
  static bool published_since(const Core& c, size_t from, Phase phase) {
    for (size_t i = from; i < c.seen.size(); ++i)
      if (const auto* v = std::get_if<ev::MicrophoneChanged>(&c.seen[i]); v && v->view.state.phase == phase) return true;
    return false;
  }

  // Declared before the cores, which refer to them until they are gone.
  testing::ShiftedTime phone_time, desktop_time;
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

TEST_F(MicrophoneCores, AMicrophoneTheUserDeniesEndsBothSessionsPermissionDenied) {
  phone.host->deny = true;
  phone.send(core::cmd::LendMicrophone{ids[1]});
  ASSERT_TRUE(run_both(phone, desktop, 20s, [&] { return desktop.in(Phase::stopped) && phone.in(Phase::stopped); }))
      << phone.errors() << desktop.errors();
  EXPECT_EQ(phone.view()->state.reason, Reason::permission_denied);
  EXPECT_TRUE(phone.host->captures.empty());
  EXPECT_FALSE(desktop.in(Phase::live));
}

// From capture on the phone to the desktop's feed: every chunk carries the moment it was captured
// and the desktop reads its feed in real time, a 10 ms block every 10 ms, as the virtual
// microphone's pump does; each stamp read gives the time from capture to the feed, the jitter
// buffer's depth (40 ms by default) included. Then the same after the phone stalled for a second.
// The figures are printed; the bounds checked are loose enough for a loaded machine and still
// catch a backlog that is sent in full (a second behind).
TEST_F(MicrophoneCores, CaptureToFeedLatencyAndTheBacklogAfterAStall) {
  *phone.host->stamped = true;
  phone.send(core::cmd::LendMicrophone{ids[1]});
  std::vector<double> latencies;
  std::chrono::steady_clock::time_point begin{};
  size_t blocks = 0;
  // Reads every block due since the session went live, as the feed's pump starts with it.
  auto pace = [&] {
    if (begin == std::chrono::steady_clock::time_point{}) {
      if (!desktop.in(Phase::live)) return;
      begin = std::chrono::steady_clock::now();
    }
    const size_t due = size_t((std::chrono::steady_clock::now() - begin) / 10ms);
    for (; blocks < due; ++blocks) desktop.host->read_stamps(latencies);
  };
  auto percentiles = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return std::pair{v[v.size() / 2], v[v.size() * 99 / 100]};
  };
  EXPECT_TRUE(run_both(phone, desktop, 30s, [&] {
    pace();
    return latencies.size() >= 600;
  })) << latencies.size() << " stamps " << phone.errors() << desktop.errors();
  ASSERT_GE(latencies.size(), 200u);
  // The first second settles the buffer.
  auto [p50, p99] = percentiles({latencies.begin() + 100, latencies.end()});
  std::printf("capture-to-feed latency over %zu chunks: p50 %.1f ms, p99 %.1f ms\n", latencies.size() - 100, p50, p99);
  EXPECT_LT(p50, 150.0);

  // The phone's core stalls for a second (its context is not run) while its capture goes on and
  // fills the queue: run again, the sender keeps at most 8 chunks waiting and drops the rest, so
  // the desktop soon hears audio as fresh as before instead of the stalled second.
  const uint64_t dropped = phone.view()->stats.dropped;
  (void)run_alone(desktop, 1s, [&] {
    pace();
    return false;
  });
  latencies.clear();
  const auto resumed = std::chrono::steady_clock::now();
  EXPECT_TRUE(run_both(phone, desktop, 10s, [&] {
    pace();
    return std::chrono::steady_clock::now() - resumed >= 3s && phone.view()->stats.dropped >= dropped + 7;
  })) << phone.view()->stats.dropped - dropped << " dropped";
  ASSERT_GE(latencies.size(), 150u);
  // What is heard from half a second after the stall on.
  auto [after50, after99] = percentiles({latencies.begin() + 50, latencies.end()});
  std::printf("after a 1 s stall: %llu chunks dropped, latency p50 %.1f ms, p99 %.1f ms\n",
              static_cast<unsigned long long>(phone.view()->stats.dropped - dropped), after50, after99);
  EXPECT_LT(after50, 150.0);
  EXPECT_TRUE(desktop.in(Phase::live));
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

// The desktop's connection to the phone breaks mid-session: the phone's sender reopens the stream
// within 8 s with the same sealer, so the desktop's session goes on with sequences above the last
// it accepted (a sealer starting again would be refused as replayed), on the one feed. With
// "session_resume" off the same break ends the phone's sender at once: the phone ends the session
// peer_gone at its 2 s grace and tells the desktop, and nothing reopens.
TEST_F(MicrophoneCores, ABrokenStreamResumesAndWithoutResumingEndsTheSession) {
  (void)lend_and_listen();
  const auto session = desktop.view()->session_id;
  auto play = [&] {
    std::vector<double> ignored;
    desktop.host->play(1, ignored);
  };
  testing::drop_connection(desktop, ids[0]);
  const uint64_t at_break = desktop.view()->stats.frames;
  ASSERT_TRUE(run_both(phone, desktop, 10s, [&] {
    play();
    return desktop.view()->stats.frames >= at_break + 100;
  })) << "no resumed stream; frames " << desktop.view()->stats.frames << " " << phone.errors() << desktop.errors();
  EXPECT_TRUE(desktop.in(Phase::live));
  EXPECT_TRUE(phone.in(Phase::live));
  EXPECT_EQ(desktop.view()->session_id, session);
  EXPECT_EQ(desktop.host->feeds.size(), 1u);
  EXPECT_FALSE(desktop.host->feeds.at(0)->closed);

  phone.send(core::cmd::SetPathSwitch{core::PathSwitch::session_resume, false});
  ASSERT_TRUE(run_both(phone, desktop, 10s, [&] {
    play();
    return !phone.all<ev::PathSwitchesSnapshot>().empty();
  }));
  testing::drop_connection(desktop, ids[0]);
  const auto broken = std::chrono::steady_clock::now();
  ASSERT_TRUE(run_both(phone, desktop, 10s, [&] {
    play();
    return phone.in(Phase::stopped) && desktop.in(Phase::stopped);
  })) << phone.errors() << desktop.errors();
  EXPECT_LT(std::chrono::steady_clock::now() - broken, 6s) << "the sender waited instead of giving up";
  EXPECT_EQ(phone.view()->state.reason, Reason::peer_gone);
  EXPECT_EQ(desktop.view()->state.reason, Reason::peer_gone);
  EXPECT_TRUE(*phone.host->captures.at(0));
  EXPECT_TRUE(desktop.host->feeds.at(0)->closed);
}

// The phone dies with its connection: nothing reopens the stream. The desktop's listener waits
// its 10 s grace ("session_resume" on), shown stalled meanwhile, then ends peer_gone. The
// desktop's clock is moved ahead rather than waited for; the phone's core is not run again.
TEST_F(MicrophoneCores, AVanishedPhonesListenerEndsPeerGoneAfterItsGrace) {
  (void)lend_and_listen();
  testing::drop_connection(desktop, ids[0]);
  // The broken stream's end reaches the session.
  (void)run_alone(desktop, 1s, [] { return false; });
  desktop_time.jump(7s);
  size_t from = desktop.seen.size();
  ASSERT_TRUE(run_alone(desktop, 5s, [&] { return published_since(desktop, from, Phase::stalled); }));
  EXPECT_FALSE(published_since(desktop, from, Phase::stopped)) << "ended before its grace";
  desktop_time.jump(4s);
  ASSERT_TRUE(run_alone(desktop, 15s, [&] { return desktop.in(Phase::stopped); })) << desktop.errors();
  EXPECT_EQ(desktop.view()->state.reason, Reason::peer_gone);
  EXPECT_TRUE(desktop.host->feeds.at(0)->closed);
}

// The phone's capture stops delivering while the session runs: the phone shows stalled and, once
// 10 s passed without a frame, ends the session stalled and tells the desktop. The phone's clock
// runs three times as fast meanwhile; the listener's heartbeats keep coming, so the phone never
// takes the silence for a vanished listener.
TEST_F(MicrophoneCores, AStalledCaptureEndsTheSessionStalled) {
  (void)lend_and_listen();
  *phone.host->silent = true;
  const auto silenced = phone_time.clock().monotonic();
  const size_t from = phone.seen.size();
  auto last = std::chrono::steady_clock::now();
  ASSERT_TRUE(run_both(phone, desktop, 15s, [&] {
    const auto now = std::chrono::steady_clock::now();
    phone_time.jump(2 * std::chrono::duration_cast<std::chrono::milliseconds>(now - last));
    last = now;
    std::vector<double> ignored;
    desktop.host->play(1, ignored);
    return phone.in(Phase::stopped) && desktop.in(Phase::stopped);
  })) << phone.errors() << desktop.errors();
  EXPECT_TRUE(published_since(phone, from, Phase::stalled));
  EXPECT_EQ(phone.view()->state.reason, Reason::stalled);
  EXPECT_EQ(desktop.view()->state.reason, Reason::stalled);
  const auto waited = phone_time.clock().monotonic() - silenced;
  EXPECT_GE(waited, 9900ms);
  EXPECT_LT(waited, 14s);
  EXPECT_TRUE(*phone.host->captures.at(0));
  EXPECT_TRUE(desktop.host->feeds.at(0)->closed);
}

// Both wall clocks are set back an hour mid-session: the listener's one-second admission windows
// start again instead of counting every later frame into the window that began an hour "later",
// so the stream is never cut (a cut frame would show as a sequence gap) and both stay live.
TEST_F(MicrophoneCores, AWallClockSteppedBackAnHourKeepsTheAudioFlowing) {
  (void)lend_and_listen();
  const uint64_t lost = desktop.host->lost();
  for (auto* t : {&phone_time, &desktop_time}) t->step_wall(-std::chrono::hours(1));
  const uint64_t at_step = desktop.view()->stats.frames;
  ASSERT_TRUE(run_both(phone, desktop, 10s, [&] {
    std::vector<double> ignored;
    desktop.host->play(1, ignored);
    return desktop.view()->stats.frames >= at_step + 300;
  })) << desktop.view()->stats.frames;
  EXPECT_EQ(desktop.host->lost(), lost);
  EXPECT_TRUE(desktop.in(Phase::live));
  EXPECT_TRUE(phone.in(Phase::live));
  // Back to the true time, so the stops of the teardown carry times the peer takes.
  for (auto* t : {&phone_time, &desktop_time}) t->step_wall(std::chrono::hours(1));
}

// The desktop's microphone service is switched off and on again while live: its stop tells the
// phone (peer_gone), and the new build, which registers the stream protocol again, takes the next
// session's stream.
TEST_F(MicrophoneCores, AfterARestartTheNextSessionsStreamIsAccepted) {
  (void)lend_and_listen();
  desktop.send(core::cmd::SetServiceEnabled{supervisor::ServiceKind::microphone, false});
  ASSERT_TRUE(run_both(phone, desktop, 15s, [&] { return phone.in(Phase::stopped) && desktop.in(Phase::stopped); }))
      << phone.errors() << desktop.errors();
  EXPECT_EQ(phone.view()->state.reason, Reason::peer_gone);
  EXPECT_EQ(desktop.view()->state.reason, Reason::peer_gone);
  EXPECT_TRUE(desktop.host->feeds.at(0)->closed);
  EXPECT_TRUE(*phone.host->captures.at(0));
  const size_t from = desktop.seen.size();
  desktop.send(core::cmd::SetServiceEnabled{supervisor::ServiceKind::microphone, true});
  ASSERT_TRUE(run_both(phone, desktop, 10s, [&] {
    return testing::service_running_since(desktop, from, supervisor::ServiceKind::microphone);
  }));

  (void)lend_and_listen();
  EXPECT_TRUE(desktop.in(Phase::live));
  EXPECT_TRUE(phone.in(Phase::live));
  EXPECT_EQ(desktop.host->feeds.size(), 2u);
}

// The desktop's microphone host is the daemon's, on a PulseAudio server of the case's own.
class MicrophoneCoresOnPulse : public MicrophoneCores {
 protected:
  void SetUp() override {
    if (!in_own_namespace()) GTEST_SKIP() << "needs a network namespace of its own";
    pulse.emplace();
    ASSERT_TRUE(pulse->ready());
    MicrophoneCores::SetUp();
  }
  std::shared_ptr<hosts::MicrophoneHost> host_of(Core& c) override {
    if (&c == &phone) return c.host;
    return daemon::microphone::PulseMicrophoneHost::create(pulse->runtime().string(), pulse->home().string(),
                                                           pulse->root().string());
  }
  std::optional<pulse_test::Pulse> pulse;
};

// The phone's 1 kHz sine, lent to the desktop, plays out of the desktop's virtual source: parec
// records it there and sox finds its frequency and level (amplitude 8000, so an RMS of
// 8000 / 32768 / sqrt(2) of full scale), and no 10 ms block of two steady seconds is silent.
TEST_F(MicrophoneCoresOnPulse, ThePhonesSineReachesTheDesktopsVirtualSource) {
  phone.send(core::cmd::LendMicrophone{ids[1]});
  ASSERT_TRUE(run_both(phone, desktop, 20s, [&] { return desktop.in(Phase::live) && desktop.view()->stats.frames >= 50; }))
      << phone.errors() << desktop.errors();
  pulse_test::Recorder recorder(*pulse->runner(), daemon::microphone::kSource, 1);
  // parec takes a moment to start; the last two seconds are measured.
  ASSERT_FALSE(run_both(phone, desktop, 4s, [&] {
    recorder.poll();
    return false;
  }));
  auto recorded = recorder.samples();
  ASSERT_GT(recorded.size(), 2u * 48'000 + 24'000) << "parec recorded " << recorded.size() << " samples";
  std::vector<int16_t> steady(recorded.end() - 2 * 48'000, recorded.end());
  auto stat = pulse_test::sox_stat(pulse->root(), steady, 1);
  const double rms = kAmplitude / 32768 / std::sqrt(2.0);
  EXPECT_NEAR(stat["RMS amplitude"], rms, rms * 0.05);
  EXPECT_NEAR(stat["Rough frequency"], 1000, 20);
  size_t silent = 0;
  for (size_t b = 0; b + 480 <= steady.size(); b += 480) {
    double sum = 0;
    for (size_t k = b; k < b + 480; ++k) sum += double(steady[k]) * double(steady[k]);
    if (std::sqrt(sum / 480) < kAmplitude / std::sqrt(2.0) / 2) ++silent;
  }
  EXPECT_EQ(silent, 0u) << "10 ms blocks with a dropout";
  EXPECT_TRUE(phone.in(Phase::live));
  EXPECT_EQ(desktop.errors(), "");
}

}  // namespace
}  // namespace korvane::kernel
