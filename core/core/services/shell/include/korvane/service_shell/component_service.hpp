// What every service on the kernel's components keeps from its maker: its entry in the service
// table, the core's shared handles, the installed hosts and the components provider through which
// it reaches the store, the messaging worker, the transport and the identity once the kernel has
// initialized. Also the one lookup of a core error code by its text, for the engines that report
// their errors by name.
#pragma once

#include <korvane/core/events.hpp>
#include <korvane/core/service.hpp>
#include <korvane/kernel/service_components.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace korvane::service_shell {

// The core error code whose text is `name`; internal for a text no code has.
inline core::CoreErrorCode code_named(std::string_view name) {
  for (uint8_t i = 0; i <= uint8_t(core::CoreErrorCode::internal); ++i)
    if (core::error_text(core::CoreErrorCode(i)) == name) return core::CoreErrorCode(i);
  return core::CoreErrorCode::internal;
}

class ComponentService : public services::Service {
 public:
  ComponentService(const services::ServiceSpec& spec, services::SharedHandles handles,
                   std::optional<hosts::HostReceivers> hosts, std::shared_ptr<const kernel::ServiceComponents> components)
      : spec_(spec), handles_(std::move(handles)), hosts_(std::move(hosts)), components_(std::move(components)) {}

  const services::ServiceSpec& spec() const override { return spec_; }

 protected:
  // Wall-clock milliseconds (0 before the epoch) and the monotonic clock's milliseconds.
  uint64_t now_ms() const { return uint64_t(std::max<int64_t>(0, handles_.env.clock().now_ms())); }
  uint64_t mono_ms() const {
    auto since = handles_.env.time->now().time_since_epoch();
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
  }

  const services::ServiceSpec& spec_;
  services::SharedHandles handles_;
  std::optional<hosts::HostReceivers> hosts_;
  std::shared_ptr<const kernel::ServiceComponents> components_;
};

}  // namespace korvane::service_shell
