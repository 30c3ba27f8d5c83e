// The daemon client and its intake against a scripted daemon on the real frame codec, and the
// UI event pump.
#include "bridge_core.hpp"
#include "convert.hpp"
#include "daemon.hpp"
#include "recorder.hpp"

#include "scripted_server.hpp"

#include <korvane/bridge/bridge.h>
#include <async/task.hpp>
#include <async/time.hpp>
#include <korvane/daemon/command_json.hpp>
#include <korvane/daemon/event_json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace korvane::bridge {
namespace {

namespace ev = core::events;
using bridge_test::Recorder;
using ipc_test::Peer;
using ipc_test::Server;
using local_ipc::LocalIpcEventKind;
using namespace std::chrono_literals;

std::string payload_of(const CoreEvent& e) {
  std::string s;
  daemon::encode_event(e, s);
  return s;
}

TEST(DaemonErrors, NumbersAndClientFailuresMapToKinds) {
  using C = CoreErrorCode;
  const C want[] = {C::internal, C::invalid_input, C::internal, C::backpressure, C::timeout,
                    C::not_initialized, C::storage, C::invalid_input, C::internal, C::busy};
  for (uint8_t n = 0; n < 10; ++n) EXPECT_EQ(map_daemon_error(n), want[n]) << int(n);
  using K = local_ipc::ClientErrorKind;
  struct Case {
    K kind;
    C code;
  };
  for (auto c : {Case{K::client_overloaded, C::backpressure}, Case{K::timed_out, C::timeout},
                 Case{K::daemon_unavailable, C::internal}, Case{K::authentication_failed, C::internal},
                 Case{K::client_closed, C::internal}, Case{K::transport_failed, C::internal},
                 Case{K::correlation_failed, C::internal}}) {
    local_ipc::LocalIpcClientError err;
    err.kind = c.kind;
    EXPECT_EQ(map_client_error(err), c.code);
  }
  local_ipc::LocalIpcClientError rejected;
  rejected.kind = K::command_rejected;
  rejected.rejected = local_ipc::LocalIpcResponseError::busy;
  EXPECT_EQ(map_client_error(rejected), C::busy);
}

TEST(DaemonEvents, TheDaemonsJsonReadsBackAsTheSameEvent) {
  supervisor::ServiceView restarting;
  restarting.service = supervisor::ServiceKind::mirror;
  restarting.status.state = supervisor::StatusView::State::restarting;
  restarting.status.attempt = 3;
  std::vector<CoreEvent> events = {
      ev::LifecycleChanged{core::LifecycleState::vault_locked}, ev::Ready{}, ev::Stopped{}, ev::OutboxRecovered{7},
      ev::Error{CoreErrorCode::needs_direct_path},
      ev::InitializationFailed{core::InitializationStage::mls_identity, CoreErrorCode::storage},
      ev::PanicActionRequired{core::PanicAction::erase_platform_vault},
      ev::ServicesSnapshot{{restarting, supervisor::ServiceView{}}}, ev::ServiceChanged{restarting},
  };
  for (const auto& e : events) {
    std::string json;
    daemon::encode_event(e, json);
    auto back = decode_daemon_event(json);
    ASSERT_TRUE(back.has_value()) << json;
    EXPECT_EQ(payload_of(*back), json);
  }
  for (std::string_view bad : {"", "{}", "[]", "{\"event\":\"error\",\"code\":\"nope\"}", "{\"event\":\"no_such\"}",
                               "{\"event\":\"outbox_recovered\",\"count\":-1}"}) {
    EXPECT_FALSE(decode_daemon_event(bad).has_value()) << bad;
  }
}

// A pairing code display is checked as the event is read: one that fails the check drops the
// whole event.
TEST(DaemonEvents, APairingDisplayThatFailsItsCheckDropsTheEvent) {
  struct Case {
    std::array<std::string, 6> words;
    std::string decimal;
    bool delivered;
  };
  const std::array<std::string, 6> good = {"apple", "brave", "cedar", "delta", "ember", "frost"};
  std::vector<Case> cases = {
      {good, "0123456789", true},
      {good, "1073741823", true},
      {good, "1073741824", false},  // 2^30
      {good, "012345678", false},
      {{"apple", "brave", "cedar", "delta", "ember", "Frost"}, "0123456789", false},
      {{"apple", "brave", "cedar", "delta", "ember", ""}, "0123456789", false},
  };
  for (const auto& c : cases) {
    std::string json;
    daemon::encode_event(ev::PairingSasReady{{1, 2}, {c.words, c.decimal}}, json);
    EXPECT_EQ(decode_daemon_event(json).has_value(), c.delivered) << json;
  }
}

// A runtime directory with korvane/core.sock, set as XDG_RUNTIME_DIR.
class FakeDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/korvane-bridge-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::filesystem::create_directories(dir_ + "/korvane");
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    auto [tx, rx] = async::broadcast::channel<CoreEvent>(512);
    events_ = std::move(tx);
    rx_.emplace(events_->subscribe());
  }
  void TearDown() override {
    client_.reset();
    runtime_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::string socket() const { return dir_ + "/korvane/core.sock"; }
  void start(DaemonOptions options = {}) {
    auto c = DaemonClient::start(runtime_->executor(), *events_, std::move(options));
    ASSERT_TRUE(c.has_value());
    client_ = *c;
  }
  // A scripted daemon that has accepted the client's connection and its handshake.
  Peer connected_peer(Server& server, DaemonOptions options = {}) {
    std::optional<Peer> peer;
    std::thread t([&] {
      peer.emplace(server.accept());
      peer->accept_handshake();
    });
    start(std::move(options));
    t.join();
    return std::move(*peer);
  }
  // The next published event within `limit`, if any.
  std::optional<CoreEvent> next_within(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    do {
      auto r = rx_->try_recv();
      if (r) return *r;
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < until);
    return std::nullopt;
  }
  // The next published event, failing after 10 s.
  CoreEvent next() {
    auto e = next_within(10s);
    if (!e) throw std::runtime_error("no event");
    return std::move(*e);
  }
  std::string dir_;
  std::unique_ptr<Runtime> runtime_ = std::make_unique<Runtime>(2, 1);  // as in daemon mode
  std::optional<async::broadcast::Sender<CoreEvent>> events_;
  std::optional<async::broadcast::Receiver<CoreEvent>> rx_;
  std::shared_ptr<DaemonClient> client_;
};

