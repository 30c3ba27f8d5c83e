// The body of a session: one pass after another, the window's events, the reader's events and
// the newest picture are turned into requests to the daemon, window changes, notices,
// screenshots, the received-files panel and redraws, until something ends the session.
#pragma once

#include <korvane/mirror/channel.hpp>
#include <korvane/mirror/controls.hpp>
#include <korvane/mirror/draw.hpp>
#include <korvane/mirror/socket.hpp>
#include <korvane/mirror/window.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace korvane::mirror {

// Notices the loop shows.
namespace notice_text {
inline constexpr std::string_view view_only = "View only - control is off on the phone";
inline constexpr std::string_view locked = "Phone locked - unlock it on the phone";
inline constexpr std::string_view control_ended = "Control ended \u2014 view only";
inline constexpr std::string_view files_refused = "Those files cannot be sent";
inline constexpr std::string_view too_long = "That is too much to type \u2014 send it as a file";
}  // namespace notice_text

inline constexpr size_t kMaxDroppedFiles = 32;

struct LoopIo {
  Window& window;
  Channel<MirrorUiEvent>::Receiver& events;
  PictureSlot& slot;
  Channel<MirrorWindowRequest>::Sender& requests;
  const UiFont* font = nullptr;
  std::function<uint64_t()> now_ms;   // milliseconds since the session started
  std::function<uint64_t()> wall_ms;  // milliseconds since the Unix epoch
  bool report = false;                // print each new picture size
  std::function<void(const std::string&)> print;  // one line on standard error, without its line break
  std::optional<std::string> home;
  std::function<void(const std::string&)> open_folder;
};

class EventLoop {
 public:
  EventLoop(LoopIo io, const mirror_socket::ScreenInfo& screen);

  // One pass; the end reason once the session ended.
  std::optional<MirrorEndReason> run_pass();
  MirrorEndReason run();

  const MirrorWindowState& state() const { return state_; }
  const Controls& controls() const { return controls_; }
  const std::optional<Picture>& last_picture() const { return last_picture_; }
  // The received-files panel buttons of the last drawing.
  const std::vector<PanelButtonRect>& panel_buttons() const { return panel_; }

 private:
  void handle(const WindowEvent& event);
  void handle_ui(MirrorUiEvent event);
  void carry_out(const WindowAction& action);
  void append(Actions more);
  void send(MirrorWindowRequest request);
  void notice(std::string_view text);
  void mouse_down(const window_event::ButtonDown& e);
  void resized();
  void send_dropped();

  LoopIo io_;
  MirrorWindowState state_;
  Controls controls_;
  uint16_t pic_w_, pic_h_;
  std::optional<Picture> last_picture_;
  TextureCache cache_;
  std::vector<PanelButtonRect> panel_;
  std::vector<std::string> dropped_;
  Actions actions_;
  std::optional<MirrorEndReason> end_;
  bool redraw_ = true;
  std::optional<std::string> panel_text_;
};

}  // namespace korvane::mirror
