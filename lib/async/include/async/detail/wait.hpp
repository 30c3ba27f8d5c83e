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
//
// A wait never outlives the execution context it would resume on. Every pending wait is known to
// its context's WaitService; when the context shuts down (its destructor, say, after a stop) the
// service destroys the handler of each wait still queued, and with it the suspended coroutine
// frame, while the context is still there. The op itself stays in its queue as an empty shell: a
// later wake, cancel or close of that primitive (from any thread, after the context is gone)
// only frees it, posting nothing. So stopping a runtime, destroying it and only then dropping the
// remaining handles is safe and releases everything.
#pragma once

#include <asio.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace async::detail {

class WaitQueue;
class WaitOpBase;
class WaitService;
class HeldExecutor;

// The pending waits of one execution context; outlives the context while a wait refers to it.
struct WaitAnchor {
  std::mutex mu;
  bool alive = true;             // false once the context began its shutdown
  WaitOpBase* head = nullptr;    // waits not yet completed, in no particular order
  HeldExecutor* held = nullptr;  // executors kept outside handlers
};

// An executor kept outside any handler (a task's strand, for its abort()). An Asio strand may
// not outlive its context, so the executor is let go when the context shuts down; posting
// through it afterwards does nothing.
class HeldExecutor {
 public:
  explicit HeldExecutor(asio::any_io_executor ex);
  HeldExecutor(const HeldExecutor&) = delete;
  HeldExecutor& operator=(const HeldExecutor&) = delete;
  ~HeldExecutor() {
    std::lock_guard lock(anchor_->mu);
    unlink_locked();
  }

  // Posts f unless the context has begun its shutdown; f is then left to the caller to drop,
  // outside the anchor's lock.
  template <class F>
  void post(F&& f) {
    std::lock_guard lock(anchor_->mu);
    if (anchor_->alive) asio::post(ex_, std::forward<F>(f));
  }

 private:
  friend class WaitService;
  void unlink_locked() noexcept {
    if (!listed_) return;
    if (prev_) prev_->next_ = next_; else anchor_->held = next_;
    if (next_) next_->prev_ = prev_;
    prev_ = next_ = nullptr;
    listed_ = false;
  }

  std::shared_ptr<WaitAnchor> anchor_;
  asio::any_io_executor ex_;  // guarded by anchor_->mu
  HeldExecutor* prev_ = nullptr;
  HeldExecutor* next_ = nullptr;
  bool listed_ = false;
};

class WaitOpBase {
 public:
  WaitOpBase(const WaitOpBase&) = delete;
  WaitOpBase& operator=(const WaitOpBase&) = delete;
  virtual ~WaitOpBase() = default;

  // Called once, after the op left its queue (the queue owner's mutex may be held). While the
  // context is alive the completion is posted to the waiter's executor and the posted function
  // owns the op; after the context's shutdown the handler is already gone and the op is freed.
  void complete(std::error_code ec) {
    std::unique_lock lock(anchor_->mu);
    if (orphaned_) {
      lock.unlock();
      release();
      return;
    }
    if (listed_) {
      unlink_locked();
      // Posted under the anchor's lock, so the context's shutdown sees the op either still
      // listed (and takes its handler) or already posted (and destroys it with the context's
      // queues, which shut down after this service).
      post_completion(ec);
      return;
    }
    lock.unlock();
    post_completion(ec);  // started during the shutdown: handed to the context like any post
  }

 protected:
  WaitOpBase() = default;

  // Registers with the context's service; called by the derived constructor.
  void attach(std::shared_ptr<WaitAnchor> anchor) {
    anchor_ = std::move(anchor);
    std::lock_guard lock(anchor_->mu);
    if (!anchor_->alive) return;  // started during the context's shutdown: posted like any other
    anext_ = anchor_->head;
    if (anext_) anext_->aprev_ = this;
    anchor_->head = this;
    listed_ = true;
  }

  // Posts the completion; the posted function takes ownership of the op.
  virtual void post_completion(std::error_code ec) = 0;
  // Destroys the handler and the work guard. Runs once, during the context's shutdown.
  virtual void drop_handler() noexcept = 0;

 private:
  friend class WaitQueue;
  friend class WaitService;

