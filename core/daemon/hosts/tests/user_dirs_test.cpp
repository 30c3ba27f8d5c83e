// The downloads folder, with xdg-user-dir as the oracle where both give a folder, and files
// received into it landed by the transfer service's own path and landing operations.
#include <korvane/daemon/user_dirs.hpp>

#include <korvane/transfer/file_ops.hpp>
#include <korvane/transfer/receiver.hpp>

#include <base/fd.hpp>
#include <base/user_dirs.hpp>

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

namespace ud = korvane::daemon::user_dirs;
namespace fs = std::filesystem;

namespace {

std::string xdg_user_dir(const fs::path& home) {
  std::string cmd = "env -i HOME=" + home.string() + " /usr/bin/xdg-user-dir DOWNLOAD";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

TEST(UserDirs, AgreesWithXdgUserDir) {
  fs::path home = fs::temp_directory_path() / ("korvane-home-" + std::to_string(getpid()));
  fs::create_directories(home / ".config");
  const std::string files[] = {
      "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n",
      "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Incoming files\"\n",
      "# comment\nXDG_DOWNLOAD_DIR=\"$HOME/a\"\n",
  };
  for (const auto& f : files) {
    std::ofstream(home / ".config" / "user-dirs.dirs", std::ios::trunc) << f;
    EXPECT_EQ(ud::downloads_folder(home.string()), xdg_user_dir(home)) << f;
  }
  // Where the two differ: a folder outside the home folder, or the home folder itself, is not
  // where received files land; "Downloads" is, as for the tray.
  for (const auto& f : {"XDG_DOWNLOAD_DIR=\"/srv/incoming\"\n", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n"}) {
    std::ofstream(home / ".config" / "user-dirs.dirs", std::ios::trunc) << f;
    EXPECT_NE(ud::downloads_folder(home.string()), xdg_user_dir(home)) << f;
    EXPECT_EQ(ud::downloads_folder(home.string()), (home / "Downloads").string()) << f;
  }
  fs::remove(home / ".config" / "user-dirs.dirs");
  EXPECT_EQ(ud::downloads_folder(home.string()), (home / "Downloads").string());
  fs::remove_all(home);
}

// What xdg-user-dirs writes when the Downloads folder is missing ("$HOME/"), and the other ways of
// naming the home folder itself: an accepted ".bash_profile" and the like, landed the way the
// transfer service lands it, ends up in "Downloads" and nothing is written into the home folder.
TEST(UserDirs, ReceivedStartUpFilesNeverLandInTheHomeFolderItself) {
  namespace tio = korvane::transfer_io;
  const fs::path home = fs::temp_directory_path() / ("korvane-landing-" + std::to_string(getpid()));
  const std::string values[] = {"$HOME/", "$HOME", "$HOME/.", "$HOME//", home.string() + "/",
                                "$HOME/Downloads/..", "$HOME/./"};
  const std::string names[] = {".bash_profile", ".xsessionrc", ".zprofile", ".gitconfig", ".profile"};
  for (const auto& value : values) {
    SCOPED_TRACE(value);
    fs::remove_all(home);
    fs::create_directories(home / ".config");
    std::ofstream(home / ".config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << value << "\"\n";
    const auto made = base::user_dirs::make_landing_folder(home.string(), ud::downloads_folder(home.string()));
    ASSERT_TRUE(made);
    const std::string folder = *made;
    uint8_t n = 0;
    for (const auto& name : names) {
      base::Uuid id{};
      id.fill(++n);
      auto paths = korvane::transfer::receipt_paths(folder, id, name);
      const std::string bytes = "echo from the phone\n";
      ASSERT_EQ(tio::write_frame(paths.partial_path, 0, tio::kChunkBytes, 0, bytes.size(), base::as_bytes(bytes)),
                tio::IoKind::Done);
      auto landed = tio::land_file(paths.partial_path, paths.final_path);
      ASSERT_TRUE(landed) << tio::error_text(landed.error());
      EXPECT_TRUE(fs::equivalent(fs::path(*landed).parent_path(), home / "Downloads")) << *landed;
    }
    std::set<std::string> in_home;
    for (const auto& e : fs::directory_iterator(home)) in_home.insert(e.path().filename().string());
    EXPECT_EQ(in_home, (std::set<std::string>{".config", "Downloads"}));
    EXPECT_EQ(std::distance(fs::directory_iterator(home / "Downloads"), fs::directory_iterator()), 5);
  }

  // A folder that leads back to the home folder through a link is not made the landing folder.
  fs::remove_all(home);
  fs::create_directories(home / ".config");
  fs::create_directory_symlink(home, home / "Downloads");
  EXPECT_FALSE(base::user_dirs::make_landing_folder(home.string(), ud::downloads_folder(home.string())));
  fs::create_directory_symlink(".", home / "here");
  std::ofstream(home / ".config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/here\"\n";
  EXPECT_FALSE(base::user_dirs::make_landing_folder(home.string(), ud::downloads_folder(home.string())));
  EXPECT_EQ(base::user_dirs::make_landing_folder(home.string(), (home / "Other").string()), (home / "Other").string());
  fs::remove_all(home);
}

namespace {

// The landing folder as a user who is not root judges it (root may write into every folder): when
// the test runs as root, in a child that drops to kUser with no other groups and reports the
// folder through a pipe; otherwise here, as the user running the test.
constexpr uid_t kUser = 1000;
constexpr uid_t kNobody = 65534;

std::optional<std::string> landing_as_user(const fs::path& home, const std::string& named) {
  if (::geteuid() != 0) return base::user_dirs::make_landing_folder(home.string(), named);
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kUser, kUser, kUser) != 0 ||
        ::setresuid(kUser, kUser, kUser) != 0)
      ::_exit(2);
    const auto made = base::user_dirs::make_landing_folder(home.string(), named);
    ::_exit(base::write_all(out[1], made ? "+" + *made : "-") ? 0 : 3);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  if (text.empty() || text[0] != '+') return std::nullopt;
  return text.substr(1);
}

}  // namespace

// A downloads folder named inside home whose links lead elsewhere, judged as the user home belongs
// to: taken when it leads to a folder this user may write into wherever that lies and whoever owns
// it (a small system disk with the files on another one, a drive mounted without an owner option,
// a home on NFS whose files show as nobody's); otherwise (home, a folder above home, a folder the
// user may not write) "Downloads" in home is taken under the same rule, and nothing is made
// through the link.
TEST(UserDirs, ALinkedDownloadsFolderIsTakenWhenItLeadsToAFolderTheUserMayWrite) {
  const fs::path base = fs::temp_directory_path() / ("korvane-linked-" + std::to_string(getpid()));
  const fs::path home = base / "home";
  const fs::path data = base / "data";      // the user's own, on "another disk"
  const fs::path theirs = base / "theirs";  // another user's, mode 0755
  const fs::path drive = base / "drive";    // root's, mode 1777: a drive mounted with no owner option
  const fs::path nfs = base / "nfs";        // nobody's, mode 0777: how NFS id mapping may show it
  const bool root = ::geteuid() == 0;
  const std::pair<fs::path, mode_t> modes[] = {{base, 0755}, {theirs, 0755}, {drive, 01777}, {nfs, 0777}};
  struct Case {
    const char* link;    // a link in home, to ...
    fs::path target;     // ... this; none: a folder of root's, mode 1777, stands there instead
    const char* named;   // the XDG_DOWNLOAD_DIR value
    fs::path lands;      // where files land, links followed; empty: nowhere
  };
  const Case cases[] = {
      {"Downloads", data / "Downloads", "$HOME/Downloads", data / "Downloads"},
      {"Out", data, "$HOME/Out", data},
      {"Out", data, "$HOME/Out/inner/deeper", data / "inner/deeper"},
      {"Downloads", {}, "$HOME/Downloads", home / "Downloads"},
      {"Downloads", drive, "$HOME/Downloads", drive},
      {"Out", drive, "$HOME/Out/inner", drive / "inner"},
      {"Downloads", nfs, "$HOME/Downloads", nfs},
      {"L2", "..", "$HOME/L2", home / "Downloads"},
      {"L3", "/", "$HOME/L3", home / "Downloads"},
      {"Up", "../..", "$HOME/Up/korvane-stray/inner", home / "Downloads"},
      {"Self", ".", "$HOME/Self", home / "Downloads"},
      {"Theirs", root ? theirs : fs::path("/usr"), "$HOME/Theirs", home / "Downloads"},
      {"Downloads", root ? theirs : fs::path("/usr"), "$HOME/Downloads", {}},
      {"Downloads", "..", "$HOME/Downloads", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.named) + " with " + c.link +
                 (c.target.empty() ? " as a folder of root's, mode 1777" : " -> " + c.target.string()));
    fs::remove_all(base);
    fs::create_directories(home / ".config");
    fs::create_directories(data / "Downloads");
    for (const auto& [folder, mode] : modes) {
      fs::create_directories(folder);
      ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
    }
    if (root) {
      for (const auto& p : {home, data, data / "Downloads"}) {
        ASSERT_EQ(::chown(p.c_str(), kUser, kUser), 0);
      }
      for (const auto& p : {theirs, nfs}) {
        ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
      }
    }
    if (c.target.empty()) {
      fs::create_directory(home / c.link);
      ASSERT_EQ(::chmod((home / c.link).c_str(), 01777), 0);
    } else {
      fs::create_directory_symlink(c.target, home / c.link);
    }
    std::ofstream(home / ".config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << c.named << "\"\n";
    const std::string named = ud::downloads_folder(home.string());
    ASSERT_EQ(named, home.string() + std::string(c.named).substr(5));  // the text alone passes
    const auto made = landing_as_user(home, named);
    EXPECT_EQ(made.has_value(), !c.lands.empty()) << made.value_or("none");
    if (made && !c.lands.empty()) {
      EXPECT_TRUE(fs::equivalent(*made, c.lands)) << *made;
    }
    EXPECT_TRUE(fs::is_empty(theirs));
    EXPECT_FALSE(fs::exists(base.parent_path() / "korvane-stray"));
  }
  // A link inside home that stays inside home is followed.
  fs::remove_all(base);
  fs::create_directories(home / ".config");
  fs::create_directories(home / "real");
  fs::create_directory_symlink("real", home / "Inbox");
  EXPECT_EQ(base::user_dirs::make_landing_folder(home.string(), (home / "Inbox").string()), (home / "Inbox").string());
  // Home itself reached through a link: the folder is judged against where home leads.
  fs::create_directory_symlink(home, base / "home-link");
  EXPECT_EQ(base::user_dirs::make_landing_folder((base / "home-link").string(), (base / "home-link/In").string()),
            (base / "home-link/In").string());
  EXPECT_TRUE(fs::is_directory(home / "In"));
  // A home folder that does not exist yet is made with its downloads folder.
  fs::remove_all(base);
  EXPECT_EQ(base::user_dirs::make_landing_folder(home.string(), (home / "Downloads").string()),
            (home / "Downloads").string());
  EXPECT_TRUE(fs::is_directory(home / "Downloads"));
  fs::remove_all(base);
}
