// The watcher's connection: owner changes through XFixes and the requestor's side of the
// selection transfer (in one piece or by INCR).
#include <korvane/session_agent/staging.hpp>
#include <korvane/session_agent/x11.hpp>

#include "x11_common.hpp"

#include <base/text.hpp>

#include <xcb/xfixes.h>
#include <xcb/xcb.h>

#include <poll.h>

#include <algorithm>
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
// Retired requestor windows kept at once; beyond them the oldest is destroyed.
constexpr size_t kMaxRetired = 8;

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

bool SelectionWatcher::note_event(const void* event) {
  if (follow_retired(event)) return false;
  return note_owner_change(event);
}

bool SelectionWatcher::note_owner_change(const void* event) {
  auto* ev = static_cast<const xcb_generic_event_t*>(event);
  // Only the server reports owner changes: a copy of such an event that another client sent
  // (its type carries the sent bit) is not one.
  if (ev->response_type != xfixes_first_event_ + XCB_XFIXES_SELECTION_NOTIFY) return false;
  auto* n = reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(ev);
  if (n->selection != selection_) return false;
  change_ = OwnerChange{n->owner, n->selection_timestamp};
  return true;
}

base::Result<SelectionRead, DisplayError> SelectionWatcher::next_selection_change() {
  for (;;) {
    if (!change_) {
      xcb_generic_event_t* ev = xcb_wait_for_event(conn_);
      if (!ev) return base::unexpected(DisplayError::connection_failed);
      note_event(ev);
      std::free(ev);
      continue;
    }
    // Of the changes already received only the latest matters: the selection holds its copy.
    while (xcb_generic_event_t* ev = xcb_poll_for_queued_event(conn_)) {
      note_event(ev);
      std::free(ev);
    }
    OwnerChange owner = *change_;
    change_.reset();
    if (owner.owner == own_owner_window_) continue;
    auto read = read_selection(owner);
    if (!read) return base::unexpected(read.error());
    if (read.value()) return std::move(*read.value());
    // The owner changed during the read: what was read may mix two copies, so it is dropped and
    // the new owner's copy is read from the start, with its own hint.
  }
}

SelectionWatcher::Outcome SelectionWatcher::read_selection(const OwnerChange& owner) {
  // Each read has a requestor window of its own, so that a late answer or INCR chunk of an
  // earlier read (one given up, or an owner that was replaced) never reaches this one.
  auto window = x11::hidden_window(conn_, true);
  if (!window) return base::unexpected(DisplayError::connection_failed);
  transfer_window_ = *window;
  read_time_ = owner.time;
  read_deadline_ = Clock::now() + timings_.read_limit;
  unanswered_ = 0;
  transfer_open_ = false;
  auto read = read_content();
  end_transfer_window();
  // A round trip: every owner change the server made before it reaches this connection ahead of
  // its reply, so a change during the read (also one whose event a wait did not meet, or one
  // after a read that was given up) is seen here and the newest copy is read next.
  xcb_generic_error_t* err = nullptr;
  auto* focus = xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), &err);
  bool synced = focus && !err;
  std::free(focus);
  std::free(err);
  if (!synced) return base::unexpected(DisplayError::connection_failed);
  while (xcb_generic_event_t* ev = xcb_poll_for_queued_event(conn_)) {
    note_event(ev);
    std::free(ev);
  }
  if (!read) return read;
  if (change_) return std::optional<SelectionRead>();
  return read;
}

void SelectionWatcher::end_transfer_window() {
  if (unanswered_ == 0 && !transfer_open_) {
    xcb_destroy_window(conn_, transfer_window_);
    return;
  }
  if (retired_.size() >= kMaxRetired) {
    xcb_destroy_window(conn_, retired_.front().window);
    retired_.erase(retired_.begin());
  }
  retired_.push_back(Retired{transfer_window_, unanswered_, transfer_open_});
}

bool SelectionWatcher::follow_retired(const void* event) {
  auto* ev = static_cast<const xcb_generic_event_t*>(event);
  uint8_t type = ev->response_type & 0x7f;
  uint32_t window = 0;
  if (type == XCB_SELECTION_NOTIFY) {
    window = reinterpret_cast<const xcb_selection_notify_event_t*>(ev)->requestor;
  } else if (type == XCB_PROPERTY_NOTIFY) {
    auto* p = reinterpret_cast<const xcb_property_notify_event_t*>(ev);
    if (p->atom != property_ || p->state != XCB_PROPERTY_NEW_VALUE) return false;
    window = p->window;
  } else {
    return false;
  }
  auto it = std::find_if(retired_.begin(), retired_.end(), [&](const Retired& r) { return r.window == window; });
  if (it == retired_.end()) return false;
  bool take = true;
  if (type == XCB_SELECTION_NOTIFY) {
    if (it->unanswered > 0) --it->unanswered;
    take = reinterpret_cast<const xcb_selection_notify_event_t*>(ev)->property != XCB_NONE;
  }
  if (take) {
    // Whatever the owner wrote is taken and deleted: an INCR start or a chunk, so that the owner
    // goes on; a late answer in one piece, so that nothing is left behind. A value already taken
    // reads as no property at all.
    auto p = read_reply_property(window, true, kImageUnits);
    if (!p) {
      it->unanswered = 0;
      it->transfer_open = false;
    } else if (p.value().type == incr_) {
      it->transfer_open = true;
    } else if (p.value().type != XCB_NONE && p.value().value.empty()) {
      it->transfer_open = false;
    }
  }
  if (it->unanswered == 0 && !it->transfer_open) {
    xcb_destroy_window(conn_, window);
    xcb_flush(conn_);
    retired_.erase(it);
  }
  return true;
}

