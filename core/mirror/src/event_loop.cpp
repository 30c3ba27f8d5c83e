/*
 * Drives one mirror window in repeated passes. Each pass waits for window input, queues the
 * resulting actions, applies messages from the session, carries out the queue, takes a waiting
 * picture and redraws if anything set `redraw_`. Requests leave through `io_.requests`, while
 * messages arrive through `io_.events` and pictures through `io_.slot`. The handlers share
 * `state_`, whose time is read once per pass, and `panel_`, the buttons of the last drawn frame,
 * against which clicks are tested.
 */
#include <korvane/mirror/event_loop.hpp>

#include <korvane/mirror/picture.hpp>

#include <algorithm>
#include <cmath>

namespace korvane::mirror {
namespace ms = mirror_socket;
namespace we = window_event;

namespace {

// Any value outside the signed 16-bit range, on either side, becomes 32767, and so does NaN: it
// fails both range comparisons, so only `v != v` catches it.
double coordinate(double v) { return (v < -32768.0 || v > 32767.0 || v != v) ? 32767.0 : v; }

std::optional<MouseButton> mouse_button(int sdl_button) {
  switch (sdl_button) {
    case 1: return MouseButton::left;
    case 2: return MouseButton::middle;
    case 3: return MouseButton::right;
    default: return std::nullopt;
  }
}

// Saturates instead of wrapping: 70000 becomes 65535, where a bare cast would give 4464.
uint16_t cap16(uint32_t v) { return static_cast<uint16_t>(std::min<uint32_t>(v, 65535)); }

}  // namespace

// Sizes below 2 are raised to 2 for both the controls and the remembered picture size. The 1 by 1
// area is a placeholder that the body replaces once the window size is known.
EventLoop::EventLoop(LoopIo io, const ms::ScreenInfo& screen)
    : io_(std::move(io)),
      controls_(1, 1, std::max<uint16_t>(screen.width, 2), std::max<uint16_t>(screen.height, 2), screen.control, false),
      pic_w_(std::max<uint16_t>(screen.width, 2)),
      pic_h_(std::max<uint16_t>(screen.height, 2)) {
  state_.phone_name = screen.label;
  state_.control = screen.control;
  auto [w, h] = io_.window.size();
  controls_.set_area(picture_area_width(w), h);
}

void EventLoop::send(MirrorWindowRequest request) { io_.requests.send(std::move(request)); }

// There is one notice slot, so a new text replaces the old one. The time stamp is what lets
// run_pass stop redrawing for it after 3000 ms.
void EventLoop::notice(std::string_view text) { state_.notice = Notice{std::string(text), state_.now_ms}; }

void EventLoop::append(Actions more) {
  for (auto& a : more) actions_.push_back(std::move(a));
}

void EventLoop::resized() {
  auto [w, h] = io_.window.size();
  controls_.set_area(picture_area_width(w), h);
  redraw_ = true;
}

// Tries the panel first, then the toolbar, then the picture; the first hit consumes the click, so
// it never reaches the phone through the panel. Panel rectangles include their left and top edges
// but not the right and bottom ones, so touching buttons cannot both match.
void EventLoop::mouse_down(const we::ButtonDown& e) {
  for (const auto& b : panel_) {
    if (e.x >= b.x && e.x < b.x + b.w && e.y >= b.y && e.y < b.y + b.h) {
      // The result may hold no action, for example when the file is no longer in a state that fits
      // the button; the click is still consumed.
      auto action = state_.received.press(b.code, state_.now_ms);
      if (auto* accept = std::get_if<IncomingFiles::AcceptFile>(&action)) {
        send(ms::AcceptFileRequest{accept->id});
      } else if (auto* open = std::get_if<IncomingFiles::OpenFolder>(&action)) {
        if (io_.open_folder) io_.open_folder(open->folder);
      }
      redraw_ = true;
      return;
    }
  }
  auto [w, h] = io_.window.size();
  uint8_t hit = toolbar_hit_test(w, h, e.x, e.y);
  if (hit != kNoButton) {
    auto press = toolbar_press(hit, e.button == 3, state_.control, state_.locked);
    if (auto* actions = std::get_if<Actions>(&press)) {
      append(std::move(*actions));
    } else {
      notice(std::get<ToolbarRefusal>(press) == ToolbarRefusal::no_control ? notice_text::view_only
                                                                            : notice_text::locked);
    }
    redraw_ = true;
    return;
  }
  if (auto button = mouse_button(e.button)) {
    append(controls_.handle(ButtonDown{*button, e.x, e.y}, state_.now_ms));
  }
}

void EventLoop::handle(const WindowEvent& event) {
  uint64_t now = state_.now_ms;
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, we::Quit>) {
          end_ = end_reason::window_closed;
        } else if constexpr (std::is_same_v<T, we::Exposed> || std::is_same_v<T, we::Wake>) {
          redraw_ = true;
        } else if constexpr (std::is_same_v<T, we::Resized>) {
          resized();
        } else if constexpr (std::is_same_v<T, we::MouseLeft>) {
          // Only a highlight that has to go away is worth a new frame.
          if (state_.hovered != kNoButton) redraw_ = true;
          state_.hovered = kNoButton;
        } else if constexpr (std::is_same_v<T, we::FocusLost>) {
          append(controls_.handle(FocusLost{}, now));
        } else if constexpr (std::is_same_v<T, we::Key>) {
          if (e.scancode) append(controls_.handle(KeyInput{*e.scancode, io_.window.modifiers(), e.pressed}, now));
        } else if constexpr (std::is_same_v<T, we::Text>) {
          append(controls_.handle(TextInput{e.text}, now));
        } else if constexpr (std::is_same_v<T, we::Motion>) {
          double x = coordinate(e.x), y = coordinate(e.y);
          auto [w, h] = io_.window.size();
          uint8_t hovered = toolbar_hit_test(w, h, x, y);
          if (hovered != state_.hovered) redraw_ = true;
          state_.hovered = hovered;
          append(controls_.handle(Motion{x, y}, now));
        } else if constexpr (std::is_same_v<T, we::ButtonDown>) {
          mouse_down(we::ButtonDown{e.button, coordinate(e.x), coordinate(e.y)});
        } else if constexpr (std::is_same_v<T, we::ButtonUp>) {
          // Releases skip the panel and toolbar tests, so a drag that began on the picture is
          // still ended when the button comes up over the toolbar.
          if (auto button = mouse_button(e.button)) {
            append(controls_.handle(ButtonUp{*button, coordinate(e.x), coordinate(e.y)}, now));
          }
        } else if constexpr (std::is_same_v<T, we::Wheel>) {
          uint8_t mods = io_.window.modifiers();
          // Ctrl is tested before Shift, so holding both pinches. Shift moves the vertical amount
          // to the horizontal axis and drops the event's own horizontal amount.
          if (mods & input_wire::modifier::ctrl) {
            append(controls_.pinch(e.vertical, now));
          } else if (mods & input_wire::modifier::shift) {
            append(controls_.handle(Wheel{e.vertical, 0}, now));
          } else {
            append(controls_.handle(Wheel{e.horizontal, e.vertical}, now));
          }
        } else if constexpr (std::is_same_v<T, we::Dropped>) {
          // Paths come one per event; collecting them lets send_dropped put all those of a pass
          // into one request.
          dropped_.push_back(e.path);
        }
      },
      event);
}

