// The virtual microphone against a real PulseAudio server: a sine written into the jitter
// buffer is recorded from "korvane_microphone"; closing, releasing, a missing pacat and a killed
// daemon all leave the user's default source and its streams as they were.
#include <korvane/daemon/microphone.hpp>

#include "feeder.hpp"
#include "pulse.hpp"

#include <sys/prctl.h>

using namespace std::chrono_literals;
namespace mic = korvane::daemon::microphone;
namespace st = korvane::daemon::sound_tools;
namespace fs = std::filesystem;
using korvane::audio::SharedJitterBuffer;
using pulse_test::Feeder;
using pulse_test::Pulse;

namespace {

// The names of this process's threads.
std::string shell_tid_names() {
  std::string out;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "comm");
    std::string name;
    std::getline(in, name);
    out += name + "\n";
  }
  return out;
}

class MicrophonePulse : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pulse.ready());
    saved = std::string(st::trim(pulse.pactl({"get-default-source"})));
    ASSERT_EQ(saved, "user_sink.monitor");
  }
  std::string state_file() const { return (pulse.root() / "state" / "korvane" / "microphone-default-source").string(); }
  mic::PulseMicrophoneHost host(std::shared_ptr<const st::CommandRunner> runner = nullptr) {
    return mic::PulseMicrophoneHost(runner ? runner : pulse.runner(), state_file());
  }
  std::shared_ptr<SharedJitterBuffer> buffer() {
    return std::make_shared<SharedJitterBuffer>(korvane::audio::kMicrophoneJitter, false);
  }
  // What a daemon killed during a feed leaves: the state file and both modules.
  bool leave_a_killed_feed() {
    if (!st::write_state_file(state_file(), saved)) return false;
    pulse.pactl({"load-module", "module-null-sink", std::string("sink_name=") + mic::kFeedSink, "channels=1"});
    pulse.pactl({"load-module", "module-remap-source", std::string("master=") + mic::kFeedMonitor,
                 std::string("source_name=") + mic::kSource});
    return true;
  }
  // The first line of the state file.
  std::string saved_in_file() const {
    std::ifstream in(state_file());
    std::string content;
    std::getline(in, content);
    return content;
  }
  void expect_restored() {
    EXPECT_EQ(st::trim(pulse.pactl({"get-default-source"})), saved);
    auto modules = pulse.pactl({"list", "short", "modules"});
    EXPECT_EQ(modules.find("korvane_mic_feed"), std::string::npos) << modules;
    EXPECT_EQ(modules.find("korvane_microphone"), std::string::npos) << modules;
    EXPECT_FALSE(fs::exists(state_file()));
  }
  Pulse pulse;
  std::string saved;
};

}  // namespace

TEST(Microphone, ThreadName) { EXPECT_EQ(mic::thread_name(), "korvane-microphone"); }

TEST_F(MicrophonePulse, ASineInTheBufferIsRecordedFromTheMicrophoneAndCloseRestores) {
  // A call recording from the user's source, to be moved over and back.
  auto call = pulse.runner()->parec({"-d", saved, "--raw", "--format=s16le", "--rate=48000", "--channels=1"});
  ASSERT_TRUE(call);
  std::string call_output;
  for (int i = 0; i < 100; ++i) {
    auto outs = st::list_entries_in(pulse.pactl({"list", "short", "source-outputs"}),
                                    st::find_index_in(pulse.pactl({"list", "short", "sources"}), saved).value_or("x"));
    if (!outs.empty()) {
      call_output = outs[0].index;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(call_output.empty());

  auto h = host();
  EXPECT_EQ(h.availability(), 0);
  auto b = buffer();
  Feeder feeder(b, 440, 0.5);
  auto feed = h.open_feed(b, "phone");
  ASSERT_TRUE(feed) << feed.error().text;
  EXPECT_EQ(st::trim(pulse.pactl({"get-default-source"})), mic::kSource);
  EXPECT_EQ(pulse.default_sink(), "user_sink");  // the user's playback stays where it was
  EXPECT_EQ(saved_in_file(), saved);
  auto mic_index = st::find_index_in(pulse.pactl({"list", "short", "sources"}), mic::kSource);
  ASSERT_TRUE(mic_index);
  auto on_mic = st::list_entries_in(pulse.pactl({"list", "short", "source-outputs"}), *mic_index);
  ASSERT_EQ(on_mic.size(), 1u);
  EXPECT_EQ(on_mic[0].index, call_output);
  // The pump thread carries its name.
  EXPECT_NE(shell_tid_names().find("korvane-microph"), std::string::npos);

  EXPECT_EQ(pulse_test::shown_description(*pulse.runner(), "sources", mic::kSource), "KorVane Microphone");
  EXPECT_EQ(pulse_test::shown_description(*pulse.runner(), "sinks", mic::kFeedSink), "KorVane microphone feed");

  // The level fed, half of full scale, in a mono and a stereo recorder alike.
  for (const auto& heard : pulse_test::record_mono_and_stereo(*pulse.runner(), mic::kSource, 3500ms)) {
    EXPECT_NEAR(heard.hz, 440, 5) << heard.channels << " channels, channel " << heard.channel;
    EXPECT_NEAR(heard.peak, 16384, 1200) << heard.channels << " channels, channel " << heard.channel;
  }

  (*feed)->close_feed();
  expect_restored();
  auto user_index = st::find_index_in(pulse.pactl({"list", "short", "sources"}), saved);
  auto back = st::list_entries_in(pulse.pactl({"list", "short", "source-outputs"}), user_index.value_or("x"));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].index, call_output);
  EXPECT_EQ(shell_tid_names().find("korvane-microph"), std::string::npos);  // joined
}

