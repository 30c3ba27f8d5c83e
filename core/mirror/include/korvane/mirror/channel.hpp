// An unbounded first-in-first-out channel between threads. A send never blocks and fails (the
// value is dropped) once the receiver is gone; the receiver's blocking receive ends with nothing
// once every sender is gone and the queue is empty.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace korvane::mirror {

template <class T>
class Channel {
  struct Shared {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    size_t senders = 0;
    bool receiver = true;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<Shared> s) : s_(std::move(s)) { attach(); }
    Sender(const Sender& o) : s_(o.s_) { attach(); }
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) noexcept {
      std::swap(s_, o.s_);
      return *this;
    }
    ~Sender() { reset(); }
    // False when the receiver is gone (or this sender was released).
    bool send(T value) const {
      if (!s_) return false;
      std::lock_guard lock(s_->mutex);
      if (!s_->receiver) return false;
      s_->queue.push_back(std::move(value));
      s_->ready.notify_one();
      return true;
    }
    void reset() {
      if (!s_) return;
      {
        std::lock_guard lock(s_->mutex);
        if (--s_->senders == 0) s_->ready.notify_all();
      }
      s_.reset();
    }

   private:
    void attach() {
      if (!s_) return;
      std::lock_guard lock(s_->mutex);
      ++s_->senders;
    }
    std::shared_ptr<Shared> s_;
  };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
      reset();
      s_ = std::move(o.s_);
      return *this;
    }
    ~Receiver() { reset(); }
    // Blocks for the next value; nothing once every sender is gone and the queue is empty.
    std::optional<T> recv() {
      if (!s_) return std::nullopt;
      std::unique_lock lock(s_->mutex);
      s_->ready.wait(lock, [&] { return !s_->queue.empty() || s_->senders == 0; });
      return pop_locked();
    }
    std::optional<T> try_recv() {
      if (!s_) return std::nullopt;
      std::lock_guard lock(s_->mutex);
      return pop_locked();
    }
    void reset() {
      if (!s_) return;
      {
        std::lock_guard lock(s_->mutex);
        s_->receiver = false;
        s_->queue.clear();
      }
      s_.reset();
    }

   private:
    std::optional<T> pop_locked() {
      if (s_->queue.empty()) return std::nullopt;
      T value = std::move(s_->queue.front());
      s_->queue.pop_front();
      return value;
    }
    std::shared_ptr<Shared> s_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<Shared>();
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace korvane::mirror
