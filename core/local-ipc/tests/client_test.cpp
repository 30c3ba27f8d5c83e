// The local IPC client against a scripted daemon on a real Unix socket.
#include <korvane/local_ipc/client.hpp>

#include "scripted_server.hpp"

#include <async/time.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>

namespace {

using namespace korvane::local_ipc;
using namespace std::chrono_literals;
using ipc_test::Peer;
using ipc_test::Runtime;
using ipc_test::Server;

using ConnectResult = base::Result<LocalIpcClient, LocalIpcClientError>;

std::string socket_path(const char* name) { return ::testing::TempDir() + "/" + name + ".sock"; }

ClientOptions quick(std::chrono::milliseconds timeout) {
  ClientOptions o;
  o.request_timeout = timeout;
  return o;
}

// A client already past its handshake, with the test holding the daemon's end. Members are
// destroyed in reverse order: the peer first, then the client handle, the runtime and the server.
struct Connected {
  Server server;
  Runtime rt;
  std::optional<LocalIpcClient> client;
  std::optional<Peer> peer;

  explicit Connected(const char* name, ClientOptions options = {}) : server(socket_path(name)) {
    // connect() finishes only once the handshake is answered, so it runs on the runtime while this
    // thread accepts and answers. Waiting for the future any earlier would block until the time
    // limit.
    auto fut = rt.start(LocalIpcClient::connect(server.path(), options));
    peer.emplace(server.accept());
    peer->accept_handshake();
    auto r = ipc_test::get(fut);
    if (!r) throw std::runtime_error(r.error().message());
    client.emplace(std::move(r).value());
  }

