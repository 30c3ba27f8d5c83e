// One mirror window session: connecting to the daemon's mirror socket (after checking that the
// server runs under our own user id), the ticket handshake, the reader and writer threads, the
// window set-up through the window system, the event loop and the orderly end.
#pragma once

#include <korvane/mirror/channel.hpp>
#include <korvane/mirror/socket.hpp>
#include <korvane/mirror/text.hpp>
#include <korvane/mirror/video.hpp>
#include <korvane/mirror/window.hpp>

#include <base/result.hpp>

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace korvane::mirror {

inline constexpr std::string_view kServedByOtherUser = "the mirror socket is served by another user";
inline constexpr std::string_view kNotOpened = "the daemon did not open this window";

// Pushes the loop's wake event for the reader thread until the session closes it, so no push
// can reach the window system after it was released.
class WakeGuard {
 public:
  explicit WakeGuard(std::function<void()> push) : push_(std::move(push)) {}
  void wake() {
    std::lock_guard lock(mutex_);
    if (open_ && push_) push_();
  }
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }

 private:
  std::mutex mutex_;
  bool open_ = true;
  std::function<void()> push_;
};

// A Unix stream socket connected to path (close-on-exec) whose server runs under this process's
// real user id; else the error's text.
base::Result<int, std::string> connect_mirror_socket(const std::string& path);

// Sends the ticket and waits at most 5 s for the daemon's first message, which must be the
// screen information. Closes fd on failure.
base::Result<mirror_socket::ScreenInfo, std::string> ticket_handshake(int fd, const Ticket& ticket);

// The reader thread's body: reads and decodes messages, decodes video into the slot, hands the
// rest to the loop and wakes it. Closes fd when it ends.
void run_reader(int fd, std::shared_ptr<PictureSlot> slot, Channel<MirrorUiEvent>::Sender events,
                std::shared_ptr<WakeGuard> wake);
// The writer thread's body: encodes and writes requests until the channel's senders are gone or
// a write fails. Closes fd when it ends.
void run_writer(int fd, Channel<MirrorWindowRequest>::Receiver requests);

// The window system behind the window: SDL in the program, a stand-in in tests. Every call but
// wake() is made on the session's thread.
class WindowSystem {
 public:
  virtual ~WindowSystem() = default;
  // Starts the library and registers the wake event; the error's text on failure.
  virtual std::optional<std::string> init() = 0;
  // The size of display 0, none when it cannot be read.
  virtual std::optional<std::pair<uint32_t, uint32_t>> display_size() = 0;
  virtual base::Result<std::unique_ptr<Window>, std::string> create_window(const std::string& title, uint32_t w,
                                                                          uint32_t h) = 0;
  // Pushes one wake event; may be called from any thread.
  virtual void wake() = 0;
  virtual void start_text_input() = 0;
  // Releases the library.
  virtual void shutdown() = 0;
};

struct SessionOptions {
  bool report = false;
  std::optional<std::string> home;
  std::vector<std::string> font_paths = kUiFontPaths;
  std::function<void(const std::string&)> print;
  std::function<void(const std::string&)> open_folder;
};

// The session's end reason, or the text of why it could not start.
using SessionResult = std::variant<MirrorEndReason, std::string>;
SessionResult run_mirror_session(const std::string& path, const Ticket& ticket, WindowSystem& system,
                                 const SessionOptions& options);

}  // namespace korvane::mirror
