// State shared by the session's reactor and its plain threads, and the pty and thread helpers.
#pragma once

#include <korvane/cli/screen.hpp>
#include <korvane/coding-tools/arbiter.hpp>
#include <korvane/coding-tools/osc.hpp>
#include <korvane/coding-tools/ring.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvane::cli::host {

inline constexpr size_t kEarlyOutputLimit = 65536;
inline constexpr size_t kScreenPendingLimit = 8u << 20;

// What one start attempt's threads hand the reactor: notices and the child's status.
struct Attempt {
  std::mutex mu;
  std::deque<coding::OscNotice> notices;
  bool notices_closed = false;  // the output thread ended
  std::optional<int> exit_status;
  bool exit_sent = false;
  pid_t pid = -1;
};

struct Shared {
  explicit Shared(uint16_t rows, uint16_t cols, bool plain_prompts);
  ~Shared();

  // Session clock: whole milliseconds since the start, saturating.
  uint64_t now_ms() const;
  void wake();

  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  int wake_fd = -1;  // eventfd read by the reactor
  std::atomic<bool> output_notice{false};

  std::mutex early_mu;
  std::string early_output;

  std::mutex arbiter_mu;
  coding::InputArbiter arbiter;

  std::atomic<uint64_t> last_output_ms{0};

  std::mutex writer_mu;
  int pty_writer = -1;

  // The terminal state: ring and the output not yet parsed into the screen change together.
  std::mutex term_mu;
  coding::OutputRing ring{65536, 4194304};
  bool screen_failed = false;
  std::string screen_pending;
  std::condition_variable screen_cv;  // the feeder waits on term_mu for pending output
  bool feeder_stop = false;

  // The parsed screen; taken after term_mu when both are needed.
  std::mutex screen_mu;
  ScreenModel screen;

  std::thread feeder;
};

// Writes all bytes to the tool under the writer lock; nothing when no writer is set.
void write_pty(Shared& shared, std::string_view bytes);
// True when output came less than 1,000 ms ago.
bool output_recent(const Shared& shared);

// Parses pending output into the screen; call with term_mu held. Returns with screen_mu held by
// the lock given.
void take_screen(Shared& shared, std::unique_lock<std::mutex>& screen_lock);

struct Child {
  pid_t pid = -1;
  int master = -1;
};

// Opens a pty of the size and starts the program on its slave side in a new session.
std::optional<Child> spawn_on_pty(uint16_t rows, uint16_t cols, const std::string& program,
                                  const std::vector<std::string>& argv, const std::vector<std::string>& env);

// When the screen model falls more than kScreenPendingLimit bytes behind the output, the oldest
// unparsed output is replaced by the mode-setting sequences it held (cursor keys, keypad,
// bracketed paste, mouse, alternate screen, cursor visibility), so the output path never waits for
// the parser: the screen then shows the newest half of the limit exactly.
void skip_unparsed(std::string& pending);
std::string mode_sequences(std::string_view bytes);

void start_stdin_pump(std::shared_ptr<Shared> shared);
std::thread start_output_pump(std::shared_ptr<Shared> shared, std::shared_ptr<Attempt> attempt, int reader,
                              bool strip);
// Waits for the tool's end, reaping every other child that ends meanwhile (descendants of the tool
// reparented to the host).
void start_exit_watcher(std::shared_ptr<Shared> shared, std::shared_ptr<Attempt> attempt, pid_t pid);
void start_screen_feeder(const std::shared_ptr<Shared>& shared);

}  // namespace korvane::cli::host
