// The switchable services, in declaration order; one byte each. Header only.
#pragma once

#include <cstdint>

namespace korvane::supervisor {

enum class ServiceKind : uint8_t {
  messaging = 0,
  clipboard = 1,
  presence = 2,
  transfer = 3,
  groups = 4,
  pairing = 5,
  speaker = 6,
  webcam = 7,
  microphone = 8,
  mirror = 9,
  hotspot = 10,
  unlock = 11,
  lock = 12,
  coding_sessions = 13,
};
inline constexpr int service_kind_count = 14;

}  // namespace korvane::supervisor
