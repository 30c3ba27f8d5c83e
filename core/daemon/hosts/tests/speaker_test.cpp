// The sound tool runner, the pactl table readers and the virtual speaker, the latter against a
// real PulseAudio server of the test's own.
#include <korvane/daemon/speaker.hpp>

#include "process_state.hpp"
#include "pulse.hpp"

#include <sys/stat.h>

using namespace std::chrono_literals;
namespace sp = korvane::daemon::speaker;
namespace st = korvane::daemon::sound_tools;
namespace fs = std::filesystem;
using pulse_test::Pulse;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_script(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
}

struct TempDir {
  TempDir() {
    path = fs::temp_directory_path() / ("korvane-sound-" + std::to_string(getpid()) + "-" + std::to_string(++n()));
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  static int& n() {
    static int v = 0;
    return v;
  }
  fs::path path;
};

std::vector<int16_t> samples_of(const std::vector<base::Bytes>& chunks) {
  std::vector<int16_t> out;
  for (const auto& c : chunks) {
    for (size_t i = 0; i + 1 < c.size(); i += 2) out.push_back(static_cast<int16_t>(c[i] | (c[i + 1] << 8)));
  }
  return out;
}

std::string shell_out(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Whether the process is gone, or only a zombie, within `limit`.
bool process_ended(const std::string& pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (hosts_test::process_ended(pid)) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace

TEST(SoundTools, TableReaders) {
  const std::string sinks = "x12\tkorvane_speaker\tmodule-null-sink.c\ts16le 2ch 48000Hz\tIDLE\n"
                            "12\tkorvane_speaker\tmodule-null-sink.c\ts16le 2ch 48000Hz\tIDLE\r\n"
                            "no tabs at all\n"
                            "13\tuser_sink";
  EXPECT_EQ(st::find_index_in(sinks, "korvane_speaker"), std::optional<std::string>("12"));
  EXPECT_EQ(st::find_index_in(sinks, "user_sink"), std::optional<std::string>("13"));
  EXPECT_EQ(st::find_index_in(sinks, "korvane"), std::nullopt);

  const std::string inputs = "7\t12\t3\tprotocol-native.c\ts16le 2ch 44100Hz\n"
                             "8\t12\n"
                             "9\t120\t3\tprotocol-native.c\n"
                             "10\t12\t\tmodule-loopback.c\n";
  EXPECT_EQ(st::list_entries_in(inputs, "12"),
            (std::vector<st::ListEntry>{{"7", "protocol-native.c"}, {"8", ""}, {"10", "module-loopback.c"}}));

  const std::string modules = "30\tmodule-null-sink\tsink_name=korvane_speaker sink_properties=device.description='A\\ b'\n"
                              "31\tmodule-null-sink\tsink_name=korvane_speaker2\n"
                              "32\tmodule-remap-source\tmaster=x source_name=korvane_microphone\n"
                              "33\tmodule-null-sink\n"
                              "34\tmodule-null-sink\tsink_name=korvane_mic_feed\n";
  EXPECT_EQ(st::find_modules_in(modules, {{"module-remap-source", "source_name=korvane_microphone"},
                                          {"module-null-sink", "sink_name=korvane_mic_feed"},
                                          {"module-null-sink", "sink_name=korvane_speaker"}}),
            (std::vector<std::string>{"32", "34", "30"}));

  EXPECT_EQ(st::module_id(std::string("123456789\n")), std::optional<std::string>("123456789"));
  EXPECT_EQ(st::module_id(std::string("12345678901\n")), std::nullopt);
  EXPECT_EQ(st::module_id(std::string("")), std::nullopt);
  EXPECT_EQ(st::module_id(base::unexpected(st::ToolError::failed)), std::nullopt);

  const std::pair<std::string, std::optional<std::string>> names[] = {
      {"  alsa_output.pci-0000_00_1f.3.analog-stereo\n", "alsa_output.pci-0000_00_1f.3.analog-stereo"},
      {"bluez:AA_BB", "bluez:AA_BB"}, {"-x", std::nullopt}, {"a b", std::nullopt}, {"", std::nullopt},
      {std::string(256, 'a'), std::string(256, 'a')}, {std::string(257, 'a'), std::nullopt}, {"sink$", std::nullopt},
  };
  for (const auto& [in, out] : names) EXPECT_EQ(st::device_name(in), out) << in;
}

TEST(SoundTools, StateFiles) {
  TempDir dir;
  const std::string path = (dir.path / "deep" / "korvane" / "state").string();
  ASSERT_TRUE(st::write_state_file(path, "user_sink"));
  struct stat s {};
  ASSERT_EQ(::stat(path.c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(path), "user_sink");
  EXPECT_EQ(st::read_saved_name(path, "korvane_speaker"), std::optional<std::string>("user_sink"));
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"user_sink\n", "user_sink"}, {"-user", std::nullopt}, {std::string(300, 'a'), std::nullopt},
      {"korvane_speaker", std::nullopt}, {"\xff\xfe", std::nullopt}, {"a b", std::nullopt},
  };
  for (const auto& [content, out] : cases) {
    std::ofstream(path, std::ios::trunc | std::ios::binary) << content;
    EXPECT_EQ(st::read_saved_name(path, "korvane_speaker"), out) << content;
  }
  EXPECT_EQ(st::read_saved_name((dir.path / "missing").string(), "x"), std::nullopt);
  EXPECT_FALSE(st::write_state_file(std::string("/tmp/a\0b", 8), "x"));
  EXPECT_FALSE(st::write_state_file("/proc/korvane/x", "x"));
}

TEST(SoundTools, RunnerLooksInItsFoldersAndSetsExactlyThreeVariables) {
  TempDir dir;
  fs::create_directories(dir.path / "a" / "pactl");  // a folder of that name does not count
  fs::create_directories(dir.path / "b");
  write_script(dir.path / "b" / "pactl", "tr '\\0' '\\n' < /proc/$$/environ\nprintf '%s|' \"$@\"");
  setenv("KORVANE_SOUND_TEST", "1", 1);
  st::SystemRunner runner("/run/user/7", "/home/u", {(dir.path / "a").string(), (dir.path / "b").string()});
  auto out = runner.pactl({"list", "short"});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "XDG_RUNTIME_DIR=/run/user/7\nHOME=/home/u\nLANG=C.UTF-8\nlist|short|");
  EXPECT_FALSE(runner.locate({"pactl", "pacat"}));
  EXPECT_TRUE(runner.locate({"pactl"}));

  write_script(dir.path / "b" / "pactl", "echo out; exit 3");
  EXPECT_EQ(runner.pactl({}).error(), st::ToolError::failed);
  write_script(dir.path / "b" / "pactl", "printf '\\377'");
  EXPECT_EQ(runner.pactl({}).error(), st::ToolError::failed);
  st::SystemRunner empty("/r", "/h", {(dir.path / "a").string()});
  EXPECT_EQ(empty.pactl({}).error(), st::ToolError::unavailable);
  EXPECT_EQ(empty.parec({}).error(), st::ToolError::unavailable);
  EXPECT_EQ(empty.pacat({}).error(), st::ToolError::unavailable);
}

// A runner given a time limit kills a pactl still running when it is spent, whether it keeps its
// output open or has closed it, and with it every process it started in the meantime; one that
// answers in time is left alone.
TEST(SoundTools, ARunnerWithATimeLimitKillsAPactlThatOutlivesIt) {
  TempDir dir;
  const fs::path pid_file = dir.path / "pids";
  const std::string record = " echo $! >> " + pid_file.string() + ";";
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> out;
  };
  const std::vector<Case> cases = {
      {"holds its output open", "exec sleep 30", std::nullopt},
      {"has closed its output", "exec sleep 30 >&-", std::nullopt},
      {"started a child that holds the output, then ends", "sleep 31 &" + record + " echo started; sleep 32",
       std::nullopt},
      {"started a child without the output, then hangs", "sleep 31 >&- &" + record + " exec sleep 30 >&-",
       std::nullopt},
      {"answers in time", "echo 'Mute: yes'", std::string("Mute: yes\n")},
  };
  st::SystemRunner runner("/r", "/h", {dir.path.string()}, 300ms);
  for (const auto& c : cases) {
    fs::remove(pid_file);
    write_script(dir.path / "pactl", "echo $$ >> " + pid_file.string() + "\n" + c.body);
    const auto t = std::chrono::steady_clock::now();
    auto out = runner.pactl({"get-sink-mute", "@DEFAULT_SINK@"});
    const auto took = std::chrono::steady_clock::now() - t;
    EXPECT_LT(took, 1s) << c.name;
    if (c.out) {
      EXPECT_EQ(out.value_or("?"), *c.out) << c.name;
    } else {
      EXPECT_GE(took, 300ms) << c.name;
      EXPECT_EQ(out.error(), st::ToolError::failed) << c.name;
    }
    std::istringstream pids(read_file(pid_file));
    for (std::string pid; pids >> pid;) EXPECT_TRUE(process_ended(pid, 2s)) << c.name << ": " << pid << " left running";
  }
}

