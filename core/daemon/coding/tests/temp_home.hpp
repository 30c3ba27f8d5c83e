// A temporary home folder for the coding switch and shell hook tests, with a fake command line
// `korvane` whose "shell-init" prints a `claude` function for each shell.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <stdlib.h>
#include <sys/stat.h>

namespace korvane::daemon::testing {

class TempHome {
 public:
  TempHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvane-home-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    root_ = pattern;
  }
  ~TempHome() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return root_; }
  std::filesystem::path operator/(const std::string& rel) const { return root_ / rel; }

  void write(const std::string& rel, const std::string& content, mode_t mode = 0644) const {
    auto p = root_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    ::chmod(p.c_str(), mode);
  }
  std::optional<std::string> read(const std::string& rel) const { return read_path(root_ / rel); }
  static std::optional<std::string> read_path(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // An executable script at `rel` (folders made) with the given body after "#!/bin/sh".
  std::filesystem::path script(const std::string& rel, const std::string& body) const {
    write(rel, "#!/bin/sh\n" + body, 0755);
    return root_ / rel;
  }
  // The fake command line: "shell-init bash|zsh|fish" prints the shell's `claude` function.
  std::filesystem::path command_line(const std::string& rel = "bin/korvane") const {
    return script(rel,
                  "[ \"$1\" = shell-init ] || exit 2\n"
                  "case \"$2\" in\n"
                  "  bash|zsh) echo 'claude() { echo fake-claude; }' ;;\n"
                  "  fish) echo 'function claude; echo fake-claude; end' ;;\n"
                  "  *) exit 2 ;;\n"
                  "esac\n");
  }

 private:
  std::filesystem::path root_;
};

}  // namespace korvane::daemon::testing
