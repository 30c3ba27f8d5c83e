/*
 * Turns mouse, wheel, key, text and focus input into lists of actions: input records for the phone
 * and commands for the window, such as a screenshot or full screen. handle() updates the shared
 * press state (pointer down, pending move, held keys) and ends with timing(), which sends delayed
 * moves and holds from that state. A change of picture size or flags can drop the press state,
 * with a Reset record if something was pressed and control remains. Typed and pasted text both
 * pass through split_paste_text().
 */
#include <korvane/mirror/controls.hpp>

#include <base/text.hpp>

#include <algorithm>
#include <cmath>

namespace korvane::mirror {
namespace iw = input_wire;

namespace {

// HID keyboard usages the controls look at.
namespace usage {
inline constexpr uint16_t b = 5, h = 11, m = 16, n = 17, o = 18, p = 19, s = 22, t = 23, v = 25;
inline constexpr uint16_t f1 = 58, f11 = 68, up = 82, down = 81;
inline constexpr uint16_t first_modifier = 224, last_modifier = 231;
}  // namespace usage

SendInput record(iw::InputRecord r) { return SendInput{std::move(r)}; }

// One wheel step counts as 120, so half a step gives 60, and 300 steps (36000) are limited to
// 30000, which fits the 16-bit field. Not-a-number passes through clamp unchanged and has no
// integer value, so it is caught before the cast.
int16_t wheel_amount(double steps) {
  double v = std::round(steps * 120.0);
  if (!(v == v)) return 0;  // not a number
  return static_cast<int16_t>(std::clamp(v, -30000.0, 30000.0));
}

}  // namespace

// Cuts between whole code points, so no piece ends inside a character. With a limit of 5 bytes,
// three 2-byte characters would give pieces of 4 and 2 bytes. Empty or fully filtered text gives
// no pieces.
std::vector<std::string> split_paste_text(std::string_view text) {
  std::vector<std::string> pieces;
  std::string current;
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp;
    size_t n = base::utf8_decode_lossy(text, pos, cp);
    std::string_view bytes = text.substr(pos, n);
    pos += n;
    // The decoder reports bad bytes as U+FFFD, so the source bytes are compared to keep a
    // replacement character that was really in the text.
    if (cp == 0xFFFD && bytes != "\xEF\xBF\xBD") continue;  // an ill-formed sequence
    if (!iw::text_char_allowed(cp)) continue;
    if (current.size() + bytes.size() > iw::kMaxTextBytes) {
      pieces.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is emptied before the next piece
      // starts.
      current.clear();
    }
    current.append(bytes);
  }
  if (!current.empty()) pieces.push_back(std::move(current));
  return pieces;
}

// Maps a window position to 0..65535 on each axis of the centred, scaled picture. For a 500x1000
// picture in a 1000x1000 area the scale is 1 and the left bar is 250 wide, so x = 500 gives 32768.
// A point in a bar, such as x = 100, is clamped to the edge (0) and has on_picture false. None
// when the picture or the area is empty.
std::optional<PicturePoint> picture_point(double area_w, double area_h, uint16_t pic_w, uint16_t pic_h, double x,
                                          double y) {
  if (pic_w == 0 || pic_h == 0 || area_w <= 0 || area_h <= 0) return std::nullopt;
  double s = std::min(area_w / pic_w, area_h / pic_h);
  double dw = pic_w * s, dh = pic_h * s;
  double ox = (area_w - dw) / 2, oy = (area_h - dh) / 2;
  auto axis = [](double rel) { return static_cast<uint16_t>(std::lround(std::clamp(rel, 0.0, 1.0) * 65535.0)); };
  PicturePoint p;
  p.x = axis((x - ox) / dw);
  p.y = axis((y - oy) / dh);
  p.on_picture = x >= ox && x <= ox + dw && y >= oy && y <= oy + dh;
  return p;
}

Controls::Controls(uint32_t area_w, uint32_t area_h, uint16_t pic_w, uint16_t pic_h, bool control, bool locked)
    : area_w_(area_w), area_h_(area_h), pic_w_(pic_w), pic_h_(pic_h), control_(control), locked_(locked) {}

std::optional<PicturePoint> Controls::point(double x, double y) const {
  return picture_point(area_w_, area_h_, pic_w_, pic_h_, x, y);
}

