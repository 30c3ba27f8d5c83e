// File transfers through a mirror window: the checks on dropped paths, drops and accepts sent by
// a client on the socket, and the core's transfer events relayed to the windows they concern.
#include <korvane/daemon/mirror.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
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

namespace {

struct Folder {
  Folder() {
    char tmpl[] = "/tmp/korvane-drops-XXXXXX";
    path = ::mkdtemp(tmpl);
    fs::create_directories(path / "run");
    fs::permissions(path / "run", fs::perms::owner_all, fs::perm_options::replace);
    std::ofstream(path / "korvane-mirror") << "#!/bin/sh\n";
  }
  ~Folder() { fs::remove_all(path); }
  fs::path file(const std::string& name, const std::string& text = "data") const {
    std::ofstream(path / name) << text;
    return path / name;
  }
  fs::path sparse(const std::string& name, uint64_t size) const {
    int fd = ::open((path / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
    return path / name;
  }
  fs::path path;
};

// Whether the path passes the check when made by another, unprivileged user (uid 65534).
bool passes_as_nobody(const fs::path& p) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    ::_exit(mr::check_dropped_path(p.string()) ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(DroppedPaths, OnlyReadableRegularFilesOutsideTheKernelTreesUpTo16GiB) {
  Folder f;
  auto plain = f.file("notes.txt");
  fs::create_directory(f.path / "dev");  // a folder named like a kernel tree, elsewhere
  auto named_dev = f.file("dev/file");
  fs::create_symlink(plain, f.path / "to-notes");
  fs::create_symlink("/dev/null", f.path / "to-null");
  fs::create_symlink("/proc/self/status", f.path / "to-status");
  fs::create_directory(f.path / "folder");
  auto exact = f.sparse("exact", mr::kLargestDrop);
  auto larger = f.sparse("larger", mr::kLargestDrop + 1);
  auto bad_name = f.file("bad-\xff-name");

  struct Case {
    std::string path;
    std::optional<std::string> resolved;
  };
  const std::vector<Case> cases = {
      {plain.string(), plain.string()},
      {(f.path / "folder/../notes.txt").string(), plain.string()},
      {(f.path / "to-notes").string(), plain.string()},
      {named_dev.string(), named_dev.string()},
      {exact.string(), exact.string()},
      {"notes.txt", std::nullopt},
      {(f.path / "missing").string(), std::nullopt},
      {"/proc/self/status", std::nullopt},
      {"/proc", std::nullopt},
      {"/sys/kernel/uevent_seqnum", std::nullopt},
      {(f.path / "to-null").string(), std::nullopt},
      {(f.path / "to-status").string(), std::nullopt},
      {(f.path / "folder").string(), std::nullopt},
      {larger.string(), std::nullopt},
      {bad_name.string(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mr::check_dropped_path(c.path), c.resolved) << c.path;

  if (::geteuid() != 0) GTEST_SKIP() << "the unreadable case needs to switch users";
  fs::permissions(f.path, fs::perms::all, fs::perm_options::replace);
  auto secret = f.file("secret");
  fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  auto open_file = f.file("open");
  fs::permissions(open_file, fs::perms::all, fs::perm_options::replace);
  EXPECT_FALSE(passes_as_nobody(secret));
  EXPECT_TRUE(passes_as_nobody(open_file));
}

// A socket server whose operations record their calls; one attached window of peer A.
class Transfers : public ::testing::Test {
 protected:
  void SetUp() override {
    mr::Operations ops;
    ops.offer_files = [this](const std::vector<std::string>& paths, const mr::DeviceId& device) {
      std::lock_guard lock(mu);
      offered.push_back({paths, device});
      return offer_answer.load();
    };
    ops.accept_transfer = [this](const mr::TransferId& id) {
      std::lock_guard lock(mu);
      accepted.push_back(id);
      return accept_answer.load();
    };
    auto s = mr::serve_socket((folder.path / "run").string(), ::geteuid(), (folder.path / "korvane-mirror").string(),
                              std::move(ops));
    ASSERT_TRUE(s) << s.error();
    state = *s;
    state->now = [this] { return clock_now; };
    host = std::make_shared<mr::SocketMirrorHost>(state);
    fd = attach(1, peer_a);
  }
  void TearDown() override {
    if (fd >= 0) ::close(fd);
  }

  int attach(uint8_t session, const mr::DeviceId& peer) {
    korvane::hosts::MirrorWindowOpen r;
    r.label = "Phone";
    r.session_id.fill(session);
    r.width = 640;
    r.height = 480;
    r.peer = peer;
    auto h = host->open_window(r);
    EXPECT_TRUE(h);
    windows.push_back(std::static_pointer_cast<mr::MirrorWindow>(*h));
    auto t = mr::grant_ticket(*state, r.session_id);
    EXPECT_TRUE(t);
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, state->socket_path.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    base::Bytes ticket;
    for (size_t i = 0; i < 32; ++i)
      ticket.push_back(static_cast<uint8_t>(std::stoi(t->ticket.substr(2 * i, 2), nullptr, 16)));
    EXPECT_TRUE(ms::write_all(s, ms::encode_frame(ms::kind::ticket, ticket)));
    EXPECT_EQ(next(s)->kind, ms::kind::screen_info);
    for (int i = 0; i < 200 && !windows.back()->attached(); ++i) std::this_thread::sleep_for(5ms);
    return s;
  }
  // The next frame the window receives within `limit`, re-encoded whole.
  static std::optional<ms::Frame> next(int s, std::chrono::milliseconds limit = 2000ms) {
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    auto f = ms::read_frame(s);
    if (!f) return std::nullopt;
    return *f;
  }
  static base::Bytes bytes(const std::optional<ms::Frame>& f) {
    return f ? ms::encode_frame(f->kind, f->payload) : base::Bytes{};
  }
  void drop(const std::vector<std::string>& paths) {
    base::Bytes payload;
    for (const auto& p : paths) {
      if (!payload.empty()) payload.push_back(0);
      payload.insert(payload.end(), p.begin(), p.end());
    }
    ASSERT_TRUE(ms::write_all(fd, ms::encode_frame(ms::kind::send_files, payload)));
  }
  void accept(const mr::TransferId& id) {
    ASSERT_TRUE(ms::write_all(fd, ms::encode_frame(ms::kind::accept_file, base::Bytes(id.begin(), id.end()))));
  }
  size_t accepted_count() {
    std::lock_guard lock(mu);
    return accepted.size();
  }
  mr::TransferEvent offer(uint8_t id, const mr::DeviceId& origin) {
    mr::TransferEvent e;
    e.kind = mr::TransferEvent::Kind::offered;
    e.id.fill(id);
    e.origin = origin;
    e.text = "photo.jpg";
    e.size = 1234;
    return e;
  }
  static mr::TransferEvent event(mr::TransferEvent::Kind kind, uint8_t id, uint64_t done = 0, std::string text = {}) {
    mr::TransferEvent e;
    e.kind = kind;
    e.id.fill(id);
    e.size = done;
    e.total = 1000;
    e.text = std::move(text);
    return e;
  }
  static mr::TransferId tid(uint8_t id) {
    mr::TransferId t;
    t.fill(id);
    return t;
  }
  // Offers transfer `id` from peer A and accepts it from the window.
  void offer_and_accept(uint8_t id) {
    mr::on_transfer_event(*state, offer(id, peer_a));
    ASSERT_EQ(bytes(next(fd)), ms::encode_to_window(ms::Transfer{tid(id), ms::TransferOffered{1234, "photo.jpg"}}));
    size_t before = accepted_count();
    accept(tid(id));
    for (int i = 0; i < 200 && accepted_count() == before; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(accepted_count(), before + 1);
  }

  Folder folder;
  mr::DeviceId peer_a = [] {
    mr::DeviceId d{};
    d.fill(0xa);
    return d;
  }();
  mr::DeviceId peer_b = [] {
    mr::DeviceId d{};
    d.fill(0xb);
    return d;
  }();
  std::mutex mu;
  std::vector<std::pair<std::vector<std::string>, mr::DeviceId>> offered;
  std::vector<mr::TransferId> accepted;
  std::atomic<bool> offer_answer{true};
  std::atomic<bool> accept_answer{true};
  mr::Clock::time_point clock_now = mr::Clock::now();
  std::shared_ptr<mr::MirrorSocketState> state;
  std::shared_ptr<mr::SocketMirrorHost> host;
  std::vector<std::shared_ptr<mr::MirrorWindow>> windows;
  int fd = -1;
};

TEST_F(Transfers, DropsAreOfferedToTheWindowsPeerWholeOrNotAtAll) {
  auto a = folder.file("a.txt"), b = folder.file("b.txt"), c = folder.file("c.txt");
  fs::create_symlink(c, folder.path / "link-c");
  struct Case {
    std::vector<std::string> paths;
    bool answer;
    std::optional<std::vector<std::string>> offered;  // what reached the offer operation
    ms::SendFilesResult result;
  };
  const std::vector<Case> cases = {
      {{a, b, (folder.path / "link-c").string()}, true, std::vector<std::string>{a, b, c}, {false, 3}},
      {{a, b, "/proc/self/status"}, true, std::nullopt, {true, 0}},
      {{"/dev/null", a}, true, std::nullopt, {true, 0}},
      {{a}, false, std::vector<std::string>{a}, {true, 0}},
  };
  for (const auto& k : cases) {
    {
      std::lock_guard lock(mu);
      offered.clear();
    }
    offer_answer = k.answer;
    drop(k.paths);
    EXPECT_EQ(bytes(next(fd)), ms::encode_to_window(k.result)) << k.paths.front();
    std::lock_guard lock(mu);
    if (k.offered) {
      ASSERT_EQ(offered.size(), 1u);
      EXPECT_EQ(offered[0].first, *k.offered);
      EXPECT_EQ(offered[0].second, peer_a);
    } else {
      EXPECT_TRUE(offered.empty());
    }
  }
}

TEST_F(Transfers, AWindowHearsItsPeersOffersAndOnlyTheTransfersItAccepted) {
  // Another phone's offer and the end of a transfer this window never accepted: nothing sent.
  mr::on_transfer_event(*state, offer(7, peer_b));
  mr::on_transfer_event(*state, event(mr::TransferEvent::Kind::completed, 8, 0, "/home/u/Downloads/x"));
  // Accepting what was not offered is ignored too.
  accept(tid(9));
  EXPECT_FALSE(next(fd, 300ms));
  EXPECT_EQ(accepted_count(), 0u);

  offer_and_accept(1);
  accept(tid(1));  // the second accept of the same offer is ignored
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(accepted_count(), 1u);

  // Progress every 100 ms: the first at once, then one per 500 ms.
  std::vector<uint64_t> forwarded;
  for (int i = 0; i < 12; ++i) {
    mr::on_transfer_event(*state, event(mr::TransferEvent::Kind::progress, 1, 10 * i));
    clock_now += 100ms;
  }
  while (auto f = next(fd, 300ms)) {
    ASSERT_EQ(f->kind, ms::kind::transfer);
    forwarded.push_back(f->payload[17 + 7]);  // the low byte of the transferred count
  }
  EXPECT_EQ(forwarded, (std::vector<uint64_t>{0, 50, 100}));

  mr::on_transfer_event(*state, event(mr::TransferEvent::Kind::completed, 1, 0, "/home/u/Downloads/photo.jpg"));
  EXPECT_EQ(bytes(next(fd)),
            ms::encode_to_window(ms::Transfer{tid(1), ms::TransferCompleted{"/home/u/Downloads/photo.jpg"}}));
  // The transfer has ended for this window: later events about it are not relayed.
  mr::on_transfer_event(*state, event(mr::TransferEvent::Kind::progress, 1, 1000));
  mr::on_transfer_event(*state, event(mr::TransferEvent::Kind::failed, 1));
  EXPECT_FALSE(next(fd, 300ms));

  offer_and_accept(2);
  mr::on_transfer_event(*state, event(mr::TransferEvent::Kind::failed, 2));
  EXPECT_EQ(bytes(next(fd)), ms::encode_to_window(ms::Transfer{tid(2), ms::TransferDropped{}}));
}

TEST_F(Transfers, AnAcceptThatCannotBeAskedFailsAtOnce) {
  accept_answer = false;
  offer_and_accept(3);
  EXPECT_EQ(bytes(next(fd)), ms::encode_to_window(ms::Transfer{tid(3), ms::TransferDropped{}}));
  // No longer accepted: its progress is not relayed.
  mr::on_transfer_event(*state, event(mr::TransferEvent::Kind::progress, 3, 5));
  EXPECT_FALSE(next(fd, 300ms));
}

TEST_F(Transfers, OffersReachOnlyTheWindowsOfTheOfferingPhone) {
  int other = attach(2, peer_b);
  mr::on_transfer_event(*state, offer(5, peer_b));
  EXPECT_EQ(bytes(next(other)), ms::encode_to_window(ms::Transfer{tid(5), ms::TransferOffered{1234, "photo.jpg"}}));
  EXPECT_FALSE(next(fd, 300ms));
  ::close(other);
}

}  // namespace