TEST(Speaker, DescriptionsAndSilence) {
  const std::pair<std::string, std::string> descriptions[] = {
      {"Office phone 2", "Office phone 2"},
      {"\xf0\x9f\x93\xb1\xf0\x9f\x8e\xb5", "phone"},
      {std::string(60, 'x'), std::string(40, 'x')},
      {"  Ann's  phone  ", "Anns  phone"},
      {"a'b\\c;d", "abcd"},
  };
  for (const auto& [in, out] : descriptions) EXPECT_EQ(sp::description(in), out) << in;

  struct Case {
    const char* mute;
    std::optional<std::string> volume;
    uint8_t expected;
  };
  const Case cases[] = {
      {"Mute: yes\n", std::nullopt, 1},
      {"Mute: no\n", "Volume: front-left: 0 /   0% / -inf dB,   front-right: 1311 /   2% / -101.7 dB\n", 1},
      {"Mute: no\n", "Volume: front-left: 0 /   0% / -inf dB,   front-right: 1966 /   3% / -91.2 dB\n", 0},
      {"Mute: no\n", "Volume: front-left: 65536 / +100% / 0.00 dB\n        balance 0.00\n", 0},
      {"Mute: no\n", "Volume: mono: 0 / 0%\n100%\n", 1},  // only the first line counts
      {"Mute: no\n", "Volume: mono: 0 / x5% / +% -% %\n", 2},  // no qualifying token: unknown
      {"Mute: no\n", std::nullopt, 2},
      {"Mute: maybe\n", std::nullopt, 2},
      {"Muted: yes\n", std::nullopt, 2},
      {"", std::nullopt, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(sp::silence_from(c.mute, c.volume), c.expected) << c.mute << c.volume.value_or("");
}

class SpeakerPulse : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(pulse.ready()); }
  sp::PulseSpeakerHost host(std::shared_ptr<const st::CommandRunner> runner = nullptr) {
    return sp::PulseSpeakerHost(runner ? runner : pulse.runner(),
                                (pulse.runtime() / "korvane" / "speaker-default-sink").string());
  }
  std::string state_file() const { return (pulse.runtime() / "korvane" / "speaker-default-sink").string(); }
  // Two streams on the user's sink, their players fed nothing.
  void start_idle_players(std::vector<korvane::daemon::process::Child>& players) {
    for (int i = 0; i < 2; ++i) {
      auto p = pulse.runner()->pacat({"-d", "user_sink", "--raw", "--format=s16le", "--rate=48000", "--channels=2"});
      ASSERT_TRUE(p);
      players.push_back(std::move(*p));
    }
    ASSERT_TRUE(pulse_test::eventually([&] { return pulse.inputs_of("user_sink").size() == 2; }));
  }
  // What a daemon killed during a session leaves: the state file and the virtual sink.
  bool leave_a_killed_session() {
    if (!st::write_state_file(state_file(), "user_sink")) return false;
    pulse.pactl({"load-module", "module-null-sink", std::string("sink_name=") + sp::kSinkName});
    return true;
  }
  void expect_restored() {
    EXPECT_EQ(pulse.default_sink(), "user_sink");
    EXPECT_EQ(pulse.sink_index(sp::kSinkName), "");
    EXPECT_FALSE(fs::exists(state_file()));
  }
  Pulse pulse;
};

