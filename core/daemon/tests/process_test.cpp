// Folders, the instance lock, the battery reader, the machine identity and the crash record, on
// fixture trees and with the environment set per case.
#include <korvane/daemon/crash_record.hpp>
#include <korvane/daemon/machine.hpp>
#include <korvane/daemon/paths.hpp>

#include <crypto/crypto.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace korvane::daemon {
namespace {
namespace fs = std::filesystem;

// Sets (or, with nullopt, clears) environment variables for one scope.
class Env {
 public:
  // Each old value is saved before its variable is changed, and the destructor puts it back. The
  // tests depend on this because the variables belong to the whole process.
  explicit Env(std::map<std::string, std::optional<std::string>> vars) {
    for (auto& [k, v] : vars) {
      const char* old = std::getenv(k.c_str());
      saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
  }
  ~Env() {
    for (auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
  }

 private:
  // nullopt records that the variable was not set, so the destructor removes it again and does not
  // leave it empty.
  std::map<std::string, std::optional<std::string>> saved_;
};

// Gives an empty folder whose name carries the process id, so parallel runs do not collide. A
// second call with the same name wipes the first tree, which is how the table tests start each row
// clean.
fs::path fresh(const std::string& name) {
  fs::path p = fs::path(::testing::TempDir()) / ("korvane-process-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

// Makes the parent folders and replaces earlier content. The stream is a temporary, so the text is
// flushed and the file closed when the statement ends.
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Uses lstat, so a symbolic link is judged itself and not its target. The mask drops the file type
// bits, and a path that does not exist gives 0, because st starts zeroed.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(DaemonPaths, EnvironmentTable) {
  using O = std::optional<std::string>;
  // One environment and its result. With an error set, data_dir is not compared.
  struct Row {
    O runtime, data, home;
    std::optional<DaemonPathsError> error;
    std::string data_dir;
  };
  // A data folder that is unset, empty or relative falls back to HOME: "rel" with HOME "/h" gives
  // /h/.local/share/korvane. The runtime folder has no fallback, so anything but an absolute path
  // is an error. HOME must be absolute too, but it matters just when the fallback is needed.
  const Row rows[] = {
      {"/run/user/1", "/d", "/h", {}, "/d/korvane"},
      {"/run/user/1", std::nullopt, "/h", {}, "/h/.local/share/korvane"},
      {"/run/user/1", "", "/h", {}, "/h/.local/share/korvane"},
      {"/run/user/1", "rel", "/h", {}, "/h/.local/share/korvane"},
      {"run/user/1", "/d", "/h", DaemonPathsError::runtime_unavailable, ""},
      {"", "/d", "/h", DaemonPathsError::runtime_unavailable, ""},
      {std::nullopt, "/d", "/h", DaemonPathsError::runtime_unavailable, ""},
      {"/run/user/1", "", std::nullopt, DaemonPathsError::data_unavailable, ""},
      {"/run/user/1", std::nullopt, "h", DaemonPathsError::data_unavailable, ""},
  };
  for (const auto& r : rows) {
    Env env({{"XDG_RUNTIME_DIR", r.runtime}, {"XDG_DATA_HOME", r.data}, {"HOME", r.home}});
    auto got = runtime_dirs();
    if (r.error) {
      ASSERT_FALSE(got) << r.data_dir;
      EXPECT_EQ(got.error(), *r.error);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->runtime_directory, "/run/user/1");
      EXPECT_EQ(got->data_directory, r.data_dir);
    }
  }
  EXPECT_EQ(error_text(DaemonPathsError::data_unavailable), "daemon data directory is unavailable");
}

// Separates what core_lock repairs from what it refuses. A missing folder is created and an open
// one tightened, but links, a foreign owner, a plain file in place of the folder and a lock file
// with the wrong mode are rejected.
TEST(CoreLock, FolderAndFileChecks) {
  uid_t me = ::geteuid();
  fs::path root = fresh("lock");
  using Err = CoreOwnershipError;
  EXPECT_EQ(core_lock("relative", me).error(), Err::directory_rejected);
  EXPECT_EQ(core_lock("", me).error(), Err::directory_rejected);
  // A missing folder is created; a 0755 folder is made 0700.
  {
    // The lock is held until the end of this block, so its path can be examined while it is in
    // force.
    auto lock = core_lock(root / "a/b/korvane", me);
    ASSERT_TRUE(lock);
    EXPECT_EQ(mode_of(root / "a/b/korvane"), 0700u);
    EXPECT_EQ(mode_of(lock->path()), 0600u);
  }
  fs::create_directories(root / "open");
  ::chmod((root / "open").c_str(), 0755);
  // The returned lock is a temporary and is released when the statement ends.
  EXPECT_TRUE(core_lock(root / "open", me));
  EXPECT_EQ(mode_of(root / "open"), 0700u);
  // Symbolic links, another owner, wrong modes.
  fs::create_directory_symlink(root / "open", root / "link");
  EXPECT_EQ(core_lock(root / "link", me).error(), Err::directory_rejected);
  // The folder belongs to the current user, so asking for the next user id stands for a foreign
  // owner without needing root.
  EXPECT_EQ(core_lock(root / "open", me + 1).error(), Err::directory_rejected);
  fs::create_directories(root / "loose");
  // The file exists before the lock is tried. Unlike the 0755 folder above, its 0644 mode is not
  // corrected but refused.
  write(root / "loose/.korvane-core.lock", "");
  ::chmod((root / "loose/.korvane-core.lock").c_str(), 0644);
  EXPECT_EQ(core_lock(root / "loose", me).error(), Err::file_rejected);
  fs::create_directories(root / "sym");
  // The link points at nothing. It has to be refused as a link, since following it would create a
  // file elsewhere.
  fs::create_symlink(root / "elsewhere", root / "sym/.korvane-core.lock");
  EXPECT_EQ(core_lock(root / "sym", me).error(), Err::file_rejected);
  write(root / "plain", "");
  EXPECT_EQ(core_lock(root / "plain", me).error(), Err::directory_rejected);
  EXPECT_EQ(error_text(Err::already_owned), "encrypted core is already owned");
}

TEST(CoreLock, HeldByAnotherProcess) {
  fs::path dir = fresh("flock");
  // Leaves the lock file in place for the other process and shows that the folder can be locked
  // before the contest starts.
  ASSERT_TRUE(core_lock(dir, ::geteuid()));  // taken and released
  std::string lock = (dir / ".korvane-core.lock").string();
  // flock(1) holds the lock from another process until its stdin closes.
  FILE* holder = ::popen(("flock -x " + lock + " -c 'echo held; read x'").c_str(), "w");
  ASSERT_NE(holder, nullptr);
  bool seen = false;
  // The other process needs time to start, so the test polls up to 200 times with 10 ms pauses,
  // about 2 seconds in all. A lock won here lives in r and is released at the end of each pass,
  // which lets the waiting flock take it.
  for (int i = 0; i < 200 && !seen; ++i) {
    auto r = core_lock(dir, ::geteuid());
    if (!r && r.error() == CoreOwnershipError::already_owned) seen = true;
    else ::usleep(10000);
  }
  EXPECT_TRUE(seen);
  ::pclose(holder);
  // pclose closed the holder's input and waited for it to exit, so its lock is already gone here.
  EXPECT_TRUE(core_lock(dir, ::geteuid()));
  // And within one process, a second lock while the first is held.
  auto first = core_lock(dir, ::geteuid());
  ASSERT_TRUE(first);
  // An flock lock belongs to the open file and not to the process, so a second open conflicts even
  // within one process. POSIX record locks would let this through.
  EXPECT_EQ(core_lock(dir, ::geteuid()).error(), CoreOwnershipError::already_owned);
}

TEST(PrivateDir, CreatesAndRestricts) {
  fs::path root = fresh("private");
  EXPECT_TRUE(create_private_dir(root / "x/y"));
  EXPECT_EQ(mode_of(root / "x/y"), 0700u);
  // A regular file in the middle of the path cannot hold a subfolder, so the call has to report
  // failure.
  write(root / "file", "");
  EXPECT_FALSE(create_private_dir(root / "file/z"));
}

TEST(Battery, FixtureTrees) {
  // A "-" for capacity or status means the file is not written at all, while an empty string
  // writes an empty file.
  struct Supply {
    std::string name, type, capacity, status;
  };
  struct Row {
    const char* what;
    std::vector<Supply> supplies;
    std::optional<BatteryState> expected;
  };
  // A capacity counts when it is a whole number from 0 to 100 after trimming, with a leading plus
  // allowed: "+100" reads as 100, but 101, -5 and "5%" leave no battery. A missing status file
  // still gives a reading, with charging false.
  const Row rows[] = {
      {"mains and battery", {{"AC", "Mains", "", ""}, {"BAT0", "Battery", "87\n", "Discharging\n"}}, BatteryState{87, false}},
      {"charging with plus", {{"BAT0", " Battery\n", "+100", "Charging"}}, BatteryState{100, true}},
      {"no status file", {{"BAT0", "Battery", "5", "-"}}, BatteryState{5, false}},
      {"101 skipped", {{"BAT0", "Battery", "101", "Charging"}}, std::nullopt},
      {"negative skipped", {{"BAT0", "Battery", "-5", "Charging"}}, std::nullopt},
      {"not a number", {{"BAT0", "Battery", "5%", ""}}, std::nullopt},
      {"no capacity", {{"BAT0", "Battery", "-", ""}}, std::nullopt},
      {"only mains", {{"AC", "Mains", "1", ""}}, std::nullopt},
  };
  for (const auto& r : rows) {
    fs::path root = fresh("battery");
    for (const auto& s : r.supplies) {
      fs::path d = root / "sys/class/power_supply" / s.name;
      write(d / "type", s.type);
      if (s.capacity != "-") write(d / "capacity", s.capacity);
      if (s.status != "-") write(d / "status", s.status);
    }
    EXPECT_EQ(read_battery(root), r.expected) << r.what;
  }
  // With no power_supply folder at all the answer is nullopt and not an error.
  EXPECT_EQ(read_battery(fresh("battery-none")), std::nullopt);
  (void)read_battery();  // the machine's own, whatever it has
}

// Gets the digest from a separate program, so the expected key does not rest on the same hashing
// code as the one under test.
std::string sha256_hex(const std::string& text) {
  // sha256sum reads the same bytes the key is made from.
  std::string path = (fs::path(::testing::TempDir()) / "hw-key-input").string();
  std::ofstream(path, std::ios::binary) << text;
  FILE* p = ::popen(("sha256sum " + path).c_str(), "r");
  char buf[65] = {};
  // Reads just the 64 hex digits and leaves out the file name that sha256sum prints after them.
  // The zeroed 65th byte ends the string.
  EXPECT_EQ(std::fread(buf, 1, 64, p), 64u);
  ::pclose(p);
  return buf;
}

std::string hex(const std::array<uint8_t, 32>& d) {
  std::string out;
  // Two hex digits and the terminating zero that snprintf adds.
  char b[3];
  for (auto x : d) std::snprintf(b, sizeof b, "%02x", x), out += b;
  return out;
}

// Adds the identity files one at a time, so each step shows which source wins: etc/machine-id if
// it holds text, otherwise the D-Bus copy, and no machine at all without either.
TEST(Machine, HardwareKeyAndMachineIdSources) {
  fs::path root = fresh("machine-id");
  EXPECT_EQ(machine::describe_machine(root), std::nullopt);
  write(root / "etc/hostname", "host");
  EXPECT_EQ(machine::describe_machine(root), std::nullopt);  // no id, whatever the host name
  write(root / "var/lib/dbus/machine-id", "0123456789abcdef0123456789abcdef\n");
  auto from_dbus = machine::describe_machine(root);
  ASSERT_TRUE(from_dbus);
  // The key is the SHA-256 of the fixed prefix followed directly by the trimmed id, with no
  // separator and without the newline. A change to the prefix or to the trimming would give every
  // machine a new key.
  EXPECT_EQ(hex(from_dbus->hardware_key), sha256_hex("korvane/device-hardware-key/v10123456789abcdef0123456789abcdef"));
  EXPECT_EQ(from_dbus->platform, protocol::DevicePlatform::Linux);
  write(root / "etc/machine-id", " \n");  // empty after trimming: the second file counts
  EXPECT_EQ(machine::describe_machine(root)->hardware_key, from_dbus->hardware_key);
  // The same id from the other file gives the same key, so the place it was read from is not part
  // of the hash.
  write(root / "etc/machine-id", "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(machine::describe_machine(root)->hardware_key, from_dbus->hardware_key);
  // Both files now hold different ids, and the changed key shows that the one in etc is preferred.
  write(root / "etc/machine-id", "ffff");
  EXPECT_NE(machine::describe_machine(root)->hardware_key, from_dbus->hardware_key);
  // Runs against the real machine, where the result may be empty just when /etc/machine-id does
  // not exist.
  EXPECT_TRUE(machine::describe_machine().has_value() || !fs::exists("/etc/machine-id"));
}

TEST(Machine, HardwareModelTable) {
  using O = std::optional<std::string>;
  // Columns are product, vendor and result. A last word of two equal halves is dropped, so
  // "ZenBook UX425EA_UX425EA" becomes "ZenBook", but "AB_AB" stays when it is the whole name. The
  // vendor goes in front unless the product already starts with it: "Lenovo Legion 5" matches
  // LENOVO despite the case, and "Acme." matches "Acme Corp.". Firmware filler text anywhere in
  // the product gives no model, as "x Default string" shows.
  const std::tuple<O, O, O> rows[] = {
      {"ZenBook UX425EA_UX425EA", "ASUSTeK COMPUTER INC.", "ASUSTeK COMPUTER INC. ZenBook"},
      {"ThinkPad X1", "LENOVO", "LENOVO ThinkPad X1"},
      {"Lenovo Legion 5", "LENOVO", "Lenovo Legion 5"},
      {"HP EliteBook 840", "HP", "HP HP EliteBook 840"},
      {"To Be Filled By O.E.M.", "Maker", std::nullopt},
      {"System Product Name", "Maker", std::nullopt},
      {"x Default string", "Maker", std::nullopt},
      {"AB_AB", "Maker", "Maker AB_AB"},
      {"Box  A_B", "Maker", "Maker Box A_B"},
      {"Box _A_A", "Maker", "Maker Box _A_A"},
      {" Solo \n", std::nullopt, "Solo"},
      {"Solo", " \n", "Solo"},
      {"Acme. Rocket", "Acme Corp.", "Acme. Rocket"},
      {"\n", "Maker", std::nullopt},
      {std::nullopt, "Maker", std::nullopt},
  };
  for (const auto& [product, vendor, expected] : rows)
    EXPECT_EQ(machine::hardware_model(product, vendor), expected) << product.value_or("<none>");
}

// The label comes from the first usable source: the pretty host name, then the hardware model,
// then the plain host name, then the fixed text "Linux device". An empty or filler value passes
// the choice on to the next source.
TEST(Machine, LabelCandidates) {
  struct Row {
    const char* what;
    std::optional<std::string> info, product, vendor, hostname;
    std::string label;
  };
  // Longer than the 64 bytes a label may have, so the expected value is its first 64 characters.
  const std::string long_host(80, 'h');
  const Row rows[] = {
      {"pretty host name", "X=1\r\nPRETTY_HOSTNAME=\"Ada's laptop\"\r\n", "ThinkPad X1", "LENOVO", "host", "Ada's laptop"},
      {"empty pretty name falls through", "PRETTY_HOSTNAME=\n", "ThinkPad X1", "LENOVO", "host", "LENOVO ThinkPad X1"},
      {"firmware filler falls to host name", std::nullopt, "To Be Filled By O.E.M.", "X", "my-host\n", "my-host"},
      {"long host name cut", std::nullopt, std::nullopt, std::nullopt, long_host, std::string(64, 'h')},
      {"spaces joined, controls dropped", "PRETTY_HOSTNAME=  a \t b\x01 c", std::nullopt, std::nullopt, std::nullopt, "a b c"},
      {"nothing usable", "PRETTY_HOSTNAME=\"\"", std::nullopt, std::nullopt, "   ", "Linux device"},
  };
  for (const auto& r : rows) {
    fs::path root = fresh("label");
    // Without an id describe_machine returns nothing, so each row needs one before its label can
    // be checked.
    write(root / "etc/machine-id", "id");
    if (r.info) write(root / "etc/machine-info", *r.info);
    if (r.product) write(root / "sys/class/dmi/id/product_name", *r.product);
    if (r.vendor) write(root / "sys/class/dmi/id/sys_vendor", *r.vendor);
    if (r.hostname) write(root / "etc/hostname", *r.hostname);
    auto m = machine::describe_machine(root);
    ASSERT_TRUE(m) << r.what;
    EXPECT_EQ(m->label, r.label) << r.what;
  }
  // Multibyte characters are kept whole within 64 bytes.
  fs::path root = fresh("label-utf8");
  write(root / "etc/machine-id", "id");
  // 63 letters and a two-byte character make 65 bytes. A cut at 64 would split that character, so
  // it is dropped whole and 63 bytes remain.
  std::string host = std::string(63, 'a') + "\xc3\xa9";
  write(root / "etc/hostname", host);
  EXPECT_EQ(machine::describe_machine(root)->label, std::string(63, 'a'));
}

// The record goes below XDG_STATE_HOME if that is absolute, otherwise below .local/state in an
// absolute HOME. With neither there is no path, and installing the hook reports false.
TEST(CrashRecord, PathRules) {
  {
    Env env({{"XDG_STATE_HOME", "/s"}, {"HOME", "/h"}});
    EXPECT_EQ(panic_record_path("korvaned"), fs::path("/s/korvane/last-panic-korvaned.json"));
  }
  {
    Env env({{"XDG_STATE_HOME", ""}, {"HOME", "/h"}});
    EXPECT_EQ(panic_record_path("korvaned"), fs::path("/h/.local/state/korvane/last-panic-korvaned.json"));
  }
  {
    Env env({{"XDG_STATE_HOME", "relative"}, {"HOME", "/h"}});
    EXPECT_EQ(panic_record_path("korvaned"), fs::path("/h/.local/state/korvane/last-panic-korvaned.json"));
  }
  {
    Env env({{"XDG_STATE_HOME", "relative"}, {"HOME", "h"}});
    EXPECT_EQ(panic_record_path("korvaned"), std::nullopt);
  }
  {
    Env env({{"XDG_STATE_HOME", std::nullopt}, {"HOME", std::nullopt}});
    EXPECT_FALSE(install_panic_hook("korvaned"));
  }
}

// What one run of the crash program left: the raw wait status, to be read with the W macros, and
// all its standard error.
struct Crash {
  int status = 0;
  std::string err;
};
// Runs the crash program in its own process, since the failure ends it. The environment is set
// through env: XDG_STATE_HOME "/s" and mode "main" give env XDG_STATE_HOME='/s', the program,
// main, and the redirect of standard error. A nullopt becomes -u, which removes the variable for
// the child alone.
Crash crash(const std::string& mode, const std::map<std::string, std::optional<std::string>>& env) {
  std::string cmd = "env";
  for (auto& [k, v] : env) cmd += v ? " " + k + "='" + *v + "'" : " -u " + k;
  std::string errfile = (fs::path(::testing::TempDir()) / "crash-stderr").string();
  cmd += std::string(" ") + KORVANE_CRASH_PROGRAM + " " + mode + " 2>" + errfile;
  Crash c;
  c.status = std::system(cmd.c_str());
  std::ifstream in(errfile);
  // Reading up to a zero byte takes in the whole file and not just its first line.
  std::getline(in, c.err, '\0');
  return c;
}

TEST(CrashRecord, AFailingProgramLeavesItsRecord) {
  // Shared by all rows, so each run has to replace the record of the run before it.
  fs::path state = fresh("crash");
  fs::path file = state / "korvane/last-panic-korvane-test-crash.json";
  struct Row {
    const char* mode;
    std::string message;
    std::string thread;
  };
  // An empty message is recorded as "panic", and a thread without a name as "unnamed". The long
  // message is 300 characters but 301 bytes, so its last character must arrive whole.
  const Row rows[] = {
      {"main", "assertion failed: \"ready\" == state", "main"},
      {"worker", "worker failed", "unnamed"},
      {"named", "worker failed", "mover"},
      {"long", std::string(299, 'x') + "\xc3\xa9", "main"},
      {"empty", "panic", "main"},
      {"throw", "broken invariant", "main"},
  };
  for (const auto& r : rows) {
    auto c = crash(r.mode, {{"XDG_STATE_HOME", state.string()}});
    // std::system goes through a shell, which may report a child killed by a signal as an ordinary
    // nonzero exit code. Either form counts as a failure.
    EXPECT_TRUE(WIFSIGNALED(c.status) || WEXITSTATUS(c.status) != 0) << r.mode;
    EXPECT_NE(c.err.find("terminate"), std::string::npos) << r.mode << ": " << c.err;  // the earlier handler ran
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // ordered_json keeps the keys as they stand in the file. The plain json type sorts them, and
    // the order check below would then prove nothing.
    auto j = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"at_ms", "location", "message", "program", "thread", "version"})) << r.mode;
    // dump() writes the compact form, so equality means the record has no extra spaces and no
    // newline at its end.
    EXPECT_EQ(j.dump(), text);
    EXPECT_EQ(j["message"], r.message) << r.mode;
    EXPECT_EQ(j["thread"], r.thread) << r.mode;
    EXPECT_EQ(j["program"], "korvane-test-crash");
    EXPECT_EQ(j["version"], "0.5.9");
    // Shows that the time is in milliseconds, as a count in seconds would be about a thousand
    // times too small to pass.
    EXPECT_GT(j["at_ms"].get<uint64_t>(), 1'600'000'000'000u);
    // The thrown exception is left out of this check, as its record is not required to name a
    // source line.
    if (std::string(r.mode) != "throw") EXPECT_NE(j["location"].get<std::string>().find("crash_program.cpp:"), std::string::npos);
    EXPECT_EQ(mode_of(state / "korvane"), 0700u);
    EXPECT_EQ(mode_of(file), 0600u);
    size_t entries = 0;
    // Adds one for each entry that is not the record itself.
    for (auto& e : fs::directory_iterator(state / "korvane")) entries += e.path() != file;
    EXPECT_EQ(entries, 0u) << "no temporary file left";
  }
  // A folder that cannot be made: no record, the failure still reported.
  fs::path blocked = fresh("crash-blocked");
  // A regular file takes the name the folder needs, so the folder cannot be created.
  write(blocked / "korvane", "a file");
  auto c = crash("main", {{"XDG_STATE_HOME", blocked.string()}});
  EXPECT_NE(c.err.find("assertion failed"), std::string::npos);
  EXPECT_FALSE(fs::exists(blocked / "korvane/last-panic-korvane-test-crash.json"));
  // No state home: nothing installed, the failure on standard error only.
  c = crash("main", {{"XDG_STATE_HOME", std::nullopt}, {"HOME", std::nullopt}});
  EXPECT_NE(c.err.find("no hook"), std::string::npos);
}

}  // namespace
}  // namespace korvane::daemon
