#include "bridge_core.hpp"

#include "calls.hpp"

#include "convert.hpp"
#include "pool.hpp"
#include "probe.hpp"
#include "setup.hpp"
#include "table.hpp"

#include <korvane/core/start.hpp>
#include <korvane/daemon/command_json.hpp>
#include <korvane/daemon/errors.hpp>
#include <korvane/daemon/store_open.hpp>
#include <korvane/kernel/components.hpp>
#include <korvane/kernel/kernel.hpp>
#include <korvane/vault/vault.hpp>
#include <korvane/protocol/device_id.hpp>

#include <async/cancel.hpp>
#include <async/select.hpp>
#include <async/task.hpp>

#include <base/random.hpp>
#include <base/text.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <thread>

#include <pthread.h>
#include <unistd.h>

namespace korvane::bridge {

namespace ev = core::events;
using core::CoreCommand;

// ---- runtime ----

Runtime::Runtime(size_t threads, int concurrency_hint) : io_(concurrency_hint), work_(io_.get_executor()) {
  for (size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      pthread_setname_np(pthread_self(), "korvane-bridge");
      mark_async_thread();
      io_.run();
    });
  }
}

void Runtime::shutdown() noexcept {
  if (threads_.empty()) return;
  work_.reset();
  io_.stop();
  const auto self = std::this_thread::get_id();
  for (auto& t : threads_) {
    try {
      if (!t.joinable()) continue;
      if (t.get_id() == self) t.detach();
      else t.join();
    } catch (...) {
      // A thread that cannot be joined is let go rather than ending the process.
      try {
        if (t.joinable()) t.detach();
      } catch (...) {
      }
    }
  }
  threads_.clear();
}

// ---- core object ----

namespace {

// Runs one step of a teardown; a failure of that step does not stop the ones after it.
template <class F>
void contained(F&& step) noexcept {
  try {
    step();
  } catch (...) {
  }
}

// Sets the latch when the kernel task has ended, however it ended.
asio::awaitable<void> await_kernel_exit(async::watch::Receiver<std::optional<bool>> exit, std::shared_ptr<Latch> done) {
  struct SetOnExit {
    std::shared_ptr<Latch> latch;
    ~SetOnExit() { latch->set(); }
  } on_exit{std::move(done)};
  while (!exit.get()) {
    if (!co_await exit.changed()) break;
  }
}

constexpr auto kPumpWait = std::chrono::seconds(2);
constexpr auto kKernelWait = std::chrono::seconds(5);

}  // namespace

std::shared_ptr<BridgeCore> BridgeCore::create_runtime(core::StartOptions options) {
  std::shared_ptr<BridgeCore> c(new BridgeCore, free_core);
  c->runtime_ = std::make_unique<Runtime>(2);
  c->core_ = core::start_core(c->runtime_->executor(), nullptr, std::nullopt, 128, 512, std::move(options));
  c->watch_kernel();
  return c;
}

base::Result<std::shared_ptr<BridgeCore>, std::string> BridgeCore::create_runtime() {
  const std::string prefix = "runtime initialization: ";
  auto dirs = daemon::runtime_dirs();
  if (!dirs) {
    daemon::DaemonError e = daemon::DaemonError::of(daemon::DaemonError::Kind::paths_unavailable);
    e.paths = dirs.error();
    return base::unexpected(prefix + e.text());
  }
  // One core per data folder: the daemon's lock, held for as long as this object.
  auto lock = daemon::core_lock(dirs->data_directory, ::geteuid());
  if (!lock) {
    daemon::DaemonError e = daemon::DaemonError::of(daemon::DaemonError::Kind::ownership_unavailable);
    e.ownership = lock.error();
    return base::unexpected(prefix + e.text());
  }
  auto vault = std::make_shared<vault::SecretServiceVault>();
  auto opened = daemon::open_core_store(dirs->data_directory, *vault);
  if (!opened) {
    daemon::DaemonError e = daemon::DaemonError::of(daemon::DaemonError::Kind::core_unavailable);
    e.storage = opened.error();
    return base::unexpected(prefix + e.text());
  }
  std::shared_ptr<BridgeCore> c(new BridgeCore, free_core);
  // One thread, as in the daemon: the peer transport's network node and the tasks around it are
  // written for a single-threaded context.
  c->runtime_ = std::make_unique<Runtime>(1);
  auto built = kernel::components(*opened, daemon::kernel_options(c->runtime_->context()));
  core::StartOptions start;
  start.kernel = kernel::make_kernel(std::move(built.ports));
  start.services = std::move(built.services);
  // No panic-marker path and no vault: a panic here stops the store and reports panicked.
  c->core_ = core::start_core(c->runtime_->executor(), kernel::runtime_storage(std::move(*opened)), std::nullopt,
                              128, 512, std::move(start));
  c->lock_.emplace(std::move(*lock));
  c->watch_kernel();
  return c;
}