TEST_F(SpeakerPulse, CaptureRecordsTheMovedStreamsAndStopPutsThemBack) {
  // A tone playing on the user's sink, and a loopback stream that must stay there.
  auto tone = pulse_test::sine_file(pulse.root(), 1000, 30, 2, 0.5);
  auto player = pulse.runner()->pacat({"-d", "user_sink", "--raw", "--format=s16le", "--rate=48000", "--channels=2", tone});
  ASSERT_TRUE(player);
  pulse.pactl({"load-module", "module-null-sink", "sink_name=other_sink"});
  pulse.pactl({"load-module", "module-loopback", "source=other_sink.monitor", "sink=user_sink",
               "sink_dont_move=true"});  // else it follows the default on its own
  std::vector<st::ListEntry> before;
  for (int i = 0; i < 100 && before.size() < 2; ++i) {
    before = pulse.inputs_of("user_sink");
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(before.size(), 2u);

  auto h = host();
  auto [tx, rx] = async::mpsc::channel<base::Bytes>(16);
  auto capture = h.open_capture("Office phone 2", std::move(tx));
  ASSERT_TRUE(capture) << capture.error().text;
  EXPECT_EQ(pulse.default_sink(), sp::kSinkName);
  EXPECT_EQ(read_file(state_file()), "user_sink");
  EXPECT_EQ(pulse_test::shown_description(*pulse.runner(), "sinks", sp::kSinkName), "KorVane: Office phone 2");
  for (const auto& e : before) {
    EXPECT_EQ(pulse.sink_of_input(e.index),
              e.driver == "module-loopback.c" ? pulse.sink_index("user_sink") : pulse.sink_index(sp::kSinkName))
        << e.driver;
  }
  std::vector<base::Bytes> chunks;
  auto until = std::chrono::steady_clock::now() + 3500ms;  // parec takes a moment to start
  while (std::chrono::steady_clock::now() < until) {
    auto c = rx.blocking_recv_for(100ms);
    if (c) chunks.push_back(std::move(*c));
  }
  ASSERT_GT(chunks.size(), 50u) << static_cast<int>(rx.blocking_recv_for(10ms).error()) << " "
                                << shell_out("pgrep -a parec; pgrep -a pacat");
  for (const auto& c : chunks) EXPECT_EQ(c.size(), sp::kChunkBytes);
  std::vector<base::Bytes> tail(chunks.end() - 50, chunks.end());
  auto [hz, peak] = pulse_test::frequency_and_peak(samples_of(tail), 2);
  EXPECT_NEAR(hz, 1000, 10);
  EXPECT_GT(peak, 8000);

  (*capture)->stop_capture();
  expect_restored();
  for (const auto& e : before) EXPECT_EQ(pulse.sink_of_input(e.index), pulse.sink_index("user_sink"));
  // The pump ended with parec and let its sender go.
  for (int i = 0; i < 50; ++i) {
    auto r = rx.blocking_recv_for(100ms);
    if (!r && r.error() == async::ChannelError::Closed) break;
  }
  EXPECT_EQ(rx.blocking_recv_for(10ms).error(), async::ChannelError::Closed);
  // Stopping twice (here by the release) does nothing more.
  pulse.pactl({"set-default-sink", "other_sink"});
  capture->reset();
  EXPECT_EQ(pulse.default_sink(), "other_sink");
}

TEST_F(SpeakerPulse, ReleaseWithoutStopAndMissingToolsRestoreEverything) {
  auto h = host();
  {
    auto [tx, rx] = async::mpsc::channel<base::Bytes>(16);
    auto capture = h.open_capture("x", std::move(tx));
    ASSERT_TRUE(capture);
    EXPECT_EQ(pulse.default_sink(), sp::kSinkName);
  }
  expect_restored();

  // pactl there, parec missing: the module was loaded, then everything is undone.
  TempDir dir;
  fs::create_symlink("/usr/bin/pactl", dir.path / "pactl");
  auto only_pactl = std::make_shared<st::SystemRunner>(pulse.runtime().string(), pulse.home().string(),
                                                       std::vector<std::string>{dir.path.string()});
  auto h2 = host(only_pactl);
  auto [tx, rx] = async::mpsc::channel<base::Bytes>(16);
  auto failed = h2.open_capture("x", tx);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, 1u);
  expect_restored();

  auto none = std::make_shared<st::SystemRunner>(pulse.runtime().string(), pulse.home().string(),
                                                 std::vector<std::string>{"/nonexistent"});
  auto h3 = host(none);
  auto missing = h3.open_capture("x", tx);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, 0u);

}