TEST_F(FakeDaemon, IntakeChecksOrderAndKindAndRepeatsForegroundBeforeTheGreeting) {
  Server server(socket());
  Peer peer = connected_peer(server);
  EXPECT_TRUE(client_->connected());
  // The event stream is live: what the daemon sends before the intake has subscribed to the
  // connection is not delivered. The scripted daemon sends a marker until one comes through.
  uint64_t seq = 0;
  const std::string marker = payload_of(ev::OutboxRecovered{0});
  for (bool seen = false; !seen;) {
    ASSERT_LT(seq, 50u) << "no marker came through";
    peer.event(++seq, LocalIpcEventKind::core_status, marker);
    seen = next_within(200ms).has_value();
  }
  while (auto late = next_within(300ms)) EXPECT_EQ(payload_of(*late), marker);

  peer.event(seq + 1, LocalIpcEventKind::core_status, payload_of(ev::OutboxRecovered{1}));
  peer.event(seq + 2, LocalIpcEventKind::transfers, payload_of(ev::OutboxRecovered{2}));  // kind mismatch: dropped
  peer.event(seq + 3, LocalIpcEventKind::core_status, payload_of(ev::Stopped{}));         // the daemon's own: dropped
  peer.event(seq + 4, LocalIpcEventKind::core_status, "{not json");                       // undecodable: dropped
  peer.event(seq + 6, LocalIpcEventKind::core_status, payload_of(ev::OutboxRecovered{3}));  // a gap
  EXPECT_EQ(payload_of(next()), payload_of(ev::OutboxRecovered{1}));
  EXPECT_EQ(payload_of(next()), payload_of(ev::LifecycleChanged{core::LifecycleState::starting}));
  EXPECT_EQ(payload_of(next()), payload_of(ev::OutboxRecovered{3}));
  auto greeting = peer.request();
  EXPECT_EQ(greeting.operation, local_ipc::operation::hello);
  std::string ready = "\"ready\"";
  peer.answer(greeting, local_ipc::LocalIpcResponseError::ok, base::Bytes(ready.begin(), ready.end()));
  EXPECT_EQ(payload_of(next()), payload_of(ev::LifecycleChanged{core::LifecycleState::ready}));
  EXPECT_EQ(payload_of(next()), payload_of(ev::Ready{}));

  // A refused command: success at once, then an error event with the mapped kind.
  for (uint8_t n = 1; n < 10; ++n) {
    ASSERT_TRUE(client_->send_command(34, core::CoreCommand(core::cmd::ListServices{})));
    auto req = peer.request();
    EXPECT_EQ(req.operation, 34);
    peer.answer(req, static_cast<local_ipc::LocalIpcResponseError>(n));
    EXPECT_EQ(payload_of(next()), payload_of(ev::Error{map_daemon_error(n)})) << int(n);
  }

  // The daemon restarts: starting at once, a new connection, foreground, then greeting.
  client_->store_foreground(true);
  peer.close();
  EXPECT_EQ(payload_of(next()), payload_of(ev::LifecycleChanged{core::LifecycleState::starting}));
  Peer again = server.accept(5000ms);
  again.accept_handshake();
  auto fg = again.request();
  EXPECT_EQ(fg.operation, local_ipc::operation::set_app_foreground);
  auto cmd = daemon::decode_command(fg.operation, std::string_view(reinterpret_cast<const char*>(fg.payload.data()), fg.payload.size()));
  ASSERT_TRUE(cmd.has_value());
  ASSERT_NE(cmd->get_if<core::cmd::SetAppForeground>(), nullptr);
  EXPECT_TRUE(cmd->get_if<core::cmd::SetAppForeground>()->is_foreground);
  again.answer(fg);
  auto hello = again.request();
  EXPECT_EQ(hello.operation, local_ipc::operation::hello);
  std::string locked = "\"vault_locked\"";
  again.answer(hello, local_ipc::LocalIpcResponseError::ok, base::Bytes(locked.begin(), locked.end()));
  EXPECT_EQ(payload_of(next()), payload_of(ev::LifecycleChanged{core::LifecycleState::vault_locked}));

  // Shutdown: the close request, then the intake's own stopped; later requests fail.
  ASSERT_TRUE(client_->shutdown());
  auto close = again.request();
  EXPECT_EQ(close.operation, local_ipc::operation::close);
  again.answer(close);
  EXPECT_EQ(payload_of(next()), payload_of(ev::Stopped{}));
  EXPECT_EQ(client_->request(local_ipc::operation::hello).error(), CoreErrorCode::not_initialized);
}

