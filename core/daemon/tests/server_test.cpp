// The local IPC endpoint and server against a scripted handler and raw client sockets: folder
// and socket checks, foreground accounting, subscription, the close request and panic markers.
#include <korvane/daemon/errors.hpp>
#include <korvane/daemon/panic_marker.hpp>
#include <korvane/daemon/server.hpp>

#include <async/task.hpp>

#include <base/fd.hpp>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include "raw_client.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace korvane::daemon {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using local_ipc::LocalIpcErrorKind;

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/korvane-server-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

// --- the endpoint -----------------------------------------------------------------------------

struct EndpointTest : ::testing::Test {
  // Never run: binding needs only the context's executor, and no test of this fixture accepts a
  // connection.
  asio::io_context io;
  TempDir dir;
  fs::path run = dir.path / "run";
  void SetUp() override { fs::create_directory(run), ::chmod(run.c_str(), 0700); }
  auto bind() { return local_ipc::bind_socket(io.get_executor(), run, ::geteuid(), true); }
};

TEST_F(EndpointTest, RuntimeFolderChecks) {
  struct Case {
    const char* name;
    mode_t mode;
    bool accepted;
  };
  // Only the bits of group and others decide: 0750 lets the group in and 0701 lets others pass
  // through, so both are refused, while 0500 lacks the owner's write bit and is still accepted.
  for (const Case& c : {Case{"0700", 0700, true}, Case{"0500", 0500, true}, Case{"0750", 0750, false},
                        Case{"0701", 0701, false}}) {
    ::chmod(run.c_str(), c.mode);
    auto r = local_ipc::check_private_dir(run, ::geteuid(), local_ipc::DirectoryRole::runtime_directory);
    EXPECT_EQ(r.has_value(), c.accepted) << c.name;
    if (!r) EXPECT_EQ(r.error().kind, LocalIpcErrorKind::runtime_directory_rejected) << c.name;
  }
  ::chmod(run.c_str(), 0700);
  EXPECT_FALSE(local_ipc::check_private_dir(run, ::geteuid() + 1, local_ipc::DirectoryRole::runtime_directory));
  EXPECT_FALSE(local_ipc::check_private_dir("relative", ::geteuid(), local_ipc::DirectoryRole::runtime_directory));
  // The link points to a folder that would pass the checks by itself, so it is the link that is
  // refused. Going through bind_socket shows that binding makes the check too.
  fs::create_directory_symlink(run, dir.path / "link");
  auto link = local_ipc::bind_socket(io.get_executor(), dir.path / "link", ::geteuid(), true);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().kind, LocalIpcErrorKind::runtime_directory_rejected);
}

TEST_F(EndpointTest, AnOpenServiceFolderIsRefusedAndLeftAlone) {
  fs::create_directory(run / "korvane");
  ::chmod((run / "korvane").c_str(), 0755);
  auto r = bind();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, LocalIpcErrorKind::service_directory_rejected);
  struct stat st{};
  ::stat((run / "korvane").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(EndpointTest, ARegularFileIsNeverTakenOver) {
  // The folder itself is private, so the check gets as far as the file in the socket's place.
  fs::create_directory(run / "korvane");
  ::chmod((run / "korvane").c_str(), 0700);
  std::ofstream(run / "korvane/core.sock") << "mine";
  auto r = bind();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, LocalIpcErrorKind::endpoint_already_exists);
  EXPECT_TRUE(fs::is_regular_file(run / "korvane/core.sock"));
}

