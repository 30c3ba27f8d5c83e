#include <korvane/coding_kernel_service/service.hpp>

#include <korvane/coding_service/store_link.hpp>
#include <korvane/core/events.hpp>
#include <korvane/kernel/paths.hpp>
#include <korvane/protocol/application_wire.hpp>
#include <korvane/service_shell/component_service.hpp>

#include <async/task.hpp>

#include <atomic>
#include <deque>
#include <mutex>

namespace korvane::coding {

namespace {

namespace cmd = core::cmd;
namespace ev = core::events;

inline constexpr uint8_t kCodingLane = 15;
inline constexpr uint8_t kRefreshNotice = 1;
inline constexpr uint8_t kCapabilityChangedNotice = 5;
inline constexpr size_t kStreamEvents = 256;
// How soon the run loop looks again at a resend put off at a full stream queue.
inline constexpr auto kRecheck = std::chrono::milliseconds(1);

std::optional<protocol::Coding> decode_message(const base::Bytes& body) {
  auto content = application_wire::decode_content(body);
  if (!content) return std::nullopt;
  if (auto* coding = std::get_if<protocol::Coding>(&*content)) return std::move(*coding);
  return std::nullopt;
}

core::CoreErrorCode error_code(ServiceError e) {
  switch (e) {
    case ServiceError::internal: return core::CoreErrorCode::internal;
    case ServiceError::timeout: return core::CoreErrorCode::timeout;
    case ServiceError::permission_denied: return core::CoreErrorCode::permission_denied;
    case ServiceError::invalid_input: return core::CoreErrorCode::invalid_input;
  }
  return core::CoreErrorCode::internal;
}

InputAction input_action(const cmd::CodingInputAction& action) {
  if (const auto* k = std::get_if<cmd::CodingKeys>(&action)) return Keys{k->bytes};
  if (const auto* p = std::get_if<cmd::CodingPrompt>(&action)) return Prompt{p->text};
  return Cancel{std::get<cmd::CodingCancel>(action).seq};
}

// The host's event stream ended.
struct HostEnded {};
using Item = std::variant<hosts::CodingHostEvent, coding_stream::CodingStreamEvent, HostEnded>;

// What the run loop's event source has to hand: the tasks append, and one wake-up of the
// service's event queue has the loop take everything waiting. A wake-up is sent for the first
// item after the loop found the list empty, and for every item while more than kPendingItems
// wait, so that a loop behind its tasks holds them back through its full event queue.
constexpr size_t kPendingItems = 256;
struct Pending {
  std::mutex mu;
  std::deque<Item> items;
  // True when the loop needs a wake-up for this item.
  bool push(Item item) {
    std::lock_guard lock(mu);
    const bool first = items.empty();
    items.push_back(std::move(item));
    return first || items.size() > kPendingItems;
  }
  std::optional<Item> pop() {
    std::lock_guard lock(mu);
    if (items.empty()) return std::nullopt;
    Item item = std::move(items.front());
    items.pop_front();
    return item;
  }
};

// Appends the item and, when the loop needs it, wakes the loop, waiting while its event queue is
// full; false once the queue has gone.
asio::awaitable<bool> hand_over(Pending& pending, async::mpsc::Sender<services::ServiceEvent>& wake, Item item) {
  if (!pending.push(std::move(item))) co_return !wake.is_closed();
  services::ServiceEvent event{};
  auto sent = co_await wake.send(event);
  co_return sent.has_value();
}

asio::awaitable<void> host_pump(async::mpsc::Receiver<hosts::CodingHostEvent> events, std::shared_ptr<Pending> pending,
                                async::mpsc::Sender<services::ServiceEvent> wake) {
  for (;;) {
    auto event = co_await events.recv();
    if (!event) {
      Item ended = HostEnded{};
      (void)co_await hand_over(*pending, wake, std::move(ended));
      co_return;
    }
    Item item = std::move(*event);
    if (!co_await hand_over(*pending, wake, std::move(item))) co_return;
  }
}

asio::awaitable<void> stream_pump(async::mpsc::Receiver<coding_stream::CodingStreamEvent> events,
                                  std::shared_ptr<Pending> pending, async::mpsc::Sender<services::ServiceEvent> wake) {
  for (;;) {
    auto event = co_await events.recv();
    if (!event) co_return;
    Item item = std::move(*event);
    if (!co_await hand_over(*pending, wake, std::move(item))) co_return;
  }
}

// The store ports, the installed coding host, the transport's streams, the core's clocks and its
// events.
class ServicePorts final : public StorePorts {
 public:
  ServicePorts(std::shared_ptr<const kernel::ServiceComponents> components, const services::SharedHandles& handles,
               std::optional<hosts::SlotReceiver<hosts::CodingHost>> slot,
               std::optional<async::mpsc::Sender<services::ServiceEvent>> wake)
      : StorePorts([components, context = handles.context]() -> std::optional<transfer::Components> {
          if (!context.borrow()->initialized) return std::nullopt;
          return transfer::components_of(components);
        }),
        components_(std::move(components)),
        env_(handles.env),
        events_(handles.events),
        slot_(std::move(slot)),
        wake_(std::move(wake)) {
    auto [tx, rx] = async::mpsc::channel<coding_stream::CodingStreamEvent>(kStreamEvents);
    stream_tx_ = std::move(tx);
    stream_rx_.emplace(std::move(rx));
  }
  ~ServicePorts() override {
    for (auto& task : tasks_) task.abort();
  }