TEST_F(FakeDaemon, ReconnectionWaitsDoubleUpToFiveSecondsAndStopEndsTheWait) {
  std::mutex mu;
  std::vector<int64_t> waits;
  DaemonOptions options;
  options.sleep = [&](std::chrono::milliseconds d) -> asio::awaitable<void> {
    size_t n;
    {
      std::lock_guard lock(mu);
      waits.push_back(d.count());
      n = waits.size();
    }
    if (n >= 7) co_await async::sleep_for(1h);  // the stop has to end this one
  };
  start(std::move(options));
  EXPECT_FALSE(client_->connected());
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(mu);
      if (waits.size() >= 7) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(waits, (std::vector<int64_t>{250, 500, 1000, 2000, 4000, 5000, 5000}));
  }
  EXPECT_EQ(client_->send_command(34, core::CoreCommand(core::cmd::ListServices{})).error(),
            CoreErrorCode::not_initialized);
  client_->close_for_release();
  EXPECT_EQ(payload_of(next()), payload_of(ev::Stopped{}));
}

TEST_F(FakeDaemon, AFullRequestQueueIsBackpressure) {
  Server server(socket());
  Peer peer = connected_peer(server);
  int accepted = 0;
  std::optional<CoreErrorCode> refused;
  for (int i = 0; i < 200 && !refused; ++i) {
    auto r = client_->send_command(34, core::CoreCommand(core::cmd::ListServices{}));
    if (r) ++accepted;
    else refused = r.error();
  }
  EXPECT_EQ(refused, CoreErrorCode::backpressure);
  EXPECT_GE(accepted, 128);
  EXPECT_LE(accepted, 129);  // 128 waiting, at most one already written
}

