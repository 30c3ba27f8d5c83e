// The downloads folder, with xdg-user-dir as the oracle where both give a folder.
#include <korvane/daemon/user_dirs.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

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
      "XDG_DOWNLOAD_DIR=\"/srv/incoming\"\n",
      "# comment\nXDG_DOWNLOAD_DIR=\"$HOME/a\"\n",
  };
  for (const auto& f : files) {
    std::ofstream(home / ".config" / "user-dirs.dirs", std::ios::trunc) << f;
    EXPECT_EQ(ud::downloads_folder(home.string()), xdg_user_dir(home)) << f;
  }
  fs::remove(home / ".config" / "user-dirs.dirs");
  EXPECT_EQ(ud::downloads_folder(home.string()), (home / "Downloads").string());
  fs::remove_all(home);
}
