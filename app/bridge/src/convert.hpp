// Core events as bridge events: exactly one BridgeEvent per CoreEvent, never failing.
#pragma once

#include "event_layout.hpp"

#include <korvane/core/event.hpp>

namespace korvane::bridge {

BridgeEvent to_bridge_event(const core::CoreEvent& event);

}  // namespace korvane::bridge