TEST_F(MicrophonePulse, ReleaseWithoutCloseAndAMissingPacatRestoreEverything) {
  auto h = host();
  {
    auto feed = h.open_feed(buffer(), "phone");
    ASSERT_TRUE(feed);
  }
  expect_restored();

  pulse_test::fs::path dir = pulse.root() / "only-pactl";
  fs::create_directories(dir);
  fs::create_symlink("/usr/bin/pactl", dir / "pactl");
  auto only_pactl = std::make_shared<st::SystemRunner>(pulse.runtime().string(), pulse.home().string(),
                                                       std::vector<std::string>{dir.string()});
  auto h2 = host(only_pactl);
  EXPECT_EQ(h2.availability(), 1);
  auto failed = h2.open_feed(buffer(), "phone");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, 3u);
  expect_restored();

  auto none = std::make_shared<st::SystemRunner>(pulse.runtime().string(), pulse.home().string(),
                                                 std::vector<std::string>{"/nonexistent"});
  auto missing = host(none).open_feed(buffer(), "phone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, 1u);
}

TEST_F(MicrophonePulse, ASessionOfAKilledDaemonIsUndoneByTheNextStart) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    auto feed = host().open_feed(buffer(), "phone");
    char c = feed ? '1' : '0';
    (void)!write(ready[1], &c, 1);
    pause();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, '1');
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(st::trim(pulse.pactl({"get-default-source"})), mic::kSource);
  host().default_source_state();
  expect_restored();
}

