// The bridge's decoding of the daemon's event JSON on any text: no crash, and an accepted event
// converts to a bridge event and encodes as the UI receives it.
#include "convert.hpp"
#include "daemon.hpp"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto event = korvane::bridge::decode_daemon_event(text);
  if (!event) return 0;
  korvane::bridge::Writer out(korvane::bridge::kActionSuccess);
  korvane::bridge::encode_bridge_event(korvane::bridge::to_bridge_event(*event), out);
  return 0;
}
