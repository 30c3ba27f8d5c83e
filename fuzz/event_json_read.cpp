// daemon::read_event on any text: no crash, and whatever it accepts writes a text that reads as
// an event written with the same bytes.
#include <korvane/daemon/event_json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto event = korvane::daemon::read_event(text);
  if (!event) return 0;
  std::string once;
  korvane::daemon::encode_event(*event, once);
  auto again = korvane::daemon::read_event(once);
  if (!again) std::abort();
  std::string twice;
  korvane::daemon::encode_event(*again, twice);
  if (once != twice) std::abort();
  return 0;
}
