#include "setup.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <execinfo.h>

namespace korvane::bridge {
namespace {

// Decided once, when the library is loaded and before any thread of the library exists, so that
// no thread reads the environment while it is written.
std::atomic<bool> g_backtraces{false};
std::atomic<bool> g_hook{false};

__attribute__((constructor)) void decide_backtraces() {
  const char* v = std::getenv(kBacktraceVariable);
  if (!v) {
    ::setenv(kBacktraceVariable, "1", 0);
    v = "1";
  }
  g_backtraces.store(std::strcmp(v, "0") != 0 && v[0] != '\0');
}

}  // namespace

void init_app() { g_hook.store(true); }

std::string failure_backtrace() {
  if (!g_hook.load() || !g_backtraces.load()) return {};
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out = "stack backtrace:";
  for (int i = 0; i < n; ++i) {
    out += "\n  ";
    out += names ? names[i] : "?";
  }
  std::free(names);
  return out;
}

}  // namespace korvane::bridge
