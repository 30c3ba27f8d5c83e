// The daemon's entry, its start-up attempts, the limited modes and the recovery reset.
#include <korvane/daemon/daemon.hpp>

#include "core_adapters.hpp"

#include <korvane/core/start.hpp>
#include <korvane/daemon/crash_record.hpp>
#include <korvane/daemon/panic_marker.hpp>
#include <korvane/daemon/server.hpp>
#include <korvane/daemon/store_open.hpp>
#include <korvane/kernel/components.hpp>
#include <korvane/network/network.hpp>
#include <korvane/storage/worker.hpp>

#include <async/blocking.hpp>
#include <async/select.hpp>
#include <async/time.hpp>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/signal_set.hpp>
#include <asio/thread_pool.hpp>
#include <asio/detached.hpp>

#include <future>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#ifndef KORVANE_SOURCE_REVISION
#define KORVANE_SOURCE_REVISION "unknown"
#endif

namespace korvane::daemon {
namespace fs = std::filesystem;
using core::LifecycleState;
using ESE = EncryptedStorageError;

void report(std::string_view line) {
  std::string text = "korvaned: ";
  text.append(line);
  text.push_back('\n');
  (void)!::write(STDERR_FILENO, text.data(), text.size());
}

// --- signals ----------------------------------------------------------------------------------

struct Signals::Impl {
  explicit Impl(asio::io_context& io) : set(io) {}
  asio::signal_set set;
  std::mutex mu;
  async::CancelToken current;

  void arm() {
    set.async_wait([this](std::error_code ec, int) {
      if (ec) return;
      fire();
      arm();
    });
  }
  void fire() {
    std::lock_guard lock(mu);
    current.cancel();
  }
};

Signals::Signals(asio::io_context& io) : impl_(std::make_unique<Impl>(io)) {
  std::error_code a, b;
  impl_->set.add(SIGTERM, a);
  impl_->set.add(SIGINT, b);
  registered_ = !a && !b;
  if (registered_) impl_->arm();
}

Signals::~Signals() {
  std::error_code ignored;
  impl_->set.cancel(ignored);
}

async::CancelToken Signals::token() const {
  std::lock_guard lock(impl_->mu);
  return impl_->current;
}

void Signals::renew() {
  std::lock_guard lock(impl_->mu);
  impl_->current = async::CancelToken();
}

void Signals::fire() { impl_->fire(); }

// --- limited modes ----------------------------------------------------------------------------

namespace {

class LimitedHandler final : public server::SessionHandler {
 public:
  explicit LimitedHandler(LimitedContext context) : context_(std::move(context)) {}
  Answer handle(LocalIpcOperation operation, base::ByteView payload) override {
    return handle_limited_request(context_, operation, payload);
  }

