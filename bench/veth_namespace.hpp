// Benchmarks that put two cores on a veth pair run themselves again inside a network namespace of
// their own (tests/integration/with-veth-namespace.sh, which needs root).
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

// Returns at once inside the namespace; otherwise replaces this process with the script running
// the same command line, and returns the script's path only when it could not be started.
inline std::string enter_veth_namespace(int argc, char** argv) {
  const char* inside = std::getenv("KORVANE_IN_VETH_NAMESPACE");
  if (inside != nullptr && std::string_view(inside) == "1") return {};
  std::string script = std::string(KORVANE_SOURCE_DIR) + "/tests/integration/with-veth-namespace.sh";
  std::vector<char*> args{script.data()};
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  execv(script.c_str(), args.data());
  return script;
}

}  // namespace bench
