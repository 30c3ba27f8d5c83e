// The local IPC server on loopback against bare Unix-socket baselines in the same run.
//   ratio ipc-rtt-vs-echo-C          p50 round trip of hello and of a small command on C
//                                   connections (1, 32) with events flowing, echo over ours
//   ratio ipc-rtt-vs-echo            the smaller of the two
//   ratio ipc-fanout-32-vs-echo      one event to 32 subscribed clients, against one sender
//                                   writing the same frame to 32 sockets
// It also prints the p99 round trips, the same round trips against an echo served by one thread
// with events flowing (to judge the baseline by), and the resident memory with 32 connections that each sent
// 256 distinct 1 MiB requests.
#include "bench_ratio.hpp"

#include <korvane/daemon/requests.hpp>
#include <korvane/daemon/server.hpp>

#include <async/task.hpp>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
namespace fs = std::filesystem;
namespace d = korvane::daemon;
namespace ipc = korvane::local_ipc;
using Clock = std::chrono::steady_clock;

class Handler final : public d::server::SessionHandler {
 public:
  explicit Handler(std::shared_ptr<d::RequestContext> c) : c_(std::move(c)) {}
  d::Answer handle(ipc::LocalIpcOperation op, base::ByteView payload) override {
    return d::handle_request_payload(*c_, op, payload);
  }

 private:
  std::shared_ptr<d::RequestContext> c_;
};

int connect_to(const fs::path& p) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, p.c_str(), sizeof(a.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return -1;
  return fd;
}

bool exact_read(int fd, uint8_t* p, size_t n) {
  while (n) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}
bool exact_write(int fd, const uint8_t* p, size_t n) {
  while (n) {
    ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}
// One frame; true for a response (events are skipped by the caller).
bool read_frame(int fd, std::vector<uint8_t>& buf) {
  uint8_t prefix[4];
  if (!exact_read(fd, prefix, 4)) return false;
  size_t n = (size_t(prefix[0]) << 24) | (size_t(prefix[1]) << 16) | (size_t(prefix[2]) << 8) | prefix[3];
  buf.assign(prefix, prefix + 4);
  buf.resize(4 + n);
  return exact_read(fd, buf.data() + 4, n);
}
bool is_response(const std::vector<uint8_t>& frame) {
  auto f = ipc::decode_frame(frame);
  return f && std::holds_alternative<ipc::LocalIpcResponse>(*f);
}
bool is_event(const std::vector<uint8_t>& frame) {
  auto f = ipc::decode_frame(frame);
  return f && std::holds_alternative<ipc::LocalIpcEvent>(*f);
}

std::vector<uint8_t> request(ipc::LocalIpcOperation op, std::string payload, uint32_t id) {
  ipc::LocalIpcRequest r;
  std::memcpy(r.request_id.data(), &id, sizeof(id));
  r.operation = op;
  r.payload.assign(payload.begin(), payload.end());
  return *ipc::encode_frame(r);
}

struct Percentiles {
  double p50 = 0, p99 = 0;
};
Percentiles percentiles(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

// Round trips on `connections` clients at once: hello and a small command, alternately.
std::vector<double> round_trips(const fs::path& socket, int connections, int per_client, bool subscribe,
                                bool skip_events = false) {
  std::vector<std::vector<double>> all(connections);
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      int fd = connect_to(socket);
      std::vector<uint8_t> buf;
      uint32_t id = uint32_t(c) << 20;
      if (subscribe) {
        auto s = request(ipc::operation::subscribe_events, "", ++id);
        exact_write(fd, s.data(), s.size());
        do read_frame(fd, buf); while (!is_response(buf));
      }
      for (int i = 0; i < per_client; ++i) {
        auto r = i % 2 ? request(7, R"({"command":"set_app_foreground","is_foreground":true})", ++id)
                       : request(ipc::operation::hello, "", ++id);
        auto t = Clock::now();
        exact_write(fd, r.data(), r.size());
        // The echo sends the request back; the server's answer may follow events.
        do read_frame(fd, buf); while ((subscribe && !is_response(buf)) || (skip_events && is_event(buf)));
        all[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
      }
      ::close(fd);
    });
  }
  for (auto& t : threads) t.join();
  std::vector<double> out;
  for (auto& v : all) out.insert(out.end(), v.begin(), v.end());
  return out;
}

// The baseline: a thread per connection that writes back every frame it reads.
struct EchoServer {
  fs::path path;
  int listener = -1;
  std::thread acceptor;
  std::vector<std::thread> workers;
  explicit EchoServer(fs::path p) : path(std::move(p)) {
    listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(listener, 128);
    acceptor = std::thread([this] {
      for (;;) {
        int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        workers.emplace_back([fd] {
          std::vector<uint8_t> buf;
          while (read_frame(fd, buf) && exact_write(fd, buf.data(), buf.size())) {
          }
          ::close(fd);
        });
      }
    });
  }
  ~EchoServer() {
    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    acceptor.join();
    for (auto& w : workers) w.join();
  }
};