 private:
  LimitedContext context_;
};

asio::awaitable<void> watch_reset(std::shared_ptr<std::atomic<bool>> flag, async::CancelToken token) {
  for (;;) {
    auto got = co_await async::select(token, async::after(std::chrono::milliseconds(100)));
    if (got.index() == 0) co_return;
    if (flag->load()) {
      token.cancel();
      co_return;
    }
  }
}

}  // namespace

core::LifecycleState limited_state(ESE e) {
  switch (e) {
    case ESE::vault_locked: return LifecycleState::vault_locked;
    case ESE::vault_not_available:
    case ESE::initialization_failed: return LifecycleState::vault_unavailable;
    case ESE::erased: return LifecycleState::panicked;
    case ESE::needs_recovery: return LifecycleState::recovery_required;
  }
  return LifecycleState::recovery_required;
}

bool is_retry_class(ESE e) {
  return e == ESE::vault_locked || e == ESE::vault_not_available || e == ESE::initialization_failed;
}

std::chrono::seconds next_retry_delay(std::chrono::seconds delay) {
  return 2 * std::min(delay, std::chrono::seconds(30));
}

asio::awaitable<base::Result<LimitedOutcome, DaemonError>> serve_limited(server::ServedEndpoint endpoint,
                                                                        std::optional<std::chrono::seconds> delay,
                                                                        LimitedContext context,
                                                                        async::CancelToken signal) {
  auto ex = co_await asio::this_coro::executor;
  async::CancelToken token;
  auto reset = context.reset;
  server::ServerSettings settings{std::move(endpoint), std::make_shared<LimitedHandler>(std::move(context)), token,
                                  client_hub(kHubCapacity), server::kMaxConnections, 256, server::kFrameTimeLimit, {}};
  auto server_task = async::spawn(ex, server::accept_task(std::move(settings)));
  auto watcher = async::spawn(ex, watch_reset(reset, token));
  LimitedOutcome outcome = LimitedOutcome::stop;
  auto deadline = delay ? async::Clock::now() + *delay : async::Clock::time_point::max();

  auto got = co_await async::select_fair(server_task, signal, async::when(delay.has_value(), async::Deadline{deadline}));
  std::optional<base::Result<base::Result<void, local_ipc::LocalIpcError>, async::JoinError>> ended;
  if (got.index() == 0) {
    ended = std::move(std::get<0>(got));
  } else {
    if (got.index() == 2) outcome = LimitedOutcome::retry;
    token.cancel();
    ended = co_await server_task.join();
  }
  if (!*ended) co_return base::unexpected(DaemonError::of(DaemonError::Kind::server_task_failed));
  token.cancel();
  (void)co_await watcher.join();
  if (!**ended) {
    DaemonError e = DaemonError::of(DaemonError::Kind::server_stopped);
    e.server = DaemonServerError{DaemonServerError::Kind::listener, (**ended).error()};
    co_return base::unexpected(e);
  }
  if (reset->load()) co_return LimitedOutcome::reset;
  co_return outcome;
}

base::Result<void, ESE> reset_store(const fs::path& data_directory, vault::PlatformVault& vault) {
  // 1. The wall clock in milliseconds.
  auto since = std::chrono::system_clock::now().time_since_epoch();
  uint64_t ms = since.count() < 0 ? 0 : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
  // 2. The data folder.
  if (!create_private_dir(data_directory)) return base::unexpected(ESE::initialization_failed);
  // 3. The key.
  if (auto erased = vault.erase_key(vault::kPrimaryVaultId); !erased) {
    if (erased.error() == vault::VaultError::Locked) return base::unexpected(ESE::vault_locked);
    if (erased.error() == vault::VaultError::Unavailable) return base::unexpected(ESE::vault_not_available);
    return base::unexpected(ESE::needs_recovery);
  }
  // 4-6. The store and every side file it keeps, whichever of them exist, are set aside; a side
  // file left beside a new store could be replayed into it.
  fs::path recovery = data_directory / ("recovered-" + std::to_string(ms));
  const std::string base_name(kStoreName);
  const std::vector<std::string> names = {base_name, base_name + "-wal", base_name + "-shm", base_name + "-journal"};
  std::vector<std::string> present;
  for (const auto& name : names) {
    struct stat st{};
    if (::lstat((data_directory / name).c_str(), &st) == 0) present.push_back(name);
    else if (errno != ENOENT) return base::unexpected(ESE::initialization_failed);
  }
  if (!present.empty()) {
    if (!create_private_dir(recovery)) return base::unexpected(ESE::initialization_failed);
    for (const auto& name : present)
      if (::rename((data_directory / name).c_str(), (recovery / name).c_str()) != 0)
        return base::unexpected(ESE::initialization_failed);
  }
  // 7. The marker.
  if (!panic_marker::remove(data_directory / panic_marker::kFileName)) return base::unexpected(ESE::needs_recovery);
  return {};
}

// --- start-up attempts ------------------------------------------------------------------------

namespace {

template <class T>
asio::awaitable<void> fulfil(asio::awaitable<T> task, std::shared_ptr<std::promise<T>> promise) {
  try {
    promise->set_value(co_await std::move(task));
  } catch (...) {
    promise->set_exception(std::current_exception());
  }
}

// Runs the task on the runtime and blocks this thread (never one of the runtime's) until it ends.
template <class T>
T block_on(asio::io_context& io, asio::awaitable<T> task) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  asio::co_spawn(io, fulfil<T>(std::move(task), promise), asio::detached);
  return future.get();
}

// Openings of the store running on the pool now; the program does not wait for one at its end.
std::atomic<int> openings_under_way{0};

// The store's opening with a share of the lock that goes only after it, so that no other daemon
// opens the store while this one may still hold it, even once the run has ended without it.
using Opened = base::Result<storage::StorageOwner, ESE>;
struct Opening {
  std::shared_ptr<CoreLock> lock;
  Opened store;
};

// The store opened on the pool (the vault's calls may wait as long as a provider's dialog); `done`
// is cancelled once it has. (A task's value must be assignable, which the store is not.)
asio::awaitable<std::unique_ptr<Opening>> open_on_pool(asio::any_io_executor blocking, fs::path data_directory,
                                                       std::shared_ptr<vault::PlatformVault> vault,
                                                       std::shared_ptr<CoreLock> lock, async::CancelToken done) {
  // Named before the await: g++ 12 destroys a temporary built inside a co_await expression twice.
  auto open = [data_directory = std::move(data_directory), vault] {
    auto store = open_core_store(data_directory, *vault);
    openings_under_way.fetch_sub(1);
    return store;
  };
  openings_under_way.fetch_add(1);
  auto store = co_await async::run_blocking(std::move(blocking), std::move(open));
  done.cancel();
  co_return std::make_unique<Opening>(Opening{std::move(lock), std::move(store)});
}

// Opens the store with the endpoint lent: for the grace nothing is accepted, so that the clients
// that connect wait for the server that follows; after it, or as soon as the vault waits on a
// dialog, the endpoint answers in the limited way with what the opening waits on. None when a
// signal comes first, the opening then left to end on its own.
asio::awaitable<base::Result<std::optional<Opened>, DaemonError>> open_answering(
    local_ipc::LocalIpcEndpoint* endpoint, fs::path data_directory, std::shared_ptr<vault::PlatformVault> vault,
    std::shared_ptr<CoreLock> lock, asio::any_io_executor blocking, std::chrono::milliseconds grace_length,
    async::CancelToken signal) {
  auto ex = co_await asio::this_coro::executor;
  // Cancelled by the opening's end or by the signal: either ends the wait and the limited server.
  auto ended = signal.child();
  auto opening = async::spawn(ex, open_on_pool(std::move(blocking), std::move(data_directory), vault,
                                               std::move(lock), ended));
  // The vault tells only by being asked whether it waits on a dialog, so the grace looks often.
  const async::Deadline grace{async::Clock::now() + grace_length};
  bool grace_over = false;
  while (!grace_over && !ended.is_cancelled() && !vault->asking_user()) {
    auto got = co_await async::select(ended, grace, async::after(kAskingPoll));
    grace_over = got.index() == 1;
  }
  if (!ended.is_cancelled()) {
    // Read at each request: the user is asked for as long as the vault waits on the dialog.
    LimitedContext context([vault] {
      return vault->asking_user() ? LifecycleState::vault_locked : LifecycleState::starting;
    });
    auto served = co_await serve_limited(endpoint, std::nullopt, std::move(context), ended);
    if (!served) co_return base::unexpected(served.error());
  }
  if (signal.is_cancelled()) co_return std::nullopt;
  auto opened = co_await opening.join();
  // An opening that threw fails the attempt like a store that could not be set up.
  if (!opened) co_return std::optional<Opened>(base::unexpected(ESE::initialization_failed));
  co_return std::optional<Opened>(std::move((*opened)->store));
}

DaemonError with_storage(ESE e) {
  DaemonError d = DaemonError::of(DaemonError::Kind::core_unavailable);
  d.storage = e;
  return d;
}

}  // namespace