void EventLoop::send_dropped() {
  if (dropped_.empty()) return;
  if (dropped_.size() > kMaxDroppedFiles) {
    dropped_.resize(kMaxDroppedFiles);
    notice("Only the first " + std::to_string(kMaxDroppedFiles) + " files are sent");
  }
  ms::SendFilesRequest request{std::move(dropped_)};
  // The move leaves the vector in an unspecified state; clearing it makes it empty for the next
  // drop.
  dropped_.clear();
  // A list the socket cannot carry is not queued; the user hears of it at once.
  if (!encode_mirror_message(request)) {
    notice(notice_text::files_refused);
  } else {
    send(std::move(request));
  }
  redraw_ = true;
}

void EventLoop::handle_ui(MirrorUiEvent event) {
  if (auto* s = std::get_if<ms::State>(&event)) {
    state_.locked = s->locked;
    // Changing the flags can itself produce actions. They are queued here and still run in this
    // pass, because run_pass carries out the queue after the messages.
    append(controls_.set_flags(state_.control, state_.locked));
    redraw_ = true;
  } else if (std::holds_alternative<ms::ControlEnded>(event)) {
    state_.control = false;
    append(controls_.set_flags(false, state_.locked));
    notice(notice_text::control_ended);
    redraw_ = true;
  } else if (auto* e = std::get_if<ms::Ended>(&event)) {
    // Only records the reason. The pass runs to its end, including any redraw, before run_pass
    // returns it, and a later reason in the same pass overwrites it.
    end_ = e->reason;
  } else if (auto* r = std::get_if<ms::SendFilesResult>(&event)) {
    if (r->refused) {
      notice(notice_text::files_refused);
    } else {
      notice("Sending " + std::to_string(r->count) + " file(s) to the phone");
    }
    redraw_ = true;
  } else if (auto* t = std::get_if<ms::Transfer>(&event)) {
    state_.received.apply(*t, state_.now_ms);
    redraw_ = true;
  } else if (std::holds_alternative<UiDisconnected>(event)) {
    end_ = end_reason::connection_lost;
  }
}

