// The core runtime's summary of one trusted device. Header only: the core builds it from the
// stored device record, and the pairing checks of the protocol library read it.
#pragma once

#include <korvane/protocol/capability.hpp>
#include <korvane/protocol/types.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace korvane::shared {

struct RawSummary {
  std::array<uint8_t, 16> contact_id{};
  protocol::DeviceId device_id{};
  std::string device_label;
  uint8_t device_platform = 0;
  uint64_t paired_at_ms = 0;
  // Grants of direction 0, then of the other direction, each in stored order.
  std::vector<protocol::Capability> inbound_capabilities;
  std::vector<protocol::Capability> outbound_capabilities;
};

}  // namespace korvane::shared
