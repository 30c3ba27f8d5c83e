// What the tests of killed children read of a process they did not start themselves.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

namespace hosts_test {

// Whether the process is gone, or a zombie that whoever adopted it has yet to reap: a killed
// grandchild is reaped by its new parent, not by the test.
inline bool process_ended(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  const std::string stat{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const size_t paren = stat.rfind(')');
  return stat.empty() || (paren != std::string::npos && stat.compare(paren + 1, 3, " Z ") == 0);
}

}  // namespace hosts_test
