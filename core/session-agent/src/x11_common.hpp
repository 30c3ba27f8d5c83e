// Helpers shared by the watcher's and the owner's connections.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

struct xcb_connection_t;

namespace korvane::session_agent::x11 {

// Interns one atom (only-if-exists false), waiting for its reply.
std::optional<uint32_t> intern(xcb_connection_t* c, std::string_view name);
// A 1x1 override-redirect window on the default screen's root, never mapped.
std::optional<uint32_t> hidden_window(xcb_connection_t* c, bool property_events);
// Waits at most `limit` for the connection's descriptor to become readable.
bool wait_readable(xcb_connection_t* c, std::chrono::milliseconds limit);

}  // namespace korvane::session_agent::x11
