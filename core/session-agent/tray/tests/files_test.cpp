// The tray's files: the hidden setting in app-prefs.json, tray-status, the Downloads folder rule,
// the icon files in their private folder, file URIs, and the launch of the desktop UI.
#include <korvane/session_agent/tray/tray.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace korvane::session_agent::tray;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
mode_t mode(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// A fresh folder standing for HOME, with XDG_CONFIG_HOME unset.
struct Home {
  fs::path dir;
  explicit Home(const std::string& name) {
    dir = fs::temp_directory_path() / ("tray-files-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    ::setenv("HOME", dir.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  ~Home() { fs::remove_all(dir); }
  fs::path prefs() const { return dir / ".config/korvane/app-prefs.json"; }
};

TEST(TrayFiles, HiddenSettingIsReadAndSavedKeepingOtherMembers) {
  struct Case {
    std::optional<std::string> before;
    bool hidden;
    std::string after;
  };
  const Case cases[] = {
      {R"({"app.theme": "dark"})", false, R"({"app.theme":"dark","app.tray.hidden":"on"})"},
      {R"({"app.tray.hidden": true, "a": [1, {"b": null}]})", false, R"({"a":[1,{"b":null}],"app.tray.hidden":"on"})"},
      {" {\"app.tray.hidden\":\"on\"}\r\n", true, R"({"app.tray.hidden":"on"})"},
      {R"({"app.tray.hidden": "On"})", false, R"({"app.tray.hidden":"on"})"},
      {"not json", false, R"({"app.tray.hidden":"on"})"},
      {"[1]", false, R"({"app.tray.hidden":"on"})"},
      {std::nullopt, false, R"({"app.tray.hidden":"on"})"},
  };
  for (const auto& c : cases) {
    Home h("prefs");
    if (c.before) put(h.prefs(), *c.before);
    EXPECT_EQ(read_tray_hidden(), c.hidden) << c.before.value_or("(none)");
    std::vector<std::string> printed;
    save_tray_hidden([&](std::string_view l) { printed.emplace_back(l); });
    EXPECT_TRUE(printed.empty());
    EXPECT_EQ(slurp(h.prefs()), c.after) << c.before.value_or("(none)");
    EXPECT_FALSE(fs::exists(h.dir / ".config/korvane/app-prefs.json.next"));
    EXPECT_TRUE(read_tray_hidden());
  }
  {
    // A relative XDG_CONFIG_HOME is ignored; an absolute one is used.
    Home h("prefs-xdg");
    ::setenv("XDG_CONFIG_HOME", "relative", 1);
    EXPECT_EQ(app_prefs_path(), h.prefs());
    ::setenv("XDG_CONFIG_HOME", (h.dir / "cfg").c_str(), 1);
    EXPECT_EQ(app_prefs_path(), h.dir / "cfg/korvane/app-prefs.json");
    // A folder that cannot be made: the old state stays and the failure is reported.
    put(h.dir / "cfg", "a file where the folder should be");
    std::vector<std::string> printed;
    save_tray_hidden([&](std::string_view l) { printed.emplace_back(l); });
    EXPECT_EQ(printed, std::vector<std::string>{"the icon's setting could not be saved"});
    ::unsetenv("HOME");
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(app_prefs_path(), std::nullopt);
    EXPECT_FALSE(read_tray_hidden());
  }
}

TEST(TrayFiles, StatusAndIconsLiveInPrivateFolders) {
  Home h("status");
  fs::path rt = h.dir / "rt";
  fs::create_directories(rt);
  ::chmod(rt.c_str(), 0700);
  write_tray_status(rt, TrayStatus::shown);
  write_tray_status(rt, TrayStatus::no_host);
  write_tray_status(rt, TrayStatus::hidden);
  EXPECT_EQ(slurp(rt / "korvane/tray-status"), "hidden");
  EXPECT_EQ(mode(rt / "korvane"), 0700u) << "the daemon accepts only a private folder";

  auto icons = write_icons(rt);
  ASSERT_TRUE(icons);
  EXPECT_EQ(*icons, rt / "korvane/tray-icons");
  EXPECT_EQ(mode(*icons), 0700u);
  for (const char* name : {"korvane-tray-symbolic.svg", "korvane-tray-waiting-symbolic.svg"}) {
    std::string svg = slurp(*icons / name);
    EXPECT_TRUE(svg.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\" viewBox=\"0 0 200 200\">"));
    EXPECT_TRUE(svg.ends_with("</svg>\n"));
    EXPECT_FALSE(fs::exists(*icons / (std::string(name) + ".next")));
  }
  // Plain paths only: masks, clip paths and filters are drawn differently by the panels' renderers.
  const std::string waiting = slurp(*icons / "korvane-tray-waiting-symbolic.svg");
  for (const char* part : {"mask", "clip", "filter"}) EXPECT_EQ(waiting.find(part), std::string::npos) << part;

  // A "korvane" folder that others may read is not ours to use: nothing is written into it and
  // it is left as it is (the daemon refuses it too).
  fs::path open_rt = h.dir / "open-rt";
  fs::create_directories(open_rt / "korvane");
  ::chmod((open_rt / "korvane").c_str(), 0755);
  write_tray_status(open_rt, TrayStatus::shown);
  EXPECT_FALSE(fs::exists(open_rt / "korvane/tray-status"));
  EXPECT_EQ(write_icons(open_rt), std::nullopt);
  EXPECT_EQ(mode(open_rt / "korvane"), 0755u);
  // An unwritable runtime folder: no icons, nothing thrown.
  EXPECT_EQ(write_icons("/proc/no-such-runtime"), std::nullopt);
}

TEST(TrayFiles, DownloadsFolderRule) {
  struct Case {
    std::optional<std::string> dirs;
    std::string expected;  // relative to HOME
  };
  const Case cases[] = {
      {std::nullopt, "Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", "Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/T\u00e9l\u00e9chargements\"\n", "T\u00e9l\u00e9chargements"},
      {"  XDG_DOWNLOAD_DIR=\"$HOME/in/side\"\r\n", "in/side"},
      {"#XDG_DOWNLOAD_DIR=\"$HOME/commented\"\n", "Downloads"},
      {"XDG_DOWNLOAD_DIR=\"/srv/downloads\"\n", "Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", "Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", "Downloads"},  // what xdg-user-dirs writes without a Downloads folder
      {"XDG_DOWNLOAD_DIR=\"$HOME/.\"\n", "Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/../elsewhere\"\n", "Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/a/../../elsewhere\"\n", "Downloads"},
      {"XDG_DOWNLOAD_DIR=\"/srv/x\"\nXDG_DOWNLOAD_DIR=\"$HOME/second\"\n", "Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\xff\"\n", "Downloads"},
  };
  for (const auto& c : cases) {
    Home h("downloads");
    if (c.dirs) put(h.dir / ".config/user-dirs.dirs", *c.dirs);
    auto got = downloads_dir();
    ASSERT_TRUE(got) << c.dirs.value_or("(none)");
    EXPECT_EQ(*got, h.dir / c.expected) << c.dirs.value_or("(none)");
    EXPECT_TRUE(fs::is_directory(*got));
  }
  {
    // A named folder whose link leads above home: the tray offers "Downloads" in home instead.
    Home h("downloads-linked");
    fs::create_directory_symlink("/", h.dir / "Root");
    put(h.dir / ".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Root\"\n");
    EXPECT_EQ(downloads_dir(), h.dir / "Downloads");
  }
  {
    Home h("downloads-none");
    ::unsetenv("HOME");
    EXPECT_EQ(downloads_dir(), std::nullopt);
    ::setenv("HOME", "relative", 1);
    EXPECT_EQ(downloads_dir(), std::nullopt);
    // A home folder whose name is not UTF-8 cannot be sent to the daemon as a destination.
    fs::path odd = h.dir / "h\xff";
    fs::create_directories(odd);
    ::setenv("HOME", odd.c_str(), 1);
    EXPECT_EQ(downloads_dir(), std::nullopt);
    // A Downloads folder that cannot be made.
    put(h.dir / "h2/Downloads", "file");
    ::setenv("HOME", (h.dir / "h2").c_str(), 1);
    EXPECT_EQ(downloads_dir(), std::nullopt);
  }
}

TEST(TrayFiles, FileUrisToLocalPaths) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"file:///home/u/My%20Report.pdf", "/home/u/My Report.pdf"},
      {"file:///tmp/a+b%2Fc%2f", "/tmp/a+b/c/"},
      {"file:///tmp/%FF", "/tmp/\xff"},
      {"file:///tmp/100%", "/tmp/100%"},
      {"file:///tmp/%4", "/tmp/%4"},
      {"file:///tmp/a%zz", std::nullopt},
      {"file:///tmp/%4g0", std::nullopt},
      {"file://localhost/tmp/x", std::nullopt},
      {"file://", std::nullopt},
      {"FILE:///tmp/x", std::nullopt},
      {"https://example.org/x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [uri, path] : cases) EXPECT_EQ(file_uri_to_path(uri), path) << uri;
}

TEST(TrayFiles, OpenAppStartsTheCommandLineWithThePage) {
  Home h("open");
  fs::path log = h.dir / "argv.log";
  fs::path stub = h.dir / ".local/libexec/korvane/korvane";
  put(stub, "#!/bin/sh\nline=$(printf '%s|' \"$#\" \"$@\")\necho \"$line\" >> '" + log.string() + "'\n");
  ::chmod(stub.c_str(), 0755);
  open_app(korvane::tray::TrayPage::home);
  open_app(korvane::tray::TrayPage::settings);
  open_app(korvane::tray::TrayPage::files);
  std::string got;
  for (int i = 0; i < 200; ++i) {
    got = slurp(log);
    if (std::count(got.begin(), got.end(), '\n') == 3) break;
    std::this_thread::sleep_for(20ms);
  }
  std::vector<std::string> lines;
  std::istringstream in(got);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"0|", "1|--page=files|", "1|--page=settings|"}));

  // No program anywhere: nothing happens and nothing is printed.
  fs::remove(stub);
  ::setenv("PATH", "/nonexistent", 1);
  open_app(korvane::tray::TrayPage::home);
}

}  // namespace
