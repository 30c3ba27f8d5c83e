// Fixed tables of the runtime: routes, names, lanes and error conversions.
#include <korvane/core/conversions.hpp>
#include <korvane/core/routes.hpp>
#include <korvane/core/service_types.hpp>
#include <korvane/core/shared_types.hpp>

namespace korvane::router {

// Maps a command's declaration index to its service, so the numbers must change together with the
// order of the commands. The ranges don't overlap, which makes the order of the tests irrelevant;
// 19 goes to pairing although 11 to 18 belong to presence. Indexes such as 0 to 2, 20 to 27 and 80
// to 84 have no route and are left to the kernel.
std::optional<RouteId> command_route(uint8_t i) {
  if ((i >= 3 && i <= 6) || i == 19) return route::pairing;
  if (i == 85 || i == 93 || i == 94) return route::messaging;
  if (i == 7) return route::capabilities;
  if (i >= 8 && i <= 10) return route::clipboard;
  if (i >= 11 && i <= 18) return route::presence;
  if ((i >= 86 && i <= 89) || i == 91 || i == 92) return route::groups;
  if (i == 90 || (i >= 95 && i <= 100)) return route::transfer;
  if (i >= 28 && i <= 35) return route::speaker;
  if (i >= 36 && i <= 42) return route::webcam;
  if (i >= 43 && i <= 49) return route::microphone;
  if (i >= 50 && i <= 57) return route::mirror;
  if (i == 58 || (i >= 75 && i <= 79)) return route::hotspot;
  if (i >= 59 && i <= 63) return route::unlock;
  if (i == 64 || i == 65) return route::lock;
  if (i >= 66 && i <= 74) return route::coding;
  return std::nullopt;
}

// Has no default case, so a compiler with switch warnings can point out a kind that was added but
// not routed. The return after the switch is reached only by a value outside the listed kinds.
RouteId service_route(supervisor::ServiceKind kind) {
  using K = supervisor::ServiceKind;
  switch (kind) {
    case K::messaging: return route::messaging;
    case K::clipboard: return route::clipboard;
    case K::presence: return route::presence;
    case K::transfer: return route::transfer;
    case K::groups: return route::groups;
    case K::pairing: return route::pairing;
    case K::speaker: return route::speaker;
    case K::webcam: return route::webcam;
    case K::microphone: return route::microphone;
    case K::mirror: return route::mirror;
    case K::hotspot: return route::hotspot;
    case K::unlock: return route::unlock;
    case K::lock: return route::lock;
    case K::coding_sessions: return route::coding;
  }
  return route::messaging;
}

// The transfer kind matters only for lane 7: lane 7 with kind 2 gives "transfer.frame", while lane
// 8 gives "speaker.step" whatever the kind. A lane without a name gets no limiter key in the
// supervisor, so its failures are not counted against the sender.
std::optional<std::string_view> lane_name(uint8_t lane, uint8_t transfer_kind) {
  switch (lane) {
    case 4: return "group.history_request";
    case 7:
      switch (transfer_kind) {
        case 0: return "transfer.offer";
        case 1: return "transfer.chunk_request";
        case 2: return "transfer.frame";
        case 3: return "transfer.control";
        default: return std::nullopt;
      }
    case 8: return "speaker.step";
    case 9: return "webcam.step";
    case 10: return "microphone.step";
    case 11: return "mirror.step";
    case 12: return "unlock.step";
    case 13: return "hotspot.step";
    case 14: return "lock.step";
    case 15: return "coding.step";
    default: return std::nullopt;
  }
}

// Commands and other messages that don't come from a peer have no lane and are never lane limited.
// The returned views point at string literals, so they stay valid after the message is moved or
// destroyed.
std::optional<std::string_view> lane_name(const ServiceInbox& message) {
  const auto* peer = std::get_if<PeerMessage>(&message);
  if (!peer) return std::nullopt;
  return lane_name(peer->lane, peer->transfer_kind);
}

}  // namespace korvane::router

