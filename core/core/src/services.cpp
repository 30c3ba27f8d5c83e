// The service table, contexts, the reject family and the service set.
#include <korvane/core/services.hpp>
#include <korvane/core/start.hpp>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace korvane::services {

using namespace std::chrono_literals;
using supervisor::ServiceKind;

const std::array<ServiceSpec, 13>& service_table() {
  static const std::array<ServiceSpec, 13> table = {{
      {"speaker", router::route::speaker, ServiceKind::speaker, 1s, 8, HostSlotKind::speaker},
      {"webcam", router::route::webcam, ServiceKind::webcam, 1s, 8, HostSlotKind::webcam},
      {"microphone", router::route::microphone, ServiceKind::microphone, 1s, 8, HostSlotKind::microphone},
      {"mirror", router::route::mirror, ServiceKind::mirror, 1s, 16, HostSlotKind::mirror},
      {"hotspot", router::route::hotspot, ServiceKind::hotspot, 1s, 4, HostSlotKind::hotspot},
      {"unlock", router::route::unlock, ServiceKind::unlock, 1s, 0, HostSlotKind::unlock},
      {"lock", router::route::lock, ServiceKind::lock, 1s, 0, HostSlotKind::session_lock},
      {"coding", router::route::coding, ServiceKind::coding_sessions, 1s, 256, HostSlotKind::coding},
      {"pairing", router::route::pairing, ServiceKind::pairing, 15s, 32, HostSlotKind::none},
      {"capabilities", router::route::capabilities, std::nullopt, std::nullopt, 0, HostSlotKind::none},
      {"clipboard", router::route::clipboard, ServiceKind::clipboard, 60s, 0, HostSlotKind::none},
      {"presence", router::route::presence, ServiceKind::presence, 30s, 0, HostSlotKind::session_lock},
      {"transfer", router::route::transfer, ServiceKind::transfer, 3s, unbounded_queue, HostSlotKind::none},
  }};
  return table;
}

ServiceContext make_context(const ServiceSpec& spec, const SharedHandles& handles,
                            const std::optional<hosts::HostReceivers>& hosts, bool enabled) {
  ServiceContext ctx{handles, hosts, nullptr, std::nullopt, std::nullopt, std::nullopt};
  if (spec.event_queue != 0) {
    auto [tx, rx] = async::mpsc::channel<ServiceEvent>(spec.event_queue);
    ctx.event_sender.emplace(std::move(tx));
    ctx.events.emplace(std::move(rx));
  }
  if (enabled && spec.tick_period) ctx.tick = TickInterval::starting_at(handles.env.time->now(), *spec.tick_period);
  return ctx;
}

void reject_message(const core_events::EventSender& events, router::ServiceInbox message) {
  if (std::holds_alternative<core::CoreCommand>(message))
    core_events::emit_topic(events, core::CoreErrorCode::feature_unavailable);
  // Peer messages and notifications are dropped with everything they own.
}

void Service::reject(ServiceContext& ctx, router::ServiceInbox message) {
  reject_message(ctx.handles.events, std::move(message));
}

uint64_t command_tag(const core::CoreCommand& command) {
  return std::visit(
      [](const auto& c) {
        std::optional<uint64_t> tag;
        std::apply(
            [&](const auto&... f) {
              auto take = [&](const auto& fd) {
                using M = typename std::decay_t<decltype(fd)>::member_type;
                if constexpr (std::is_same_v<M, uint32_t> || std::is_same_v<M, uint64_t>)
                  if (!tag) tag = c.*(fd.member);
              };
              (void)take;
              (take(f), ...);
            },
            std::decay_t<decltype(c)>::fields());
        return tag.value_or(0);
      },
      command.kind);
}

std::string describe(const router::ServiceInbox& message) {
  if (auto* c = std::get_if<core::CoreCommand>(&message))
    return "command " + std::to_string(c->declaration_index()) + " tag " + std::to_string(command_tag(*c));
  if (auto* p = std::get_if<router::PeerMessage>(&message)) return "peer " + std::to_string(p->lane);
  return "notification " + std::to_string(std::get<router::Notification>(message).kind);
}

// --- the recorder ---------------------------------------------------------------------------

// --- the service set --------------------------------------------------------------------------

asio::awaitable<void> forward_status(async::watch::Receiver<supervisor::ServiceStatus> status,
                                     async::watch::Receiver<supervisor::ServiceControl> control,
                                     core_events::EventSender events, supervisor::ServiceKind kind) {
  for (;;) {
    auto changed = co_await status.changed();
    if (!changed) co_return;
    auto s = status.get();
    if (s.code == supervisor::ServiceStatus::stopped) co_return;
    bool enabled = !control.borrow()->disabled;
    events.publish(core::events::ServiceChanged{supervisor::ServiceView{kind, supervisor::status_view(s), enabled}});
  }
}

router::Router spawn_services(SpawnInputs in) {
  auto factory = std::move(in.factory);
  async::CancelToken token;
  router::Router router(in.executor, in.handles.events, token, in.handles.env.time);
  for (const auto& spec : service_table()) {
    auto [mailbox_tx, mailbox_rx] = async::mpsc::channel<router::ServiceInbox>(router::mailbox_capacity);
    auto [status_tx, status_rx] = async::watch::channel(supervisor::ServiceStatus{});
    auto [control_tx, control_rx] = async::watch::channel(supervisor::ServiceControl{});
    std::optional<hosts::HostReceivers> hosts;
    if (spec.host != HostSlotKind::none) hosts = in.hosts;
    auto service = factory(spec, in.handles, hosts);
    if (spec.kind)
      (void)async::spawn(in.executor, forward_status(status_rx, control_rx, in.handles.events, *spec.kind));
    supervisor::RunLoop loop{std::move(service), std::move(mailbox_rx), std::move(control_rx), std::move(status_tx),
                             token, in.handles.env};
    auto handle = async::spawn(in.executor, supervisor::run_service(std::move(loop)));
    router::add_route(router, spec.route, std::move(mailbox_tx), std::move(status_rx), std::move(control_tx),
                      std::move(handle));
  }
  return router;
}

}  // namespace korvane::services

namespace korvane::service {

asio::awaitable<void> enqueue_outbound(const services::SharedHandles& handles, core::ServiceOutbound message) {
  auto outbound = handles.outbound;
  auto r = co_await outbound.send(std::move(message));
  if (!r) core_events::emit_topic(handles.events, core::CoreErrorCode::not_initialized);
}

}  // namespace korvane::service
