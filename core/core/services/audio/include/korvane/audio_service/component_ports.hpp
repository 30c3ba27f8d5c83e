// The microphone and speaker ports on the core's real components: the peer's grants and labels from the
// store, session steps sealed by the MLS worker, the transport's paths and live streams, and the
// installed MicrophoneHost or SpeakerHost. What the core runtime holds (the host slot, the foreground flag, the
// attention instant and the "session_resume" switch) comes in as functions. Before the kernel has
// initialized every component is none and the ports answer not ready.
#pragma once

#include <korvane/audio_service/microphone.hpp>
#include <korvane/audio_service/speaker.hpp>
#include <korvane/kernel/service_components.hpp>
#include <korvane/live_stream/host_switches.hpp>

#include <functional>
#include <memory>

namespace korvane::audio_service {

template <class Host>
using Switches = live_stream::HostSwitches<Host>;
using RuntimeSwitches = Switches<hosts::MicrophoneHost>;
using SpeakerSwitches = Switches<hosts::SpeakerHost>;

std::shared_ptr<MicrophonePorts> make_component_ports(std::shared_ptr<const kernel::ServiceComponents> components,
                                                      RuntimeSwitches switches, const base::Clock& clock);
// The speaker's ports on the same components, with the installed SpeakerHost.
std::shared_ptr<SpeakerPorts> make_speaker_ports(std::shared_ptr<const kernel::ServiceComponents> components,
                                                 SpeakerSwitches switches, const base::Clock& clock);

}  // namespace korvane::audio_service