  // Returns a future, so the test thread stays free to read the request and answer it as the
  // daemon. The client must still be held: after client.reset() this would dereference an empty
  // optional.
  std::future<ReplyResult> request(LocalIpcOperation op, base::Bytes payload = {}) {
    return rt.start(client->request(op, std::move(payload)));
  }
  // Waits until the closed flag turns true.
  bool wait_closed(std::chrono::milliseconds limit = 5000ms) {
    // Polls every 5 ms and borrows the flag anew each round. The limit is looked at only after a
    // false reading, so a connection that has already closed gives true even with a limit of zero.
    auto flag = client->closed_flag();
    auto end = std::chrono::steady_clock::now() + limit;
    while (!*flag.borrow()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
};

// The handshake and what each answer to it makes of connect().
TEST(LocalIpcClientConnect, HandshakeAnswers) {
  // The answer function plays the daemon for one case; the error is the exact message that
  // connect() must fail with.
  struct Case {
    const char* name;
    std::function<void(Peer&, const LocalIpcRequest&)> answer;
    std::optional<std::string> error;  // none: connected
  };
  // Only an Ok with the same id and an empty payload connects; an Ok with a payload counts as a
  // rejection. The oversized case sends just a length, 0x00100001 or 1,048,577, one above the 1
  // MiB limit. No body follows, so the client must refuse it on the length alone; waiting for the
  // body would end in the timeout message instead.
  const Case cases[] = {
      {"ok", [](Peer& p, const LocalIpcRequest& r) { p.answer(r); }, std::nullopt},
      {"ok-with-payload", [](Peer& p, const LocalIpcRequest& r) { p.answer(r, LocalIpcResponseError::ok, {'{', '}'}); },
       "local IPC command rejected: Ok"},
      {"invalid-request", [](Peer& p, const LocalIpcRequest& r) { p.answer(r, LocalIpcResponseError::invalid_request); },
       "local IPC command rejected: InvalidRequest"},
      {"busy", [](Peer& p, const LocalIpcRequest& r) { p.answer(r, LocalIpcResponseError::busy); },
       "local IPC command rejected: Busy"},
      {"other-id",
       [](Peer& p, const LocalIpcRequest& r) {
         // Flips one bit in a copy, so the answer is well formed and differs from the expected one
         // only in its id.
         auto other = r;
         other.request_id[0] ^= 1;
         p.answer(other);
       },
       "local IPC response correlation failed"},
      {"event-first", [](Peer& p, const LocalIpcRequest&) { p.event(1, LocalIpcEventKind::core_status, "{}"); },
       "local IPC response correlation failed"},
      {"silence", [](Peer&, const LocalIpcRequest&) {}, "local IPC operation timed out"},
      {"hang-up", [](Peer& p, const LocalIpcRequest&) { p.close(); }, "local IPC transport failed"},
      {"oversized", [](Peer& p, const LocalIpcRequest&) { p.send_raw({0x00, 0x10, 0x00, 0x01}); },
       "local IPC transport failed"},
      {"garbage", [](Peer& p, const LocalIpcRequest&) { p.send_raw({0, 0, 0, 2, 0xff, 0xff}); },
       "local IPC transport failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server server(socket_path("handshake"));
    Runtime rt;
    // The short limit lets the silence case end after 300 ms; the other cases are answered at
    // once.
    auto fut = rt.start(LocalIpcClient::connect(server.path(), quick(300ms)));
    Peer peer = server.accept();
    auto req = peer.request();
    EXPECT_EQ(req.operation, operation::subscribe_events);
    EXPECT_TRUE(req.payload.empty());
    // The id has the layout of a random UUID: the high half of byte 6 is the version, 4, and the
    // top two bits of byte 8 are 10. A byte 8 of 0x9c, for example, shifted right by 6 gives 2.
    EXPECT_EQ(req.request_id[6] >> 4, 4);
    EXPECT_EQ(req.request_id[8] >> 6, 2);
    c.answer(peer, req);
    auto r = ipc_test::get(fut);
    if (!c.error) {
      EXPECT_TRUE(r.has_value());
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), *c.error);
    // The socket was closed: the server sees the end of the stream.
    EXPECT_FALSE(peer.read(2000ms).has_value());
  }
}

TEST(LocalIpcClientConnect, NoDaemonAndUnfitPaths) {
  Runtime rt;
  // Nobody listens at the first path. The second has 121 characters, more than the 108 bytes a
  // Unix socket address holds on Linux. The third has a NUL inside; the explicit length 8 keeps
  // the bytes after it, which would otherwise be dropped, leaving "/tmp/a".
  const std::string paths[] = {socket_path("nobody-listens"), "/" + std::string(120, 'a'),
                               std::string("/tmp/a\0b", 8)};
  for (const auto& p : paths) {
    auto r = rt.run(LocalIpcClient::connect(p));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ClientErrorKind::daemon_unavailable);
    EXPECT_EQ(r.error().message(), "local IPC daemon unavailable");
  }
}

// A server of another user is refused before anything is written to it.
TEST(LocalIpcClientConnect, ServerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a server under another user id";
  // The other user must be able to create its socket in this directory. The umask can take bits
  // away from the mode given to mkdir, hence the chmod after it.
  std::string dir = ::testing::TempDir() + "/foreign-server";
  ::mkdir(dir.c_str(), 0777);
  ::chmod(dir.c_str(), 0777);
  std::string path = dir + "/core.sock";
  ::unlink(path.c_str());
  // Carries one byte from the child once its server exists, so that the parent does not connect
  // too early and get "daemon unavailable" instead of the authentication failure.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    // The group ids change first, because a process that has given up root may no longer change
    // them. The child leaves through _exit, so it never runs the parent's test teardown.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    Server server(path);
    (void)!::write(ready[1], "r", 1);
    Peer peer = server.accept();
    // A frame that arrives makes the exit code 3 and nothing makes it 0; code 2 is kept for a
    // failed change of user.
    auto f = peer.read(5000ms);
    ::_exit(f ? 3 : 0);  // nothing may arrive
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  Runtime rt;
  auto r = rt.run(LocalIpcClient::connect(path));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "local IPC daemon authentication failed");
  int status = 0;
  ::waitpid(child, &status, 0);
  // Exit code 0 is the child's word that the client wrote nothing before refusing it.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(ready[0]);
  ::close(ready[1]);

