// The mirror ports' operations on the peer transport (shared with the other live media services).
#pragma once

#include <korvane/live_stream/transport_links.hpp>
#include <korvane/mirror_service/engine.hpp>

namespace korvane::mirror_service {

using live_stream::listen_live_streams;
using live_stream::open_live_stream;
using live_stream::peer_path_kind;

}  // namespace korvane::mirror_service
