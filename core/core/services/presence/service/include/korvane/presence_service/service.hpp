// The presence service (route 4) as the core runtime supervises it: the device commands
// (set_device_defaults, set_device_power, set_device_label, describe_device) on the real store,
// with this computer's id from the kernel's identity, and the network account commands
// (network_google_begin, network_google_finish, network_sign_out, get_network_account) on the
// store and the running transport; from the 30 s tick the account sync, the device profile when
// its inputs change (or every six hours) and presence beacons to the connected peers (every fourth
// tick, or when the session's lock state changed since the last beacon). Peer messages and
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