void BridgeCore::watch_kernel() {
  kernel_done_ = std::make_shared<Latch>();
  async::spawn(executor(), await_kernel_exit(core_->kernel_exit, kernel_done_));
}

base::Result<std::shared_ptr<BridgeCore>, std::string> BridgeCore::connect_daemon(DaemonOptions options) {
  std::shared_ptr<BridgeCore> c(new BridgeCore, free_core);
  // The daemon client's tasks (connection, intake, pump) never block, so each hand-over stays on
  // the running thread instead of waking the other one at every step: a call's answer reaches
  // the UI sooner. Both threads still run the context, which stays fully locked.
  c->runtime_ = std::make_unique<Runtime>(2, 1);
  auto [tx, rx] = async::broadcast::channel<CoreEvent>(512);
  (void)rx;  // no receiver until the UI starts its event stream
  auto client = DaemonClient::start(c->runtime_->executor(), tx, std::move(options));
  if (!client) return base::unexpected(client.error());
  c->daemon_ = std::move(*client);
  c->own_events_ = std::move(tx);
  return c;
}

void BridgeCore::halt() noexcept {
  contained([&] {
    std::optional<async::CancelToken> probe;
    {
      std::lock_guard lock(probe_mu_);
      probe = std::exchange(probe_stop_, std::nullopt);
    }
    if (probe) probe->cancel();
  });
  contained([&] {
    std::optional<async::CancelToken> stream;
    {
      std::lock_guard lock(stream_mu_);
      stream = std::exchange(stream_stop_, std::nullopt);
    }
    if (stream) stream->cancel();
  });
  contained([&] {
    if (core_) core_->shutdown.cancel();
  });
  contained([&] {
    if (daemon_) daemon_->close_for_release();
  });
  // The kernel stops its services and the store on the core token; the pump ends the stream
  // itself. Both get their chance before the runtime goes.
  contained([&] {
    if (kernel_done_) kernel_done_->wait_for(kKernelWait);
  });
  contained([&] {
    if (pump_done_) pump_done_->wait_for(kPumpWait);
  });
  if (runtime_) runtime_->shutdown();
}

BridgeCore::~BridgeCore() {
  halt();
  // The tasks go with the runtime, the store's last holders among them (its thread is joined
  // then); the data folder's lock only after that.
  contained([&] { core_.reset(); });
  contained([&] { runtime_.reset(); });
  contained([&] { own_events_.reset(); });
  contained([&] { daemon_.reset(); });
  contained([&] { lock_.reset(); });
}

void free_core(BridgeCore* core) noexcept {
  if (!core) return;
  if (on_async_thread()) {
    try {
      queue_job([core] { delete core; });
      return;
    } catch (...) {
    }
    try {
      std::thread([core] { delete core; }).detach();
      return;
    } catch (...) {
    }
    return;  // nowhere to run the teardown: the object stays for the rest of the process
  }
  delete core;
}

