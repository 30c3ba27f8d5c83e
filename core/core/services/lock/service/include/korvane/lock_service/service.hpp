// The lock service (route 13) as the core runtime supervises it: get_lock and request_lock, lock
// messages from peers, the refresh and capability notices, the 1 s tick and the stop hook go to
// the lock steps, whose ports are the real store and messaging worker, the installed session-lock
// host and the core's events.
#pragma once

#include <korvane/core/service.hpp>
#include <korvane/kernel/service_components.hpp>

#include <memory>
#include <optional>

namespace korvane::lock {

std::unique_ptr<services::Service> make_lock_service(const services::ServiceSpec& spec,
                                                     const services::SharedHandles& handles,
                                                     const std::optional<hosts::HostReceivers>& hosts,
                                                     std::shared_ptr<const kernel::ServiceComponents> components);

}  // namespace korvane::lock
