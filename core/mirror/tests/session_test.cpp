/*
 * Runs whole mirror sessions over real Unix sockets against a scripted daemon thread and a fake
 * window. Each test gives the daemon a script of bytes to send, runs the session on the test's own
 * thread, then joins the daemon and looks at the ticket and frames it recorded. The tests cover
 * failures before the first screen information, the reasons a session ends, what is sent on the
 * way out, and video that still arrives during shutdown. The recorded data has no lock, so it may
 * be read only after the join.
 */
#include "fake_window.hpp"

#include <korvane/mirror/session.hpp>
#include <korvane/mirror_socket/framing.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace korvane::mirror {
namespace {

namespace fs = std::filesystem;
namespace ms = mirror_socket;
namespace iw = input_wire;
using base::Bytes;
using testing::FakeSystem;
using testing::FakeWindow;

Ticket test_ticket() {
  Ticket t;
  // Every byte differs from its neighbours, so a shifted or reordered ticket would not compare
  // equal.
  for (size_t i = 0; i < t.size(); ++i) t[i] = static_cast<uint8_t>(0xA0 + i);
  return t;
}

int listen_at(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address is zeroed and the copy stops one byte short, so the path stays null-terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd, 4), 0);
  return fd;
}

// The result is dropped on purpose, because a script may still be writing when the window has
// already hung up.
void send_bytes(int fd, const Bytes& b) { (void)ms::write_all(fd, b); }
// The 320x240 size matches the clip that small_stream makes.
Bytes screen_info(bool control = true) { return ms::encode_to_window(ms::ScreenInfo{"Tablet", 320, 240, control}); }

