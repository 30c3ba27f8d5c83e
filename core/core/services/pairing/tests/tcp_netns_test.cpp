// Invitation pairing between two of our stacks, each in a process of its own inside its own
// network namespace on a veth pair with private addresses: each has its encrypted store, its
// messaging worker and the pairing service's engine and wait. The inviter's invitation carries its
// endpoints; before the joiner dials, stray TCP clients (arbitrary bytes, a well-formed first
// frame that does not finish the handshake, the right length prefix followed by a stall, and
// twenty silent connections) neither end the invitation nor hold the joiner back. Both sides see
// the same words, each confirms its own list, and each store ends with one trusted device holding
// exactly those grants (read with the sqlcipher command line); the invitation once more is
// refused as replayed and changes nothing. Without a usable interface the inviter announces
// nothing, and a joiner whose endpoint has no listener ends as unreachable. An endpoint inside the
// address allow-list is dialled on the socket hook's prepared socket first.
#include <korvane/mls/persistence.hpp>
#include <korvane/protocol/device_id.hpp>
#include <korvane/pairing_service/engine.hpp>
#include <korvane/pairing_service/tcp.hpp>
#include <korvane/pairing-transport/endpoints.hpp>
#include <korvane/storage/store.hpp>
#include <korvane/transport_quic/peers.hpp>