// Events published within `limit`, until one satisfies `done`.
template <class F>
std::vector<CoreEvent> events_until(async::broadcast::Receiver<CoreEvent>& rx, std::chrono::milliseconds limit, F done) {
  std::vector<CoreEvent> seen;
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto r = rx.try_recv();
    if (!r) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    seen.push_back(*r);
    if (done(seen.back())) break;
  }
  return seen;
}
bool is_error(const CoreEvent& e) { return std::holds_alternative<ev::Error>(e); }

// A recording sleep: the first `free` waits return at once, later ones wait until the stop.
struct Waits {
  std::mutex mu;
  std::vector<int64_t> waits;
  size_t free = 1;
  DaemonOptions options() {
    DaemonOptions o;
    o.sleep = [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
      size_t n;
      {
        std::lock_guard lock(mu);
        waits.push_back(d.count());
        n = waits.size();
      }
      if (n > free) co_await async::sleep_for(1h);
    };
    return o;
  }
  size_t count() {
    std::lock_guard lock(mu);
    return waits.size();
  }
  bool wait_for(size_t n, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (count() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
};

// A daemon socket served by another user is refused before anything is written to it, silently,
// and the intake keeps trying.
TEST_F(FakeDaemon, AServerOfAnotherUserIsRefusedSilentlyAndTriedAgain) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a server under another user id";
  ::chmod(dir_.c_str(), 0777);
  ::chmod((dir_ + "/korvane").c_str(), 0777);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    Server server(socket());
    (void)!::write(ready[1], "r", 1);
    // Both attempts connect; neither may send a byte.
    Peer first = server.accept();
    Peer second = server.accept();
    bool quiet = !first.read(1000ms) && !second.read(1000ms);
    ::_exit(quiet ? 0 : 3);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  Waits waits;
  waits.free = 1;
  start(waits.options());
  EXPECT_FALSE(client_->connected());
  ASSERT_TRUE(waits.wait_for(2, 10s));
  EXPECT_FALSE(client_->connected());
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(ready[0]);
  ::close(ready[1]);
  client_->close_for_release();
  auto seen = events_until(*rx_, 10s, [](const CoreEvent& e) { return std::holds_alternative<ev::Stopped>(e); });
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::holds_alternative<ev::Stopped>(seen.back()));
  EXPECT_TRUE(std::none_of(seen.begin(), seen.end(), is_error));
}

// A daemon that accepts connections and then says nothing: each start of the event stream times
// out after 10 s, silently. The attempt at start and the intake's first one follow each other at
// once; the back-off's first wait comes after both.
TEST_F(FakeDaemon, TenSecondsOfSilenceAtTheStartAreATimedOutAttempt) {
  Server server(socket());
  std::vector<Peer> peers;
  std::thread t([&] {
    for (int i = 0; i < 2; ++i) {
      peers.push_back(server.accept(15000ms));
      peers.back().request();  // the start of the event stream, never answered
    }
  });
  Waits waits;
  waits.free = 0;
  auto begun = std::chrono::steady_clock::now();
  start(waits.options());
  auto first = std::chrono::steady_clock::now() - begun;
  EXPECT_GE(first, 9500ms);
  EXPECT_FALSE(client_->connected());
  ASSERT_TRUE(waits.wait_for(1, 20s));
  auto waited = std::chrono::steady_clock::now() - begun;
  t.join();
  EXPECT_GE(waited, 19s);
  EXPECT_LT(waited, 26s);
  EXPECT_FALSE(client_->connected());
  {
    std::lock_guard lock(waits.mu);
    EXPECT_EQ(waits.waits, std::vector<int64_t>{250});
  }
  client_->close_for_release();
  auto seen = events_until(*rx_, 10s, [](const CoreEvent& e) { return std::holds_alternative<ev::Stopped>(e); });
  EXPECT_TRUE(std::none_of(seen.begin(), seen.end(), is_error));
}

