// A private PulseAudio server for one test: its own runtime and home folders, the native
// protocol socket, a null sink "hdmi_out" and a null source "webcam_mic", which the server picks as
// its defaults whenever none is chosen, and a null sink "user_sink", the user's default output
// (its monitor the user's default source). Stopped by its pid, and ended with its folder by a
// watcher (StackWatch) when the test process ends first. Its clients reach only this server
// (write_client_config).
#pragma once

#include <korvane/daemon/sound_tools.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace pulse_test {

namespace fs = std::filesystem;
namespace st = korvane::daemon::sound_tools;

// Ends a private sound stack and removes its folder together with the test process that started
// it, however that process ends, a crash or SIGKILL included. A watcher leads the process group
// that every program of the stack joins (spawn_logged's `group`), with whatever those programs
// start, and reads a pipe whose write end only the test process holds: it is closed on exec, so no
// program that the test starts keeps it. Once the test process is gone, or the test ends the watch,
// the read ends, and a last helper, in a session of its own, kills the whole group, the watcher
// with it, and removes the folder. The watcher is still running when its group is killed, so the
// group id is never another's by then. It runs in the background of a starter that exits at once:
// no child of the test process, it is spared by what kills a test with its children (ctest at a
// time limit), and still removes the folder.
class StackWatch {
 public:
  explicit StackWatch(const fs::path& folder) {
    namespace process = korvane::daemon::process;
    process::Spawn s;
    s.path = "/bin/sh";
    s.args = {"-c", kWatcher, "sh", folder.string()};
    s.env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    s.stdin_mode = process::Stream::pipe;
    auto starter = process::Child::start(s);
    EXPECT_TRUE(starter) << "could not start the watcher of " << folder;
    if (!starter) return;
    // The starter leads a process group of its own, and the watcher stays in it.
    alive_ = starter->take_stdin();
    const auto started = starter->wait();
    EXPECT_EQ(started, std::optional<int>(0)) << "the watcher of " << folder << " did not start";
    if (started == 0) group_ = starter->pid();
  }
  ~StackWatch() { end(); }
  StackWatch(const StackWatch&) = delete;
  StackWatch& operator=(const StackWatch&) = delete;

  // The process group that the stack's programs join; 0 (a group of their own) when there is no
  // watcher.
  pid_t group() const { return group_; }
  // Has the watcher end what is left in the group and remove the folder now, for a test that
  // stopped the stack's programs itself.
  void end() {
    if (alive_ >= 0) close(alive_);
    alive_ = -1;
  }

 private:
  // Its input stays the pipe in the background, where a shell would give it /dev/null; "$$" there
  // is the starter's process id, the group's.
  static constexpr const char* kWatcher =
      "exec 3<&0\n"
      "{\n"
      "  while read -r _; do :; done\n"
      "  setsid /bin/sh -c 'kill -s KILL -- \"-$1\"; rm -rf -- \"$2\"' sh \"$$\" \"$1\"\n"
      "} <&3 &\n";
  pid_t group_ = 0;
  int alive_ = -1;
};

// The client configuration of a stack whose server listens under `runtime`, in `home` where
// libpulse looks for the user's: it names that server and starts none. A client that finds it
// reads neither /etc/pulse/client.conf nor /etc/pulse/client.conf.d, so that a default-server set
// there for the whole machine cannot send the calls of a test, or of the hosts under test, to the
// machine's own server. Every client the tests start runs with this home (SystemRunner passes it
// on); the stack's own programs get the file named in PULSE_CLIENTCONFIG as well. Its path.
inline fs::path write_client_config(const fs::path& home, const fs::path& runtime) {
  const fs::path folder = home / ".config" / "pulse";
  fs::create_directories(folder);
  const fs::path file = folder / "client.conf";
  std::ofstream(file) << "default-server = unix:" << (runtime / "pulse" / "native").string() << "\n"
                      << "autospawn = no\n";
  return file;
}

// Starts a sound server's program with only `env`, its input empty and its output appended to
// `log`, in the process group `group` (0: a new one of its own); its pid, or -1. It starts with
// every signal unblocked and at its default action, whatever the test's threads block: with a
// signal blocked, PipeWire's loops never see it.
inline pid_t spawn_logged(const std::vector<std::string>& args, const std::vector<std::string>& env,
                          const fs::path& log, pid_t group) {
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, group);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

