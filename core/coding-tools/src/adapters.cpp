/*
 * Holds what is particular to Claude Code and Codex: which command lines are passed through, which
 * arguments are added at start, and how hooks or terminal notices become signals. The extra
 * arguments make the tool report its state, and hook_signal and notice_signal read those reports
 * back, so the event names and settings on both sides must agree. Claude reports through hooks
 * that run the given executable, Codex through OSC 9 notifications. Both adapters are stateless
 * singletons reached by reference or by program name.
 */
#include <korvane/coding-tools/adapters.hpp>

#include <korvane/coding-tools/text.hpp>

#include <base/text.hpp>

#include <algorithm>

namespace korvane::coding {

// A long flag matches alone or with a joined value: "--settings" matches "--settings=x" but not
// "--settingsx". Short flags match only as a whole argument, so "-p" does not match "-px".
bool has_flag(const Args& args, const std::vector<std::string_view>& flags) {
  for (const auto& raw : args) {
    std::string a = base::utf8_lossy(raw);
    for (auto f : flags) {
      if (a == f) return true;
      if (f.starts_with("--") && a.size() > f.size() && a.starts_with(f) && a[f.size()] == '=') return true;
    }
  }
  return false;
}

namespace {

// An empty argument counts as positional. The pointer refers into args and is valid only as long
// as that vector is unchanged.
const std::string* first_positional(const Args& args) {
  for (const auto& a : args)
    if (a.empty() || a[0] != '-') return &a;
  return nullptr;
}

}  // namespace

// The built-in names work even when the facts are empty; the facts add the subcommands learnt from
// the installed tool. A positional that is not valid UTF-8 matches neither list.
bool first_positional_is_subcommand(const Args& args, const std::vector<std::string_view>& builtin,
                                    const ToolFacts& facts) {
  const std::string* p = first_positional(args);
  if (!p || !base::utf8_valid(*p)) return false;
  if (std::find(builtin.begin(), builtin.end(), *p) != builtin.end()) return true;
  return std::find(facts.subcommands.begin(), facts.subcommands.end(), *p) != facts.subcommands.end();
}

// The path is quoted for the shell first and escaped for JSON afterwards by dump. For /opt/it's/k
// the Stop command becomes '/opt/it'\''s/k' hook claude Stop, and dump then doubles the backslash.
std::string claude_hooks_json(std::string_view exe_raw) {
  std::string exe;
  for (char c : base::utf8_lossy(exe_raw)) {
    if (c == '\'') exe += "'\\''";
    else exe.push_back(c);
  }
  Json hooks = Json::object();
  // These names reach hook_signal as its event, so a renamed one would give no signal there.
  // SessionStart is the event start_hook_event announces, and it yields no signal of its own.
  for (const char* ev : {"Notification", "Stop", "UserPromptSubmit", "SessionStart"}) {
    Json cmd = {{"type", "command"}, {"command", "'" + exe + "' hook claude " + ev}, {"timeout", 5}};
    hooks[ev] = Json::array({Json{{"matcher", ""}, {"hooks", Json::array({cmd})}}});
  }
  Json root = {{"hooks", hooks}};
  // An indent of -1 gives compact text, and the replace handler keeps dump from throwing on
  // ill-formed UTF-8.
  return root.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

ToolSignal signal(ToolSignal::Kind k, std::string_view text = {}) { return {k, clean_message_text(text)}; }

class ClaudeTool final : public CodingTool {
 public:
  std::string_view id() const override { return "claude"; }
  std::string_view display_name() const override { return "Claude Code"; }
  std::string_view program() const override { return "claude"; }
  bool is_passthrough(const Args& args, const ToolFacts& facts) const override {
    if (has_flag(args, {"-p", "--print", "-v", "--version", "-h", "--help", "--bg", "--background", "--output-format",
                        "--input-format"}))
      return true;
    static const std::vector<std::string_view> kBuiltin = {
        "agents", "attach", "auth",    "auto-mode", "config",         "doctor",  "gateway",     "import",
        "install", "kill",  "logs",    "mcp",       "migrate-installer", "plugin", "plugins",   "purge",
        "remote-control", "respawn", "rm", "setup-token", "stop", "ultrareview", "update", "upgrade"};
    return first_positional_is_subcommand(args, kBuiltin, facts);
  }
  // Adds the hooks only when no earlier refusal is recorded, the version is known with major 2,
  // and the tool's own help lists --settings. A --settings given by the user wins, in either form.
  // An empty result means the tool starts with its arguments as they were.
  Args extra_args(const ToolFacts& facts, const ToolContext& ctx, const Args& args) const override {
    if (facts.args_refused || !facts.version || facts.version->major != 2) return {};
    if (std::find(facts.flags.begin(), facts.flags.end(), "--settings") == facts.flags.end()) return {};
    if (has_flag(args, {"--settings"})) return {};
    return {"--settings", claude_hooks_json(ctx.exe_path)};
  }
  std::optional<std::string_view> refusal_marker() const override { return "--settings"; }
  std::optional<std::filesystem::path> config_path(const std::filesystem::path&, const EnvLookup&) const override {
    return std::nullopt;
  }
  std::optional<std::string_view> start_hook_event() const override { return "SessionStart"; }
  ToolSignal hook_signal(std::string_view event, std::string_view payload) const override {
    // With exceptions off, a bad payload comes back as a discarded value. It is turned into null
    // so that member() yields empty text: a Stop with a broken payload still signals done, just
    // without a message.
    Json v = Json::parse(payload, nullptr, false);
    if (v.is_discarded()) v = nullptr;
    auto member = [&](const char* k) -> std::string {
      if (!v.is_object()) return {};
      auto it = v.find(k);
      return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (event == "UserPromptSubmit") return {ToolSignal::Kind::working, {}};
    if (event == "Stop") return signal(ToolSignal::Kind::done, member("last_assistant_message"));
    if (event == "Notification") return signal(ToolSignal::Kind::needs_you, member("message"));
    return {};
  }
  // The notice's title is dropped. A bell carries no text but still counts as the tool needing the
  // user.
  ToolSignal notice_signal(const OscNotice& n) const override {
    if (std::holds_alternative<Bell>(n)) return {ToolSignal::Kind::needs_you, {}};
    return signal(ToolSignal::Kind::needs_you, std::get<Notify>(n).body);
  }
  bool notifications_configured(const ToolFacts&, const ToolContext&, const Args&) const override { return false; }
};

class CodexTool final : public CodingTool {
 public:
  std::string_view id() const override { return "codex"; }
  std::string_view display_name() const override { return "Codex"; }
  std::string_view program() const override { return "codex"; }
  bool is_passthrough(const Args& args, const ToolFacts& facts) const override {
    if (has_flag(args, {"-h", "--help", "-V", "--version", "--remote"})) return true;
    const std::string* p = first_positional(args);
    // Decided before the subcommand lookup, because the facts may list resume and fork among the
    // learnt subcommands, which would make them passthrough.
    if (p && base::utf8_valid(*p) && (*p == "resume" || *p == "fork")) return false;
    static const std::vector<std::string_view> kBuiltin = {
        "a",      "agents",  "app-server", "apply",  "archive", "cloud",   "completion",       "debug",
        "delete", "doctor",  "e",          "exec",   "exec-server", "features", "help",         "login",
        "logout", "mcp",     "mcp-server", "migrate-rollouts", "plugin", "queue", "remote-control", "review",
        "sandbox", "unarchive", "update"};
    return first_positional_is_subcommand(args, kBuiltin, facts);
  }
  Args extra_args(const ToolFacts& facts, const ToolContext& ctx, const Args& args) const override {
    if (facts.args_refused || !facts.version || facts.version->major != 0) return {};
    // The facts record long options, so support is looked up as --config although the short -c is
    // passed below.
    if (std::find(facts.flags.begin(), facts.flags.end(), "--config") == facts.flags.end()) return {};
    // A plain substring test: one mention of "notification" in the config file, even within a
    // comment, leaves the user's setup untouched.
    if (ctx.config_text && ctx.config_text->find("notification") != std::string::npos) return {};
    for (const auto& a : args)
      if (a.find("tui.notification") != std::string::npos) return {};
    return {"-c", "tui.notifications=true", "-c", "tui.notification_method=\"osc9\"", "-c",
            "tui.notification_condition=\"always\""};
  }
  // This is the common prefix of the three keys that extra_args passes.
  std::optional<std::string_view> refusal_marker() const override { return "tui.notification"; }
  std::optional<std::filesystem::path> config_path(const std::filesystem::path& home,
                                                   const EnvLookup& env) const override {
    auto codex_home = env("CODEX_HOME");
    std::filesystem::path dir = codex_home ? std::filesystem::path(*codex_home) : home / ".codex";
    return dir / "config.toml";
  }
  std::optional<std::string_view> start_hook_event() const override { return std::nullopt; }
  ToolSignal hook_signal(std::string_view, std::string_view) const override { return {}; }
  // Codex's bell is ignored, unlike Claude's. Bodies starting with one of the prefixes ask for the
  // user, so "Approval requested: ls" gives needs_you; other bodies mean the turn is done.
  ToolSignal notice_signal(const OscNotice& n) const override {
    if (std::holds_alternative<Bell>(n)) return {};
    const std::string& body = std::get<Notify>(n).body;
    for (std::string_view prefix : {"Approval requested", "Codex wants", "Plan mode prompt", "User input"})
      if (std::string_view(body).starts_with(prefix)) return signal(ToolSignal::Kind::needs_you, body);
    return signal(ToolSignal::Kind::done, body);
  }
  // Repeats the decision of extra_args, so it needs the same facts, context and arguments to give
  // a matching answer.
  bool notifications_configured(const ToolFacts& facts, const ToolContext& ctx, const Args& args) const override {
    return !extra_args(facts, ctx, args).empty();
  }
};

}  // namespace

// The function-local static is built on first use, also under concurrent calls, and its address
// stays the same until the program ends.
const CodingTool& claude_tool() {
  static const ClaudeTool tool;
  return tool;
}
const CodingTool& codex_tool() {
  static const CodexTool tool;
  return tool;
}
// The match is exact and takes a bare name: "codex" is found, "/usr/bin/codex" gives null.
const CodingTool* tool_by_program(std::string_view name) {
  if (name == "claude") return &claude_tool();
  if (name == "codex") return &codex_tool();
  return nullptr;
}

}  // namespace korvane::coding