#include "../../../../../lib/p2p/tests/integration/mdns_netns.hpp"
#include "../../../../storage/tests/sqlcipher_cli.hpp"

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace korvane::pairing_service {
namespace {

using namespace std::chrono_literals;
using C = Capability;
using p2p::mdns::test::NamespacePair;
using p2p::mdns::test::sh;
using p2p::mdns::test::spawn_in;
using p2p::mdns::test::wait_exit;

base::SecretBytes store_secret(uint8_t salt) {
  base::SecretBytes s(32);
  for (size_t i = 0; i < 32; ++i) s[i] = uint8_t(i * 7 + salt);
  return s;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path + ".tmp") << text;
  std::filesystem::rename(path + ".tmp", path);
}

std::string shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

std::string caps_text(const std::vector<C>& caps) {
  std::string out;
  for (auto c : caps) out += std::to_string(protocol::capability_code(c)) + ",";
  return out;
}

// One device of the test: what the pairing service needs of the core, on the real components.
struct DevicePorts : Ports {
  SessionDeps deps;
  async::mpsc::Sender<Command> inbox;
  std::vector<C> decision;
  std::string dir;
  std::string role;
  bool done = false;
  bool completed = false;

  DevicePorts(SessionDeps d, async::mpsc::Sender<Command> in, std::vector<C> list, std::string folder, std::string r)
      : deps(d), inbox(std::move(in)), decision(std::move(list)), dir(std::move(folder)), role(std::move(r)) {}

  void publish(Event e) override {
    if (auto* ready = std::get_if<InviteReady>(&e)) write_file(dir + "/../token", ready->qr_token);
    if (auto* sas = std::get_if<SasReady>(&e)) {
      std::string words;
      for (const auto& w : sas->display.words) words += w + " ";
      write_file(dir + "/../sas-" + role, words + sas->display.decimal);
      (void)inbox.try_send(Decide{sas->session, {DecisionKind::confirm, decision}});
    }
    if (auto* f = std::get_if<Failed>(&e)) {
      write_file(dir + "/../failed-" + role, std::string(reason_name(f->reason)));
      done = true;
    }
  }
  bool transport_running() override { return true; }
  bool foreground() override { return true; }
  void pairing_completed(const Uuid&, const Completed& device) override {
    completed = device.peer != protocol::DeviceId{};
    done = true;
  }
  void request_peer_refresh() override {}
  asio::awaitable<std::vector<PeerId>> unpaired_member_peers() override { co_return std::vector<PeerId>{}; }
  asio::awaitable<std::vector<PeerId>> introduced_peers() override { co_return std::vector<PeerId>{}; }
  asio::awaitable<std::vector<C>> default_capabilities() override { co_return std::vector<C>{}; }
  asio::awaitable<std::string> member_platform(const PeerId&) override { co_return "other"; }
  asio::awaitable<void> deliver_notices() override { co_return; }
  asio::awaitable<void> introduce_new_device(const PeerId&) override { co_return; }
  asio::awaitable<void> consume_introduction(const PeerId&) override { co_return; }
  asio::awaitable<void> introduction_received(const IncomingIntroduction&) override { co_return; }
  asio::awaitable<Outcome> run_flow(AttemptContext ctx, Flow flow) override {
    if (std::holds_alternative<TcpInviterFlow>(flow)) co_return co_await run_tcp_inviter(std::move(ctx), deps);
    if (auto* j = std::get_if<TcpJoinerFlow>(&flow))
      co_return co_await run_tcp_joiner(std::move(ctx), deps, std::move(j->qr_token));
    co_return Reason::internal;
  }
};

// Connects to the invitation's first endpoint and writes bytes, keeping the connection open.
int stray_client(const std::string& endpoint, const std::string& bytes) {
  auto hostport = endpoint.substr(std::string("tcp4://").size());
  auto colon = hostport.find(':');
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  asio::error_code ec;
  s.connect({asio::ip::make_address_v4(hostport.substr(0, colon)), uint16_t(std::stoi(hostport.substr(colon + 1)))},
            ec);
  if (ec) return -1;
  asio::write(s, asio::buffer(bytes), ec);
  int fd = dup(s.native_handle());
  return ec ? -1 : fd;
}

// Runs one device until its attempt ends; 0 when it completed.
int run_device(const std::string& dir, uint8_t salt, std::shared_ptr<identity::IdentityKeyPair> identity,
               const identity::IdentityKeyPair& other, std::vector<C> decision, bool inviter) {
  auto secret = store_secret(salt);
  auto store = storage::open_store(dir, secret);
  if (!store) return 30;
  auto owner = storage::spawn_worker(std::move(*store), std::move(secret));
  if (!owner) return 31;
  asio::io_context io;
  int rc = 40;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto now = uint64_t(base::system_clock().now_ms());
    auto state = co_await mls_persistence::reload_state(*owner, *identity, now);
    if (!state) {
      rc = 32;
      co_return;
    }
    auto ctx = mls_service::make_context(*owner, identity);
    auto ex = co_await asio::this_coro::executor;
    auto worker = mls_service::start(ex, std::move(*state), ctx);
    if (!inviter) {
      // Signed in to the account that lists the inviter.
      storage::StoredNetworkAccount account{now, "user@example.org"};
      (void)co_await storage_owner::save_network_account(*owner, account);
      storage::StoredNetworkMembers members;
      members.account_id = "account-1";
      members.server_time_ms = now;
      members.verified_for_ms = now + 86400000;
      members.members.push_back({transport_quic::peer_id_from_identity_key(other.public_key())->to_string(), "linux",
                                 now + 86400000});
      (void)co_await storage_owner::save_network_members(*owner, members);
    }
    auto tx_rx = async::mpsc::channel<Command>(16);
    auto& tx = tx_rx.first;
    auto& rx = tx_rx.second;
    auto fg_tx_fg_rx = async::watch::channel<bool>(true);
    auto& fg_tx = fg_tx_fg_rx.first;
    (void)fg_tx;  // the flag stays true
    auto& fg_rx = fg_tx_fg_rx.second;
    SessionDeps deps{*owner, worker.handle, *identity, pairing_transport::system_sleeper(), base::system_clock()};
    DevicePorts ports(deps, tx, decision, dir, inviter ? "a" : "b");
    Engine engine(ex, ports, base::system_clock());
    async::CancelToken shutdown;
    LoopSources sources{rx, fg_rx, nullptr, shutdown};
    auto loop_body = run_loop(engine, std::move(sources));
    auto loop = async::spawn(ex, std::move(loop_body));
    asio::steady_timer timer(ex);
    std::vector<int> strays;
    std::string token;
    if (inviter) {
      (void)tx.try_send(CreateInvite{});
    } else {
      for (int i = 0; i < 400 && token.empty(); ++i) {
        timer.expires_after(50ms);
        co_await timer.async_wait(asio::use_awaitable);
        if (std::filesystem::exists(dir + "/../token")) token = read_file(dir + "/../token");
      }
      auto invite = pairing_wire::invite_from_text(token);
      if (!invite || invite->lan_endpoints.empty()) {
        rc = 33;
        co_return;
      }
      // Stray clients first: arbitrary bytes, a well-formed first frame whose handshake fails,
      // the right prefix and a stall, and twenty connections that never say anything. The
      // joiner dials while they are all still open.
      const auto& at = invite->lan_endpoints[0];
      strays.push_back(stray_client(at, "hello"));
      strays.push_back(stray_client(at, std::string("\0\0\0\x30", 4) + std::string(48, '\x5a')));
      strays.push_back(stray_client(at, std::string("\0\0\0\x30", 4)));
      for (int i = 0; i < 20; ++i) strays.push_back(stray_client(at, ""));
      timer.expires_after(300ms);
      co_await timer.async_wait(asio::use_awaitable);
      (void)tx.try_send(AcceptInvite{token});
    }
    auto wait_done = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 1200 && !ports.done; ++i) {
        timer.expires_after(50ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
    };
    co_await wait_done();
    if (!inviter && ports.completed) {
      // The same invitation again: refused as replayed before anything is dialled.
      ports.done = false;
      (void)tx.try_send(AcceptInvite{token});
      co_await wait_done();
    }
    for (int fd : strays)
      if (fd >= 0) close(fd);
    shutdown.cancel();
    (void)co_await loop.join();
    co_await mls_worker::stop(worker);
    rc = ports.completed ? 0 : 41;
  }, asio::detached);
  io.run();
  (void)owner->halt_blocking();
  return rc;
}

