// Broadcast channel: every receiver sees every event sent after it subscribed, as long as it
// keeps up.
//
// The channel retains the last `capacity` events (capacity rounded up to a power of two). A
// receiver that fell further behind is told once how many events it missed (Lagged, with the
// count) and then continues with the oldest event still retained. Senders are copyable; once the
// last one is gone, receivers get Closed after the retained events they have not read. Events are
// copied to each receiver, so T must be copyable. send() works from any thread.
#pragma once

#include <async/detail/wait.hpp>

#include <base/result.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace async::broadcast {

enum class RecvErrorKind {
  Empty,   // nothing new yet (try_recv only)
  Lagged,  // `missed` events were overwritten before this receiver read them
  Closed,  // every sender is gone and everything retained was read
};

struct RecvError {
  RecvErrorKind kind{};
  std::uint64_t missed = 0;

  std::string message() const {
    switch (kind) {
      case RecvErrorKind::Empty: return "broadcast empty";
      case RecvErrorKind::Lagged: return "lagged by " + std::to_string(missed) + " events";
      case RecvErrorKind::Closed: return "broadcast closed";
    }
    return "broadcast error";
  }
  friend bool operator==(const RecvError&, const RecvError&) = default;
};

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

inline std::size_t round_up_pow2(std::size_t n) {
  std::size_t c = 1;
  while (c < n) c <<= 1;
  return c;
}

template <class T>
struct State {
  explicit State(std::size_t cap) : ring(round_up_pow2(cap)), mask(ring.size() - 1) {}

  std::mutex mu;
  std::vector<std::optional<T>> ring;
  const std::size_t mask;
  std::uint64_t tail = 0;  // sequence number of the next event
  std::size_t senders = 1;
  std::size_t receivers = 0;
  bool closed = false;
  async::detail::WaitQueue waiters;

  // Requires mu. The oldest sequence number still retained.
  std::uint64_t oldest_locked() const { return tail > ring.size() ? tail - ring.size() : 0; }

  // Requires mu.
  base::Result<T, RecvError> take_locked(std::uint64_t& next) {
    std::uint64_t oldest = oldest_locked();
    if (next < oldest) {
      RecvError e{RecvErrorKind::Lagged, oldest - next};
      next = oldest;
      return base::unexpected(e);
    }
    if (next < tail) return T(*ring[next++ & mask]);
    return base::unexpected(RecvError{closed ? RecvErrorKind::Closed : RecvErrorKind::Empty});
  }
};

}  // namespace detail

// Creates a broadcast channel retaining `capacity` events (at least 1, rounded up to a power of
// two) and its first receiver.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity);

template <class T>
class Sender {
 public:
  Sender(const Sender& o) : st_(o.st_) {
    if (st_) {
      std::lock_guard lock(st_->mu);
      ++st_->senders;
    }
  }
  Sender(Sender&&) noexcept = default;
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

  // Publishes v; returns how many receivers can see it (0: nobody will; later subscribers start
  // after it).
  std::size_t send(T v) {
    std::optional<T> overwritten;
    std::lock_guard lock(st_->mu);
    auto& slot = st_->ring[st_->tail & st_->mask];
    overwritten.swap(slot);
    slot.emplace(std::move(v));
    ++st_->tail;
    st_->waiters.wake_all();
    return st_->receivers;
  }

  // A new receiver that sees the events sent from now on.
  Receiver<T> subscribe() const { return Receiver<T>(st_); }

  std::size_t receiver_count() const {
    std::lock_guard lock(st_->mu);
    return st_->receivers;
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
  explicit Sender(std::shared_ptr<detail::State<T>> st) : st_(std::move(st)) {}

  void release() {
    if (!st_) return;
    auto st = std::move(st_);
    std::lock_guard lock(st->mu);
    if (--st->senders == 0) {
      st->closed = true;
      st->waiters.wake_all();
    }
  }

  std::shared_ptr<detail::State<T>> st_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&& o) noexcept : st_(std::move(o.st_)), next_(o.next_) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
      next_ = o.next_;
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // The next event, or Lagged (once per gap), Closed, or Empty.
  base::Result<T, RecvError> try_recv() {
    std::lock_guard lock(st_->mu);
    return st_->take_locked(next_);
  }

  // Waits for the next event; Lagged(n) when n events were lost, Closed at the end.
  asio::awaitable<base::Result<T, RecvError>> recv() {
    auto st = st_;
    for (;;) {
      {
        std::lock_guard lock(st->mu);
        auto r = st->take_locked(next_);
        if (r || r.error().kind != RecvErrorKind::Empty) co_return r;
      }
      co_await async::detail::wait_until(st, st->mu, st->waiters,
                                          [s = st.get(), this] { return s->closed || next_ < s->tail; });
    }
  }

  // Completes once try_recv() no longer gives Empty, taking nothing; select() uses it.
  template <class Token>
  auto async_wait_ready(Token&& token) {
    auto st = st_;
    return async::detail::async_wait(st, st->mu, st->waiters,
                                     [s = st.get(), this] { return s->closed || next_ < s->tail; },
                                     std::forward<Token>(token));
  }

 private:
  friend class Sender<T>;
  explicit Receiver(std::shared_ptr<detail::State<T>> st) : st_(std::move(st)) {
    std::lock_guard lock(st_->mu);
    ++st_->receivers;
    next_ = st_->tail;
  }

  void release() {
    if (!st_) return;
    auto st = std::move(st_);
    std::lock_guard lock(st->mu);
    --st->receivers;
  }

  std::shared_ptr<detail::State<T>> st_;
  std::uint64_t next_ = 0;  // guarded by st_->mu
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto st = std::make_shared<detail::State<T>>(capacity);
  Sender<T> tx(st);
  Receiver<T> rx = tx.subscribe();
  return {std::move(tx), std::move(rx)};
}

}  // namespace async::broadcast
