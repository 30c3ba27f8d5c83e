// Stand-in for the event model's CoreEvent: the events the runtime publishes.
#pragma once

#include <korvane/core/deps/errors.hpp>
#include <korvane/core/service_types.hpp>
#include <korvane/core/shared_types.hpp>

#include <cstdint>
#include <variant>
#include <vector>

namespace korvane::core {

enum class LifecycleState : uint8_t { stopped };

namespace events {
struct Error {
  CoreErrorCode code;
  friend bool operator==(const Error&, const Error&) = default;
};
struct LifecycleChanged {
  LifecycleState state;
  friend bool operator==(const LifecycleChanged&, const LifecycleChanged&) = default;
};
struct Stopped {
  friend bool operator==(const Stopped&, const Stopped&) = default;
};
struct ServiceChanged {
  supervisor::ServiceKind service;
  bool enabled;
  supervisor::StatusView status;
  friend bool operator==(const ServiceChanged&, const ServiceChanged&) = default;
};
struct ServicesSnapshot {
  std::vector<supervisor::ServiceView> services;
  friend bool operator==(const ServicesSnapshot&, const ServicesSnapshot&) = default;
};
struct TrustedDevicesSnapshot {
  std::vector<shared::RawSummary> devices;
};
struct ReachabilitySnapshot {
  std::vector<shared::PeerReachability> peers;
  bool local_on_tailnet = false;
  friend bool operator==(const ReachabilitySnapshot&, const ReachabilitySnapshot&) = default;
};
}  // namespace events

using CoreEvent = std::variant<events::Error, events::LifecycleChanged, events::Stopped, events::ServiceChanged,
                               events::ServicesSnapshot, events::TrustedDevicesSnapshot,
                               events::ReachabilitySnapshot>;

}  // namespace korvane::core