// A daemon stand-in on a socket in a fresh folder: accepts one window, records its ticket, runs
// the script, then records every frame the window sends until it hangs up.
class FakeDaemon {
 public:
  using Script = std::function<void(int fd)>;
  explicit FakeDaemon(Script script) {
    char tmpl[] = "/tmp/mirror-session-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path = (dir_ / "mirror.sock").string();
    // The socket listens before the thread starts, so a session can connect as soon as the
    // constructor returns, even if accept has not been reached.
    listener_ = listen_at(path);
    thread_ = std::thread([this, script = std::move(script)] {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      auto first = ms::read_frame(fd);
      if (first) ticket = *first;
      // The script runs to its end before further frames are read. Whatever the window sends
      // meanwhile waits in the socket buffer.
      script(fd);
      while (auto f = ms::read_frame(fd)) frames.push_back(std::move(*f));
      ::close(fd);
    });
  }
  // Shutting the listener down first wakes an accept that no window ever answered; without it the
  // join could wait forever. The descriptor is closed only after the thread has stopped using it.
  ~FakeDaemon() {
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Returns once the window has hung up and the last frame is recorded. Call it at most once; the
  // destructor then finds the thread no longer joinable and skips its own join.
  void join() { thread_.join(); }

  std::string path;
  std::optional<ms::Frame> ticket;
  std::vector<ms::Frame> frames;

 private:
  fs::path dir_;
  int listener_ = -1;
  std::thread thread_;
};

struct Run {
  SessionResult result;
  double seconds;
};
// The window belongs to the caller, so its counters can still be read after the session ends. A
// steady clock keeps the measured time independent of system clock changes.
Run run_session(const std::string& path, FakeWindow& window) {
  FakeSystem system(&window);
  SessionOptions options;
  auto start = std::chrono::steady_clock::now();
  auto result = run_mirror_session(path, test_ticket(), system, options);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {std::move(result), s};
}

// Turns either outcome into a string, so that a session which unexpectedly ran shows up as "(ran)"
// in a failed comparison.
std::string error_of(const SessionResult& r) { return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : "(ran)"; }

TEST(MirrorSession, SetUpFailures) {
  struct Case {
    const char* name;
    FakeDaemon::Script script;
    std::string error;
  };
  // Each script breaks the rule that valid screen information comes first. The malformed one
  // carries 2 in the control byte, where only a flag is accepted. The two bad lengths are
  // big-endian prefixes: 0x00100041 is 1048641. The hang-up shuts down only the sending side, so
  // the daemon can still read the ticket.
  const Case cases[] = {
      {"video first", [](int fd) { send_bytes(fd, ms::encode_to_window(ms::Video{true, 1, {0, 0, 1, 9}})); },
       std::string(kNotOpened)},
      {"state first", [](int fd) { send_bytes(fd, ms::encode_to_window(ms::State{})); }, std::string(kNotOpened)},
      {"malformed", [](int fd) { send_bytes(fd, ms::encode_frame(1, Bytes{0, 2, 0, 2, 2})); }, std::string(kNotOpened)},
      {"length 0", [](int fd) { send_bytes(fd, Bytes{0, 0, 0, 0}); }, "mirror socket message has an impossible length"},
      {"length 1048641", [](int fd) { send_bytes(fd, Bytes{0, 0x10, 0, 0x41}); },
       "mirror socket message has an impossible length"},
      {"hang-up", [](int fd) { ::shutdown(fd, SHUT_WR); }, "failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    FakeDaemon daemon(c.script);
    FakeWindow window;
    auto run = run_session(daemon.path, window);
    EXPECT_EQ(error_of(run.result), c.error) << c.name;
    // The ticket is written by the daemon's thread, so the join has to come before the checks
    // below.
    daemon.join();
    ASSERT_TRUE(daemon.ticket) << c.name;
    EXPECT_EQ(daemon.ticket->kind, ms::kind::ticket);
    Ticket t = test_ticket();
    EXPECT_EQ(daemon.ticket->payload, Bytes(t.begin(), t.end()));
  }
  FakeWindow window;
  EXPECT_EQ(error_of(run_session("/tmp/no-such-folder/mirror.sock", window).result), "No such file or directory");
  // The explicit length of 8 keeps the embedded null and the b after it; a plain C string would
  // end at "/tmp/a".
  EXPECT_EQ(error_of(run_session(std::string("/tmp/a\0b", 8), window).result), "paths must not contain interior null bytes");
  // The path is 1 + 107 = 108 bytes, which fills Linux's sun_path and leaves no room for the
  // terminator.
  EXPECT_EQ(error_of(run_session("/" + std::string(107, 'a'), window).result), "path must be shorter than SUN_LEN");
}

TEST(MirrorSession, SilentDaemonTimesOutAfterFiveSeconds) {
  FakeDaemon daemon([](int fd) {
    char c;
    (void)::recv(fd, &c, 1, 0);  // until the window gives up
  });
  FakeWindow window;
  auto run = run_session(daemon.path, window);
  // This is the system's text for EAGAIN, the error a blocking socket read gives when its receive
  // timeout runs out.
  EXPECT_EQ(error_of(run.result), "Resource temporarily unavailable");
  // The bounds leave a little slack below five seconds for timer rounding and two seconds above
  // for a slow machine.
  EXPECT_GE(run.seconds, 4.9);
  EXPECT_LT(run.seconds, 7);
}

TEST(MirrorSession, EndReasons) {
  struct Case {
    const char* name;
    FakeDaemon::Script script;
    MirrorEndReason reason;
  };
  // The numbers are end reasons. A known code passes through, the unknown 200 becomes 0, and both
  // a closed socket and an impossible length give 11. In the last case a state byte of 8 is
  // malformed and a second screen information follows; neither may end the session, so the reason
  // is still the 15 sent last.
  const Case cases[] = {
      {"ended 2", [](int fd) { send_bytes(fd, screen_info()); send_bytes(fd, ms::encode_to_window(ms::Ended{2})); }, 2},
      {"ended 200", [](int fd) { send_bytes(fd, screen_info()); send_bytes(fd, ms::encode_frame(5, Bytes{200})); }, 0},
      {"closed", [](int fd) { send_bytes(fd, screen_info()); ::shutdown(fd, SHUT_WR); }, 11},
      {"bad length mid-session", [](int fd) { send_bytes(fd, screen_info()); send_bytes(fd, Bytes{0, 0, 0, 0}); }, 11},
      {"malformed then ended",
       [](int fd) {
         send_bytes(fd, screen_info());
         send_bytes(fd, ms::encode_frame(3, Bytes{8}));
         send_bytes(fd, screen_info());
         send_bytes(fd, ms::encode_to_window(ms::Ended{15}));
       },
       15},
  };
  for (const auto& c : cases) {
    FakeDaemon daemon(c.script);
    FakeWindow window;
    auto run = run_session(daemon.path, window);
    // This has to be an ASSERT, since std::get below would throw if the session had returned an
    // error string.
    ASSERT_TRUE(std::holds_alternative<MirrorEndReason>(run.result)) << c.name << ": " << error_of(run.result);
    EXPECT_EQ(std::get<MirrorEndReason>(run.result), c.reason) << c.name;
    daemon.join();
    // Whatever the end, the phone is told to release everything, then the window says goodbye.
    ASSERT_GE(daemon.frames.size(), 2u) << c.name;
    EXPECT_EQ(daemon.frames[daemon.frames.size() - 2], (ms::Frame{ms::kind::input, {8}})) << c.name;
    EXPECT_EQ(daemon.frames.back(), (ms::Frame{ms::kind::close, {}})) << c.name;
  }
}

TEST(MirrorSession, ClosingTheWindowSendsResetAndClose) {
  FakeDaemon daemon([](int fd) { send_bytes(fd, screen_info()); });
  FakeWindow window;
  window.mods = iw::modifier::alt;
  window.script(1, {window_event::Key{11, true}});  // Alt+H
  window.idle_quits = true;
  auto run = run_session(daemon.path, window);
  ASSERT_TRUE(std::holds_alternative<MirrorEndReason>(run.result)) << error_of(run.result);
  EXPECT_EQ(std::get<MirrorEndReason>(run.result), end_reason::window_closed);
  daemon.join();
  // Exactly three frames: the one input that the shortcut stands for, the reset and the close. The
  // Alt+H key press itself is not passed on as a further input.
  ASSERT_EQ(daemon.frames.size(), 3u);
  EXPECT_EQ(daemon.frames[0], (ms::Frame{ms::kind::input, {7, 2}}));
  EXPECT_EQ(daemon.frames[1], (ms::Frame{ms::kind::input, {8}}));
  EXPECT_EQ(daemon.frames[2], (ms::Frame{ms::kind::close, {}}));
}

TEST(MirrorSession, ServerOfAnotherUserGetsNoTicket) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to serve as another user";
  char tmpl[] = "/tmp/mirror-uid-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  // The child gives up root before it binds, so the folder must be writable for the other user.
  fs::permissions(dir, fs::perms::all);
  fs::path path = dir / "mirror.sock";
  int ready[2], got[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(got), 0);
  pid_t child = ::fork();
  if (child == 0) {
    // The group ids go first, because a process that has given up its root user id may no longer
    // change them.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
    int l = listen_at(path);
    // This byte tells the parent that the socket is listening. Connecting earlier could fail with
    // a missing path instead of the owner check.
    char c = 1;
    (void)::write(ready[1], &c, 1);
    int fd = ::accept(l, nullptr, nullptr);
    uint8_t buf[64];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);  // 0: closed before sending anything
    // Sends back how many bytes arrived: 0 for a clean close, 255 for a receive error. The child
    // then leaves through _exit, so it does not run the test program's exit handlers.
    uint8_t count = static_cast<uint8_t>(n < 0 ? 255 : n);
    (void)::write(got[1], &count, 1);
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  FakeWindow window;
  EXPECT_EQ(error_of(run_session(path.string(), window).result), kServedByOtherUser);
  // Starts at a value other than the expected 0, so the check cannot pass on an untouched
  // variable.
  uint8_t received = 99;
  ASSERT_EQ(::read(got[0], &received, 1), 1);
  EXPECT_EQ(received, 0);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {ready[0], ready[1], got[0], got[1]}) ::close(fd);
  fs::remove_all(dir);
}

