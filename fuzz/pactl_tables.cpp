// The readers of pactl's "list short" tables and the name rules: whatever the text, every index
// they give obeys the index rule and every name the device-name rule.
#include <korvane/daemon/sound_tools.hpp>

#include <cstdlib>
#include <string>

namespace st = korvane::daemon::sound_tools;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  if (auto i = st::find_index_in(text, "korvane_speaker"); i && !st::is_index(*i)) std::abort();
  for (const auto& e : st::list_entries_in(text, "12")) {
    if (!st::is_index(e.index)) std::abort();
  }
  for (const auto& m : st::find_modules_in(text, {{"module-null-sink", "sink_name=korvane_speaker"},
                                                  {"module-remap-source", "source_name=korvane_microphone"}})) {
    if (!st::is_index(m)) std::abort();
  }
  if (auto id = st::module_id(text); id && !st::is_index(*id)) std::abort();
  if (auto n = st::device_name(text); n && (n->empty() || n->size() > 256 || n->front() == '-')) std::abort();
  return 0;
}