class Pulse {
 public:
  Pulse()
      : root_(fs::temp_directory_path() / ("korvane-pulse-" + std::to_string(getpid()) + "-" + std::to_string(++count()))),
        watch_(root_) {
    runtime_ = root_ / "run";
    home_ = root_ / "home";
    fs::create_directories(runtime_);
    fs::create_directories(home_);
    fs::permissions(runtime_, fs::perms::owner_all);
    client_config_ = write_client_config(home_, runtime_);
    runner_ = std::make_shared<st::SystemRunner>(runtime_.string(), home_.string());
    start();
  }
  ~Pulse() {
    stop();
    watch_.end();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // With `user_defaults`, the user's sink and its monitor are made the defaults; without, the
  // server keeps its own pick, as a restarted server does once the device the user last chose is
  // gone.
  void start(bool user_defaults = true) {
    pid_ = spawn_logged({"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "-L",
                         "module-native-protocol-unix", "-L", "module-null-sink sink_name=hdmi_out", "-L",
                         "module-null-source source_name=webcam_mic", "-L", "module-null-sink sink_name=user_sink"},
                        {"XDG_RUNTIME_DIR=" + runtime_.string(), "HOME=" + home_.string(),
                         "PULSE_CLIENTCONFIG=" + client_config_.string(), "LANG=C.UTF-8"},
                        root_ / "pulse.log", watch_.group());
    for (int i = 0; i < 250 && pid_ > 0; ++i) {
      if (runner_->pactl({"info"})) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(ready_) << "pulseaudio did not answer";
    if (!user_defaults) return;
    pactl({"set-default-sink", "user_sink"});
    pactl({"set-default-source", "user_sink.monitor"});
  }
  // The server ends and comes back, as after an upgrade or a crash: what was loaded since its start
  // is gone, and module indexes count from the start again.
  void restart() {
    stop();
    ready_ = false;
    start(false);
  }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  std::string pactl(const std::vector<std::string>& args) const {
    auto r = runner_->pactl(args);
    return r ? *r : std::string();
  }
  std::string default_sink() const { return std::string(st::trim(pactl({"get-default-sink"}))); }
  std::string default_source() const { return std::string(st::trim(pactl({"get-default-source"}))); }
  // Loads a null sink `name`, unloading it again while it takes an index below `index`, until it
  // takes `index`. Whether it did.
  bool load_sink_at(const std::string& index, const std::string& name) const {
    for (int i = 0; i < 64; ++i) {
      auto loaded = pactl({"load-module", "module-null-sink", "sink_name=" + name});
      auto got = st::trim(loaded);
      if (got == index) return true;
      if (got.empty() || std::stoul(std::string(got)) > std::stoul(index)) return false;
      pactl({"unload-module", std::string(got)});
    }
    return false;
  }
  // The index of the sink each sink input plays into, by the input's index.
  std::string sink_of_input(const std::string& input) const {
    auto table = pactl({"list", "short", "sink-inputs"});
    size_t p = 0;
    while (p < table.size()) {
      size_t nl = table.find('\n', p);
      std::string line = table.substr(p, nl == std::string::npos ? std::string::npos : nl - p);
      if (line.rfind(input + "\t", 0) == 0) {
        size_t a = line.find('\t') + 1;
        return line.substr(a, line.find('\t', a) - a);
      }
      if (nl == std::string::npos) break;
      p = nl + 1;
    }
    return "";
  }
  std::string sink_index(const std::string& name) const {
    return st::find_index_in(pactl({"list", "short", "sinks"}), name).value_or("");
  }
  std::vector<st::ListEntry> inputs_of(const std::string& sink) const {
    return st::list_entries_in(pactl({"list", "short", "sink-inputs"}), sink_index(sink));
  }
  const fs::path& runtime() const { return runtime_; }
  const fs::path& home() const { return home_; }
  const fs::path& root() const { return root_; }
  std::shared_ptr<st::SystemRunner> runner() const { return runner_; }
  bool ready() const { return ready_; }

 private:
  static int& count() {
    static int n = 0;
    return n;
  }
  fs::path root_;
  StackWatch watch_;
  fs::path runtime_, home_, client_config_;
  std::shared_ptr<st::SystemRunner> runner_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// The server as a host's runner meets it when it answers late or not at all: a pactl of the test's
// own (beside the real parec and pacat) hands each call to the real one after the delay the test
// sets ("0", "1.8", "3" seconds), never ("hang"), or refuses every change of a default ("refuse");
// the runner cuts each call at the hosts' limit. A call that never answers waits as long as the
// stack's folder is there: a test process that ends meanwhile leaves no such call behind.
class Pace {
 public:
  explicit Pace(const Pulse& pulse) : folder_(pulse.root() / "paced-tools") {
    fs::create_directories(folder_);
    for (const char* tool : {"parec", "pacat"}) fs::create_symlink(fs::path("/usr/bin") / tool, folder_ / tool);
    const std::string mode = (folder_ / "mode").string();
    std::ofstream(folder_ / "pactl") << "#!/bin/sh\ncase \"$(cat " << mode << ")\" in\n"
                                     << "  hang) while [ -e " << mode << " ]; do sleep 0.1; done; exit 1 ;;\n"
                                     << "  refuse) case \"$1\" in set-default-*) exit 1 ;; esac ;;\n"
                                     << "  *) sleep \"$(cat " << mode << ")\" ;;\nesac\n"
                                     << "exec /usr/bin/pactl \"$@\"\n";
    fs::permissions(folder_ / "pactl", fs::perms::owner_all);
    set("0");
    runner_ = std::make_shared<st::SystemRunner>(pulse.runtime().string(), pulse.home().string(),
                                                 std::vector<std::string>{folder_.string()}, st::kSessionToolLimit);
  }
  void set(const std::string& mode) const { std::ofstream(folder_ / "mode", std::ios::trunc) << mode; }
  std::shared_ptr<st::SystemRunner> runner() const { return runner_; }

 private:
  fs::path folder_;
  std::shared_ptr<st::SystemRunner> runner_;
};

// The description that the desktop's sound settings show for a device ("sinks" or "sources"),
// from the long list; empty when the device is not listed.
inline std::string shown_description(const st::CommandRunner& runner, const std::string& kind,
                                     const std::string& name) {
  auto listed = runner.pactl({"list", kind});
  if (!listed) return "";
  std::istringstream lines(*listed);
  std::string line;
  bool in_device = false;
  while (std::getline(lines, line)) {
    auto t = st::trim(line);
    if (t.rfind("Name: ", 0) == 0) in_device = t.substr(6) == name;
    if (in_device && t.rfind("Description: ", 0) == 0) return std::string(t.substr(13));
  }
  return "";
}

// Waits up to `limit` for `ready`.
template <class F>
bool eventually(F ready, std::chrono::milliseconds limit = std::chrono::seconds(2)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Records a source with parec (s16le at 48000 Hz) while the test goes on; poll() takes what has
// come so far, samples() gives it as interleaved samples.
class Recorder {
 public:
  Recorder(const st::CommandRunner& runner, const std::string& source, int channels) {
    auto rec = runner.parec({"-d", source, "--raw", "--format=s16le", "--rate=48000",
                             "--channels=" + std::to_string(channels)});
    EXPECT_TRUE(rec);
    if (!rec) return;
    child_.emplace(std::move(*rec));
    fd_ = child_->take_stdout();
    fcntl(fd_, F_SETFL, O_NONBLOCK);
  }
  ~Recorder() {
    if (fd_ >= 0) close(fd_);
  }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Reads what is waiting; false when nothing was.
  bool poll() {
    if (fd_ < 0) return false;
    bool got = false;
    uint8_t buf[4096];
    for (;;) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return got;
      bytes_.insert(bytes_.end(), buf, buf + n);
      got = true;
    }
  }
  std::vector<int16_t> samples() const {
    std::vector<int16_t> out;
    for (size_t i = 0; i + 1 < bytes_.size(); i += 2)
      out.push_back(static_cast<int16_t>(bytes_[i] | (bytes_[i + 1] << 8)));
    return out;
  }

 private:
  std::optional<korvane::daemon::process::Child> child_;
  int fd_ = -1;
  std::vector<uint8_t> bytes_;
};

// What sox's "stat" effect reports of s16le samples at 48000 Hz (written to a file in `dir`), by
// the report's names with single blanks ("RMS amplitude", "Rough frequency", ...).
inline std::map<std::string, double> sox_stat(const fs::path& dir, const std::vector<int16_t>& samples, int channels) {
  const fs::path file = dir / "recorded.raw";
  {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
  }
  const std::string cmd = "sox -t raw -r 48000 -e signed-integer -b 16 -c " + std::to_string(channels) + " '" +
                          file.string() + "' -n stat 2>&1";
  std::string report;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) report.append(buf, n);
    pclose(p);
  }
  std::map<std::string, double> out;
  std::istringstream lines(report);
  std::string line;
  while (std::getline(lines, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream words(line.substr(0, colon));
    std::string name, word;
    while (words >> word) name += (name.empty() ? "" : " ") + word;
    try {
      out[name] = std::stod(line.substr(colon + 1));
    } catch (...) {
    }
  }
  return out;
}

// A raw s16le file of a sine: `seconds` long, `channels` interleaved, at `amplitude` of full scale.
inline std::string sine_file(const fs::path& dir, double hz, double seconds, int channels, double amplitude) {
  std::string path = (dir / ("sine-" + std::to_string(static_cast<int>(hz)) + ".raw")).string();
  std::ofstream out(path, std::ios::binary);
  const int frames = static_cast<int>(48000 * seconds);
  for (int i = 0; i < frames; ++i) {
    auto v = static_cast<int16_t>(std::lround(amplitude * 32767.0 * std::sin(2 * M_PI * hz * i / 48000.0)));
    for (int c = 0; c < channels; ++c) out.write(reinterpret_cast<const char*>(&v), 2);
  }
  return path;
}

// The frequency of a signal from the spacing of its upward zero crossings (channel 0 of
// interleaved samples), and its peak level. Only spacings near the median count: a playout gap
// under load (silence, then the tone again at another phase) must not read as a detuned tone.
inline std::pair<double, int> frequency_and_peak(const std::vector<int16_t>& samples, int channels) {
  int peak = 0, previous = -1;
  std::vector<int> spacings;
  const int frames = static_cast<int>(samples.size()) / channels;
  for (int i = 1; i < frames; ++i) {
    int16_t a = samples[(i - 1) * channels], b = samples[i * channels];
    peak = std::max(peak, std::abs(static_cast<int>(b)));
    if (a < 0 && b >= 0) {
      if (previous >= 0) spacings.push_back(i - previous);
      previous = i;
    }
  }
  if (spacings.empty()) return {0.0, peak};
  std::vector<int> sorted = spacings;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
  const double median = sorted[sorted.size() / 2];
  long total = 0, count = 0;
  for (int s : spacings) {
    if (std::abs(s - median) <= median / 10) {
      total += s;
      ++count;
    }
  }
  // A signal whose crossings are mostly irregular has no one frequency.
  if (count * 2 < static_cast<long>(spacings.size())) return {0.0, peak};
  return {48000.0 * static_cast<double>(count) / static_cast<double>(total), peak};
}

// What a mono and a stereo recorder of a source hear at once over `d`: for each recorder and each
// of its channels, the frequency and the peak level of the last half second.
struct Heard {
  int channels;
  int channel;
  double hz;
  int peak;
};
inline std::vector<Heard> record_mono_and_stereo(const st::CommandRunner& runner, const std::string& source,
                                                 std::chrono::milliseconds d) {
  Recorder mono(runner, source, 1);
  Recorder stereo(runner, source, 2);
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    if (!mono.poll() && !stereo.poll()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::vector<Heard> out;
  for (auto* rec : {&mono, &stereo}) {
    const int channels = rec == &mono ? 1 : 2;
    const auto samples = rec->samples();
    const size_t width = static_cast<size_t>(channels);
    const size_t frames = samples.size() / width;
    const size_t first = frames > 24000 ? frames - 24000 : frames;  // none: nothing was recorded
    for (int ch = 0; ch < channels; ++ch) {
      std::vector<int16_t> one;
      for (size_t f = first; f < frames; ++f) one.push_back(samples[f * width + static_cast<size_t>(ch)]);
      auto [hz, peak] = frequency_and_peak(one, 1);
      out.push_back(Heard{channels, ch, hz, peak});
    }
  }
  return out;
}

}  // namespace pulse_test