base::Result<SelectionWatcher::Wait, DisplayError> SelectionWatcher::await_answer(uint32_t target,
                                                                                  std::chrono::milliseconds wait) {
  auto deadline = std::min(Clock::now() + wait, read_deadline_);
  auto poll = target ? timings_.conversion_poll : timings_.chunk_poll;
  for (;;) {
    // Checked before every event, so that a stream of unrelated events cannot extend the wait.
    auto now = Clock::now();
    if (now >= deadline) return Wait::timed_out;
    xcb_generic_event_t* ev = xcb_poll_for_event(conn_);
    if (!ev) {
      if (xcb_connection_has_error(conn_)) return base::unexpected(DisplayError::connection_failed);
      // Waits on the connection, at most one poll interval, instead of sleeping through an
      // answer that is already there.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      x11::wait_readable(conn_, std::min(poll, left + std::chrono::milliseconds(1)));
      continue;
    }
    std::optional<Wait> outcome;
    uint8_t type = ev->response_type & 0x7f;
    if (note_event(ev)) {
      outcome = Wait::superseded;
    } else if (type == XCB_SELECTION_NOTIFY) {
      auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(ev);
      if (n->requestor == transfer_window_) {
        if (unanswered_ > 0) --unanswered_;
        if (target && n->selection == selection_ && n->target == target)
          outcome = n->property == XCB_NONE ? Wait::refused : Wait::arrived;
      }
    } else if (!target && type == XCB_PROPERTY_NOTIFY) {
      auto* p = reinterpret_cast<xcb_property_notify_event_t*>(ev);
      if (p->window == transfer_window_ && p->atom == property_ && p->state == XCB_PROPERTY_NEW_VALUE)
        outcome = Wait::arrived;
    }
    std::free(ev);
    if (outcome) return *outcome;
  }
}

base::Result<SelectionWatcher::Wait, DisplayError> SelectionWatcher::request_conversion(uint32_t target,
                                                                                       std::chrono::milliseconds wait) {
  // Stamped with the time the owner took the selection: an owner that took it later refuses the
  // request instead of answering for a copy the read did not start with.
  xcb_convert_selection(conn_, transfer_window_, selection_, target, property_, read_time_);
  ++unanswered_;
  if (xcb_flush(conn_) <= 0) return base::unexpected(DisplayError::connection_failed);
  return await_answer(target, wait);
}

base::Result<SelectionWatcher::Property, DisplayError> SelectionWatcher::read_reply_property(uint32_t window,
                                                                                             bool remove,
                                                                                             uint32_t units) {
  xcb_generic_error_t* err = nullptr;
  auto* reply = xcb_get_property_reply(
      conn_, xcb_get_property(conn_, remove ? 1 : 0, window, property_, XCB_GET_PROPERTY_TYPE_ANY, 0, units), &err);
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
  // The server deletes only a property read to its end; one longer than asked is deleted here,
  // so that an owner waiting for the deletion goes on.
  if (remove && p.bytes_after != 0) {
    xcb_delete_property(conn_, window, property_);
    if (xcb_flush(conn_) <= 0) return base::unexpected(DisplayError::connection_failed);
  }
  return p;
}

base::Result<SelectionWatcher::Wait, DisplayError> SelectionWatcher::convert_and_read(uint32_t target, Property& out) {
  auto answered = request_conversion(target, timings_.small_wait);
  if (!answered || answered.value() != Wait::arrived) return answered;
  auto p = read_reply_property(transfer_window_, true, kTextUnits);
  if (!p) return base::unexpected(p.error());
  // An answer by INCR is longer than anything asked for here. Deleting it started the transfer,
  // which is read to its end and dropped: an owner that serves one transfer at a time answers
  // no other request before it.
  if (p.value().type == incr_) {
    base::Bytes dropped;
    return read_incr(dropped, 0);
  }
  out = std::move(p).value();
  return Wait::arrived;
}

