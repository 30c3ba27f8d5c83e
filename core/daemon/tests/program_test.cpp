// The daemon program's rules: the failure classes and their modes, the retry delays, the recovery
// reset on fixture folders, the order and rules of the platform hosts with recording builders, the
// main task, and the run itself while its vault waits.
#include <korvane/daemon/daemon.hpp>
#include <korvane/core/services.hpp>
#include <korvane/daemon/panic_marker.hpp>

#include <async/select.hpp>
#include <async/time.hpp>

#include <asio/executor_work_guard.hpp>
#include <asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include "raw_client.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace korvane::daemon {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ESE = EncryptedStorageError;
using core::LifecycleState;

// A folder of its own for one test, removed with its contents when the object goes. Fixtures
// declare it before the paths built from it, since members are initialized in the order of
// declaration.
struct TempDir {
  TempDir() {
    // mkdtemp writes the unique name over the six X's, so the template has to be a writable array
    // rather than a string literal.
    char tmpl[] = "/tmp/korvane-program-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

TEST(LimitedModes, ClassesModesAndDelays) {
  struct Case {
    ESE e;
    bool retry;
    LifecycleState state;
  };
  // The first three errors are retried, and the second and third share one limited state. The last
  // two are not retried, and each has a state of its own.
  for (const Case& c : {Case{ESE::vault_locked, true, LifecycleState::vault_locked},
                        Case{ESE::vault_not_available, true, LifecycleState::vault_unavailable},
                        Case{ESE::initialization_failed, true, LifecycleState::vault_unavailable},
                        Case{ESE::erased, false, LifecycleState::panicked},
                        Case{ESE::needs_recovery, false, LifecycleState::recovery_required}}) {
    EXPECT_EQ(is_retry_class(c.e), c.retry) << error_text(c.e);
    EXPECT_EQ(limited_state(c.e), c.state) << error_text(c.e);
  }
  std::vector<long> waits;
  // The step runs after each push, so the list starts with 5 s itself. From there the delay
  // doubles: 5, 10, 20, 40. The next doubling would give 80, which the ceiling of 60 cuts, and
  // there it stays.
  for (auto d = 5s; waits.size() < 7; d = next_retry_delay(d)) waits.push_back(d.count());
  EXPECT_EQ(waits, (std::vector<long>{5, 10, 20, 40, 60, 60, 60}));
}

struct ResetTest : ::testing::Test {
  TempDir dir;
  fs::path data = dir.path / "korvane";
  vault::MemoryVault vault;
  // One test calls this again for each of its cases, because a reset takes the planted key and the
  // end of a case takes the folder. create_directories accepts a folder that is there already.
  void SetUp() override {
    fs::create_directories(data);
    const uint8_t secret[32] = {1};
    vault.plant(vault::kPrimaryVaultId, base::ByteView(secret, 32));
  }
  void touch(const std::string& name) { std::ofstream(data / name) << name; }
  std::vector<std::string> recovered() {
    std::vector<std::string> names;
    for (auto& folder : fs::directory_iterator(data))
      if (folder.path().filename().native().starts_with("recovered-"))
        for (auto& f : fs::directory_iterator(folder)) names.push_back(f.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// Each case is a full round: key, store files and marker are laid out, the reset runs, and the
// remains are looked at. Side files without a database still have to be set aside.
TEST_F(ResetTest, EveryExistingStoreFileIsSetAsideWhetherOrNotTheStoreExists) {
  struct Case {
    std::vector<std::string> present;
  };
  const std::string db = "korvane-vault.db";
  for (const Case& c : {Case{{db}}, Case{{db, db + "-journal", db + "-shm", db + "-wal"}},
                        Case{{db + "-journal", db + "-wal"}}, Case{{}}}) {
    // gtest has called this once before the body, so the first round repeats it; later rounds need
    // it to bring back the folder and the key.
    SetUp();
    for (auto& n : c.present) touch(n);
    ASSERT_TRUE(panic_marker::write(data / "panic.marker"));
    ASSERT_TRUE(reset_store(data, vault));
    auto expected = c.present;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(recovered(), expected);
    for (auto& n : c.present) EXPECT_FALSE(fs::exists(data / n)) << n;
    EXPECT_FALSE(fs::exists(data / "panic.marker"));
    EXPECT_EQ(vault.item_count(vault::kPrimaryVaultId), 0u);
    // recovered() lists files and would not show an empty folder, so the folder is looked for by
    // itself. It must exist exactly when there was something to move.
    bool folder = false;
    for (auto& f : fs::directory_iterator(data)) {
      if (!f.path().filename().native().starts_with("recovered-")) continue;
      folder = true;
      struct stat st{};
      ::stat(f.path().c_str(), &st);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    EXPECT_EQ(folder, !c.present.empty());
    // A recovered folder left from this round would be counted in the next one.
    fs::remove_all(data);
  }
}

// Both kinds of vault failure come back as the reset's own error, and the store file has to
// outlast the two failed attempts.
TEST_F(ResetTest, AVaultFailureStopsTheResetBeforeAnythingMoves) {
  touch("korvane-vault.db");
  vault.set_all_locked(true);
  EXPECT_EQ(reset_store(data, vault).error(), ESE::vault_locked);
  vault.set_all_locked(false);
  vault.set_unavailable(true);
  EXPECT_EQ(reset_store(data, vault).error(), ESE::vault_not_available);
  EXPECT_TRUE(fs::exists(data / "korvane-vault.db"));
  EXPECT_TRUE(recovered().empty());
}

// --- platform hosts ---------------------------------------------------------------------------

struct HostsTest : ::testing::Test {
  // The members depend on their order: first the context, then the guard that keeps run() from
  // returning while there is nothing to do, then the thread that calls run(). That thread starts
  // while the fixture is still being built.
  asio::io_context io;
  asio::thread_pool blocking{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread runner{[this] { io.run(); }};
  std::shared_ptr<async::mpsc::Receiver<core::CoreCommand>> queue;
  core::CoreHandle handle = core::start(io.get_executor(), nullptr, std::nullopt, 8, 8);
  std::mutex mu;
  std::vector<std::string> calls;
  std::optional<std::string> saved_home, saved_state;

  void SetUp() override {
    if (auto* h = std::getenv("HOME")) saved_home = h;
    if (auto* s = std::getenv("XDG_STATE_HOME")) saved_state = s;
  }
  // The shutdown command goes out while the context still runs, so the core has a chance to take
  // it. The thread is joined once the context is stopped: a std::thread destroyed while joinable
  // ends the program.
  void TearDown() override {
    restore("HOME", saved_home);
    restore("XDG_STATE_HOME", saved_state);
    (void)core::send_command(handle, core::cmd::Shutdown{});
    work.reset();
    io.stop();
    runner.join();
  }
  // Puts the old environment back and also sets the values of a case. An absent value removes the
  // variable, which is not the same as setting it to an empty string.
  static void restore(const char* name, const std::optional<std::string>& v) {
    if (v) ::setenv(name, v->c_str(), 1);
    else ::unsetenv(name);
  }
  void note(std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  }
  // Every builder records its call and builds nothing, so the order and the arguments show.
  HostSeams recording() {
    HostSeams s;
    s.bluetooth_speaker = [this](asio::io_context&, asio::any_io_executor, const fs::path& run, const fs::path& home) {
      note("bluetooth " + run.native() + " " + home.native());
      return nullptr;
    };
    // The suffix appears only when a Bluetooth host was handed over. The builder above returns
    // none, so the expected calls end with the home folder.
    s.speaker = [this](const fs::path& run, const fs::path& home, std::shared_ptr<hosts::BluetoothSpeakerHost> bt) {
      note("speaker " + run.native() + " " + home.native() + (bt ? " bluetooth" : ""));
      return nullptr;
    };
    s.microphone = [this](const fs::path&, const fs::path& home, const fs::path& state) {
      note("microphone " + home.native() + " " + state.native());
      return nullptr;
    };
    s.webcam = [this] {
      note("webcam");
      return nullptr;
    };
    // A coroutine lambda reads its captures from the closure, not from its own frame, so the seams
    // must stay alive until the coroutine has ended.
    s.logind = [this](asio::any_io_executor) -> asio::awaitable<UnlockHosts> {
      note("logind");
      co_return UnlockHosts{};
    };
    s.hotspot = [this](asio::io_context&, asio::any_io_executor, std::chrono::steady_clock::duration) {
      note("hotspot");
      return nullptr;
    };
    s.coding = [this](asio::io_context&) {
      note("coding");
      return nullptr;
    };
    return s;
  }
};

TEST_F(HostsTest, OrderAndHomeRules) {
  struct Case {
    const char* home;
    const char* state;
    std::vector<std::string> calls;
  };
  // An empty or relative XDG_STATE_HOME falls back to .local/state under HOME: with HOME=/home/u
  // the microphone gets /home/u/.local/state. Without an absolute HOME the three audio hosts are
  // left out even when the state folder is good, and the other four start in the same order.
  const std::vector<Case> cases = {
      {"/home/u", "/state", {"bluetooth /run/u /home/u", "speaker /run/u /home/u", "microphone /home/u /state", "webcam", "logind", "hotspot", "coding"}},
      {"/home/u", "", {"bluetooth /run/u /home/u", "speaker /run/u /home/u", "microphone /home/u /home/u/.local/state", "webcam", "logind", "hotspot", "coding"}},
      {"/home/u", "relative", {"bluetooth /run/u /home/u", "speaker /run/u /home/u", "microphone /home/u /home/u/.local/state", "webcam", "logind", "hotspot", "coding"}},
      {"relative", "/state", {"webcam", "logind", "hotspot", "coding"}},
      {nullptr, nullptr, {"webcam", "logind", "hotspot", "coding"}},
  };
  for (const auto& c : cases) {
    restore("HOME", c.home ? std::optional<std::string>(c.home) : std::nullopt);
    restore("XDG_STATE_HOME", c.state ? std::optional<std::string>(c.state) : std::nullopt);
    calls.clear();
    start_platform_hosts(handle, "/run/u", io, blocking.get_executor(), recording());
    EXPECT_EQ(calls, c.calls) << (c.home ? c.home : "unset");
  }
}

// A host that answers nothing of what the core asks: only its identity matters here.
struct Unlock final : hosts::UnlockHost, hosts::SessionLockHost {
  std::string debug_text() const override { return "unlock"; }
  async::watch::Receiver<hosts::UnlockHostState> watch_state() override {
    return async::watch::channel(hosts::UnlockHostState{}).second;
  }
  asio::awaitable<bool> check_route(std::string) override { co_return false; }
  asio::awaitable<bool> unlock_session(hosts::UnlockHostState) override { co_return false; }
  asio::awaitable<bool> advertise_nearby(std::array<uint8_t, 8>, uint32_t) override { co_return false; }
  asio::awaitable<hosts::SessionLockOutcome> lock_session() override { co_return hosts::SessionLockOutcome::failed; }
};

// Three starts on one core handle: logind hangs, then the hotspot blocks its thread, then logind
// delivers a host. The first two measure the limit, the third looks at the slots.
TEST_F(HostsTest, BusSetUpsAreBoundedAndTheUnlockHostFillsBothSlots) {
  auto seams = recording();
  seams.bus_limit = 300ms;
  // A logind set-up that never answers, and a hotspot set-up blocked in a synchronous call.
  seams.logind = [this](asio::any_io_executor) -> asio::awaitable<UnlockHosts> {
    note("logind");
    co_await async::sleep_for(1h);
    co_return UnlockHosts{};
  };
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  seams.hotspot = [this, released](asio::io_context&, asio::any_io_executor, std::chrono::steady_clock::duration) {
    note("hotspot");
    released.wait();
    return nullptr;
  };
  auto t = std::chrono::steady_clock::now();
  start_platform_hosts(handle, "/run/u", io, blocking.get_executor(), seams);
  auto took = std::chrono::steady_clock::now() - t;
  // The set-ups share the one limit: the hanging logind spends it, the hotspot is not tried.
  EXPECT_LT(took, 600ms);
  // With a limit for each set-up the time would reach 2 x 300 = 600 ms and break the bound above.
  // The lower bound shows that the hanging logind was waited for up to the limit.
  EXPECT_GE(took, 300ms);
  EXPECT_EQ(*handle.unlock_host->borrow(), nullptr);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "hotspot"), 0);
  release->set_value();

  // A hotspot set-up blocked in a synchronous call is left behind at the limit.
  seams = recording();
  seams.bus_limit = 300ms;
  auto hold = std::make_shared<std::promise<void>>();
  auto held = hold->get_future().share();
  // logind answers at once this time, so the hotspot is reached and is the one that spends the
  // limit.
  seams.hotspot = [this, held](asio::io_context&, asio::any_io_executor, std::chrono::steady_clock::duration) {
    note("hotspot");
    held.wait();
    return nullptr;
  };
  t = std::chrono::steady_clock::now();
  start_platform_hosts(handle, "/run/u", io, blocking.get_executor(), seams);
  took = std::chrono::steady_clock::now() - t;
  EXPECT_LT(took, 1s);
  EXPECT_GE(took, 300ms);
  // The set-up left behind is still in its wait and holds its thread. It has to return before the
  // fixture joins its threads.
  hold->set_value();

  auto both = std::make_shared<Unlock>();
  seams = recording();
  seams.logind = [both](asio::any_io_executor) -> asio::awaitable<UnlockHosts> { co_return UnlockHosts{both, both}; };
  start_platform_hosts(handle, "/run/u", io, blocking.get_executor(), seams);
  // The one object has a separate base part for each interface, so the expected pointer is
  // converted to the slot's type before the addresses are compared.
  EXPECT_EQ((*handle.unlock_host->borrow()).get(), static_cast<hosts::UnlockHost*>(both.get()));
  EXPECT_EQ((*handle.session_lock_host->borrow()).get(), static_cast<hosts::SessionLockHost*>(both.get()));
}

// --- the main task ----------------------------------------------------------------------------

// A kernel that records the commands it takes; how it ends is the case's.
enum class KernelEnd { stops, never_stops, throws_on_initialize, never_reads };

// The test thread blocks in serve() while two other threads drive the context that the core and
// the main task run on. start_core() picks how the kernel ends, `signal` plays the stop signal,
// and commands() shows afterwards what reached the kernel.
struct MainTaskTest : ::testing::Test {
  asio::io_context io;
  asio::thread_pool blocking{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::vector<std::thread> runners;
  TempDir dir;
  fs::path run = dir.path / "run";
  // Held by shared pointer because the kernel keeps copies: one that does not stop can outlast the
  // body of the test and still needs the lock and the list.
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> seen = std::make_shared<std::vector<std::string>>();
  async::CancelToken signal;

  void SetUp() override {
    // bind_socket refuses a runtime folder that group or others may enter, and the mode from
    // create_directory depends on the umask, so it is set right after.
    fs::create_directory(run);
    ::chmod(run.c_str(), 0700);
    for (int i = 0; i < 2; ++i) runners.emplace_back([this] { io.run(); });
  }
  void TearDown() override {
    work.reset();
    io.stop();
    for (auto& r : runners) r.join();
  }
  core::CoreHandle start_core(KernelEnd end, size_t capacity = 128) {
    core::StartOptions options;
    options.kernel = [end, mu = mu, seen = seen](core::KernelInputs in) -> asio::awaitable<void> {
      if (end == KernelEnd::never_reads) {
        co_await in.token.cancelled();
        co_return;
      }
      for (;;) {
        // The index follows the order of the arguments: 0 for the token, 1 for the queue. An empty
        // command ends the kernel just as the token does.
        auto got = co_await async::select(in.token, in.commands);
        if (got.index() == 0) co_return;
        auto& command = std::get<1>(got);
        if (!command) co_return;
        {
          // The name is recorded before the kernel acts on the command, so the one that ends it is
          // in the list too. The inner block gives the lock back before the kernel throws,
          // publishes or waits again.
          std::lock_guard lock(*mu);
          seen->emplace_back(command->name());
        }
        if (end == KernelEnd::throws_on_initialize && command->declaration_index() == core::command_index::initialize)
          throw std::runtime_error("kernel fault");
        // The end is announced with Stopped only here. never_stops takes the shutdown command like
        // any other and goes on until its token is cancelled.
        if (end == KernelEnd::stops && command->declaration_index() == core::command_index::shutdown) {
          in.events.publish(core::events::Stopped{});
          co_return;
        }
      }
    };
    return core::start(io.get_executor(), nullptr, std::nullopt, capacity, 64, std::move(options));
  }
  // Binds a real socket, runs serve_core on the context and hands its result to the test thread
  // through a promise. It returns only when serve_core has, so a test that stops it by signal
  // needs a second thread.
  base::Result<void, DaemonError> serve(core::CoreHandle handle, MainTaskSeams seams) {
    auto endpoint = local_ipc::bind_socket(io.get_executor(), run, ::geteuid(), true);
    EXPECT_TRUE(endpoint);
    auto promise = std::make_shared<std::promise<base::Result<void, DaemonError>>>();
    auto future = promise->get_future();
    auto body = [](local_ipc::LocalIpcEndpoint e, fs::path r, core::CoreHandle h, async::CancelToken s,
                   asio::any_io_executor b, MainTaskSeams m, std::shared_ptr<std::promise<base::Result<void, DaemonError>>> p)
        -> asio::awaitable<void> {
      p->set_value(co_await serve_core(std::move(e), std::move(r), std::move(h), std::move(s), b, std::move(m)));
    };
    (void)async::spawn(io, body(std::move(*endpoint), run, std::move(handle), signal, blocking.get_executor(), std::move(seams), promise));
    return future.get();
  }
  std::vector<std::string> commands() {
    std::lock_guard lock(*mu);
    return *seen;
  }
  // Fixed answers in place of the real machine and battery, and a stop wait of 300 ms so that a
  // kernel that never stops does not hold up the test.
  MainTaskSeams quiet() {
    MainTaskSeams m;
    m.describe_machine = [] {
      machine::MachineIdentity id;
      id.label = "test machine";
      return std::optional(id);
    };
    m.read_battery = [] { return std::optional<BatteryState>(); };
    m.stop_wait = 300ms;
    return m;
  }
};

TEST_F(MainTaskTest, ASignalStopsInOrderAndEmptySeamsStartNothing) {
  auto m = quiet();
  std::atomic<int> mirror_calls{0};
  m.mirror_socket = [&](const fs::path&, uid_t, const fs::path&, MirrorOperations) -> base::Result<MirrorParts, std::string> {
    ++mirror_calls;
    return base::unexpected(std::string("no"));
  };
  std::optional<std::string> home;
  if (auto* h = std::getenv("HOME")) home = h;
  ::setenv("HOME", "relative", 1);
  std::thread stopper([this] {
    std::this_thread::sleep_for(300ms);
    signal.cancel();
  });
  auto r = serve(start_core(KernelEnd::stops), m);
  stopper.join();
  if (home) ::setenv("HOME", home->c_str(), 1);
  EXPECT_TRUE(r) << r.error().text();
  auto names = commands();
  // Stops the test before begin() + 3 could pass the end of a short list. Three commands have a
  // fixed place at the start and shutdown is last; what comes between is left open.
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3),
            (std::vector<std::string>{"initialize", "set_device_defaults", "set_device_power"}));
  EXPECT_EQ(names.back(), "shutdown");
  EXPECT_EQ(mirror_calls.load(), 0);  // no absolute HOME, no mirror socket
  EXPECT_FALSE(fs::exists(run / "korvane/core.sock"));
}

TEST_F(MainTaskTest, EndingsAndTheirResults) {
  {
    // The kernel takes the shutdown command and goes on, so the 300 ms of stop_wait run out: the
    // result is core_stop_failed, and the handle's shutdown token ends up cancelled.
    auto handle = start_core(KernelEnd::never_stops);
    std::thread stopper([this] {
      std::this_thread::sleep_for(200ms);
      signal.cancel();
    });
    auto r = serve(handle, quiet());
    stopper.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, DaemonError::Kind::core_stop_failed);
    EXPECT_TRUE(handle.shutdown.is_cancelled());
  }
  // A cancelled token stays cancelled, and the next serve() would stop for it instead of meeting
  // the kernel's fault.
  signal = async::CancelToken();
  {
    auto r = serve(start_core(KernelEnd::throws_on_initialize), quiet());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "encrypted core ended unexpectedly (Panicked); exiting so it is restarted");
    EXPECT_EQ(r.error().exit_status(), 70);
  }
  {
    // A queue of one that nobody reads: initialize fits, set_device_defaults does not.
    auto handle = start_core(KernelEnd::never_reads, 1);
    auto r = serve(handle, quiet());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "core command rejected: Backpressure");
    // This kernel waits for its token and nothing else, so the test has to cancel it to let it
    // end.
    handle.shutdown.cancel();
  }
}

// --- the run ----------------------------------------------------------------------------------

// A vault that holds its answer to the key's lookup until the test releases it, as the Secret
// Service does while a provider's dialog is open.
struct WaitingVault final : vault::PlatformVault {
  base::Result<vault::KeyState, vault::VaultError> probe_key(std::string_view id) override {
    return memory.probe_key(id);
  }
  base::Result<base::SecretBytes, vault::VaultError> load_key(std::string_view id) override {
    return memory.load_key(id);
  }
  // Reports its entry before it blocks, so a test that waits on `entered` knows the opening is
  // under way. call_once is needed because a promise throws when it is set a second time. After
  // release() later calls pass straight through, as the shared future stays ready.
  base::Result<base::SecretBytes, vault::VaultError> load_or_create_key(std::string_view id, bool may_create) override {
    std::call_once(entering, [this] { entered_promise.set_value(); });
    released.wait();
    return memory.load_or_create_key(id, may_create);
  }
  base::Result<void, vault::VaultError> erase_key(std::string_view id) override { return memory.erase_key(id); }
  // Not held back by the wait: this has to answer while another thread sits in
  // load_or_create_key().
  bool asking_user() const override { return memory.asking_user(); }
  void release() {
    std::call_once(releasing, [this] { release_promise.set_value(); });
  }

