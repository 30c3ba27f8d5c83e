// The watcher's connection: owner changes through XFixes and the requestor's side of the
// selection transfer (in one piece or by INCR).
#include <korvane/session_agent/staging.hpp>
#include <korvane/session_agent/x11.hpp>

#include "x11_common.hpp"

#include <base/text.hpp>

#include <xcb/xfixes.h>
#include <xcb/xcb.h>

#include <poll.h>

#include <cstdlib>
#include <cstring>

namespace korvane::session_agent {

std::string_view error_text(DisplayError e) {
  switch (e) {
    case DisplayError::no_display: return "no reachable X display";
    case DisplayError::no_xfixes: return "display does not offer the XFixes extension";
    case DisplayError::connection_failed: return "display connection failed";
  }
  return "display connection failed";
}

namespace x11 {

std::optional<uint32_t> intern(xcb_connection_t* c, std::string_view name) {
  auto cookie = xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.data());
  xcb_generic_error_t* err = nullptr;
  auto* reply = xcb_intern_atom_reply(c, cookie, &err);
  std::free(err);
  if (!reply) return std::nullopt;
  uint32_t atom = reply->atom;
  std::free(reply);
  return atom;
}

std::optional<uint32_t> hidden_window(xcb_connection_t* c, bool property_events) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  xcb_screen_t* screen = xcb_setup_roots_iterator(setup).data;
  if (!screen) return std::nullopt;
  uint32_t w = xcb_generate_id(c);
  uint32_t mask = XCB_CW_OVERRIDE_REDIRECT | (property_events ? XCB_CW_EVENT_MASK : 0);
  uint32_t values[2] = {1, XCB_EVENT_MASK_PROPERTY_CHANGE};
  auto cookie = xcb_create_window_checked(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 1, 1, 0,
                                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, mask, values);
  if (auto* err = xcb_request_check(c, cookie)) {
    std::free(err);
    return std::nullopt;
  }
  return w;
}

bool wait_readable(xcb_connection_t* c, std::chrono::milliseconds limit) {
  pollfd pfd{xcb_get_file_descriptor(c), POLLIN, 0};
  return ::poll(&pfd, 1, static_cast<int>(limit.count())) > 0;
}

}  // namespace x11

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kTextUnits = 8192;
constexpr uint32_t kImageUnits = 4194305;

bool is_ascii_space(uint8_t c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

}  // namespace

base::Result<std::unique_ptr<SelectionWatcher>, DisplayError> SelectionWatcher::open(std::string_view selection,
                                                                                     const char* display,
                                                                                     WatcherTimings timings) {
  xcb_connection_t* c = xcb_connect(display, nullptr);
  if (!c || xcb_connection_has_error(c)) {
    if (c) xcb_disconnect(c);
    return base::unexpected(DisplayError::no_display);
  }
  std::unique_ptr<SelectionWatcher> w(new SelectionWatcher());
  w->conn_ = c;
  w->timings_ = timings;
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_xfixes_id);
  if (!ext || !ext->present) return base::unexpected(DisplayError::no_xfixes);
  w->xfixes_first_event_ = ext->first_event;
  {
    xcb_generic_error_t* err = nullptr;
    auto* v = xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), &err);
    bool ok = v && !err;
    std::free(v);
    std::free(err);
    if (!ok) return base::unexpected(DisplayError::no_xfixes);
  }
  auto window = x11::hidden_window(c, true);
  if (!window) return base::unexpected(DisplayError::connection_failed);
  w->window_ = *window;
  uint32_t* atoms[] = {&w->selection_, &w->utf8_string_, &w->property_, &w->targets_,
                       &w->password_hint_, &w->image_png_, &w->incr_};
  std::string_view names[] = {selection, "UTF8_STRING", "KORVANE_SELECTION", "TARGETS",
                              "x-kde-passwordManagerHint", "image/png", "INCR"};
  for (size_t i = 0; i < 7; ++i) {
    auto a = x11::intern(c, names[i]);
    if (!a) return base::unexpected(DisplayError::connection_failed);
    *atoms[i] = *a;
  }
  auto cookie = xcb_xfixes_select_selection_input_checked(c, w->window_, w->selection_,
                                                          XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER);
  if (auto* err = xcb_request_check(c, cookie)) {
    std::free(err);
    return base::unexpected(DisplayError::connection_failed);
  }
  return w;
}

