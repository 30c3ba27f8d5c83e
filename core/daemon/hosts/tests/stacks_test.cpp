// The private sound stacks that the hosts' tests run. Each ends together with the test process
// that started it, however that process ends, and leaves no process and no folder behind. Every
// client that a test starts (its own pactl, and the hosts' pactl, parec and pacat) reaches the
// stack's own server, whatever the machine's client configuration names. Each case runs in a
// child: this program again, running one of the disabled tests at the end.
#include <korvane/daemon/microphone.hpp>
#include <korvane/daemon/process.hpp>
#include <korvane/daemon/speaker.hpp>

#include "feeder.hpp"
#include "pipewire.hpp"

#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <iostream>

extern char** environ;

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace mic = korvane::daemon::microphone;
namespace process = korvane::daemon::process;
namespace sp = korvane::daemon::speaker;
namespace st = korvane::daemon::sound_tools;
using pulse_test::PipeWire;
using pulse_test::Pulse;

namespace {

// What the child runs: the stack ("pulse" or "pipewire"), and the file under /etc/pulse that
// names the decoy server.
constexpr const char* kStackVar = "KORVANE_TEST_STACK";
constexpr const char* kClientFileVar = "KORVANE_TEST_CLIENT_FILE";
// The line the child prints once its stack answers.
constexpr std::string_view kRootLine = "stack-root ";

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Calls `f` with the stack the environment names, started.
template <class F>
void with_stack(F f) {
  const auto name = env_or_empty(kStackVar);
  if (name == "pulse") {
    Pulse stack;
    f(stack);
  } else if (name == "pipewire") {
    PipeWire stack;
    f(stack);
  } else {
    FAIL() << "no stack named \"" << name << "\"";
  }
}

// The server whose sockets are under the runtime folder `runtime`, as pactl's --server names it.
std::string server_at(const fs::path& runtime) { return "unix:" + (runtime / "pulse" / "native").string(); }

// What pactl prints for `args`, asked of the stack's server by name, so that no client
// configuration has a say.
template <class S>
std::string ask(const S& stack, std::vector<std::string> args) {
  args.insert(args.begin(), "--server=" + server_at(stack.runtime()));
  return stack.pactl(args);
}

// This program, running the child test `test` with `vars` added to this process's environment;
// its standard input and output are pipes.
std::optional<process::Child> start_child(const std::string& test, const std::vector<std::string>& vars) {
  process::Spawn s;
  s.path = fs::read_symlink("/proc/self/exe").string();
  s.args = {"--gtest_filter=SoundStackChild.DISABLED_" + test, "--gtest_also_run_disabled_tests"};
  for (char** e = environ; *e != nullptr; ++e) s.env.emplace_back(*e);
  s.env.insert(s.env.end(), vars.begin(), vars.end());
  s.stdin_mode = process::Stream::pipe;
  s.stdout_mode = process::Stream::pipe;
  return process::Child::start(s);
}

// Reads a child's output as it comes.
class Output {
 public:
  explicit Output(int fd) : fd_(fd) {}
  ~Output() {
    if (fd_ >= 0) close(fd_);
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  // The rest of the first line that begins with `prefix`, once it has come within `limit`.
  std::optional<std::string> line(std::string_view prefix, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (size_t at = 0; at < text_.size();) {
        const size_t nl = text_.find('\n', at);
        if (nl == std::string::npos) break;
        if (text_.compare(at, prefix.size(), prefix) == 0) {
          return text_.substr(at + prefix.size(), nl - at - prefix.size());
        }
        at = nl + 1;
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(left)) return std::nullopt;
    }
  }
  // Everything up to the end of the output, or what came within `limit`.
  const std::string& all(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(left)) return text_;
    }
  }
  const std::string& text() const { return text_; }

 private:
  // False at the end of the output or when nothing came within `limit`.
  bool read_some(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    text_.append(buf, static_cast<size_t>(n));
    return true;
  }
  int fd_;
  std::string text_;
};

// A file of /proc; a process ending meanwhile leaves what was read so far, or nothing.
std::string read_proc(const fs::path& file) {
  std::string text;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(fd);
  return text;
}

std::vector<std::string> process_ids() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") == std::string::npos) out.push_back(pid);
  }
  return out;
}

// The processes whose command line or environment names the folder `root` or something in it, by
// pid, each with its name: those of a stack under that folder, and those its clients started.
std::map<std::string, std::string> processes_naming(const fs::path& root) {
  std::map<std::string, std::string> out;
  const std::string folder = root.string();
  auto names = [&](const std::string& text) {
    for (size_t at = text.find(folder); at != std::string::npos; at = text.find(folder, at + 1)) {
      const size_t end = at + folder.size();
      if (end == text.size() || text[end] == '/' || text[end] == '\0') return true;
    }
    return false;
  };
  for (const auto& pid : process_ids()) {
    const fs::path dir = fs::path("/proc") / pid;
    if (names(read_proc(dir / "cmdline")) || names(read_proc(dir / "environ"))) {
      auto comm = read_proc(dir / "comm");
      if (!comm.empty() && comm.back() == '\n') comm.pop_back();
      out[pid] = comm;
    }
  }
  return out;
}