  vault::MemoryVault memory;
  std::once_flag entering, releasing;
  // The initializers below take the futures from these promises, so the promises have to be
  // declared first.
  std::promise<void> entered_promise, release_promise;
  std::shared_future<void> entered = entered_promise.get_future().share();
  std::shared_future<void> released = release_promise.get_future().share();
};

// A kernel that becomes ready on initialize and stops on shutdown.
asio::awaitable<void> ready_kernel(core::KernelInputs in) {
  for (;;) {
    auto got = co_await async::select(in.token, in.commands);
    if (got.index() == 0) co_return;
    auto& command = std::get<1>(got);
    if (!command) co_return;
    if (command->declaration_index() == core::command_index::initialize)
      in.events.publish(core::events::LifecycleChanged{LifecycleState::ready});
    if (command->declaration_index() == core::command_index::shutdown) {
      in.events.publish(core::events::Stopped{});
      co_return;
    }
  }
}

std::string text(const base::Bytes& b) { return std::string(b.begin(), b.end()); }

struct RunTest : ::testing::Test {
  TempDir dir;
  fs::path socket = dir.path / "run/korvane/core.sock";
  fs::path data = dir.path / "data/korvane";
  std::optional<std::string> saved_runtime, saved_data;
  asio::io_context io;
  asio::thread_pool blocking{2};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread runner{[this] { io.run(); }};
  // The tests send SIGTERM to their own process, which by default would end the test program; here
  // it has to end the run.
  Signals signals{io};
  std::shared_ptr<WaitingVault> vault = std::make_shared<WaitingVault>();
  std::future<base::Result<void, DaemonError>> result;