base::Result<void, DaemonError> run(asio::io_context& io, asio::any_io_executor blocking, Signals& signals,
                                    RunOptions options) {
  auto dirs = runtime_dirs();
  if (!dirs) {
    DaemonError e = DaemonError::of(DaemonError::Kind::paths_unavailable);
    e.paths = dirs.error();
    return base::unexpected(e);
  }
  const uid_t uid = ::geteuid();
  auto locked = core_lock(dirs->data_directory, uid);
  if (!locked) {
    DaemonError e = DaemonError::of(DaemonError::Kind::ownership_unavailable);
    e.ownership = locked.error();
    return base::unexpected(e);
  }
  // The lock is released once `lock` goes, on every return below, and no opening of the store
  // still under way holds a share of it.
  auto lock = std::make_shared<CoreLock>(std::move(*locked));
  std::shared_ptr<vault::PlatformVault> vault =
      options.vault ? options.vault : std::make_shared<vault::SecretServiceVault>();
  std::chrono::seconds delay = options.first_retry_delay;
  // Without a kernel of the caller's the core runs the real kernel on the store it opened; a
  // caller's kernel comes with its services.
  const bool real_kernel = !options.core.kernel;

  for (;;) {
    auto endpoint = local_ipc::bind_socket(io.get_executor(), dirs->runtime_directory, uid, true);
    if (!endpoint) {
      DaemonError e = DaemonError::of(DaemonError::Kind::endpoint_unavailable);
      e.endpoint = endpoint.error();
      return base::unexpected(e);
    }
    auto opening = block_on(io, open_answering(&*endpoint, dirs->data_directory, vault, lock, blocking,
                                               options.start_grace, signals.token()));
    if (!opening) return base::unexpected(opening.error());
    // A signal while the store was opening ends the run before anything was started.
    if (!*opening) return {};
    auto opened = std::move(**opening);
    if (opened) {
      core::PanicOptions panic{(dirs->data_directory / panic_marker::kFileName).native(),
                               core::PanicVault{std::string(vault::kPrimaryVaultId), std::make_shared<CoreVault>(vault)}};
      auto start = options.core;
      if (real_kernel) {
        auto built = kernel::components(*opened, kernel_options(io, blocking));
        start.kernel = kernel::make_kernel(std::move(built.ports));
        if (!start.services) start.services = std::move(built.services);
      }
      auto handle = core::start_core(io.get_executor(), kernel::runtime_storage(std::move(*opened)), std::move(panic),
                                     kCommandCapacity, kEventCapacity, std::move(start));
      (void)core::send_command(handle, core::cmd::SetAppForeground{false});
      start_platform_hosts(handle, dirs->runtime_directory, io, blocking, options.hosts);
      return block_on(io, serve_core(std::move(*endpoint), dirs->runtime_directory, handle, signals.token(),
                                     blocking, std::move(options.main)));
    }
    const ESE failure = opened.error();
    const bool retry = is_retry_class(failure);
    if (retry)
      report(std::string(error_text(failure)) + "; retrying in " + std::to_string(delay.count()) + "s");
    else
      report(std::string(error_text(failure)) + "; serving recovery only");
    if (!signals.registered()) return base::unexpected(DaemonError::of(DaemonError::Kind::signal_registration_failed));
    auto outcome = block_on(io, serve_limited(std::move(*endpoint), retry ? std::optional(delay) : std::nullopt,
                                              LimitedContext(limited_state(failure)), signals.token()));
    if (!outcome) return base::unexpected(outcome.error());
    switch (*outcome) {
      case LimitedOutcome::retry:
        delay = next_retry_delay(delay);
        break;
      case LimitedOutcome::reset:
        if (auto r = reset_store(dirs->data_directory, *vault); !r) return base::unexpected(with_storage(r.error()));
        // A signal that came with the reset is answered by the reset.
        signals.renew();
        break;
      case LimitedOutcome::stop:
        return base::unexpected(with_storage(failure));
    }
  }
}