base::Result<SelectionWatcher::Wait, DisplayError> SelectionWatcher::read_incr(base::Bytes& out, size_t keep) {
  transfer_open_ = true;
  base::Bytes buffer;
  bool overflow = false;
  for (;;) {
    auto arrived = await_answer(0, timings_.image_wait);
    if (!arrived || arrived.value() != Wait::arrived) return arrived;
    auto chunk = read_reply_property(transfer_window_, true, kImageUnits);
    if (!chunk) return base::unexpected(chunk.error());
    auto& value = chunk.value().value;
    if (value.empty()) {
      transfer_open_ = false;
      if (buffer.empty() || overflow) return Wait::refused;
      out = std::move(buffer);
      return Wait::arrived;
    }
    if (overflow) continue;
    if (chunk.value().bytes_after != 0 || value.size() > keep - buffer.size()) {
      overflow = true;
      base::Bytes().swap(buffer);
      continue;
    }
    buffer.insert(buffer.end(), value.begin(), value.end());
  }
}

SelectionWatcher::Outcome SelectionWatcher::read_content() {
  const Outcome unreadable = std::optional<SelectionRead>(SelectionRead{});
  const Outcome superseded = std::optional<SelectionRead>();
  // 1. The offered targets. Without them there is no telling whether the owner marks the copy
  // secret, so a copy whose targets cannot be read (refused, not answered in time, or not a list
  // of atoms) is not read any further.
  std::vector<uint32_t> targets;
  {
    Property p;
    auto r = convert_and_read(targets_, p);
    if (!r) return base::unexpected(r.error());
    if (r.value() == Wait::superseded) return superseded;
    if (r.value() != Wait::arrived || p.format != 32) return unreadable;
    targets.resize(p.value.size() / 4);
    std::memcpy(targets.data(), p.value.data(), targets.size() * 4);
  }
  auto offers = [&targets](uint32_t atom) { return std::find(targets.begin(), targets.end(), atom) != targets.end(); };
  // 2. A copy its owner marks secret is never captured, and neither is one whose listed mark
  // cannot be read (refused, answered after the wait, announced but absent, or longer than is
  // read): it may be secret.
  if (offers(password_hint_)) {
    Property p;
    auto r = convert_and_read(password_hint_, p);
    if (!r) return base::unexpected(r.error());
    if (r.value() == Wait::superseded) return superseded;
    if (r.value() != Wait::arrived || p.type == XCB_NONE || p.bytes_after != 0) return unreadable;
    std::string_view v = base::as_text(p.value);
    while (!v.empty() && is_ascii_space(static_cast<uint8_t>(v.front()))) v.remove_prefix(1);
    while (!v.empty() && is_ascii_space(static_cast<uint8_t>(v.back()))) v.remove_suffix(1);
    if (v == "secret") return unreadable;
  }
  // 3. Text, asked for whether or not the owner lists it.
  {
    Property p;
    auto r = convert_and_read(utf8_string_, p);
    if (!r) return base::unexpected(r.error());
    if (r.value() == Wait::superseded) return superseded;
    std::string_view text = base::as_text(p.value);
    if (r.value() == Wait::arrived && p.type == utf8_string_ && !text.empty() && text.size() <= kMaxText &&
        p.bytes_after == 0 && base::utf8_valid(text)) {
      SelectionRead out;
      out.kind = SelectionRead::Kind::text;
      out.text = std::string(text);
      return std::optional<SelectionRead>(std::move(out));
    }
  }
  // 4. An image, only when offered.
  if (!offers(image_png_)) return unreadable;
  auto answered = request_conversion(image_png_, timings_.image_wait);
  if (!answered) return base::unexpected(answered.error());
  if (answered.value() == Wait::superseded) return superseded;
  if (answered.value() != Wait::arrived) return unreadable;
  auto p = read_reply_property(transfer_window_, false, kImageUnits);
  if (!p) return base::unexpected(p.error());
  xcb_delete_property(conn_, transfer_window_, property_);
  if (xcb_flush(conn_) <= 0) return base::unexpected(DisplayError::connection_failed);
  base::Bytes image;
  if (p.value().type == incr_) {
    auto incr = read_incr(image, kMaxImage);
    if (!incr) return base::unexpected(incr.error());
    if (incr.value() == Wait::superseded) return superseded;
    if (incr.value() != Wait::arrived) return unreadable;
  } else {
    if (p.value().bytes_after != 0 || p.value().value.size() > kMaxImage) return unreadable;
    image = std::move(p.value().value);
  }
  // The daemon refuses anything but PNG, on either path.
  if (!has_png_signature(image)) return unreadable;
  SelectionRead out;
  out.kind = SelectionRead::Kind::image;
  out.image = std::move(image);
  return std::optional<SelectionRead>(std::move(out));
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