namespace korvane::supervisor {

// These are plain literals with static lifetime, so callers may keep the view. A value outside the
// list falls back to "messaging", the same fallback that service_route uses.
std::string_view service_kind_name(ServiceKind kind) {
  switch (kind) {
    case ServiceKind::messaging: return "messaging";
    case ServiceKind::clipboard: return "clipboard";
    case ServiceKind::presence: return "presence";
    case ServiceKind::transfer: return "transfer";
    case ServiceKind::groups: return "groups";
    case ServiceKind::pairing: return "pairing";
    case ServiceKind::speaker: return "speaker";
    case ServiceKind::webcam: return "webcam";
    case ServiceKind::microphone: return "microphone";
    case ServiceKind::mirror: return "mirror";
    case ServiceKind::hotspot: return "hotspot";
    case ServiceKind::unlock: return "unlock";
    case ServiceKind::lock: return "lock";
    case ServiceKind::coding_sessions: return "coding_sessions";
  }
  return "messaging";
}

// An unlisted state reads as "stopped", in line with the default in status_view.
std::string_view status_name(StatusView::State state) {
  switch (state) {
    case StatusView::State::running: return "running";
    case StatusView::State::restarting: return "restarting";
    case StatusView::State::failed: return "failed";
    case StatusView::State::disabled: return "disabled";
    case StatusView::State::unavailable: return "unavailable";
    case StatusView::State::stopped: return "stopped";
  }
  return "stopped";
}

// Only restarting carries a number, the failure count from the restart gate: restarting with
// detail 2 becomes restarting with 2. The other states show 0, even if the status holds a detail.
// The unavailable state is never produced here, as no status code maps to it.
StatusView status_view(const ServiceStatus& status) {
  switch (status.code) {
    case ServiceStatus::running: return {StatusView::State::running, 0};
    case ServiceStatus::restarting: return {StatusView::State::restarting, status.detail};
    case ServiceStatus::failed: return {StatusView::State::failed, 0};
    case ServiceStatus::disabled: return {StatusView::State::disabled, 0};
    default: return {StatusView::State::stopped, 0};
  }
}

}  // namespace korvane::supervisor

namespace korvane::shared {

// The names match the enumerator spelling exactly, and a value outside the list reads as
// "Unreachable", so an unknown reach never suggests a usable path.
std::string_view peer_reach_name(PeerReach reach) {
  switch (reach) {
    case PeerReach::LocalNetwork: return "LocalNetwork";
    case PeerReach::Tailnet: return "Tailnet";
    case PeerReach::Direct: return "Direct";
    case PeerReach::Relayed: return "Relayed";
    case PeerReach::Connecting: return "Connecting";
    case PeerReach::LocalOnly: return "LocalOnly";
    case PeerReach::NoTailnetHere: return "NoTailnetHere";
    case PeerReach::NoNetworkHere: return "NoNetworkHere";
    case PeerReach::Unreachable: return "Unreachable";
  }
  return "Unreachable";
}

core::CoreErrorCode core_error(storage_owner::StorageFailure failure) {
  using C = core::CoreErrorCode;
  // Indexed directly by the failure kind, so the order of the entries is the mapping: kind 4 gives
  // storage, kind 6 gives vault_unavailable and kinds 7 to 10 all give invalid_input. Inserting an
  // entry in the middle would shift every later kind.
  static constexpr C table[12] = {C::backpressure,  C::timeout,       C::not_initialized, C::internal,
                                  C::storage,       C::backpressure,  C::vault_unavailable, C::invalid_input,
                                  C::invalid_input, C::invalid_input, C::invalid_input,   C::internal};
  // The bound equals the table size and must grow with it; kind 12 and above become internal
  // instead of reading past the end.
  return failure.kind < 12 ? table[failure.kind] : C::internal;
}

// Several transport errors share one code, so the conversion cannot be reversed: Config, Failed,
// SecuritySetup, ListenFailed and Unsupported all become internal. Code that must tell them apart
// has to look at the transport error before converting it.
core::CoreErrorCode core_error(transport::TransportError error) {
  using C = core::CoreErrorCode;
  using T = transport::TransportError;
  switch (error) {
    case T::Config: return C::internal;
    case T::UnknownPeer: return C::invalid_input;
    case T::InvalidEnvelope: return C::invalid_input;
    case T::Busy: return C::backpressure;
    case T::Stopped: return C::not_initialized;
    case T::Failed: return C::internal;
    case T::SecuritySetup: return C::internal;
    case T::ListenFailed: return C::internal;
    case T::TimedOut: return C::timeout;
    case T::Unsupported: return C::internal;
  }
  return C::internal;
}

}  // namespace korvane::shared
