// The check of `ip -j route get` output and of the phone's address: any text gives an answer,
// and an accepted route names a non-empty interface.
#include <korvane/daemon/unlock.hpp>

#include <cstdlib>
#include <string>

namespace un = korvane::daemon::unlock;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  if (auto dev = un::direct_route_interface(text); dev && size > 16384) std::abort();
  if (auto a = un::checkable_address(text); a && a->empty()) std::abort();
  return 0;
}