// Kills a process and everything under it, children first, as ctest does with a test at its time
// limit.
void kill_with_descendants(pid_t pid) {
  std::map<pid_t, std::vector<pid_t>> children;
  for (const auto& pid : process_ids()) {
    const std::string stat = read_proc(fs::path("/proc") / pid / "stat");
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream rest(stat.substr(paren + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    children[parent].push_back(static_cast<pid_t>(std::stoi(pid)));
  }
  std::function<void(pid_t)> end = [&](pid_t p) {
    kill(p, SIGSTOP);
    for (pid_t c : children[p]) end(c);
    kill(p, SIGKILL);
  };
  end(pid);
}

std::string listed(const std::map<std::string, std::string>& processes) {
  std::string out;
  for (const auto& [pid, name] : processes) out += " " + name + " (" + pid + ")";
  return out.empty() ? " none" : out;
}

// Ends what a stack left behind and removes its folder, so that a failing case leaves nothing on
// the machine either. Each process is signalled through a pidfd: a process id reused meanwhile
// is never hit.
void clear_leftovers(const fs::path& root) {
  for (const auto& [pid, name] : processes_naming(root)) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, std::stoi(pid), 0));
    if (fd < 0) continue;
    (void)::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
    close(fd);
  }
  std::error_code ec;
  if (root.filename().string().rfind("korvane-", 0) == 0) fs::remove_all(root, ec);
}

}  // namespace

TEST(SoundStacks, EndWithTheTestProcessHoweverItEnds) {
  struct Case {
    const char* stack;
    const char* how;
    int signal;  // 0: the test ends as a passing test does
    bool with_children;
    size_t programs;
  };
  const Case cases[] = {
      {"pulse", "killed", SIGKILL, false, 1},
      {"pipewire", "killed", SIGKILL, false, 4},
      {"pipewire", "crashed", SIGSEGV, false, 4},
      {"pipewire", "killed with its children", SIGKILL, true, 4},
      {"pipewire", "passed", 0, false, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stack) + ", the test " + c.how);
    auto child = start_child("StartsAndWaits", {std::string(kStackVar) + "=" + c.stack});
    ASSERT_TRUE(child);
    Output out(child->take_stdout());
    const int input = child->take_stdin();
    const auto root = out.line(kRootLine, 60s);
    ASSERT_TRUE(root) << out.all(1s);
    const auto running = processes_naming(*root);
    EXPECT_GE(running.size(), c.programs) << listed(running);
    if (c.with_children) {
      kill_with_descendants(child->pid());
    } else if (c.signal) {
      ASSERT_EQ(kill(child->pid(), c.signal), 0);
    }
    close(input);
    const auto ended = child->wait_for(60s);
    ASSERT_TRUE(ended) << out.all(1s);
    if (!c.signal) {
      EXPECT_EQ(*ended, std::optional<int>(0)) << out.all(1s);
    }
    const bool cleared = pulse_test::eventually(
        [&] { return processes_naming(*root).empty() && !fs::exists(*root); }, 10s);
    EXPECT_TRUE(cleared) << "still running:" << listed(processes_naming(*root))
                         << (fs::exists(*root) ? "; the folder is still there" : "");
    clear_leftovers(*root);
  }
}

