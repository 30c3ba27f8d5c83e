// A full invitation pairing between two cores on their real components against an SSH login over
// the same veth pair, in the same run. Each core runs in a process of its own inside a network
// namespace of its own (10.77.0.1 the inviting core's, 10.77.0.2 the joining one's); each run pairs
// two fresh stores signed in to one account, both users deciding as soon as their words show. The
// reference is `ssh -o BatchMode=yes` from the joining core's namespace running `true` on an sshd
// (its own configuration, host key and authorized key; the account with a plain /bin/sh and an
// empty home) in the inviting core's namespace. Needs root. Prints, over 20 runs each:
//   pairing-create-to-invite-ready, pairing-accept-to-sas-ready, pairing-decision-to-completed,
//   pairing-full (create to pairing_completed on both) and ssh-login: p50 and p99 in ms
//   ratio pairing-vs-ssh-login VALUE   (the login's p50 over the full pairing's p50)
#include "../core/core/kernel/tests/pairing_seed.hpp"
#include "../core/core/kernel/tests/pairing_sides.hpp"

#include "../lib/p2p/tests/integration/mdns_netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace korvane;
using namespace std::chrono_literals;
using p2p::mdns::test::NamespacePair;
using p2p::mdns::test::sh;
using p2p::mdns::test::spawn_in;
namespace kt = kernel::testing;

constexpr int kRuns = 20;
constexpr int kSshPort = 22022;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "pairing_ssh: %s\n", what.c_str());
  std::exit(1);
}

double ms_between(long long from_us, long long to_us) { return double(to_us - from_us) / 1000.0; }

// Nearest-rank percentile of the samples.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t rank = size_t(std::ceil(p / 100.0 * double(v.size())));
  return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

void print(const char* name, const std::vector<double>& v) {
  std::printf("%s p50 %.1f ms, p99 %.1f ms (%zu runs)\n", name, percentile(v, 50), percentile(v, 99), v.size());
}

// The login's parts: sshd in the inviting namespace with its own configuration, host key and the
// client's authorized key; the client's known-hosts line names that host key.
struct Login {
  std::string dir;
  pid_t sshd = -1;

