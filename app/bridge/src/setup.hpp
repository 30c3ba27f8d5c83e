// Process-wide set-up of the library: the application version cell and failure reporting.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvane::bridge {

// The environment variable that turns on backtraces in panic replies.
inline constexpr const char* kBacktraceVariable = "KORVANE_BACKTRACE";

// Trims white space from both ends and stores the rest as the application version unless a
// version was stored already; an empty rest stores nothing.
void set_app_version(std::string_view version);
std::optional<std::string> app_version();

// Installs the failure hook: from then on a failing call's panic reply carries the backtrace
// when backtraces are on. Touches no environment.
void init_app();
// The backtrace of the current thread when the hook is installed and backtraces are on, else "".
std::string failure_backtrace();

}  // namespace korvane::bridge
