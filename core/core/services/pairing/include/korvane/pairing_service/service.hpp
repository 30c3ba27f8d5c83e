// The pairing service on route 0: the engine's own wait as the service's run, the route's
// commands handed to it, its events published, and the kernel's requests for a completed pairing
// and for a peer refresh queued on the service request channel.
#pragma once

#include <korvane/core/service.hpp>
#include <korvane/kernel/service_components.hpp>

#include <memory>
#include <optional>

namespace korvane::pairing_service {

std::unique_ptr<services::Service> make_service(const services::ServiceSpec& spec,
                                                const services::SharedHandles& handles,
                                                const std::optional<hosts::HostReceivers>& hosts,
                                                std::shared_ptr<const kernel::ServiceComponents> components);

}  // namespace korvane::pairing_service
