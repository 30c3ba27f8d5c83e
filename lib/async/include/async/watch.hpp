// Watch: a shared latest value with a version number.
//
// The Sender replaces the value (each replacement bumps the version); receivers read the latest
// value and wait for a newer one with changed(). Intermediate values may be skipped: a watch
// carries state, not events. Each receiver remembers the version it has seen; the value present
// when it was created counts as seen. Receivers are copyable (a copy has seen what the original
// has seen). When the Sender is gone, changed() gives Closed once the last value was seen.
// Every call is thread-safe; changed() resumes on the caller's executor.
#pragma once

#include <async/detail/wait.hpp>
#include <async/errors.hpp>

#include <base/result.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace async::watch {

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
struct State {
  explicit State(T v) : value(std::move(v)) {}

  std::mutex mu;
  T value;
  std::uint64_t version = 0;
  bool closed = false;
  async::detail::WaitQueue waiters;
};

}  // namespace detail

// Read access to the current value; holds the watch's lock, so keep it short and do not send
// through the same watch while holding it.
template <class T>
class Ref {
 public:
  const T& operator*() const { return st_->value; }
  const T* operator->() const { return &st_->value; }
  std::uint64_t version() const { return st_->version; }

 private:
  friend class Sender<T>;
  friend class Receiver<T>;
  explicit Ref(detail::State<T>* st) : lock_(st->mu), st_(st) {}
  std::unique_lock<std::mutex> lock_;
  detail::State<T>* st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(T initial);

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

  // Replaces the value and wakes every receiver waiting in changed().
  void send(T v) {
    std::lock_guard lock(st_->mu);
    std::swap(st_->value, v);
    ++st_->version;
    st_->waiters.wake_all();
    // the previous value (now in v) is destroyed after the lock is released
  }

  Ref<T> borrow() const { return Ref<T>(st_.get()); }

  Receiver<T> subscribe() const;

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(T);
  explicit Sender(std::shared_ptr<detail::State<T>> st) : st_(std::move(st)) {}

  void release() {
    if (!st_) return;
    auto st = std::move(st_);
    std::lock_guard lock(st->mu);
    st->closed = true;
    st->waiters.wake_all();
  }

  std::shared_ptr<detail::State<T>> st_;
};

template <class T>
class Receiver {
 public:
  Receiver(const Receiver&) = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(const Receiver&) = default;
  Receiver& operator=(Receiver&&) noexcept = default;

  // A copy of the latest value; marks it seen.
  T get() {
    std::lock_guard lock(st_->mu);
    seen_ = st_->version;
    return st_->value;
  }

  // The latest value without marking it seen.
  Ref<T> borrow() const { return Ref<T>(st_.get()); }

  std::uint64_t version() const {
    std::lock_guard lock(st_->mu);
    return st_->version;
  }

  bool has_changed() const {
    std::lock_guard lock(st_->mu);
    return st_->version != seen_;
  }

  // Marks the current version seen and reports it, without waiting: Empty when nothing is new,
  // Closed when nothing is new and the sender is gone.
  base::Result<void, ChannelError> try_changed() {
    std::lock_guard lock(st_->mu);
    return take_locked();
  }

  // Waits until a version newer than the last seen one is there and marks it seen; Closed when
  // the sender is gone and nothing new remains.
  asio::awaitable<base::Result<void, ChannelError>> changed() {
    auto st = st_;
    for (;;) {
      {
        std::lock_guard lock(st->mu);
        auto r = take_locked();
        if (r || r.error() == ChannelError::Closed) co_return r;
      }
      co_await async::detail::wait_until(st, st->mu, st->waiters, [s = st.get(), this] { return ready_locked(s); });
    }
  }

  // Completes once try_changed() no longer gives Empty, marking nothing; select() uses it.
  template <class Token>
  auto async_wait_ready(Token&& token) {
    auto st = st_;
    return async::detail::async_wait(st, st->mu, st->waiters, [s = st.get(), this] { return ready_locked(s); },
                                     std::forward<Token>(token));
  }

 private:
  friend class Sender<T>;
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(T);
  explicit Receiver(std::shared_ptr<detail::State<T>> st) : st_(std::move(st)) {
    std::lock_guard lock(st_->mu);
    seen_ = st_->version;
  }

  bool ready_locked(const detail::State<T>* s) const { return s->closed || s->version != seen_; }

  base::Result<void, ChannelError> take_locked() {
    if (st_->version != seen_) {
      seen_ = st_->version;
      return {};
    }
    return base::unexpected(st_->closed ? ChannelError::Closed : ChannelError::Empty);
  }

  std::shared_ptr<detail::State<T>> st_;
  std::uint64_t seen_ = 0;
};

template <class T>
Receiver<T> Sender<T>::subscribe() const {
  return Receiver<T>(st_);
}

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
  auto st = std::make_shared<detail::State<T>>(std::move(initial));
  return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace async::watch
