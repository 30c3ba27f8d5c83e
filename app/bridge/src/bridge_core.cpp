#include "bridge_core.hpp"

#include "convert.hpp"
#include "pool.hpp"
#include "probe.hpp"
#include "setup.hpp"
#include "table.hpp"

#include <korvane/daemon/command_json.hpp>
#include <korvane/protocol/device_id.hpp>

#include <async/select.hpp>
#include <async/task.hpp>

#include <base/random.hpp>
#include <base/text.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

namespace korvane::bridge {

namespace ev = core::events;
using core::CoreCommand;

// ---- runtime ----

Runtime::Runtime(size_t threads, int concurrency_hint) : io_(concurrency_hint), work_(io_.get_executor()) {
  for (size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      mark_async_thread();
      io_.run();
    });
  }
}

void Runtime::shutdown() {
  if (threads_.empty()) return;
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

// ---- core object ----

std::shared_ptr<BridgeCore> BridgeCore::create_runtime(core::StartOptions options) {
  std::shared_ptr<BridgeCore> c(new BridgeCore);
  c->runtime_ = std::make_unique<Runtime>(2);
  c->core_ = core::start(c->runtime_->executor(), nullptr, std::nullopt, 128, 512, std::move(options));
  return c;
}

base::Result<std::shared_ptr<BridgeCore>, std::string> BridgeCore::connect_daemon(DaemonOptions options) {
  std::shared_ptr<BridgeCore> c(new BridgeCore);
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

BridgeCore::~BridgeCore() {
  std::optional<async::CancelToken> probe, stream;
  {
    std::lock_guard lock(probe_mu_);
    probe = std::exchange(probe_stop_, std::nullopt);
  }
  if (probe) probe->cancel();
  {
    std::lock_guard lock(stream_mu_);
    stream = std::exchange(stream_stop_, std::nullopt);
  }
  if (stream) stream->cancel();
  if (core_) core_->shutdown.cancel();
  if (daemon_) daemon_->close_for_release();
  // Give the pump the chance to end the stream itself before the runtime goes.
  if (pump_done_) pump_done_->wait_for(std::chrono::seconds(2));
  runtime_->shutdown();
  core_.reset();
  own_events_.reset();
  daemon_.reset();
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

constexpr std::string_view kCapabilities[] = {
    "message",     "sync",           "send_file",    "receive_file", "terminal",     "screen_view", "screen_control",
    "unattended_access", "clipboard", "presence",    "audio_output", "camera",       "screen_share", "remote_control",
    "hotspot",     "unlock",         "lock",         "coding_sessions", "microphone"};
constexpr std::string_view kDecisions[] = {"confirm", "reject", "mismatch"};

const std::set<int32_t> kMirrorIds = {21, 29, 54, 55, 95, 99, 104};
const std::set<int32_t> kHotspotIds = {27, 36, 41, 47, 77, 109};
const std::set<int32_t> kNetworkIds = {38, 56, 57, 58, 59, 60, 61, 62, 63, 64};

std::string prefix_of(const Row& row) {
  if (kMirrorIds.count(row.id)) return "mirror: ";
  if (kHotspotIds.count(row.id)) return "hotspot: ";
  if (kNetworkIds.count(row.id)) return "network: ";
  return std::string(row.prefix);
}

Writer unit_error(std::string_view text) { return encode_error(text); }
Writer rendered(const std::string& prefix, CoreErrorCode code) {
  return encode_error(prefix + std::string(core::error_text(code)));
}

std::string fresh_uuid_text() {
  auto id = base::uuid_v4();
  if (!id) throw WirePanic("no random source");
  return base::uuid_text(*id);
}

nlohmann::json to_json(const Value& v, Arg kind) {
  switch (kind) {
    case Arg::Text: return std::get<std::string>(v);
    case Arg::Bytes: return std::get<Bytes>(v);
    case Arg::Bool: return std::get<bool>(v);
    case Arg::U16:
    case Arg::U32:
    case Arg::U64: return std::get<uint64_t>(v);
    case Arg::OptText: {
      const auto& o = std::get<std::optional<std::string>>(v);
      return o ? nlohmann::json(*o) : nlohmann::json();
    }
    case Arg::OptU32: {
      const auto& o = std::get<std::optional<uint32_t>>(v);
      return o ? nlohmann::json(*o) : nlohmann::json();
    }
    case Arg::OptBool: {
      const auto& o = std::get<std::optional<bool>>(v);
      return o ? nlohmann::json(*o) : nlohmann::json();
    }
    case Arg::TextList: return std::get<std::vector<std::string>>(v);
    case Arg::Cap: return std::string(kCapabilities[std::get<uint64_t>(v)]);
    case Arg::CapList: {
      nlohmann::json a = nlohmann::json::array();
      for (uint8_t c : std::get<Caps>(v).list) a.push_back(std::string(kCapabilities[c]));
      return a;
    }
    case Arg::Decision: return std::string(kDecisions[std::get<uint64_t>(v)]);
    case Arg::Port: break;
  }
  return nullptr;
}

// The command object of a forwarding call, from its arguments by field name. The few commands
// that nest their arguments get them nested. `reply_text` receives the id the call answers.
std::optional<CoreCommand> build_command(const Job& job, std::string& reply_text) {
  const Row& row = *job.row;
  nlohmann::json j = nlohmann::json::object();
  j["command"] = std::string(row.command);
  auto put = [&](nlohmann::json& into, size_t i) {
    if (row.args[i].field.empty()) return;
    auto v = to_json(job.args[i], row.args[i].kind);
    if (!v.is_null()) into[std::string(row.args[i].field)] = std::move(v);
  };
  switch (row.id) {
    case 11:  // change_capability
      reply_text = fresh_uuid_text();
      j["intent"] = {{"request_id", reply_text}, {"peer_device_id", job.text(0)},
                     {"capability", std::string(kCapabilities[job.number(1)])},
                     {"action", job.flag(2) ? "grant" : "revoke"}};
      break;
    case 44:  // list_direct_messages
      j["query"] = {{"conversation_id", job.text(0)}, {"limit", job.number(1)}};
      break;
    case 85:  // send_direct_message
      reply_text = fresh_uuid_text();
      j["draft"] = {{"conversation_id", job.text(0)}, {"message_id", reply_text}, {"body", job.text(1)}};
      break;
    case 57: j["result"] = {{"kind", "ended"}, {"reason", job.text(0)}}; break;
    case 58: j["result"] = {{"kind", "code"}, {"code", job.text(0)}, {"state", job.text(1)}}; break;
    case 59: j["result"] = {{"kind", "id_token"}, {"id_token", job.text(0)}}; break;
    case 7: j["action"] = {{"kind", "cancel"}, {"seq", job.number(2)}}; put(j, 0), put(j, 1); break;
    case 83: j["action"] = {{"kind", "keys"}, {"bytes", job.bytes(2)}}; put(j, 0), put(j, 1); break;
    case 84: j["action"] = {{"kind", "prompt"}, {"text", job.text(2)}}; put(j, 0), put(j, 1); break;
    default:
      for (size_t i = 0; i < row.args.size(); ++i) put(j, i);
  }
  auto cmd = daemon::read_command(j.dump());
  if (!cmd) return std::nullopt;
  return std::move(*cmd);
}

// Sends one command in either mode; the error text is the prefix and the kind.
Writer forward(BridgeCore& core, const Job& job, const CoreCommand& command, uint16_t wire, const std::string& prefix,
               const std::string& reply_text) {
  auto ok = [&]() {
    if (job.row->result == Result::Text) {
      Writer w(kActionSuccess);
      w.text(reply_text);
      return w;
    }
    return encode_success();
  };
  if (core.in_process()) {
    auto r = core::send_command(*core.core(), command);
    return r ? ok() : rendered(prefix, r.error());
  }
  if (wire == 0) {
    bool family = kMirrorIds.count(job.row->id) || kHotspotIds.count(job.row->id);
    return rendered(prefix, family ? CoreErrorCode::invalid_input : CoreErrorCode::feature_unavailable);
  }
  auto op = local_ipc::operation_from_wire(wire);
  if (!op) return rendered(prefix, CoreErrorCode::internal);
  auto r = core.daemon()->send_command(*op, command);
  return r ? ok() : rendered(prefix, r.error());
}

// The calls that send a request without a command in daemon mode.
std::optional<uint8_t> bare_request(int32_t id) {
  switch (id) {
    case 51: return local_ipc::operation::hello;
    case 17: return local_ipc::operation::create_pairing_invite;
    case 43: return local_ipc::operation::list_direct_conversations;
    case 72: return local_ipc::operation::recover_core;
    case 42: return local_ipc::operation::list_clipboard;
    case 25: return local_ipc::operation::describe_device;
    case 46: return local_ipc::operation::list_groups;
    default: return std::nullopt;
  }
}

Writer plain_forward(BridgeCore& core, const Job& job) {
  const Row& row = *job.row;
  std::string prefix = prefix_of(row);
  if (!core.in_process()) {
    if (auto op = bare_request(row.id)) {
      auto slot = core.daemon()->request(*op);
      if (!slot) return rendered(prefix, slot.error());
      core.daemon()->read_response(std::move(*slot));
      return encode_success();
    }
  }
  if (row.id == 73) {  // refresh_sessions: the four session views
    static constexpr std::pair<std::string_view, uint16_t> views[] = {
        {"get_speaker", 80}, {"get_webcam", 81}, {"get_microphone", 82}, {"get_mirror", 83}};
    for (auto [name, wire] : views) {
      auto cmd = daemon::read_command("{\"command\":\"" + std::string(name) + "\"}");
      if (!cmd) return rendered(prefix, CoreErrorCode::internal);
      Writer w = forward(core, job, *cmd, wire, prefix, {});
      if (w.data()[0] != kActionSuccess) return w;
    }
    return encode_success();
  }
  bool coding = row.id == 7 || row.id == 83 || row.id == 84;
  if (coding && !protocol::parse_device_id(job.text(0))) return unit_error("hotspot: invalid_input");
  std::string reply_text;
  auto cmd = build_command(job, reply_text);
  if (!cmd) return rendered(prefix, CoreErrorCode::invalid_input);
  uint16_t wire = row.wire;
  if (row.id == 22) wire = job.number(1) == 0 ? 5 : 6;
  if (coding && !core.in_process()) return unit_error("feature_unavailable");
  return forward(core, job, *cmd, wire, prefix, reply_text);
}

Writer unit(base::Result<void, std::string> r) { return r ? encode_success() : encode_error(r.error()); }

Writer statement(const Job& job, std::string_view label) {
  const Bytes& key = job.bytes(2);
  auto a = protocol::parse_device_id(job.text(0));
  auto b = protocol::parse_device_id(job.text(1));
  if (!a || !b) return encode_error("hotspot: invalid_input");
  if (key.size() != 91) return encode_error("invalid key");
  Bytes out(label.begin(), label.end());
  out.insert(out.end(), a->begin(), a->end());
  out.insert(out.end(), b->begin(), b->end());
  out.insert(out.end(), key.begin(), key.end());
  Writer w(kActionSuccess);
  w.bytes(out.data(), out.size());
  return w;
}

Writer core_result(base::Result<std::shared_ptr<BridgeCore>, std::string> r) {
  if (!r) return encode_error(r.error());
  uint64_t handle = handle_pool::register_cell(std::make_shared<ObjectCell>(std::move(*r)));
  Writer w(kActionSuccess);
  w.u64(handle);
  w.i32(static_cast<int32_t>(core_object_size()));
  return w;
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
    case 12: {
      std::optional<OpenTerminal> session;
      {
        std::lock_guard lock(core.terminal()->mu);
        session = std::exchange(core.terminal()->session, std::nullopt);
      }
      if (session) session->token.cancel();
      return encode_success();
    }
    case 81:
    case 112: {
      auto s = core.terminal_session();
      if (!s) return encode_error(s.error());
      // The session itself belongs to the terminal component; until it is linked in, no session
      // is ever opened, so the calls above answer that none is open.
      return encode_error("terminal: closed");
    }
    case 67: return encode_error("terminal: session");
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
  // The recovery reset is a request of the daemon's; an in-process core has none.
  if (row.id == 72 && core.in_process()) return rendered(prefix_of(row), CoreErrorCode::feature_unavailable);
  if (row.command.empty() && !bare_request(row.id)) throw WirePanic("call without an operation: " + std::to_string(row.id));
  return plain_forward(core, job);
}

}  // namespace korvane::bridge
