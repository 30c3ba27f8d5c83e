/*
 * Tests how tools are probed and their facts cached, how coding settings are read, and how the
 * claude and codex adapters choose arguments and interpret signals. Environment lookups come from
 * env_of and files live in a TempDir, so the user's own configuration plays no part. Probes run
 * small shell scripts written by the tests. Some JSON output is also compared with what
 * python_rewrite returns for it, which checks the exact formatting and not just the meaning.
 */
#include <korvane/coding-tools/adapters.hpp>
#include <korvane/coding-tools/facts.hpp>
#include <korvane/coding-tools/settings.hpp>

#include "python_json.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sys/stat.h>

namespace korvane::coding {
namespace {

namespace fs = std::filesystem;

// Owns a fresh directory and deletes it with all its contents at the end of the test, so paths
// taken from it must not be used after that.
struct TempDir {
  fs::path path;
  TempDir() {
    // A writable array and not a string literal, because mkdtemp replaces the X characters in
    // place.
    char tmpl[] = "/tmp/coding-facts-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path script(const std::string& name, const std::string& body) const {
    fs::path p = path / name;
    // The stream is a temporary that closes at the end of this statement, so the script is
    // complete and no longer open for writing by the time it is run.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
};

EnvLookup env_of(std::map<std::string, std::string> vars) {
  // The map is captured by value, so the lookup outlives the argument. A name that isn't in the
  // map gives nullopt, while one mapped to "" gives an empty string; the path tests below need
  // that difference.
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ToolFacts, VersionAndHelpParsing) {
  // "1.2" has only two parts, so the search moves on to the first number with three.
  EXPECT_EQ(parse_version("release 1.2, build 3.4.5"), (Version{3, 4, 5}));
  // The first component is too large to be held as a number, so that candidate is passed over and
  // not cut short.
  EXPECT_EQ(parse_version("v99999999999999999999.1.2 then 7.8.9"), (Version{7, 8, 9}));
  EXPECT_EQ(parse_version("1..2.3"), (Version{1, 2, 3}));
  EXPECT_EQ(parse_version("2.1.3 (Claude Code)"), (Version{2, 1, 3}));
  EXPECT_FALSE(parse_version("1.2 and 3"));

  // Only names with two dashes are collected, in the order they appear. "=auto" and the full stop
  // after "--debug" are cut off, whereas "--no_color" is dropped altogether because of its
  // underscore.
  EXPECT_EQ(help_flags("-o, --output <file>  --color=auto --debug. --no_color --. [--x-y2] (--in)"),
            (std::vector<std::string>{"--output", "--color", "--debug", "--", "--x-y2", "--in"}));

  // The text covers the section rules: "serve|s" gives two names, the alias "run" is taken but "go
  // now" is not because of its space, and deeper-indented lines are ignored. A blank line or a
  // repeated "Commands:" doesn't end the section, but "Options:" does, and a later "Commands:"
  // doesn't reopen it. The expected names are sorted.
  std::string help =
      "Usage: tool\n"
      "Commands:\r\n"
      "  serve|s   Start the server [aliases: run, go now]\n"
      "      continuation words\n"
      "    deep      not a command\n"
      "\n"
      "  build_x   Build\n"
      "Commands:\n"
      "  help      Help\n"
      "Options:\n"
      "  other     after the section\n"
      "Commands:\n"
      "  late      second section\n";
  auto f = parse_help_text("tool 0.9.1", help);
  EXPECT_EQ(f.version, (Version{0, 9, 1}));
  EXPECT_EQ(f.subcommands, (std::vector<std::string>{"build_x", "help", "run", "s", "serve"}));
}

TEST(ToolFacts, CacheTextIsPythonIndentTwoAndReadsBack) {
  FactsCache cache;
  cache.entries["/usr/bin/claude|100|1700000000000"] = ToolFacts{Version{2, 1, 3}, {"--help", "--settings"}, {"mcp"}, false, true};
  // The quote and the non-ASCII letter in the key exercise string escaping, and the default
  // ToolFacts covers an entry without a version.
  cache.entries["/opt/co\"dex é|5|0"] = ToolFacts{};
  std::string text = encode_facts_cache(cache);
  FactsCache empty;
  auto python = testing::python_rewrite({text, encode_facts_cache(empty)}, "indent");
  ASSERT_EQ(python.size(), 2u);
  EXPECT_EQ(python[0], text);
  EXPECT_EQ(python[1], encode_facts_cache(empty));
  EXPECT_EQ(parse_facts_cache(text), cache);

  // A missing or null version, missing subcommands and an unknown member are accepted. A version
  // without all its parts, missing flags, a repeated key, text after the value and a missing
  // "entries" are not.
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"entries":{"k":{"flags":[],"args_refused":false,"hooks_silent":false}}})", true},
      {R"({"entries":{"k":{"version":null,"flags":[],"subcommands":["a"],"args_refused":true,"hooks_silent":false,"x":1}}})", true},
      {R"({"entries":{"k":{"version":{"major":1,"minor":2},"flags":[],"args_refused":false,"hooks_silent":false}}})", false},
      {R"({"entries":{"k":{"subcommands":[],"args_refused":false,"hooks_silent":false}}})", false},
      {R"({"entries":{"k":{"flags":[],"flags":[],"args_refused":false,"hooks_silent":false}}})", false},
      {R"({"entries":{}} x)", false},
      {R"({})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_facts_cache(c.text).has_value(), c.ok) << c.text;
}

TEST(ToolFacts, EvictionKeepsTheEntryJustStored) {
  FactsCache cache;
  // The keys run from k10 to k41, which is exactly the 32 entries the cache may hold. Having two
  // digits throughout makes their text order the same as their number order.
  for (int i = 10; i < 42; ++i) insert_facts(cache, "k" + std::to_string(i), ToolFacts{});
  ASSERT_EQ(cache.entries.size(), 32u);
  // This key sorts before all the others, so evicting the smallest key without regard to the new
  // one would remove it at once. k10, the next smallest, has to go instead.
  insert_facts(cache, "a-first", ToolFacts{});
  EXPECT_EQ(cache.entries.size(), 32u);
  EXPECT_TRUE(cache.entries.count("a-first"));
  EXPECT_FALSE(cache.entries.count("k10"));
  // Replacing an existing key must not evict anything, so the size stays at 32.
  insert_facts(cache, "k20", ToolFacts{Version{1, 1, 1}, {}, {}, false, false});
  EXPECT_EQ(cache.entries.size(), 32u);
}

TEST(ToolFacts, ProbesAndTheCacheFile) {
  TempDir dir;
  // The script prints only when KORVANE_WRAPPED is 1, so the expected output shows that the
  // variable as well as the argument reached it.
  auto ok = dir.script("ok", "if [ \"$KORVANE_WRAPPED\" = 1 ]; then echo \"tool 2.1.0 $1\"; fi");
  EXPECT_EQ(probe_tool(ok, "--version"), "tool 2.1.0 --version\n");
  EXPECT_FALSE(probe_tool(dir.script("fails", "echo 1.2.3; exit 1"), "--version"));
  // Error output isn't captured, but the script exits with 0, so the result is an empty string and
  // not a failed probe.
  EXPECT_EQ(probe_tool(dir.script("stderr", "echo help >&2"), "--help"), "");
  // Octal 377 is the byte 0xFF, which can't occur in UTF-8, so the output is refused.
  EXPECT_FALSE(probe_tool(dir.script("binary", "printf '\\377'"), "--help"));
  EXPECT_FALSE(probe_tool(dir.path / "missing", "--help"));
  auto t0 = std::chrono::steady_clock::now();
  // The last argument is the deadline in milliseconds. The script would sleep for 30 seconds, so
  // finishing within 2 shows that the deadline was applied.
  EXPECT_FALSE(probe_tool(dir.script("hangs", "exec sleep 30"), "--help", 300));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  // A grandchild keeping the pipe open does not hold the probe beyond its deadline.
  t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(probe_tool(dir.script("grandchild", "sleep 30 & echo 1.2.3"), "--version", 300));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));

