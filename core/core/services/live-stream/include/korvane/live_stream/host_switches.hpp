// What the core runtime hands a live media service's ports (kept apart from the components'
// headers, so that a service's unit can name it beside the core runtime's headers).
#pragma once

#include <functional>
#include <memory>

namespace korvane::live_stream {

// What the core runtime holds for a live media service's ports: its host slot, the foreground
// flag, whether the user attended the device less than 10 s ago, and the "session_resume" switch.
template <class Host>
struct HostSwitches {
  std::function<std::shared_ptr<Host>()> host;
  std::function<bool()> foreground;
  std::function<bool()> recently_attended;
  std::function<bool()> session_resume;
};

}  // namespace korvane::live_stream