// Forgets the press without telling the phone. Callers that send a Reset must read pointer_down_
// and held_ before this call.
void Controls::clear_press() {
  pointer_down_ = false;
  pending_move_.reset();
  held_.clear();
}

// Sends the latest pending move once 8 ms have passed since the last one, or a Hold after 100 ms
// without a pointer record. After a press at 1000, a motion at 1003 waits until a call at 1008 or
// later; with no further motion a Hold is due from 1108.
void Controls::timing(uint64_t now, Actions& out) {
  if (!pointer_down_ || !active()) return;
  if (pending_move_ && now >= last_move_ms_ + 8) {
    out.push_back(record(iw::Pointer{iw::pointer_action::move, 0, pending_move_->x, pending_move_->y, pic_w_, pic_h_}));
    pending_move_.reset();
    last_pointer_ms_ = last_move_ms_ = now;
  } else if (now >= last_pointer_ms_ + 100) {
    out.push_back(record(iw::Hold{}));
    last_pointer_ms_ = now;
  }
}

void Controls::text(std::string_view typed, Actions& out) {
  for (auto& piece : split_paste_text(typed)) out.push_back(record(iw::Text{std::move(piece)}));
}

void Controls::key(const KeyInput& k, Actions& out) {
  uint16_t code = k.scancode;
  if (code >= usage::first_modifier && code <= usage::last_modifier) return;
  bool ctrl = k.modifiers & iw::modifier::ctrl, shift = k.modifiers & iw::modifier::shift;
  bool alt = k.modifiers & iw::modifier::alt, meta = k.modifiers & iw::modifier::meta;
  if (!k.pressed) {
    // Only a key whose press was sent gets a release record, so shortcuts handled here leave no
    // stray release.
    if (active() && held_.erase(code) > 0) out.push_back(record(iw::Key{1, code, k.modifiers}));
    return;
  }
  // The window system also reports the character of a key pressed with Ctrl, Alt or Meta as
  // typed text; such a press is a shortcut or a key record, never text for the phone.
  suppress_text_ = ctrl || alt || meta;
  // The shortcuts from here to Alt+T change only the window, so they come before the active()
  // check and work without control of the phone.
  if (code == usage::s && ctrl && shift && !alt) {
    out.push_back(TakeScreenshot{});
    return;
  }
  if (code == usage::f1) {
    out.push_back(ToggleHelp{});
    return;
  }
  if (code == usage::f11) {
    out.push_back(ToggleFullscreen{});
    return;
  }
  if (code == usage::t && alt && !ctrl) {
    out.push_back(ToggleOnTop{});
    return;
  }
  if (!active()) return;
  if (alt && !ctrl) {
    std::optional<uint8_t> button;
    switch (code) {
      case usage::b: button = iw::phone_button::back; break;
      case usage::h: button = iw::phone_button::home; break;
      case usage::s: button = iw::phone_button::recent_apps; break;
      case usage::n: button = shift ? iw::phone_button::quick_settings : iw::phone_button::notifications; break;
      case usage::o: button = iw::phone_button::power_menu; break;
      case usage::p: button = iw::phone_button::lock; break;
      case usage::up: button = iw::phone_button::volume_up; break;
      case usage::down: button = iw::phone_button::volume_down; break;
      case usage::m: button = iw::phone_button::mute; break;
      default: break;
    }
    if (button) out.push_back(record(iw::PhoneButton{*button}));
    // Alt combinations without a phone button end here too and are not forwarded as keys.
    return;
  }
  if (code == usage::v && ctrl && !shift && !alt) {
    out.push_back(PasteClipboard{});
    return;
  }
  // Keys in these ranges, which include the function keys and arrows used above, go out as key
  // records. Other keys do so only with Ctrl or Meta; without them their character arrives as
  // TextInput, and a key record too would enter it twice.
  bool special = (code >= 40 && code <= 43) || (code >= 58 && code <= 69) || (code >= 73 && code <= 82);
  if (special || ctrl || meta) {
    held_.insert(code);
    out.push_back(record(iw::Key{0, code, k.modifiers}));
  }
}

