// The session against a real OpenSSH server in a private network and mount namespace.
#include "session_support.hpp"
#include "sshd_harness.hpp"

#include <gtest/gtest.h>

#include <vterm.h>

#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace terminal_test {
namespace {

using namespace std::chrono_literals;

std::string ssh_client(const Sshd& d, const std::string& known_hosts, const std::string& more = "") {
  return "ssh -F /dev/null -o BatchMode=yes -o UserKnownHostsFile=" + known_hosts +
         " -o GlobalKnownHostsFile=/dev/null -o LogLevel=ERROR -p " + std::to_string(d.port()) + " " + more + " " +
         kUser + "@" + kServer4 + " true";
}

// With each of the three key types as the server's only key, host_key is ssh-keygen's SHA256:
// field, and the session goes on to connected.
TEST(Session, HostKeyIsOpenSshFingerprint) {
  Runtime rt;
  for (const char* type : {"ed25519", "ecdsa", "rsa"}) {
    SCOPED_TRACE(type);
    Sshd d({.key_type = type});
    Term t(rt, params(d.port()));
    auto ev = t.until_connected();
    ASSERT_EQ(kinds(ev), (std::vector{EventKind::HostKey, EventKind::Connected}));
    auto fp = std::get<HostKey>(ev[0]).fingerprint;
    EXPECT_EQ(fp.size(), 50u);
    EXPECT_EQ(fp, d.fingerprint());
  }
}

// A pin is accepted or refused exactly as OpenSSH decides with that key in its known-hosts file;
// near misses of the right pin are refused with host_key_changed as the only event.
TEST(Session, PinningAgreesWithOpenSsh) {
  Runtime rt;
  Sshd first({});
  const std::string pin = first.fingerprint();
  const std::string kh = scratch() + "/known_hosts_pin";
  write_file(kh, first.known_hosts_line());
  {
    Term t(rt, [&] { auto p = params(first.port()); p.expected_fingerprint = pin; return p; }());
    EXPECT_EQ(kinds(t.until_connected()), (std::vector{EventKind::Connected}));
    EXPECT_EQ(sh(ssh_client(first, kh, "-o StrictHostKeyChecking=yes")), 0);
  }
  std::string lower = pin, one_off = pin;
  for (size_t i = 7; i < lower.size(); ++i) lower[i] = char(std::tolower(lower[i]));
  one_off.back() = one_off.back() == 'A' ? 'B' : 'A';
  for (const std::string& bad : {lower, one_off, pin + "="}) {
    SCOPED_TRACE(bad);
    Term t(rt, [&] { auto p = params(first.port()); p.expected_fingerprint = bad; return p; }());
    auto ev = t.rest();
    ASSERT_EQ(kinds(ev), (std::vector{EventKind::Error}));
    EXPECT_EQ(std::get<Failed>(ev[0]).code, TerminalError::HostKeyChanged);
  }
  // The server's key rotates: the same port, a new key.
  first.stop();
  Sshd rotated({});
  write_file(kh, "[" + std::string(kServer4) + "]:" + std::to_string(rotated.port()) + " " +
                     first.known_hosts_line().substr(first.known_hosts_line().find(' ') + 1));
  {
    Term t(rt, [&] { auto p = params(rotated.port()); p.expected_fingerprint = pin; return p; }());
    auto ev = t.rest();
    ASSERT_EQ(kinds(ev), (std::vector{EventKind::Error}));
    EXPECT_EQ(std::get<Failed>(ev[0]).code, TerminalError::HostKeyChanged);
    EXPECT_NE(sh(ssh_client(rotated, kh, "-o StrictHostKeyChecking=yes")), 0);
  }
  // No pin: trust on first use, as OpenSSH's accept-new with an empty known-hosts file.
  {
    const std::string empty = scratch() + "/known_hosts_empty";
    write_file(empty, "");
    Term t(rt, params(rotated.port()));
    EXPECT_EQ(kinds(t.until_connected()), (std::vector{EventKind::HostKey, EventKind::Connected}));
    EXPECT_EQ(sh(ssh_client(rotated, empty, "-o StrictHostKeyChecking=accept-new")), 0);
  }
}

// A server that wants a public key refuses "none": host_key, then refused; OpenSSH with the key
// gets in.
TEST(Session, RefusedWhenNoneIsNotEnough) {
  Runtime rt;
  Sshd d({.extra = "AuthenticationMethods publickey"});
  const std::string key = scratch() + "/user_key";
  ASSERT_EQ(sh("ssh-keygen -q -t ed25519 -N '' -C user -f " + key), 0);
  // authorized_keys lives beside the server's host key.
  const std::string dir = d.host_key().substr(0, d.host_key().rfind('/'));
  write_file(dir + "/authorized_keys", read_file(key + ".pub"));
  Term t(rt, params(d.port()));
  auto ev = t.rest();
  ASSERT_EQ(kinds(ev), (std::vector{EventKind::HostKey, EventKind::Error}));
  EXPECT_EQ(std::get<Failed>(ev[1]).code, TerminalError::Refused);
  const std::string kh = scratch() + "/known_hosts_refused";
  write_file(kh, d.known_hosts_line());
  EXPECT_EQ(sh(ssh_client(d, kh, "-i " + key + " -o StrictHostKeyChecking=yes")), 0);
}

// Banners: the first sign-in link, without trailing ")", "," and "."; none behind "(" or to
// another host. login_url comes before connected.
TEST(Session, BannerSignInLinks) {
  Runtime rt;
  Sshd d({});
  struct Case {
    const char* banner;
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {"Sign in at https://login.tailscale.com/a/one). or https://login.tailscale.com/a/two\n",
       "https://login.tailscale.com/a/one"},
      {"Visit\xe2\x80\x82https://login.tailscale.com/a/wide,\xe3\x80\x80thanks\n", "https://login.tailscale.com/a/wide"},
      {"(https://login.tailscale.com/a/paren)\n", std::nullopt},
      {"See https://login.example.com/a/x.\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.banner);
    d.set_banner(c.banner);
    Term t(rt, params(d.port()));
    auto ev = t.until_connected();
    std::vector<std::string> urls;
    for (auto& e : ev)
      if (auto* u = std::get_if<LoginUrl>(&e)) urls.push_back(u->url);
    ASSERT_EQ(kind_of(ev.back()), EventKind::Connected);
    if (c.url) EXPECT_EQ(urls, std::vector<std::string>{*c.url});
    else EXPECT_TRUE(urls.empty());
  }
}

// A full event queue holds the authentication back: with room for one event, host_key fills it
// and the banner's login_url waits; cancelling then ends the session with closed, and the link
// never arrives.
TEST(Session, CancelDuringAuthentication) {
  Runtime rt;
  Sshd d({.banner = "Sign in: https://login.tailscale.com/a/wait\n"});
  Term t(rt, params(d.port()), 1);
  std::this_thread::sleep_for(500ms);
  t.handle().cancel.cancel();
  std::this_thread::sleep_for(200ms);  // the cancel takes effect before the queue has room again
  auto ev = t.rest();
  ASSERT_EQ(kinds(ev), (std::vector{EventKind::HostKey, EventKind::Error}));
  EXPECT_EQ(std::get<Failed>(ev[1]).code, TerminalError::Closed);
}

// A command that prints and exits 3, over both address families: connected, its output,
// closed 3. Input after the end gives closed.
TEST(Session, CommandExitStatus) {
  Runtime rt;
  Sshd d({});
  for (const char* address : {kServer4, kServer6}) {
    SCOPED_TRACE(address);
    auto p = params(d.port(), address);
    p.command = "printf 'hello from the command'; exit 3";
    Term t(rt, p);
    auto ev = t.rest();
    ASSERT_GE(ev.size(), 3u);
    EXPECT_EQ(kind_of(ev[0]), EventKind::HostKey);
    EXPECT_EQ(kind_of(ev[1]), EventKind::Connected);
    std::string out;
    for (size_t i = 2; i + 1 < ev.size(); ++i) {
      ASSERT_EQ(kind_of(ev[i]), EventKind::Output);
      out += output_text(ev[i]);
    }
    EXPECT_EQ(out, "hello from the command");
    ASSERT_EQ(kind_of(ev.back()), EventKind::Closed);
    EXPECT_EQ(std::get<Closed>(ev.back()).exit_status, 3u);
    auto late = t.write("x");
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), TerminalError::Closed);
    auto late_resize = t.resize_to(10, 10);
    ASSERT_FALSE(late_resize);
    EXPECT_EQ(late_resize.error(), TerminalError::Closed);
  }
}

