// What a forwarding call sends: its argument checks in the order the call makes them, the
// command objects it builds from its arguments, the local IPC operation of each and the texts it
// answers with. The plan is the same in both modes; the sender picks the route.
#pragma once

#include "table.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace korvane::bridge {

struct Outgoing {
  nlohmann::json command;  // the command object, as the daemon's reader takes it
  uint16_t wire = 0;       // the operation's wire number in daemon mode; 0: the command has none
  bool bare = false;       // daemon mode sends the operation without a body
};

struct Plan {
  // A failed check: the whole reply; nothing is sent.
  std::optional<std::string> refusal;
  // Sent in order; the first one not taken ends the call.
  std::vector<Outgoing> sends;
  // Put before the kind of a send that was not taken; empty: the bare kind.
  std::string prefix;
  // Daemon mode, a command without an operation: the reply, sent nothing (empty: success).
  std::string unsent;
  // The success value of the calls that answer with the id they generated.
  std::string value;
};

// The plan of a forwarding call. Throws WirePanic when the random source fails.
Plan plan_call(const Job& job);

// The error prefix the call renders its kinds after.
std::string call_prefix(const Row& row);

}  // namespace korvane::bridge
