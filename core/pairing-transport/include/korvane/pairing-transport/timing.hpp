// Waiting on an injectable clock, and the pairing's cancellation signal, for coroutines on an
// Asio executor. Both waits end early when the awaiting operation is cancelled (for example as
// the losing side of `||`).
#pragma once

#include <base/clock.hpp>

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

namespace korvane::pairing_transport {

using Deadline = std::chrono::steady_clock::time_point;

// Sleeps until a point of a clock's monotonic time.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual const base::Clock& clock() const = 0;
  // Returns at the deadline, or early when the awaiting operation is cancelled.
  virtual asio::awaitable<void> sleep_until(Deadline deadline) = 0;
  Deadline now() const { return clock().monotonic(); }
};

// The system's monotonic clock with Asio timers.
Sleeper& system_sleeper();

// A clock that moves only when advance() is called; sleepers wake when their deadline is
// reached. advance() must be called on the executor that runs the sleepers.
class ManualSleeper final : public Sleeper {
 public:
  explicit ManualSleeper(asio::any_io_executor executor);
  const base::Clock& clock() const override { return clock_; }
  base::FakeClock& fake_clock() { return clock_; }
  asio::awaitable<void> sleep_until(Deadline deadline) override;
  void advance(std::chrono::milliseconds d);

 private:
  base::FakeClock clock_;
  asio::steady_timer wake_;
};

// Raised once, seen by every waiter. raise() may be called from any thread.
class CancelSignal {
 public:
  explicit CancelSignal(asio::any_io_executor executor);
  void raise();
  bool raised() const { return state_->raised.load(); }
  // Returns once the signal is raised (at once when it already was), or when cancelled.
  asio::awaitable<void> wait();

  struct State {
    explicit State(asio::any_io_executor ex) : timer(ex, asio::steady_timer::time_point::max()) {}
    std::atomic<bool> raised{false};
    asio::steady_timer timer;
  };
 private:
  std::shared_ptr<State> state_;
};

namespace detail {
template <class T>
asio::awaitable<std::optional<T>> to_optional(asio::awaitable<T> op) {
  co_return co_await std::move(op);
}
}  // namespace detail

// Awaits op until the deadline of sleeper's clock: its value, or nothing when the deadline came
// first (op is then cancelled).
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> op, Sleeper& sleeper, Deadline deadline) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (detail::to_optional(std::move(op)) || sleeper.sleep_until(deadline));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

}  // namespace korvane::pairing_transport
