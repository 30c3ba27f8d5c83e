// The presence service (route 4) as the core runtime supervises it: the device commands
// (set_device_defaults, set_device_power, set_device_label, describe_device) on the real store,
// with this computer's id from the kernel's identity, and the network account commands
// (network_google_begin, network_google_finish, network_sign_out, get_network_account) on the
// store and the running transport; the schedule of beacons and profiles (schedule.hpp) on the
// 30 s tick, on the kernel's notices 1, 3 and 4, and on the change signals: the transport's
// connections (with the reachability published), its account signal and the session-lock host's
// state, which a task of the service waits on and hands to the run loop. Peer messages and other
// notices are dropped.
#pragma once

#include <korvane/core/service.hpp>
#include <korvane/kernel/service_components.hpp>

#include <memory>
#include <optional>

namespace korvane::presence {

std::unique_ptr<services::Service> make_presence_service(const services::ServiceSpec& spec,
                                                         const services::SharedHandles& handles,
                                                         const std::optional<hosts::HostReceivers>& hosts,
                                                         std::shared_ptr<const kernel::ServiceComponents> components);

}  // namespace korvane::presence
