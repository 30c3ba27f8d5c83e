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

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::daemon {

// Appends the event's JSON object to `out`.
void encode_event(const core::CoreEvent& event, std::string& out);

// Appends one view's JSON as the event writer writes it inside an event, or a list of views as
// an array of those.
void encode_view(const core::NetworkAccountView& view, std::string& out);
void encode_view(const core::UnlockView& view, std::string& out);
void encode_view(const core::MicrophoneView& view, std::string& out);
void encode_view(const core::HotspotView& view, std::string& out);
void encode_views(const std::vector<core::AccountDeviceView>& views, std::string& out);
void encode_views(const std::vector<core::CodingSessionView>& views, std::string& out);
void encode_views(const std::vector<core::HotspotAnnounceEntry>& views, std::string& out);
void encode_views(const std::vector<core::HotspotNetwork>& views, std::string& out);
void encode_views(const std::vector<core::SessionLockView>& views, std::string& out);

// Appends the lifecycle state's JSON string (quotes included), as the greeting answers it.
void write_lifecycle_state(core::LifecycleState state, std::string& out);

// The event's tag ("file_offer_received" ... "stopped").
std::string_view event_name(const core::CoreEvent& event);

// Reads one event's JSON object back, the inverse of `encode_event`: the tag and every member
// the writer writes must be present with its type (members are found by name, unknown ones are
// ignored); an optional value may be null or left out. Numbers must be integers in the member's
// range, byte strings arrays of integers 0 to 255 (fixed-size ones of exactly their length),
// names those the writer uses. Anything else gives nothing; reading never throws.
std::optional<core::CoreEvent> read_event(std::string_view json);

// Reads a lifecycle state's JSON string (quotes included), as `write_lifecycle_state` writes it.
std::optional<core::LifecycleState> read_lifecycle_state(std::string_view json);

// Appends `text` as a JSON string with ill-formed UTF-8 replaced by U+FFFD.
void write_json_string(std::string_view text, std::string& out);

}  // namespace korvane::daemon