  // The same through setpriv, the way an administrator runs a program as another user: a plain
  // listener that reports anything it receives.
  ::unlink(path.c_str());
  // The script stands between double quotes on the shell's command line, so it uses only single
  // quotes itself. Its output goes to a pipe, which Python buffers; without the flush the parent
  // would wait for "ready" while the script waits in accept(). A closed connection and a timeout
  // both leave got empty.
  std::string script =
      "import socket,sys\n"
      "s=socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.listen(1); print('ready', flush=True)\n"
      "c,_=s.accept(); c.settimeout(3)\n"
      "try: got=c.recv(1)\n"
      "except socket.timeout: got=b''\n"
      "print('received' if got else 'nothing', flush=True)\n";
  std::string command = "exec setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 -c \"" + script +
                        "\" " + path;
  FILE* server = ::popen(command.c_str(), "r");
  ASSERT_NE(server, nullptr);
  char line[64] = {};
  // Blocks until the script is listening, as the pipe did for the forked server.
  ASSERT_NE(std::fgets(line, sizeof line, server), nullptr);
  EXPECT_STREQ(line, "ready\n");
  auto again = rt.run(LocalIpcClient::connect(path));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "local IPC daemon authentication failed");
  ASSERT_NE(std::fgets(line, sizeof line, server), nullptr);
  EXPECT_STREQ(line, "nothing\n");
  EXPECT_EQ(::pclose(server), 0);
}

// One request in flight and 128 waiting: the next is refused at once; all are served in order.
TEST(LocalIpcClientRequests, QueueLimitAndOrder) {
  Connected c("queue");
  std::vector<std::future<ReplyResult>> replies;
  replies.push_back(c.request(operation::hello));
  // Reading the first request here proves that it has left the queue, so the 128 that follow fill
  // exactly the waiting places.
  auto first = c.peer->request();  // the driver now holds the first one
  std::vector<RequestId> ids;
  for (int i = 0; i < 128; ++i) {
    RequestId id = fresh_request_id();
    ids.push_back(id);
    // enqueue() is called on this thread, not through a coroutine on the runtime, so the loop
    // alone sets the order of the queue. It also lets the test choose the id and see a refusal at
    // once.
    auto slot = c.client->enqueue(id, operation::describe_device, base::Bytes{static_cast<uint8_t>(i)});
    ASSERT_TRUE(slot.has_value()) << i;
    replies.push_back(c.rt.start(await_reply(std::move(slot).value())));
  }
  // The refusal comes from enqueue() itself, with no reply to wait for.
  auto over = c.client->enqueue(fresh_request_id(), operation::hello, {});
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "local IPC client overloaded");

  c.peer->answer(first, LocalIpcResponseError::ok, {'0'});
  // Nothing was answered until now. Each answer lets the next request out, and both id and payload
  // must match the order in which they were queued.
  for (int i = 0; i < 128; ++i) {
    auto req = c.peer->request();
    ASSERT_EQ(req.request_id, ids[i]);
    ASSERT_EQ(req.payload, base::Bytes{static_cast<uint8_t>(i)});
    c.peer->answer(req, LocalIpcResponseError::ok, {static_cast<uint8_t>(i)});
  }
  auto r0 = ipc_test::get(replies[0]);
  ASSERT_TRUE(r0.has_value());
  EXPECT_EQ(r0.value(), base::Bytes{'0'});
  for (int i = 0; i < 128; ++i) {
    // replies[0] belongs to the hello request, so queued request i has its reply at i + 1, up to
    // replies[128] for i = 127.
    auto r = ipc_test::get(replies[i + 1]);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r.value(), base::Bytes{static_cast<uint8_t>(i)});
  }
}

