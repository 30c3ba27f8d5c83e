// Bounded multi-producer, single-consumer channel.
//
// Senders are copyable and may live on any thread or coroutine; the one Receiver is move-only.
// Non-blocking calls (try_send, try_recv) work anywhere; awaitable calls (send, recv) suspend the
// calling coroutine and resume it on its own executor; blocking_* calls park a plain thread.
//
// Closing: the channel closes when the Receiver is dropped (later sends get Closed, queued items
// are destroyed), when every Sender is dropped, or on close() from either side. A receiver still
// gets every item queued before the close; after the last one recv() yields nullopt.
//
// A cancelled send or recv ends the awaiting coroutine with asio::system_error(operation_aborted)
// and moves nothing: a cancelled recv leaves its item in the channel.
#pragma once

#include <async/detail/wait.hpp>
#include <async/errors.hpp>

#include <base/result.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace async::mpsc {

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
struct State {
  explicit State(std::size_t cap) : capacity(std::max<std::size_t>(cap, 1)) {}

  std::mutex mu;
  std::deque<T> items;
  const std::size_t capacity;
  std::size_t senders = 1;
  bool closed = false;       // no more sends accepted
  async::detail::WaitQueue readers;  // waiting for an item or the close
  async::detail::WaitQueue writers;  // waiting for a free slot or the close
  std::condition_variable readable;
  std::condition_variable writable;

  // Requires mu. Wakes everybody waiting on either side.
  void close_locked() {
    closed = true;
    readers.wake_all();
    writers.wake_all();
    readable.notify_all();
    writable.notify_all();
  }

  // Requires mu.
  base::Result<void, ChannelError> push_locked(T& v) {
    if (closed) return base::unexpected(ChannelError::Closed);
    if (items.size() >= capacity) return base::unexpected(ChannelError::Full);
    items.push_back(std::move(v));
    readers.wake_all();
    readable.notify_one();
    return {};
  }

  // Requires mu.
  base::Result<T, ChannelError> pop_locked() {
    if (items.empty()) return base::unexpected(closed ? ChannelError::Closed : ChannelError::Empty);
    T v = std::move(items.front());
    items.pop_front();
    writers.wake_all();
    writable.notify_one();
    return v;
  }
};

}  // namespace detail

// Creates a channel holding at most `capacity` items (0 is taken as 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity);

// Creates a channel without a limit: try_send never reports Full, so a sender never waits (for
// producers on plain threads that must not block, such as an X11 event handler).
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel();

template <class T>
class Sender {
 public:
  Sender(const Sender& o) : st_(o.st_) {
    if (st_) {
      std::lock_guard lock(st_->mu);
      ++st_->senders;
    }
  }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(const Sender& o) {
    if (this != &o) *this = Sender(o);
    return *this;
  }
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Queues v at once, or says why not: Full (no free slot) or Closed. v is dropped on failure.
  base::Result<void, ChannelError> try_send(T v) {
    std::lock_guard lock(st_->mu);
    return st_->push_locked(v);
  }

  // As try_send, but v is moved from only when it is queued: on Full or Closed the caller keeps it.
  base::Result<void, ChannelError> try_send_from(T& v) {
    std::lock_guard lock(st_->mu);
    return st_->push_locked(v);
  }

  // Waits for a free slot, then queues v. Closed if the channel is or becomes closed.
  asio::awaitable<base::Result<void, ChannelError>> send(T v) {
    auto st = st_;
    for (;;) {
      {
        std::lock_guard lock(st->mu);
        auto r = st->push_locked(v);
        if (r || r.error() == ChannelError::Closed) co_return r;
      }
      co_await async::detail::wait_until(st, st->mu, st->writers,
                                          [s = st.get()] { return s->closed || s->items.size() < s->capacity; });
    }
  }

  // Plain-thread form of send(): parks the calling thread until there is room or the close.
  base::Result<void, ChannelError> blocking_send(T v) {
    std::unique_lock lock(st_->mu);
    st_->writable.wait(lock, [s = st_.get()] { return s->closed || s->items.size() < s->capacity; });
    return st_->push_locked(v);
  }

  // Closes the channel for every sender; the receiver still drains what is queued.
  void close() {
    std::lock_guard lock(st_->mu);
    st_->close_locked();
  }

  // True once no further item can be queued.
  bool is_closed() const {
    std::lock_guard lock(st_->mu);
    return st_->closed;
  }

  // How many items wait in the channel now (a snapshot: the receiver may take some at once).
  std::size_t queued() const {
    std::lock_guard lock(st_->mu);
    return st_->items.size();
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
  explicit Sender(std::shared_ptr<detail::State<T>> st) : st_(std::move(st)) {}

  void release() {
    if (!st_) return;
    {
      std::lock_guard lock(st_->mu);
      if (--st_->senders == 0) st_->close_locked();
    }
    st_.reset();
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

  // Takes the oldest item, or Empty, or Closed (closed and drained).
  base::Result<T, ChannelError> try_recv() {
    std::lock_guard lock(st_->mu);
    return st_->pop_locked();
  }

  // Waits for the oldest item; nullopt once the channel is closed and drained.
  asio::awaitable<std::optional<T>> recv() {
    auto st = st_;
    for (;;) {
      {
        std::lock_guard lock(st->mu);
        auto r = st->pop_locked();
        if (r) co_return std::optional<T>(std::move(r).value());
        if (r.error() == ChannelError::Closed) co_return std::nullopt;
      }
      co_await async::detail::wait_until(st, st->mu, st->readers, [s = st.get()] { return s->closed || !s->items.empty(); });
    }
  }

  // Plain-thread form of recv().
  std::optional<T> blocking_recv() {
    std::unique_lock lock(st_->mu);
    st_->readable.wait(lock, [s = st_.get()] { return s->closed || !s->items.empty(); });
    auto r = st_->pop_locked();
    if (!r) return std::nullopt;
    return std::optional<T>(std::move(r).value());
  }

  // Plain-thread wait of at most `limit` (steady clock): the item, Closed, or TimedOut.
  template <class Rep, class Period>
  base::Result<T, ChannelError> blocking_recv_for(std::chrono::duration<Rep, Period> limit) {
    std::unique_lock lock(st_->mu);
    if (!st_->readable.wait_for(lock, limit, [s = st_.get()] { return s->closed || !s->items.empty(); }))
      return base::unexpected(ChannelError::TimedOut);
    return st_->pop_locked();
  }

  // Refuses further sends; queued items can still be received.
  void close() {
    std::lock_guard lock(st_->mu);
    st_->close_locked();
  }

  // Completes once try_recv() may succeed (an item or the close), taking nothing; select() uses it.
  template <class Token>
  auto async_wait_ready(Token&& token) {
    auto st = st_;
    return async::detail::async_wait(st, st->mu, st->readers,
                                     [s = st.get()] { return s->closed || !s->items.empty(); },
                                     std::forward<Token>(token));
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
  explicit Receiver(std::shared_ptr<detail::State<T>> st) : st_(std::move(st)) {}

  void release() {
    if (!st_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(st_->mu);
      st_->close_locked();
      dropped.swap(st_->items);
    }
    st_.reset();
    // dropped items are destroyed here, outside the lock (they may hold senders of this channel)
  }

  std::shared_ptr<detail::State<T>> st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto st = std::make_shared<detail::State<T>>(capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  return channel<T>(std::numeric_limits<std::size_t>::max());
}

}  // namespace async::mpsc