// Runs while run_pass iterates over `actions_`, so nothing here may append to that queue: growing
// it would invalidate the loop's iterators. This is why paste sends its records directly.
void EventLoop::carry_out(const WindowAction& action) {
  if (auto* input = std::get_if<SendInput>(&action)) {
    send(ms::InputRequest{input->record});
  } else if (std::holds_alternative<PasteClipboard>(action)) {
    auto records = controls_.paste(io_.window.clipboard_text());
    if (!records) {
      notice(notice_text::too_long);
    } else {
      for (const auto& r : *records) {
        if (auto* input = std::get_if<SendInput>(&r)) send(ms::InputRequest{input->record});
      }
    }
  } else if (std::holds_alternative<TakeScreenshot>(action)) {
    notice(take_screenshot(last_picture_, state_.phone_name, io_.home ? io_.home->c_str() : nullptr,
                           io_.wall_ms ? io_.wall_ms() : 0));
  } else if (std::holds_alternative<ToggleFullscreen>(action)) {
    state_.fullscreen = !state_.fullscreen;
    io_.window.set_fullscreen(state_.fullscreen);
  } else if (std::holds_alternative<ToggleOnTop>(action)) {
    state_.on_top = !state_.on_top;
    io_.window.set_on_top(state_.on_top);
  } else if (std::holds_alternative<ToggleHelp>(action)) {
    state_.help = !state_.help;
  }
  redraw_ = true;
}

std::optional<MirrorEndReason> EventLoop::run_pass() {
  std::vector<WindowEvent> events;
  // The timeout bounds how long ticks, session messages and pictures wait when no window event
  // comes: 10 ms while the pointer is held down, 100 ms otherwise. A wake event ends the wait
  // early.
  if (auto first = io_.window.wait_event(controls_.pointer_down() ? 10 : 100)) {
    events.push_back(std::move(*first));
    while (auto more = io_.window.poll_event()) events.push_back(std::move(*more));
  }
  // Read after the wait, so that events are stamped with the time they are handled and not the
  // time the wait began.
  state_.now_ms = io_.now_ms();
  for (const auto& e : events) handle(e);
  append(controls_.handle(Tick{}, state_.now_ms));
  send_dropped();
  while (auto ui = io_.events.try_recv()) handle_ui(std::move(*ui));
  for (const auto& action : actions_) carry_out(action);
  actions_.clear();

  if (auto picture = io_.slot.take()) {
    uint16_t w = cap16(picture->width), h = cap16(picture->height);
    // Compares with the capped size, which starts as the announced screen size, so a first picture
    // of that size leaves the window alone.
    if (w != pic_w_ || h != pic_h_) {
      pic_w_ = w;
      pic_h_ = h;
      for (const auto& r : controls_.set_picture_size(w, h)) {
        // The queue has already been emptied for this pass; sending directly avoids holding these
        // records back until the next one.
        if (auto* input = std::get_if<SendInput>(&r)) send(ms::InputRequest{input->record});
      }
      fit_window_to_picture(io_.window, state_.fullscreen, w, h);
      // Fitting may have changed the window, so the size is read again before the picture area is
      // set.
      auto [ww, wh] = io_.window.size();
      controls_.set_area(picture_area_width(ww), wh);
    }
    // Must run before `last_picture_` is replaced, since it reports only the first picture and
    // changes of size.
    if (io_.report && io_.print &&
        (!last_picture_ || last_picture_->width != picture->width || last_picture_->height != picture->height)) {
      io_.print("korvane-mirror: picture " + std::to_string(picture->width) + "x" + std::to_string(picture->height));
    }
    last_picture_ = std::move(picture);
    redraw_ = true;
  }

  // Built on every pass because the panel can change through time alone, as when a finished file
  // expires. Comparing optionals also catches the panel appearing or vanishing.
  std::optional<std::string> panel_text;
  if (auto current = state_.received.current(state_.now_ms)) {
    auto content = panel_content(state_.received.entries()[current->index], state_.phone_name, current->waiting);
    std::string joined;
    for (const auto& line : content.lines) joined += line + "\n";
    panel_text = std::move(joined);
  }
  if (panel_text != panel_text_) redraw_ = true;
  panel_text_ = std::move(panel_text);

  if (redraw_) {
    io_.window.set_title(window_title(state_));
    panel_ = draw_mirror_frame(io_.window, state_, last_picture_, cache_, io_.font);
  }
  // Keeps frames coming while a notice is young. The value set just before the 3000 ms are up
  // causes one more frame after them. The first test keeps the unsigned subtraction from wrapping
  // if the stamp lies ahead of the clock.
  redraw_ = state_.notice && (state_.notice->shown_ms > state_.now_ms || state_.now_ms - state_.notice->shown_ms < 3000);
  return end_;
}

MirrorEndReason EventLoop::run() {
  while (true) {
    if (auto end = run_pass()) return *end;
  }
}

}  // namespace korvane::mirror