Bytes small_stream() {
  // A function-local static, so ffmpeg runs once per process however often the stream is asked
  // for.
  static Bytes stream = [] {
    char tmpl[] = "/tmp/mirror-clip-XXXXXX";
    fs::path dir = ::mkdtemp(tmpl);
    fs::path file = dir / "clip.h264";
    // Baseline without B-frames keeps decode order equal to display order, and aud=1 writes the
    // delimiters that access_units cuts at.
    std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=30 -frames:v 8 -c:v libx264 "
                      "-profile:v baseline -bf 0 -x264-params aud=1 -f h264 " + file.string();
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(file, std::ios::binary);
    Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove_all(dir);
    return b;
  }();
  return stream;
}

// The stream cut before each access unit delimiter's four-byte start code.
std::vector<Bytes> access_units(const Bytes& s) {
  std::vector<size_t> cuts;
  for (size_t i = 0; i + 4 < s.size(); ++i) {
    // The low five bits of the byte after the start code are the H.264 NAL type, and 9 is the
    // access unit delimiter. The loop bound keeps s[i + 4] inside the stream.
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1 && (s[i + 4] & 0x1F) == 9) cuts.push_back(i);
  }
  std::vector<Bytes> out;
  for (size_t k = 0; k < cuts.size(); ++k) {
    // Each unit runs up to the next delimiter and the last one to the end of the stream. Bytes
    // before the first delimiter belong to no unit.
    out.emplace_back(s.begin() + cuts[k], k + 1 < cuts.size() ? s.begin() + cuts[k + 1] : s.end());
  }
  return out;
}

TEST(MirrorSession, VideoFlowsAndStartsAndStopsCleanly) {
  auto aus = access_units(small_stream());
  ASSERT_EQ(aus.size(), 8u);
  // Repeating the cycle gives races between the decoder, the socket and shutdown many chances to
  // show up as a hang or crash.
  for (int cycle = 0; cycle < 50; ++cycle) {
    // The script uses aus by reference. That holds because the daemon is joined before aus goes
    // out of scope.
    FakeDaemon daemon([&](int fd) {
      send_bytes(fd, screen_info());
      for (const auto& au : aus) send_bytes(fd, ms::encode_to_window(ms::Video{false, 0, au}));
      // Video keeps coming while the window closes.
      for (int i = 0; i < 20; ++i) send_bytes(fd, ms::encode_to_window(ms::Video{false, 0, aus[1 + i % 7]}));
    });
    FakeWindow window;
    // Run until a picture was drawn, then close.
    window.sleep_ms = 20;
    for (int i = 0; i < 3; ++i) window.script(20, {});
    window.idle_quits = true;
    auto run = run_session(daemon.path, window);
    ASSERT_TRUE(std::holds_alternative<MirrorEndReason>(run.result)) << error_of(run.result);
    daemon.join();
    // Drawing is checked in the first cycle only; the other 49 check just that the session ends
    // normally and says goodbye. All pictures have one size, so a single texture must serve every
    // upload.
    if (cycle == 0) {
      EXPECT_GT(window.uploads, 0);
      EXPECT_EQ(window.textures, 1);
    }
    ASSERT_GE(daemon.frames.size(), 2u);
    EXPECT_EQ(daemon.frames.back().kind, ms::kind::close);
  }
}

}  // namespace
}  // namespace korvane::mirror
