// Running an awaitable as a child of the calling coroutine with an extra way to cancel it.
//
// The child runs on the caller's executor with its own cancellation signal. The caller's
// cancellation is forwarded to it, and the trigger (a timer, a token) can raise it too. When the
// child ends by a value, that value is returned even if the trigger fired meanwhile (a value that
// was already produced is never thrown away). When it ends by cancellation after the trigger fired,
// the result is nullopt. Anything else the child throws is rethrown.
#pragma once

#include <async/task.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

namespace async::detail {

template <class T>
struct Guarded {
  asio::cancellation_signal signal;  // emitted only on the caller's executor
  std::atomic<bool> fired{false};
  std::optional<Stored<T>> value;

  // To be called on the caller's executor.
  void fire() {
    fired.store(true);
    signal.emit(asio::cancellation_type::terminal);
  }
};

template <class T>
asio::awaitable<void> run_guarded_child(asio::awaitable<T> aw, std::shared_ptr<Guarded<T>> g) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(aw);
    g->value.emplace();
  } else {
    g->value.emplace(co_await std::move(aw));
  }
}

inline bool is_operation_aborted(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& x) {
    return x.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

[[noreturn]] inline void throw_operation_aborted() {
  throw std::system_error(asio::error::operation_aborted);
}

// arm(executor, shared_ptr<Guarded<T>>) sets up the trigger and returns an object whose
// destruction (after the child ended) disarms it.
template <class T, class Arm>
asio::awaitable<std::optional<Stored<T>>> run_guarded(asio::awaitable<T> aw, Arm arm) {
  auto ex = co_await asio::this_coro::executor;
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) throw_operation_aborted();

  auto g = std::make_shared<Guarded<T>>();
  std::exception_ptr failure;
  {
    auto disarm = arm(ex, g);
    auto parent_slot = cs.slot();
    if (parent_slot.is_connected())
      parent_slot.assign([g](asio::cancellation_type type) { g->signal.emit(type); });
    try {
      co_await asio::co_spawn(ex, run_guarded_child<T>(std::move(aw), g),
                              asio::bind_cancellation_slot(g->signal.slot(), asio::use_awaitable));
    } catch (...) {
      failure = std::current_exception();
    }
    if (parent_slot.is_connected()) parent_slot.clear();
  }
  if (g->value) co_return std::move(g->value);
  if (g->fired.load() && cs.cancelled() == asio::cancellation_type::none && is_operation_aborted(failure))
    co_return std::nullopt;
  std::rethrow_exception(failure);
}

}  // namespace async::detail
