// The webcam service as the core's supervisor runs it: route 8's commands and the peers' webcam
// session steps go to the engine, its 1 s tick is the supervisor's, and the events of its live
// tasks reach it through the service's event queue, so that every engine call happens on the
// service's one task. The components come from the kernel's provider, which answers none before
// the kernel has initialized.
#pragma once

#include <korvane/core/service.hpp>
#include <korvane/kernel/service_components.hpp>

#include <memory>
#include <optional>

namespace korvane::webcam_service {

std::unique_ptr<services::Service> make_webcam_service(const services::ServiceSpec& spec,
                                                       const services::SharedHandles& handles,
                                                       const std::optional<hosts::HostReceivers>& hosts,
                                                       std::shared_ptr<const kernel::ServiceComponents> components);

}  // namespace korvane::webcam_service
