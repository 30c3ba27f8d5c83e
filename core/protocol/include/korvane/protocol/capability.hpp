// Capabilities one device grants another, by their wire codes. Header only.
#pragma once

#include <cstdint>
#include <optional>

namespace korvane::protocol {

// The enumerators carry their wire codes, so declaration order and code order agree. Code 9 is
// retired; 0, 12 to 15 and codes above 24 are no capability.
enum class Capability : uint8_t {
  message = 1,
  sync = 2,
  send_file = 3,
  receive_file = 4,
  terminal = 5,
  screen_view = 6,
  screen_control = 7,
  unattended_access = 8,
  clipboard = 10,
  presence = 11,
  audio_output = 16,
  camera = 17,
  screen_share = 18,
  remote_control = 19,
  hotspot = 20,
  unlock = 21,
  lock = 22,
  coding_sessions = 23,
  microphone = 24,
};

constexpr int32_t capability_code(Capability c) { return static_cast<int32_t>(c); }

constexpr std::optional<Capability> capability_from_code(int64_t code) {
  if ((code >= 1 && code <= 8) || code == 10 || code == 11 || (code >= 16 && code <= 24))
    return static_cast<Capability>(code);
  return std::nullopt;
}

}  // namespace korvane::protocol
