// Helpers for discovery tests in a pair of network namespaces joined by a veth link.
#pragma once

#include <p2p/mdns.hpp>

#include <asio/io_context.hpp>

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

namespace p2p::mdns::test {

inline bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

inline bool run_until(asio::io_context& io, const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred() && std::chrono::steady_clock::now() < end) {
    io.restart();
    io.run_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// Two namespaces with a veth pair; side A gets 10.77.0.1/24, side B's address is left to the test.
struct NamespacePair {
  std::string tag = std::to_string(getpid());
  std::string a = "kvmdns" + tag + "a", b = "kvmdns" + tag + "b";
  std::string va = "kma" + tag, vb = "kmb" + tag;
  bool ok = false;

  NamespacePair() {
    ok = sh("ip netns add " + a) && sh("ip netns add " + b) &&
         sh("ip link add " + va + " type veth peer name " + vb) && sh("ip link set " + va + " netns " + a) &&
         sh("ip link set " + vb + " netns " + b) && sh("ip -n " + a + " link set lo up") &&
         sh("ip -n " + b + " link set lo up") && sh("ip -n " + a + " addr add 10.77.0.1/24 dev " + va) &&
         sh("ip -n " + a + " link set " + va + " up") && sh("ip -n " + b + " link set " + vb + " up");
  }
  ~NamespacePair() {
    sh("ip netns del " + a);
    sh("ip netns del " + b);
  }
};

// Runs body in a child process inside the named namespace.
inline pid_t spawn_in(const std::string& ns, const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) _exit(90);
    close(fd);
    _exit(body());
  }
  return pid;
}

inline int wait_exit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

}  // namespace p2p::mdns::test
