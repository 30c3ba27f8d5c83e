// Core events as bridge events: exactly one BridgeEvent per CoreEvent, never failing. Views that
// the UI shows whole travel as the daemon's JSON of the view; a few events carry a record text of
// chosen fields, a JSON object with its members in ascending byte order of their keys.
#pragma once

#include "event_layout.hpp"

#include <korvane/core/event.hpp>

#include <map>
#include <string>

namespace korvane::bridge {

BridgeEvent to_bridge_event(const core::CoreEvent& event);

// A record: key text to the member's JSON value, kept in ascending byte order of the keys.
using Record = std::map<std::string, std::string>;
// The record written as one compact JSON object.
std::string record_text(const Record& record);

// 36 characters: lower-case hexadecimal digits in groups of 8, 4, 4, 4 and 12 joined by '-'.
std::string uuid_text(const core::Uuid& id);
// The bridge's name of a device platform value: "unknown", "linux", "android", "windows".
std::string platform_text(uint8_t platform);
// The UI's entry for one trusted device, with its short code.
BridgeDevice device_entry(const core::RawSummary& summary);

}  // namespace korvane::bridge
