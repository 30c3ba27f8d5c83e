// The clipboard service (route 3) as the core runtime supervises it: the clipboard commands,
// clipboard messages from peers and the tick go to the clipboard's steps on the real components,
// and what they give back is published as the core's events.
#pragma once

#include <korvane/core/service.hpp>
#include <korvane/kernel/service_components.hpp>

#include <memory>
#include <optional>

namespace korvane::clipboard {

std::unique_ptr<services::Service> make_clipboard_service(const services::ServiceSpec& spec,
                                                          const services::SharedHandles& handles,
                                                          const std::optional<hosts::HostReceivers>& hosts,
                                                          std::shared_ptr<const kernel::ServiceComponents> components);

}  // namespace korvane::clipboard
