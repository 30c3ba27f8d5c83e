// The mirror socket server and window host, driven by a client on the socket that speaks the
// frames byte by byte.
#include <korvane/daemon/mirror.hpp>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

using namespace std::chrono_literals;
namespace mr = korvane::daemon::mirror;
namespace ms = korvane::mirror_socket;
namespace fs = std::filesystem;
using korvane::hosts::MirrorWindowOpen;

namespace {

struct Folder {
  Folder() {
    static int n = 0;
    path = fs::temp_directory_path() / ("korvane-mirror-" + std::to_string(getpid()) + "-" + std::to_string(++n));
    fs::create_directories(path / "run");
    fs::permissions(path / "run", fs::perms::owner_all, fs::perm_options::replace);
    std::ofstream(path / "korvane-mirror") << "#!/bin/sh\n";
  }
  ~Folder() { fs::remove_all(path); }
  std::string run() const { return (path / "run").string(); }
  std::string program() const { return (path / "korvane-mirror").string(); }
  fs::path path;
};

MirrorWindowOpen open_request(uint8_t id, std::string label = "Phone") {
  MirrorWindowOpen r;
  r.label = std::move(label);
  r.session_id.fill(id);
  r.width = 1280;
  r.height = 720;
  r.control = true;
  return r;
}

int connect_to(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

ms::Ticket ticket_bytes(const std::string& hex) {
  ms::Ticket t{};
  for (size_t i = 0; i < 32; ++i) t[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return t;
}

void send_raw(int fd, const base::Bytes& b) { ASSERT_TRUE(ms::write_all(fd, b)); }

// Everything the peer sends until it closes its side (or `limit` passes).
base::Bytes read_until_end(int fd, std::chrono::milliseconds limit = 5000ms) {
  base::Bytes out;
  auto until = std::chrono::steady_clock::now() + limit;
  uint8_t buf[65536];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

// Whether the server closed the connection within `limit`.
bool closed_within(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  uint8_t b;
  return ::recv(fd, &b, 1, MSG_DONTWAIT) == 0;
}

base::Bytes screen_info_bytes() {
  // length 11, kind 1, width 1280, height 720, control 1, "Phone"
  return {0, 0, 0, 11, 1, 0x05, 0x00, 0x02, 0xd0, 1, 'P', 'h', 'o', 'n', 'e'};
}

class MirrorServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = mr::serve_socket(folder.run(), ::geteuid(), folder.program());
    ASSERT_TRUE(s) << s.error();
    state = *s;
    host = std::make_shared<mr::SocketMirrorHost>(state);
  }
  // A window of session `id` attached through a fresh ticket; the client's socket.
  int attach(uint8_t id, std::shared_ptr<korvane::hosts::MirrorWindowHandle>* handle) {
    auto h = host->open_window(open_request(id));
    EXPECT_TRUE(h);
    *handle = *h;
    auto t = mr::grant_ticket(*state, open_request(id).session_id);
    EXPECT_TRUE(t);
    int fd = connect_to(state->socket_path);
    send_raw(fd, ms::encode_frame(ms::kind::ticket, ticket_bytes(t->ticket)));
    base::Bytes head(15);
    EXPECT_EQ(::recv(fd, head.data(), head.size(), MSG_WAITALL), 15);
    EXPECT_EQ(head, screen_info_bytes());
    for (int i = 0; i < 100 && !std::static_pointer_cast<mr::MirrorWindow>(*handle)->attached(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return fd;
  }
  Folder folder;
  std::shared_ptr<mr::MirrorSocketState> state;
  std::shared_ptr<mr::SocketMirrorHost> host;
};

}  // namespace

TEST(MirrorBinding, RefusesUnsafeFoldersAndForeignFilesAndReplacesItsOwnSocket) {
  Folder f;
  const uint32_t me = ::geteuid();
  fs::permissions(f.run(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                  fs::perm_options::replace);
  EXPECT_EQ(mr::serve_socket(f.run(), me, f.program()).error(), "insecure runtime directory");
  fs::permissions(f.run(), fs::perms::owner_all, fs::perm_options::replace);
  EXPECT_EQ(mr::serve_socket(f.run(), me + 1, f.program()).error(), "insecure runtime directory");
  fs::create_directory_symlink(f.run(), f.path / "link");
  EXPECT_EQ(mr::serve_socket((f.path / "link").string(), me, f.program()).error(), "insecure runtime directory");
  EXPECT_FALSE(mr::serve_socket((f.path / "missing").string(), me, f.program()));

  std::ofstream(f.path / "run" / "mirror.sock") << "x";
  EXPECT_EQ(mr::serve_socket(f.run(), me, f.program()).error(), "something else is at the socket");
  fs::remove(f.path / "run" / "mirror.sock");
  {
    auto first = mr::serve_socket(f.run(), me, f.program());
    ASSERT_TRUE(first);
  }
  auto again = mr::serve_socket(f.run(), me, f.program());  // the stale socket is replaced
  ASSERT_TRUE(again);
  struct stat st {};
  ASSERT_EQ(::lstat((*again)->socket_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string deep = f.run() + "/" + std::string(110, 'd');
  fs::create_directories(deep);
  fs::permissions(deep, fs::perms::owner_all, fs::perm_options::replace);
  EXPECT_EQ(mr::serve_socket(deep, me, f.program()).error(), "path must be shorter than SUN_LEN");
}

TEST_F(MirrorServer, WindowHandleWithoutAConnection) {
  auto h = host->open_window(open_request(1));
  ASSERT_TRUE(h);
  EXPECT_EQ(host->availability(), 0);
  EXPECT_EQ((*h)->send_frame(true, 1, {1, 2}), 1);  // nothing attached: dropped
  EXPECT_TRUE((*h)->take_pending());
  EXPECT_FALSE((*h)->take_pending());
  (*h)->end_window(3);
  (*h)->end_window(3);
  EXPECT_EQ((*h)->send_frame(true, 1, {1}), 2);
  EXPECT_FALSE(mr::grant_ticket(*state, open_request(1).session_id));  // removed from the map
  // A second window for one session replaces the first.
  auto a = host->open_window(open_request(2, "A"));
  auto b = host->open_window(open_request(2, "B"));
  EXPECT_EQ(mr::grant_ticket(*state, open_request(2).session_id)->label, "B");
  fs::remove(folder.program());
  EXPECT_EQ(host->availability(), 1);
  EXPECT_EQ(host->open_window(open_request(3)).error().kind, 1u);
}

TEST_F(MirrorServer, AttachedWindowGetsScreenInfoFirstThenQueuedMessagesAndTheEnd) {
  std::shared_ptr<korvane::hosts::MirrorWindowHandle> h;
  int fd = attach(1, &h);
  auto watch = h->watch_state();
  EXPECT_TRUE(watch.get());
  EXPECT_FALSE(mr::grant_ticket(*state, open_request(1).session_id));  // connected: no more tickets
  EXPECT_EQ(h->send_frame(true, 0x0102030405060708ull, {0, 0, 0, 1, 0x65}), 0);
  h->send_state(0x010001);
  h->send_notice();
  h->end_window(9);
  auto rest = read_until_end(fd);
  const base::Bytes expected = {0, 0, 0, 15, 2, 1, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 1, 0x65,  // video
                                0, 0, 0, 2, 3, 5,                                              // state 1,0,1
                                0, 0, 0, 1, 4,                                                 // control_ended
                                0, 0, 0, 2, 5, 9};                                             // ended
  EXPECT_EQ(rest, expected);
  ::close(fd);
}

TEST_F(MirrorServer, AtMostTheConnectionLimitIsServedAtOnceAndFurtherConnectionsAreClosedAtOnce) {
  std::vector<int> waiting;  // connections that have not sent their ticket yet
  for (size_t i = 0; i < mr::kMaxConnections; ++i) waiting.push_back(connect_to(state->socket_path));
  for (int i = 0; i < 200 && state->connections->load() < mr::kMaxConnections; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(state->connections->load(), mr::kMaxConnections);
  int extra = connect_to(state->socket_path);
  EXPECT_TRUE(closed_within(extra, 1000ms));
  ::close(extra);
  for (int fd : waiting) EXPECT_FALSE(closed_within(fd, 0ms));
  ::close(waiting.back());
  waiting.pop_back();
  for (int i = 0; i < 200 && state->connections->load() == mr::kMaxConnections; ++i) std::this_thread::sleep_for(5ms);
  std::shared_ptr<korvane::hosts::MirrorWindowHandle> h;
  int fd = attach(1, &h);  // the freed place serves a window
  EXPECT_TRUE(std::static_pointer_cast<mr::MirrorWindow>(h)->attached());
  ::close(fd);
  for (int w : waiting) ::close(w);
  for (int i = 0; i < 200 && state->connections->load() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(state->connections->load(), 0u);
}

TEST_F(MirrorServer, TicketsAreSingleUseShortLivedAndMustComeFirstWithinThreeSeconds) {
  auto h = host->open_window(open_request(1));
  const auto id = open_request(1).session_id;
  auto t1 = mr::grant_ticket(*state, id);
  auto t2 = mr::grant_ticket(*state, id);
  ASSERT_TRUE(t1 && t2);
  EXPECT_EQ(t1->ticket.size(), 64u);
  EXPECT_EQ(t1->socket, state->socket_path);
  EXPECT_NE(t1->ticket, t2->ticket);

  // An input frame first, a wrong length, and silence: each closed without an answer.
  int input_first = connect_to(state->socket_path);
  send_raw(input_first, ms::encode_frame(ms::kind::input, base::Bytes{8}));
  EXPECT_TRUE(closed_within(input_first, 1000ms));
  ::close(input_first);
  int silent = connect_to(state->socket_path);
  auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(closed_within(silent, 4000ms));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 2900ms);
  ::close(silent);

  int first = connect_to(state->socket_path);
  send_raw(first, ms::encode_frame(ms::kind::ticket, ticket_bytes(t1->ticket)));
  base::Bytes head(15);
  ASSERT_EQ(::recv(first, head.data(), head.size(), MSG_WAITALL), 15);
  int second = connect_to(state->socket_path);  // the other ticket of the now connected window
  send_raw(second, ms::encode_frame(ms::kind::ticket, ticket_bytes(t2->ticket)));
  EXPECT_TRUE(closed_within(second, 1000ms));
  ::close(second);
  ::close(first);

  // Reuse and age, on an injected clock.
  auto h2 = host->open_window(open_request(2));
  auto now = std::chrono::steady_clock::now();
  state->now = [&now] { return now; };
  auto t3 = mr::grant_ticket(*state, open_request(2).session_id);
  now += 29999ms;
  auto t4 = mr::grant_ticket(*state, open_request(2).session_id);
  now += 1ms;  // t3 is 30 s old now
  EXPECT_FALSE(mr::redeem_ticket(*state, ticket_bytes(t3->ticket)));
  EXPECT_TRUE(mr::redeem_ticket(*state, ticket_bytes(t4->ticket)));
  EXPECT_FALSE(mr::redeem_ticket(*state, ticket_bytes(t4->ticket)));  // used
}

// Two launches in quick succession each hold a ticket of one window. Whatever the timing, one
// connection is served and the other is closed: a redeemed ticket claims the window at once, not
// only once its connection has written the screen information.
TEST_F(MirrorServer, TwoTicketsOfOneWindowRedeemedAtOnceServeExactlyOneConnection) {
  {
    auto h = host->open_window(open_request(1));
    auto t1 = mr::grant_ticket(*state, open_request(1).session_id);
    auto t2 = mr::grant_ticket(*state, open_request(1).session_id);
    ASSERT_TRUE(t1 && t2);
    EXPECT_TRUE(mr::redeem_ticket(*state, ticket_bytes(t1->ticket)));
    EXPECT_FALSE(mr::redeem_ticket(*state, ticket_bytes(t2->ticket)));  // not attached yet, but claimed
    EXPECT_FALSE(mr::grant_ticket(*state, open_request(1).session_id));
  }
  for (uint8_t round = 2; round < 42; ++round) {
    SCOPED_TRACE(static_cast<int>(round));
    auto h = host->open_window(open_request(round));
    ASSERT_TRUE(h);
    auto t1 = mr::grant_ticket(*state, open_request(round).session_id);
    auto t2 = mr::grant_ticket(*state, open_request(round).session_id);
    ASSERT_TRUE(t1 && t2);
    int fds[2] = {connect_to(state->socket_path), connect_to(state->socket_path)};
    const base::Bytes frames[2] = {ms::encode_frame(ms::kind::ticket, ticket_bytes(t1->ticket)),
                                   ms::encode_frame(ms::kind::ticket, ticket_bytes(t2->ticket))};
    std::thread other([&] { send_raw(fds[1], frames[1]); });
    send_raw(fds[0], frames[0]);
    other.join();
    int served = 0;
    for (int fd : fds) {
      base::Bytes head(15);
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 2000) == 1 && ::recv(fd, head.data(), head.size(), MSG_WAITALL) == 15) {
        EXPECT_EQ(head, screen_info_bytes());
        ++served;
      } else {
        EXPECT_TRUE(closed_within(fd, 1000ms));
      }
    }
    EXPECT_EQ(served, 1);
    (*h)->end_window(0);
    for (int fd : fds) ::close(fd);
  }
}

TEST_F(MirrorServer, InputIsLimitedPerSecondAndBadFramesEndTheConnection) {
  std::shared_ptr<korvane::hosts::MirrorWindowHandle> h;
  int fd = attach(1, &h);
  auto inputs = h->take_pending();
  ASSERT_TRUE(inputs);
  auto reset = korvane::input_wire::encode_record_bytes(korvane::input_wire::Reset{});
  ASSERT_TRUE(reset);
  base::Bytes burst;
  for (int i = 0; i < 300; ++i) {
    auto f = ms::encode_frame(ms::kind::input, *reset);
    burst.insert(burst.end(), f.begin(), f.end());
  }
  send_raw(fd, burst);
  std::this_thread::sleep_for(300ms);
  size_t got = 0;
  while (inputs->try_recv()) ++got;
  EXPECT_EQ(got, 250u);
  EXPECT_EQ(*reset, (base::Bytes{8}));
  // A frame announcing 1,048,641 bytes ends the connection; the window is gone.
  send_raw(fd, base::Bytes{0x00, 0x10, 0x00, 0x41});
  EXPECT_TRUE(closed_within(fd, 1000ms));
  ::close(fd);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(h->send_frame(false, 0, {1}), 2);

  mr::InputLimiter limiter;
  auto t0 = std::chrono::steady_clock::now();
  int admitted = 0;
  for (int i = 0; i < 300; ++i) admitted += limiter.admit(t0 + std::chrono::microseconds(i * 600));
  EXPECT_EQ(admitted, 250);
  EXPECT_TRUE(limiter.admit(t0 + 1s));  // a new window
}

TEST_F(MirrorServer, APeerOfAnotherUserIsClosedBeforeItSends) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  auto h = host->open_window(open_request(1));
  // Let the other user reach the socket, so that only the server's own check can refuse it.
  fs::permissions(folder.run(), fs::perms::owner_all | fs::perms::others_exec, fs::perm_options::replace);
  fs::permissions(state->socket_path, fs::perms::all, fs::perm_options::replace);
  int result[2];
  ASSERT_EQ(pipe(result), 0);
  pid_t child = fork();
  if (child == 0) {
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
    int fd = connect_to(state->socket_path);
    char c = fd < 0 ? 'n' : (closed_within(fd, 2000ms) ? 'c' : 'o');
    (void)!write(result[1], &c, 1);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(result[0], &c, 1), 1);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(c, 'c');
}