TEST_F(SpeakerPulse, ASessionOfAKilledDaemonIsUndoneByTheNextStart) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    auto h = host();
    auto [tx, rx] = async::mpsc::channel<base::Bytes>(16);
    auto capture = h.open_capture("x", std::move(tx));
    char c = capture ? '1' : '0';
    (void)!write(ready[1], &c, 1);
    pause();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, '1');
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(pulse.default_sink(), sp::kSinkName);
  EXPECT_TRUE(fs::exists(state_file()));
  host().default_sink_state();
  expect_restored();
  // With nothing left over, the restore changes nothing (the file of another run stays).
  std::ofstream(state_file()) << "korvane_speaker";
  host().default_sink_state();
  EXPECT_TRUE(fs::exists(state_file()));
}

// Over a server that answers late, never, or refuses to change the default, the repair and a
// session's stop keep the state file until the user's sink is the default again (or another sink
// than the virtual one is) and the virtual sink is gone; a session start meanwhile is refused rather than record a stand-in as the user's
// default, and once the server answers, the next repair (at a daemon start or a session's start)
// puts everything back. A stop over a server answering just under each call's limit, with streams
// to move, ends within its budget with everything back.
TEST_F(SpeakerPulse, TheStateFileStaysUntilTheUsersSinkIsBack) {
  pulse_test::Pace pace(pulse);
  std::vector<korvane::daemon::process::Child> players;
  start_idle_players(players);
  if (HasFatalFailure()) return;
  struct Case {
    const char* name;
    bool session;  // a session's stop over the server; else the repair after a killed daemon's session
    const char* server;
    bool kept;
    // A session's start over the same server is refused. Over one that refuses to change the
    // default, the server has made a sink of its own choice the default once ours went: that is no
    // pick of the user's, so the repair still has the user's sink to put back.
    bool refused_again;
    bool next_session;  // once the server answers, a session's start repairs; else a daemon's start
  };
  const Case cases[] = {
      {"a repair over a server answering in 3 s", false, "3", true, true, false},
      {"a repair over a server that never answers", false, "hang", true, true, true},
      {"a repair over a server that refuses to change the default", false, "refuse", true, true, true},
      {"a stop over a server answering in 1.8 s, just under the limit", true, "1.8", false, false, false},
      {"a stop over a server that never answers", true, "hang", true, true, false},
      {"a stop over a server that refuses to change the default", true, "refuse", true, true, true},
  };
  auto [tx, rx] = async::mpsc::channel<base::Bytes>(16);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pace.set("0");
    auto h = host(pace.runner());
    std::shared_ptr<korvane::hosts::SpeakerCapture> capture;
    if (c.session) {
      auto opened = h.open_capture("x", tx);
      ASSERT_TRUE(opened) << opened.error().text;
      capture = *opened;
    } else {
      ASSERT_TRUE(leave_a_killed_session());
    }
    // Streams the user moved onto the virtual sink stay there when the default changes: the stop
    // or the repair has them to move.
    pulse.pactl({"set-default-sink", "user_sink"});
    for (const auto& e : pulse.inputs_of("user_sink")) pulse.pactl({"move-sink-input", e.index, sp::kSinkName});
    pulse.pactl({"set-default-sink", sp::kSinkName});
    ASSERT_EQ(pulse.default_sink(), sp::kSinkName);
    ASSERT_EQ(pulse.inputs_of(sp::kSinkName).size(), 2u);
    pace.set(c.server);
    const auto t = std::chrono::steady_clock::now();
    if (capture) {
      capture->stop_capture();
    } else {
      EXPECT_FALSE(h.default_sink_state());
    }
    const auto took = std::chrono::steady_clock::now() - t;
    std::cerr << c.name << ": " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    EXPECT_LT(took, st::kStopToolBudget + 500ms);
    if (c.kept) {
      EXPECT_EQ(read_file(state_file()), "user_sink");
      if (c.refused_again) {
        auto refused = h.open_capture("x", tx);
        EXPECT_FALSE(refused);
        EXPECT_EQ(read_file(state_file()), "user_sink");
      }
      pace.set("0");
      if (c.next_session) {
        auto next = h.open_capture("x", tx);
        ASSERT_TRUE(next) << next.error().text;
        EXPECT_EQ(read_file(state_file()), "user_sink");
        (*next)->stop_capture();
      } else {
        EXPECT_TRUE(h.default_sink_state());
      }
    }
    expect_restored();
    EXPECT_TRUE(pulse_test::eventually([&] { return pulse.inputs_of("user_sink").size() == 2; }));
  }
}

