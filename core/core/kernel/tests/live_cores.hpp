// What the live media tests between two cores do to a running session from outside: a core time
// that a test moves ahead or whose wall clock it steps, and breaking a core's connection to its
// peer as a lost network does.
#pragma once

#include "kernel_cores.hpp"

#include <korvane/core/time.hpp>
#include <korvane/transport_quic/transport.hpp>

#include <p2p/host.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>

namespace korvane::kernel::testing {

// The system's time with offsets a test sets: jump() moves the wall and the monotonic clock
// ahead together, as if that much time had passed at once; step_wall() moves only the wall clock,
// as a clock set by hand or by a time service does. Sleepers wake when the shifted monotonic
// clock reaches their instant (checked every 20 ms), so a jump wakes them early.
class ShiftedTime final : public core::Time {
 public:
  const base::Clock& clock() const override { return clock_; }

  asio::awaitable<void> sleep_until(core::Instant when) override {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      const auto now = clock_.monotonic();
      if (now >= when) co_return;
      timer.expires_after(std::min<std::chrono::steady_clock::duration>(when - now, std::chrono::milliseconds(20)));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }

  void jump(std::chrono::milliseconds d) {
    clock_.wall_ms += d.count();
    clock_.mono_ms += d.count();
  }
  void step_wall(std::chrono::milliseconds d) { clock_.wall_ms += d.count(); }

 private:
  struct Shifted final : base::Clock {
    std::atomic<int64_t> wall_ms{0};
    std::atomic<int64_t> mono_ms{0};
    int64_t now_ms() const override { return base::system_clock().now_ms() + wall_ms.load(); }
    std::chrono::steady_clock::time_point monotonic() const override {
      return std::chrono::steady_clock::now() + std::chrono::milliseconds(mono_ms.load());
    }
  };
  Shifted clock_;
};

// Closes every connection of the core's transport to the peer, as a lost network would: the
// streams on them break at once. Runs the core's context (only that one) until it is done.
inline void drop_connection(CoreOnComponents& c, const protocol::DeviceId& peer) {
  ASSERT_TRUE(c.reach);
  auto runtime = c.reach->transport();
  ASSERT_TRUE(runtime) << "the core's transport does not run";
  std::atomic<int> outcome{0};  // 1 dropped, 2 the peer is unknown
  asio::co_spawn(
      c.io,
      [runtime, peer, &outcome]() -> asio::awaitable<void> {
        auto id = co_await runtime->handle.peer_of_device(peer);
        if (!id || !*id || !runtime->handle.streams || !runtime->handle.streams->node) {
          outcome = 2;
          co_return;
        }
        runtime->handle.streams->node->disconnect(**id);
        outcome = 1;
      },
      asio::detached);
  c.enter();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (outcome == 0 && std::chrono::steady_clock::now() < end) c.io.run_for(std::chrono::milliseconds(5));
  ASSERT_EQ(outcome, 1);
}

// Whether the core published, after its first `from` events, that the service runs.
template <class C>
bool service_running_since(const C& c, size_t from, supervisor::ServiceKind kind) {
  for (size_t i = from; i < c.seen.size(); ++i)
    if (const auto* e = std::get_if<core::events::ServiceChanged>(&c.seen[i]);
        e && e->service.service == kind && e->service.status.state == supervisor::StatusView::State::running)
      return true;
  return false;
}

}  // namespace korvane::kernel::testing
