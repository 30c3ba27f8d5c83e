// The virtual speaker and microphone over PipeWire, the sound server of a stock desktop, where
// pipewire-pulse answers the same pactl calls as PulseAudio but reads some of them otherwise: the
// sessions start and end with the user's default back, the devices show their names as written,
// and a recorder gets the level the phone sent.
#include <korvane/daemon/microphone.hpp>
#include <korvane/daemon/speaker.hpp>

#include "feeder.hpp"
#include "pipewire.hpp"

#include <array>
#include <functional>
#include <memory>

using namespace std::chrono_literals;
namespace mic = korvane::daemon::microphone;
namespace sp = korvane::daemon::speaker;
namespace st = korvane::daemon::sound_tools;
namespace fs = std::filesystem;
using korvane::audio::SharedJitterBuffer;
using pulse_test::PipeWire;

namespace {

// One of the two hosts as a session of it meets the server: the kind of default it takes over,
// the user's device of that kind, another the user may pick, the devices it adds, and the user's
// default of the other kind, which stays as it is throughout.
struct Host {
  const char* name;
  const char* kind;
  const char* user;
  const char* pick;
  std::vector<std::pair<std::string, std::string>> own;  // ("sinks" or "sources", device)
  std::pair<std::string, std::string> kept;              // (kind, the user's device)
};

const Host kSpeaker{"speaker", "sink", "user_sink", "desk_sink", {{"sinks", sp::kSinkName}}, {"source", "user_mic"}};
const Host kMicrophone{"microphone", "source", "user_mic", "desk_mic",
                       {{"sinks", mic::kFeedSink}, {"sources", mic::kSource}}, {"sink", "user_sink"}};

// A session of a host, open until end(): the speaker captures for a phone named "Office phone 2",
// the microphone plays a 440 Hz sine at half of full scale.
class Session {
 public:
  Session(const PipeWire& pw, const Host& host) : state_file_((pw.root() / "state-file").string()) {
    if (&host == &kSpeaker) {
      sp::PulseSpeakerHost h(pw.runner(), state_file_);
      auto [tx, rx] = async::mpsc::channel<base::Bytes>(16);
      chunks_ = std::make_unique<async::mpsc::Receiver<base::Bytes>>(std::move(rx));
      auto capture = h.open_capture("Office phone 2", std::move(tx));
      if (!capture) {
        error_ = capture.error().text;
        return;
      }
      end_ = [c = *capture] { c->stop_capture(); };
    } else {
      mic::PulseMicrophoneHost h(pw.runner(), state_file_);
      auto buffer = std::make_shared<SharedJitterBuffer>(korvane::audio::kMicrophoneJitter, false);
      feeder_ = std::make_unique<pulse_test::Feeder>(buffer, 440, 0.5);
      auto feed = h.open_feed(buffer, "phone");
      if (!feed) {
        error_ = feed.error().text;
        return;
      }
      end_ = [f = *feed] { f->close_feed(); };
    }
  }
  ~Session() { end(); }
  const std::string& error() const { return error_; }
  bool open() const { return static_cast<bool>(end_); }
  void end() {
    if (end_) end_();
    end_ = nullptr;
  }
  const std::string& state_file() const { return state_file_; }

 private:
  std::string state_file_;
  std::string error_;
  std::unique_ptr<async::mpsc::Receiver<base::Bytes>> chunks_;
  std::unique_ptr<pulse_test::Feeder> feeder_;
  std::function<void()> end_;
};

// Nothing of the host's is left on the server, and its state file is gone.
void expect_nothing_of(const PipeWire& pw, const Host& host, const Session& session) {
  EXPECT_FALSE(pw.lists("modules", "korvane_")) << pw.pactl({"list", "short", "modules"});
  for (const auto& [kind, device] : host.own) EXPECT_FALSE(pw.lists(kind, device)) << device;
  EXPECT_FALSE(fs::exists(session.state_file()));
}

// The modules of others, each as its line of the short list: index, name and arguments.
std::vector<std::string> others_modules(const PipeWire& pw) {
  std::vector<std::string> out;
  std::istringstream lines(pw.pactl({"list", "short", "modules"}));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find('\t') != std::string::npos && line.find("korvane_") == std::string::npos) out.push_back(line);
  }
  return out;
}

}  // namespace

