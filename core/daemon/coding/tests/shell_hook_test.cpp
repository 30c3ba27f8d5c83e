// The shell hook on temporary homes: the start-up file cases as tables, links, modes, read
// errors, the real bash, zsh and fish finding the function, and the flush order under strace.
#include <korvane/daemon/process.hpp>
#include <korvane/daemon/shell_hook.hpp>

#include "temp_home.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

namespace korvane::daemon::shell_hook {
namespace {

namespace fs = std::filesystem;
using testing::TempHome;

// Checks how the hook's lines are worded, how install and remove edit the start-up files, and in
// what order a replacement reaches the disk. The table tests lay out files in a new temporary
// home, call install or remove, then compare the returned paths and the file contents separately.
// Their program path is plain text that need not exist, while the tests with real shells write a
// fake command line into the home and install its path. The strace test starts this same test
// binary again with a filter and hands it the home through an environment variable.
const std::string P = "/opt/korvane/bin/korvane";
// Built with the function under test, so the tables check where a line lands and not how it is
// worded; the literals in the ManagedLine test pin the wording.
const std::string B = managed_line(P, "bash");
const std::string Z = managed_line(P, "zsh");
// Differs from the current bash line in the program path alone. It still ends with the marker, so
// install must replace it and remove must drop it although its text is not equal to the current
// line.
const std::string Old = managed_line("/usr/local/old/korvane", "bash");

using Files = std::map<std::string, std::optional<std::string>>;  // none: absent

// An entry without content creates nothing, so a row can name a file that has to be absent at the
// start.
void lay_out(const TempHome& home, const Files& files) {
  for (const auto& [rel, content] : files)
    if (content) home.write(rel, *content);
}

// Compares optionals: an expected none matches a file that cannot be opened, and an existing empty
// file does not satisfy it. Files the row does not list go unchecked here; the comparison of
// returned paths covers those that were reported.
void expect_files(const TempHome& home, const Files& files, const std::string& name) {
  for (const auto& [rel, content] : files) EXPECT_EQ(home.read(rel), content) << name << ": " << rel;
}

// Strips the random folder name so rows can state fixed paths. The path is worked out from its
// text, without following links, and the set ignores the order in which files were reported.
std::set<std::string> relative(const TempHome& home, const std::vector<fs::path>& paths) {
  std::set<std::string> out;
  for (const auto& p : paths) out.insert(p.lexically_relative(home.path()).string());
  return out;
}

TEST(ManagedLine, QuotesThePathAndEndsWithTheMarker) {
  // The -x test in front makes the line do nothing once the program is gone, instead of printing
  // an error at each shell start.
  EXPECT_EQ(managed_line("/a b/k", "zsh"),
            "[ -x '/a b/k' ] && eval \"$('/a b/k' shell-init zsh)\" # korvane: coding sessions, managed by KorVane");
  // Inside POSIX single quotes a backslash is plain text, so only the quote needs care: it's
  // becomes 'it'\''s', which closes the string, adds an escaped quote and opens it again.
  EXPECT_EQ(managed_line("/a/it's\\k", "bash"),
            "[ -x '/a/it'\\''s\\k' ] && eval \"$('/a/it'\\''s\\k' shell-init bash)\" " + std::string(kMarker));
  EXPECT_EQ(fish_file("/k"),
            "# korvane: coding sessions, managed by KorVane\nif test -x '/k'\n    '/k' shell-init fish | source\nend\n");
  // fish reads \\ and \' inside single quotes as escapes.
  EXPECT_EQ(fish_file("/a/it's\\k"), std::string(kMarker) +
                                           "\nif test -x '/a/it\\'s\\\\k'\n    '/a/it\\'s\\\\k' shell-init fish | source\nend\n");
  // The marker counts at the end of the line, with trailing white space ignored. What stands
  // before it does not matter, but a single word after it makes the line the user's own.
  struct Case {
    std::string line;
    bool managed;
  } cases[] = {
      {B, true},
      {B + " \t\u00a0", true},  // Unicode white space at the end
      {"echo hi " + std::string(kMarker), true},
      {std::string(kMarker) + " x", false},
      {"# korvane: coding sessions", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_managed(c.line), c.managed) << c.line;
}

TEST(SplitLines, DropsOnlyTheCarriageReturnBeforeANewline) {
  using V = std::vector<std::string_view>;
  // Empty text has no lines at all, not one empty line. A final newline ends the last line and
  // does not start another, so the two newlines after b below give one empty line.
  EXPECT_EQ(split_lines(""), V{});
  EXPECT_EQ(split_lines("a"), V{"a"});
  EXPECT_EQ(split_lines("a\r\nb\n\n"), (V{"a", "b", ""}));
  EXPECT_EQ(split_lines("a\rb\r"), V{"a\rb\r"});
}

// The expected files and the expected report are separate fields because a rewrite with identical
// bytes would show only in the report.
struct InstallCase {
  std::string name;
  Files before;
  // Decides only whether a missing start-up file is made. A .bashrc that exists gets its line even
  // for a zsh user, as the first row shows.
  std::optional<std::string> shell;
  Files after;
  std::set<std::string> written;
};

TEST(ShellHookInstall, StartFileTable) {
  const std::string fish = ".config/fish/conf.d/korvane.fish";
  // In the row with two older lines, the second is indented and has trailing spaces, yet still
  // counts as managed: a, old, b, old, c ends as a, current, b, c. For fish the existing
  // configuration folder decides, not the shell, so the last row names fish and still gets no
  // file.
  const InstallCase cases[] = {
      {"a zsh user gets the line appended and a new .zshrc",
       {{".bashrc", "export A=1\n"}}, "/usr/bin/zsh",
       {{".bashrc", "export A=1\n" + B + "\n"}, {".zshrc", Z + "\n"}}, {".bashrc", ".zshrc"}},
      {"no .bashrc is made for a zsh user", {}, "/bin/zsh", {{".bashrc", std::nullopt}, {".zshrc", Z + "\n"}}, {".zshrc"}},
      {"no shell known: nothing is made", {}, std::nullopt, {{".bashrc", std::nullopt}, {".zshrc", std::nullopt}}, {}},
      {"older managed lines become one current line where the first was",
       {{".bashrc", "a\n" + Old + "\nb\n  " + Old + "  \nc\n"}}, std::nullopt,
       {{".bashrc", "a\n" + B + "\nb\nc\n"}}, {".bashrc"}},
      {"carriage-return line ends become newlines", {{".bashrc", "a\r\nb\r\n"}}, std::nullopt,
       {{".bashrc", "a\nb\n" + B + "\n"}}, {".bashrc"}},
      {"a last line without a newline gets one", {{".bashrc", "a"}}, std::nullopt, {{".bashrc", "a\n" + B + "\n"}},
       {".bashrc"}},
      {"an installed hook is not written again", {{".bashrc", "a\n" + B + "\n"}, {".zshrc", Z + "\n"}}, "/bin/bash",
       {{".bashrc", "a\n" + B + "\n"}, {".zshrc", Z + "\n"}}, {}},
      {"white space after the marker is trimmed by the rewrite", {{".bashrc", B + " \t\n"}}, std::nullopt,
       {{".bashrc", B + "\n"}}, {".bashrc"}},
      {"fish set up: the managed file is made", {{".config/fish/config.fish", ""}}, std::nullopt,
       {{fish, fish_file(P)}}, {fish}},
      {"fish set up: a changed managed file is put back", {{fish, "# mine\n"}}, std::nullopt, {{fish, fish_file(P)}},
       {fish}},
      {"no fish folder: no fish file", {}, "/usr/bin/fish", {{fish, std::nullopt}}, {}},
  };
  for (const auto& c : cases) {
    TempHome home;
    lay_out(home, c.before);
    auto r = shell_hook::install(home.path(), P, c.shell);
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(relative(home, *r), c.written) << c.name;
    expect_files(home, c.after, c.name);
  }
}

// Has no program path or shell, since remove takes the home alone and must recognise lines by
// their marker, whatever path they hold.
struct RemoveCase {
  std::string name;
  Files before;
  Files after;
  std::set<std::string> written;
};

TEST(ShellHookRemove, StartFileTable) {
  const std::string fish = ".config/fish/conf.d/korvane.fish";
  // The final newline is kept as it was found: x, newline, managed line leaves just x, while a
  // .zshrc holding one managed line and a newline leaves a lone newline, not an empty or deleted
  // file. The fish file is treated as a whole: remove keeps a changed one, whereas install
  // overwrites it.
  const RemoveCase cases[] = {
      {"a file ending without a newline after its line keeps ending so", {{".bashrc", "x\n" + B}}, {{".bashrc", "x"}},
       {".bashrc"}},
      {"every managed line goes", {{".bashrc", "a\n" + B + "\n" + Old + "\nb\n"}, {".zshrc", Z + "\n"}},
       {{".bashrc", "a\nb\n"}, {".zshrc", "\n"}}, {".bashrc", ".zshrc"}},
      {"carriage returns without a managed line are rewritten", {{".bashrc", "a\r\nb\r\n"}}, {{".bashrc", "a\nb\n"}},
       {".bashrc"}},
      {"plain lines without a managed line are left alone", {{".bashrc", "a\nb\n"}}, {{".bashrc", "a\nb\n"}}, {}},
      {"missing files stay missing", {}, {{".bashrc", std::nullopt}, {".zshrc", std::nullopt}}, {}},
      {"the managed fish file is deleted", {{fish, fish_file(P)}}, {{fish, std::nullopt}}, {fish}},
      {"a fish file the user changed is kept", {{fish, "# mine\n" + fish_file(P)}}, {{fish, "# mine\n" + fish_file(P)}},
       {}},
  };
  for (const auto& c : cases) {
    TempHome home;
    lay_out(home, c.before);
    auto r = shell_hook::remove(home.path());
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(relative(home, *r), c.written) << c.name;
    expect_files(home, c.after, c.name);
  }
}

TEST(ShellHook, ALinkedStartFileStaysALinkAndItsTargetIsReplaced) {
  TempHome home;
  // Mode 0600 differs from the 0644 of a newly made file, so a replacement that lost the old mode
  // would show.
  home.write("dotfiles/bashrc", "alias ll='ls -l'\n", 0600);
  fs::create_symlink("dotfiles/bashrc", home / ".bashrc");
  auto r = shell_hook::install(home.path(), P, std::nullopt);
  ASSERT_TRUE(r) << r.error().text();
  // A rename onto the link's own path would put a regular file in its place and leave the target
  // unchanged, so both the link and the target's text are checked.
  EXPECT_TRUE(fs::is_symlink(home / ".bashrc"));
  EXPECT_EQ(home.read("dotfiles/bashrc"), "alias ll='ls -l'\n" + B + "\n");
  struct stat st {};
  ASSERT_EQ(::stat((home / "dotfiles/bashrc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "the file's own mode is kept";
  ASSERT_TRUE(shell_hook::remove(home.path()));
  EXPECT_TRUE(fs::is_symlink(home / ".bashrc"));
  EXPECT_EQ(home.read("dotfiles/bashrc"), "alias ll='ls -l'\n");
  // No temporary sibling is left behind in either folder.
  for (const auto& dir : {home.path(), home / "dotfiles"})
    for (const auto& e : fs::directory_iterator(dir))
      EXPECT_EQ(e.path().filename().string().find(".korvane-"), std::string::npos) << e.path();
}

TEST(ShellHook, ANewStartFileIsMadeReadableAt0644) {
  TempHome home;
  ASSERT_TRUE(install(home.path(), P, std::string("/bin/bash")));
  struct stat st {};
  ASSERT_EQ(::stat((home / ".bashrc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(ShellHook, AStartFileThatCannotBeReadStopsTheWorkAndStaysAsItWas) {
  {
    TempHome home;
    // A folder under the file's name makes the read fail for any user; taking away read permission
    // would not stop root.
    fs::create_directories(home / ".bashrc");
    home.write(".zshrc", "z\n");
    auto r = shell_hook::install(home.path(), P, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ShellHookErrorKind::read_failed);
    // This file exists and would otherwise get its line, so its unchanged text shows that the
    // failure on .bashrc came first and ended the run.
    EXPECT_EQ(home.read(".zshrc"), "z\n") << "the work ended at the first file";
    EXPECT_FALSE(shell_hook::remove(home.path()));
  }
  {
    TempHome home;
    // The byte e9 opens a three-byte UTF-8 sequence, and the newline after it makes that invalid.
    // The managed line gives remove something to take out, so the untouched file shows that the
    // refusal came before any write.
    const std::string latin1 = "# caf\xe9\n" + B + "\n";
    home.write(".bashrc", latin1);
    auto r = shell_hook::remove(home.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ShellHookErrorKind::not_text);
    EXPECT_EQ(home.read(".bashrc"), latin1);
  }
}

// HOME points at the temporary home, so the shell reads the start-up files laid out there. A run
// that could not be started comes back as a default Output.
process::Output run_shell(const TempHome& home, const std::string& shell, std::vector<std::string> args) {
  process::Spawn spawn;
  spawn.path = shell;
  spawn.args = std::move(args);
  spawn.env = {"HOME=" + home.path().string(), "PATH=/usr/bin:/bin", "TERM=dumb"};
  auto out = process::run(spawn);
  if (!out) return {};
  return *out;
}

TEST(ShellHook, RealShellsFindTheFunctionThroughAQuotedPathAndRemovalRestoresTheFiles) {
  TempHome home;
  // Spaces, both kinds of quote and a variable name in one path: the function is found only if
  // each shell takes the path literally.
  const auto program = home.command_line("it's a \"korvane\" $HOME/korvane");
  home.write(".bashrc", "export KEEP_BASH=1\n");
  home.write(".zshrc", "export KEEP_ZSH=1\n");
  fs::create_directories(home / ".config/fish");
  auto written = install(home.path(), program, std::nullopt);
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(written->size(), 3u);

  // bash and zsh need -i because they read .bashrc and .zshrc in interactive shells; fish reads
  // conf.d without it. whence -w prints the kind of command, hence the extra line expected from
  // zsh.
  struct Probe {
    std::string shell;
    std::vector<std::string> args;
    std::string output;
  } probes[] = {
      {"/usr/bin/bash", {"-ic", "type claude >/dev/null && claude"}, "fake-claude\n"},
      {"/usr/bin/zsh", {"-ic", "whence -w claude && claude"}, "claude: function\nfake-claude\n"},
      {"/usr/bin/fish", {"-c", "functions -q claude; and claude"}, "fake-claude\n"},
  };
  for (const auto& p : probes) {
    auto out = run_shell(home, p.shell, p.args);
    EXPECT_EQ(out.status, std::optional<int>(0)) << p.shell;
    EXPECT_EQ(out.out, p.output) << p.shell;
  }

  ASSERT_TRUE(shell_hook::remove(home.path()));
  EXPECT_EQ(home.read(".bashrc"), "export KEEP_BASH=1\n");
  EXPECT_EQ(home.read(".zshrc"), "export KEEP_ZSH=1\n");
  EXPECT_FALSE(fs::exists(home / ".config/fish/conf.d/korvane.fish"));
  // Expects failure, which relies on no claude being installed in the two system folders run_shell
  // puts on PATH.
  auto gone = run_shell(home, "/usr/bin/bash", {"-ic", "type claude"});
  EXPECT_NE(gone.status, std::optional<int>(0));
}

// A program path made to break out of the quotes: the start-up files each shell reads must still
// find the function through that path and run nothing else. Each case would print INJECTED (or
// fail to parse) if its quoting were wrong for one of the shells.
TEST(ShellHook, HostileProgramPathsRunNothingInTheRealShells) {
  // In the first case POSIX quoting would turn a\' into a\'\''. fish reads each \' as a literal
  // quote, so the last quote closes the string, the echo runs and # hides the rest.
  const std::string cases[] = {
      "a\\';echo INJECTED;#/korvane",  // ends fish's single quote under POSIX quoting
      "a\\';end;echo INJECTED;if true;#/korvane",  // and runs whether the test passes or not
      "';echo INJECTED;'/korvane",
      "$(echo INJECTED)`echo INJECTED`/korvane",
      "\\\\'\\\"; echo INJECTED; #\\/korvane",
      "bin/korvane\\",  // a last backslash would escape the closing quote in fish
  };
  for (const auto& rel : cases) {
    SCOPED_TRACE(rel);
    TempHome home;
    const auto program = home.command_line(rel);
    // The file is empty but present: with no shell given, install makes no missing .bashrc or
    // .zshrc, and then there would be no hook to try.
    home.write(".bashrc", "");
    home.write(".zshrc", "");
    fs::create_directories(home / ".config/fish");
    auto written = install(home.path(), program, std::nullopt);
    ASSERT_TRUE(written) << written.error().text();
    ASSERT_EQ(written->size(), 3u);
    const std::pair<std::string, std::vector<std::string>> shells[] = {
        {"/usr/bin/bash", {"-ic", "claude"}},
        {"/usr/bin/zsh", {"-ic", "claude"}},
        {"/usr/bin/fish", {"-c", "claude"}},
    };
    for (const auto& [shell, args] : shells) {
      auto out = run_shell(home, shell, args);
      EXPECT_EQ(out.status, std::optional<int>(0)) << shell;
      // Compares the whole output, so one extra line printed during start-up fails the case even
      // when the function works.
      EXPECT_EQ(out.out, "fake-claude\n") << shell;
    }
  }
}

// Runs in a child under strace: one replacement of ".bashrc" in the given home.
TEST(ShellHookStrace, OneReplacement) {
  // An ordinary run of the test binary lacks this variable and skips here; the strace test sets it
  // for its child.
  const char* home = std::getenv("KORVANE_HOOK_STRACE_HOME");
  if (!home) GTEST_SKIP() << "run by ShellHook.TheTemporaryFileIsFlushedBeforeTheRenameAndTheFolderAfter";
  ASSERT_TRUE(replace_start_file(fs::path(home) / ".bashrc", "new\n"));
}

TEST(ShellHook, TheTemporaryFileIsFlushedBeforeTheRenameAndTheFolderAfter) {
  TempHome home;
  home.write(".bashrc", "old\n");
  const fs::path log = home / "strace.log";
  process::Spawn spawn;
  spawn.path = "/usr/bin/strace";
  // -y prints the path behind each descriptor, which lets an fsync line be matched to a file or
  // folder. The link to the running binary is resolved here, because in the child /proc/self/exe
  // would name a different program.
  spawn.args = {"-f", "-y", "-qq", "-e", "trace=fsync,rename,renameat,renameat2", "-e", "signal=none", "-o", log.string(),
                fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=ShellHookStrace.OneReplacement"};
  // The leak checker of a sanitizer build cannot run under a tracer; a ThreadSanitizer build's
  // options (its suppressions, halting on a report) go on to the traced copy.
  spawn.env = {"KORVANE_HOOK_STRACE_HOME=" + home.path().string(), "PATH=/usr/bin:/bin",
               "ASAN_OPTIONS=detect_leaks=0:alloc_dealloc_mismatch=0"};
  if (const char* tsan = std::getenv("TSAN_OPTIONS")) spawn.env.push_back(std::string("TSAN_OPTIONS=") + tsan);
  auto ran = process::run(spawn);
  ASSERT_TRUE(ran);
  ASSERT_EQ(ran->status, std::optional<int>(0)) << ran->out;
  // A skipped test also exits with status 0, so the new content is what proves that the
  // replacement ran in the child.
  EXPECT_EQ(home.read(".bashrc"), "new\n");
  auto text = TempHome::read_path(log);
  ASSERT_TRUE(text);
  // The calls of interest, in order: the temporary file's flush, the rename, the folder's flush.
  std::vector<std::string> calls;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);)
    if (line.find("fsync(") != std::string::npos || line.find("rename") != std::string::npos) calls.push_back(line);
  // "." and the file's own name, ".bashrc", then ".korvane-" and the process id.
  const std::string temp = "/..bashrc.korvane-";
  // Starts at the list's size to mean not found, which the first assertion below rejects. The next
  // one requires a call before the rename, so the index minus one cannot wrap around.
  size_t rename_at = calls.size();
  for (size_t i = 0; i < calls.size(); ++i)
    if (calls[i].find("rename") != std::string::npos && calls[i].find(temp) != std::string::npos) rename_at = i;
  ASSERT_LT(rename_at, calls.size()) << *text;
  ASSERT_GE(rename_at, 1u) << *text;
  // Flushing the file first keeps a crash from leaving the final name on content that never
  // reached the disk.
  EXPECT_NE(calls[rename_at - 1].find("fsync("), std::string::npos) << *text;
  EXPECT_NE(calls[rename_at - 1].find(temp), std::string::npos) << *text;
  ASSERT_LT(rename_at + 1, calls.size()) << *text;
  EXPECT_NE(calls[rename_at + 1].find("fsync("), std::string::npos) << *text;
  // The angle brackets are how -y encloses a path. With the closing one included, a flush of a
  // file inside the home does not match, only one of the folder itself, which makes the rename
  // durable.
  EXPECT_NE(calls[rename_at + 1].find("<" + home.path().string() + ">"), std::string::npos) << *text;
}

}  // namespace
}  // namespace korvane::daemon::shell_hook
