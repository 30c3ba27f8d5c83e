// The JSON form of every core event on the local IPC socket: one compact object, "event" first
// holding the variant's tag, then the variant's members in declaration order. Absent optional
// values are null (only "nearby_tag" of unlock_sign_requested is left out when absent), UUIDs are
// 36-character lower-case text, device ids their text form, byte strings arrays of numbers.
//
// Texts are escaped as JSON requires (quotation mark, reverse solidus, control characters; the
// solidus, U+007F and non-ASCII characters are copied). A text that is not well-formed UTF-8
// (a path from disk, a tool's output) has each maximal ill-formed subsequence replaced by one
// U+FFFD, so the output is always valid JSON. Writing never fails and never throws.
#pragma once

#include <korvane/core/event.hpp>

#include <string>
#include <string_view>

namespace korvane::daemon {

// Appends the event's JSON object to `out`.
void encode_event(const core::CoreEvent& event, std::string& out);

// Appends the lifecycle state's JSON string (quotes included), as the greeting answers it.
void write_lifecycle_state(core::LifecycleState state, std::string& out);

// The event's tag ("file_offer_received" ... "stopped").
std::string_view event_name(const core::CoreEvent& event);

// Appends `text` as a JSON string with ill-formed UTF-8 replaced by U+FFFD.
void write_json_string(std::string_view text, std::string& out);

}  // namespace korvane::daemon
