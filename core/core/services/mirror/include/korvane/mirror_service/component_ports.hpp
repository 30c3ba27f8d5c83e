// The mirror ports on the core's real components: the peer's grants and the trusted devices'
// labels from the store, session steps sealed by the MLS worker into the outbox, and the
// transport's paths and live streams. What the core runtime holds (the installed host, the
// foreground flag and the "session_resume" switch) comes in as functions. Before the kernel has
// initialized, every component is none and the ports answer not ready.
#pragma once

#include <korvane/mirror_service/engine.hpp>
#include <korvane/kernel/service_components.hpp>

#include <functional>
#include <memory>

namespace korvane::mirror_service {

struct RuntimeSwitches {
  std::function<std::shared_ptr<hosts::MirrorHost>()> host;
  std::function<bool()> foreground;
  std::function<bool()> session_resume;
};

std::shared_ptr<MirrorPorts> make_component_ports(std::shared_ptr<const kernel::ServiceComponents> components,
                                                  RuntimeSwitches switches, const base::Clock& clock);

}  // namespace korvane::mirror_service
