/*
 * Builds the namespaces, the test account and the sshd processes that the session runs against,
 * largely by running command-line tools through the shell. prepare_namespace() sets the scratch
 * folder, and each Sshd writes its files below it, so it must succeed before the first Sshd is
 * built. The constructor makes a folder, picks a port, writes a configuration, forks the server
 * and returns once a TCP connect succeeds; stop() or the destructor ends it.
 */
#include "sshd_harness.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace terminal_test {

namespace {

std::string g_scratch;
// Never reset, so each Sshd gets its own folder and a stopped server's key files stay readable;
// the pinning test still calls known_hosts_line() after stop().
std::atomic<int> g_next{0};

bool mount_ok(const char* src, const char* dst, const char* type, unsigned long flags) {
  return ::mount(src, dst, type, flags, nullptr) == 0;
}

}  // namespace

const std::string& scratch() { return g_scratch; }

// std::system returns a wait status, not an exit code: "exit 3" gives 3, while a shell that was
// killed by a signal or could not be started gives -1, which no caller mistakes for success.
int sh(const std::string& cmd) {
  int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The exit status is dropped, so a command that fails looks like one that printed little or
// nothing.
std::string sh_out(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

// A file that cannot be opened reads as an empty string, without an error.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string enter_namespace() {
  // These checks come before unshare, so an unsuitable machine gets a message while the process is
  // still unchanged.
  if (::geteuid() != 0) return "needs root (or sudo) for private network and mount namespaces";
  for (const char* prog : {"/usr/sbin/sshd", "/usr/bin/ssh-keygen", "/usr/sbin/ip"})
    if (::access(prog, X_OK) != 0) return std::string("needs ") + prog + " (openssh-server, openssh-client, iproute2)";
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
    return std::string("unshare(CLONE_NEWNET | CLONE_NEWNS) failed: ") + std::strerror(errno);
  return prepare_namespace();
}

std::string prepare_namespace() {
  // Must precede the other mounts: where / is shared, mounts made below would otherwise propagate
  // back to the parent namespace.
  if (!mount_ok(nullptr, "/", nullptr, MS_REC | MS_PRIVATE)) return "cannot make mounts private";
  char tmpl[] = "/tmp/korvane-terminal-XXXXXX";
  if (!::mkdtemp(tmpl)) return "cannot make a scratch folder";
  g_scratch = tmpl;
  ::chmod(tmpl, 0755);
  if (sh("ip link set lo up && ip addr add 100.64.0.1/10 dev lo && "
         "ip -6 addr add fd7a:115c:a1e0::1/48 dev lo nodad") != 0)
    return "cannot give lo the tailnet addresses";
  if (!mount_ok("tmpfs", "/run", "tmpfs", 0)) return "cannot mount a tmpfs over /run";
  ::mkdir("/run/sshd", 0755);
  // The test account, in copies of the account files that only this namespace sees.
  const std::string home = g_scratch + "/home";
  ::mkdir(home.c_str(), 0755);
  if (::chown(home.c_str(), 4711, 4711) != 0) return "cannot hand the test home to its account";
  struct Copy {
    const char* file;
    std::string line;
  };
  const Copy copies[] = {
      {"/etc/passwd", std::string(kUser) + ":x:4711:4711:terminal test:" + home + ":/bin/sh\n"},
      {"/etc/group", std::string(kUser) + ":x:4711:\n"},
      {"/etc/shadow", std::string(kUser) + "::19000:0:99999:7:::\n"},
  };
  // Each copy is the current file plus one line, read before the bind mount covers the original.
  // For /etc/passwd, strrchr finds the last slash and the copy is named "passwd" in the scratch
  // folder.
  for (const auto& c : copies) {
    std::string copy = g_scratch + "/" + (std::strrchr(c.file, '/') + 1);
    write_file(copy, read_file(c.file) + c.line);
    ::chmod(copy.c_str(), std::strcmp(c.file, "/etc/shadow") == 0 ? 0640 : 0644);
    if (!mount_ok(copy.c_str(), c.file, nullptr, MS_BIND)) return std::string("cannot bind-mount over ") + c.file;
  }
  return {};
}

// Binding with port 0 makes the kernel choose a port, which getsockname reads back. Closing the
// socket frees it for the caller's own listener.
uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, kServer4, &a.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Takes the field name without its colon. From "VmRSS:    5120 kB" strtol skips the blanks, stops
// at " kB" and gives 5120; a field that is not there gives -1.
long vm_kib(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const std::string want = std::string(field) + ":";
  while (std::getline(f, line))
    if (line.rfind(want, 0) == 0) return std::strtol(line.c_str() + want.size(), nullptr, 10);
  return -1;
}

Sshd::Sshd(SshdOptions o) {
  dir_ = g_scratch + "/sshd" + std::to_string(g_next++);
  ::mkdir(dir_.c_str(), 0755);
  if (o.key_path.empty()) {
    key_ = dir_ + "/host_" + o.key_type;
    // Ed25519 keys have one fixed size, so that type gets no -b option.
    std::string bits = o.key_type == "rsa" ? " -b 3072" : o.key_type == "ecdsa" ? " -b 256" : "";
    if (sh("ssh-keygen -q -t " + o.key_type + bits + " -N '' -C host -f " + key_) != 0)
      throw std::runtime_error("ssh-keygen failed");
  } else {
    key_ = o.key_path;
  }
  port_ = free_port();
  // Written even when the text is empty, because the configuration always names this file. sshd
  // reads it anew for each connection, which is how set_banner() affects a running server.
  write_file(dir_ + "/banner", o.banner);
  std::string conf = "Port " + std::to_string(port_) + "\n";
  for (const auto& address : o.listen) conf += "ListenAddress " + address + "\n";
  // sshd accepts the "none" method only with both PermitEmptyPasswords and PasswordAuthentication
  // on and an account whose password is empty. For most keywords sshd keeps the first value it
  // reads, so o.extra at the end adds settings rather than replacing those above.
  conf += "HostKey " + key_ + "\n"
                     "PidFile none\nUsePAM no\nPermitEmptyPasswords yes\nPasswordAuthentication yes\n"
                     "KbdInteractiveAuthentication no\nStrictModes no\nPrintMotd no\nPrintLastLog no\n"
                     "UseDNS no\nAuthorizedKeysFile " + dir_ + "/authorized_keys\n"
                     "Banner " + dir_ + "/banner\n" + o.extra + "\n";
  write_file(dir_ + "/sshd_config", conf);
  // -D keeps sshd in the foreground, so pid_ is the listener itself, as stop() and
  // connection_pids() need. -e logs to stderr, which the child has pointed at the log file.
  pid_ = ::fork();
  if (pid_ == 0) {
    std::string log = dir_ + "/log";
    std::freopen(log.c_str(), "w", stderr);
    ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", (dir_ + "/sshd_config").c_str(), (char*)nullptr);
    // Reached only if execl fails; _exit skips the exit handlers and stdio buffers inherited from
    // the test process.
    _exit(127);
  }
  // Ready once it accepts connections.
  for (int i = 0; i < 500; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    ::inet_pton(AF_INET, o.listen.empty() ? kServer4 : o.listen.front().c_str(), &a.sin_addr);
    bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (up) return;
    int st;
    // A server that has already exited, for instance over a bad line in o.extra, is reported at
    // once with its log. waitpid has reaped it here, so pid_ no longer names a child.
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("sshd ended: " + read_file(dir_ + "/log"));
    }
    // 500 tries with 10 ms between them give sshd about five seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("sshd did not start: " + read_file(dir_ + "/log"));
}

Sshd::~Sshd() { stop(); }

// Connections are signalled first: once the listener is gone its children have another parent, and
// the walk from pid_ would miss them. Setting pid_ to -1 makes a second call, such as the
// destructor's after an explicit stop(), do nothing.
void Sshd::stop() {
  if (pid_ <= 0) return;
  for (pid_t c : connection_pids()) ::kill(c, SIGTERM);
  ::kill(pid_, SIGTERM);
  int st;
  ::waitpid(pid_, &st, 0);
  pid_ = -1;
}

// ssh-keygen prints the key size, the fingerprint, the comment and the type; the second field is
// the one wanted.
std::string Sshd::fingerprint() const {
  std::string out = sh_out("ssh-keygen -lf " + key_ + ".pub -E sha256");
  std::istringstream in(out);
  std::string bits, fp;
  in >> bits >> fp;
  return fp;
}

std::string Sshd::known_hosts_line() const {
  std::string pub = read_file(key_ + ".pub");
  std::istringstream in(pub);
  std::string type, blob;
  in >> type >> blob;
  // OpenSSH writes a host on a port other than 22 as "[host]:port", and the client looks it up in
  // that form.
  return "[" + std::string(kServer4) + "]:" + std::to_string(port_) + " " + type + " " + blob + "\n";
}

void Sshd::set_banner(const std::string& text) const { write_file(dir_ + "/banner", text); }

// pgrep -P lists direct children only, so each process found is pushed back as a parent to query.
// This reaches a login shell several levels down; the listener itself is not in the result.
std::vector<pid_t> Sshd::connection_pids() const {
  std::vector<pid_t> out;
  std::vector<pid_t> parents{pid_};
  while (!parents.empty()) {
    pid_t parent = parents.back();
    parents.pop_back();
    std::istringstream in(sh_out("pgrep -P " + std::to_string(parent)));
    pid_t p;
    while (in >> p) {
      out.push_back(p);
      parents.push_back(p);
    }
  }
  return out;
}

}  // namespace terminal_test