// Which answers keep the connection and which close it.
TEST(LocalIpcClientRequests, AnswersThatKeepOrCloseTheConnection) {
  {
    SCOPED_TRACE("rejected keeps");
    Connected c("rejected");
    auto f = c.request(operation::describe_device);
    // A refusal under the right id is an ordinary answer. The second request below shows that the
    // same connection still works.
    c.peer->answer(c.peer->request(), LocalIpcResponseError::invalid_state);
    auto r = ipc_test::get(f);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "local IPC command rejected: InvalidState");
    EXPECT_EQ(r.error().rejected, LocalIpcResponseError::invalid_state);
    auto g = c.request(operation::describe_device);
    c.peer->answer(c.peer->request(), LocalIpcResponseError::ok, {'x'});
    EXPECT_EQ(ipc_test::get(g).value(), base::Bytes{'x'});
  }
  {
    SCOPED_TRACE("shutdown request closes after its answer");
    Connected c("shutdown");
    auto f = c.request(operation::close);
    auto req = c.peer->request();
    // The operation's value in the code and its number on the wire are separate; the daemon sees
    // 14.
    EXPECT_EQ(operation_wire_number(req.operation), 14);
    c.peer->answer(req);
    EXPECT_TRUE(ipc_test::get(f).has_value());
    EXPECT_TRUE(c.wait_closed());
    EXPECT_FALSE(c.peer->read(2000ms).has_value());  // the client closed its side
    // A request made after the closing fails by itself, without the daemon taking part.
    auto g = c.request(operation::hello);
    EXPECT_EQ(ipc_test::get(g).error().kind, ClientErrorKind::client_closed);
  }
  {
    SCOPED_TRACE("response with another id");
    Connected c("other-id");
    auto f = c.request(operation::hello);
    auto req = c.peer->request();
    // Changes the last byte, so an id that was compared only in part would slip through here.
    req.request_id[15] ^= 0xff;
    c.peer->answer(req);
    EXPECT_EQ(ipc_test::get(f).error().message(), "local IPC response correlation failed");
    EXPECT_TRUE(c.wait_closed());
  }
  {
    SCOPED_TRACE("payload above the frame limit");
    Connected c("oversized");
    // One byte above the limit cannot be framed. The peer reads nothing in this block, and the
    // client still closes the connection.
    auto f = c.request(operation::hello, base::Bytes(kMaxBody + 1, 'a'));
    EXPECT_EQ(ipc_test::get(f).error().message(), "local IPC transport failed");
    EXPECT_TRUE(c.wait_closed());
  }
  {
    SCOPED_TRACE("unsolicited response while idle");
    Connected c("unsolicited");
    // A well-formed answer whose id was never sent; with no request in flight, nothing can match
    // it.
    LocalIpcRequest stray{fresh_request_id(), operation::hello, {}};
    c.peer->answer(stray);
    EXPECT_TRUE(c.wait_closed());
    auto g = c.request(operation::hello);
    EXPECT_EQ(ipc_test::get(g).error().message(), "local IPC client closed");
  }
  {
    SCOPED_TRACE("daemon hangs up during a request");
    Connected c("hangup");
    auto f = c.request(operation::hello);
    (void)c.peer->request();
    // The request was read first, so the hang-up meets a request in flight and not one still
    // queued.
    c.peer->close();
    auto r = ipc_test::get(f);
    ASSERT_FALSE(r.has_value());
    // cut_off() in reconnect.cpp takes this kind, when it carries no frame error, as a lost
    // connection, and KeptConnection may then repeat the request once.
    EXPECT_EQ(r.error().kind, ClientErrorKind::transport_failed);
    EXPECT_TRUE(c.wait_closed());
  }
}

