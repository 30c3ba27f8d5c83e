// The transfer service (route 6) as the core runtime supervises it: commands, transfer messages
// from peers and the tick go to the transfer engines on the real components, and what they give
// back is published as the core's events.
#pragma once

#include <korvane/core/service.hpp>
#include <korvane/kernel/service_components.hpp>

#include <memory>
#include <optional>

namespace korvane::transfer {

std::unique_ptr<services::Service> make_transfer_service(const services::ServiceSpec& spec,
                                                         const services::SharedHandles& handles,
                                                         const std::optional<hosts::HostReceivers>& hosts,
                                                         std::shared_ptr<const kernel::ServiceComponents> components);

}  // namespace korvane::transfer
