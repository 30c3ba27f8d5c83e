// Tool facts: what the command line knows about one installed tool executable (its version, long
// options and subcommands, learnt by running it with "--version" and "--help"), plus two things
// earlier sessions learnt (the tool refused the extra arguments; its hooks stayed silent).
//
// The facts are cached in "tool-facts.json" under the state folder, keyed by the executable's
// fingerprint "canonical|size|mtime_ms", at most 32 entries. Every failure here is silent: a
// missing or broken cache gives no facts, a failed probe gives no text, a failed store leaves the
// old file in place.
#pragma once

#include <korvane/coding-tools/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvane::coding {

struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  bool operator==(const Version&) const = default;
  std::string text() const;
};

struct ToolFacts {
  std::optional<Version> version;
  std::vector<std::string> flags;        // sorted, unique
  std::vector<std::string> subcommands;  // sorted, unique
  bool args_refused = false;
  bool hooks_silent = false;
  bool operator==(const ToolFacts&) const = default;
};

inline constexpr size_t kMaxFactsEntries = 32;

struct FactsCache {
  std::map<std::string, ToolFacts> entries;  // byte-wise key order
  bool operator==(const FactsCache&) const = default;
};

// Environment lookup; the default reads the process environment.
using EnvLookup = std::function<std::optional<std::string>(const char*)>;
std::optional<std::string> process_env(const char* name);

std::optional<std::filesystem::path> tool_facts_path(const EnvLookup& env = process_env);
std::optional<std::string> tool_fingerprint(const std::filesystem::path& tool);

std::optional<Version> parse_version(std::string_view text);
std::vector<std::string> help_flags(std::string_view help);
std::vector<std::string> help_subcommands(std::string_view help);
ToolFacts parse_help_text(std::string_view version_text, std::string_view help_text);

// The cache file's text: pretty-printed, two spaces per level.
std::string encode_facts_cache(const FactsCache& cache);
std::optional<FactsCache> parse_facts_cache(std::string_view text);
// Inserts the facts under key, then evicts the smallest keys other than key beyond 32 entries.
void insert_facts(FactsCache& cache, const std::string& key, const ToolFacts& facts);

// Runs the tool with one argument (environment plus KORVANE_WRAPPED=1, stdin and stderr on the
// null device); its standard output when it exits 0 within the deadline with valid UTF-8.
std::optional<std::string> probe_tool(const std::filesystem::path& tool, const char* arg,
                                      int deadline_ms = 5000);

std::optional<ToolFacts> load_tool_facts(const std::filesystem::path& tool, const EnvLookup& env = process_env);
void update_facts_cache(const std::filesystem::path& tool, const ToolFacts& facts,
                        const EnvLookup& env = process_env);

std::optional<std::filesystem::path> current_exe_path();

}  // namespace korvane::coding