  void SetUp() override {
    if (auto* r = std::getenv("XDG_RUNTIME_DIR")) saved_runtime = r;
    if (auto* d = std::getenv("XDG_DATA_HOME")) saved_data = d;
    fs::create_directory(dir.path / "run");
    ::chmod((dir.path / "run").c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", (dir.path / "run").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir.path / "data").c_str(), 1);
  }
  // The vault is released first, because the opening may still be blocked in it and
  // blocking.join() waits for outstanding work. A run still going after 10 s gets a stop through
  // fire(). The environment is put back last, when the threads that could read it have ended.
  void TearDown() override {
    vault->release();
    if (result.valid()) {
      if (result.wait_for(10s) != std::future_status::ready) signals.fire();
      (void)result.get();
    }
    work.reset();
    io.stop();
    runner.join();
    blocking.join();
    restore("XDG_RUNTIME_DIR", saved_runtime);
    restore("XDG_DATA_HOME", saved_data);
  }
  static void restore(const char* name, const std::optional<std::string>& v) {
    if (v) ::setenv(name, v->c_str(), 1);
    else ::unsetenv(name);
  }
  // The run on a thread of its own, as the program's main thread runs it, up to the vault's wait.
  void start(std::chrono::milliseconds grace = kStartGrace) {
    RunOptions options;
    options.start_grace = grace;
    options.vault = vault;
    options.core.kernel = ready_kernel;
    options.core.services = services::recording_factory(nullptr);
    options.hosts = HostSeams{};
    options.main = MainTaskSeams{};
    options.main.describe_machine = [] { return std::optional<machine::MachineIdentity>(); };
    options.main.read_battery = [] { return std::optional<BatteryState>(); };
    options.main.stop_wait = 300ms;
    result = std::async(std::launch::async, [this, options = std::move(options)]() mutable {
      return run(io, blocking.get_executor(), signals, std::move(options));
    });
    // From here on the opening is blocked until the vault is released, which gives every test the
    // same starting point.
    ASSERT_EQ(vault->entered.wait_for(10s), std::future_status::ready);
  }
  // The greeting's answer on a new connection, repeated until it is `state` or 10 s have passed.
  std::string greet_until(const std::string& state) {
    std::string last;
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(50ms)) {
      // A new connection for each try, since a limited session ends with the opening. The pause
      // sits in the loop's step, so `continue` after a failed connect waits as well.
      RawClient c(socket);
      if (!c.ok) continue;
      auto r = c.call(local_ipc::operation::hello, "");
      if (r.error == LocalIpcResponseError::ok) last = text(r.payload);
      if (last == state) break;
    }
    return last;
  }
};

TEST_F(RunTest, AClientThatConnectsDuringTheGraceIsServedInFullWithoutALimitedAnswer) {
  start(60s);
  // The read limit of 30 s is shorter than the grace of 60 s, so an answer that arrives in time
  // can't be owed to the end of the grace.
  RawClient c(socket, 30);
  ASSERT_TRUE(c.ok);
  c.send(local_ipc::operation::hello, "");
  // Not taken while the store opens: the greeting waits, then meets the core.
  vault->release();
  auto f = c.read();
  ASSERT_TRUE(f);
  auto* r = std::get_if<local_ipc::LocalIpcResponse>(&*f);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error, LocalIpcResponseError::ok);
  EXPECT_EQ(text(r->payload), "\"ready\"");
  EXPECT_EQ(c.call(local_ipc::operation::list_groups, "", 2).error, LocalIpcResponseError::ok);
  ::kill(::getpid(), SIGTERM);
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  auto ended = result.get();
  EXPECT_TRUE(ended) << ended.error().text();
}

