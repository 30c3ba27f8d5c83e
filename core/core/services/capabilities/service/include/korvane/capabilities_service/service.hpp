// The capabilities service (route 2) as the core runtime supervises it: change_capability checks
// the core's state, has the grant change sealed and stored on the real components, asks the
// kernel to tell the session services about a revoked session capability, and publishes
// capability_changed and the trusted devices.
#pragma once

#include <korvane/core/service.hpp>
#include <korvane/kernel/service_components.hpp>

#include <memory>
#include <optional>

namespace korvane::capabilities {

std::unique_ptr<services::Service> make_capabilities_service(
    const services::ServiceSpec& spec, const services::SharedHandles& handles,
    const std::optional<hosts::HostReceivers>& hosts, std::shared_ptr<const kernel::ServiceComponents> components);

}  // namespace korvane::capabilities
