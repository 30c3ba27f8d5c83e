// The part every live media service shares as the core's supervisor runs it: the engine built
// with its ports and its event sink on each build of the service, the commands and the peers'
// session steps handed to the engine, its tick and stop hook, and the events of its live tasks
// carried to the service's one task through the service's event queue (so that every engine call
// happens on that task). A service names its engine's types in Traits and supplies its ports, the
// mapping of its commands and what a router notification means to it.
//
// Traits: Engine, Ports, Sink (built from the event sender), Event (the live tasks' events),
// Command, Step (the peers' session step); `events(Engine&)` gives the live events' receiver and
// `deliver(Engine&, Event&)` hands one over.
#pragma once

#include <korvane/kernel/paths.hpp>
#include <korvane/live_stream/host_switches.hpp>
#include <korvane/service_shell/component_service.hpp>
#include <korvane/protocol/application_wire.hpp>

#include <async/task.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace korvane::live_stream {

template <class Traits>
class LiveMediaService : public service_shell::ComponentService {
 public:
  using Engine = typename Traits::Engine;
  using Ports = typename Traits::Ports;
  using Sink = typename Traits::Sink;
  using Event = typename Traits::Event;
  using Command = typename Traits::Command;
  using Step = typename Traits::Step;

  using ComponentService::ComponentService;

  services::ServiceContext build_context(bool enabled) override {
    auto ctx = services::make_context(spec_, handles_, hosts_, enabled);
    const base::Clock& clock = handles_.env.clock();
    auto state = std::make_shared<State>(components_->executor(), handles_.events, make_ports(ctx, clock), clock);
    if (ctx.event_sender) state->pump = async::spawn(components_->executor(), pump(state, *ctx.event_sender));
    ctx.state = state;
    return ctx;
  }

  asio::awaitable<services::OpResult> handle(services::ServiceContext& ctx, router::ServiceInbox message) override {
    auto& state = *std::static_pointer_cast<State>(ctx.state);
    if (auto* c = std::get_if<core::CoreCommand>(&message)) {
      std::optional<Command> command = engine_command(*c);
      if (!command) {
        core_events::emit_topic(handles_.events, core::CoreErrorCode::feature_unavailable);
        co_return services::OpResult{};
      }
      co_await state.engine.handle(std::move(*command));
      co_return services::OpResult{};
    }
    if (auto* p = std::get_if<router::PeerMessage>(&message)) {
      auto content = application_wire::decode_content(p->body);
      if (!content) co_return services::OpResult{};
      auto* session = std::get_if<protocol::LiveSession<Step>>(&*content);
      // The step's origin must be the device it came from.
      if (!session || session->origin_device_id != p->sender) co_return services::OpResult{};
      const DeviceId sender = p->sender;
      const SessionId id = session->session_id;
      Step step = session->step;
      co_await state.engine.handle_step(sender, id, std::move(step));
      co_return services::OpResult{};
    }
    if (auto* n = std::get_if<router::Notification>(&message)) co_await on_notification(state.engine, *n);
    co_return services::OpResult{};
  }

  asio::awaitable<services::OpResult> tick(services::ServiceContext& ctx) override {
    auto& state = *std::static_pointer_cast<State>(ctx.state);
    co_await state.engine.tick();
    co_return services::OpResult{};
  }

  asio::awaitable<services::OpResult> on_event(services::ServiceContext& ctx, services::ServiceEvent) override {
    auto state = std::static_pointer_cast<State>(ctx.state);
    for (;;) {
      std::optional<Event> next;
      {
        std::lock_guard lock(state->mu);
        if (state->waiting.empty()) break;
        next = std::move(state->waiting.front());
        state->waiting.pop_front();
      }
      co_await Traits::deliver(state->engine, *next);
    }
    co_return services::OpResult{};
  }

  asio::awaitable<services::OpResult> stop(services::ServiceContext& ctx) override {
    if (auto state = std::static_pointer_cast<State>(ctx.state)) co_await state->engine.stop();
    co_return services::OpResult{};
  }

 protected:
  using DeviceId = std::array<uint8_t, 34>;
  using SessionId = std::array<uint8_t, 16>;

  // The engine's ports for one build of the service (its host slots are in the context).
  virtual std::shared_ptr<Ports> make_ports(const services::ServiceContext& ctx, const base::Clock& clock) = 0;
  // The engine's form of a command of the service's route; none for a command it does not take.
  virtual std::optional<Command> engine_command(const core::CoreCommand& c) const = 0;
  virtual asio::awaitable<void> on_notification(Engine& engine, const router::Notification& n) = 0;

  // The switches a live media service's ports read: the service's host slot (none without
  // hosts), the foreground flag, whether the user attended the device less than 10 s ago, and the
  // "session_resume" path switch. Switches is a HostSwitches of the service's host.
  template <class Switches, class Slot>
  Switches host_switches(const Slot* slot, const base::Clock& clock) const {
    Switches switches;
    if (slot) switches.host = [slot = *slot]() mutable { return slot.get(); };
    auto foreground = handles_.foreground;
    switches.foreground = [foreground]() mutable { return foreground.get(); };
    auto attention = handles_.attention;
    switches.recently_attended = [attention, &clock]() mutable {
      const auto at = attention.get();
      return at && clock.monotonic() - *at < std::chrono::seconds(10);
    };
    switches.session_resume = [] { return kernel::path_switch_enabled(kernel::PathSwitch::session_resume); };
    return switches;
  }

 private:
  // One build of the service: the engine and the task that hands its live events over.
  struct State {
    Sink sink;
    std::shared_ptr<Ports> ports;
    Engine engine;
    std::mutex mu;
    std::deque<Event> waiting;
    std::optional<async::JoinHandle<void>> pump;

    State(asio::any_io_executor ex, core_events::EventSender events, std::shared_ptr<Ports> p, const base::Clock& clock)
        : sink(std::move(events)), ports(std::move(p)), engine(ex, ports, sink, clock) {}
    ~State() {
      if (pump) pump->abort();
    }
  };

  // Moves each live event into the state's queue and wakes the service's run loop through its
  // event queue; the run loop then hands the queued events to the engine.
  static asio::awaitable<void> pump(std::weak_ptr<State> weak, async::mpsc::Sender<services::ServiceEvent> wake) {
    for (;;) {
      auto state = weak.lock();
      if (!state) co_return;
      auto& rx = Traits::events(state->engine);
      state.reset();
      auto next = co_await rx.recv();
      if (!next) co_return;
      state = weak.lock();
      if (!state) co_return;
      {
        std::lock_guard lock(state->mu);
        state->waiting.push_back(std::move(*next));
      }
      state.reset();
      services::ServiceEvent event;
      auto sent = co_await wake.send(event);
      if (!sent) co_return;
    }
  }
};

}  // namespace korvane::live_stream
