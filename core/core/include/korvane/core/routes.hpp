// The router's fixed tables: which route a command goes to, which route a service kind has, and
// the order of the services snapshot.
#pragma once

#include <korvane/core/service_types.hpp>

#include <array>
#include <optional>

namespace korvane::router {

// The route of a command by its declaration index, or nothing for the commands the kernel
// carries out itself. Commands of routes 1 and 5 map to those routes, which are never registered.
std::optional<RouteId> command_route(uint8_t declaration_index);

// The route of a service kind.
RouteId service_route(supervisor::ServiceKind kind);

// The kinds in the order of the services snapshot.
inline constexpr std::array<supervisor::ServiceKind, 14> snapshot_order = {
    supervisor::ServiceKind::messaging,   supervisor::ServiceKind::clipboard,
    supervisor::ServiceKind::transfer,    supervisor::ServiceKind::groups,
    supervisor::ServiceKind::speaker,     supervisor::ServiceKind::webcam,
    supervisor::ServiceKind::microphone,  supervisor::ServiceKind::mirror,
    supervisor::ServiceKind::hotspot,     supervisor::ServiceKind::unlock,
    supervisor::ServiceKind::lock,        supervisor::ServiceKind::coding_sessions,
    supervisor::ServiceKind::presence,    supervisor::ServiceKind::pairing,
};

}  // namespace korvane::router