// A daemon still starting answers the greeting so and refuses commands, then closes the connection
// as it turns ready; three daemons in a row then close each connection as soon as they took it.
// The intake waits before each new attempt, longer every time, and never loops on the closes;
// the daemon that then serves in full gets the greeting, the UI sees it ready, and calls succeed.
TEST_F(FakeDaemon, ConnectionsClosedSoonAfterTheyOpenAreFollowedByGrowingWaitsUntilOneServes) {
  Server server(socket());
  Waits waits;
  waits.free = 100;  // recorded, and over at once
  Peer starting = connected_peer(server, waits.options());
  auto greeting = client_->request(local_ipc::operation::hello);
  ASSERT_TRUE(greeting);
  client_->publish_lifecycle(std::move(*greeting));
  const std::string starting_text = "\"starting\"", ready_text = "\"ready\"";
  starting.answer(starting.request(), local_ipc::LocalIpcResponseError::ok,
                  base::Bytes(starting_text.begin(), starting_text.end()));
  EXPECT_EQ(payload_of(next()), payload_of(ev::LifecycleChanged{core::LifecycleState::starting}));
  ASSERT_TRUE(client_->send_command(34, core::CoreCommand(core::cmd::ListServices{})));
  starting.answer(starting.request(), local_ipc::LocalIpcResponseError::invalid_state);
  EXPECT_EQ(payload_of(next()), payload_of(ev::Error{CoreErrorCode::not_initialized}));
  starting.close();

  for (int i = 0; i < 3; ++i) {
    Peer closing = server.accept(5000ms);
    closing.accept_handshake();
  }
  Peer ready = server.accept(5000ms);
  ready.accept_handshake();
  auto hello = ready.request();
  EXPECT_EQ(hello.operation, local_ipc::operation::hello);
  ready.answer(hello, local_ipc::LocalIpcResponseError::ok, base::Bytes(ready_text.begin(), ready_text.end()));
  auto seen = events_until(*rx_, 10s, [](const CoreEvent& e) { return std::holds_alternative<ev::Ready>(e); });
  ASSERT_FALSE(seen.empty());
  ASSERT_TRUE(std::holds_alternative<ev::Ready>(seen.back()));
  {
    std::lock_guard lock(waits.mu);
    EXPECT_EQ(waits.waits, (std::vector<int64_t>{250, 500, 1000, 2000}));
  }

  ASSERT_TRUE(client_->send_command(34, core::CoreCommand(core::cmd::ListServices{})));
  auto served = ready.request();
  EXPECT_EQ(served.operation, 34);
  ready.answer(served);
  auto after = events_until(*rx_, 500ms, is_error);
  EXPECT_TRUE(std::none_of(after.begin(), after.end(), is_error));
  EXPECT_TRUE(client_->connected());
}

// A request the daemon never answers: the call already answered success; 10 s later the UI gets
// an error event with the timeout kind.
TEST_F(FakeDaemon, ARequestUnansweredForTenSecondsIsATimeoutError) {
  Server server(socket());
  Peer peer = connected_peer(server);
  ASSERT_TRUE(client_->connected());
  auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(client_->send_command(34, core::CoreCommand(core::cmd::ListServices{})).has_value());
  std::optional<local_ipc::LocalIpcRequest> request;
  while (!request) {  // the greeting and other requests are left unanswered too
    auto r = peer.request();
    if (r.operation != local_ipc::operation::hello) request = r;
  }
  auto seen = events_until(*rx_, 20s, is_error);
  auto waited = std::chrono::steady_clock::now() - sent;
  ASSERT_FALSE(seen.empty());
  ASSERT_TRUE(is_error(seen.back()));
  EXPECT_EQ(std::get<ev::Error>(seen.back()).code, CoreErrorCode::timeout);
  EXPECT_GE(waited, 9500ms);
  EXPECT_LT(waited, 15s);
}

// ---- the UI event pump ----

class Pump : public ::testing::Test {
 protected:
  void SetUp() override { bridge_register_post(&Recorder::post); }
  Runtime runtime_{1};
};

std::pair<int32_t, uint32_t> kind_and_number(const std::vector<uint8_t>& m) {
  Cursor c(m.data() + 1, m.size() - 1, m.size() - 1);
  int32_t kind = c.read_i32();
  c.read_text();
  return {kind, c.read_u32()};
}