// The UI's screen: libvterm fed with the session's output.
class Screen {
 public:
  Screen(int rows, int cols) : vt_(vterm_new(rows, cols)) {
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    vterm_screen_reset(screen_, 1);
  }
  ~Screen() { vterm_free(vt_); }
  void feed(const std::string& s) { vterm_input_write(vt_, s.data(), s.size()); }
  void resize(int rows, int cols) { vterm_set_size(vt_, rows, cols); }
  std::string text() {
    int rows, cols;
    vterm_get_size(vt_, &rows, &cols);
    std::string out;
    for (int r = 0; r < rows; ++r) {
      std::vector<char> buf(cols * 4 + 1);
      VTermRect rect{r, r + 1, 0, cols};
      size_t n = vterm_screen_get_text(screen_, buf.data(), buf.size(), rect);
      out.append(buf.data(), n);
      out += '\n';
    }
    return out;
  }

 private:
  VTerm* vt_;
  VTermScreen* screen_;
};

// A shell: its prompt shows on the screen; stty size follows a resize.
TEST(Session, ShellPromptAndResize) {
  Runtime rt;
  Sshd d({});
  Term t(rt, params(d.port()));
  ASSERT_EQ(kind_of(t.until_connected().back()), EventKind::Connected);
  Screen screen(24, 80);
  auto feed_until = [&](const char* want) {
    auto until = std::chrono::steady_clock::now() + 20s;
    while (screen.text().find(want) == std::string::npos && std::chrono::steady_clock::now() < until) {
      auto e = t.next(5s);
      if (!e) break;
      if (kind_of(*e) == EventKind::Output) screen.feed(output_text(*e));
    }
    return screen.text().find(want) != std::string::npos;
  };
  EXPECT_TRUE(feed_until("$ ")) << screen.text();
  ASSERT_TRUE(t.write("stty size\n"));
  EXPECT_TRUE(feed_until("24 80")) << screen.text();
  ASSERT_TRUE(t.resize_to(100, 30));
  screen.resize(30, 100);
  ASSERT_TRUE(t.write("clear; stty size\n"));
  EXPECT_TRUE(feed_until("30 100")) << screen.text();
  ASSERT_TRUE(t.write("exit 0\n"));
  auto ev = t.rest();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(kind_of(ev.back()), EventKind::Closed);
}

