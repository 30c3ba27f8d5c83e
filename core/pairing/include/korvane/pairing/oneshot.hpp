// A single-value channel between two tasks: the sender sends at most once, the receiver learns the
// value or that the sender is gone, and the sender learns whether the receiver is gone. The
// receiver waits on its own executor; send and drop may happen on any thread.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace korvane::pairing {

namespace detail {
template <class T>
struct OneshotState {
  explicit OneshotState(asio::any_io_executor ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  std::mutex mutex;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  asio::steady_timer timer;  // cancelled to wake the receiver

  void wake(const std::shared_ptr<OneshotState>& self) {
    asio::post(timer.get_executor(), [self] { self->timer.cancel(); });
  }
};

}  // namespace detail

template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    release();
    state_ = std::move(o.state_);
    return *this;
  }
  ~OneshotSender() { release(); }

  // False (and nothing sent) when the receiver is gone or a value was already sent.
  bool send(T value) {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive || state_->value) return false;
      state_->value.emplace(std::move(value));
    }
    state_->wake(state_);
    return true;
  }
  bool receiver_gone() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_alive = false;
    }
    state_->wake(state_);
    state_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    release();
    state_ = std::move(o.state_);
    return *this;
  }
  ~OneshotReceiver() { release(); }

  // The value, or nothing when the sender went away without sending (or the wait was cancelled).
  asio::awaitable<std::optional<T>> receive() { return receive_from(state_); }
  // The value if one has arrived.
  std::optional<T> try_receive() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    return std::exchange(state_->value, std::nullopt);
  }

 private:
  static asio::awaitable<std::optional<T>> receive_from(std::shared_ptr<detail::OneshotState<T>> state) {
    for (;;) {
      if (!state) co_return std::nullopt;
      bool sender_alive;
      {
        std::lock_guard lock(state->mutex);
        if (state->value) co_return std::exchange(state->value, std::nullopt);
        sender_alive = state->sender_alive;
      }
      if (!sender_alive) co_return std::nullopt;
      co_await state->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
    }
  }
  void release() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

// The receiver waits on executor.
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot(asio::any_io_executor executor) {
  auto s = std::make_shared<detail::OneshotState<T>>(executor);
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace korvane::pairing