  void unlink_locked() noexcept {
    if (!listed_) return;
    if (aprev_) aprev_->anext_ = anext_; else anchor_->head = anext_;
    if (anext_) anext_->aprev_ = aprev_;
    aprev_ = anext_ = nullptr;
    listed_ = false;
  }

  // Two owners share an orphaned op: its queue (until complete()) and the shutdown.
  void release() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  // Queue links, guarded by the queue owner's mutex.
  WaitOpBase* prev_ = nullptr;
  WaitOpBase* next_ = nullptr;
  bool queued_ = false;

  // Context links, guarded by anchor_->mu.
  std::shared_ptr<WaitAnchor> anchor_;
  WaitOpBase* aprev_ = nullptr;
  WaitOpBase* anext_ = nullptr;
  bool listed_ = false;
  bool orphaned_ = false;  // its handler was taken by the context's shutdown
  std::atomic<int> refs_{1};
};

// The execution-context service that ends pending waits with their context.
class WaitService : public asio::execution_context::service {
 public:
  using key_type = WaitService;
  static inline asio::execution_context::id id;

  explicit WaitService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), anchor_(std::make_shared<WaitAnchor>()) {
    // Services shut down newest first. Making sure the strand service is older than this one
    // means no strand has dropped its queue while a wait may still post to it.
    asio::use_service<asio::detail::strand_executor_service>(ctx);
  }

  const std::shared_ptr<WaitAnchor>& anchor() const noexcept { return anchor_; }

 private:
  void shutdown() override {
    std::vector<WaitOpBase*> taken;
    {
      std::lock_guard lock(anchor_->mu);
      anchor_->alive = false;
      for (WaitOpBase* op = anchor_->head; op; op = op->anext_) {
        op->orphaned_ = true;
        op->refs_.fetch_add(1, std::memory_order_relaxed);
        taken.push_back(op);
      }
      while (anchor_->head) anchor_->head->unlink_locked();
      while (HeldExecutor* h = anchor_->held) {
        h->unlink_locked();
        h->ex_ = asio::any_io_executor();  // releases a strand while its service is still there
      }
    }
    // Outside every lock: a frame's destructors may wake, close or drop other primitives.
    for (WaitOpBase* op : taken) {
      op->drop_handler();
      op->release();
    }
  }

  std::shared_ptr<WaitAnchor> anchor_;
};

// The anchor of the context that runs ex.
template <class Executor>
std::shared_ptr<WaitAnchor> anchor_of(const Executor& ex) {
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  return asio::use_service<WaitService>(ctx).anchor();
}

inline HeldExecutor::HeldExecutor(asio::any_io_executor ex) : anchor_(anchor_of(ex)), ex_(std::move(ex)) {
  std::lock_guard lock(anchor_->mu);
  if (!anchor_->alive) {
    ex_ = asio::any_io_executor();
    return;
  }
  next_ = anchor_->held;
  if (next_) next_->prev_ = this;
  anchor_->held = this;
  listed_ = true;
}

// Intrusive list of suspended waits. Every member requires the owner's mutex.
class WaitQueue {
 public:
  WaitQueue() = default;
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;
  // A primitive that goes away with waits still queued (their contexts shut down and took the
  // handlers) frees them; a wait whose context is alive is completed with operation_aborted.
  ~WaitQueue() {
    while (head_) {
      WaitOpBase* op = head_;
      remove(op);
      op->complete(asio::error::operation_aborted);
    }
  }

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
  using Work = std::decay_t<decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                                                  asio::execution::outstanding_work.tracked))>;

 public:
  explicit WaitOp(Handler&& h)
      : handler_(std::move(h)),
        work_(asio::prefer(asio::get_associated_executor(*handler_), asio::execution::outstanding_work.tracked)) {
    attach(anchor_of(*work_));
  }

 private:
  void post_completion(std::error_code ec) override {
    auto ex = *work_;
    // The posted function owns the op, so a context destroyed before running it frees it too.
    asio::post(ex, [op = std::unique_ptr<WaitOp>(this), ec]() mutable {
      auto slot = asio::get_associated_cancellation_slot(*op->handler_);
      if (slot.is_connected()) slot.clear();
      Handler h(std::move(*op->handler_));
      auto work = std::move(op->work_);
      op.reset();
      std::move(h)(ec);
    });
  }

  void drop_handler() noexcept override {
    handler_.reset();
    work_.reset();
  }

  std::optional<Handler> handler_;
  std::optional<Work> work_;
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
