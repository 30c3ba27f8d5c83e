// The speaker service between two cores on their real components, started as korvaned starts
// them, seeded as paired with audio_output granted both ways. The desktop core's host captures a
// stereo 1 kHz tone; start_speaker plays it on the phone core, whose host's output the test reads;
// a stop ends both sessions and releases capture and output; a revoked audio_output grant ends the
// phone's played session (and through it the desktop's), while the same revoke on the desktop,
// which is the source, leaves the session running. Then the faults: a broken stream resumes, a
// phone that stops answering ends the desktop's session after 5 s, and a restarted service takes
// the next session's stream. Last, the desktop's real virtual speaker on a private PulseAudio
// server: a tone played there reaches the phone's output. Beside it, the Bluetooth speaker link:
// the phone asks the desktop, whose Bluetooth host is a fake, to open its pairing window, relays
// the agent's passkey, has its audio profile connected, and loses the stored link and bond when the
// desktop revokes its grant. Runs only inside a network namespace of its own.
#include "kernel_cores.hpp"
#include "live_cores.hpp"
#include "pairing_seed.hpp"
#include "../../../daemon/hosts/tests/pulse.hpp"

#include <korvane/daemon/speaker.hpp>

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
using Phase = core::SpeakerPhase;
using Reason = protocol::SpeakerStopReason;

constexpr double kAmplitude = 8000;
constexpr size_t kStereoChunk = 1920;