TEST_F(RunTest, AfterTheGraceTheEndpointTellsWhatTheOpeningWaitsOnThenServesReady) {
  constexpr auto grace = 500ms;
  // Taken before the start, so the measured time includes the whole grace and can't come out
  // shorter.
  auto before = std::chrono::steady_clock::now();
  start(grace);
  RawClient c(socket, 30);
  ASSERT_TRUE(c.ok);
  auto r = c.call(local_ipc::operation::hello, "");
  EXPECT_GE(std::chrono::steady_clock::now() - before, grace);
  EXPECT_EQ(r.error, LocalIpcResponseError::ok);
  EXPECT_EQ(text(r.payload), "\"starting\"");
  // Only the limited requests are served meanwhile.
  EXPECT_EQ(c.call(local_ipc::operation::list_groups, "", 2).error, LocalIpcResponseError::invalid_state);
  EXPECT_EQ(c.call(local_ipc::operation::recover_core, "", 3).error, LocalIpcResponseError::invalid_state);
  // Each greeting reads whether the vault waits on the user now.
  const std::pair<bool, const char*> turns[] = {{true, "\"vault_locked\""}, {false, "\"starting\""}};
  uint8_t id = 4;
  for (auto [asking, state] : turns) {
    // Changes the vault while the opening is still blocked in it; the same connection sees the
    // state go to locked and back.
    vault->memory.set_asking_user(asking);
    auto again = c.call(local_ipc::operation::hello, "", id++);
    EXPECT_EQ(text(again.payload), state) << asking;
  }
  vault->release();
  // The limited connection ends with the opening; a new one meets the core.
  EXPECT_FALSE(c.read());
  EXPECT_EQ(greet_until("\"ready\""), "\"ready\"");
  ::kill(::getpid(), SIGTERM);
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  auto ended = result.get();
  EXPECT_TRUE(ended) << ended.error().text();
  EXPECT_FALSE(fs::exists(socket));
}

