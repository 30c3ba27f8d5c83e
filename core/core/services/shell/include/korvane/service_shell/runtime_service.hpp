// The shape the transfer and clipboard services share as the core runtime supervises them: the
// engines are built on the kernel's components at first use and again whenever the kernel has
// started a new messaging worker; none exist before it has initialized. Each service adds how
// its commands and peer messages reach the engines and how their results are published.
#pragma once

#include <korvane/core/events.hpp>
#include <korvane/core/service.hpp>
#include <korvane/kernel/service_components.hpp>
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

// The core error code whose text is `name`; internal for a text no code has.
inline core::CoreErrorCode code_named(std::string_view name) {
  for (uint8_t i = 0; i <= uint8_t(core::CoreErrorCode::internal); ++i)
    if (core::error_text(core::CoreErrorCode(i)) == name) return core::CoreErrorCode(i);
  return core::CoreErrorCode::internal;
}

template <class Runtime>
class RuntimeService : public services::Service {
 public:
  RuntimeService(const services::ServiceSpec& spec, services::SharedHandles handles,
                 std::optional<hosts::HostReceivers> hosts, std::shared_ptr<const kernel::ServiceComponents> components)
      : spec_(spec), handles_(std::move(handles)), hosts_(std::move(hosts)), components_(std::move(components)) {}

  const services::ServiceSpec& spec() const override { return spec_; }

  services::ServiceContext build_context(bool enabled) override {
    return services::make_context(spec_, handles_, hosts_, enabled);
  }

  asio::awaitable<services::OpResult> stop(services::ServiceContext& ctx) override {
    ctx.state.reset();
    co_return services::OpResult{};
  }

 protected:
  // Wall-clock milliseconds (0 before the epoch) and the monotonic clock's milliseconds.
  uint64_t now_ms() const { return uint64_t(std::max<int64_t>(0, handles_.env.clock().now_ms())); }
  uint64_t mono_ms() const {
    auto since = handles_.env.time->now().time_since_epoch();
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
  }

  // The engines on the current components, built on first use; none before the kernel has
  // initialized.
  Runtime* running(services::ServiceContext& ctx) {
    auto state = std::static_pointer_cast<Running>(ctx.state);
    auto worker = components_ ? components_->mls() : nullptr;
    if (!worker) return nullptr;
    if (state && state->worker == worker) return state->runtime.get();
    auto made = transfer::components_of(components_);
    if (!made) return nullptr;
    state = std::make_shared<Running>();
    state->worker = worker;
    state->runtime = std::make_unique<Runtime>(std::move(*made));
    ctx.state = state;
    return state->runtime.get();
  }

  void publish_error(std::string_view code) { core_events::emit_topic(handles_.events, code_named(code)); }

  const services::ServiceSpec& spec_;
  services::SharedHandles handles_;
  std::optional<hosts::HostReceivers> hosts_;
  std::shared_ptr<const kernel::ServiceComponents> components_;

 private:
  // The engines of one run of the service, with the worker they were built on: a worker the
  // kernel started again means new components.
  struct Running {
    std::shared_ptr<const kernel::MlsHandle> worker;
    std::unique_ptr<Runtime> runtime;
  };
};

}  // namespace korvane::service_shell
