// A stub desktop UI for the tests of notification activation: a "korvane" script put first on
// PATH that appends its pid and its activation token (or "none") to a file.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace stub_ui {

namespace fs = std::filesystem;

// Installed on PATH (and XDG_ACTIVATION_TOKEN unset) for the object's lifetime.
class StubUi {
 public:
  StubUi() {
    dir_ = fs::temp_directory_path() / ("korvane-ui-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    out_ = dir_ / "runs";
    std::ofstream(dir_ / "korvane") << "#!/bin/sh\necho \"$$ ${XDG_ACTIVATION_TOKEN-none}\" >> " << out_.string()
                                    << "\n";
    fs::permissions(dir_ / "korvane", fs::perms::owner_all);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
    unsetenv("XDG_ACTIVATION_TOKEN");
  }
  ~StubUi() {
    setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(dir_);
  }
  // The recorded runs, once `n` have been written (or after 3 s).
  std::vector<std::pair<pid_t, std::string>> runs(size_t n) const {
    std::vector<std::pair<pid_t, std::string>> out;
    for (int i = 0; i < 150; ++i) {
      out.clear();
      std::ifstream in(out_);
      pid_t pid = 0;
      std::string token;
      while (in >> pid >> token) out.emplace_back(pid, token);
      if (out.size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return out;
  }

 private:
  fs::path dir_, out_;
  std::string old_path_;
};

}  // namespace stub_ui
