#include <korvane/pairing-transport/timing.hpp>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace korvane::pairing_transport {

namespace {

bool cancelled_now(asio::cancellation_state state) { return state.cancelled() != asio::cancellation_type::none; }

class SystemSleeper final : public Sleeper {
 public:
  const base::Clock& clock() const override { return base::system_clock(); }
  asio::awaitable<void> sleep_until(Deadline deadline) override { return system_sleep(deadline); }

 private:
  static asio::awaitable<void> system_sleep(Deadline deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
};

}  // namespace

Sleeper& system_sleeper() {
  static SystemSleeper s;
  return s;
}

ManualSleeper::ManualSleeper(asio::any_io_executor executor)
    : wake_(executor, asio::steady_timer::time_point::max()) {}

namespace {

// Kept out of the member function: g++ 12 mixes up `this` and a by-value argument in some member
// coroutines, so the coroutine bodies are free functions with explicit arguments.
asio::awaitable<void> manual_sleep(const base::FakeClock* clock, asio::steady_timer* wake, Deadline deadline) {
  while (clock->monotonic() < deadline) {
    co_await wake->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    // (A co_await inside a condition miscompiles with g++ 12, hence the separate statement.)
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (cancelled_now(cs)) co_return;
  }
}

asio::awaitable<void> wait_raised(std::shared_ptr<CancelSignal::State> state) {
  while (!state->raised) {
    co_await state->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    // (A co_await inside a condition miscompiles with g++ 12, hence the separate statement.)
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (cancelled_now(cs)) co_return;
  }
}

}  // namespace

asio::awaitable<void> ManualSleeper::sleep_until(Deadline deadline) { return manual_sleep(&clock_, &wake_, deadline); }

void ManualSleeper::advance(std::chrono::milliseconds d) {
  clock_.advance(d);
  wake_.cancel();
}

CancelSignal::CancelSignal(asio::any_io_executor executor) : state_(std::make_shared<State>(executor)) {}

void CancelSignal::raise() {
  state_->raised = true;
  auto state = state_;
  asio::post(state->timer.get_executor(), [state] { state->timer.cancel(); });
}

asio::awaitable<void> CancelSignal::wait() { return wait_raised(state_); }

}  // namespace korvane::pairing_transport
