// The core side of the pairing service. Each context built enabled starts a run of its own: the
// engine on the real side's ports, its wait (inbox, report channel, tick, deadlines, foreground,
// incoming joins and introductions) and the listeners, all ended by the context's stop or by
// dropping the context. The supervisor's tick and event queue go unused: the engine keeps its own.
#include <korvane/pairing_service/service.hpp>

#include "components.hpp"

#include <korvane/core/services.hpp>
#include <korvane/kernel/service_requests.hpp>

#include <algorithm>

namespace korvane::pairing_service {

namespace {

namespace ev = core::events;
using services::OpResult;
using services::ServiceContext;

inline constexpr size_t kInboxCapacity = 32;

core::CoreEvent core_event(Event e) {
  return std::visit(
      [](auto& x) -> core::CoreEvent {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, InviteReady>) {
          return ev::PairingInviteReady{x.session, std::move(x.qr_token), x.expires_at_ms};
        } else if constexpr (std::is_same_v<T, StateChanged>) {
          return ev::PairingStateChanged{x.session, static_cast<core::PairingState>(x.state)};
        } else if constexpr (std::is_same_v<T, SasReady>) {
          core::RawDisplay display;
          for (size_t i = 0; i < display.words.size() && i < x.display.words.size(); ++i)
            display.words[i] = std::move(x.display.words[i]);
          display.decimal = std::move(x.display.decimal);
          return ev::PairingSasReady{x.session, std::move(display)};
        } else if constexpr (std::is_same_v<T, JoinRequested>) {
          return ev::PairingJoinRequested{x.session, std::move(x.platform)};
        } else if constexpr (std::is_same_v<T, Failed>) {
          return ev::PairingFailed{x.session, static_cast<core::PairingFailureReason>(x.reason)};
        } else {
          return ev::Error{x.code};
        }
      },
      e);
}

// The engine's command for a route-0 command; none for any other.
std::optional<Command> engine_command(const core::CoreCommand& c) {
  namespace cmd = core::cmd;
  if (c.get_if<cmd::CreatePairingInvite>()) return CreateInvite{};
  if (auto* a = c.get_if<cmd::AcceptPairingInvite>()) return AcceptInvite{a->qr_token};
  if (auto* d = c.get_if<cmd::DecidePairing>())
    return Decide{d->session_id, Decision{static_cast<DecisionKind>(d->decision), d->capabilities}};
  if (auto* x = c.get_if<cmd::CancelPairing>()) return Cancel{x->session_id};
  if (c.get_if<cmd::JoinAccountDevices>()) return JoinAccountDevices{};
  return std::nullopt;
}

// Queues a kernel request without holding up the engine; the queue reports its own failure.
void request(const asio::any_io_executor& executor, const services::SharedHandles& handles,
             core::ServiceOutbound item) {
  auto body = [](services::SharedHandles h, core::ServiceOutbound i) -> asio::awaitable<void> {
    auto queued = service::enqueue_outbound(h, std::move(i));
    co_await std::move(queued);
  };
  auto task = body(handles, std::move(item));
  (void)async::spawn(executor, std::move(task));
}

// One run of the service, from an enabled context's build to its stop.
struct Run {
  std::unique_ptr<ComponentSide> ports;
  std::unique_ptr<Engine> engine;
  async::mpsc::Sender<Command> inbox_tx;
  async::mpsc::Receiver<Command> inbox_rx;
  async::mpsc::Sender<IncomingJoin> joins_tx;
  async::mpsc::Receiver<IncomingJoin> joins_rx;
  async::mpsc::Sender<IncomingIntroduction> intro_tx;
  async::mpsc::Receiver<IncomingIntroduction> intro_rx;
  async::watch::Receiver<bool> foreground;
  async::CancelToken shutdown;
  std::optional<async::JoinHandle<void>> loop;
  std::optional<async::JoinHandle<void>> listener;
};

asio::awaitable<void> serve(std::shared_ptr<Run> run) {
  LoopSources sources{run->inbox_rx, run->foreground, &run->joins_rx, run->shutdown, &run->intro_rx};
  auto loop = run_loop(*run->engine, std::move(sources));
  co_await std::move(loop);
}

asio::awaitable<void> listen(std::shared_ptr<Run> run) {
  auto listening = run->ports->listen(run->shutdown, run->joins_tx, run->intro_tx);
  co_await std::move(listening);
}

// What the context keeps: dropping it (a rebuild after a failure) ends the run as its stop does.
struct Held {
  Held() = default;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    if (run) run->shutdown.cancel();
  }
  std::shared_ptr<Run> run;
};