// The machine's client configuration names another server: the default-server in /etc/pulse's
// client.conf or in a file of client.conf.d, as an administrator or a remote-sound set-up writes
// it. The tests here must not write to the machine's /etc, so the child sees it through a mount
// namespace of its own, which needs root.
TEST(SoundStacks, ClientsReachOnlyTheirOwnServerWhateverTheMachineNames) {
  if (geteuid() != 0) GTEST_SKIP() << "the machine's client configuration is stood in for in a mount namespace, as root";
  struct Case {
    const char* stack;
    const char* file;
  };
  const Case cases[] = {
      {"pulse", "client.conf"},
      {"pulse", "client.conf.d/90-default-server.conf"},
      {"pipewire", "client.conf.d/90-default-server.conf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stack) + ", default-server in " + c.file);
    auto child = start_child("ClientsUnderTheMachinesDefaultServer",
                             {std::string(kStackVar) + "=" + c.stack, std::string(kClientFileVar) + "=" + c.file});
    ASSERT_TRUE(child);
    Output out(child->take_stdout());
    const auto& text = out.all(180s);
    const auto ended = child->wait_for(10s);
    ASSERT_TRUE(ended) << text;
    EXPECT_EQ(*ended, std::optional<int>(0)) << text;
    EXPECT_NE(text.find("[  PASSED  ] 1 test."), std::string::npos) << text;
  }
}

// Run as a child by the tests above: starts the stack, prints its folder once it answers, and
// ends as a passing test does once its input ends, unless it is ended before.
TEST(SoundStackChild, DISABLED_StartsAndWaits) {
  with_stack([](auto& stack) {
    ASSERT_TRUE(stack.ready());
    std::cout << kRootLine << stack.root().string() << std::endl;
    char c;
    for (ssize_t n = 1; n > 0 || (n < 0 && errno == EINTR);) n = read(STDIN_FILENO, &c, 1);
  });
}

// Run as a child, as root: a decoy server stands for the machine's own, and /etc/pulse, replaced
// for this process and what it starts by a folder that holds only a default-server naming the
// decoy, in the file that the environment names, stands for the machine's client configuration.
// Nothing of the machine's own folder is in it, so that a server it names cannot take the decoy's
// place. The stack's own calls and a session of each host (pactl, parec, pacat) reach the stack's
// server; the decoy sees none of them.
TEST(SoundStackChild, DISABLED_ClientsUnderTheMachinesDefaultServer) {
  Pulse decoy;
  ASSERT_TRUE(decoy.ready());
  decoy.pactl({"set-default-sink", "hdmi_out"});
  decoy.pactl({"set-default-source", "webcam_mic"});
  const auto decoy_modules = ask(decoy, {"list", "short", "modules"});

  // Mounts made private before anything is mounted: nothing done here reaches the machine's
  // namespace.
  ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  const fs::path etc = decoy.root() / "etc-pulse";
  const fs::path file = etc / env_or_empty(kClientFileVar);
  fs::create_directories(file.parent_path());
  // libpulse reads client.conf.d only when it finds a client.conf beside it.
  std::ofstream(etc / "client.conf").close();
  std::ofstream(file) << "default-server = " << server_at(decoy.runtime()) << "\n";
  ASSERT_EQ(mount(etc.c_str(), "/etc/pulse", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  // A client with no configuration of its own now goes to the decoy, as on such a machine.
  const fs::path bare = decoy.root() / "bare";
  fs::create_directories(bare);
  const auto info = st::SystemRunner((bare / "run").string(), bare.string()).pactl({"info"});
  ASSERT_TRUE(info);
  ASSERT_NE(info->find("Server String: " + server_at(decoy.runtime())), std::string::npos)
      << *info;

  with_stack([&](auto& stack) {
    ASSERT_TRUE(stack.ready());
    EXPECT_EQ(st::trim(ask(stack, {"get-default-sink"})), "user_sink");
    {
      sp::PulseSpeakerHost host(stack.runner(), (stack.root() / "speaker-state").string());
      auto [tx, rx] = async::mpsc::channel<base::Bytes>(16);
      auto capture = host.open_capture("Office phone 2", std::move(tx));
      ASSERT_TRUE(capture) << capture.error().text;
      EXPECT_EQ(st::trim(ask(stack, {"get-default-sink"})), sp::kSinkName);
      // The host's parec records from its sink's monitor.
      EXPECT_TRUE(pulse_test::eventually([&] { return !ask(stack, {"list", "short", "source-outputs"}).empty(); }));
      (*capture)->stop_capture();
    }
    {
      mic::PulseMicrophoneHost host(stack.runner(), (stack.root() / "microphone-state").string());
      auto buffer = std::make_shared<korvane::audio::SharedJitterBuffer>(korvane::audio::kMicrophoneJitter, false);
      pulse_test::Feeder feeder(buffer, 440, 0.5);
      auto feed = host.open_feed(buffer, "phone");
      ASSERT_TRUE(feed) << feed.error().text;
      EXPECT_EQ(st::trim(ask(stack, {"get-default-source"})), mic::kSource);
      // The host's pacat plays into its feed sink.
      EXPECT_TRUE(pulse_test::eventually([&] { return !ask(stack, {"list", "short", "sink-inputs"}).empty(); }));
      (*feed)->close_feed();
    }
    EXPECT_EQ(st::trim(ask(stack, {"get-default-sink"})), "user_sink");
  });
  EXPECT_EQ(st::trim(ask(decoy, {"get-default-sink"})), "hdmi_out");
  EXPECT_EQ(st::trim(ask(decoy, {"get-default-source"})), "webcam_mic");
  EXPECT_EQ(ask(decoy, {"list", "short", "modules"}), decoy_modules);
  EXPECT_EQ(ask(decoy, {"list", "short", "source-outputs"}), "");
  EXPECT_EQ(ask(decoy, {"list", "short", "sink-inputs"}), "");
}