TEST_F(EndpointTest, BindsAPrivateSocketAndRemovesOnlyItsOwnFile) {
  auto first = bind();
  ASSERT_TRUE(first) << local_ipc::error_text(first.error());
  struct stat st{};
  ASSERT_EQ(::lstat((run / "korvane/core.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(bind().error().kind, LocalIpcErrorKind::endpoint_already_exists);  // live
  // The file replaced behind the endpoint's back: the other socket stays.
  fs::remove(run / "korvane/core.sock");
  {
    // The second endpoint now owns the path. When the first one goes, it has to notice that the
    // file there is no longer its own and leave it; the second removes the file at the end of this
    // block.
    auto second = bind();
    ASSERT_TRUE(second);
    { auto gone = std::move(*first); }
    EXPECT_TRUE(fs::exists(run / "korvane/core.sock"));
  }
  EXPECT_FALSE(fs::exists(run / "korvane/core.sock"));
}

TEST_F(EndpointTest, ASocketPathTooLongFails) {
  fs::path deep = run;
  while (deep.native().size() < 100) deep /= "dddddddddd";
  // The folder's path has at least 100 characters and /korvane/core.sock adds 18, so the socket's
  // path has 118 or more and does not fit into the 108 bytes that Linux gives sun_path.
  fs::create_directories(deep);
  // Each new level gets the private mode, so that length is the only thing left to fail on.
  for (fs::path p = deep; p != run; p = p.parent_path()) ::chmod(p.c_str(), 0700);
  auto r = local_ipc::bind_socket(io.get_executor(), deep, ::geteuid(), true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, LocalIpcErrorKind::listener_failed);
  EXPECT_EQ(r.error().detail, "path must be shorter than SUN_LEN");
}

// --- the server -------------------------------------------------------------------------------

// Answers ok with the payload echoed; "fg:1"/"fg:0" on set_app_foreground declare a value.
struct ScriptedHandler : server::SessionHandler {
  // Sessions run in parallel, hence the lock. close with a payload gives the tests a request that
  // is refused and yet has to end its session.
  Answer handle(LocalIpcOperation operation, base::ByteView payload) override {
    std::lock_guard lock(mu);
    handled.push_back(operation);
    if ((operation == local_ipc::operation::close || operation == local_ipc::operation::subscribe_events) &&
        !payload.empty())
      return Answer{LocalIpcResponseError::invalid_request, {}};
    return Answer{LocalIpcResponseError::ok, base::Bytes(payload.begin(), payload.end())};
  }
  bool counts_foreground() const override { return true; }
  // None means that the request declares nothing, which is different from declaring false. The
  // payload has to match exactly.
  std::optional<bool> foreground_value(LocalIpcOperation operation, base::ByteView payload) override {
    if (operation != local_ipc::operation::set_app_foreground) return std::nullopt;
    std::string s(payload.begin(), payload.end());
    if (s == "fg:1") return true;
    if (s == "fg:0") return false;
    return std::nullopt;
  }
  void send_background() override { backgrounds.fetch_add(1); }
  std::mutex mu;
  std::vector<LocalIpcOperation> handled;
  std::atomic<int> backgrounds{0};
};

// Runs the real accept task on background threads while the test thread talks to it through
// blocking clients. The shared counters and the handler's records change a moment after a client
// acts, so tests poll them with wait_for().
struct ServerTest : ::testing::Test {
  asio::io_context io;
  TempDir dir;
  fs::path run = dir.path / "run";
  std::shared_ptr<ScriptedHandler> handler = std::make_shared<ScriptedHandler>();
  std::shared_ptr<ClientHub> hub = client_hub(kHubCapacity);
  std::shared_ptr<server::Counters> counters = std::make_shared<server::Counters>();
  async::CancelToken shutdown;
  std::optional<async::JoinHandle<base::Result<void, local_ipc::LocalIpcError>>> task;
  std::vector<std::thread> threads;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  // Read in SetUp(), so a derived fixture can still change it, and the handler, in its
  // constructor.
  int runtime_threads = 2;

  void SetUp() override {
    fs::create_directory(run);
    ::chmod(run.c_str(), 0700);
    auto endpoint = local_ipc::bind_socket(io.get_executor(), run, ::geteuid(), true);
    ASSERT_TRUE(endpoint);
    // The server gets a copy of the token and shares handler, hub and counters with the fixture.
    // The 2 s are the frame limit, short enough for a test to wait it out.
    server::ServerSettings settings{std::move(*endpoint), handler, shutdown, hub, 32, 256, 2s, counters};
    task.emplace(async::spawn(io, server::accept_task(std::move(settings))));
    work.emplace(io.get_executor());
    for (int i = 0; i < runtime_threads; ++i) threads.emplace_back([this] { io.run(); });
  }
  // Waits up to 500 x 10 ms = 5 s for the server to end by itself, with the context still running,
  // as the sessions need it to finish. Only then is the context stopped and the threads joined.
  void TearDown() override {
    shutdown.cancel();
    for (int i = 0; i < 500 && !task->is_finished(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(task->is_finished());
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  fs::path socket() const { return run / "korvane/core.sock"; }
  // Polls for at most 300 x 10 ms = 3 s and gives up without a word, so callers check the
  // condition again where it matters.
  void wait_for(const std::function<bool()>& cond) {
    for (int i = 0; i < 300 && !cond(); ++i) std::this_thread::sleep_for(10ms);
  }
};

TEST_F(ServerTest, TheLastForegroundClientLeavingTellsTheCore) {
  RawClient a(socket()), b(socket());
  ASSERT_TRUE(a.ok && b.ok);
  EXPECT_EQ(a.call(local_ipc::operation::set_app_foreground, "fg:1").error, LocalIpcResponseError::ok);
  EXPECT_EQ(b.call(local_ipc::operation::set_app_foreground, "fg:1").error, LocalIpcResponseError::ok);
  // A replay applies the same value again: no change.
  EXPECT_EQ(b.call(local_ipc::operation::set_app_foreground, "fg:1").error, LocalIpcResponseError::ok);
  EXPECT_EQ(counters->foreground.load(), 2u);
  // Counts as a connection but not as a foreground client, so the foreground count stays at 2.
  RawClient idle(socket());
  EXPECT_EQ(idle.call(local_ipc::operation::set_app_foreground, "fg:0").error, LocalIpcResponseError::ok);
  EXPECT_EQ(counters->foreground.load(), 2u);
  a.close();
  // Three connections become two. The client b is still in the foreground, so the core must not be
  // told yet.
  wait_for([&] { return counters->connections.load() == 2; });
  EXPECT_EQ(handler->backgrounds.load(), 0);
  b.close();
  // The count and the call to the handler are separate steps, so each is waited for on its own.
  wait_for([&] { return counters->foreground.load() == 0; });
  wait_for([&] { return handler->backgrounds.load() == 1; });
  EXPECT_EQ(handler->backgrounds.load(), 1);
  // This client was never in the foreground; its leaving counts because no connection is left.
  idle.close();
  wait_for([&] { return counters->connections.load() == 0; });
  wait_for([&] { return handler->backgrounds.load() == 2; });
  EXPECT_EQ(handler->backgrounds.load(), 2);  // the last connection gone
}

TEST_F(ServerTest, EventsFlowOnlyAfterTheStreamStartedAndOnce) {
  RawClient c(socket());
  EXPECT_EQ(c.call(local_ipc::operation::hello, "").error, LocalIpcResponseError::ok);
  // Published before the subscription, so it must not turn up among the events read below.
  hub->publish(local_ipc::LocalIpcEventKind::core_status, base::Bytes{'0'});
  EXPECT_EQ(c.call(local_ipc::operation::subscribe_events, "", 2).error, LocalIpcResponseError::ok);
  // A second subscription is answered ok but must not double the events: the list below would then
  // read 1, 1.
  EXPECT_EQ(c.call(local_ipc::operation::subscribe_events, "", 3).error, LocalIpcResponseError::ok);
  hub->publish(local_ipc::LocalIpcEventKind::core_status, base::Bytes{'1'});
  hub->publish(local_ipc::LocalIpcEventKind::device, base::Bytes{'2'});
  std::vector<std::string> seen;
  while (seen.size() < 2) {
    auto f = c.read();
    ASSERT_TRUE(f);
    auto* e = std::get_if<local_ipc::LocalIpcEvent>(&*f);
    ASSERT_NE(e, nullptr);
    seen.emplace_back(e->payload.begin(), e->payload.end());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "2"}));
  // Subscribed once: nothing more is pending.
  timeval tv{0, 300000};
  ::setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  // read() gives none on a time-out as well as at the end of input, so the 300 ms set above bound
  // this check.
  EXPECT_FALSE(c.read());
}

TEST_F(ServerTest, CloseAnswersThenEndsEvenWithAPayload) {
  // The handler refuses the payload {}, and the client must get that refusal; the session ends all
  // the same.
  for (std::string payload : {"", "{}"}) {
    RawClient c(socket());
    auto r = c.call(local_ipc::operation::close, payload);
    EXPECT_EQ(r.error, payload.empty() ? LocalIpcResponseError::ok : LocalIpcResponseError::invalid_request);
    EXPECT_FALSE(c.read()) << "the connection stays open after close";
  }
}

TEST_F(ServerTest, ResponsesAndEventsFromAClientEndItsSession) {
  RawClient c(socket());
  local_ipc::LocalIpcEvent e{1, local_ipc::LocalIpcEventKind::core_status, {}};
  auto bytes = local_ipc::encode_frame(e);
  // Written directly, as send() builds requests only. The session has to end without sending a
  // frame back.
  ASSERT_EQ(::write(c.fd, bytes->data(), bytes->size()), static_cast<ssize_t>(bytes->size()));
  EXPECT_FALSE(c.read());
}

// Frames that arrive back to back in one write, and one that arrives in two parts, are each
// answered once and in order: the session never takes bytes of the next frame for this one.
TEST_F(ServerTest, BackToBackAndSplitFramesAreAnsweredInOrder) {
  RawClient c(socket());
  ASSERT_TRUE(c.ok);
  base::Bytes bytes;
  for (uint8_t id : {1, 2, 3}) {
    local_ipc::LocalIpcRequest r;
    r.request_id[0] = id;
    r.operation = local_ipc::operation::hello;
    std::string payload = "p" + std::to_string(id);
    r.payload.assign(payload.begin(), payload.end());
    auto frame = local_ipc::encode_frame(r);
    ASSERT_TRUE(frame);
    bytes.insert(bytes.end(), frame->begin(), frame->end());
  }
  // The first two frames and two bytes of the third's length; the rest a moment later.
  size_t split = bytes.size() - (bytes.size() / 3) + 2;
  ASSERT_EQ(::write(c.fd, bytes.data(), split), static_cast<ssize_t>(split));
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(::write(c.fd, bytes.data() + split, bytes.size() - split), static_cast<ssize_t>(bytes.size() - split));
  for (uint8_t id : {1, 2, 3}) {
    auto f = c.read();
    ASSERT_TRUE(f);
    auto* r = std::get_if<local_ipc::LocalIpcResponse>(&*f);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->request_id[0], id);
    EXPECT_EQ(std::string(r->payload.begin(), r->payload.end()), "p" + std::to_string(id));
  }
}

// Seconds until the peer closes `fd`, reading and dropping what comes before; none when it is
// still open after `wait`.
std::optional<double> seconds_until_closed(int fd, std::chrono::milliseconds wait) {
  auto start = std::chrono::steady_clock::now();
  uint8_t buf[4096];
  for (;;) {
    // Worked out anew in each round, so a steady flow of bytes can't stretch the wait.
    auto left = wait - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (left <= 0ms) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    // A read of 0 is the orderly end. An error counts as closed too, since a peer that closes with
    // unread bytes can show up as a reset. After data, or when nothing is there just now, the loop
    // goes round again.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
}

// Events flowing to a subscribed session do not hold off its frame clock: a client that sent part
// of a frame is cut at the frame limit (2 s here), while one that is silent between frames stays.
TEST_F(ServerTest, AHalfFrameIsCutWhileEventsFlowAndASilentClientStays) {
  RawClient half(socket()), silent(socket());
  ASSERT_TRUE(half.ok && silent.ok);
  EXPECT_EQ(half.call(local_ipc::operation::subscribe_events, "").error, LocalIpcResponseError::ok);
  EXPECT_EQ(silent.call(local_ipc::operation::subscribe_events, "").error, LocalIpcResponseError::ok);
  wait_for([&] { return counters->connections.load() == 2; });
  // An event every 20 ms against a limit of 2 s: if each event started the frame clock anew, the
  // half frame would never be cut.
  std::atomic<bool> flowing{true};
  std::thread publisher([&] {
    while (flowing.load()) {
      hub->publish(local_ipc::LocalIpcEventKind::core_status, base::Bytes{'e'});
      std::this_thread::sleep_for(20ms);
    }
  });
  // Half of the four-byte length, so the server has begun a frame that it can't finish.
  const uint8_t two[] = {0, 0};
  ASSERT_EQ(::write(half.fd, two, 2), 2);
  auto cut = seconds_until_closed(half.fd, 6s);
  ASSERT_TRUE(cut) << "a half frame was never cut";
  // A little under 2 s, because the measurement starts after the write and the server's clock may
  // have started before it.
  EXPECT_GE(*cut, 1.9);
  // The silent client has seen events all along and is still served.
  std::optional<local_ipc::LocalIpcFrame> first = silent.read();
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::holds_alternative<local_ipc::LocalIpcEvent>(*first));
  EXPECT_EQ(silent.call(local_ipc::operation::hello, "", 2).error, LocalIpcResponseError::ok);
  flowing = false;
  publisher.join();
}

// The shutdown token ends sessions that wait for their client, between frames or inside one,
// without waiting for the frame limit.
TEST_F(ServerTest, ShutdownEndsSessionsWaitingForBytes) {
  RawClient between(socket()), inside(socket());
  ASSERT_TRUE(between.ok && inside.ok);
  EXPECT_EQ(between.call(local_ipc::operation::hello, "").error, LocalIpcResponseError::ok);
  const uint8_t one[] = {0};
  ASSERT_EQ(::write(inside.fd, one, 1), 1);
  wait_for([&] { return counters->connections.load() == 2; });
  // Gives the server time to take up the single byte, so that one session waits inside a frame
  // when the token is cancelled.
  std::this_thread::sleep_for(50ms);
  shutdown.cancel();
  for (int fd : {between.fd, inside.fd}) {
    auto closed = seconds_until_closed(fd, 5s);
    ASSERT_TRUE(closed);
    // Below the frame limit of 2 s, so it was the token that ended the session.
    EXPECT_LT(*closed, 1.5);
  }
  wait_for([&] { return task->is_finished(); });
  EXPECT_TRUE(task->is_finished());
}

// The server on one runtime thread, as korvaned runs it, with a handler whose "meet" requests
// wait until every connection has sent one: answered only when the sessions run in parallel.
struct MeetingHandler : ScriptedHandler {
  Answer handle(LocalIpcOperation operation, base::ByteView payload) override {
    if (std::string(payload.begin(), payload.end()) != "meet") return ScriptedHandler::handle(operation, payload);
    std::unique_lock lock(meet_mu);
    ++arrived;
    met.notify_all();
    // The lock is given up during the wait, so other sessions can arrive. If they were served one
    // after another, the first would wait alone for 5 s and answer timeout instead of hanging.
    // `arrived` never goes back, so one handler serves one meeting.
    bool all = met.wait_for(lock, 5s, [this] { return arrived >= expected; });
    return Answer{all ? LocalIpcResponseError::ok : LocalIpcResponseError::timeout, {}};
  }
  std::mutex meet_mu;
  std::condition_variable met;
  int arrived = 0;
  int expected = 3;
};

struct OneThreadServerTest : ServerTest {
  std::shared_ptr<MeetingHandler> meeting = std::make_shared<MeetingHandler>();
  OneThreadServerTest() {
    // Constructors run before SetUp(), so the server's settings already get this handler and one
    // thread. `meeting` points to the same object and gives the test its extra fields.
    runtime_threads = 1;
    handler = meeting;
  }
};

TEST_F(OneThreadServerTest, ConnectionsAreServedInParallel) {
  // Held by pointer, because a RawClient closes its descriptor when it goes; a copy made as the
  // vector grows would leave two owners of it.
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < meeting->expected; ++i) clients.push_back(std::make_unique<RawClient>(socket()));
  for (auto& c : clients) ASSERT_TRUE(c->ok);
  // Every session running first: the accept loop shares the runtime thread with one of them.
  wait_for([&] { return counters->connections.load() == 3; });
  // All requests go out before an answer is read. call() would wait for the first answer, which
  // needs the other two requests.
  for (auto& c : clients) c->send(local_ipc::operation::hello, "meet");
  for (auto& c : clients) {
    auto f = c->read();
    ASSERT_TRUE(f);
    auto* r = std::get_if<local_ipc::LocalIpcResponse>(&*f);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->error, LocalIpcResponseError::ok);
  }
  // Each still answers in order, and the last to leave still tells the core.
  for (auto& c : clients) EXPECT_EQ(c->call(local_ipc::operation::set_app_foreground, "fg:1", 2).error, LocalIpcResponseError::ok);
  EXPECT_EQ(counters->foreground.load(), 3u);
  // All clients go at once, yet two calls are expected: one when no foreground client is left and
  // one when no connection is.
  clients.clear();
  wait_for([&] { return counters->connections.load() == 0 && meeting->backgrounds.load() == 2; });
  EXPECT_EQ(counters->foreground.load(), 0u);
  EXPECT_EQ(meeting->backgrounds.load(), 2);
}

TEST(ServerErrors, TransientAcceptFailures) {
  // These errors concern a single connection or a shortage that can pass. Those in the list below
  // concern the listening socket itself, where another try would give the same.
  for (int e : {ECONNRESET, ECONNABORTED, EAGAIN, EINTR, ENOMEM, ENFILE, EMFILE, EPROTO, ENOBUFS})
    EXPECT_TRUE(base::transient_accept_error(e)) << e;
  for (int e : {EBADF, EINVAL, ENOTSOCK}) EXPECT_FALSE(base::transient_accept_error(e)) << e;
}

// --- the panic marker -------------------------------------------------------------------------

TEST(PanicMarker, ReadWriteRemove) {
  TempDir dir;
  fs::path marker = dir.path / "panic.marker";
  // A missing file reads as false, which is an answer and not an error; removing what is not there
  // succeeds as well.
  EXPECT_EQ(*panic_marker::read(marker), false);
  EXPECT_TRUE(panic_marker::remove(marker));
  struct Case {
    const char* name;
    std::string content;
  };
  // The content must be the text with exactly one line feed. Anything else, an empty file
  // included, is an error for read() and is not overwritten by write(), so the file keeps its
  // bytes.
  for (const Case& c : {Case{"no line feed", "KORVANE-PANIC-V1"}, Case{"two line feeds", "KORVANE-PANIC-V1\n\n"},
                        Case{"other", "x"}, Case{"empty", ""}}) {
    std::ofstream(marker, std::ios::binary) << c.content;
    EXPECT_EQ(panic_marker::read(marker).error(), panic_marker::PanicMarkerError::invalid_marker) << c.name;
    EXPECT_EQ(panic_marker::write(marker).error(), panic_marker::PanicMarkerError::invalid_marker) << c.name;
    std::ifstream in(marker, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.content) << c.name;
  }
  // Has to go first, since write() refuses while an invalid file is there.
  fs::remove(marker);
  std::ofstream(dir.path / "panic-tmp") << "left over from a failed write";
  ASSERT_TRUE(panic_marker::write(marker));
  // The 16 characters of the text and one line feed.
  EXPECT_EQ(fs::file_size(marker), 17u);
  EXPECT_FALSE(fs::exists(dir.path / "panic-tmp"));
  EXPECT_EQ(*panic_marker::read(marker), true);
  auto before = fs::last_write_time(marker);
  // Leaves enough time for a rewrite to show in the file's time stamp; a valid marker must be left
  // untouched.
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(panic_marker::write(marker));
  EXPECT_EQ(fs::last_write_time(marker), before);
  // A link to a valid marker counts; removing it leaves the target.
  fs::create_symlink(marker, dir.path / "link");
  EXPECT_EQ(*panic_marker::read(dir.path / "link"), true);
  EXPECT_TRUE(panic_marker::remove(dir.path / "link"));
  EXPECT_TRUE(fs::exists(marker));
  // A folder can't be read as a file, and that is told apart from a file with the wrong content.
  fs::create_directory(dir.path / "folder.marker");
  EXPECT_EQ(panic_marker::read(dir.path / "folder.marker").error(), panic_marker::PanicMarkerError::io);
}

// --- error texts ------------------------------------------------------------------------------

TEST(DaemonErrors, Texts) {
  using K = DaemonError::Kind;
  // Builds an error of the given kind and lets `set` fill in its detail. `set` can be any
  // callable, as every lambda in the table has a type of its own.
  auto with = [](K k, auto set) {
    DaemonError e = DaemonError::of(k);
    set(e);
    return e;
  };
  struct Case {
    DaemonError error;
    const char* text;
    int status;
  };
  // A detail set here shows in the text, except for the endpoint's EACCES, which does not. The
  // kinds in this table exit with 1, apart from core_ended, which exits with 70.
  const std::vector<Case> cases = {
      {with(K::paths_unavailable, [](auto& e) { e.paths = DaemonPathsError::runtime_unavailable; }),
       "daemon paths unavailable: daemon runtime directory is unavailable", 1},
      {with(K::ownership_unavailable, [](auto& e) { e.ownership = CoreOwnershipError::already_owned; }),
       "daemon ownership unavailable: encrypted core is already owned", 1},
      {with(K::endpoint_unavailable,
            [](auto& e) { e.endpoint = local_ipc::LocalIpcError{LocalIpcErrorKind::listener_failed, {EACCES, std::generic_category()}}; }),
       "daemon endpoint unavailable: local IPC listener failed", 1},
      {with(K::core_unavailable, [](auto& e) { e.storage = EncryptedStorageError::erased; }),
       "encrypted core unavailable: this installation was cryptographically erased", 1},
      {with(K::command_rejected, [](auto& e) { e.code = core::CoreErrorCode::backpressure; }),
       "core command rejected: Backpressure", 1},
      {with(K::server_stopped, [](auto&) {}), "daemon server stopped: daemon listener failed", 1},
      {DaemonError::of(K::server_task_failed), "daemon server task failed", 1},
      {DaemonError::of(K::signal_registration_failed), "shutdown signal registration failed", 1},
      {DaemonError::of(K::core_stop_failed), "encrypted core did not stop cleanly", 1},
      {with(K::core_ended, [](auto& e) { e.exit = CoreExit::panicked; }),
       "encrypted core ended unexpectedly (Panicked); exiting so it is restarted", 70},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.exit_status(), c.status) << c.text;
  }
}

}  // namespace
}  // namespace korvane::daemon
