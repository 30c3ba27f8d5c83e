// Helpers shared by the store's tests: temporary directories, a fixed storage secret, running
// outside programs, and a keyed connection opened the way the store opens its own.
#pragma once

#include <korvane/storage/store.hpp>

#include <base/random.hpp>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace korvane::storage::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
  std::string db() const { return file(kDatabaseFileName); }

 private:
  std::string path_;
};

// A storage secret: bytes 0x00, 0x01, ..., 0x1f plus `salt` in every byte.
base::SecretBytes test_secret(uint8_t salt = 0);

struct CommandResult {
  int status = -1;  // exit status, or -1 when the program could not run
  std::string out;  // standard output
  std::string err;  // standard error
};
// Runs argv with `input` on standard input.
CommandResult run_command(const std::vector<std::string>& argv, const std::string& input = "");

// The path of a program named by an environment variable (set by the build), or "" when unset.
std::string program_from_env(const char* name);

// Opens a keyed connection to db_path with the store's flags, key and settings, without migrating.
Connection open_keyed(const std::string& db_path, const base::SecretBytes& secret);

// Holds the storage thread inside its hook until opened; counts the threads that entered.
class Gate {
 public:
  void hold() {
    std::unique_lock lock(m_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void wait_entered(int n = 1) {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return entered_ >= n; });
  }
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

}  // namespace korvane::storage::testing