// An output the user picks while a session's undoing is pending stays the default: after a stop
// over a server answering later than each call's limit (the state file kept, the virtual sink still
// the default), at the repair of the daemon's next start; after a killed daemon's session, at the
// repair that starts the next session; and during a session, at its stop. The streams still on the
// virtual sink go to the output picked, and the next session records and puts back that one.
TEST_F(SpeakerPulse, AnOutputTheUserPickedMeanwhileStaysTheDefault) {
  pulse_test::Pace pace(pulse);
  pulse.pactl({"load-module", "module-null-sink", "sink_name=headphones"});
  std::vector<korvane::daemon::process::Child> players;
  start_idle_players(players);
  if (HasFatalFailure()) return;
  enum class Pending { late_stop, killed_daemon, session };
  struct Case {
    const char* name;
    Pending pending;
    bool daemon_start;  // the repair of a daemon's start; else the one a session's start runs
  };
  const Case cases[] = {
      {"a stop over a server answering in 3 s, then a daemon's start", Pending::late_stop, true},
      {"a killed daemon's session, then a session's start", Pending::killed_daemon, false},
      {"a pick during a session, then its stop", Pending::session, false},
  };
  auto [tx, rx] = async::mpsc::channel<base::Bytes>(16);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pulse.pactl({"set-default-sink", "user_sink"});
    for (const auto& e : pulse.inputs_of("headphones")) pulse.pactl({"move-sink-input", e.index, "user_sink"});
    ASSERT_EQ(pulse.inputs_of("user_sink").size(), 2u);
    pace.set("0");
    auto h = host(pace.runner());
    std::shared_ptr<korvane::hosts::SpeakerCapture> capture;
    if (c.pending == Pending::killed_daemon) {
      ASSERT_TRUE(leave_a_killed_session());
      pulse.pactl({"set-default-sink", sp::kSinkName});
      for (const auto& e : pulse.inputs_of("user_sink")) pulse.pactl({"move-sink-input", e.index, sp::kSinkName});
    } else {
      auto opened = h.open_capture("x", tx);
      ASSERT_TRUE(opened) << opened.error().text;
      capture = *opened;
    }
    ASSERT_EQ(pulse.default_sink(), sp::kSinkName);
    ASSERT_EQ(pulse.inputs_of(sp::kSinkName).size(), 2u);
    if (c.pending == Pending::late_stop) {
      pace.set("3");
      capture->stop_capture();
      pace.set("0");
      ASSERT_EQ(read_file(state_file()), "user_sink");
      ASSERT_EQ(pulse.default_sink(), sp::kSinkName);
    }
    // The user picks the headphones.
    pulse.pactl({"set-default-sink", "headphones"});
    if (c.pending == Pending::session) {
      capture->stop_capture();
    } else if (c.daemon_start) {
      EXPECT_TRUE(h.default_sink_state());
    } else {
      auto next = h.open_capture("x", tx);
      ASSERT_TRUE(next) << next.error().text;
      EXPECT_EQ(read_file(state_file()), "headphones");
      (*next)->stop_capture();
    }
    EXPECT_EQ(pulse.default_sink(), "headphones");
    EXPECT_EQ(pulse.sink_index(sp::kSinkName), "");
    EXPECT_FALSE(fs::exists(state_file()));
    EXPECT_TRUE(pulse_test::eventually([&] { return pulse.inputs_of("headphones").size() == 2; }));
    // The next session records the headphones and puts them back.
    auto after = h.open_capture("x", tx);
    ASSERT_TRUE(after) << after.error().text;
    EXPECT_EQ(read_file(state_file()), "headphones");
    (*after)->stop_capture();
    EXPECT_EQ(pulse.default_sink(), "headphones");
    EXPECT_FALSE(fs::exists(state_file()));
  }
}

