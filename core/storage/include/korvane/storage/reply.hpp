// One-shot reply channel between the storage thread and a requester. The sender delivers at most
// one value; dropping it unanswered tells the receiver that no answer will come. The receiver can
// wait with a deadline on the monotonic clock (a present value wins over a passed deadline), or
// register a waker that an asynchronous runtime uses to resume a task.
#pragma once

#include <korvane/storage/error.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace korvane::storage {

template <class T>
struct ReplyState {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<FailureResult<T>> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  std::function<void()> waker;

  // Marks the sender gone (after storing v, if any) and wakes the receiver.
  void finish(std::optional<FailureResult<T>> v) {
    std::function<void()> wake;
    std::optional<FailureResult<T>> dropped;
    {
      std::lock_guard lock(mutex);
      if (sender_gone) return;
      sender_gone = true;
      if (receiver_gone)
        dropped = std::move(v);  // nobody waits: released (and wiped) below, outside the lock
      else if (v)
        value = std::move(v);
      wake = std::move(waker);
    }
    cv.notify_all();
    if (wake) wake();
  }
};

template <class T>
class ReplySender {
 public:
  ReplySender() = default;
  explicit ReplySender(std::shared_ptr<ReplyState<T>> s) : s_(std::move(s)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~ReplySender() { drop(); }

  void send(FailureResult<T> v) {
    if (auto s = std::exchange(s_, nullptr)) s->finish(std::move(v));
  }
  // True while a receiver still waits for the answer.
  bool receiver_waiting() const {
    if (!s_) return false;
    std::lock_guard lock(s_->mutex);
    return !s_->receiver_gone;
  }

 private:
  void drop() {
    if (auto s = std::exchange(s_, nullptr)) s->finish(std::nullopt);
  }
  std::shared_ptr<ReplyState<T>> s_;
};

template <class T>
class ReplyReceiver {
 public:
  ReplyReceiver() = default;
  explicit ReplyReceiver(std::shared_ptr<ReplyState<T>> s) : s_(std::move(s)) {}
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&&) noexcept = default;
  ~ReplyReceiver() { release(); }

  // Waits until a value arrives (returned), the sender is dropped (Unavailable) or the deadline
  // passes (TimedOut). No deadline waits without a limit.
  FailureResult<T> wait_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(s_->mutex);
    auto ready = [&] { return s_->value.has_value() || s_->sender_gone; };
    if (deadline)
      s_->cv.wait_until(lock, *deadline, ready);
    else
      s_->cv.wait(lock, ready);
    return take_locked();
  }

  // Without waiting: the answer when one is known (a value, or Unavailable for a dropped sender).
  std::optional<FailureResult<T>> try_take() {
    std::lock_guard lock(s_->mutex);
    if (!s_->value && !s_->sender_gone) return std::nullopt;
    return take_locked();
  }

  // Calls wake (from the sender's thread, or at once when the answer is already known) when the
  // answer becomes known. One waker at a time.
  void set_waker(std::function<void()> wake) {
    {
      std::lock_guard lock(s_->mutex);
      if (!s_->value && !s_->sender_gone) {
        s_->waker = std::move(wake);
        return;
      }
    }
    wake();
  }

 private:
  FailureResult<T> take_locked() {
    if (s_->value) {
      auto v = std::move(*s_->value);
      s_->value.reset();
      return v;
    }
    if (s_->sender_gone) return base::unexpected(StorageFailure::Unavailable);
    return base::unexpected(StorageFailure::TimedOut);
  }
  void release() {
    if (!s_) return;
    std::optional<FailureResult<T>> dropped;
    std::lock_guard lock(s_->mutex);
    s_->receiver_gone = true;
    s_->waker = nullptr;
    dropped = std::move(s_->value);
    s_->value.reset();
  }
  std::shared_ptr<ReplyState<T>> s_;
};

template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply() {
  auto s = std::make_shared<ReplyState<T>>();
  return {ReplySender<T>(s), ReplyReceiver<T>(s)};
}

}  // namespace korvane::storage