  std::shared_ptr<Pending> pending = std::make_shared<Pending>();
  // One more wake-up of the run loop; a full queue holds wake-ups already.
  void wake_again() {
    if (wake_) (void)wake_->try_send(services::ServiceEvent{});
  }
  // A wake-up of the run loop after kRecheck, unless one is set already.
  void wake_soon() {
    if (!io || recheck_armed_.exchange(true)) return;
    if (!recheck_) recheck_.emplace(*io);
    recheck_->expires_after(kRecheck);
    recheck_->async_wait([this](std::error_code ec) {
      if (ec) return;  // cancelled: the ports are going
      recheck_armed_ = false;
      wake_again();
    });
  }
  std::optional<asio::any_io_executor> io;

  Clock::time_point now() override {
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(env_.time->now().time_since_epoch()));
  }
  uint64_t wall_ms() override { return uint64_t(std::max<int64_t>(0, env_.clock().now_ms())); }
  asio::awaitable<bool> on_local_network(DeviceId peer) override {
    auto transport = components_->transport();
    if (!transport) co_return false;
    auto paths = co_await transport->handle.connection_info();
    if (!paths) co_return false;
    for (const auto& [device, kind] : *paths)
      if (device == peer) co_return kind == transport_quic::PathKind::LocalNetwork;
    co_return false;
  }
  bool relay_allowed() override { return kernel::path_switch_enabled(core::PathSwitch::coding_sessions_relay); }
  std::shared_ptr<hosts::CodingHost> host() override { return slot_ ? slot_->get() : nullptr; }
  void host_subscribed(async::mpsc::Receiver<hosts::CodingHostEvent> events) override {
    if (!io || !wake_) return;
    tasks_.push_back(async::spawn(*io, host_pump(std::move(events), pending, *wake_)));
    start_stream_pump();
  }
  bool listen_streams() override {
    auto transport = components_->transport();
    if (!transport || !io) return false;
    auto listener = transport_quic::listen_live(transport->handle, std::string(transport_quic::kTermProtocol));
    if (!listener) return false;
    start_stream_pump();
    tasks_.push_back(async::spawn(*io, coding_stream::accept_loop(std::move(*listener), *stream_tx_)));
    return true;
  }
  void serve_stream(std::vector<coding_stream::Candidate> candidates, p2p::StreamPtr stream, DeviceId peer) override {
    if (!io) return;
    // The stream task ends on its own; its handle is not kept.
    (void)async::spawn(*io, coding_stream::serve_incoming(std::move(candidates), std::move(stream), peer, *stream_tx_));
  }
  std::shared_ptr<void> open_stream(DeviceId peer, std::string session_id, uint64_t generation,
                                    base::SecretBytes stream_key, WireMessage first) override {
    auto transport = components_->transport();
    if (!transport || !io) return nullptr;
    start_stream_pump();
    auto task = async::spawn(*io, coding_stream::open_to_laptop(transport->handle, peer, std::move(session_id), generation,
                                                                 std::move(stream_key), std::move(first), *stream_tx_));
    // The view holds the task; when the view lets it go the task stops.
    return std::shared_ptr<void>(new async::JoinHandle<void>(std::move(task)), [](void* p) {
      auto* handle = static_cast<async::JoinHandle<void>*>(p);
      handle->abort();
      delete handle;
    });
  }
  void publish(core::CoreEvent event) override { events_.publish(std::move(event)); }
  void enrolled(const DeviceId& peer, bool enrolled) override { events_.publish(ev::CodingEnrolled{peer, enrolled}); }
  void control_taken(const DeviceId& peer, const std::string& session_id) override {
    events_.publish(ev::CodingControlTaken{peer, session_id});
  }
  void error(ServiceError e) override { core_events::emit_topic(events_, error_code(e)); }

