// The special members of CoreEvent, compiled once here rather than in every unit that copies,
// moves or drops an event.
#include <korvane/core/event.hpp>

namespace korvane::core {

CoreEvent::CoreEvent() = default;
CoreEvent::CoreEvent(const CoreEvent&) = default;
CoreEvent::CoreEvent(CoreEvent&&) noexcept = default;
CoreEvent& CoreEvent::operator=(const CoreEvent&) = default;
CoreEvent& CoreEvent::operator=(CoreEvent&&) noexcept = default;
CoreEvent::~CoreEvent() = default;

}  // namespace korvane::core