TEST_F(RunTest, AVaultThatWaitsOnADialogEndsTheGraceAndASignalStillEndsTheRun) {
  // Set before the start, so the opening meets a vault that is already asking. With a grace of 60
  // s and a read limit of 30 s, the answer can only come because the dialog cut the grace short.
  vault->memory.set_asking_user(true);
  start(60s);
  RawClient c(socket, 30);
  ASSERT_TRUE(c.ok);
  auto r = c.call(local_ipc::operation::hello, "");
  EXPECT_EQ(r.error, LocalIpcResponseError::ok);
  EXPECT_EQ(text(r.payload), "\"vault_locked\"");
  ::kill(::getpid(), SIGTERM);
  // The vault is released only in TearDown(), so 2 s are enough only if the run leaves the blocked
  // opening behind.
  ASSERT_EQ(result.wait_for(2s), std::future_status::ready) << "the run waited for the vault";
  auto ended = result.get();
  EXPECT_TRUE(ended) << ended.error().text();
  EXPECT_FALSE(fs::exists(socket));
}

TEST_F(RunTest, ASignalWhileTheVaultWaitsEndsTheRunAndTheLockWaitsForTheVault) {
  start();
  ::kill(::getpid(), SIGTERM);
  ASSERT_EQ(result.wait_for(2s), std::future_status::ready) << "the run waited for the vault";
  auto r = result.get();
  EXPECT_TRUE(r) << r.error().text();
  EXPECT_FALSE(fs::exists(socket));
  // The opening still under way keeps the store's lock: no second daemon opens the store beside it.
  auto second = core_lock(data, ::geteuid());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), CoreOwnershipError::already_owned);
  vault->release();
  bool freed = false;
  // The lock goes some time after the release, so it is tried every 20 ms for up to 5 s. A try
  // that succeeds gives the lock back at once, as only has_value() of the temporary is kept.
  for (auto end = std::chrono::steady_clock::now() + 5s; !freed && std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(20ms))
    freed = core_lock(data, ::geteuid()).has_value();
  EXPECT_TRUE(freed);
}

}  // namespace
}  // namespace korvane::daemon
