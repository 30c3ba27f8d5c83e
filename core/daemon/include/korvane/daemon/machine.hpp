// What this computer is, for the core's device defaults: a label the user sees until they choose
// their own, the platform, and a hardware key (SHA-256 of a fixed label and the machine id) by
// which paired devices recognise a reinstalled computer.
#pragma once

#include <korvane/protocol/application.hpp>

#include <array>
#include <filesystem>
#include <optional>
#include <string>

namespace korvane::machine {

struct MachineIdentity {
  std::string label;
  std::array<uint8_t, 32> hardware_key{};
  protocol::DevicePlatform platform = protocol::DevicePlatform::Linux;
  friend bool operator==(const MachineIdentity&, const MachineIdentity&) = default;
};

// Reads the machine id, machine-info, the firmware's product and vendor names and the host name
// under `root`; none when no machine id can be read.
std::optional<MachineIdentity> describe_machine(const std::filesystem::path& root = "/");

// The hardware model candidate from a product name and vendor (both as read, untrimmed), if any.
std::optional<std::string> hardware_model(const std::optional<std::string>& product,
                                          const std::optional<std::string>& vendor);

}  // namespace korvane::machine
