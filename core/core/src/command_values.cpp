// The special members of CoreCommand, compiled once here rather than in every unit that copies,
// moves or drops a command.
#include <korvane/core/command.hpp>

namespace korvane::core {

CoreCommand::CoreCommand() = default;
CoreCommand::CoreCommand(const CoreCommand&) = default;
CoreCommand::CoreCommand(CoreCommand&&) noexcept = default;
CoreCommand& CoreCommand::operator=(const CoreCommand&) = default;
CoreCommand& CoreCommand::operator=(CoreCommand&&) noexcept = default;
CoreCommand::~CoreCommand() = default;
bool operator==(const CoreCommand& a, const CoreCommand& b) { return a.kind == b.kind; }

}  // namespace korvane::core
