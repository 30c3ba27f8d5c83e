// The device commands of the presence service: this computer's default label, platform and
// hardware key, the label the user chose, the power readings the daemon reports, and the report
// of the own device profile as the event device_profile_changed.
//
// Each command first needs an initialized core; a write goes to the store in one request, and a
// command that got through reads the profile back and reports it (a failed write reports its error
// instead). A successful write of the defaults or the label then has the profile sent to the
// peers through the profile pass the service hands in.
//
// This header names the store only by declaration, so that the service unit, which sees the core
// runtime's headers, can include it.
#pragma once

#include <korvane/core/command.hpp>
#include <korvane/core/events.hpp>

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>

namespace korvane::storage {
class StorageOwner;
}

namespace korvane::presence {

using core::CoreErrorCode;
using protocol::DeviceId;

// The power readings of the latest set_device_power, held in memory only; all absent until the
// first one arrives.
struct PowerState {
  std::optional<uint8_t> battery_percent;
  std::optional<bool> charging;
  std::optional<bool> metered;
  bool operator==(const PowerState&) const = default;
};

// The store and this computer's id, once the kernel has loaded its identity.
struct DeviceLink {
  std::shared_ptr<const storage::StorageOwner> owner;
  DeviceId self{};
};

// What the commands reach of the core, found anew at each use.
struct DevicePorts {
  std::function<bool()> initialized;                 // the kernel has initialized the core
  std::function<std::optional<DeviceLink>()> link;   // none until the identity is loaded
  // Gets the relay permission and sends the profile to every peer with a direct conversation.
  std::function<asio::awaitable<void>()> profile_pass;
};

class DeviceCommands {
 public:
  DeviceCommands(DevicePorts ports, core_events::EventSender events)
      : ports_(std::move(ports)), events_(std::move(events)) {}

  // Carries out set_device_defaults, set_device_power, set_device_label or describe_device and
  // publishes what follows; any other command is not this one's and is left alone.
  asio::awaitable<void> handle(const core::CoreCommand& command);

  const PowerState& power() const { return power_; }

  // Whether the kernel has initialized the core.
  bool initialized() const { return ports_.initialized(); }
  // The describe step: device_profile_changed for the stored own profile once the identity is
  // loaded; nothing without a profile, error with the failure's code when the store fails.
  asio::awaitable<void> report();
  // The profile pass the service handed in (nothing without one).
  asio::awaitable<void> profile_pass();

  // Publishes the error event with the code.
  void fail(CoreErrorCode code) const;

 private:
  asio::awaitable<void> describe(const DeviceLink& link);

  DevicePorts ports_;
  core_events::EventSender events_;
  PowerState power_;
};

}  // namespace korvane::presence
