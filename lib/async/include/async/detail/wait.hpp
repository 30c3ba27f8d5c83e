// Suspension of coroutines (and of any Asio completion handler) until a shared object changes.
//
// Each primitive keeps its state behind one mutex together with WaitQueues of suspended
// operations. A waiter is registered only if its readiness predicate is false under that mutex,
// so a change made by another thread between "try" and "wait" is never missed. A change wakes
// every waiter of the queue; a woken waiter consumes nothing, it simply tries again. That makes
// a woken-but-abandoned waiter (cancelled, or the loser of a select) harmless.
//
// Completions always run on the waiter's own executor (posted, never inline), and a pending wait
// keeps that executor's context busy so that a wake from a plain thread reaches a live context.
// A wait is cancelled through its handler's cancellation slot.
#pragma once

#include <asio.hpp>

#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

namespace async::detail {

class WaitQueue;

class WaitOpBase {
 public:
  virtual ~WaitOpBase() = default;
  // Posts the completion to the waiter's executor. Called after the op left its queue.
  virtual void complete(std::error_code ec) = 0;

 private:
  friend class WaitQueue;
  WaitOpBase* prev_ = nullptr;
  WaitOpBase* next_ = nullptr;
  bool queued_ = false;
};

// Intrusive list of suspended waits. Every member requires the owner's mutex.
class WaitQueue {
 public:
  WaitQueue() = default;
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;

  bool empty() const noexcept { return head_ == nullptr; }

  void push(WaitOpBase* op) noexcept {
    op->prev_ = tail_;
    op->next_ = nullptr;
    if (tail_) tail_->next_ = op; else head_ = op;
    tail_ = op;
    op->queued_ = true;
  }

  // Removes op if it is still queued; true when it was.
  bool remove(WaitOpBase* op) noexcept {
    if (!op->queued_) return false;
    if (op->prev_) op->prev_->next_ = op->next_; else head_ = op->next_;
    if (op->next_) op->next_->prev_ = op->prev_; else tail_ = op->prev_;
    op->prev_ = op->next_ = nullptr;
    op->queued_ = false;
    return true;
  }

  // Completes every queued wait successfully (the completions only get posted).
  void wake_all() noexcept {
    while (head_) {
      WaitOpBase* op = head_;
      remove(op);
      op->complete({});
    }
  }

 private:
  WaitOpBase* head_ = nullptr;
  WaitOpBase* tail_ = nullptr;
};

template <class Handler>
class WaitOp final : public WaitOpBase {
 public:
  explicit WaitOp(Handler&& h)
      : handler_(std::move(h)),
        work_(asio::prefer(asio::get_associated_executor(handler_),
                           asio::execution::outstanding_work.tracked)) {}

  void complete(std::error_code ec) override {
    auto ex = work_;
    // The posted function owns the op, so a context destroyed before running it frees it too.
    asio::post(ex, [op = std::unique_ptr<WaitOp>(this), ec]() mutable {
      auto slot = asio::get_associated_cancellation_slot(op->handler_);
      if (slot.is_connected()) slot.clear();
      Handler h(std::move(op->handler_));
      auto work = std::move(op->work_);
      op.reset();
      std::move(h)(ec);
    });
  }

 private:
  Handler handler_;
  std::decay_t<decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                                     asio::execution::outstanding_work.tracked))>
      work_;
};

// Installed in the waiter's cancellation slot: takes the op out of its queue, if it is still
// there, and completes it with operation_aborted.
class WaitCanceller {
 public:
  WaitCanceller(WaitOpBase* op, std::shared_ptr<void> keep, std::mutex* mu, WaitQueue* q)
      : op_(op), keep_(std::move(keep)), mu_(mu), q_(q) {}

  void operator()(asio::cancellation_type type) {
    if (type == asio::cancellation_type::none) return;
    std::unique_lock lock(*mu_);
    if (q_->remove(op_)) {
      lock.unlock();
      op_->complete(asio::error::operation_aborted);
    }
  }

 private:
  WaitOpBase* op_;
  std::shared_ptr<void> keep_;
  std::mutex* mu_;
  WaitQueue* q_;
};

// Starts a wait on q that completes (with no error) once ready() holds; ready() is evaluated under
// mu. keep holds the state owning mu and q alive while the wait is pending.
template <class Ready, class Handler>
void start_wait(std::shared_ptr<void> keep, std::mutex& mu, WaitQueue& q, Ready&& ready,
                Handler&& handler) {
  using Op = WaitOp<std::decay_t<Handler>>;
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto* op = new Op(std::move(handler));
  {
    std::lock_guard lock(mu);
    if (!ready()) {
      q.push(op);
      if (slot.is_connected()) slot.template emplace<WaitCanceller>(op, std::move(keep), &mu, &q);
      return;
    }
  }
  op->complete({});
}

// A handler-based readiness wait: the form select() drives.
template <class Ready, class Token>
auto async_wait(std::shared_ptr<void> keep, std::mutex& mu, WaitQueue& q, Ready ready, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code)>(
      [keep = std::move(keep), &mu, &q, ready = std::move(ready)](auto handler) mutable {
        start_wait(std::move(keep), mu, q, ready, std::move(handler));
      },
      token);
}

// Coroutine form: returns once ready() held; throws asio::system_error(operation_aborted) when the
// awaiting coroutine is cancelled, like every Asio operation awaited with use_awaitable.
template <class Ready>
asio::awaitable<void> wait_until(std::shared_ptr<void> keep, std::mutex& mu, WaitQueue& q, Ready ready) {
  co_await async_wait(std::move(keep), mu, q, std::move(ready), asio::use_awaitable);
}

}  // namespace async::detail