  // An empty XDG_STATE_HOME is treated as unset, so the path falls back to the one under HOME.
  auto env = env_of({{"HOME", (dir.path / "home").string()}, {"XDG_STATE_HOME", ""}});
  EXPECT_EQ(tool_facts_path(env), dir.path / "home/.local/state/korvane/tool-facts.json");
  EXPECT_FALSE(tool_facts_path(env_of({})));
  EXPECT_FALSE(load_tool_facts(ok, env));
  ToolFacts f{Version{2, 0, 0}, {"--settings"}, {}, true, false};
  update_facts_cache(ok, f, env);
  EXPECT_EQ(load_tool_facts(ok, env), f);
  // The name with the process id is that of a temporary file, which must be gone once the update
  // is finished.
  EXPECT_FALSE(fs::exists(dir.path / "home/.local/state/korvane" / (".tool-facts." + std::to_string(getpid()))));
  auto key = tool_fingerprint(ok);
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->starts_with(fs::canonical(ok).string() + "|"));
  // A broken file is replaced by one holding only the new entry.
  std::ofstream(*tool_facts_path(env)) << "{broken";
  EXPECT_FALSE(load_tool_facts(ok, env));
  update_facts_cache(ok, f, env);
  EXPECT_EQ(load_tool_facts(ok, env), f);
}

