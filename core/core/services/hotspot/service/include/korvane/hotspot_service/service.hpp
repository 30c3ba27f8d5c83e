// The hotspot service (route 11) as the core runtime supervises it: its commands, hotspot
// messages from peers, the link and capability notices, the 1 s tick and the join tasks' results
// go to the hotspot steps, whose ports are the real store and messaging worker, the installed
// hotspot host and the core's events.
#pragma once

#include <korvane/core/service.hpp>
#include <korvane/kernel/service_components.hpp>

#include <memory>
#include <optional>

namespace korvane::hotspot {

std::unique_ptr<services::Service> make_hotspot_service(const services::ServiceSpec& spec,
                                                        const services::SharedHandles& handles,
                                                        const std::optional<hosts::HostReceivers>& hosts,
                                                        std::shared_ptr<const kernel::ServiceComponents> components);

}  // namespace korvane::hotspot