SelectionWatcher::~SelectionWatcher() {
  if (conn_) xcb_disconnect(conn_);
}

base::Result<SelectionRead, DisplayError> SelectionWatcher::next_selection_change() {
  for (;;) {
    xcb_generic_event_t* ev = xcb_wait_for_event(conn_);
    if (!ev) return base::unexpected(DisplayError::connection_failed);
    bool ours = false;
    if ((ev->response_type & 0x7f) == xfixes_first_event_ + XCB_XFIXES_SELECTION_NOTIFY) {
      auto* n = reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(ev);
      ours = n->selection == selection_ && n->owner != own_owner_window_;
    }
    std::free(ev);
    if (ours) return read_selection();
  }
}

base::Result<bool, DisplayError> SelectionWatcher::request_conversion(uint32_t target, std::chrono::milliseconds wait) {
  xcb_convert_selection(conn_, window_, selection_, target, property_, XCB_CURRENT_TIME);
  if (xcb_flush(conn_) <= 0) return base::unexpected(DisplayError::connection_failed);
  auto deadline = Clock::now() + wait;
  for (;;) {
    auto now = Clock::now();
    if (now >= deadline) return false;
    xcb_generic_event_t* ev = xcb_poll_for_event(conn_);
    if (!ev) {
      if (xcb_connection_has_error(conn_)) return base::unexpected(DisplayError::connection_failed);
      // Waits on the connection, at most one poll interval, instead of sleeping through an
      // answer that is already there.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      x11::wait_readable(conn_, std::min(timings_.conversion_poll, left + std::chrono::milliseconds(1)));
      continue;
    }
    bool notify = (ev->response_type & 0x7f) == XCB_SELECTION_NOTIFY;
    bool has_property = notify && reinterpret_cast<xcb_selection_notify_event_t*>(ev)->property != XCB_NONE;
    std::free(ev);
    if (notify) return has_property;
  }
}

base::Result<SelectionWatcher::Property, DisplayError> SelectionWatcher::read_reply_property(bool remove,
                                                                                             uint32_t units) {
  xcb_generic_error_t* err = nullptr;
  auto* reply = xcb_get_property_reply(
      conn_, xcb_get_property(conn_, remove ? 1 : 0, window_, property_, XCB_GET_PROPERTY_TYPE_ANY, 0, units), &err);
  if (!reply || err) {
    std::free(reply);
    std::free(err);
    return base::unexpected(DisplayError::connection_failed);
  }
  Property p;
  p.type = reply->type;
  p.format = reply->format;
  p.bytes_after = reply->bytes_after;
  int len = xcb_get_property_value_length(reply);
  auto* data = static_cast<const uint8_t*>(xcb_get_property_value(reply));
  if (len > 0) p.value.assign(data, data + len);
  std::free(reply);
  return p;
}

base::Result<std::optional<SelectionWatcher::Property>, DisplayError> SelectionWatcher::convert_and_read(
    uint32_t target) {
  auto answered = request_conversion(target, timings_.small_wait);
  if (!answered) return base::unexpected(answered.error());
  if (!answered.value()) return std::optional<Property>();
  auto p = read_reply_property(true, kTextUnits);
  if (!p) return base::unexpected(p.error());
  return std::optional<Property>(std::move(p).value());
}