// One session run directly on a device's store and worker; the reason it ended with, or 0xff.
int run_session(const std::string& dir, std::shared_ptr<identity::IdentityKeyPair> identity,
                std::optional<std::string> joiner_text, bool expect_no_report) {
  auto secret = store_secret(9);
  auto store = storage::open_store(dir, secret);
  if (!store) return 0xf0;
  auto owner = storage::spawn_worker(std::move(*store), std::move(secret));
  if (!owner) return 0xf1;
  asio::io_context io;
  int rc = 0xff;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    const uint64_t now = uint64_t(base::system_clock().now_ms());
    auto state = co_await mls_persistence::reload_state(*owner, *identity, now);
    if (!state) co_return;
    auto ctx = mls_service::make_context(*owner, identity);
    auto ex = co_await asio::this_coro::executor;
    auto worker = mls_service::start(ex, std::move(*state), ctx);
    if (joiner_text) {
      storage::StoredNetworkAccount account{now, "user@example.org"};
      (void)co_await storage_owner::save_network_account(*owner, account);
      auto invite = pairing_wire::invite_from_text(*joiner_text);
      storage::StoredNetworkMembers members;
      members.account_id = "account-1";
      members.server_time_ms = now;
      members.members.push_back(
          {transport_quic::peer_id_from_identity_key(invite->inviter_identity_public_key)->to_string(), "linux",
           now + 86400000});
      (void)co_await storage_owner::save_network_members(*owner, members);
    }
    auto reports = async::mpsc::channel<AttemptReport>(kReportCapacity);
    // Progress reports are answered as the service would; anything else is noted.
    bool other_report = false;
    auto answer = [&]() -> asio::awaitable<void> {
      for (;;) {
        auto r = co_await reports.second.recv();
        if (!r) co_return;
        if (auto* p = std::get_if<ProgressReport>(&*r)) {
          (void)p->reply.send(Answer::proceed);
        } else {
          other_report = true;
        }
      }
    };
    auto answering = async::spawn(ex, answer());
    AttemptContext actx;
    actx.cancel = std::make_shared<pairing_transport::CancelSignal>(ex);
    actx.reports = reports.first;
    SessionDeps deps{*owner, worker.handle, *identity, pairing_transport::system_sleeper(), base::system_clock()};
    Outcome outcome = joiner_text ? co_await run_tcp_joiner(std::move(actx), deps, *joiner_text)
                                  : co_await run_tcp_inviter(std::move(actx), deps);
    answering.abort();
    (void)co_await answering.join();
    co_await mls_worker::stop(worker);
    if (auto* r = std::get_if<Reason>(&outcome)) rc = int(*r);
    if (expect_no_report && other_report) rc = 0xfe;
  }, asio::detached);
  io.run();
  (void)owner->halt_blocking();
  return rc;
}

class TcpPairingNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    if (!ns.ok) GTEST_SKIP() << "could not create network namespaces";
    ASSERT_TRUE(sh("ip -n " + ns.b + " addr add 10.77.0.2/24 dev " + ns.vb));
    char tmpl[] = "/tmp/korvane-pairing-XXXXXX";
    root = mkdtemp(tmpl);
    std::filesystem::create_directories(root + "/a");
    std::filesystem::create_directories(root + "/b");
  }
  void TearDown() override {
    if (!root.empty()) std::filesystem::remove_all(root);
  }
  std::string db(const std::string& side) { return root + "/" + side + "/" + std::string(storage::kDatabaseFileName); }

  NamespacePair ns;
  std::string root;
  std::shared_ptr<identity::IdentityKeyPair> ka = std::make_shared<identity::IdentityKeyPair>(*identity::generate_secret());
  std::shared_ptr<identity::IdentityKeyPair> kb = std::make_shared<identity::IdentityKeyPair>(*identity::generate_secret());
};

