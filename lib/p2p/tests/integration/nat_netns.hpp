// Two address-translated sites and a public segment, made of network namespaces:
//
//   public (bridge br0, 11.77.0.1/24, where a relay runs)
//     ├── router a: wan 11.77.0.10 ── lan 192.168.1.1 ── host a: 192.168.1.2
//     └── router b: wan 11.77.0.20 ── lan 192.168.1.1 ── host b: 192.168.1.2
//
// Each router masquerades what leaves its wan side and, like a home router, lets in from the
// wan side only what answers a flow that went out (established or related); everything else
// arriving there is dropped before the connection tracker keeps any state for it. Both sites
// use the same private subnet. The public segment uses addresses that count as globally
// reachable (hole punching ignores private and documentation ranges); like every address here
// they exist only inside the test's namespaces, which have no way out.
//
// Nodes run on their own threads, each moved into its host namespace before it opens a socket.
// The namespaces (and with them the links, the bridge and the rules) go when the fixture does,
// and leftovers of a test process that died are removed when the next fixture is made.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace p2p::nat_test {

inline bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

inline std::string sh_out(const std::string& cmd) {
  std::string out;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    pclose(f);
  }
  return out;
}

constexpr const char* kPrefix = "kvnat";
constexpr const char* kRelayIp = "11.77.0.1";
constexpr const char* kRouterAIp = "11.77.0.10";
constexpr const char* kRouterBIp = "11.77.0.20";
constexpr const char* kHostIp = "192.168.1.2";

// Removes namespaces left by fixtures whose process is gone.
inline void remove_stale_namespaces() {
  std::string list = sh_out("ip netns list");
  std::regex re(std::string(kPrefix) + "([0-9]+)s[0-9]+[a-z]+");
  for (auto it = std::sregex_iterator(list.begin(), list.end(), re); it != std::sregex_iterator(); ++it) {
    pid_t pid = static_cast<pid_t>(std::stol((*it)[1].str()));
    if (pid == getpid() || kill(pid, 0) == 0) continue;
    sh("ip netns del " + it->str());
  }
}

struct NatSites {
  std::string tag = std::to_string(getpid());
  std::string pub, ra, rb, ha, hb;
  bool ok = false;
  std::string failed_step;

  NatSites() {
    remove_stale_namespaces();
    static std::atomic<int> serial{0};
    std::string base = std::string(kPrefix) + tag + "s" + std::to_string(serial++);
    pub = base + "p";
    ra = base + "ra";
    rb = base + "rb";
    ha = base + "ha";
    hb = base + "hb";
    ok = build();
  }
  ~NatSites() {
    for (const auto& ns : {ha, hb, ra, rb, pub}) sh("ip netns del " + ns);
  }
  NatSites(const NatSites&) = delete;
  NatSites& operator=(const NatSites&) = delete;

  bool step(const std::string& cmd) {
    if (sh(cmd)) return true;
    failed_step = cmd;
    return false;
  }

  bool site(const std::string& router, const std::string& host, const std::string& wan_ip, const char* port) {
    const std::string r = "ip -n " + router + " ", h = "ip -n " + host + " ";
    std::string rules = "/tmp/" + router + ".nft";
    {
      std::ofstream f(rules);
      f << "table ip nat {\n"
           "  chain postrouting {\n"
           "    type nat hook postrouting priority srcnat; policy accept;\n"
           "    oifname \"wan\" masquerade\n"
           "  }\n"
           "}\n"
           "table inet filter {\n"
           "  chain input {\n"
           "    type filter hook input priority filter; policy accept;\n"
           "    iifname \"wan\" ct state established,related accept\n"
           "    iifname \"wan\" drop\n"
           "  }\n"
           "  chain forward {\n"
           "    type filter hook forward priority filter; policy drop;\n"
           "    iifname \"lan\" oifname \"wan\" accept\n"
           "    iifname \"wan\" oifname \"lan\" ct state established,related accept\n"
           "  }\n"
           "}\n";
    }
    bool done = step("ip netns add " + router) && step("ip netns add " + host) && step(r + "link set lo up") &&
                step(h + "link set lo up") &&
                step(r + "link add wan type veth peer name " + port + " netns " + pub) &&
                step("ip -n " + pub + " link set " + port + " master br0 up") &&
                step(r + "addr add " + wan_ip + "/24 dev wan") && step(r + "link set wan up") &&
                step(h + "link add eth0 type veth peer name lan netns " + router) &&
                step(r + "addr add 192.168.1.1/24 dev lan") && step(r + "link set lan up") &&
                step(h + "addr add " + std::string(kHostIp) + "/24 dev eth0") && step(h + "link set eth0 up") &&
                step(h + "route add default via 192.168.1.1") &&
                step("ip netns exec " + router + " sysctl -qw net.ipv4.ip_forward=1") &&
                step("ip netns exec " + router + " nft -f " + rules);
    std::remove(rules.c_str());
    return done;
  }

  bool build() {
    const std::string p = "ip -n " + pub + " ";
    return step("ip netns add " + pub) && step(p + "link set lo up") && step(p + "link add br0 type bridge") &&
           step(p + "addr add " + std::string(kRelayIp) + "/24 dev br0") && step(p + "link set br0 up") &&
           site(ra, ha, kRouterAIp, "pa") && site(rb, hb, kRouterBIp, "pb");
  }
};

// One namespace, no links out, whose loopback holds addresses that count as globally reachable.
struct FlatNamespace {
  std::string name;
  bool ok = false;

  explicit FlatNamespace(const std::vector<std::string>& addrs) {
    remove_stale_namespaces();
    static std::atomic<int> serial{0};
    name = std::string(kPrefix) + std::to_string(getpid()) + "s" + std::to_string(serial++) + "f";
    ok = sh("ip netns add " + name) && sh("ip -n " + name + " link set lo up");
    for (const auto& a : addrs) ok = ok && sh("ip -n " + name + " addr add " + a + "/32 dev lo");
  }
  ~FlatNamespace() { sh("ip netns del " + name); }
  FlatNamespace(const FlatNamespace&) = delete;
  FlatNamespace& operator=(const FlatNamespace&) = delete;
};

// A thread inside a network namespace running an io_context. Everything that opens sockets
// must run on it (call() or post()).
class NsThread {
 public:
  explicit NsThread(const std::string& ns) : work_(asio::make_work_guard(io_)) {
    std::promise<bool> entered;
    auto f = entered.get_future();
    thread_ = std::thread([this, ns, &entered] {
      int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      bool in = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0) close(fd);
      entered.set_value(in);
      if (in) io_.run();
    });
    ok_ = f.get();
  }
  ~NsThread() { stop(); }
  NsThread(const NsThread&) = delete;
  NsThread& operator=(const NsThread&) = delete;

  bool ok() const { return ok_; }
  asio::io_context& io() { return io_; }

  // Runs fn on the thread and returns its result.
  template <class F>
  auto call(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    std::packaged_task<R()> task(std::move(fn));
    auto fut = task.get_future();
    asio::post(io_, [&task] { task(); });
    return fut.get();
  }

  // Polls pred on the thread until it holds or the time runs out.
  bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (call([&] { return pred(); })) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  void stop() {
    if (!thread_.joinable()) return;
    work_.reset();
    io_.stop();
    thread_.join();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  bool ok_ = false;
};

}  // namespace p2p::nat_test
