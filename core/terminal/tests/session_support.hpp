// Runs terminal sessions on a runtime thread and reads their events from the test's thread.
#pragma once

#include <korvane/terminal/terminal.hpp>

#include "sshd_harness.hpp"

#include <asio/use_future.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace terminal_test {

using namespace korvane::terminal;

class Runtime {
 public:
  Runtime() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~Runtime() {
    work_.reset();
    thread_.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
};

inline TerminalParams params(uint16_t port, const char* address = kServer4) {
  TerminalParams p;
  p.user = kUser;
  p.port = port;
  p.cols = 80;
  p.rows = 24;
  p.address = asio::ip::make_address(address);
  return p;
}

inline std::string output_text(const TerminalEvent& e) {
  auto& d = std::get<Output>(e).data;
  return std::string(d.begin(), d.end());
}

// One open session: its handle and what has been read of its events.
class Term {
 public:
  Term(Runtime& rt, TerminalParams p, size_t events = 256, size_t input = 64, TerminalSettings s = {})
      : rt_(rt) {
    auto h = open_terminal_session(rt.executor(), std::move(p), events, input, std::move(s));
    if (!h) throw std::runtime_error("refused parameters");
    h_.emplace(std::move(h).value());
  }
  ~Term() {
    h_->cancel.cancel();
    while (!ended_ && next(std::chrono::seconds(10))) {
    }
  }

  TerminalHandle& handle() { return *h_; }

  // The next event, or nullopt after `limit` or after the last event.
  std::optional<TerminalEvent> next(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    if (ended_) return std::nullopt;
    auto r = h_->events.blocking_recv_for(limit);
    if (!r) {
      if (r.error() == async::ChannelError::Closed) ended_ = true;
      return std::nullopt;
    }
    auto k = kind_of(r.value());
    if (k == EventKind::Closed || k == EventKind::Error) ended_ = true;
    return std::move(r).value();
  }

  // Every event up to the last one (or until `limit` passes without one).
  std::vector<TerminalEvent> rest(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::vector<TerminalEvent> out;
    while (auto e = next(limit)) out.push_back(std::move(*e));
    return out;
  }

  // Events up to and including Connected, or up to the last event.
  std::vector<TerminalEvent> until_connected() {
    std::vector<TerminalEvent> out;
    while (auto e = next()) {
      out.push_back(std::move(*e));
      auto k = kind_of(out.back());
      if (k == EventKind::Connected || k == EventKind::Closed || k == EventKind::Error) break;
    }
    return out;
  }

  // Output until `done` holds for all output so far; the collected text.
  template <class Pred>
  std::string output_until(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::string text;
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done(text) && std::chrono::steady_clock::now() < until) {
      auto e = next(std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
      if (!e) break;
      if (kind_of(*e) == EventKind::Output) text += output_text(*e);
    }
    return text;
  }

  base::Result<void, TerminalError> write(const std::string& s) {
    return asio::co_spawn(rt_.io(), write_input(h_->input, base::Bytes(s.begin(), s.end())), asio::use_future).get();
  }
  base::Result<void, TerminalError> resize_to(uint16_t cols, uint16_t rows) {
    return asio::co_spawn(rt_.io(), resize(h_->input, cols, rows), asio::use_future).get();
  }
  bool ended() const { return ended_; }

 private:
  Runtime& rt_;
  std::optional<TerminalHandle> h_;
  bool ended_ = false;
};

inline std::vector<EventKind> kinds(const std::vector<TerminalEvent>& ev) {
  std::vector<EventKind> out;
  for (auto& e : ev) out.push_back(kind_of(e));
  return out;
}

}  // namespace terminal_test