// The virtual sink goes while a session runs, and the server picks a default of its own
// ("hdmi_out"): the sound server restarts (it comes back without the sink, and a sink the user
// plugs in then takes the virtual sink's old module index), or the sink's module is unloaded. The
// session's stop, or the repair after a killed daemon's session, makes the user's sink the default
// again and leaves the new sink loaded; the next session records the user's sink.
TEST_F(SpeakerPulse, OnceTheVirtualSinkWentTheUsersSinkComesBackAndAModuleAtItsOldIndexStays) {
  enum class Away { restart, unloaded };
  struct Case {
    const char* name;
    Away away;
    bool killed;  // the daemon was killed, and the next session's start repairs; else the stop
  };
  const Case cases[] = {
      {"a restart, then the session's stop", Away::restart, false},
      {"a killed daemon's session, a restart, then a session's start", Away::restart, true},
      {"the sink's module unloaded, then the session's stop", Away::unloaded, false},
  };
  auto [tx, rx] = async::mpsc::channel<base::Bytes>(16);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool restart = c.away == Away::restart;
    auto h = host();
    std::shared_ptr<korvane::hosts::SpeakerCapture> capture;
    if (c.killed) {
      ASSERT_TRUE(leave_a_killed_session());
      pulse.pactl({"set-default-sink", sp::kSinkName});
    } else {
      auto opened = h.open_capture("x", tx);
      ASSERT_TRUE(opened) << opened.error().text;
      capture = *opened;
    }
    ASSERT_EQ(pulse.default_sink(), sp::kSinkName);
    auto ours = st::find_modules_in(pulse.pactl({"list", "short", "modules"}),
                                    {{"module-null-sink", std::string("sink_name=") + sp::kSinkName}});
    ASSERT_EQ(ours.size(), 1u);
    if (restart) {
      pulse.restart();
      ASSERT_TRUE(pulse.ready());
    } else {
      pulse.pactl({"unload-module", ours[0]});
    }
    ASSERT_EQ(pulse.default_sink(), "hdmi_out");
    if (restart) ASSERT_TRUE(pulse.load_sink_at(ours[0], "usb_headset"));
    if (capture) {
      capture->stop_capture();
    } else {
      auto next = h.open_capture("x", tx);
      ASSERT_TRUE(next) << next.error().text;
      EXPECT_EQ(read_file(state_file()), "user_sink");
      (*next)->stop_capture();
    }
    EXPECT_TRUE(h.default_sink_state());
    EXPECT_EQ(pulse.default_sink(), "user_sink");
    if (restart) EXPECT_NE(pulse.sink_index("usb_headset"), "");
    EXPECT_EQ(pulse.sink_index(sp::kSinkName), "");
    EXPECT_FALSE(fs::exists(state_file()));
    auto after = h.open_capture("x", tx);
    ASSERT_TRUE(after) << after.error().text;
    EXPECT_EQ(read_file(state_file()), "user_sink");
    (*after)->stop_capture();
    EXPECT_EQ(pulse.default_sink(), "user_sink");
    if (restart) EXPECT_NE(pulse.sink_index("usb_headset"), "");
  }
}

TEST_F(SpeakerPulse, OutputSilenceOnTheRealServer) {
  const auto& runner = *pulse.runner();
  EXPECT_EQ(sp::output_silent(runner), 0);
  pulse.pactl({"set-sink-mute", "user_sink", "1"});
  EXPECT_EQ(sp::output_silent(runner), 1);
  pulse.pactl({"set-sink-mute", "user_sink", "0"});
  pulse.pactl({"set-sink-volume", "user_sink", "2%"});
  EXPECT_EQ(sp::output_silent(runner), 1);
  pulse.pactl({"set-sink-volume", "user_sink", "3%"});
  EXPECT_EQ(sp::output_silent(runner), 0);
  pulse.stop();
  EXPECT_EQ(sp::output_silent(runner), 2);
}
