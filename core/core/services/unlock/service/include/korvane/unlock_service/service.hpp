// The unlock service (route 12) as the core runtime supervises it: the five unlock commands,
// unlock messages from peers with the connection they came on, the refresh and capability notices,
// the 1 s tick, the start after a restart and the stop hook go to the unlock run loop, whose ports
// are the real store, messaging worker and transport, the installed unlock host and the core's
// events.
#pragma once

#include <korvane/core/service.hpp>
#include <korvane/kernel/service_components.hpp>

#include <memory>
#include <optional>

namespace korvane::unlock {

std::unique_ptr<services::Service> make_unlock_service(const services::ServiceSpec& spec,
                                                       const services::SharedHandles& handles,
                                                       const std::optional<hosts::HostReceivers>& hosts,
                                                       std::shared_ptr<const kernel::ServiceComponents> components);

}  // namespace korvane::unlock
