// The core object behind a handle: its own asynchronous runtime and either an in-process core
// or a daemon client, plus the stop slots of its event pump and probe runs, the probe counter
// and the terminal slot.
#pragma once

#include "daemon.hpp"
#include "post.hpp"
#include "terminal.hpp"

#include <korvane/core/core.hpp>
#include <korvane/daemon/paths.hpp>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace korvane::bridge {

// A multi-threaded runtime: an io_context run by a few threads of its own. A concurrency hint of
// 1 keeps the work that one task hands to the next on the thread that handed it over; it suits a
// runtime whose tasks never block.
class Runtime {
 public:
  explicit Runtime(size_t threads, int concurrency_hint = ASIO_CONCURRENCY_HINT_DEFAULT);
  ~Runtime() { shutdown(); }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::io_context& context() { return io_; }
  // Stops the threads and joins them; the tasks that have not ended stay until the runtime goes.
  // Never throws. A runtime thread cannot wait for itself: when called on one, that thread is
  // let go instead (the object's owner never frees a runtime there, see free_core).
  void shutdown() noexcept;

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

// Set once when the event pump has ended.
struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  void set() {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  }
  bool wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [this] { return done; });
  }
};

class BridgeCore {
 public:
  // In-process mode: the real kernel and services on this computer's store, opened as the daemon
  // opens it (the data folder's lock, the vault secret, the store and its migration). The error
  // is the reply's text.
  static base::Result<std::shared_ptr<BridgeCore>, std::string> create_runtime();
  // In-process mode with the kernel and services the options name, without a store (tests).
  static std::shared_ptr<BridgeCore> create_runtime(core::StartOptions options);
  // Daemon mode.
  static base::Result<std::shared_ptr<BridgeCore>, std::string> connect_daemon(DaemonOptions options = {});
  ~BridgeCore();

  // Ends everything that runs for this object: the probe, the event pump, the core or the daemon
  // connection, then the runtime's threads. Idempotent; never throws.
  void halt() noexcept;

  bool in_process() const { return core_.has_value(); }
  const core::CoreHandle* core() const { return core_ ? &*core_ : nullptr; }
  DaemonClient* daemon() const { return daemon_.get(); }
  asio::any_io_executor executor() { return runtime_->executor(); }

  base::Result<void, std::string> stop_probe();
  base::Result<void, std::string> start_probe(uint32_t total, uint32_t queue_capacity, bool non_blocking,
                                              uint32_t delay, StreamHandle stream);
  base::Result<void, std::string> start_event_stream(StreamHandle stream);
  uint32_t active_probes() const { return probes_->load(); }
  std::shared_ptr<TerminalSlot> terminal() const { return terminal_; }
  base::Result<OpenTerminal, std::string> terminal_session();

 private:
  BridgeCore() = default;
  void watch_kernel();
  std::unique_ptr<Runtime> runtime_;
  std::optional<core::CoreHandle> core_;
  std::shared_ptr<Latch> kernel_done_;  // set when the in-process kernel has ended
  std::optional<daemon::CoreLock> lock_;
  std::shared_ptr<DaemonClient> daemon_;
  std::optional<async::broadcast::Sender<CoreEvent>> own_events_;
  std::mutex probe_mu_;
  std::optional<async::CancelToken> probe_stop_;
  std::mutex stream_mu_;
  std::optional<async::CancelToken> stream_stop_;
  std::shared_ptr<Latch> pump_done_;
  std::shared_ptr<TerminalSlot> terminal_ = std::make_shared<TerminalSlot>();
  std::shared_ptr<std::atomic<uint32_t>> probes_ = std::make_shared<std::atomic<uint32_t>>(0);
};

// Frees a core object (the deleter of every BridgeCore). The last count may go on a runtime
// thread (the event pump calls the UI's post function there), where a runtime cannot be stopped
// and joined: there the teardown moves to the worker pool, whose threads are never a runtime's.
void free_core(BridgeCore* core) noexcept;

// Halts every core the UI still holds; the library runs it when the process exits, before the
// objects the cores' threads use are destroyed.
void halt_live_cores() noexcept;

// The event pump: every event of the receiver as one bridge event on the stream, a loss notice
// in place of lost events, until Stopped, a refused post, the broadcast's end or the token.
asio::awaitable<void> forward_core_events(async::broadcast::Receiver<CoreEvent> events, StreamHandle stream,
                                          async::CancelToken token, std::shared_ptr<Latch> done);

}  // namespace korvane::bridge