// 10 ms stereo chunks of a 1 kHz tone (both channels) until the capture stops or the channel goes.
asio::awaitable<void> run_tone(async::mpsc::Sender<base::Bytes> tx, std::shared_ptr<std::atomic<bool>> stopped) {
  const auto start = async::Clock::now();
  for (uint64_t i = 0; !*stopped; ++i) {
    base::Bytes out(kStereoChunk);
    for (size_t k = 0; k < 480; ++k) {
      const auto v = static_cast<int16_t>(
          std::lround(kAmplitude * std::sin(2 * M_PI * 1000 * double(i * 480 + k) / 48'000)));
      for (size_t ch = 0; ch < 2; ++ch) {
        out[4 * k + 2 * ch] = uint8_t(uint16_t(v));
        out[4 * k + 2 * ch + 1] = uint8_t(uint16_t(v) >> 8);
      }
    }
    auto sent = co_await tx.send(std::move(out));
    if (!sent) co_return;
    co_await async::sleep_until(start + std::chrono::milliseconds(10 * (i + 1)));
  }
}

class FakeCapture final : public hosts::SpeakerCapture {
 public:
  void stop_capture() override { *stopped = true; }
  std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
};

class FakeOutput final : public hosts::SpeakerOutput {
 public:
  void set_unfocused(bool) override {}
  void close() override { closed = true; }
  std::atomic<bool> closed{false};
};

// The desktop's Bluetooth adapter: it keeps the pairing window's question channel for the test,
// records the calls and answers the states the test sets.
class FakeBluetoothHost final : public hosts::BluetoothSpeakerHost {
 public:
  using State = hosts::BluetoothSpeakerState;
  struct Closer final : hosts::BluetoothWindowCloser::Undo {
    explicit Closer(std::atomic<int>& closed) : closed_(closed) {}
    asio::awaitable<void> run() override {
      ++closed_;
      co_return;
    }
    std::atomic<int>& closed_;
  };
  std::string debug_text() const override { return "fake bluetooth"; }
  asio::awaitable<hosts::BluetoothResult<std::pair<std::string, bool>>> adapter_address() override {
    co_return std::pair<std::string, bool>{"00:1A:7D:DA:71:13", true};
  }
  asio::awaitable<hosts::BluetoothResult<hosts::BluetoothWindowCloser>> open_window(
      uint32_t seconds, async::mpsc::Sender<hosts::PairingConfirmationRequest> requests) override {
    note("window " + std::to_string(seconds));
    std::lock_guard lock(mu);
    questions = std::move(requests);
    co_return hosts::BluetoothWindowCloser(std::make_unique<Closer>(closed));
  }
  asio::awaitable<hosts::BluetoothResult<void>> trust_device(std::string a) override { co_return note("trust " + a); }
  asio::awaitable<hosts::BluetoothResult<void>> set_audio_profile(std::string a) override {
    std::lock_guard lock(mu);
    state = State::connected;
    calls.push_back("profile " + a);
    co_return hosts::BluetoothResult<void>{};
  }
  asio::awaitable<hosts::BluetoothResult<void>> disconnect_device(std::string a) override {
    std::lock_guard lock(mu);
    state = State::paired;
    calls.push_back("disconnect " + a);
    co_return hosts::BluetoothResult<void>{};
  }
  asio::awaitable<hosts::BluetoothResult<void>> remove_device(std::string a) override {
    std::lock_guard lock(mu);
    state = State::unpaired;
    calls.push_back("remove " + a);
    co_return hosts::BluetoothResult<void>{};
  }
  asio::awaitable<hosts::BluetoothResult<State>> device_state(std::string) override {
    std::lock_guard lock(mu);
    co_return state;
  }
  asio::awaitable<std::optional<bool>> output_silent() override { co_return false; }

  hosts::BluetoothResult<void> note(std::string call) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
    return {};
  }
  bool called(const std::string& call) { return count(call) > 0; }
  size_t count(const std::string& call) {
    std::lock_guard lock(mu);
    return size_t(std::count(calls.begin(), calls.end(), call));
  }
  // Asks the question the agent would on a pairing attempt with that passkey.
  std::optional<async::oneshot::Receiver<bool>> ask(uint32_t passkey) {
    std::lock_guard lock(mu);
    if (!questions) return std::nullopt;
    auto [tx, rx] = async::oneshot::channel<bool>();
    if (!questions->try_send({"DC:A6:32:0B:44:51", passkey, std::move(tx)})) return std::nullopt;
    return std::move(rx);
  }

  std::mutex mu;
  std::optional<async::mpsc::Sender<hosts::PairingConfirmationRequest>> questions;
  std::vector<std::string> calls;
  State state = State::paired;
  std::atomic<int> closed{0};
};

// The desktop's host captures the tone and keeps the default output (it cannot play a peer's
// sound); the phone's plays into an output whose buffer the test reads.
class FakeSpeakerHost final : public hosts::SpeakerHost {
 public:
  FakeSpeakerHost(asio::any_io_executor ex, bool plays) : ex_(std::move(ex)), plays_(plays) {}
  std::string debug_text() const override { return "fake speaker"; }
  hosts::HostResult<std::shared_ptr<hosts::SpeakerCapture>> open_capture(
      std::string label, async::mpsc::Sender<base::Bytes> capture) override {
    auto c = std::make_shared<FakeCapture>();
    std::lock_guard lock(mu);
    labels.push_back(std::move(label));
    captures.push_back(c);
    asio::co_spawn(ex_, run_tone(std::move(capture), c->stopped), asio::detached);
    return std::shared_ptr<hosts::SpeakerCapture>(c);
  }
  std::shared_ptr<hosts::SpeakerOutput> open_output(std::shared_ptr<hosts::AudioBuffer> buffer) override {
    if (!plays_) return nullptr;
    std::lock_guard lock(mu);
    jitter = std::move(buffer);
    outputs.push_back(std::make_shared<FakeOutput>());
    return outputs.back();
  }
  std::shared_ptr<hosts::BluetoothSpeakerHost> bluetooth() override { return bt; }

  // Plays one 10 ms stereo block out of the output's buffer and keeps its RMS level (and, when
  // asked, its samples).
  void play(std::vector<double>& levels, std::vector<int16_t>* samples = nullptr) {
    std::shared_ptr<audio::SharedJitterBuffer> j;
    {
      std::lock_guard lock(mu);
      j = jitter;
    }
    if (!j) return;
    std::array<int16_t, 2 * audio::JitterBuffer::kBlock> block{};
    {
      std::lock_guard lock(j->lock);
      j->buffer.read(block);
    }
    double sum = 0;
    for (int16_t s : block) sum += double(s) * double(s);
    levels.push_back(std::sqrt(sum / double(block.size())));
    if (samples) samples->insert(samples->end(), block.begin(), block.end());
  }

  std::mutex mu;
  std::vector<std::string> labels;
  std::vector<std::shared_ptr<FakeCapture>> captures;
  std::vector<std::shared_ptr<FakeOutput>> outputs;
  std::shared_ptr<audio::SharedJitterBuffer> jitter;
  std::shared_ptr<FakeBluetoothHost> bt;  // the desktop's only

 private:
  asio::any_io_executor ex_;
  bool plays_;
};

struct Core : testing::LoggingCore {
  std::shared_ptr<FakeSpeakerHost> host;

  std::optional<core::SpeakerView> view() const {
    auto views = all<ev::SpeakerChanged>();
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

// The median level of the blocks that carried sound.
double sounding_level(std::vector<double> levels) {
  std::erase_if(levels, [](double l) { return l < kAmplitude / 8; });
  if (levels.empty()) return 0;
  std::nth_element(levels.begin(), levels.begin() + levels.size() / 2, levels.end());
  return levels[levels.size() / 2];
}

class SpeakerCores : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_own_namespace()) GTEST_SKIP() << "needs a network namespace of its own";
    ASSERT_EQ(testing::seed_pair(phone.dir.path(), desktop.dir.path(), ids), "");
    // audio_output (16) both ways, beside the seeded grants, and understood by both peers.
    for (auto* c : {&phone, &desktop})
      ASSERT_EQ(cli(c->dir.db(),
                    "INSERT INTO pairing_capability_grants SELECT device_id, 0, 16 FROM trusted_devices;"
                    "INSERT INTO pairing_capability_grants SELECT device_id, 1, 16 FROM trusted_devices;"
                    "UPDATE trusted_devices SET understood_capabilities = coalesce(understood_capabilities, 0) | 65536;"
                    "SELECT count(*) FROM pairing_capability_grants WHERE capability = 16;"),
                "2\n");
    phone.env.time = &phone_time;
    desktop.env.time = &desktop_time;
    for (auto* c : {&phone, &desktop}) {
      c->start();
      c->host = std::make_shared<FakeSpeakerHost>(c->io.get_executor(), c == &phone);
      if (c == &desktop) c->host->bt = desktop_bt;
      core::install_speaker_host(*c->handle, host_of(*c));
      c->send(core::cmd::Initialize{});
    }
    desktop.send(core::cmd::SetAppForeground{true});
    ASSERT_TRUE(testing::until_established(phone, desktop, std::chrono::seconds(60), 100, std::chrono::milliseconds(5)));
  }
  // The host installed in a core: its fake one unless a case's fixture has another.
  virtual std::shared_ptr<hosts::SpeakerHost> host_of(Core& c) { return c.host; }

  void TearDown() override {
    if (!phone.handle) return;
    testing::shut_down_both(phone, desktop, std::chrono::milliseconds(5));
  }

  // Starts the desktop's speaker on the phone and plays the phone's output until 150 frames
  // arrived; the played blocks' levels come back.
  std::vector<double> start_and_listen() {
    std::vector<double> levels;
    desktop.send(core::cmd::StartSpeaker{ids[0]});
    EXPECT_TRUE(run_both(phone, desktop, 20s, [&] {
      phone.host->play(levels);
      auto v = phone.view();
      return v && v->state.phase == Phase::playing && v->stats.frames >= 150;
    })) << phone.errors() << desktop.errors();
    return levels;
  }

  void both_stopped() {
    ASSERT_TRUE(run_both(phone, desktop, 15s, [&] {
      std::vector<double> ignored;
      phone.host->play(ignored);
      return phone.in(Phase::stopped) && desktop.in(Phase::stopped);
    })) << phone.errors() << desktop.errors();
    EXPECT_TRUE(*desktop.host->captures.at(0)->stopped);
    EXPECT_TRUE(phone.host->outputs.at(0)->closed);
  }

  // Whether a speaker view published after the first `from` events shows `phase`.
  static bool published_since(const Core& c, size_t from, Phase phase) {
    for (size_t i = from; i < c.seen.size(); ++i)
      if (const auto* v = std::get_if<ev::SpeakerChanged>(&c.seen[i]); v && v->view.state.phase == phase) return true;
    return false;
  }

  std::shared_ptr<FakeBluetoothHost> desktop_bt = std::make_shared<FakeBluetoothHost>();
  // Declared before the cores, which refer to them until they are gone.
  testing::ShiftedTime phone_time, desktop_time;
  Core phone, desktop;
  protocol::DeviceId ids[2];
};

TEST_F(SpeakerCores, TheDesktopsSoundPlaysOnThePhoneAndAStopEndsBoth) {
  auto levels = start_and_listen();
  ASSERT_TRUE(phone.in(Phase::playing));
  ASSERT_TRUE(run_both(phone, desktop, 5s, [&] { return desktop.in(Phase::playing); }));
  EXPECT_EQ(desktop.view()->role, core::SpeakerRole::source);
  EXPECT_EQ(phone.view()->role, core::SpeakerRole::speaker);
  EXPECT_EQ(desktop.view()->peer_device_id, ids[0]);
  EXPECT_EQ(phone.view()->peer_device_id, ids[1]);
  // A tone of amplitude A has the level A / sqrt(2).
  EXPECT_NEAR(sounding_level(levels), kAmplitude / std::sqrt(2.0), kAmplitude / std::sqrt(2.0) * 0.03);
  EXPECT_EQ(desktop.host->labels.size(), 1u);

  desktop.send(core::cmd::StopSpeaker{});
  both_stopped();
  EXPECT_EQ(desktop.view()->state.reason, Reason::user);
  EXPECT_EQ(phone.view()->state.reason, Reason::user);
  EXPECT_EQ(phone.errors(), "");
  EXPECT_EQ(desktop.errors(), "");
}

TEST_F(SpeakerCores, ARevokedGrantEndsThePlayedSessionOnly) {
  (void)start_and_listen();
  ASSERT_TRUE(run_both(phone, desktop, 5s, [&] { return desktop.in(Phase::playing); }));
  // The source's side: a revoke of the phone's audio_output there leaves the session running, as
  // does a revoke of another capability on the phone.
  notice_revoked(desktop, ids[0], protocol::Capability::audio_output);
  notice_revoked(phone, ids[1], protocol::Capability::microphone);
  const uint64_t before = phone.view()->stats.frames;
  ASSERT_TRUE(run_both(phone, desktop, 10s, [&] {
    std::vector<double> ignored;
    phone.host->play(ignored);
    return phone.view()->stats.frames >= before + 50;
  }));
  EXPECT_TRUE(phone.in(Phase::playing));
  EXPECT_TRUE(desktop.in(Phase::playing));

  notice_revoked(phone, ids[1], protocol::Capability::audio_output);
  both_stopped();
  EXPECT_EQ(phone.view()->state.reason, Reason::revoked);
  EXPECT_EQ(desktop.view()->state.reason, Reason::revoked);
}

// The phone's connection to the desktop breaks mid-session: the desktop's sender reopens the
// stream within 8 s with the same sealer, and the phone plays on in the same session and output.
TEST_F(SpeakerCores, ABrokenStreamResumes) {
  (void)start_and_listen();
  testing::drop_connection(phone, ids[1]);
  const uint64_t at_break = phone.view()->stats.frames;
  ASSERT_TRUE(run_both(phone, desktop, 10s, [&] {
    std::vector<double> ignored;
    phone.host->play(ignored);
    return phone.view()->stats.frames >= at_break + 100;
  })) << "no resumed stream; frames " << phone.view()->stats.frames << " " << phone.errors() << desktop.errors();
  EXPECT_TRUE(phone.in(Phase::playing));
  EXPECT_TRUE(desktop.in(Phase::playing));
  EXPECT_EQ(phone.host->outputs.size(), 1u);
  EXPECT_FALSE(phone.host->outputs.at(0)->closed);
  EXPECT_EQ(desktop.host->captures.size(), 1u);
}

// The phone core stops running mid-session (its connection stays open, so only the silence of its
// keep-alive bytes tells): the desktop keeps its session while the phone's last answer is less
// than 5 s old and then ends it unavailable, releasing its capture. The desktop's clock is moved
// ahead rather than waited for.
TEST_F(SpeakerCores, AStoppedPhoneEndsTheSourceAfterFiveSecondsWithoutAnswer) {
  (void)start_and_listen();
  ASSERT_TRUE(run_both(phone, desktop, 5s, [&] { return desktop.in(Phase::playing); }));
  desktop_time.jump(2s);
  const size_t from = desktop.seen.size();
  ASSERT_TRUE(testing::run_all({&desktop}, 5s, [&] { return published_since(desktop, from, Phase::playing); },
                               std::chrono::milliseconds(5)));
  EXPECT_FALSE(published_since(desktop, from, Phase::stopped)) << "ended before 5 s";
  desktop_time.jump(4s);
  ASSERT_TRUE(testing::run_all({&desktop}, 15s, [&] { return desktop.in(Phase::stopped); },
                               std::chrono::milliseconds(5)))
      << desktop.errors();
  EXPECT_EQ(desktop.view()->state.reason, Reason::unavailable);
  EXPECT_TRUE(*desktop.host->captures.at(0)->stopped);
}

// The phone's speaker service is switched off and on again while it plays: its stop tells the
// desktop (unavailable), and the new build, which registers the stream protocol again, takes the
// next session's stream.
TEST_F(SpeakerCores, AfterARestartTheNextSessionsStreamIsAccepted) {
  (void)start_and_listen();
  phone.send(core::cmd::SetServiceEnabled{supervisor::ServiceKind::speaker, false});
  both_stopped();
  EXPECT_EQ(phone.view()->state.reason, Reason::unavailable);
  EXPECT_EQ(desktop.view()->state.reason, Reason::unavailable);
  const size_t from = phone.seen.size();
  phone.send(core::cmd::SetServiceEnabled{supervisor::ServiceKind::speaker, true});
  ASSERT_TRUE(run_both(phone, desktop, 10s, [&] {
    return testing::service_running_since(phone, from, supervisor::ServiceKind::speaker);
  }));

  (void)start_and_listen();
  EXPECT_TRUE(phone.in(Phase::playing));
  EXPECT_EQ(phone.host->outputs.size(), 2u);
}

// The latest Bluetooth view the core published of the peer.
std::optional<core::BluetoothSpeakerView> bt_view(const Core& c) {
  auto views = c.all<ev::BluetoothSpeakerChanged>();
  if (views.empty()) return std::nullopt;
  return views.back().view;
}

// The phone (the requester) pairs with the desktop's adapter over the wire: the window opens on
// the desktop, its address and closing time reach the phone, the phone's relayed passkey matches
// the agent's question (accepted, the link stored in the desktop's store, the device trusted,
// "paired" on both), connect brings up the audio profile ("connected"), and revoking the phone's
// grant on the desktop deletes the link and removes the bond ("unpaired" on the phone); paired
// again, the bond goes when the desktop forgets the phone.
TEST_F(SpeakerCores, TheBluetoothLinkPairsConnectsAndIsRevoked) {
  using BtState = protocol::BluetoothSpeakerState;
  phone.send(core::cmd::SetAppForeground{true});
  phone.send(core::cmd::OpenBluetoothSpeaker{ids[1]});
  ASSERT_TRUE(run_both(phone, desktop, 20s, [&] {
    auto v = bt_view(phone);
    return v && v->adapter_address.has_value();
  })) << phone.errors() << desktop.errors();
  auto opened = *bt_view(phone);
  EXPECT_EQ(opened.peer_device_id, ids[1]);
  EXPECT_EQ(opened.state, BtState::unpaired);
  EXPECT_EQ(*opened.adapter_address, "00:1A:7D:DA:71:13");
  ASSERT_TRUE(opened.window_closes_at_ms);
  auto desktop_opened = bt_view(desktop);
  ASSERT_TRUE(desktop_opened);
  EXPECT_EQ(desktop_opened->peer_device_id, ids[0]);
  EXPECT_EQ(desktop_opened->window_closes_at_ms, opened.window_closes_at_ms);
  EXPECT_TRUE(desktop_bt->called("window 120"));

  auto reply = desktop_bt->ask(482913);
  ASSERT_TRUE(reply);
  phone.send(core::cmd::RelayBluetoothPasskey{ids[1], 482913});
  ASSERT_TRUE(run_both(phone, desktop, 20s, [&] {
    auto v = bt_view(phone);
    return v && v->state == BtState::paired;
  })) << phone.errors() << desktop.errors();
  auto answer = reply->try_recv();
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(*answer);
  EXPECT_TRUE(desktop_bt->called("trust DC:A6:32:0B:44:51"));
  EXPECT_EQ(desktop_bt->closed.load(), 1);
  EXPECT_EQ(cli(desktop.dir.db(), "SELECT bt_address FROM bluetooth_speaker_links;"), "DC:A6:32:0B:44:51\n");
  EXPECT_EQ(bt_view(desktop)->state, BtState::paired);

  phone.send(core::cmd::ConnectBluetoothSpeaker{ids[1], true});
  ASSERT_TRUE(run_both(phone, desktop, 20s, [&] {
    auto v = bt_view(phone);
    return v && v->state == BtState::connected;
  })) << phone.errors() << desktop.errors();
  EXPECT_TRUE(desktop_bt->called("profile DC:A6:32:0B:44:51"));
  EXPECT_FALSE(phone.in(Phase::stopped)) << "a connect that took is not refused";

  notice_revoked(desktop, ids[0], protocol::Capability::audio_output);
  ASSERT_TRUE(run_both(phone, desktop, 20s, [&] {
    auto v = bt_view(phone);
    return v && v->state == BtState::unpaired;
  })) << phone.errors() << desktop.errors();
  EXPECT_EQ(desktop_bt->count("remove DC:A6:32:0B:44:51"), 1u);
  EXPECT_EQ(cli(desktop.dir.db(), "SELECT count(*) FROM bluetooth_speaker_links;"), "0\n");

  // Paired again, then the desktop forgets the phone: the kernel hands the stored address to the
  // speaker service, which removes the bond.
  phone.send(core::cmd::OpenBluetoothSpeaker{ids[1]});
  ASSERT_TRUE(run_both(phone, desktop, 20s, [&] {
    auto v = bt_view(phone);
    return v && v->adapter_address.has_value();
  })) << phone.errors() << desktop.errors();
  auto again = desktop_bt->ask(111222);
  ASSERT_TRUE(again);
  phone.send(core::cmd::RelayBluetoothPasskey{ids[1], 111222});
  ASSERT_TRUE(run_both(phone, desktop, 20s, [&] {
    auto v = bt_view(phone);
    return v && v->state == BtState::paired;
  })) << phone.errors() << desktop.errors();
  EXPECT_EQ(cli(desktop.dir.db(), "SELECT count(*) FROM bluetooth_speaker_links;"), "1\n");
  EXPECT_EQ(phone.errors(), "");
  EXPECT_EQ(desktop.errors(), "");
  desktop.send(core::cmd::ForgetDevice{ids[0]});
  ASSERT_TRUE(run_both(phone, desktop, 20s, [&] { return desktop_bt->count("remove DC:A6:32:0B:44:51") == 2; }))
      << desktop.errors();
  EXPECT_EQ(desktop_bt->count("disconnect DC:A6:32:0B:44:51"), 2u);
}

// The desktop's speaker host is the daemon's, on a PulseAudio server of the case's own.
class SpeakerCoresOnPulse : public SpeakerCores {
 protected:
  void SetUp() override {
    if (!in_own_namespace()) GTEST_SKIP() << "needs a network namespace of its own";
    pulse.emplace();
    ASSERT_TRUE(pulse->ready());
    SpeakerCores::SetUp();
  }
  std::shared_ptr<hosts::SpeakerHost> host_of(Core& c) override {
    if (&c == &phone) return c.host;
    return daemon::speaker::PulseSpeakerHost::create(pulse->runtime().string(), pulse->home().string());
  }
  std::optional<pulse_test::Pulse> pulse;
};

// With the speaker started, a 1 kHz tone that a player sends to the desktop's default output
// plays on the phone: the phone's output carries it at the level it was played with (a quarter
// of full scale, so an RMS of 8192 / sqrt(2)) and its frequency.
TEST_F(SpeakerCoresOnPulse, ATonePlayedOnTheDesktopReachesThePhonesOutput) {
  (void)start_and_listen();
  ASSERT_EQ(pulse->default_sink(), daemon::speaker::kSinkName);
  auto tone = pulse_test::sine_file(pulse->root(), 1000, 30, 2, 0.25);
  auto player = pulse->runner()->pacat({"--raw", "--format=s16le", "--rate=48000", "--channels=2", tone});
  ASSERT_TRUE(player);
  // Played at the pace of a sound device: one block every 10 ms.
  std::vector<double> levels;
  std::vector<int16_t> samples;
  const auto began = std::chrono::steady_clock::now();
  size_t played = 0;
  ASSERT_FALSE(run_both(phone, desktop, 3s, [&] {
    for (; played < size_t((std::chrono::steady_clock::now() - began) / 10ms); ++played)
      phone.host->play(levels, &samples);
    return false;
  }));
  const double level = 0.25 * 32767 / std::sqrt(2.0);
  EXPECT_NEAR(sounding_level(levels), level, level * 0.05);
  // The left channel of the last second (sox estimates the frequency of one channel only).
  ASSERT_GT(samples.size(), 2u * 48'000);
  std::vector<int16_t> left;
  for (size_t i = samples.size() - 2 * 48'000; i < samples.size(); i += 2) left.push_back(samples[i]);
  auto stat = pulse_test::sox_stat(pulse->root(), left, 1);
  EXPECT_NEAR(stat["Rough frequency"], 1000, 20);
  EXPECT_TRUE(desktop.in(Phase::playing));
  EXPECT_EQ(desktop.errors(), "");
}

}  // namespace
}  // namespace korvane::kernel
