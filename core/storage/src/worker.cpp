/*
 * Runs all requests to an encrypted store on one thread, fed by a bounded request queue and a
 * separate control queue for stop and halt. Owners check a shared state before queuing, and the
 * first to end the worker moves that state from running to stopping. The worker then drains the
 * requests, closes the store, wipes the secret, acknowledges, and closes both queues so that late
 * requests are refused. The thread handle sits in a shared slot from which it can be taken once,
 * to be joined or detached.
 */
#include <korvane/storage/worker.hpp>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

namespace korvane::storage {
namespace detail {

RequestQueue::Offer RequestQueue::offer(StorageRequest&& r) {
  {
    std::lock_guard lock(mutex_);
    // The request is moved from only on acceptance, so after Closed or Full the caller's object is
    // untouched.
    if (receiver_closed_) return Offer::Closed;
    if (items_.size() >= capacity_) return Offer::Full;
    items_.push_back(std::move(r));
  }
  cv_.notify_one();
  return Offer::Accepted;
}

RequestQueue::Take RequestQueue::take_for(std::chrono::steady_clock::duration wait,
                                          std::optional<StorageRequest>& out) {
  std::unique_lock lock(mutex_);
  auto deadline = std::chrono::steady_clock::now() + wait;
  cv_.wait_until(lock, deadline, [&] { return !items_.empty() || senders_ == 0; });
  // Items are looked at before the sender count, so requests queued by the last sender are still
  // delivered before Closed is reported.
  if (!items_.empty()) {
    out.emplace(std::move(items_.front()));
    items_.pop_front();
    return Take::Item;
  }
  return senders_ == 0 ? Take::Closed : Take::Timeout;
}

std::optional<StorageRequest> RequestQueue::take_now() {
  std::lock_guard lock(mutex_);
  if (items_.empty()) return std::nullopt;
  std::optional<StorageRequest> r(std::move(items_.front()));
  items_.pop_front();
  return r;
}

void RequestQueue::add_sender() {
  std::lock_guard lock(mutex_);
  ++senders_;
}

void RequestQueue::remove_sender() {
  bool last;
  {
    std::lock_guard lock(mutex_);
    last = --senders_ == 0;
  }
  // Wakes the waiting receiver so that it sees the count reach zero now and not at its timeout.
  if (last) cv_.notify_all();
}

void RequestQueue::close_receiver() {
  std::deque<StorageRequest> dropped;
  {
    std::lock_guard lock(mutex_);
    // Set under the same lock as the swap, so no request can slip in afterwards and wait for an
    // answer that will not come.
    receiver_closed_ = true;
    dropped.swap(items_);
  }
  // Released outside the lock: each dropped reply sender tells its requester at once.
}

size_t RequestQueue::size() {
  std::lock_guard lock(mutex_);
  return items_.size();
}

// Nothing is signalled here: the worker waits on the request queue, so the sender must also queue
// a Wake to be noticed promptly.
bool ControlQueue::send(Control&& c) {
  std::lock_guard lock(mutex_);
  if (receiver_closed_) return false;
  items_.push_back(std::move(c));
  return true;
}

std::optional<Control> ControlQueue::try_take() {
  std::lock_guard lock(mutex_);
  if (items_.empty()) return std::nullopt;
  std::optional<Control> c(std::move(items_.front()));
  items_.pop_front();
  return c;
}

void ControlQueue::close_receiver() {
  // Declared before the lock so that it is destroyed after the unlock, which keeps the dropped
  // reply senders from running under the mutex.
  std::deque<Control> dropped;
  std::lock_guard lock(mutex_);
  receiver_closed_ = true;
  dropped.swap(items_);
}

ReleaseGuard::~ReleaseGuard() {
  std::optional<pthread_t> t;
  {
    std::lock_guard lock(slot->mutex);
    // The exchange under the mutex gives the handle to either this destructor or take_thread,
    // never both, since joining a thread twice is undefined. The join itself happens after the
    // lock is released.
    t = std::exchange(slot->thread, std::nullopt);
  }
  if (!t) return;
  if (pthread_equal(*t, pthread_self()))
    pthread_detach(*t);  // a thread cannot wait for itself
  else
    pthread_join(*t, nullptr);
}

}  // namespace detail

namespace {

struct WorkerArgs {
  EncryptedStore store;
  base::SecretBytes secret;
  std::shared_ptr<detail::RequestQueue> requests;
  std::shared_ptr<detail::ControlQueue> control;
  std::shared_ptr<std::atomic<uint8_t>> state;
  WorkerHooks hooks;

