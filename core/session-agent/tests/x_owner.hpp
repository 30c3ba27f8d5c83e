// Test support: the python-xlib owner of CLIPBOARD (x_owner.py), for owner behaviour xclip
// cannot show.
#pragma once

#include "x_support.hpp"

namespace x_test {

// A python-xlib owner of CLIPBOARD (x_owner.py) given its JSON spec, written into `folder` under
// a name of this process's own (test programs may run side by side) and removed once the owner
// has read it (a spec holds its values in hex: twice their size); returned once it owns the
// selection.
inline Process python_owner(const std::string& json, const std::string& folder) {
  static int counter = 0;
  std::string spec = folder + "/owner-spec-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".json";
  std::ofstream(spec) << json;
  Process p({KORVANE_SYSTEM_PYTHON, std::string(KORVANE_SESSION_AGENT_TESTS_DIR) + "/x_owner.py", std::getenv("DISPLAY"), spec},
            false, true);
  bool ready = p.read_line() == "ready";
  std::remove(spec.c_str());
  if (!ready) throw std::runtime_error("python owner did not start");
  return p;
}

// One target of an owner's spec; an INCR transfer in chunks of `incr` bytes when it is not 0,
// pausing `pause_ms` before the second chunk, or before every chunk after the first with `every`.
inline std::string target(const std::string& name, const std::string& type, const base::Bytes& data, size_t incr = 0,
                          int pause_ms = 0, bool every = false) {
  std::string s = "\"" + name + "\": {\"type\": \"" + type + "\", \"hex\": \"" + hex(data) + "\"";
  if (incr) s += ", \"incr\": " + std::to_string(incr) + ", \"pause_ms\": " + std::to_string(pause_ms);
  if (every) s += ", \"pause_every\": true";
  return s + "}";
}

// A target of an owner's spec with one more of its fields, such as "\"refuse\": true" (listed but
// refused) or "\"delay_ms\": 800" (answered that late).
inline std::string with(std::string target, const std::string& field) {
  target.insert(target.size() - 1, ", " + field);
  return target;
}

}  // namespace x_test