TEST_F(Pump, LostEventsBecomeOneNoticeThenTheOldestKeptFollow) {
  auto [tx, rx0] = async::broadcast::channel<CoreEvent>(512);
  auto rx = tx.subscribe();
  for (uint32_t i = 0; i < 600; ++i) tx.send(ev::OutboxRecovered{i});
  async::spawn(runtime_.executor(), forward_core_events(std::move(rx), open_stream(800), {}, std::make_shared<Latch>()));
  auto m = Recorder::get().wait(800, 513);
  ASSERT_GE(m.size(), 513u);
  EXPECT_EQ(kind_and_number(m[0]), std::make_pair(7, 88u));
  for (uint32_t i = 0; i < 512; ++i) ASSERT_EQ(kind_and_number(m[1 + i]), std::make_pair(2, 88u + i));
  { auto drop = std::move(tx); }
  { auto drop = std::move(rx0); }
  m = Recorder::get().wait_end(800);
  EXPECT_EQ(m.size(), 514u);  // the broadcast closed: the end and nothing else
}

TEST_F(Pump, StoppedARefusedPostAndTheTokenEachEndTheStream) {
  auto [tx, rx0] = async::broadcast::channel<CoreEvent>(512);
  // Stopped: forwarded, then the end; nothing after it.
  auto a = tx.subscribe();
  tx.send(ev::Ready{});
  tx.send(ev::Stopped{});
  tx.send(ev::Ready{});
  async::spawn(runtime_.executor(), forward_core_events(std::move(a), open_stream(801), {}, std::make_shared<Latch>()));
  auto m = Recorder::get().wait_end(801);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(kind_and_number(m[1]).first, 6);

  // A refused post ends it.
  Recorder::get().refuse[802] = true;
  auto b = tx.subscribe();
  tx.send(ev::Ready{});
  auto done = std::make_shared<Latch>();
  async::spawn(runtime_.executor(), forward_core_events(std::move(b), open_stream(802), {}, done));
  EXPECT_TRUE(done->wait_for(10s));

  // The token ends it while it waits on an empty buffer.
  async::CancelToken token;
  done = std::make_shared<Latch>();
  async::spawn(runtime_.executor(), forward_core_events(tx.subscribe(), open_stream(803), token, done));
  std::this_thread::sleep_for(20ms);
  token.cancel();
  EXPECT_TRUE(done->wait_for(10s));
  EXPECT_EQ(Recorder::get().wait_end(803), (std::vector<std::vector<uint8_t>>{{2}}));
}

TEST(Convert, EveryVariantGivesOneEventAndTheSameBytesInBothModes) {
  // In daemon mode an event arrives as the daemon's JSON and is read back before conversion.
  std::vector<CoreEvent> events = {ev::LifecycleChanged{core::LifecycleState::ready}, ev::Ready{},
                                   ev::OutboxRecovered{3}, ev::Error{CoreErrorCode::busy}, ev::Stopped{},
                                   ev::ServicesSnapshot{{supervisor::ServiceView{}}}};
  for (const auto& e : events) {
    Writer direct(kActionSuccess), via_json(kActionSuccess);
    encode_bridge_event(to_bridge_event(e), direct);
    encode_bridge_event(to_bridge_event(*decode_daemon_event(payload_of(e))), via_json);
    EXPECT_EQ(std::vector<uint8_t>(direct.data(), direct.data() + direct.size()),
              std::vector<uint8_t>(via_json.data(), via_json.data() + via_json.size()));
  }
  auto lifecycle = to_bridge_event(ev::LifecycleChanged{core::LifecycleState::vault_locked});
  EXPECT_EQ(lifecycle.kind, BridgeEventKind::LifecycleChanged);
  EXPECT_EQ(lifecycle.text, "vault_locked");
  EXPECT_EQ(to_bridge_event(ev::Error{CoreErrorCode::needs_direct_path}).text, "needs_direct_path");
  auto services = to_bridge_event(ev::ServicesSnapshot{{supervisor::ServiceView{}}});
  ASSERT_TRUE(services.services.has_value());
  EXPECT_TRUE(services.services->snapshot);
  EXPECT_EQ(services.services->entries.at(0).name, "messaging");
  EXPECT_EQ(services.services->entries.at(0).status, "stopped");
}

}  // namespace
}  // namespace korvane::bridge