TEST(CodingSettings, ReadingRules) {
  // A tool id may be repeated and its last value wins; a repeat anywhere else rejects the text. So
  // do values that aren't booleans, arrays with too many elements and text after the value.
  // Unknown members such as "other" are ignored, and whatever is left out keeps its default of
  // true.
  struct Case {
    const char* text;
    std::optional<Settings> want;
  } cases[] = {
      {R"({"enabled":false})", Settings{false, {}}},
      {R"({"tools":{"codex":{"enabled":false}}})", Settings{true, {{"codex", {false, true}}}}},
      {R"({"tools":{"claude":{"extras":false}},"other":{"x":[1.5]}})", Settings{true, {{"claude", {true, false}}}}},
      {R"({"tools":{"claude":[false,true],"claude":[true,false]}})", Settings{true, {{"claude", {true, false}}}}},
      {R"([false])", Settings{false, {}}},
      {R"([])", Settings{}},
      {R"([true,{"claude":[false]}])", Settings{true, {{"claude", {false, true}}}}},
      {R"([true,{"claude":[false],"claude":[true]}])", Settings{true, {{"claude", {true, true}}}}},
      {R"({"enabled":"false"})", std::nullopt},
      {R"({"enabled":null})", std::nullopt},
      {R"({"enabled":0})", std::nullopt},
      {R"({"enabled":true,"enabled":true})", std::nullopt},
      {R"({"tools":{},"tools":{}})", std::nullopt},
      {R"({"tools":{"claude":{"enabled":true,"enabled":false}}})", std::nullopt},
      {R"({"tools":{"claude":[true,true,true]}})", std::nullopt},
      {R"([true,{},3])", std::nullopt},
      {"", std::nullopt},
      {R"({} x)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_coding_settings(c.text), c.want) << c.text;
  // Tool ids are case-sensitive: the entry for "Claude" doesn't apply to "claude", which gets the
  // defaults.
  Settings s{true, {{"Claude", {false, false}}}};
  EXPECT_EQ(s.tool("claude"), ToolSettings{});

  TempDir dir;
  auto env = env_of({{"HOME", dir.path.string()}, {"XDG_CONFIG_HOME", ""}});
  EXPECT_EQ(coding_settings_path(env), dir.path / ".config/korvane/coding-sessions.json");
  fs::create_directories(dir.path / ".config/korvane");
  std::ofstream(dir.path / ".config/korvane/coding-sessions.json") << R"({"enabled":false})";
  EXPECT_FALSE(load_coding_settings(env).enabled);
  // The misspelt literal makes the file invalid, and an invalid file gives the default settings,
  // so enabled is true again.
  std::ofstream(dir.path / ".config/korvane/coding-sessions.json") << R"({"enabled":fals})";
  EXPECT_TRUE(load_coding_settings(env).enabled);
}

// "learnt" stands for a subcommand known only from the tool's help text; the table below expects
// it to pass through like "mcp".
ToolFacts claude_facts() { return ToolFacts{Version{2, 1, 0}, {"--help", "--settings"}, {"learnt"}, false, false}; }
ToolFacts codex_facts() { return ToolFacts{Version{0, 169, 0}, {"--config"}, {}, false, false}; }

TEST(ToolAdapters, PassthroughTables) {
  const auto& claude = claude_tool();
  const auto& codex = codex_tool();
  // direct is the expected answer of is_passthrough. "mcp" passes through as the first argument
  // but not behind "--model opus", and "--print" does while "-pfoo" does not.
  struct Case {
    const CodingTool* tool;
    Args args;
    bool direct;
  } cases[] = {
      {&claude, {"--output-format=json"}, true},
      {&claude, {"--print", "hi"}, true},
      {&claude, {"-pfoo"}, false},
      {&claude, {"--model", "opus", "mcp"}, false},
      {&claude, {"mcp", "list"}, true},
      {&claude, {"learnt"}, true},
      {&claude, {}, false},
      {&codex, {"--remote"}, true},
      {&codex, {"-V"}, true},
      {&codex, {"fork"}, false},
      {&codex, {"resume", "--last"}, false},
      {&codex, {"exec", "x"}, true},
      {&codex, {"e"}, true},
  };
  for (const auto& c : cases) {
    auto f = c.tool == &claude ? claude_facts() : codex_facts();
    // Both names are listed as known subcommands, yet the table expects them not to pass through,
    // so the adapter's own exception has to win over the learnt list.
    if (c.tool == &codex) f.subcommands = {"resume", "fork"};
    EXPECT_EQ(c.tool->is_passthrough(c.args, f), c.direct) << c.tool->id() << " " << (c.args.empty() ? "" : c.args[0]);
  }
}

TEST(ToolAdapters, ExtraArgumentsAndHooksText) {
  const auto& claude = claude_tool();
  ToolContext ctx{"/home/o'neil/bin/korvane", std::nullopt};
  auto extras = claude.extra_args(claude_facts(), ctx, {});
  ASSERT_EQ(extras.size(), 2u);
  EXPECT_EQ(extras[0], "--settings");
  // The path is quoted twice over: shell quoting turns its apostrophe into a quote, a backslash
  // and two quotes, and JSON then doubles the backslash. The four backslashes in this literal
  // stand for those two.
  EXPECT_NE(extras[1].find("'/home/o'\\\\''neil/bin/korvane' hook claude Stop"), std::string::npos);
  auto python = testing::python_rewrite({extras[1]}, "sorted");
  // Stops the test before python[0] is read if the helper returned nothing.
  ASSERT_EQ(python.size(), 1u);
  EXPECT_EQ(python[0], extras[1]);
  EXPECT_TRUE(extras[1].starts_with(R"({"hooks":{"Notification":[{"hooks":[{"command":")"));
  auto old = claude_facts();
  // The same facts with version 1.9.3 give no extra arguments, so the version alone is enough to
  // turn them off.
  old.version = Version{1, 9, 3};
  EXPECT_TRUE(claude.extra_args(old, ctx, {}).empty());
  auto refused = claude_facts();
  refused.args_refused = true;
  EXPECT_TRUE(claude.extra_args(refused, ctx, {}).empty());
  // A --settings argument from the user, here in its "=" form, takes precedence and nothing is
  // added.
  EXPECT_TRUE(claude.extra_args(claude_facts(), ctx, {"--settings=x.json"}).empty());

  const auto& codex = codex_tool();
  EXPECT_EQ(codex.extra_args(codex_facts(), {}, {}).size(), 6u);
  EXPECT_TRUE(codex.notifications_configured(codex_facts(), {}, {}));
  // The mere mention of "notification", even in a comment, is enough for the adapter to add
  // nothing.
  EXPECT_TRUE(codex.extra_args(codex_facts(), {"", "# notification off"}, {}).empty());
  EXPECT_TRUE(codex.extra_args(codex_facts(), {}, {"-c", "tui.notifications=false"}).empty());
  EXPECT_EQ(codex.config_path("/h", env_of({})), fs::path("/h/.codex/config.toml"));
  EXPECT_EQ(codex.config_path("/h", env_of({{"CODEX_HOME", "/c"}})), fs::path("/c/config.toml"));
}

TEST(ToolAdapters, Signals) {
  using K = ToolSignal::Kind;
  const auto& claude = claude_tool();
  EXPECT_EQ(claude.hook_signal("UserPromptSubmit", "{}"), (ToolSignal{K::working, ""}));
  // The string is raw, so the \n is a JSON escape; the newline it stands for becomes a space in
  // the signal's text.
  EXPECT_EQ(claude.hook_signal("Stop", R"({"last_assistant_message":"All\ndone"})"), (ToolSignal{K::done, "All done"}));
  // The event name alone decides the kind. A payload that can't be parsed, or a message that isn't
  // a string, only leaves the text empty.
  EXPECT_EQ(claude.hook_signal("Stop", "not json"), (ToolSignal{K::done, ""}));
  EXPECT_EQ(claude.hook_signal("Notification", R"({"message":3})"), (ToolSignal{K::needs_you, ""}));
  EXPECT_EQ(claude.hook_signal("SessionStart", "{}"), ToolSignal{});
  EXPECT_EQ(claude.notice_signal(Bell{}), (ToolSignal{K::needs_you, ""}));
  const auto& codex = codex_tool();
  // Matching is case-sensitive: the lower-case "approval requested" further down counts as an
  // ordinary completion.
  EXPECT_EQ(codex.notice_signal(Notify{"t", "Approval requested: run tests"}).kind, K::needs_you);
  EXPECT_EQ(codex.notice_signal(Notify{"", "User input required"}).kind, K::needs_you);
  EXPECT_EQ(codex.notice_signal(Notify{"", "Agent turn complete"}), (ToolSignal{K::done, "Agent turn complete"}));
  EXPECT_EQ(codex.notice_signal(Notify{"", "approval requested"}).kind, K::done);
  EXPECT_EQ(codex.notice_signal(Bell{}), ToolSignal{});
}

}  // namespace
}  // namespace korvane::coding
