// The storage thread and the handle to it. One operating-system thread owns the store's
// connection and executes requests from a bounded queue strictly in order; every other component
// holds a StorageOwner, which offers requests without ever waiting for room and waits for each
// reply with a time limit.
#pragma once

#include <korvane/storage/reply.hpp>
#include <korvane/storage/request.hpp>
#include <korvane/storage/store.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>

namespace korvane::storage {

inline constexpr std::string_view kThreadName = "korvane-storage-owner";
// Linux limits thread names to 15 bytes.
inline constexpr std::string_view kThreadOsName = "korvane-storage";
inline constexpr size_t kThreadStackBytes = 2 * 1024 * 1024;
inline constexpr size_t kDefaultQueueCapacity = 128;
inline constexpr std::chrono::seconds kDefaultReplyTimeout{5};
inline constexpr std::chrono::seconds kWorkerWait{1};

enum RunState : uint8_t { kRunning = 0, kStopping = 1, kStopped = 2 };

namespace detail {

// The bounded request queue: many senders (counted), one receiver.
class RequestQueue {
 public:
  enum class Offer { Accepted, Full, Closed };
  enum class Take { Item, Timeout, Closed };

  explicit RequestQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Offer offer(StorageRequest&& r);
  Take take_for(std::chrono::steady_clock::duration wait, std::optional<StorageRequest>& out);
  std::optional<StorageRequest> take_now();
  void add_sender();
  void remove_sender();
  // Drops the receiving end: buffered requests are released unanswered, later offers fail.
  void close_receiver();
  size_t size();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<StorageRequest> items_;
  size_t capacity_;
  size_t senders_ = 0;
  bool receiver_closed_ = false;
};

struct Control {
  bool discard = false;
  ReplySender<void> done;
};

class ControlQueue {
 public:
  bool send(Control&& c);  // false once the receiver is gone
  std::optional<Control> try_take();
  void close_receiver();

 private:
  std::mutex mutex_;
  std::deque<Control> items_;
  bool receiver_closed_ = false;
};

// One counted sender of the request queue; copies count too.
class RequestSender {
 public:
  explicit RequestSender(std::shared_ptr<RequestQueue> q) : q_(std::move(q)) { q_->add_sender(); }
  RequestSender(const RequestSender& o) : q_(o.q_) {
    if (q_) q_->add_sender();
  }
  RequestSender(RequestSender&& o) noexcept : q_(std::move(o.q_)) {}
  RequestSender& operator=(const RequestSender&) = delete;
  ~RequestSender() {
    if (q_) q_->remove_sender();
  }
  RequestQueue& queue() const { return *q_; }

 private:
  std::shared_ptr<RequestQueue> q_;
};

struct JoinSlot {
  std::mutex mutex;
  std::optional<pthread_t> thread;
};

// Joins the storage thread when the last owner copy releases it (unless that happens on the
// storage thread itself, which only lets the handle go).
struct ReleaseGuard {
  std::shared_ptr<JoinSlot> slot;
  ~ReleaseGuard();
};

}  // namespace detail

enum class StopOutcome { Stopped, AlreadyStopping };

// Test seam: runs on the storage thread before each request is executed.
struct WorkerHooks {
  std::function<void(const StorageRequest&, EncryptedStore&)> before_dispatch;
};

class StorageOwner {
 public:
  StorageOwner(const StorageOwner&) = default;
  StorageOwner& operator=(const StorageOwner&) = delete;
  StorageOwner(StorageOwner&&) = default;

  std::chrono::nanoseconds reply_timeout() const { return reply_timeout_; }
  uint8_t run_state() const { return state_->load(); }
  // Requests waiting in the queue now (for diagnostics and tests).
  size_t queued() const { return requests_.queue().size(); }

  // Offers a request without waiting: Unavailable when the thread is stopping or gone, QueueFull
  // when every slot is taken.
  FailureResult<void> send_request(StorageRequest&& request) const;

  // Sends and waits (blocking the calling thread) for at most reply_timeout from acceptance.
  template <class T, class Build>
  FailureResult<T> call(Build&& build) const {
    auto [sender, receiver] = make_reply<T>();
    if (auto s = send_request(build(std::move(sender))); !s) return base::unexpected(s.error());
    return receiver.wait_until(deadline_from_now());
  }

  // The monotonic deadline for a request accepted now, or none when it does not fit.
  std::optional<std::chrono::steady_clock::time_point> deadline_from_now() const;

  // Blocking forms of the lifecycle operations; storage_owner:: runs them on the async runtime.
  FailureResult<StopOutcome> stop_blocking() const { return end(false); }
  FailureResult<StopOutcome> halt_blocking() const { return end(true); }
  // Waits until the thread has ended; a second call returns at once.
  void join_blocking() const;

  // The non-waiting part of stop (discard false) and halt (discard true): the run state moves from
  // running to stopping, a halt interrupts the running statement, the control message goes out and
  // a wake request is offered. Gives the acknowledgement to wait for, or nothing when the thread
  // was already stopping or stopped.
  FailureResult<std::optional<ReplyReceiver<void>>> begin_end(bool discard) const;
  // Takes the join handle out of its slot (once).
  std::optional<pthread_t> take_thread() const;

 private:
  friend FailureResult<StorageOwner> spawn_worker(EncryptedStore store, base::SecretBytes secret, size_t capacity,
                                                  std::chrono::nanoseconds reply_timeout, WorkerHooks hooks);
  StorageOwner(std::shared_ptr<detail::ReleaseGuard> guard, std::shared_ptr<detail::RequestQueue> requests,
               std::shared_ptr<detail::ControlQueue> control, std::chrono::nanoseconds reply_timeout,
               std::shared_ptr<InterruptHandle> interrupt, std::shared_ptr<std::atomic<uint8_t>> state,
               std::shared_ptr<detail::JoinSlot> thread)
      : release_guard_(std::move(guard)),
        thread_(std::move(thread)),
        state_(std::move(state)),
        interrupt_(std::move(interrupt)),
        control_(std::move(control)),
        requests_(std::move(requests)),
        reply_timeout_(reply_timeout) {}

  FailureResult<StopOutcome> end(bool discard) const;

  // Declared first so it is released last: when the guard acts, no request sender is left.
  std::shared_ptr<detail::ReleaseGuard> release_guard_;
  std::shared_ptr<detail::JoinSlot> thread_;
  std::shared_ptr<std::atomic<uint8_t>> state_;
  std::shared_ptr<InterruptHandle> interrupt_;
  std::shared_ptr<detail::ControlQueue> control_;
  detail::RequestSender requests_;
  std::chrono::nanoseconds reply_timeout_;
};

// Moves the store and a copy of the secret into a new storage thread and returns the first owner.
// If the thread cannot be created, the store is closed, the secret wiped, and the result is
// StartFailed.
FailureResult<StorageOwner> spawn_worker(EncryptedStore store, base::SecretBytes secret,
                                         size_t capacity = kDefaultQueueCapacity,
                                         std::chrono::nanoseconds reply_timeout = kDefaultReplyTimeout,
                                         WorkerHooks hooks = {});

}  // namespace korvane::storage