void halt_live_cores() noexcept {
  // A process that exits from a runtime thread cannot stop that runtime: its cores stay as they
  // are, as they would without this handler.
  if (on_async_thread()) return;
  contained([] {
    for (const CellRef& cell : handle_pool::cells())
      if (cell && cell->core) cell->core->halt();
  });
}

base::Result<void, std::string> BridgeCore::stop_probe() {
  std::optional<async::CancelToken> token;
  {
    std::lock_guard lock(probe_mu_);
    token = std::exchange(probe_stop_, std::nullopt);
  }
  if (token) token->cancel();
  return {};
}

base::Result<void, std::string> BridgeCore::start_probe(uint32_t total, uint32_t queue_capacity, bool non_blocking,
                                                        uint32_t delay, StreamHandle stream) {
  ProbeParams p{total, queue_capacity, non_blocking, delay};
  if (auto bad = check_probe_params(p)) return base::unexpected(*bad);
  async::CancelToken token;
  std::optional<async::CancelToken> previous;
  {
    std::lock_guard lock(probe_mu_);
    previous = std::exchange(probe_stop_, token);
  }
  if (previous) previous->cancel();
  probes_->fetch_add(1);
  start_probe_run(executor(), std::move(stream), token, probes_, p);
  return {};
}

base::Result<void, std::string> BridgeCore::start_event_stream(StreamHandle stream) {
  async::CancelToken token;
  std::lock_guard lock(stream_mu_);
  if (stream_stop_) return base::unexpected(std::string("core event stream is already active"));
  std::optional<async::broadcast::Receiver<CoreEvent>> rx;
  if (core_) {
    rx.emplace(core::subscribe(*core_));
    auto sent = core::send_command(*core_, CoreCommand(core::cmd::Initialize{}));
    if (!sent) return base::unexpected("core initialization: " + std::string(core::error_text(sent.error())));
  } else {
    rx.emplace(own_events_->subscribe());
    if (!daemon_->connected()) {
      own_events_->send(ev::LifecycleChanged{core::LifecycleState::starting});
    } else {
      auto slot = daemon_->request(local_ipc::operation::hello);
      if (!slot) return base::unexpected("core initialization: " + std::string(core::error_text(slot.error())));
      daemon_->publish_lifecycle(std::move(*slot));
    }
  }
  stream_stop_ = token;
  pump_done_ = std::make_shared<Latch>();
  async::spawn(executor(), forward_core_events(std::move(*rx), std::move(stream), token, pump_done_));
  return {};
}

base::Result<OpenTerminal, std::string> BridgeCore::terminal_session() {
  std::lock_guard lock(terminal_->mu);
  if (!terminal_->session) return base::unexpected(std::string("no terminal session is open"));
  return *terminal_->session;
}

asio::awaitable<void> forward_core_events(async::broadcast::Receiver<CoreEvent> events, StreamHandle stream,
                                          async::CancelToken token, std::shared_ptr<Latch> done) {
  struct SetOnExit {
    std::shared_ptr<Latch> latch;
    ~SetOnExit() {
      if (latch) latch->set();
    }
  } on_exit{std::move(done)};
  for (;;) {
    auto r = co_await async::select_fair(token, events);
    if (r.index() == 0) break;
    auto& item = std::get<1>(r);
    if (!item) {
      if (item.error().kind != async::broadcast::RecvErrorKind::Lagged) break;
      uint64_t missed = item.error().missed;
      BridgeEvent skipped = simple_event(BridgeEventKind::EventsSkipped, {},
                                         missed > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(missed));
      Writer w(kActionSuccess);
      encode_bridge_event(skipped, w);
      if (post_item(stream, std::move(w))) break;
      continue;
    }
    BridgeEvent b = to_bridge_event(*item);
    bool stopped = b.kind == BridgeEventKind::Stopped;
    Writer w(kActionSuccess);
    encode_bridge_event(b, w);
    if (post_item(stream, std::move(w)) || stopped) break;
  }
  stream.reset();
}

// ---- operations ----

