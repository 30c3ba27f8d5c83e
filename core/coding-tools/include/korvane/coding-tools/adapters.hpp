// The tool adapters: everything that differs between the hosted coding tools, behind one
// interface. Each adapter is a constant object without state; apart from config_path (which reads
// the environment through the lookup it is given) every operation is a pure function.
#pragma once

#include <korvane/coding-tools/facts.hpp>
#include <korvane/coding-tools/osc.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvane::coding {

struct ToolSignal {
  enum class Kind { none, working, needs_you, done };
  Kind kind = Kind::none;
  std::string text;
  bool operator==(const ToolSignal&) const = default;
};

struct ToolContext {
  std::string exe_path;  // canonical path of the command line program
  std::optional<std::string> config_text;
};

using Args = std::vector<std::string>;

class CodingTool {
 public:
  virtual ~CodingTool() = default;
  virtual std::string_view id() const = 0;
  virtual std::string_view display_name() const = 0;
  virtual std::string_view program() const = 0;
  virtual bool is_passthrough(const Args& args, const ToolFacts& facts) const = 0;
  virtual Args extra_args(const ToolFacts& facts, const ToolContext& ctx, const Args& args) const = 0;
  virtual std::optional<std::string_view> refusal_marker() const = 0;
  virtual std::optional<std::filesystem::path> config_path(const std::filesystem::path& home,
                                                           const EnvLookup& env) const = 0;
  virtual std::optional<std::string_view> start_hook_event() const = 0;
  virtual ToolSignal hook_signal(std::string_view event, std::string_view payload) const = 0;
  virtual ToolSignal notice_signal(const OscNotice& notice) const = 0;
  virtual bool notifications_configured(const ToolFacts& facts, const ToolContext& ctx, const Args& args) const = 0;
  virtual bool plain_prompts() const { return false; }
};

const CodingTool& claude_tool();
const CodingTool& codex_tool();
// The adapter whose program is name, or null.
const CodingTool* tool_by_program(std::string_view name);

// Argument matching (arguments as text, invalid UTF-8 as U+FFFD).
bool has_flag(const Args& args, const std::vector<std::string_view>& flags);
bool first_positional_is_subcommand(const Args& args, const std::vector<std::string_view>& builtin,
                                    const ToolFacts& facts);

// The Claude Code hook settings text for a command line at exe (compact, keys sorted).
std::string claude_hooks_json(std::string_view exe);

}  // namespace korvane::coding
