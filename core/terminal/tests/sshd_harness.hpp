// A private network and mount namespace with a real OpenSSH server for the terminal's tests and
// benchmark.
//
// enter_namespace() must run first in main(), while the process has one thread: it unshares the
// network and mount namespaces, makes mounts private, gives lo the tailnet addresses
// 100.64.0.1/10 and fd7a:115c:a1e0::1/48, lays a tmpfs over /run for sshd's privilege-separation
// folder, and bind-mounts copies of /etc/passwd, /etc/group and /etc/shadow that add a test
// account with an empty password. Nothing outside the namespaces changes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace terminal_test {

inline constexpr const char* kUser = "kvterm";
inline constexpr const char* kServer4 = "100.64.0.1";
inline constexpr const char* kServer6 = "fd7a:115c:a1e0::1";

// Empty on success, else what is missing.
std::string enter_namespace();

// What enter_namespace() does once it has unshared, for a process that already runs in network
// and mount namespaces of its own (as root). Empty on success, else what failed.
std::string prepare_namespace();

// The scratch folder of this run (made by enter_namespace).
const std::string& scratch();

// Runs a shell command line; its exit status.
int sh(const std::string& cmd);
// Runs a shell command line; its standard output.
std::string sh_out(const std::string& cmd);

void write_file(const std::string& path, const std::string& text);
std::string read_file(const std::string& path);

struct SshdOptions {
  std::string key_type = "ed25519";  // "ed25519", "ecdsa" (P-256) or "rsa" (3072 bits)
  std::string key_path;              // use this host key instead of making one
  std::string banner;                // written to the Banner file when not empty
  std::string extra;                 // further configuration lines
  // Addresses it listens on, IPv6 ones in brackets; the first, an IPv4 one, is probed for
  // readiness.
  std::vector<std::string> listen = {kServer4, std::string("[") + kServer6 + "]"};
};

// One sshd listening on both tailnet addresses of lo on its own port.
class Sshd {
 public:
  explicit Sshd(SshdOptions o);
  ~Sshd();
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& host_key() const { return key_; }  // private key file; ".pub" beside it
  // The file the server reads every account's authorized keys from.
  std::string authorized_keys() const { return dir_ + "/authorized_keys"; }
  // The SHA256: field of `ssh-keygen -lf <key>.pub -E sha256`.
  std::string fingerprint() const;
  // A known-hosts line for the OpenSSH client.
  std::string known_hosts_line() const;
  void set_banner(const std::string& text) const;
  // The processes of its connections (every descendant of the listener).
  std::vector<pid_t> connection_pids() const;
  void stop();

 private:
  std::string dir_;
  std::string key_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// A fresh TCP port on the tailnet address that nothing listens on.
uint16_t free_port();

// Peak resident memory of this process (VmHWM) and current (VmRSS), in KiB.
long vm_kib(const char* field);

}  // namespace terminal_test