namespace {

Writer rendered(const std::string& prefix, CoreErrorCode code) {
  return encode_error(prefix + std::string(core::error_text(code)));
}

// The core command of one outgoing object, read as the daemon reads it.
std::optional<CoreCommand> command_of(const nlohmann::json& object) {
  auto cmd = daemon::read_command(object.dump());
  if (cmd) return std::move(*cmd);
  // The reader refuses a nil pairing session id, which the pairing calls accept and pass on (a
  // daemon refuses it in its turn, as an error event): read it with another id, then clear it.
  static const std::string nil = "00000000-0000-0000-0000-000000000000";
  auto name = object.value("command", std::string());
  if ((name != "decide_pairing" && name != "cancel_pairing") || object.value("session_id", std::string()) != nil)
    return std::nullopt;
  nlohmann::json other = object;
  other["session_id"] = "00000000-0000-0000-0000-000000000001";
  auto read = daemon::read_command(other.dump());
  if (!read) return std::nullopt;
  if (auto* d = std::get_if<core::cmd::DecidePairing>(&read->kind)) d->session_id = {};
  if (auto* c = std::get_if<core::cmd::CancelPairing>(&read->kind)) c->session_id = {};
  return std::move(*read);
}

// Sends a call's commands in order, in either mode; the first one not taken ends the call with
// its prefix and the kind.
Writer send_plan(BridgeCore& core, const Plan& plan) {
  for (const Outgoing& out : plan.sends) {
    if (core.in_process()) {
      auto cmd = command_of(out.command);
      if (!cmd) return rendered(plan.prefix, CoreErrorCode::internal);
      auto r = core::send_command(*core.core(), std::move(*cmd));
      if (!r) return rendered(plan.prefix, r.error());
      continue;
    }
    if (out.wire == 0) return plan.unsent.empty() ? encode_success() : encode_error(plan.unsent);
    auto op = local_ipc::operation_from_wire(out.wire);
    if (!op) return rendered(plan.prefix, CoreErrorCode::internal);
    if (out.bare) {
      auto slot = core.daemon()->request(*op);
      if (!slot) return rendered(plan.prefix, slot.error());
      core.daemon()->read_response(std::move(*slot));
      continue;
    }
    auto cmd = command_of(out.command);
    if (!cmd) return rendered(plan.prefix, CoreErrorCode::internal);
    auto r = core.daemon()->send_command(*op, *cmd);
    if (!r) return rendered(plan.prefix, r.error());
  }
  if (plan.value.empty()) return encode_success();
  Writer w(kActionSuccess);
  w.text(plan.value);
  return w;
}

Writer unit(base::Result<void, std::string> r) { return r ? encode_success() : encode_error(r.error()); }

// The bytes an enrolment signs: the label, each device id's canonical text behind its length
// (16 bits, big-endian), then the key.
Writer statement(const Job& job, std::string_view label) {
  const Bytes& key = job.bytes(2);
  if (key.size() != 91) return encode_error("invalid key");
  auto a = protocol::parse_device_id(job.text(0));
  if (!a) return encode_error("hotspot: invalid_input");
  auto b = protocol::parse_device_id(job.text(1));
  if (!b) return encode_error("hotspot: invalid_input");
  Bytes out(label.begin(), label.end());
  for (const auto& id : {*a, *b}) {
    std::string text = protocol::device_id_text(id);
    out.push_back(static_cast<uint8_t>(text.size() >> 8));
    out.push_back(static_cast<uint8_t>(text.size() & 0xff));
    out.insert(out.end(), text.begin(), text.end());
  }
  out.insert(out.end(), key.begin(), key.end());
  Writer w(kActionSuccess);
  w.bytes(out.data(), out.size());
  return w;
}

Writer core_result(base::Result<std::shared_ptr<BridgeCore>, std::string> r) {
  if (!r) return encode_error(r.error());
  uint64_t handle = handle_pool::register_cell(std::make_shared<ObjectCell>(std::move(*r)));
  // Exit handlers run in the reverse order of their registration: registered after this core has
  // started, the halt runs before the objects that came up with it are destroyed.
  (void)std::atexit(halt_live_cores);
  Writer w(kActionSuccess);
  w.u64(handle);
  w.i32(static_cast<int32_t>(core_object_size()));
  return w;
}

// ---- terminal ----

// The reply of a write or resize that waits on the runtime. A task dropped with its runtime
// still answers: the session is gone with it.
struct TerminalReply {
  int64_t port;
  bool done = false;
  void send(Writer w) {
    done = true;
    post(port, std::move(w));
  }
  ~TerminalReply() {
    if (!done) post(port, encode_error("terminal: closed"));
  }
};

// Waits for room in the session's input queue, or for the session's end, and answers.
asio::awaitable<void> finish_input(async::mpsc::Sender<terminal::TerminalInput> input, async::CancelToken token,
                                   std::optional<Bytes> data, uint16_t cols, uint16_t rows, int64_t port) {
  TerminalReply reply{port};
  std::optional<base::Result<base::Result<void, terminal::TerminalError>, async::CancelError>> r;
  if (data) {
    auto op = terminal::write_input(std::move(input), std::move(*data));
    r.emplace(co_await async::with_cancel(token, std::move(op)));
  } else {
    auto op = terminal::resize(std::move(input), cols, rows);
    r.emplace(co_await async::with_cancel(token, std::move(op)));
  }
  if (!*r) reply.send(encode_error("terminal: closed"));
  else if (!**r) reply.send(encode_error("terminal: " + std::string(terminal::error_text((**r).error()))));
  else reply.send(encode_success());
}

// Write and resize: the worker hands the wait to a task on the runtime and returns at once, so
// that a session whose remote stops reading holds no worker; the task posts the reply.
Writer queue_terminal_input(BridgeCore& core, Job& job) {
  auto s = core.terminal_session();
  if (!s) return encode_error(s.error());
  if (!s->requests) return encode_error("terminal: closed");
  std::optional<Bytes> data;
  uint16_t cols = 0, rows = 0;
  if (job.row->id == 112) data = job.bytes(0);
  else cols = static_cast<uint16_t>(job.number(0)), rows = static_cast<uint16_t>(job.number(1));
  job.deferred = true;
  async::spawn(core.executor(), finish_input(std::move(*s->requests), s->token, std::move(data), cols, rows, job.port));
  return encode_success();
}

Writer open_terminal(BridgeCore& core, Job& job) {
  StreamHandle stream = job.stream(7);
  job.args.resize(7);
  asio::error_code ec;
  asio::ip::address address = asio::ip::make_address_v4(job.text(0), ec);
  if (ec) {
    ec.clear();
    address = asio::ip::make_address_v6(job.text(0), ec);
  }
  if (ec) return encode_error("terminal destination is invalid");
  terminal::TerminalParams params;
  params.address = address;
  params.port = static_cast<uint16_t>(job.number(1));
  params.user = job.text(2);
  params.cols = static_cast<uint16_t>(job.number(3));
  params.rows = static_cast<uint16_t>(job.number(4));
  params.command = std::get<std::optional<std::string>>(job.args[5]);
  params.expected_fingerprint = std::get<std::optional<std::string>>(job.args[6]);
  auto slot = core.terminal();
  static std::atomic<uint64_t> next_session{1};
  uint64_t id = 0;
  std::optional<async::mpsc::Receiver<terminal::TerminalEvent>> events;
  {
    std::lock_guard lock(slot->mu);
    if (slot->session) return encode_error("a terminal session is already open");
    auto handle = terminal::open_terminal_session(core.executor(), std::move(params), kTerminalEventQueue, 64);
    if (!handle) return encode_error("terminal: " + std::string(terminal::error_text(handle.error())));
    id = next_session++;
    slot->session = OpenTerminal{id, std::move(handle->input), handle->cancel};
    events.emplace(std::move(handle->events));
  }
  start_terminal_forwarding(core.executor(), std::move(*events), std::move(stream), slot, id);
  return encode_success();
}

// Takes the session out of the slot and ends it; success also when none was open.
Writer close_terminal(BridgeCore& core) {
  std::optional<OpenTerminal> session;
  {
    std::lock_guard lock(core.terminal()->mu);
    session = std::exchange(core.terminal()->session, std::nullopt);
  }
  if (session) session->token.cancel();
  return encode_success();
}

}  // namespace