// Failures before the session runs: each gives one error event and nothing else.
TEST(Session, ConnectFailures) {
  Runtime rt;
  // Nothing listening.
  {
    Term t(rt, params(free_port()));
    auto ev = t.rest();
    ASSERT_EQ(kinds(ev), (std::vector{EventKind::Error}));
    EXPECT_EQ(std::get<Failed>(ev[0]).code, TerminalError::Connect);
  }
  // A listener that never speaks SSH; the token ends the wait.
  {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, kServer4, &a.sin_addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    Term t(rt, params(ntohs(a.sin_port)));
    EXPECT_FALSE(t.next(300ms));
    auto start = std::chrono::steady_clock::now();
    t.handle().cancel.cancel();
    auto ev = t.rest();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    ASSERT_EQ(kinds(ev), (std::vector{EventKind::Error}));
    EXPECT_EQ(std::get<Failed>(ev[0]).code, TerminalError::Closed);
    ::close(fd);
  }
}

// Off the tailnet: a route into 100.64.0.0/10 that leaves through a private address gives only
// not_on_tailnet, and the nftables counter on that path shows nothing was sent. The interface is
// one end of a veth pair (a dummy interface needs a kernel module that may not be loaded).
TEST(Session, NotOnTailnet) {
  ASSERT_EQ(sh("ip link add kvoff type veth peer name kvoffpeer && ip addr add 10.77.0.1/24 dev kvoff && "
               "ip link set kvoffpeer up && ip link set kvoff up && "
               "ip route add 100.100.0.0/16 dev kvoff src 10.77.0.1"),
            0);
  ASSERT_EQ(sh("nft add table inet kvtest && "
               "nft 'add chain inet kvtest out { type filter hook output priority 0; }' && "
               "nft add rule inet kvtest out ip daddr 100.100.0.0/16 counter"),
            0);
  EXPECT_FALSE(routes_via_tailnet(asio::ip::make_address("100.100.0.1"), 22));
  EXPECT_TRUE(routes_via_tailnet(asio::ip::make_address(kServer4), 22));
  {
    Runtime rt;
    Term t(rt, params(22, "100.100.0.1"));
    auto ev = t.rest();
    ASSERT_EQ(kinds(ev), (std::vector{EventKind::Error}));
    EXPECT_EQ(std::get<Failed>(ev[0]).code, TerminalError::NotOnTailnet);
  }
  auto listing = sh_out("nft list chain inet kvtest out");
  EXPECT_NE(listing.find("counter packets 0 bytes 0"), std::string::npos) << listing;
  // The counter does count: a datagram sent that way shows up.
  sh("bash -c 'printf x > /dev/udp/100.100.0.1/9' 2>/dev/null");
  listing = sh_out("nft list chain inet kvtest out");
  EXPECT_EQ(listing.find("counter packets 0 bytes 0"), std::string::npos) << listing;
  sh("nft delete table inet kvtest; ip link del kvoff");
}

