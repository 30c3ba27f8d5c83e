// The real coding tools, pinned in the reference peers, probed with --version and --help only (a
// hosted session needs an account and the network): the majors and flags the adapters rely on,
// and the subcommands the help lists against the adapters' built-in lists. Names only the help
// knows are printed; they run directly through the facts all the same.
#include <korvane/coding-tools/adapters.hpp>
#include <korvane/coding-tools/facts.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

namespace korvane::coding {
namespace {

std::string bin(const char* name) { return std::string(KORVANE_PEERS_DIR) + "/node_modules/.bin/" + name; }

ToolFacts probe(const char* name) {
  auto version = probe_tool(bin(name), "--version", 20000);
  auto help = probe_tool(bin(name), "--help", 20000);
  EXPECT_TRUE(version && help) << name;
  return parse_help_text(version.value_or(""), help.value_or(""));
}

void report_unknown(const CodingTool& tool, const ToolFacts& facts) {
  for (const auto& sub : facts.subcommands) {
    Args args{sub};
    if (!tool.is_passthrough(args, ToolFacts{})) std::printf("%s: \"%s\" is known only from the help\n",
                                                            std::string(tool.id()).c_str(), sub.c_str());
  }
}

TEST(RealTools, ClaudeCodeTakesTheHookSettings) {
  ToolFacts f = probe("claude");
  ASSERT_TRUE(f.version);
  EXPECT_EQ(f.version->major, 2u);
  EXPECT_TRUE(std::binary_search(f.flags.begin(), f.flags.end(), "--settings"));
  EXPECT_FALSE(claude_tool().extra_args(f, ToolContext{"/usr/bin/korvane", {}}, {}).empty());
  EXPECT_TRUE(claude_tool().is_passthrough({"mcp"}, f));
  EXPECT_FALSE(claude_tool().is_passthrough({}, f));
  for (const auto& sub : f.subcommands) EXPECT_TRUE(claude_tool().is_passthrough({sub}, f)) << sub;
  report_unknown(claude_tool(), f);
}

TEST(RealTools, CodexTakesTheConfigOverrides) {
  ToolFacts f = probe("codex");
  ASSERT_TRUE(f.version);
  EXPECT_EQ(f.version->major, 0u);
  EXPECT_TRUE(std::binary_search(f.flags.begin(), f.flags.end(), "--config"));
  EXPECT_EQ(codex_tool().extra_args(f, {}, {}).size(), 6u);
  EXPECT_TRUE(codex_tool().is_passthrough({"exec"}, f));
  EXPECT_FALSE(codex_tool().is_passthrough({"resume", "--last"}, f));
  EXPECT_FALSE(codex_tool().is_passthrough({"fork"}, f));
  report_unknown(codex_tool(), f);
}

}  // namespace
}  // namespace korvane::coding