size_t core_object_size() { return sizeof(ObjectCell) + sizeof(BridgeCore); }

uint32_t active_probes(BridgeCore& core) { return core.active_probes(); }

Writer run_operation(Job& job) {
  const Row& row = *job.row;
  if (job.cell && on_async_thread()) throw WirePanic("a core operation must not run on a runtime thread");
  switch (row.id) {
    case 15: return core_result(BridgeCore::connect_daemon());
    case 18: {
      try {
        return core_result(BridgeCore::create_runtime());
      } catch (const std::exception& e) {
        return encode_error(std::string("runtime initialization: ") + e.what());
      }
    }
    case 113: return statement(job, "korvane/coding-enrol/v1");
    case 116: return statement(job, "korvane/unlock-enrol/v1");
    case 114: init_app(); return encode_success();
    default: break;
  }
  BridgeCore& core = *job.cell->core;
  switch (row.id) {
    case 9: return unit(core.stop_probe());
    case 12: return close_terminal(core);
    case 67: return open_terminal(core, job);
    case 81:
    case 112: return queue_terminal_input(core, job);
    case 87: {  // set_app_foreground
      bool fg = job.flag(0);
      if (core.in_process()) {
        auto r = core::send_command(*core.core(), CoreCommand(core::cmd::SetAppForeground{fg}));
        return r ? encode_success() : rendered("app visibility: ", r.error());
      }
      core.daemon()->store_foreground(fg);
      auto r = core.daemon()->send_command(local_ipc::operation::set_app_foreground,
                                           CoreCommand(core::cmd::SetAppForeground{fg}));
      if (!r && r.error() != CoreErrorCode::not_initialized) return rendered("app visibility: ", r.error());
      return encode_success();
    }
    case 97: {  // shutdown
      auto stopped = core.stop_probe();
      if (!stopped) return encode_error(stopped.error());
      base::Result<void, CoreErrorCode> r;
      if (core.in_process()) r = core::send_command(*core.core(), CoreCommand(core::cmd::Shutdown{}));
      else r = core.daemon()->shutdown();
      if (r) return encode_success();
      std::string name(core::error_text(r.error()));
      // The CamelCase form of the kind: "not_initialized" -> "NotInitialized".
      std::string camel;
      bool up = true;
      for (char c : name) {
        if (c == '_') {
          up = true;
          continue;
        }
        camel += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        up = false;
      }
      return encode_error("core shutdown: " + camel);
    }
    case 98: {
      StreamHandle stream = job.stream(0);
      job.args.clear();  // on failure the stream ends at once
      return unit(core.start_event_stream(std::move(stream)));
    }
    case 100: {
      StreamHandle stream = job.stream(4);
      job.args.resize(4);
      return unit(core.start_probe(static_cast<uint32_t>(job.number(0)), static_cast<uint32_t>(job.number(1)),
                                   job.flag(2), static_cast<uint32_t>(job.number(3)), std::move(stream)));
    }
    default: break;
  }
  if (row.id == 72) {  // the recovery reset: a request of the daemon's, without a body
    if (core.in_process()) return rendered(std::string(row.prefix), CoreErrorCode::feature_unavailable);
    auto slot = core.daemon()->request(local_ipc::operation::recover_core);
    if (!slot) return rendered(std::string(row.prefix), slot.error());
    core.daemon()->read_response(std::move(*slot));
    return encode_success();
  }
  if (row.command.empty()) throw WirePanic("call without an operation: " + std::to_string(row.id));
  Plan plan = plan_call(job);
  if (plan.refusal) return encode_error(*plan.refusal);
  return send_plan(core, plan);
}

}  // namespace korvane::bridge
