// The service factory korvaned and the kernel tests start the core with: the real service for
// each name that has one, the recording stand-in (recording nowhere) for every other.
#pragma once

#include <korvane/core/services.hpp>
#include <korvane/kernel/service_components.hpp>

#include <memory>
#include <optional>

namespace korvane::kernel {

// Builds one real service from the core's handles and the components provider.
using ServiceMaker = std::unique_ptr<services::Service> (*)(const services::ServiceSpec& spec,
                                                             const services::SharedHandles& handles,
                                                             const std::optional<hosts::HostReceivers>& hosts,
                                                             std::shared_ptr<const ServiceComponents> components);

// The maker of the named service; none when the service has no real form yet.
ServiceMaker service_maker(std::string_view name);

services::ServiceFactory service_factory(std::shared_ptr<const ServiceComponents> components);

}  // namespace korvane::kernel
