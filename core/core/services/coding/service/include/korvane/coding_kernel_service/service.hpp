// The coding service (route 14) as the core runtime supervises it: its commands, coding messages
// from peers, the refresh and capability notices, the 1 s tick, the start of every run and the
// stop hook go to the coding run loop, whose ports are the real store, messaging worker and
// transport, the installed coding-session host and the core's events. The host's events and the
// terminal streams' events reach the loop through its event source.
#pragma once

#include <korvane/core/service.hpp>
#include <korvane/kernel/service_components.hpp>

#include <memory>
#include <optional>

namespace korvane::coding {

std::unique_ptr<services::Service> make_coding_service(const services::ServiceSpec& spec,
                                                       const services::SharedHandles& handles,
                                                       const std::optional<hosts::HostReceivers>& hosts,
                                                       std::shared_ptr<const kernel::ServiceComponents> components);

}  // namespace korvane::coding