// The connection's sshd is killed while the shell runs: closed without an exit status.
TEST(Session, ServerKilled) {
  Runtime rt;
  Sshd d({});
  Term t(rt, params(d.port()));
  ASSERT_EQ(kind_of(t.until_connected().back()), EventKind::Connected);
  t.output_until([](const std::string& s) { return s.find("$ ") != std::string::npos; });
  auto pids = d.connection_pids();
  ASSERT_FALSE(pids.empty());
  for (pid_t p : pids) ::kill(p, SIGKILL);
  auto ev = t.rest();
  ASSERT_FALSE(ev.empty());
  ASSERT_EQ(kind_of(ev.back()), EventKind::Closed);
  EXPECT_FALSE(std::get<Closed>(ev.back()).exit_status);
}

// The owner walks away: dropping every input sender ends the session with closed; dropping the
// event receiver while output flows ends it too, after which input gives closed.
TEST(Session, OwnerGoneEndsSession) {
  Runtime rt;
  Sshd d({});
  {
    Term t(rt, params(d.port()));
    ASSERT_EQ(kind_of(t.until_connected().back()), EventKind::Connected);
    { auto gone = std::move(t.handle().input); }
    auto ev = t.rest();
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(kind_of(ev.back()), EventKind::Closed);
    EXPECT_FALSE(std::get<Closed>(ev.back()).exit_status);
  }
  {
    auto p = params(d.port());
    p.command = "yes";
    auto h = open_terminal_session(rt.executor(), p, 8, 64);
    ASSERT_TRUE(h);
    auto input = h.value().input;
    for (int outputs = 0; outputs < 4;) {
      auto e = h.value().events.blocking_recv_for(std::chrono::seconds(10));
      ASSERT_TRUE(e);
      if (kind_of(e.value()) == EventKind::Output) ++outputs;
    }
    { auto gone = std::move(h.value().events); }
    auto until = std::chrono::steady_clock::now() + 10s;
    base::Result<void, TerminalError> r{};
    while (r && std::chrono::steady_clock::now() < until) {
      r = asio::co_spawn(rt.io(), write_input(input, base::Bytes(1, 'x')), asio::use_future).get();
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), TerminalError::Closed);
  }
}

}  // namespace
}  // namespace terminal_test

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  std::string missing = terminal_test::enter_namespace();
  if (!missing.empty()) {
    std::fprintf(stderr, "core_terminal_session_tests: %s\n", missing.c_str());
    return 1;
  }
  int rc = RUN_ALL_TESTS();
  terminal_test::sh("rm -rf " + terminal_test::scratch());
  return rc;
}