// Not the baseline, a yardstick for it: the same echo served for every connection by one thread,
// which also writes an event frame to each connection every millisecond, as the daemon's one
// runtime thread serves its sessions and their events.
struct OneThreadEcho {
  fs::path path;
  int listener = -1;
  std::atomic<bool> stop{false};
  std::thread loop;
  OneThreadEcho(fs::path p, std::vector<uint8_t> event) : path(std::move(p)) {
    listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(listener, 128);
    loop = std::thread([this, event = std::move(event)] {
      struct Conn {
        int fd;
        std::vector<uint8_t> in;
      };
      std::vector<Conn> conns;
      std::vector<uint8_t> chunk(64 * 1024);
      auto next_event = Clock::now() + std::chrono::milliseconds(1);
      while (!stop.load()) {
        std::vector<pollfd> fds{{listener, POLLIN, 0}};
        for (auto& c : conns) fds.push_back({c.fd, POLLIN, 0});
        ::poll(fds.data(), fds.size(), 1);
        for (size_t i = 0; i < conns.size(); ++i) {
          if (!fds[i + 1].revents) continue;
          auto& c = conns[i];
          ssize_t n = ::recv(c.fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
          if (n <= 0) {
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
              ::close(c.fd);
              c.fd = -1;
            }
            continue;
          }
          c.in.insert(c.in.end(), chunk.data(), chunk.data() + n);
          while (c.in.size() >= 4) {
            size_t len = 4 + ((size_t(c.in[0]) << 24) | (size_t(c.in[1]) << 16) | (size_t(c.in[2]) << 8) | c.in[3]);
            if (c.in.size() < len) break;
            exact_write(c.fd, c.in.data(), len);
            c.in.erase(c.in.begin(), c.in.begin() + long(len));
          }
        }
        std::erase_if(conns, [](const Conn& c) { return c.fd < 0; });
        if (fds[0].revents & POLLIN) {
          int fd = ::accept(listener, nullptr, nullptr);
          if (fd >= 0) conns.push_back({fd, {}});
        }
        if (Clock::now() >= next_event) {
          for (auto& c : conns) exact_write(c.fd, event.data(), event.size());
          next_event += std::chrono::milliseconds(1);
        }
      }
      for (auto& c : conns) ::close(c.fd);
    });
  }
  ~OneThreadEcho() {
    stop = true;
    loop.join();
    ::close(listener);
  }
};

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  char tmpl[] = "/tmp/korvane-bench-ipc-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  fs::path run = dir / "run";
  fs::create_directory(run);
  ::chmod(run.c_str(), 0700);

  // The runtime as korvaned runs it: one thread, an io_context told to expect no other.
  asio::io_context io(1);
  auto work = asio::make_work_guard(io);
  std::thread runtime([&] { io.run(); });
  auto core = korvane::core::start(io.get_executor(), nullptr, std::nullopt, 4096, 512);
  auto context = std::make_shared<d::RequestContext>(core);
  auto hub = d::client_hub(d::kHubCapacity);
  async::CancelToken shutdown;
  auto endpoint = ipc::bind_socket(io.get_executor(), run, ::geteuid(), true);
  if (!endpoint) return 1;
  d::server::ServerSettings settings{std::move(*endpoint), std::make_shared<Handler>(context), shutdown, hub,
                                     64, 256, std::chrono::seconds(10), {}};
  auto server = async::spawn(io, d::server::accept_task(std::move(settings)));
  fs::path socket = run / "korvane/core.sock";
  EchoServer echo(dir / "echo.sock");
  const std::string status_json = R"({"event":"lifecycle_changed","state":"ready"})";
  OneThreadEcho one_thread(dir / "echo1.sock",
                           *ipc::encode_frame(ipc::LocalIpcEvent{1, ipc::LocalIpcEventKind::core_status,
                                                                 base::Bytes(status_json.begin(), status_json.end())}));

  // Events flowing: one small event every millisecond while the round trips run.
  std::atomic<bool> flowing{true};
  std::thread publisher([&] {
    const std::string json = R"({"event":"lifecycle_changed","state":"ready"})";
    while (flowing.load()) {
      hub->publish(ipc::LocalIpcEventKind::core_status, base::Bytes(json.begin(), json.end()));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  double worst = 1e9;
  for (int connections : {1, 32}) {
    const int per = connections == 1 ? 4000 : 400;
    auto ours = percentiles(round_trips(socket, connections, per, true));
    auto theirs = percentiles(round_trips(echo.path, connections, per, false));
    std::printf("ipc round trip on %d connection(s): p50 %.1f us (echo %.1f), p99 %.1f us (echo %.1f)\n",
                connections, ours.p50, theirs.p50, ours.p99, theirs.p99);
    auto yardstick = percentiles(round_trips(one_thread.path, connections, per, false, true));
    std::printf("  echo on one thread with the same events: p50 %.1f us, p99 %.1f us\n", yardstick.p50, yardstick.p99);
    std::string name = "ipc-rtt-vs-echo-" + std::to_string(connections);
    bench::print_ratio(name.c_str(), theirs.p50, ours.p50);
    worst = std::min(worst, theirs.p50 / ours.p50);
  }
  std::printf("ratio ipc-rtt-vs-echo %.2f\n", worst);
  flowing = false;
  publisher.join();

  // Fan-out: one event to 32 subscribers, against one sender writing to 32 sockets.
  {
    constexpr int kClients = 32, kRounds = 300;
    std::vector<int> fds;
    std::vector<uint8_t> buf;
    for (int i = 0; i < kClients; ++i) {
      int fd = connect_to(socket);
      auto s = request(ipc::operation::subscribe_events, "", 1);
      exact_write(fd, s.data(), s.size());
      do read_frame(fd, buf); while (!is_response(buf));
      fds.push_back(fd);
    }
    // A session subscribes just after it has written the answer, so a client can see the answer
    // before its subscription exists; an event published in between would never reach it and its
    // reader would wait for ever. Give the sessions a moment first.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto time_rounds = [&](auto send, std::vector<int>& readers) {
      std::vector<double> times;
      for (int r = 0; r < kRounds; ++r) {
        std::atomic<int> done{0};
        std::vector<std::thread> ts;
        auto t = Clock::now();
        for (int fd : readers)
          ts.emplace_back([fd, &done] {
            std::vector<uint8_t> b;
            read_frame(fd, b);
            done.fetch_add(1);
          });
        send();
        for (auto& x : ts) x.join();
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
      }
      return percentiles(times).p50;
    };
    const std::string json = R"({"event":"lifecycle_changed","state":"ready"})";
    double ours = time_rounds(
        [&] { hub->publish(ipc::LocalIpcEventKind::core_status, base::Bytes(json.begin(), json.end())); }, fds);
    std::vector<int> ends, readers;
    for (int i = 0; i < kClients; ++i) {
      int sv[2];
      ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
      ends.push_back(sv[0]);
      readers.push_back(sv[1]);
    }
    auto frame = *ipc::encode_frame(
        ipc::LocalIpcEvent{1, ipc::LocalIpcEventKind::core_status, base::Bytes(json.begin(), json.end())});
    double theirs = time_rounds([&] {
      for (int fd : ends) exact_write(fd, frame.data(), frame.size());
    }, readers);
    std::printf("fan-out to 32: p50 %.1f us (bare sender %.1f us)\n", ours, theirs);
    bench::print_ratio("ipc-fanout-32-vs-echo", theirs, ours);
    for (int fd : fds) ::close(fd);
    for (int fd : ends) ::close(fd);
    for (int fd : readers) ::close(fd);
  }

  // Memory: 32 connections, each 256 distinct 1 MiB requests (answered 7, remembered).
  {
    long before = rss_kib();
    std::vector<int> fds;
    for (int i = 0; i < 32; ++i) fds.push_back(connect_to(socket));
    std::vector<std::thread> ts;
    std::atomic<long> peak{0};
    for (int c = 0; c < 32; ++c)
      ts.emplace_back([&, c] {
        std::vector<uint8_t> b;
        std::string payload(ipc::kMaxBody - 64, 'x');
        for (uint32_t i = 0; i < 256; ++i) {
          payload[0] = char('a' + i % 26);
          payload[1] = char('a' + i / 26);
          auto r = request(34, payload, (uint32_t(c) << 16) | i);
          exact_write(fds[c], r.data(), r.size());
          do read_frame(fds[c], b); while (!is_response(b));
          long now = rss_kib();
          long p = peak.load();
          while (now > p && !peak.compare_exchange_weak(p, now)) {
          }
        }
      });
    for (auto& t : ts) t.join();
    std::printf("resident memory with 32 connections after 256 distinct 1 MiB requests each: %ld KiB "
                "(%ld KiB before, peak %ld KiB; the clients' own buffers included)\n",
                rss_kib(), before, peak.load());
    for (int fd : fds) ::close(fd);
  }

  shutdown.cancel();
  while (!server.is_finished()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  (void)korvane::core::send_command(core, korvane::core::cmd::Shutdown{});
  work.reset();
  io.stop();
  runtime.join();
  fs::remove_all(dir);
  return 0;
}
