// The daemon's folders, its single-instance lock, private folders and the battery reader.
#pragma once

#include <base/result.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include <sys/types.h>

namespace korvane::daemon {

struct DaemonPaths {
  std::filesystem::path runtime_directory;  // XDG_RUNTIME_DIR as given
  std::filesystem::path data_directory;     // the data home joined with "korvane"
};

enum class DaemonPathsError : uint8_t { runtime_unavailable = 0, data_unavailable = 1 };
std::string_view error_text(DaemonPathsError e);

// Reads XDG_RUNTIME_DIR, XDG_DATA_HOME and HOME; only absolute values count. Creates nothing.
base::Result<DaemonPaths, DaemonPathsError> runtime_dirs();

enum class CoreOwnershipError : uint8_t {
  directory_rejected = 0,
  file_rejected = 1,
  already_owned = 2,
  setup_failed = 3,
};
std::string_view error_text(CoreOwnershipError e);

// The held lock: ".korvane-core.lock" in the data folder and the descriptor holding the flock.
class CoreLock {
 public:
  CoreLock(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  CoreLock(CoreLock&& o) noexcept : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)) {}
  CoreLock& operator=(CoreLock&&) = delete;
  ~CoreLock();  // unlocks and closes
  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_; }

 private:
  std::filesystem::path path_;
  int fd_;
};

// Creates the data folder when missing, checks that it is a real folder of `uid`, makes it 0700,
// opens the lock file (0600, never through a symbolic link, owned by `uid`) and takes an
// exclusive flock without waiting.
base::Result<CoreLock, CoreOwnershipError> core_lock(const std::filesystem::path& data_directory, uid_t uid);

// The storage start-up failure, "encrypted storage initialization failed".
struct PrivateDirError {
  friend bool operator==(const PrivateDirError&, const PrivateDirError&) = default;
};
inline constexpr std::string_view kPrivateDirErrorText = "encrypted storage initialization failed";
// Creates the folder and its missing parents, then makes it 0700.
base::Result<void, PrivateDirError> create_private_dir(const std::filesystem::path& directory);

struct BatteryState {
  uint8_t percent = 0;
  bool charging = false;
  friend bool operator==(const BatteryState&, const BatteryState&) = default;
};
// The first battery under <root>/sys/class/power_supply with a capacity of 0 to 100.
std::optional<BatteryState> read_battery(const std::filesystem::path& root = "/");

// What the sound and camera hosts run their tools with.
struct SystemRunner {
  std::filesystem::path runtime_directory;
  std::filesystem::path home;
};

}  // namespace korvane::daemon
