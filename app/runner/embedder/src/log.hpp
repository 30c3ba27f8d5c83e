// The stand-in embedder's record of what it was asked: one line per event appended to the file
// named by KORVANE_EMBEDDER_LOG (nothing when it is unset or empty), fields separated by tabs,
// the first field the process id. Backslashes and control characters inside a field are written
// as \\ and \xNN so that a line always holds exactly one event.
#pragma once

#include <initializer_list>
#include <string>

namespace embedder {

void log_event(std::initializer_list<std::string> fields);

}  // namespace embedder