TEST_F(TcpPairingNetns, NoInterfaceOrNoListenerIsUnreachable) {
  // A namespace with loopback only: no endpoint to announce, so no invitation either.
  const std::string lonely = "kvpairlo" + std::to_string(getpid());
  ASSERT_TRUE(sh("ip netns add " + lonely) && sh("ip -n " + lonely + " link set lo up"));
  pid_t p = spawn_in(lonely, [&] { return run_session(root + "/a", ka, std::nullopt, true); });
  EXPECT_EQ(wait_exit(p), int(Reason::unreachable));
  sh("ip netns del " + lonely);
  // An invitation whose endpoint nobody listens on.
  auto created = identity::create_pairing_invite(*ka, uint64_t(base::system_clock().now_ms()),
                                                 {"tcp4://10.77.0.1:9"}, {});
  ASSERT_TRUE(created);
  auto text = pairing_wire::invite_to_text(created->first);
  ASSERT_TRUE(text);
  p = spawn_in(ns.b, [&] { return run_session(root + "/b", kb, *text, false); });
  EXPECT_EQ(wait_exit(p), int(Reason::unreachable));
}

TEST_F(TcpPairingNetns, InvitationPairsBothStoresWithEachSidesOwnList) {
  const std::vector<C> list_a = {C::message, C::send_file, C::clipboard};
  const std::vector<C> list_b = {C::message, C::screen_share, C::unlock};
  pid_t a = spawn_in(ns.a, [&] { return run_device(root + "/a", 1, ka, *kb, list_a, true); });
  pid_t b = spawn_in(ns.b, [&] { return run_device(root + "/b", 2, kb, *ka, list_b, false); });
  const int rb = wait_exit(b);
  const int ra = wait_exit(a);
  EXPECT_EQ(ra, 0) << read_file(root + "/failed-a");
  EXPECT_EQ(rb, 0);
  EXPECT_EQ(read_file(root + "/failed-b"), "replayed");

  // The same words on both sides.
  const auto sas_a = read_file(root + "/sas-a"), sas_b = read_file(root + "/sas-b");
  EXPECT_FALSE(sas_a.empty());
  EXPECT_EQ(sas_a, sas_b);

  // The invitation: this machine's endpoints only, no relays, ten minutes of validity.
  const std::string proto_dir = std::string(KORVANE_PROTO_DIR);
  const auto decoded = shell(
      "python3 -c \"import base64,sys; t=open('" + root + "/token').read().strip()[len('korvane:pair:v1:'):]; "
      "sys.stdout.buffer.write(base64.urlsafe_b64decode(t + '=' * (-len(t) % 4)))\" | protoc --decode "
      "korvane.protocol.v1.PairingInviteV1 -I " + proto_dir + " " + proto_dir + "/korvane/protocol/v1/pairing.proto");
  std::vector<std::string> endpoints;
  uint64_t created = 0, expires = 0;
  std::istringstream lines(decoded);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line.find("relay_preferences"), std::string::npos) << line;
    if (auto p = line.find("lan_endpoints: \""); p != std::string::npos)
      endpoints.push_back(line.substr(p + 16, line.size() - p - 17));
    if (auto p = line.find("created_at_ms: "); p != std::string::npos) created = std::stoull(line.substr(p + 15));
    if (auto p = line.find("expires_at_ms: "); p != std::string::npos) expires = std::stoull(line.substr(p + 15));
  }
  ASSERT_FALSE(endpoints.empty()) << decoded;
  EXPECT_LE(endpoints.size(), 4u);
  EXPECT_TRUE(std::is_sorted(endpoints.begin(), endpoints.end()));
  for (const auto& e : endpoints) EXPECT_EQ(e.rfind("tcp4://10.77.0.1:", 0), 0u) << e;
  EXPECT_GT(created, 0u);
  EXPECT_EQ(expires, created + 600000);

  // Each store: one trusted device, the other one, with its own list granted and the other's
  // received.
  auto grants = [](const std::vector<C>& inbound, const std::vector<C>& outbound) {
    std::string out;
    for (auto c : inbound) out += "0|" + std::to_string(protocol::capability_code(c)) + "\n";
    for (auto c : outbound) out += "1|" + std::to_string(protocol::capability_code(c)) + "\n";
    return out;
  };
  const std::string sql =
      "SELECT device_id FROM trusted_devices;\n"
      "SELECT direction, capability FROM pairing_capability_grants ORDER BY direction, capability;";
  const auto store_a = storage::testing::sqlcipher_cli(db("a"), store_secret(1), sql);
  const auto store_b = storage::testing::sqlcipher_cli(db("b"), store_secret(2), sql);
  EXPECT_EQ(store_a, protocol::device_id_text(kb->device_id()) + "\n" + grants(list_b, list_a)) << caps_text(list_a);
  EXPECT_EQ(store_b, protocol::device_id_text(ka->device_id()) + "\n" + grants(list_a, list_b));
}