Actions Controls::handle(const ControlInput& input, uint64_t now) {
  Actions out;
  if (auto* d = std::get_if<ButtonDown>(&input)) {
    last_x_ = d->x;
    last_y_ = d->y;
    if (active()) {
      if (d->button == MouseButton::right) {
        out.push_back(record(iw::PhoneButton{iw::phone_button::back}));
      } else if (d->button == MouseButton::middle) {
        out.push_back(record(iw::PhoneButton{iw::phone_button::home}));
      } else if (auto p = point(d->x, d->y); p && p->on_picture) {
        pointer_down_ = true;
        pending_move_.reset();
        last_pointer_ms_ = last_move_ms_ = now;
        out.push_back(record(iw::Pointer{iw::pointer_action::down, 0, p->x, p->y, pic_w_, pic_h_}));
      }
    }
  } else if (auto* u = std::get_if<ButtonUp>(&input)) {
    if (u->button == MouseButton::left && pointer_down_) {
      pointer_down_ = false;
      // The release carries its own position, so a move still waiting is dropped, not sent after
      // it.
      pending_move_.reset();
      if (active()) {
        last_pointer_ms_ = now;
        if (auto p = point(u->x, u->y)) {
          out.push_back(record(iw::Pointer{iw::pointer_action::up, 0, p->x, p->y, pic_w_, pic_h_}));
        }
      }
    }
  } else if (auto* m = std::get_if<Motion>(&input)) {
    last_x_ = m->x;
    last_y_ = m->y;
    // Overwrites an earlier unsent move: only the newest position matters when timing() next sends
    // one.
    if (pointer_down_ && active()) pending_move_ = point(m->x, m->y);
  } else if (auto* w = std::get_if<Wheel>(&input)) {
    if (active() && !pointer_down_) {
      // Wheel events carry no position, so the last one from a motion or button press is used.
      if (auto p = point(last_x_, last_y_); p && p->on_picture) {
        int16_t h = wheel_amount(w->horizontal), v = wheel_amount(w->vertical);
        if (h != 0 || v != 0) out.push_back(record(iw::Scroll{p->x, p->y, h, v}));
      }
    }
  } else if (auto* k = std::get_if<KeyInput>(&input)) {
    key(*k, out);
  } else if (auto* t = std::get_if<TextInput>(&input)) {
    if (active() && !suppress_text_) text(t->text, out);
    // The suppression covers one text event; the next is accepted unless another shortcut key is
    // pressed first.
    suppress_text_ = false;
  } else if (std::holds_alternative<FocusLost>(input)) {
    bool had_keys = !held_.empty();
    bool was_down = pointer_down_;
    clear_press();
    if ((was_down || had_keys) && control_) out.push_back(record(iw::Reset{}));
  }
  timing(now, out);
  return out;
}

Actions Controls::pinch(double vertical, uint64_t now) {
  Actions out;
  if (active() && !pointer_down_) {
    if (auto p = point(last_x_, last_y_); p && p->on_picture) {
      int16_t amount = wheel_amount(vertical);
      if (amount != 0) out.push_back(record(iw::Pinch{p->x, p->y, amount}));
    }
  }
  timing(now, out);
  return out;
}

// Pointer records carry the picture size, so a press begun on the old size is ended, not continued
// with coordinates of another picture.
Actions Controls::set_picture_size(uint16_t w, uint16_t h) {
  Actions out;
  if (w == pic_w_ && h == pic_h_) return out;
  pic_w_ = w;
  pic_h_ = h;
  if (pointer_down_ || !held_.empty()) {
    clear_press();
    if (control_) out.push_back(record(iw::Reset{}));
  }
  return out;
}

Actions Controls::set_flags(bool control, bool locked) {
  Actions out;
  bool had_control = control_, was_locked = locked_;
  control_ = control;
  locked_ = locked;
  if (!had_control) return out;
  // Goes on only when control of an unlocked phone has just been lost. If the phone was locked but
  // control stays, the phone gets a Reset; if control itself is gone, the press is only forgotten
  // here.
  if ((control && !locked) || was_locked) return out;
  bool pressed = pointer_down_ || !held_.empty();
  clear_press();
  if (pressed && control) out.push_back(record(iw::Reset{}));
  return out;
}

// None means the text is too long, while an empty list means nothing to send or no active control.
// Line ends are unified before the length check, so "a\r\nb\rc" counts as 5 bytes, not 6.
std::optional<Actions> Controls::paste(std::string_view text) {
  Actions out;
  if (!active()) return out;
  std::string normal;
  normal.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      normal.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      normal.push_back(text[i]);
    }
  }
  if (normal.size() > kMaxPasteBytes) return std::nullopt;
  // The parameter hides the method of the same name, hence this->.
  this->text(normal, out);
  return out;
}

}  // namespace korvane::mirror
