// The coding settings, "coding-sessions.json" in the user's configuration folder: whether tools
// may be hosted at all, and per tool whether it may be hosted and whether its first start gets
// the adapter's extra arguments. Read on every run, never written; every problem (no file, bad
// content, a repeated key) silently gives the defaults, which allow hosting. A tool id given twice
// in "tools" is the one repeat allowed: the later entry wins.
#pragma once

#include <korvane/coding-tools/facts.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::coding {

struct ToolSettings {
  bool enabled = true;
  bool extras = true;
  bool operator==(const ToolSettings&) const = default;
};

struct Settings {
  bool enabled = true;
  std::map<std::string, ToolSettings> tools;
  bool operator==(const Settings&) const = default;
  ToolSettings tool(std::string_view id) const;
};

std::optional<std::filesystem::path> coding_settings_path(const EnvLookup& env = process_env);
// The settings from a file's text; nullopt when the text is unusable.
std::optional<Settings> parse_coding_settings(std::string_view text);
Settings load_coding_settings(const EnvLookup& env = process_env);

}  // namespace korvane::coding