base::Result<std::optional<base::Bytes>, DisplayError> SelectionWatcher::read_incr() {
  base::Bytes buffer;
  bool overflow = false;
  for (;;) {
    auto deadline = Clock::now() + timings_.image_wait;
    bool arrived = false;
    while (!arrived) {
      auto now = Clock::now();
      if (now >= deadline) return std::optional<base::Bytes>();
      xcb_generic_event_t* ev = xcb_poll_for_event(conn_);
      if (!ev) {
        if (xcb_connection_has_error(conn_)) return base::unexpected(DisplayError::connection_failed);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        x11::wait_readable(conn_, std::min(timings_.chunk_poll, left + std::chrono::milliseconds(1)));
        continue;
      }
      if ((ev->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
        auto* p = reinterpret_cast<xcb_property_notify_event_t*>(ev);
        arrived = p->window == window_ && p->atom == property_ && p->state == XCB_PROPERTY_NEW_VALUE;
      }
      std::free(ev);
    }
    auto chunk = read_reply_property(true, kImageUnits);
    if (!chunk) return base::unexpected(chunk.error());
    auto& value = chunk.value().value;
    if (value.empty()) {
      if (buffer.empty() || overflow) return std::optional<base::Bytes>();
      return std::optional<base::Bytes>(std::move(buffer));
    }
    if (!overflow) {
      buffer.insert(buffer.end(), value.begin(), value.end());
      if (buffer.size() > kMaxImage) {
        overflow = true;
        base::Bytes().swap(buffer);
      }
    }
  }
}

base::Result<SelectionRead, DisplayError> SelectionWatcher::read_selection() {
  SelectionRead unreadable;
  // 1. The offered targets.
  std::vector<uint32_t> targets;
  {
    auto r = convert_and_read(targets_);
    if (!r) return base::unexpected(r.error());
    if (r.value() && r.value()->format == 32) {
      const auto& v = r.value()->value;
      targets.resize(v.size() / 4);
      std::memcpy(targets.data(), v.data(), targets.size() * 4);
    }
  }
  auto offers = [&targets](uint32_t atom) { return std::find(targets.begin(), targets.end(), atom) != targets.end(); };
  // 2. A copy its owner marks secret is never captured.
  if (offers(password_hint_)) {
    auto r = convert_and_read(password_hint_);
    if (!r) return base::unexpected(r.error());
    if (r.value()) {
      std::string_view v = base::as_text(r.value()->value);
      while (!v.empty() && is_ascii_space(static_cast<uint8_t>(v.front()))) v.remove_prefix(1);
      while (!v.empty() && is_ascii_space(static_cast<uint8_t>(v.back()))) v.remove_suffix(1);
      if (v == "secret") return unreadable;
    }
  }
  // 3. Text, asked for whether or not the owner lists it.
  {
    auto r = convert_and_read(utf8_string_);
    if (!r) return base::unexpected(r.error());
    if (r.value()) {
      const auto& p = *r.value();
      std::string_view text = base::as_text(p.value);
      if (p.type == utf8_string_ && !text.empty() && text.size() <= kMaxText && p.bytes_after == 0 &&
          base::utf8_valid(text)) {
        SelectionRead out;
        out.kind = SelectionRead::Kind::text;
        out.text = std::string(text);
        return out;
      }
    }
  }
  // 4. An image, only when offered.
  if (!offers(image_png_)) return unreadable;
  auto answered = request_conversion(image_png_, timings_.image_wait);
  if (!answered) return base::unexpected(answered.error());
  if (!answered.value()) return unreadable;
  auto p = read_reply_property(false, kImageUnits);
  if (!p) return base::unexpected(p.error());
  xcb_delete_property(conn_, window_, property_);
  if (xcb_flush(conn_) <= 0) return base::unexpected(DisplayError::connection_failed);
  base::Bytes image;
  if (p.value().type == incr_) {
    auto bytes = read_incr();
    if (!bytes) return base::unexpected(bytes.error());
    if (!bytes.value()) return unreadable;
    image = std::move(*bytes.value());
  } else {
    if (p.value().bytes_after != 0 || p.value().value.size() > kMaxImage) return unreadable;
    image = std::move(p.value().value);
  }
  // The daemon refuses anything but PNG, on either path.
  if (!has_png_signature(image)) return unreadable;
  SelectionRead out;
  out.kind = SelectionRead::Kind::image;
  out.image = std::move(image);
  return out;
}

std::string utf8_to_latin1(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  size_t pos = 0;
  while (pos < utf8.size()) {
    char32_t cp = 0;
    pos += base::utf8_decode_lossy(utf8, pos, cp);
    out.push_back(cp <= 0xFF ? static_cast<char>(cp) : '?');
  }
  return out;
}

}  // namespace korvane::session_agent