class PairingService final : public services::Service {
 public:
  PairingService(const services::ServiceSpec& spec, services::SharedHandles handles,
                 std::shared_ptr<const kernel::ServiceComponents> components)
      : spec_(spec), handles_(std::move(handles)), components_(std::move(components)) {}

  const services::ServiceSpec& spec() const override { return spec_; }

  ServiceContext build_context(bool enabled) override {
    auto ctx = services::make_context(spec_, handles_, std::nullopt, enabled);
    ctx.tick.reset();
    if (enabled) {
      auto held = std::make_shared<Held>();
      held->run = start();
      ctx.state = std::move(held);
    }
    return ctx;
  }

  asio::awaitable<OpResult> handle(ServiceContext& ctx, router::ServiceInbox message) override {
    auto* held = static_cast<Held*>(ctx.state.get());
    auto* c = std::get_if<core::CoreCommand>(&message);
    if (!c) co_return OpResult{};  // route 0 takes no peer messages or notices
    auto command = engine_command(*c);
    if (!command || !held) {
      services::reject_message(handles_.events, std::move(message));
      co_return OpResult{};
    }
    auto sending = held->run->inbox_tx.send(std::move(*command));
    auto sent = co_await std::move(sending);
    if (!sent) core_events::emit_topic(handles_.events, core::CoreErrorCode::not_initialized);
    co_return OpResult{};
  }

  // The stop hook runs in the engine's wait as it ends; the listeners end with the shutdown.
  asio::awaitable<OpResult> stop(ServiceContext& ctx) override {
    auto* held = static_cast<Held*>(ctx.state.get());
    if (!held) co_return OpResult{};
    auto run = held->run;
    run->shutdown.cancel();
    if (run->loop) (void)co_await run->loop->join();
    if (run->listener) (void)co_await run->listener->join();
    co_return OpResult{};
  }

 private:
  std::shared_ptr<Run> start() {
    auto ex = components_->executor();
    auto [inbox_tx, inbox_rx] = async::mpsc::channel<Command>(kInboxCapacity);
    auto [joins_tx, joins_rx] = async::mpsc::channel<IncomingJoin>(kIncomingQueue);
    auto [intro_tx, intro_rx] = async::mpsc::channel<IncomingIntroduction>(kIncomingQueue);
    auto run = std::make_shared<Run>(Run{nullptr, nullptr, std::move(inbox_tx), std::move(inbox_rx),
                                         std::move(joins_tx), std::move(joins_rx), std::move(intro_tx),
                                         std::move(intro_rx), handles_.foreground, async::CancelToken{},
                                         std::nullopt, std::nullopt});
    CoreSide core;
    auto handles = handles_;
    core.publish = [events = handles_.events](Event e) { events.publish(core_event(std::move(e))); };
    core.foreground = [foreground = handles_.foreground]() { return *foreground.borrow(); };
    core.pairing_completed = [ex, handles](const Uuid& session, const Completed& done) {
      request(ex, handles, kernel::pairing_completed_request(session, done.device));
    };
    // The presence notice that has the peers looked up again (kind 3, no data).
    core.request_peer_refresh = [ex, handles]() { request(ex, handles, core::ServiceOutbound{3, {}}); };
    run->ports = component_side(components_, std::move(core));
    run->engine = std::make_unique<Engine>(ex, *run->ports, base::system_clock());
    run->loop.emplace(async::spawn(ex, serve(run)));
    run->listener.emplace(async::spawn(ex, listen(run)));
    return run;
  }

  const services::ServiceSpec& spec_;
  services::SharedHandles handles_;
  std::shared_ptr<const kernel::ServiceComponents> components_;
};

}  // namespace

std::unique_ptr<services::Service> make_service(const services::ServiceSpec& spec,
                                                const services::SharedHandles& handles,
                                                const std::optional<hosts::HostReceivers>&,
                                                std::shared_ptr<const kernel::ServiceComponents> components) {
  return std::make_unique<PairingService>(spec, handles, std::move(components));
}

}  // namespace korvane::pairing_service