 private:
  void start_stream_pump() {
    if (!stream_rx_ || !io || !wake_) return;
    tasks_.push_back(async::spawn(*io, stream_pump(std::move(*stream_rx_), pending, *wake_)));
    stream_rx_.reset();
  }

  std::shared_ptr<const kernel::ServiceComponents> components_;
  core::Environment env_;
  core_events::EventSender events_;
  std::optional<hosts::SlotReceiver<hosts::CodingHost>> slot_;
  std::optional<async::mpsc::Sender<services::ServiceEvent>> wake_;
  std::optional<asio::steady_timer> recheck_;
  std::atomic<bool> recheck_armed_{false};
  std::optional<async::mpsc::Sender<coding_stream::CodingStreamEvent>> stream_tx_;
  std::optional<async::mpsc::Receiver<coding_stream::CodingStreamEvent>> stream_rx_;
  std::vector<async::JoinHandle<void>> tasks_;
};

struct State {
  State(std::shared_ptr<const kernel::ServiceComponents> components, const services::SharedHandles& handles,
        std::optional<hosts::SlotReceiver<hosts::CodingHost>> slot,
        std::optional<async::mpsc::Sender<services::ServiceEvent>> wake)
      : ports(std::move(components), handles, std::move(slot), std::move(wake)), service(ports) {}
  ServicePorts ports;
  CodingService service;
  bool started = false;
};

class Service final : public service_shell::ComponentService {
 public:
  using ComponentService::ComponentService;

  services::ServiceContext build_context(bool enabled) override {
    auto ctx = services::make_context(spec_, handles_, hosts_, enabled);
    std::optional<hosts::SlotReceiver<hosts::CodingHost>> slot;
    if (ctx.hosts) slot = ctx.hosts->coding;
    ctx.state = std::make_shared<State>(components_, handles_, std::move(slot), ctx.event_sender);
    return ctx;
  }

  asio::awaitable<services::OpResult> handle(services::ServiceContext& ctx, router::ServiceInbox message) override {
    State& st = *co_await started(ctx);
    auto& coding = st.service;
    if (auto* command = std::get_if<core::CoreCommand>(&message)) {
      if (const auto* e = command->get_if<cmd::EnrolCoding>()) {
        const DeviceId peer = e->peer_device_id;
        base::Bytes public_key(e->public_key.begin(), e->public_key.end());
        base::Bytes proof(e->proof.begin(), e->proof.end());
        co_await coding.enrol_coding(peer, std::move(public_key), std::move(proof));
      } else if (const auto* f = command->get_if<cmd::ForgetCoding>()) {
        const DeviceId peer = f->peer_device_id;
        co_await coding.forget_coding(peer);
      } else if (command->get_if<cmd::GetCodingSessions>()) {
        coding.get_coding_sessions();
      } else if (const auto* a = command->get_if<cmd::AttachCoding>()) {
        const DeviceId peer = a->peer_device_id;
        std::string session_id = a->session_id;
        co_await coding.attach_coding(peer, std::move(session_id), a->from_offset);
      } else if (const auto* d = command->get_if<cmd::DetachCoding>()) {
        const DeviceId peer = d->peer_device_id;
        std::string session_id = d->session_id;
        co_await coding.detach_coding(peer, std::move(session_id));
      } else if (const auto* t = command->get_if<cmd::TakeCodingControl>()) {
        const DeviceId peer = t->peer_device_id;
        std::string session_id = t->session_id;
        co_await coding.take_coding_control(peer, std::move(session_id));
      } else if (const auto* r = command->get_if<cmd::ReleaseCodingControl>()) {
        coding.release_coding_control(r->peer_device_id, r->session_id);
      } else if (const auto* p = command->get_if<cmd::ProveCodingLease>()) {
        const DeviceId peer = p->peer_device_id;
        std::string session_id = p->session_id;
        base::Bytes signature(p->signature.begin(), p->signature.end());
        co_await coding.prove_coding_lease(peer, std::move(session_id), p->nonce, std::move(signature));
      } else if (const auto* i = command->get_if<cmd::SendCodingInput>()) {
        coding.send_coding_input(i->peer_device_id, i->session_id, input_action(i->action));
      }
    } else if (auto* peer = std::get_if<router::PeerMessage>(&message)) {
      if (peer->lane == kCodingLane) {
        if (auto decoded = decode_message(peer->body)) {
          const DeviceId sender = peer->sender;
          co_await coding.handle_message(sender, std::move(*decoded));
        }
      }
    } else if (auto* notice = std::get_if<router::Notification>(&message)) {
      if (notice->kind == kRefreshNotice) {
        coding.refresh();
      } else if (notice->kind == kCapabilityChangedNotice) {
        const auto* note = std::get_if<router::DeviceNote>(&notice->payload);
        const bool coding_grant = note && note->extra_len >= 1 &&
                                  protocol::capability_from_code(note->extra[0]) == protocol::Capability::coding_sessions;
        if (coding_grant) {
          const DeviceId device = note->device;
          co_await coding.capability_changed(device);
        }
      }
    }
    co_return services::OpResult{};
  }

