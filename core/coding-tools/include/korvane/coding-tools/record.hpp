// The session record: one compact JSON file `<id>.json` per hosted coding session in the
// sessions folder, beside the session socket `<id>.sock`. The same structure travels as the
// coding wire's Meta message.
//
// Writing replaces the file atomically through `<id>.tmp` (0600) and never reports a failure:
// readers see the previous complete record or the new one. Listing yields every readable record
// whose socket path exists; it checks nothing else (owner, mode, listener, version).
#pragma once

#include <korvane/coding-tools/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::coding {

enum class Alerts { full, limited };

struct Meta {
  uint32_t version = 1;
  std::string session;    // 32 lower-case hexadecimal characters
  std::string tool;       // adapter id
  std::string tool_name;  // adapter display name
  std::optional<std::string> tool_version;
  std::string folder;  // last component of the start folder
  uint64_t started_at_ms = 0;
  uint16_t cols = 80;
  uint16_t rows = 24;
  Alerts alerts = Alerts::limited;

  bool operator==(const Meta&) const = default;
};

// The compact JSON text, keys in record order, "tool_version" null when absent.
std::string encode_meta(const Meta& meta);
// The reading rules: object or ten-value array form, unknown keys ignored, repeats refused.
std::optional<Meta> parse_meta(std::string_view text);
std::optional<Meta> meta_from_json(const Json& value);

void write_session_record(const Meta& meta, const std::filesystem::path& record_path);

// The live records of a sessions folder, in listing order. An unreadable folder gives none.
std::vector<Meta> live_session_records(const std::filesystem::path& sessions_dir);

}  // namespace korvane::coding
