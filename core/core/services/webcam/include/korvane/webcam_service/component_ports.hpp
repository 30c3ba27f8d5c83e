// The webcam ports on the core's real components: the peer's camera grants and label from the
// store, session steps sealed by the MLS worker, the transport's paths and "/korvane/video/1"
// streams, and the installed WebcamHost. Before the kernel has initialized every component is
// none and the ports answer not ready.
#pragma once

#include <korvane/webcam_service/engine.hpp>
#include <korvane/kernel/service_components.hpp>
#include <korvane/live_stream/host_switches.hpp>

#include <memory>

namespace korvane::webcam_service {

using WebcamSwitches = live_stream::HostSwitches<hosts::WebcamHost>;

std::shared_ptr<WebcamPorts> make_webcam_ports(std::shared_ptr<const kernel::ServiceComponents> components,
                                               WebcamSwitches switches, const base::Clock& clock);

}  // namespace korvane::webcam_service