  asio::awaitable<services::OpResult> resume(services::ServiceContext& ctx) override {
    (void)co_await started(ctx);
    co_return services::OpResult{};
  }

  asio::awaitable<services::OpResult> tick(services::ServiceContext& ctx) override {
    State& st = *co_await started(ctx);
    co_await st.service.tick();
    co_return services::OpResult{};
  }

  asio::awaitable<services::OpResult> on_event(services::ServiceContext& ctx, services::ServiceEvent) override {
    State& st = *co_await started(ctx);
    // What waits, in order, the items that come meanwhile included, up to kPendingItems; the
    // loop is woken again for any left, so that its other work is not held back by a flood.
    bool more = true;
    for (size_t taken = 0; taken < kPendingItems; ++taken) {
      auto item = st.ports.pending->pop();
      if (!item) {
        more = false;
        break;
      }
      if (auto* host_event = std::get_if<hosts::CodingHostEvent>(&*item)) {
        hosts::CodingHostEvent event = std::move(*host_event);
        co_await st.service.on_host_event(std::move(event));
      } else if (auto* stream_event = std::get_if<coding_stream::CodingStreamEvent>(&*item)) {
        st.service.on_stream_event(std::move(*stream_event));
      } else {
        st.service.host_events_ended();
      }
    }
    if (more) st.ports.wake_again();
    // A resend put off at a full stream queue is asked once the queue has room: looked at again
    // shortly while no event comes, since the stream's writer does not wake the loop.
    if (st.service.ask_put_off_resends()) st.ports.wake_soon();
    co_return services::OpResult{};
  }

  asio::awaitable<services::OpResult> stop(services::ServiceContext& ctx) override {
    if (ctx.state) state(ctx).service.reset();
    co_return services::OpResult{};
  }

 private:
  static State& state(services::ServiceContext& ctx) { return *std::static_pointer_cast<State>(ctx.state); }

  // The service's state with its enrolled keys loaded once at the start of every run, the first
  // included (a failed load is retried before each enrolment or lease message).
  static asio::awaitable<State*> started(services::ServiceContext& ctx) {
    State& st = state(ctx);
    if (!st.ports.io) st.ports.io = co_await asio::this_coro::executor;
    if (!st.started) {
      st.started = true;
      (void)co_await st.service.load();
    }
    co_return &st;
  }
};

}  // namespace

std::unique_ptr<services::Service> make_coding_service(const services::ServiceSpec& spec,
                                                       const services::SharedHandles& handles,
                                                       const std::optional<hosts::HostReceivers>& hosts,
                                                       std::shared_ptr<const kernel::ServiceComponents> components) {
  return std::make_unique<Service>(spec, handles, hosts, std::move(components));
}

}  // namespace korvane::coding
