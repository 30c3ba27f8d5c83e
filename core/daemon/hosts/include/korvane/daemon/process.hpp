// Child processes of the desktop hosts: started from an absolute path with an exact environment,
// each the leader of a process group of its own, held through a pidfd so that a kill can never
// hit a reused process id. A child is owned by one Child object; whoever holds it alone signals
// and reaps it. Dropping a Child that was not reaped kills and reaps it.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace korvane::daemon::process {

// The first regular file named `program` in the folders, in order.
std::optional<std::string> find_tool(const std::vector<std::string>& folders, const std::string& program);

enum class Stream : unsigned char { null, pipe };

struct Spawn {
  std::string path;                   // absolute
  std::vector<std::string> args;      // without the program name
  std::vector<std::string> env;       // "NAME=value", exactly these
  Stream stdin_mode = Stream::null;
  Stream stdout_mode = Stream::null;
};

class Child {
 public:
  Child() = default;
  Child(Child&& o) noexcept { *this = std::move(o); }
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { kill_and_reap(); }

  // None when the program could not be started.
  static std::optional<Child> start(const Spawn& spawn);

  bool running() const { return pidfd_ >= 0; }
  int pid() const { return pid_; }
  // The pipe ends, owned by the child object until taken (-1 when none).
  int take_stdin() { return std::exchange(stdin_, -1); }
  int take_stdout() { return std::exchange(stdout_, -1); }

  // Waits (blocking) for the exit; the exit status, or none when it was killed by a signal.
  std::optional<int> wait();
  // Waits without blocking a thread.
  asio::awaitable<std::optional<int>> async_wait(asio::any_io_executor ex);
  // The exit status once it ended, else none without waiting.
  std::optional<std::optional<int>> try_wait();
  // The exit status if it ends within `limit` (woken by its exit, not by polling), else none.
  std::optional<std::optional<int>> wait_for(std::chrono::milliseconds limit);
  // SIGKILL to the child's process group and, through the pidfd, to the child, then the reap;
  // nothing when already reaped. What the child started and left in its group ends with it.
  void kill_and_reap();

 private:
  // Whether the child is held and not reaped yet, asked without reaping it.
  bool unreaped() const;
  std::optional<int> reap(int options, bool* done);
  int pid_ = -1;
  int pidfd_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

// Runs to completion with standard output collected (at most `limit` bytes kept; `overflow` set
// when there was more). With a time limit, a child still running or still holding its output
// open through what it started when the limit is spent is killed with its whole process group
// and reaped (`timed_out` set, no status). None when it could not be started.
inline constexpr size_t kOutputLimit = 1 << 24;
struct Output {
  std::optional<int> status;  // none: killed by a signal
  std::string out;
  bool overflow = false;
  bool timed_out = false;
};
std::optional<Output> run(const Spawn& spawn, size_t limit = kOutputLimit,
                          std::optional<std::chrono::milliseconds> time_limit = std::nullopt);
// The same without blocking a thread; the child is killed when the awaiting is abandoned.
asio::awaitable<std::optional<Output>> async_run(asio::any_io_executor ex, Spawn spawn, size_t limit);

}  // namespace korvane::daemon::process