// Over a server that answers late, never, or refuses to change the default, the repair and a
// feed's close keep the state file until the user's source is the default again and both modules
// are gone; a feed's start meanwhile is refused rather than record a stand-in as the user's
// default, and once the server answers, the next repair (at a daemon start or a feed's start) puts
// everything back. A close over a server answering just under each call's limit, with recordings
// to move, ends within its budget with everything back.
TEST_F(MicrophonePulse, TheStateFileStaysUntilTheUsersSourceIsBack) {
  pulse_test::Pace pace(pulse);
  // Two recordings from the user's source, their output never read.
  std::vector<korvane::daemon::process::Child> calls;
  for (int i = 0; i < 2; ++i) {
    auto p = pulse.runner()->parec({"-d", saved, "--raw", "--format=s16le", "--rate=48000", "--channels=1"});
    ASSERT_TRUE(p);
    calls.push_back(std::move(*p));
  }
  const auto outputs_of = [&](const std::string& source) {
    auto index = st::find_index_in(pulse.pactl({"list", "short", "sources"}), source);
    return index ? st::list_entries_in(pulse.pactl({"list", "short", "source-outputs"}), *index).size() : 0u;
  };
  ASSERT_TRUE(pulse_test::eventually([&] { return outputs_of(saved) == 2; }));
  struct Case {
    const char* name;
    bool session;  // a feed's close over the server; else the repair after a killed daemon's feed
    const char* server;
    bool kept;
    // A feed's start over the same server is refused. Over one that refuses to change the default,
    // the server has made a source of its own choice the default once ours went: that is no pick
    // of the user's, so the repair still has the user's source to put back.
    bool refused_again;
    bool next_session;  // once the server answers, a feed's start repairs; else a daemon's start
  };
  const Case cases[] = {
      {"a repair over a server answering in 3 s", false, "3", true, true, false},
      {"a repair over a server that never answers", false, "hang", true, true, true},
      {"a repair over a server that refuses to change the default", false, "refuse", true, true, true},
      {"a close over a server answering in 1.8 s, just under the limit", true, "1.8", false, false, false},
      {"a close over a server that never answers", true, "hang", true, true, false},
      {"a close over a server that refuses to change the default", true, "refuse", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pace.set("0");
    auto h = host(pace.runner());
    std::shared_ptr<korvane::hosts::MicrophoneFeed> feed;
    if (c.session) {
      auto opened = h.open_feed(buffer(), "phone");
      ASSERT_TRUE(opened) << opened.error().text;
      feed = *opened;
    } else {
      ASSERT_TRUE(leave_a_killed_feed());
    }
    // Recordings the user moved onto the virtual source stay there when the default changes: the
    // close or the repair has them to move.
    pulse.pactl({"set-default-source", saved});
    auto index = st::find_index_in(pulse.pactl({"list", "short", "sources"}), saved).value_or("x");
    for (const auto& e : st::list_entries_in(pulse.pactl({"list", "short", "source-outputs"}), index))
      pulse.pactl({"move-source-output", e.index, mic::kSource});
    pulse.pactl({"set-default-source", mic::kSource});
    ASSERT_EQ(st::trim(pulse.pactl({"get-default-source"})), mic::kSource);
    ASSERT_EQ(outputs_of(mic::kSource), 2u);
    pace.set(c.server);
    const auto t = std::chrono::steady_clock::now();
    if (feed) {
      feed->close_feed();
    } else {
      EXPECT_FALSE(h.default_source_state());
    }
    const auto took = std::chrono::steady_clock::now() - t;
    std::cerr << c.name << ": " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    EXPECT_LT(took, st::kStopToolBudget + 500ms);
    if (c.kept) {
      EXPECT_EQ(saved_in_file(), saved);
      if (c.refused_again) {
        EXPECT_FALSE(h.open_feed(buffer(), "phone"));
        EXPECT_TRUE(fs::exists(state_file()));
      }
      pace.set("0");
      if (c.next_session) {
        auto next = h.open_feed(buffer(), "phone");
        ASSERT_TRUE(next) << next.error().text;
        EXPECT_EQ(saved_in_file(), saved);
        (*next)->close_feed();
      } else {
        EXPECT_TRUE(h.default_source_state());
      }
    }
    expect_restored();
    EXPECT_TRUE(pulse_test::eventually([&] { return outputs_of(saved) == 2; }));
  }
}

// A source the user picks while a feed's undoing is pending stays the default: after a close over
// a server answering later than each call's limit (the state file kept, the virtual source still
// the default), at the repair of the daemon's next start; after a killed daemon's feed, at the
// repair that starts the next feed; and during a feed, at its close. The next feed records and
// puts back that one.
TEST_F(MicrophonePulse, ASourceTheUserPickedMeanwhileStaysTheDefault) {
  pulse_test::Pace pace(pulse);
  pulse.pactl({"load-module", "module-null-sink", "sink_name=headset"});
  const std::string headset = "headset.monitor";
  enum class Pending { late_close, killed_daemon, feed };
  struct Case {
    const char* name;
    Pending pending;
    bool daemon_start;  // the repair of a daemon's start; else the one a feed's start runs
  };
  const Case cases[] = {
      {"a close over a server answering in 3 s, then a daemon's start", Pending::late_close, true},
      {"a killed daemon's feed, then a feed's start", Pending::killed_daemon, false},
      {"a pick during a feed, then its close", Pending::feed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pulse.pactl({"set-default-source", saved});
    pace.set("0");
    auto h = host(pace.runner());
    std::shared_ptr<korvane::hosts::MicrophoneFeed> feed;
    if (c.pending == Pending::killed_daemon) {
      ASSERT_TRUE(leave_a_killed_feed());
      pulse.pactl({"set-default-source", mic::kSource});
    } else {
      auto opened = h.open_feed(buffer(), "phone");
      ASSERT_TRUE(opened) << opened.error().text;
      feed = *opened;
    }
    ASSERT_EQ(st::trim(pulse.pactl({"get-default-source"})), mic::kSource);
    if (c.pending == Pending::late_close) {
      pace.set("3");
      feed->close_feed();
      pace.set("0");
      ASSERT_EQ(saved_in_file(), saved);
      ASSERT_EQ(st::trim(pulse.pactl({"get-default-source"})), mic::kSource);
    }
    // The user picks the headset.
    pulse.pactl({"set-default-source", headset});
    if (c.pending == Pending::feed) {
      feed->close_feed();
    } else if (c.daemon_start) {
      EXPECT_TRUE(h.default_source_state());
    } else {
      auto next = h.open_feed(buffer(), "phone");
      ASSERT_TRUE(next) << next.error().text;
      EXPECT_EQ(saved_in_file(), headset);
      (*next)->close_feed();
    }
    EXPECT_EQ(st::trim(pulse.pactl({"get-default-source"})), headset);
    auto modules = pulse.pactl({"list", "short", "modules"});
    EXPECT_EQ(modules.find("korvane_microphone"), std::string::npos) << modules;
    EXPECT_FALSE(fs::exists(state_file()));
    // The next feed records the headset and puts it back.
    auto after = h.open_feed(buffer(), "phone");
    ASSERT_TRUE(after) << after.error().text;
    EXPECT_EQ(saved_in_file(), headset);
    (*after)->close_feed();
    EXPECT_EQ(st::trim(pulse.pactl({"get-default-source"})), headset);
    EXPECT_FALSE(fs::exists(state_file()));
  }
}

// The virtual source goes while a feed runs, and the server picks a default source of its own
// ("webcam_mic"): the sound server restarts (it comes back without the feed sink and the source,
// and sinks the user plugs in then take the two modules' old indexes), or the source's module is
// unloaded and the feed sink stays. The feed's close, or the repair after a killed daemon's feed,
// makes the user's source the default again, unloads the feed sink where it stayed and leaves the
// new sinks loaded; the next feed records the user's source.
TEST_F(MicrophonePulse, OnceTheVirtualSourceWentTheUsersSourceComesBackAndModulesAtItsOldIndexesStay) {
  enum class Away { restart, unloaded };
  struct Case {
    const char* name;
    Away away;
    bool killed;  // the daemon was killed, and the next feed's start repairs; else the close
  };
  const Case cases[] = {
      {"a restart, then the feed's close", Away::restart, false},
      {"a killed daemon's feed, a restart, then a feed's start", Away::restart, true},
      {"the source's module unloaded, then the feed's close", Away::unloaded, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool restart = c.away == Away::restart;
    auto h = host();
    std::shared_ptr<korvane::hosts::MicrophoneFeed> feed;
    if (c.killed) {
      ASSERT_TRUE(leave_a_killed_feed());
      pulse.pactl({"set-default-source", mic::kSource});
    } else {
      auto opened = h.open_feed(buffer(), "phone");
      ASSERT_TRUE(opened) << opened.error().text;
      feed = *opened;
    }
    ASSERT_EQ(pulse.default_source(), mic::kSource);
    // The remap source's module, then the feed sink's.
    auto ours = st::find_modules_in(pulse.pactl({"list", "short", "modules"}),
                                    {{"module-remap-source", std::string("source_name=") + mic::kSource},
                                     {"module-null-sink", std::string("sink_name=") + mic::kFeedSink}});
    ASSERT_EQ(ours.size(), 2u);
    if (restart) {
      pulse.restart();
      ASSERT_TRUE(pulse.ready());
    } else {
      pulse.pactl({"unload-module", ours[0]});
    }
    ASSERT_EQ(pulse.default_source(), "webcam_mic");
    if (restart) {
      // The feed sink was loaded first.
      ASSERT_TRUE(pulse.load_sink_at(ours[1], "usb_headset"));
      ASSERT_TRUE(pulse.load_sink_at(ours[0], "bt_headset"));
    } else {
      ASSERT_NE(pulse.sink_index(mic::kFeedSink), "");
    }
    if (feed) {
      feed->close_feed();
    } else {
      auto next = h.open_feed(buffer(), "phone");
      ASSERT_TRUE(next) << next.error().text;
      EXPECT_EQ(saved_in_file(), saved);
      (*next)->close_feed();
    }
    EXPECT_TRUE(h.default_source_state());
    EXPECT_EQ(pulse.default_source(), saved);
    if (restart) {
      EXPECT_NE(pulse.sink_index("usb_headset"), "");
      EXPECT_NE(pulse.sink_index("bt_headset"), "");
    }
    expect_restored();
    auto after = h.open_feed(buffer(), "phone");
    ASSERT_TRUE(after) << after.error().text;
    EXPECT_EQ(saved_in_file(), saved);
    (*after)->close_feed();
    expect_restored();
    if (restart) {
      EXPECT_NE(pulse.sink_index("usb_headset"), "");
      EXPECT_NE(pulse.sink_index("bt_headset"), "");
    }
  }
}
