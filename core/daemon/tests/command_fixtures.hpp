// Sample values for the command tests: device identifiers, UUIDs, an invitation text and one
// command of every kind with every field set away from its default.
#pragma once

#include <korvane/core/command.hpp>

#include <string>
#include <vector>

namespace korvane::daemon::test {

protocol::DeviceId device(uint8_t n);
std::string device_text(uint8_t n);
core::Uuid uuid(uint8_t n);
std::string uuid_text(uint8_t n);
// A well-formed invitation text; `pad` lengthens it by that many bytes of relay endpoint text
// (empty when the invitation would grow too large).
std::string invite_text(size_t pad = 0);
wire::EnvelopeV1 envelope();
// One command of each of the 103 kinds, in declaration order.
std::vector<core::CoreCommand> every_command();

}  // namespace korvane::daemon::test
