// Stand-in for the command model's CoreCommand: the runtime only needs a command's declaration
// index (0 initialize ... 103 shutdown) to route it, and moves the value unchanged. The arguments
// the kernel reads for the runtime's own commands are carried in the generic fields below.
#pragma once

#include <cstdint>

namespace korvane::core {

struct CoreCommand {
  uint8_t index = 0;      // declaration index, 0 to 103
  uint64_t tag = 0;       // an opaque argument (tests use it to tell commands apart)
  uint8_t service = 0;    // a ServiceKind argument (set_service_enabled, restart_service)
  bool flag = false;      // a bool argument (set_service_enabled, set_app_foreground)

  uint8_t declaration_index() const { return index; }
};

// Declaration indices of the commands the runtime itself refers to.
namespace command_index {
inline constexpr uint8_t initialize = 0;
inline constexpr uint8_t set_app_foreground = 24;
inline constexpr uint8_t note_attended = 25;
inline constexpr uint8_t list_services = 26;
inline constexpr uint8_t set_service_enabled = 27;
inline constexpr uint8_t restart_service = 80;
inline constexpr uint8_t send_direct_message = 94;
inline constexpr uint8_t create_group = 86;
inline constexpr uint8_t shutdown = 103;
}  // namespace command_index

}  // namespace korvane::core
