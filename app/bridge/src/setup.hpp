// Process-wide set-up of the library: failure reporting.
#pragma once

#include <string>

namespace korvane::bridge {

// The environment variable that turns on backtraces in panic replies.
inline constexpr const char* kBacktraceVariable = "KORVANE_BACKTRACE";

// Installs the failure hook: from then on a failing call's panic reply carries the backtrace
// when backtraces are on. Touches no environment.
void init_app();
// The backtrace of the current thread when the hook is installed and backtraces are on, else "".
std::string failure_backtrace();

}  // namespace korvane::bridge