TEST(SoundOverPipeWire, SessionsEndWithTheUsersDefaultAndDevicesBack) {
  struct Case {
    const char* what;
    // What happens during the session, and the default the user has after it.
    std::function<void(PipeWire&, const Host&)> during;
    bool picked;
  };
  const Case cases[] = {
      {"nothing", [](PipeWire&, const Host&) {}, false},
      {"the user picks another device",
       [](PipeWire& pw, const Host& h) { pw.pactl({std::string("set-default-") + h.kind, h.pick}); }, true},
      // The restarted pipewire-pulse numbers its modules from the start again: the user's own
      // modules loaded then take the indexes the session's had.
      {"pipewire-pulse restarts",
       [](PipeWire& pw, const Host&) {
         pw.restart_pulse();
         ASSERT_TRUE(pw.ready());
         for (const char* name : {"user_extra1", "user_extra2"}) {
           pw.pactl({"load-module", "module-null-sink", std::string("sink_name=") + name});
         }
       },
       false},
  };
  for (const Host* host : {&kSpeaker, &kMicrophone}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(host->name) + ", " + c.what);
      PipeWire pw;
      ASSERT_TRUE(pw.ready());
      Session session(pw, *host);
      ASSERT_TRUE(session.open()) << session.error();
      for (const auto& [kind, device] : host->own) EXPECT_TRUE(pw.lists(kind, device)) << device;
      EXPECT_EQ(pw.default_of(host->kind), host->own.back().second);
      EXPECT_EQ(pw.default_of(host->kept.first), host->kept.second);
      c.during(pw, *host);
      const auto modules = others_modules(pw);
      session.end();
      EXPECT_EQ(pw.default_of(host->kind), c.picked ? host->pick : host->user);
      EXPECT_EQ(pw.default_of(host->kept.first), host->kept.second);
      expect_nothing_of(pw, *host, session);
      for (const char* device : {"user_sink", "desk_sink"}) EXPECT_TRUE(pw.lists("sinks", device)) << device;
      for (const char* device : {"user_mic", "desk_mic"}) EXPECT_TRUE(pw.lists("sources", device)) << device;
      EXPECT_EQ(others_modules(pw), modules);
    }
  }
}

TEST(SoundOverPipeWire, DevicesShowTheirNamesAsWritten) {
  PipeWire pw;
  ASSERT_TRUE(pw.ready());
  const std::pair<const Host*, std::vector<std::array<std::string, 3>>> shown[] = {
      {&kSpeaker, {{"sinks", sp::kSinkName, "KorVane: Office phone 2"}}},
      {&kMicrophone,
       {{"sinks", mic::kFeedSink, "KorVane microphone feed"}, {"sources", mic::kSource, "KorVane Microphone"}}},
  };
  for (const auto& [host, devices] : shown) {
    Session session(pw, *host);
    ASSERT_TRUE(session.open()) << session.error();
    for (const auto& [kind, device, description] : devices) {
      EXPECT_EQ(pulse_test::shown_description(*pw.runner(), kind, device), description) << device;
    }
  }
}

TEST(SoundOverPipeWire, MonoAndStereoRecordersGetTheLevelThePhoneSent) {
  PipeWire pw;
  ASSERT_TRUE(pw.ready());
  Session session(pw, kMicrophone);
  ASSERT_TRUE(session.open()) << session.error();
  // Half of full scale, as fed: a mono recorder of a two-channel source would get 23170, the sum.
  for (const auto& heard : pulse_test::record_mono_and_stereo(*pw.runner(), mic::kSource, 3500ms)) {
    EXPECT_NEAR(heard.hz, 440, 5) << heard.channels << " channels, channel " << heard.channel;
    EXPECT_NEAR(heard.peak, 16384, 1200) << heard.channels << " channels, channel " << heard.channel;
  }
}