int main(RunOptions options) {
  std::string banner = "korvaned: starting ";
  banner.append(kVersion).append(" ").append(KORVANE_SOURCE_REVISION).append("\n");
  (void)!::write(STDERR_FILENO, banner.data(), banner.size());
  // The account bookkeeping reports this version to the account service once per run.
  network::set_app_version(kVersion);
  (void)install_panic_hook(kProgram);
  std::optional<asio::io_context> io;
  // The pool for blocking work goes before the runtime it hands its results to.
  std::optional<asio::thread_pool> blocking;
  std::vector<std::thread> workers;
  try {
    io.emplace(1);
    blocking.emplace(kBlockingThreads);
  } catch (...) {
    report("async runtime unavailable");
    return 1;
  }
  auto work = asio::make_work_guard(*io);
  {
    Signals signals(*io);
    try {
      // One runtime thread: the peer transport's network node and the tasks around it are written
      // for a single-threaded context (their state has no locks), and this thread blocks on none of
      // them: what would block (a child process, a bus connection being opened) runs on the pool.
      // The storage thread and the hosts' own threads stay apart.
      workers.emplace_back([&io] { io->run(); });
    } catch (...) {
      report("async runtime unavailable");
      io->stop();
      for (auto& w : workers) w.join();
      blocking->join();
      return 1;
    }
    auto result = run(*io, blocking->get_executor(), signals, std::move(options));
    int status = 0;
    if (!result) {
      report(result.error().text());
      status = result.error().exit_status();
    }
    work.reset();
    io->stop();
    for (auto& w : workers) w.join();
    // Work already running on the pool is waited for; what it hands back stays queued unrun. An
    // opening of the store that a signal cut short is not: its vault call may wait without end (a
    // provider's dialog, a bus that never answers), so the process ends without it, as a kill
    // would end it, and the store and the vault stay as sound as a kill leaves them.
    if (openings_under_way.load() > 0) std::_Exit(status);
    blocking->join();
    return status;
  }
}

}  // namespace korvane::daemon