// The dial consults the address allow-list: an allowed endpoint is first dialled on the socket the
// hook prepared (here bound to a port of its own, which the listener sees), a declined or refused
// one falls back to the plain connect, and an address outside the list never reaches the hook.
TEST_F(TcpPairingNetns, AllowedEndpointsAreDialledOnTheHooksSocketFirst) {
  // A listener in the inviting namespace that notes the source port of every connection and
  // keeps it open without a word, so that a joiner which got through ends with timeout.
  const std::string ports = root + "/ports";
  pid_t listener = spawn_in(ns.a, [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(7300);
    inet_pton(AF_INET, "10.77.0.1", &at.sin_addr);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(fd, 8) != 0) return 1;
    write_file(ports + ".up", "");
    std::string seen;
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      if (accept(fd, reinterpret_cast<sockaddr*>(&from), &len) < 0) return 2;
      seen += std::to_string(ntohs(from.sin_port)) + " ";
      write_file(ports, seen);
    }
  });
  for (int i = 0; i < 200 && !std::filesystem::exists(ports + ".up"); ++i) std::this_thread::sleep_for(10ms);

  struct Case {
    const char* name;
    uint16_t port;                          // the invitation's endpoint on 10.77.0.1
    std::vector<pairing_transport::AllowedNetwork> allowed;
    uint16_t bind_port;                     // the hook binds here and prepares; 0: it declines
    Reason reason;
    int hook_calls;
    const char* listener_saw;               // the source port the listener noted last, "" none new
  };
  const std::vector<pairing_transport::AllowedNetwork> lan = {{{10, 77, 0, 0}, 24}};
  const Case cases[] = {
      {"prepared", 7300, lan, 40001, Reason::timeout, 1, "40001"},
      {"declined", 7300, lan, 0, Reason::timeout, 1, "other"},
      {"outside the list", 9, {{{10, 78, 0, 0}, 16}}, 40002, Reason::unreachable, 0, ""},
      {"prepared but refused", 9, lan, 40003, Reason::unreachable, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = read_file(ports);
    auto created = identity::create_pairing_invite(*ka, uint64_t(base::system_clock().now_ms()),
                                                   {"tcp4://10.77.0.1:" + std::to_string(c.port)}, {});
    ASSERT_TRUE(created);
    auto text = pairing_wire::invite_to_text(created->first);
    ASSERT_TRUE(text);
    pid_t p = spawn_in(ns.b, [&] {
      int calls = 0;
      pairing_transport::set_address_allow_list(c.allowed);
      pairing_transport::install_socket_hook([&](int fd) {
        ++calls;
        if (c.bind_port == 0) return pairing_transport::HookAnswer::declined;
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(c.bind_port);
        inet_pton(AF_INET, "10.77.0.2", &local.sin_addr);
        return bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 ? pairing_transport::HookAnswer::prepared
                                                                               : pairing_transport::HookAnswer::declined;
      });
      const int reason = run_session(root + "/b", kb, *text, false);
      return reason * 10 + calls;
    });
    const int rc = wait_exit(p);
    EXPECT_EQ(rc / 10, int(c.reason));
    EXPECT_EQ(rc % 10, c.hook_calls);
    const std::string after = read_file(ports);
    const std::string noted = after.substr(before.size());
    if (std::string(c.listener_saw).empty()) {
      EXPECT_EQ(noted, "");
    } else if (std::string(c.listener_saw) == "other") {
      EXPECT_FALSE(noted.empty());
      EXPECT_NE(noted, "40001 ");
    } else {
      EXPECT_EQ(noted, std::string(c.listener_saw) + " ");
    }
  }
  kill(listener, SIGKILL);
  (void)wait_exit(listener);
}

}  // namespace
}  // namespace korvane::pairing_service
