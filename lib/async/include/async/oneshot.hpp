// One-shot reply: one value from one Sender to one Receiver.
//
// The Sender may be used from any thread (a plain worker thread answering a coroutine, say).
// Dropping the Sender without sending gives the Receiver Closed; send() after the Receiver is gone
// gives Closed back to the sender. A cancelled recv() ends the awaiting coroutine with
// asio::system_error(operation_aborted) and leaves a value that arrives later in place.
#pragma once

#include <async/detail/wait.hpp>
#include <async/errors.hpp>

#include <base/result.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace async::oneshot {

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
struct State {
  std::mutex mu;
  std::optional<T> value;
  bool sender_done = false;  // sent or dropped
  bool receiver_gone = false;
  async::detail::WaitQueue waiters;
  std::condition_variable cv;

  // Requires mu.
  void finish_locked() {
    sender_done = true;
    waiters.wake_all();
    cv.notify_all();
  }

  // Requires mu.
  base::Result<T, ChannelError> take_locked() {
    if (value) {
      T v = std::move(*value);
      value.reset();
      return v;
    }
    return base::unexpected(sender_done ? ChannelError::Closed : ChannelError::Empty);
  }
};

}  // namespace detail

template <class T>
std::pair<Sender<T>, Receiver<T>> channel();

template <class T>
class Sender {
 public:
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { release(); }

  // Delivers v; Closed when the receiver is gone or this sender was already used.
  base::Result<void, ChannelError> send(T v) {
    if (!st_) return base::unexpected(ChannelError::Closed);
    auto st = std::move(st_);
    std::lock_guard lock(st->mu);
    if (st->receiver_gone) {
      st->finish_locked();
      return base::unexpected(ChannelError::Closed);
    }
    st->value.emplace(std::move(v));
    st->finish_locked();
    return {};
  }

  // True when the receiver is gone, so a reply would go nowhere.
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lock(st_->mu);
    return st_->receiver_gone;
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>();
  explicit Sender(std::shared_ptr<detail::State<T>> st) : st_(std::move(st)) {}

  void release() {
    if (!st_) return;
    auto st = std::move(st_);
    std::lock_guard lock(st->mu);
    st->finish_locked();
  }

  std::shared_ptr<detail::State<T>> st_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // The value if it has arrived; Empty while the sender may still send; Closed otherwise.
  base::Result<T, ChannelError> try_recv() {
    std::lock_guard lock(st_->mu);
    return st_->take_locked();
  }

  // Waits for the value; Closed when the sender was dropped unsent (or the value was taken).
  asio::awaitable<base::Result<T, ChannelError>> recv() {
    auto st = st_;
    for (;;) {
      {
        std::lock_guard lock(st->mu);
        auto r = st->take_locked();
        if (r || r.error() == ChannelError::Closed) co_return r;
      }
      co_await async::detail::wait_until(st, st->mu, st->waiters, [s = st.get()] { return s->sender_done; });
    }
  }

  // Plain-thread form of recv().
  base::Result<T, ChannelError> blocking_recv() {
    std::unique_lock lock(st_->mu);
    st_->cv.wait(lock, [s = st_.get()] { return s->sender_done; });
    return st_->take_locked();
  }

  // Completes once try_recv() no longer gives Empty, taking nothing; select() uses it.
  template <class Token>
  auto async_wait_ready(Token&& token) {
    auto st = st_;
    return async::detail::async_wait(st, st->mu, st->waiters, [s = st.get()] { return s->sender_done; },
                                     std::forward<Token>(token));
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>();
  explicit Receiver(std::shared_ptr<detail::State<T>> st) : st_(std::move(st)) {}

  void release() {
    if (!st_) return;
    std::optional<T> dropped;
    {
      std::lock_guard lock(st_->mu);
      st_->receiver_gone = true;
      dropped.swap(st_->value);
    }
    st_.reset();
  }

  std::shared_ptr<detail::State<T>> st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto st = std::make_shared<detail::State<T>>();
  return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace async::oneshot
