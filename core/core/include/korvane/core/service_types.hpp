// Value types shared by the router, the supervisor and the service set: route ids, service kinds,
// statuses, controls, the snapshot entry and the mailbox message.
#pragma once

#include <korvane/core/command.hpp>
#include <korvane/core/service_kind.hpp>
#include <korvane/core/deps/identifiers.hpp>

#include <base/bytes.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

namespace korvane::router {

// One byte naming a service's route. Routes 1 (messaging) and 5 (groups) have no service.
using RouteId = uint8_t;

namespace route {
inline constexpr RouteId pairing = 0;
inline constexpr RouteId messaging = 1;
inline constexpr RouteId capabilities = 2;
inline constexpr RouteId clipboard = 3;
inline constexpr RouteId presence = 4;
inline constexpr RouteId groups = 5;
inline constexpr RouteId transfer = 6;
inline constexpr RouteId speaker = 7;
inline constexpr RouteId webcam = 8;
inline constexpr RouteId microphone = 9;
inline constexpr RouteId mirror = 10;
inline constexpr RouteId hotspot = 11;
inline constexpr RouteId unlock = 12;
inline constexpr RouteId lock = 13;
inline constexpr RouteId coding = 14;
}  // namespace route

// The transport connection a peer message arrived on: the connection's identifier, the device at
// its other end and that device's IP address.
struct SourceConnection {
  uint64_t connection_id = 0;
  wire::DeviceId device{};
  bool v6 = false;
  std::array<uint8_t, 16> ip{};  // IPv4 uses the first 4 bytes
};

// A decoded application message of one lane's family, with its sender.
struct PeerMessage {
  uint8_t lane = 0;
  wire::DeviceId sender;
  uint8_t transfer_kind = 0;  // lane 7 only: 0 offer, 1 chunk request, 2 frame, 3 control
  base::Bytes body;
  // When known: the unlock service checks that a request came over a live local connection.
  std::optional<SourceConnection> source;
};

// A notice of the kernel or the router: kinds 0, 1, 3 carry nothing, 2 a byte string, 4 and 5 a
// DeviceId and up to five further bytes.
struct DeviceNote {
  wire::DeviceId device;
  std::array<uint8_t, 5> extra{};
  uint8_t extra_len = 0;
};

struct Notification {
  uint8_t kind = 0;
  std::variant<std::monostate, base::Bytes, DeviceNote> payload;
};

// One message of a service mailbox or a route's queue.
using ServiceInbox = std::variant<core::CoreCommand, PeerMessage, Notification>;

// The mailbox message's lane name, when it has one (the supervisor's per-sender blocking).
std::optional<std::string_view> lane_name(const ServiceInbox& message);
std::optional<std::string_view> lane_name(uint8_t lane, uint8_t transfer_kind);

}  // namespace korvane::router

namespace korvane::supervisor {


std::string_view service_kind_name(ServiceKind kind);

// The status a run loop publishes: a code and, for restarting, the attempt as detail.
struct ServiceStatus {
  enum Code : uint32_t { running = 0, restarting = 1, failed = 2, disabled = 3, stopped = 4 };
  uint32_t code = stopped;
  uint32_t detail = 0;

  static ServiceStatus of(Code c, uint32_t detail = 0) { return {c, detail}; }
  friend bool operator==(const ServiceStatus& a, const ServiceStatus& b) {
    return a.code == b.code && (a.code != restarting || a.detail == b.detail);
  }
};

// What the kernel writes for a service: a restart counter and the switch.
struct ServiceControl {
  uint64_t epoch = 0;
  bool disabled = false;
  friend bool operator==(const ServiceControl&, const ServiceControl&) = default;
};

// A service's status as views and events show it.
struct StatusView {
  enum class State : uint8_t { running, restarting, failed, disabled, unavailable, stopped };
  State state = State::stopped;
  uint32_t attempt = 0;  // restarting only
  friend bool operator==(const StatusView&, const StatusView&) = default;
};
std::string_view status_name(StatusView::State state);
StatusView status_view(const ServiceStatus& status);

struct ServiceView {
  ServiceKind service = ServiceKind::messaging;
  StatusView status;
  bool enabled = false;
  friend bool operator==(const ServiceView&, const ServiceView&) = default;
};

}  // namespace korvane::supervisor