// Events keep a request waiting past the limit; silence ends it and the connection.
TEST(LocalIpcClientRequests, TimeLimitCountsFromTheLastFrame) {
  Connected c("timeout", quick(400ms));
  // Subscribed before the first event is sent, since a later subscription would miss events.
  auto rx = c.client->subscribe();
  auto f = c.request(operation::hello);
  auto req = c.peer->request();
  for (uint64_t i = 1; i <= 6; ++i) {  // 1.2 s of events, each within the limit
    std::this_thread::sleep_for(200ms);
    c.peer->event(i, LocalIpcEventKind::messages, "{}");
  }
  // This answer comes about 1.2 s after the request, three times the limit of 400 ms. It can
  // succeed only if each event starts the limit again.
  c.peer->answer(req, LocalIpcResponseError::ok, {'k'});
  EXPECT_EQ(ipc_test::get(f).value(), base::Bytes{'k'});
  for (uint64_t i = 1; i <= 6; ++i) {
    // No waiting is needed: the six events came before the answer on the same connection, so they
    // are already in the ring.
    auto ev = rx.try_recv();
    ASSERT_TRUE(ev.has_value()) << i;
    EXPECT_EQ(ev.value().sequence, i);
  }

  // This time no event follows, so the limit runs out 400 ms after the last frame and takes the
  // connection with it.
  auto g = c.request(operation::hello);
  (void)c.peer->request();
  auto r = ipc_test::get(g);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "local IPC operation timed out");
  EXPECT_TRUE(c.wait_closed());
}

// Only events after the subscription arrive, unknown kinds are skipped, and the end of the
// connection reaches subscribers after the events still in the ring.
TEST(LocalIpcClientEvents, SubscriptionsSkipsAndEnd) {
  Connected c("events");
  c.peer->event(1, LocalIpcEventKind::core_status, "early");
  // A request round trip makes sure the early event was handled before we subscribe.
  auto f = c.request(operation::hello);
  c.peer->answer(c.peer->request());
  ASSERT_TRUE(ipc_test::get(f).has_value());

  auto rx = c.client->subscribe();
  c.peer->event(2, LocalIpcEventKind::transfers, "a");
  // An event of kind 5 is not in the table.
  c.peer->send_raw(
      {0, 0, 0, 14, 0x0a, 0x04, 0x08, 0x01, 0x10, 0x12, 0x22, 0x06, 0x08, 0x03, 0x10, 0x05, 0x1a, 0x00});
  c.peer->event(4, LocalIpcEventKind::features, "b");
  c.peer->close();
  // try_recv() does not wait, so the test first lets the connection end; by then the events sent
  // before the close have been handled.
  ASSERT_TRUE(c.wait_closed());

  auto e1 = rx.try_recv();
  ASSERT_TRUE(e1.has_value());
  EXPECT_EQ(e1.value().sequence, 2u);
  EXPECT_EQ(e1.value().kind, LocalIpcEventKind::transfers);
  auto e2 = rx.try_recv();
  ASSERT_TRUE(e2.has_value());
  // The event of unknown kind sent between the two leaves no entry in the ring and does not end
  // the connection, or this one would not have arrived.
  EXPECT_EQ(e2.value().sequence, 4u);
  auto end = rx.try_recv();
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().kind, async::broadcast::RecvErrorKind::Closed);

  // A subscription made after the end learns of it at once instead of waiting for events that
  // cannot come.
  auto late = c.client->subscribe();
  auto r = late.try_recv();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, async::broadcast::RecvErrorKind::Closed);
}

// Releasing the handle closes the connection even while the reader holds a frame the driver
// will never take, and stop() does the same for a handle still held.
TEST(LocalIpcClientEvents, ReleasingOrStoppingEndsBothTasks) {
  for (bool release : {true, false}) {
    SCOPED_TRACE(release ? "release" : "stop");
    Connected c(release ? "release" : "stop");
    // Taken before the release, because the handle it comes from is about to go. For the same
    // reason wait_closed() cannot be used below: it reaches the flag through the client.
    auto flag = c.client->closed_flag();
    // 50 events of 1000 bytes, with no subscriber, give the reader frames to hand on while the
    // driver is being told to end.
    for (uint64_t i = 1; i <= 50; ++i) c.peer->event(i, LocalIpcEventKind::messages, std::string(1000, 'e'));
    if (release) c.client.reset();
    else c.client->stop();
    auto end = std::chrono::steady_clock::now() + 5s;
    while (!*flag.borrow() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(*flag.borrow());
    // The client's side of the socket is closed: reading ends.
    EXPECT_FALSE(c.peer->read(3000ms).has_value());
  }
}

}  // namespace