  void run(StorageRequest&& r) {
    if (hooks.before_dispatch) hooks.before_dispatch(r, store);
    dispatch(std::move(r), store);
  }
};

// Runs requests until a stop, a halt or the loss of every owner. An exception escaping a request
// ends the loop: unwinding drops that request's reply sender (its requester gets Unavailable), and
// so does a pending stop's acknowledgement.
void run_requests(WorkerArgs& a, std::optional<ReplySender<void>>& done) {
  for (;;) {
    // Control is checked before each request, so a stop or halt takes effect after the current
    // request at the latest.
    if (auto c = a.control->try_take()) {
      // Drain what is queued now: execute it for a stop, drop it unanswered for a halt.
      while (auto r = a.requests->take_now()) {
        if (!c->discard) a.run(std::move(*r));
      }
      done.emplace(std::move(c->done));
      break;
    }
    std::optional<StorageRequest> r;
    auto took = a.requests->take_for(kWorkerWait, r);
    if (took == detail::RequestQueue::Take::Item) {
      a.run(std::move(*r));
      continue;
    }
    if (took == detail::RequestQueue::Take::Closed) break;  // no owner left
  }
}

void worker_loop(WorkerArgs& a) {
  std::optional<ReplySender<void>> done;
  bool panicked = false;
  try {
    run_requests(a, done);
  } catch (const std::exception& e) {
    panicked = true;
    std::fprintf(stderr, "%s: ended by panic: %s\n", std::string(kThreadName).c_str(), e.what());
  } catch (...) {
    panicked = true;
    std::fprintf(stderr, "%s: ended by panic\n", std::string(kThreadName).c_str());
  }
  // The store is closed and the secret cleared before the acknowledgement below, so a caller told
  // that the worker stopped can rely on both.
  a.store.close();
  a.secret.clear();
  a.hooks = {};
  // A thread that panicked never stopped: its state stays as it was, and losing the queue's
  // receiver is what refuses every later request (Unavailable).
  if (!panicked) a.state->store(kStopped);
  if (done) done->send({});
  // Requests accepted after the drain are dropped here, which releases their waiting requesters.
  a.requests->close_receiver();
  a.control->close_receiver();
}

void* worker_main(void* p) {
  std::unique_ptr<WorkerArgs> args(static_cast<WorkerArgs*>(p));
  worker_loop(*args);
  return nullptr;
}

}  // namespace

FailureResult<void> StorageOwner::send_request(StorageRequest&& request) const {
  if (state_->load() != kRunning) return base::unexpected(StorageFailure::Unavailable);
  switch (requests_.queue().offer(std::move(request))) {
    case detail::RequestQueue::Offer::Accepted: return {};
    case detail::RequestQueue::Offer::Full: return base::unexpected(StorageFailure::QueueFull);
    case detail::RequestQueue::Offer::Closed: break;
  }
  return base::unexpected(StorageFailure::Unavailable);
}

std::optional<std::chrono::steady_clock::time_point> StorageOwner::deadline_from_now() const {
  auto now = std::chrono::steady_clock::now();
  auto room = std::chrono::steady_clock::time_point::max() - now;
  // Compares against the remaining room because adding a very large timeout to now would overflow;
  // such a timeout yields no deadline.
  if (reply_timeout_ >= room) return std::nullopt;
  return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(reply_timeout_);
}

FailureResult<std::optional<ReplyReceiver<void>>> StorageOwner::begin_end(bool discard) const {
  uint8_t expected = kRunning;
  // Only one caller wins this exchange; later ones get an empty optional, which end reports as
  // AlreadyStopping.
  if (!state_->compare_exchange_strong(expected, kStopping)) return std::optional<ReplyReceiver<void>>();
  if (discard) interrupt_->interrupt();
  auto [done, ack] = make_reply<void>();
  // The control message must be queued before the Wake, or the worker could take the Wake, find no
  // control and go back to waiting. The Wake may be refused when the queue is full, since the
  // worker then has items to take and checks control between them.
  if (!control_->send(detail::Control{discard, std::move(done)})) return base::unexpected(StorageFailure::Unavailable);
  (void)requests_.queue().offer(request::Wake{});
  return std::optional<ReplyReceiver<void>>(std::move(ack));
}

FailureResult<StopOutcome> StorageOwner::end(bool discard) const {
  auto ack = BASE_TRY(begin_end(discard));
  if (!ack) return StopOutcome::AlreadyStopping;
  // If the wait times out, the error is returned but the state is not set back, so the stop still
  // proceeds and cannot be requested again.
  BASE_TRY(ack->wait_until(deadline_from_now()));
  return StopOutcome::Stopped;
}

std::optional<pthread_t> StorageOwner::take_thread() const {
  std::lock_guard lock(thread_->mutex);
  return std::exchange(thread_->thread, std::nullopt);
}

void StorageOwner::join_blocking() const {
  // If the handle was already taken, this returns at once without waiting for the thread to
  // finish.
  if (auto t = take_thread()) pthread_join(*t, nullptr);
}

FailureResult<StorageOwner> spawn_worker(EncryptedStore store, base::SecretBytes secret, size_t capacity,
                                         std::chrono::nanoseconds reply_timeout, WorkerHooks hooks) {
  auto requests = std::make_shared<detail::RequestQueue>(capacity);
  auto control = std::make_shared<detail::ControlQueue>();
  // Taken before the store is moved into the worker's arguments.
  auto interrupt = store.connection().interrupt_handle();
  auto state = std::make_shared<std::atomic<uint8_t>>(kRunning);
  auto slot = std::make_shared<detail::JoinSlot>();

  auto args = std::make_unique<WorkerArgs>(WorkerArgs{std::move(store), std::move(secret), requests, control, state, std::move(hooks)});
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kThreadStackBytes);
  // The owner, and with it the first request sender, exists before the thread can look for one.
  auto guard = std::make_shared<detail::ReleaseGuard>();
  guard->slot = slot;
  StorageOwner owner(std::move(guard), requests, control, reply_timeout, interrupt, state, slot);
  pthread_t thread;
  // Held until the handle is in the slot, so nobody finds the slot empty while the thread runs. It
  // is declared after owner so that it unlocks first: on the failure path the owner's guard locks
  // this same mutex in its destructor.
  std::lock_guard lock(slot->mutex);
  int rc = pthread_create(&thread, &attr, worker_main, args.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // args still owns the store and the secret: released (closed, wiped) on return.
    state->store(kStopped);
    return base::unexpected(StorageFailure::StartFailed);
  }
  // The thread owns the arguments from here and may already have freed them, so they must not be
  // touched again.
  args.release();
  pthread_setname_np(thread, std::string(kThreadOsName).c_str());
  slot->thread = thread;
  return owner;
}

}  // namespace korvane::storage
