// The shape the transfer and clipboard services share as the core runtime supervises them: the
// engines are built on the kernel's components at first use and again whenever the kernel has
// started a new messaging worker; none exist before it has initialized. Each service adds how
// its commands and peer messages reach the engines and how their results are published.
#pragma once

#include <korvane/service_shell/component_service.hpp>
#include <korvane/transfer/runtime.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace korvane::service_shell {

// The lanes the kernel delivers these services' peer messages on.
inline constexpr uint8_t kClipboardLane = 2;
inline constexpr uint8_t kTransferLane = 7;

template <class Runtime>
class RuntimeService : public ComponentService {
 public:
  using ComponentService::ComponentService;

  services::ServiceContext build_context(bool enabled) override {
    return services::make_context(spec_, handles_, hosts_, enabled);
  }

  asio::awaitable<services::OpResult> stop(services::ServiceContext& ctx) override {
    ctx.state.reset();
    co_return services::OpResult{};
  }

 protected:
  // The engines on the current components, built on first use; none before the kernel has
  // initialized.
  Runtime* running(services::ServiceContext& ctx) {
    auto state = std::static_pointer_cast<Running>(ctx.state);
    auto worker = components_ ? components_->mls() : nullptr;
    if (!worker) return nullptr;
    if (state && state->worker == worker) return state->runtime.get();
    auto made = transfer::components_of(components_, handles_.env.clock());
    if (!made) return nullptr;
    // The engines wake the run loop through the service's event queue.
    if (ctx.event_sender)
      made->wake = [sender = *ctx.event_sender]() mutable { (void)sender.try_send(services::ServiceEvent{}); };
    state = std::make_shared<Running>();
    state->worker = worker;
    state->runtime = std::make_unique<Runtime>(std::move(*made));
    ctx.state = state;
    return state->runtime.get();
  }

  void publish_error(std::string_view code) { core_events::emit_topic(handles_.events, code_named(code)); }

 private:
  // The engines of one run of the service, with the worker they were built on: a worker the
  // kernel started again means new components.
  struct Running {
    std::shared_ptr<const kernel::MlsHandle> worker;
    std::unique_ptr<Runtime> runtime;
  };
};

}  // namespace korvane::service_shell
