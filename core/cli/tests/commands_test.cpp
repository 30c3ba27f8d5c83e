/*
 * Tests the helpers behind the command line: the shell start-up text, session listing lines, the
 * tool search, the private sessions folder and session ids. The file system tests build their
 * trees in a TempDir, and two of them change state of the whole process, the current folder and
 * XDG_RUNTIME_DIR, and put it back at the end.
 */
#include <korvane/cli/commands.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace korvane::cli {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/korvane-cmd-XXXXXX";
    // mkdtemp fills in the X characters in place, so the template must be a writable array.
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  // Creates missing parent folders and sets the mode last, so a file may end up without write
  // permission.
  fs::path file(const std::string& rel, fs::perms perms) const {
    fs::path p = path / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, perms);
    return p;
  }
};

// The path holds a quote and a backslash on purpose. In POSIX quoting the quote becomes '\'' and
// the backslash stays as it is. An unsupported shell gives empty text.
TEST(ShellInit, BashAndZshText) {
  std::string want =
      "# KorVane coding sessions (ADR-0044); remove in Settings.\n"
      "case $- in *i*)\n"
      "  if command -v claude >/dev/null 2>&1; then\n"
      "    function claude { if [ -t 0 ] && [ -t 1 ] && [ -z \"${KORVANE_WRAPPED-}\" ] && [ -x '/opt/it'\\''s/k\\v' ]; "
      "then '/opt/it'\\''s/k\\v' claude \"$@\"; else command claude \"$@\"; fi; }\n"
      "  fi\n"
      "  if command -v codex >/dev/null 2>&1; then\n"
      "    function codex { if [ -t 0 ] && [ -t 1 ] && [ -z \"${KORVANE_WRAPPED-}\" ] && [ -x '/opt/it'\\''s/k\\v' ]; "
      "then '/opt/it'\\''s/k\\v' codex \"$@\"; else command codex \"$@\"; fi; }\n"
      "  fi\n"
      ";;\n"
      "esac\n";
  EXPECT_EQ(shell_init_text("bash", "/opt/it's/k\\v"), want);
  EXPECT_EQ(shell_init_text("zsh", "/opt/it's/k\\v"), want);
  EXPECT_EQ(shell_init_text("tcsh", "/x"), "");
}

TEST(ShellInit, FishTextEscapesForFish) {
  std::string text = shell_init_text("fish", "/opt/it's/k\\v");
  EXPECT_TRUE(text.starts_with("# KorVane coding sessions (ADR-0044); remove in Settings.\nif status is-interactive\n"
                               "  if type -q -f claude\n    function claude --wraps claude\n"
                               "      if isatty stdin; and isatty stdout; and not set -q KORVANE_WRAPPED; and test -x "
                               "'/opt/it\\'s/k\\\\v'\n        '/opt/it\\'s/k\\\\v' claude $argv\n      else\n"
                               "        command claude $argv\n      end\n    end\n  end\n"));
  EXPECT_TRUE(text.ends_with("  end\nend\n"));
}

TEST(Sessions, LinesPrintNoControlCharacters) {
  // The id is cut to its first eight characters; a shorter one is printed whole.
  EXPECT_EQ(sessions_line("0123456789abcdef", "Claude Code", "proj"), "01234567  Claude Code  proj\n");
  EXPECT_EQ(sessions_line("abc", "Codex", ""), "abc  Codex  \n");
  // Escape, delete, the two-byte control U+009B and tab each become one question mark, while é
  // stays.
  EXPECT_EQ(sessions_line("abc", "Codex", "a\x1b[2Jb\x7f\xc2\x9b\tc é"), "abc  Codex  a?[2Jb???c é\n");
  // A byte that is not valid UTF-8 becomes U+FFFD.
  EXPECT_EQ(printable("bad\xff"), "bad\xEF\xBF\xBD");
}

TEST(FindTool, SearchPathRules) {
  TempDir d;
  auto a = d.path / "a";
  auto b = d.path / "b";
  fs::create_directories(a);
  d.file("b/claude", fs::perms::owner_all);
  auto here = d.file("here/claude", fs::perms::owner_all);
  fs::create_directories(a / "codex");  // a folder is skipped
  d.file("b/codex", fs::perms::owner_read);  // no execute bit
  auto cwd = fs::current_path();
  fs::current_path(d.path / "here");
  // The empty entry between the two colons means the current folder, and it comes before b, so
  // here/claude is found as ./claude.
  EXPECT_EQ(find_tool("claude", a.string() + "::" + b.string(), std::nullopt), fs::path(".") / "claude");
  fs::current_path(cwd);
  EXPECT_EQ(find_tool("claude", a.string() + ":" + b.string(), std::nullopt), b / "claude");
  // Neither candidate counts: a/codex is a folder and b/codex cannot be executed.
  EXPECT_FALSE(find_tool("codex", a.string() + ":" + b.string(), std::nullopt));
  EXPECT_FALSE(find_tool("claude", std::nullopt, std::nullopt));
  EXPECT_FALSE(find_tool("a/claude", d.path.string(), std::nullopt));
  // A link named after the tool that points to this program is skipped.
  auto self = d.file("self/korvane", fs::perms::owner_all);
  fs::create_directories(d.path / "links");
  fs::create_symlink(self, d.path / "links" / "claude");
  // The link resolves to the program given as self, so the search moves on to b.
  EXPECT_EQ(find_tool("claude", (d.path / "links").string() + ":" + b.string(), fs::canonical(self)), b / "claude");
  // With no self path given, the same link is accepted.
  EXPECT_EQ(find_tool("claude", (d.path / "links").string(), std::nullopt), d.path / "links" / "claude");
  (void)here;
}

TEST(SessionsDir, CreatedPrivateAndRepaired) {
  TempDir d;
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  std::string saved = old ? old : "";
  setenv("XDG_RUNTIME_DIR", d.path.c_str(), 1);
  auto dir = sessions_dir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, d.path / "korvane" / "sessions");
  struct stat st;
  ASSERT_EQ(stat((d.path / "korvane").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A folder with a loosened mode is set back to 0700 by the next call.
  chmod((d.path / "korvane").c_str(), 0755);
  ASSERT_TRUE(sessions_dir());
  stat((d.path / "korvane").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Only root can give the folder to another user, so the check that a foreign owner is refused
  // runs for root alone.
  if (getuid() == 0) {
    ASSERT_EQ(chown((d.path / "korvane" / "sessions").c_str(), 65534, 65534), 0);
    EXPECT_FALSE(sessions_dir());
  }
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_FALSE(sessions_dir());
  if (old) setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
}

TEST(SessionId, VersionFourHex) {
  std::string a = session_id_hex(), b = session_id_hex();
  EXPECT_NE(a, b);
  for (const auto& id : {a, b}) {
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Without dashes, index 12 holds the UUID version and index 16 the variant, whose top bits 10
    // allow 8, 9, a or b.
    EXPECT_EQ(id[12], '4');
    EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos);
  }
}

}  // namespace
}  // namespace korvane::cli
