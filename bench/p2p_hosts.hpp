// Shared by the p2p benchmarks: timing helpers, a far host on its own thread that swallows what
// reaches the sink protocol, one bulk stream towards it, and a js-libp2p child process.
#pragma once

#include <p2p/host.hpp>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

constexpr const char* kSink = "/bench/sink/1";

inline double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

inline bool run_until(asio::io_context& io, const std::function<bool()>& pred, std::chrono::seconds limit) {
  auto end = Clock::now() + limit;
  while (!pred() && Clock::now() < end) {
    io.restart();
    io.run_for(std::chrono::milliseconds(2));
  }
  return pred();
}

// A host with a fresh key, listening on a loopback QUIC port.
inline p2p::Result<std::unique_ptr<p2p::Host>> loopback_host(asio::io_context& io, std::optional<p2p::ListenerId>* listener = nullptr) {
  auto host = p2p::Host::create(io, std::move(*p2p::Ed25519KeyPair::generate()));
  if (!host) return host;
  auto id = (*host)->listen(*p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));
  if (listener && id) *listener = *id;
  return host;
}

// The far end: a host on its own thread and io_context that swallows whatever reaches kSink and
// closes its side at the end, so that the sender's end of stream marks the last byte arriving.
// setup runs on that thread once the host listens, and calls ready(ok) once, then or later from
// the host's events; the function it returns (if any) runs on that thread before the host goes.
class FarHost {
 public:
  using Ready = std::function<void(bool)>;
  using Setup = std::function<std::function<void()>(p2p::Host&, const Ready&)>;

  explicit FarHost(const char* name, Setup setup = {}) : guard_(asio::make_work_guard(io_)) {
    // Kept by the event handlers, which outlive this constructor; only the first answer counts.
    auto ready = std::make_shared<std::promise<bool>>();
    Ready answer = [ready, answered = std::make_shared<bool>(false)](bool ok) {
      if (!*answered) ready->set_value(ok);
      *answered = true;
    };
    thread_ = std::thread([this, name, setup, answer] {
      std::optional<p2p::ListenerId> id;
      auto host = loopback_host(io_, &id);
      if (!host) {
        std::fprintf(stderr, "%s: target host: %s\n", name, host.error().message().c_str());
        answer(false);
        return;
      }
      host_ = std::move(*host);
      (void)host_->handle(kSink, [](p2p::StreamPtr s) {
        s->set_reader([](base::ByteView) {}, [s](p2p::Result<void>) { s->close_write(); });
      });
      auto bound = id ? host_->bound_address(*id) : std::nullopt;
      if (!bound) {
        answer(false);
        return;
      }
      direct_ = bound->with_peer(host_->peer_id());
      std::function<void()> teardown;
      if (setup)
        teardown = setup(*host_, answer);
      else
        answer(true);
      io_.run();
      if (teardown) teardown();
      host_.reset();
    });
    ok_ = ready->get_future().get();
  }
  ~FarHost() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  FarHost(const FarHost&) = delete;
  FarHost& operator=(const FarHost&) = delete;

  bool ok() const { return ok_; }
  // The host's counters, read on its own thread.
  p2p::HostCounters counters() {
    std::promise<p2p::HostCounters> p;
    asio::post(io_, [&] { p.set_value(host_ ? host_->counters() : p2p::HostCounters{}); });
    return p.get_future().get();
  }
  // Its QUIC address with its peer id.
  const p2p::Multiaddr& direct() const { return direct_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::unique_ptr<p2p::Host> host_;
  p2p::Multiaddr direct_;
  bool ok_ = false;
  std::thread thread_;
};

// Writes total bytes on a stream in 256 KiB chunks, keeping up to 8 MiB queued and refilling once
// the queue falls to 4 MiB, then closes the write side. Must outlive the transfer. The bytes are
// 0x62, or what `fill` writes into each chunk given the chunk's offset in the stream.
class BulkSender {
 public:
  using Fill = std::function<void(size_t offset, base::Bytes& chunk)>;
  BulkSender(p2p::StreamPtr s, size_t total, Fill fill = {})
      : s_(std::move(s)), total_(total), chunk_(256 * 1024, 0x62), fill_(std::move(fill)) {}
  void start() { pump(); }
  size_t written() const { return written_; }

 private:
  void pump() {
    while (written_ < total_ && s_->buffered() < (8u << 20)) {
      if (fill_) fill_(written_, chunk_);
      s_->write(chunk_);
      written_ += chunk_.size();
    }
    if (written_ < total_)
      s_->on_drain(4u << 20, [this] { pump(); });
    else
      s_->close_write();
  }

  p2p::StreamPtr s_;
  size_t total_;
  size_t written_ = 0;
  base::Bytes chunk_;
  Fill fill_;
};

// A node script in a child process started in the reference peers' folder, with its stdin and
// stdout on pipes; first_line() is the JSON line it printed first (discarded when it printed
// none). Closing its stdin asks it to stop; it is killed when it has not within two seconds.
class JsChild {
 public:
  explicit JsChild(std::vector<std::string> args) {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      close(to_child[1]);
      close(from_child[0]);
#ifdef KORVANE_NODE
      if (chdir(KORVANE_PEERS_DIR) != 0) _exit(126);
      std::vector<char*> argv{const_cast<char*>("node")};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(KORVANE_NODE, argv.data());
#endif
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    in_ = to_child[1];
    out_ = fdopen(from_child[0], "r");
    char line[4096];
    if (out_ && fgets(line, sizeof line, out_)) first_ = nlohmann::json::parse(line, nullptr, false);
  }
  ~JsChild() {
    if (in_ >= 0) close(in_);
    if (pid_ > 0) {
      for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) != pid_; ++i) usleep(20000);
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_) fclose(out_);
  }
  JsChild(const JsChild&) = delete;
  JsChild& operator=(const JsChild&) = delete;

  const nlohmann::json& first_line() const { return first_; }
  // The "addr" its first line gives, or "".
  std::string addr() const { return first_.is_object() ? first_.value("addr", "") : ""; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  FILE* out_ = nullptr;
  nlohmann::json first_ = nlohmann::json::value_t::discarded;
};

}  // namespace bench