  void start(const NamespacePair& ns) {
    char tmpl[] = "/tmp/korvane-pairing-ssh-XXXXXX";
    if (!mkdtemp(tmpl)) fail("no scratch folder");
    dir = tmpl;
    if (!sh("ssh-keygen -q -t ed25519 -N '' -C host -f " + dir + "/host") ||
        !sh("ssh-keygen -q -t ed25519 -N '' -C client -f " + dir + "/client"))
      fail("ssh-keygen failed");
    kt::write_atomically(dir + "/authorized_keys", kt::read_all(dir + "/client.pub"));
    std::string host_pub = kt::read_all(dir + "/host.pub");
    host_pub = host_pub.substr(0, host_pub.rfind(' '));
    kt::write_atomically(dir + "/known_hosts", "[10.77.0.1]:" + std::to_string(kSshPort) + " " + host_pub + "\n");
    kt::write_atomically(dir + "/sshd_config",
                         "Port " + std::to_string(kSshPort) + "\nListenAddress 10.77.0.1\nHostKey " + dir +
                             "/host\nPidFile none\nUsePAM no\nStrictModes no\nPermitRootLogin prohibit-password\n"
                             "PasswordAuthentication no\nKbdInteractiveAuthentication no\nPrintMotd no\n"
                             "PrintLastLog no\nUseDNS no\nAuthorizedKeysFile " + dir + "/authorized_keys\n");
    // The account logs in with /bin/sh and the scratch folder as its home, so that the login
    // measures SSH and not whatever start-up files the machine's own account has.
    std::string accounts;
    std::istringstream lines(kt::read_all("/etc/passwd"));
    for (std::string line; std::getline(lines, line);)
      accounts += (line.rfind("root:", 0) == 0 ? "root:x:0:0:root:" + dir + ":/bin/sh" : line) + "\n";
    kt::write_atomically(dir + "/passwd", accounts);
    const std::string config = dir + "/sshd_config", log = dir + "/sshd.log", passwd = dir + "/passwd";
    // sshd wants its privilege-separation folder under /run: a private /run (and account file)
    // for it alone.
    sshd = spawn_in(ns.a, [&] {
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("tmpfs", "/run", "tmpfs", 0, nullptr) != 0 || mkdir("/run/sshd", 0755) != 0 ||
          mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0)
        return 91;
      if (!std::freopen(log.c_str(), "w", stderr)) return 92;
      execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", config.c_str(), static_cast<char*>(nullptr));
      return 93;
    });
  }
  // One login from the joining namespace: its wall time in ms, or a negative value on failure.
  double once(const NamespacePair& ns) const {
    const std::string key = dir + "/client", known = dir + "/known_hosts", port = std::to_string(kSshPort);
    const auto began = std::chrono::steady_clock::now();
    pid_t client = spawn_in(ns.b, [&] {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      execl("/usr/bin/ssh", "ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-o",
            ("UserKnownHostsFile=" + known).c_str(), "-o", "GlobalKnownHostsFile=/dev/null", "-o",
            "StrictHostKeyChecking=yes", "-i", key.c_str(), "-p", port.c_str(), "root@10.77.0.1", "true",
            static_cast<char*>(nullptr));
      return 94;
    });
    int status = 0;
    waitpid(client, &status, 0);
    const auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? took : -1;
  }
  ~Login() {
    if (sshd > 0) {
      kill(sshd, SIGTERM);
      waitpid(sshd, nullptr, 0);
    }
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

struct PairingTimes {
  double create_to_invite = 0, accept_to_words = 0, decision_to_completed = 0, full = 0;
};

// One pairing of two fresh cores, both users confirming at once.
PairingTimes pair_once(const NamespacePair& ns) {
  kt::LoggingCore inviter, joiner;
  storage::testing::TempDir folder;
  std::vector<protocol::DeviceId> ids;
  if (auto failed = kt::seed_account({inviter.dir.path(), joiner.dir.path()}, ids); !failed.empty()) fail(failed);
  auto script = [&](bool inviting) {
    kt::SideScript s;
    s.inviter = inviting;
    s.folder = folder.path();
    s.confirm = {protocol::Capability::message, protocol::Capability::send_file};
    s.await_joiner = true;
    s.slice = std::chrono::milliseconds(1);
    return s;
  };
  const auto a_script = script(true), b_script = script(false);
  pid_t a = spawn_in(ns.a, [&] { return kt::run_side(inviter, a_script); });
  pid_t b = spawn_in(ns.b, [&] { return kt::run_side(joiner, b_script); });
  int sa = 0, sb = 0;
  waitpid(a, &sa, 0);
  waitpid(b, &sb, 0);
  const auto la = kt::read_log(folder.path() + "/log-inviter"), lb = kt::read_log(folder.path() + "/log-joiner");
  auto at = [&](const std::vector<kt::LogLine>& log, const char* prefix) {
    const auto* l = kt::find_line(log, prefix);
    if (!l) fail(std::string("no \"") + prefix + "\" line:\n" + kt::read_all(folder.path() + "/log-inviter") +
                 kt::read_all(folder.path() + "/log-joiner"));
    return l->us;
  };
  PairingTimes t;
  const long long create = at(la, "create"), completed = std::max(at(la, "completed "), at(lb, "completed "));
  t.create_to_invite = ms_between(create, at(la, "invite "));
  t.accept_to_words = ms_between(at(lb, "accept"), at(lb, "words "));
  t.decision_to_completed = ms_between(std::max(at(la, "decide"), at(lb, "decide")), completed);
  t.full = ms_between(create, completed);
  return t;
}

}  // namespace

int main() {
  if (geteuid() != 0) fail("needs root for the network namespaces");
  NamespacePair ns;
  if (!ns.ok || !sh("ip -n " + ns.b + " addr add 10.77.0.2/24 dev " + ns.vb)) fail("no network namespaces");
  Login login;
  login.start(ns);
  // sshd is up once a login goes through.
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    up = login.once(ns) >= 0;
    if (!up) std::this_thread::sleep_for(25ms);
  }
  if (!up) fail("no login: " + kt::read_all(login.dir + "/sshd.log"));

  std::vector<double> ssh, create_to_invite, accept_to_words, decision_to_completed, full;
  (void)pair_once(ns);  // warms the page cache and the programs' first start
  for (int i = 0; i < kRuns; ++i) {
    const double took = login.once(ns);
    if (took < 0) fail("a login failed");
    ssh.push_back(took);
    const auto t = pair_once(ns);
    create_to_invite.push_back(t.create_to_invite);
    accept_to_words.push_back(t.accept_to_words);
    decision_to_completed.push_back(t.decision_to_completed);
    full.push_back(t.full);
  }
  print("pairing-create-to-invite-ready", create_to_invite);
  print("pairing-accept-to-sas-ready", accept_to_words);
  print("pairing-decision-to-completed", decision_to_completed);
  print("pairing-full", full);
  print("ssh-login", ssh);
  std::printf("ratio pairing-vs-ssh-login %.2f\n", percentile(ssh, 50) / percentile(full, 50));
  return 0;
}
