// The selection owner: holds the clipboard for copies from the phone and answers requests for
// them, text in six targets and PNG images in one piece or by INCR.
#include <korvane/session_agent/x11.hpp>

#include "x11_common.hpp"

#include <xcb/xcb.h>

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace korvane::session_agent {

namespace {

constexpr uint32_t kAtomAtom = 4;     // ATOM
constexpr uint32_t kStringAtom = 31;  // STRING

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

bool checked(xcb_connection_t* c, xcb_void_cookie_t cookie) {
  if (auto* err = xcb_request_check(c, cookie)) {
    std::free(err);
    return false;
  }
  return true;
}

}  // namespace

base::Result<std::shared_ptr<SelectionOwner>, DisplayError> SelectionOwner::start(std::string_view selection,
                                                                                  const char* display,
                                                                                  OwnerOptions options) {
  xcb_connection_t* c = xcb_connect(display, nullptr);
  if (!c || xcb_connection_has_error(c)) {
    if (c) xcb_disconnect(c);
    return base::unexpected(DisplayError::no_display);
  }
  std::shared_ptr<SelectionOwner> o(new SelectionOwner());
  o->conn_ = c;
  o->options_ = options;
  auto window = x11::hidden_window(c, false);
  if (!window) return base::unexpected(DisplayError::connection_failed);
  o->window_ = *window;
  uint32_t* atoms[] = {&o->selection_, &o->targets_, &o->utf8_string_, &o->text_, &o->text_plain_utf8_,
                       &o->text_plain_, &o->password_hint_, &o->image_png_, &o->incr_};
  std::string_view names[] = {selection,  "TARGETS", "UTF8_STRING", "TEXT", "text/plain;charset=utf-8", "text/plain",
                              "x-kde-passwordManagerHint", "image/png", "INCR"};
  for (size_t i = 0; i < 9; ++i) {
    auto a = x11::intern(c, names[i]);
    if (!a) return base::unexpected(DisplayError::connection_failed);
    *atoms[i] = *a;
  }
  xcb_flush(c);
  try {
    std::thread([o] {
      name_thread("clipboard-owner");
      o->run();
    }).detach();
  } catch (...) {
    return base::unexpected(DisplayError::connection_failed);
  }
  return o;
}

SelectionOwner::~SelectionOwner() {
  if (conn_) xcb_disconnect(conn_);
}

base::Result<uint64_t, DisplayError> SelectionOwner::set_clipboard_content(ClipboardContent content, bool sensitive) {
  uint64_t generation = counter_.fetch_add(1) + 1;
  {
    std::optional<Slot> previous;
    std::lock_guard lock(content_mu_);
    previous.swap(slot_);
    slot_.emplace(Slot{std::move(content), generation, sensitive, false});
    // Taken under the content lock, so that whoever sees this content finds its request for
    // ownership already sent: a selection clear handled later learns from the server that this
    // window owns the selection again.
    xcb_set_selection_owner(conn_, window_, selection_, XCB_CURRENT_TIME);
  }
  // Requests still waiting for a replaced pending image would never be answered otherwise.
  std::vector<Request> stale;
  {
    std::lock_guard lock(requests_mu_);
    stale.swap(queued_);
  }
  if (!stale.empty()) refuse_all(std::move(stale));
  xcb_generic_error_t* err = nullptr;
  auto* reply = xcb_get_selection_owner_reply(conn_, xcb_get_selection_owner(conn_, selection_), &err);
  bool ok = reply && !err;
  std::free(reply);
  std::free(err);
  if (!ok) return base::unexpected(DisplayError::connection_failed);
  if (sensitive) {
    try {
      std::thread([self = shared_from_this(), generation] {
        name_thread("clipboard-forget");
        self->forget(generation);
      }).detach();
    } catch (...) {
    }
  }
  return generation;
}

void SelectionOwner::forget(uint64_t generation) {
  std::this_thread::sleep_for(options_.forget_after);
  std::optional<Slot> dropped;
  std::lock_guard lock(content_mu_);
  if (!slot_ || slot_->generation != generation) return;
  dropped.swap(slot_);
  // Given up under the same lock as the check: newer content cannot take the selection between
  // them, so the request for no owner always comes before that content's request for ownership.
  xcb_set_selection_owner(conn_, XCB_NONE, selection_, XCB_CURRENT_TIME);
  xcb_flush(conn_);
}

void SelectionOwner::notify(const Request& r, uint32_t property) {
  xcb_selection_notify_event_t ev{};
  ev.response_type = XCB_SELECTION_NOTIFY;
  ev.time = r.time;
  ev.requestor = r.requestor;
  ev.selection = r.selection;
  ev.target = r.target;
  ev.property = property;
  xcb_send_event(conn_, 0, r.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
}

void SelectionOwner::refuse_all(std::vector<Request> requests) {
  for (const auto& r : requests) notify(r, XCB_NONE);
  xcb_flush(conn_);
}

bool SelectionOwner::send_image(const Request& r, const std::shared_ptr<const base::Bytes>& image) {
  if (r.target == targets_) {
    uint32_t list[2] = {targets_, image_png_};
    return checked(conn_, xcb_change_property_checked(conn_, XCB_PROP_MODE_REPLACE, r.requestor, r.property, kAtomAtom,
                                                      32, 2, list));
  }
  if (r.target != image_png_) return false;
  if (image->size() <= kIncrChunk) {
    return checked(conn_, xcb_change_property_checked(conn_, XCB_PROP_MODE_REPLACE, r.requestor, r.property, image_png_,
                                                      8, static_cast<uint32_t>(image->size()), image->data()));
  }
  uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  if (!checked(conn_, xcb_change_window_attributes_checked(conn_, r.requestor, XCB_CW_EVENT_MASK, &mask))) return false;
  uint32_t length = static_cast<uint32_t>(std::min<size_t>(image->size(), 0xFFFFFFFFu));
  if (!checked(conn_, xcb_change_property_checked(conn_, XCB_PROP_MODE_REPLACE, r.requestor, r.property, incr_, 32, 1,
                                                  &length)))
    return false;
  std::lock_guard lock(transfers_mu_);
  std::erase_if(transfers_, [&](const Transfer& t) { return t.requestor == r.requestor && t.property == r.property; });
  if (transfers_.size() >= kMaxTransfers) transfers_.erase(transfers_.begin());
  transfers_.push_back(Transfer{image, 0, r.requestor, r.property});
  return true;
}

void SelectionOwner::on_property_deleted(uint32_t window, uint32_t atom) {
  std::lock_guard lock(transfers_mu_);
  auto it = std::find_if(transfers_.begin(), transfers_.end(),
                         [&](const Transfer& t) { return t.requestor == window && t.property == atom; });
  if (it == transfers_.end()) return;
  size_t end = std::min(it->image->size(), it->offset + kIncrChunk);
  size_t n = end - it->offset;
  xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, window, atom, image_png_, 8, static_cast<uint32_t>(n),
                      it->image->data() + it->offset);
  it->offset = end;
  if (n == 0) {
    transfers_.erase(it);
    uint32_t none = XCB_EVENT_MASK_NO_EVENT;
    xcb_change_window_attributes(conn_, window, XCB_CW_EVENT_MASK, &none);
  }
  xcb_flush(conn_);
}

void SelectionOwner::on_clear() {
  uint64_t cleared = 0;  // generations start at 1
  {
    std::lock_guard lock(content_mu_);
    if (slot_) cleared = slot_->generation;
  }
  // A clear that arrives after this window took the selection again (new content right after a
  // forget gave it up) is stale: the content it would drop is the one the selection now serves.
  // Content set after the look-up above sent its request for ownership only later; it is kept,
  // with the requests queued for it.
  xcb_generic_error_t* err = nullptr;
  auto* reply = xcb_get_selection_owner_reply(conn_, xcb_get_selection_owner(conn_, selection_), &err);
  bool still_ours = reply && !err && reply->owner == window_;
  std::free(reply);
  std::free(err);
  if (still_ours) return;
  {
    std::optional<Slot> dropped;
    std::lock_guard lock(content_mu_);
    if (slot_ && slot_->generation != cleared) return;
    dropped.swap(slot_);
  }
  std::vector<Request> taken;
  {
    std::lock_guard lock(requests_mu_);
    taken.swap(queued_);
  }
  refuse_all(std::move(taken));
}

void SelectionOwner::on_request(const Request& r) {
  // Pending image: queue the request and start the fetch on the first one.
  std::shared_ptr<std::function<void()>> trigger;
  bool pending = false;
  std::shared_ptr<const base::Bytes> image;
  bool answered = false;
  bool targets_of_pending = false;
  {
    std::lock_guard lock(content_mu_);
    if (slot_) {
      if (auto* p = std::get_if<PendingImageContent>(&slot_->content)) {
        if (r.target == image_png_) {
          pending = true;
          if (!slot_->fetch_started) {
            slot_->fetch_started = true;
            trigger = p->trigger;
          }
        } else if (r.target == targets_) {
          targets_of_pending = true;
        }
      } else if (auto* img = std::get_if<ImageContent>(&slot_->content)) {
        image = img->png;
      } else if (auto* t = std::get_if<TextContent>(&slot_->content)) {
        // Text is written under the content lock.
        auto put = [&](uint32_t type, uint8_t format, uint32_t count, const void* data) {
          answered = checked(conn_, xcb_change_property_checked(conn_, XCB_PROP_MODE_REPLACE, r.requestor, r.property,
                                                                type, format, count, data));
        };
        const std::string& text = t->text;
        if (r.target == targets_) {
          std::vector<uint32_t> list = {targets_, utf8_string_, text_plain_utf8_, text_plain_, text_, kStringAtom};
          if (slot_->sensitive) list.push_back(password_hint_);
          put(kAtomAtom, 32, static_cast<uint32_t>(list.size()), list.data());
        } else if (r.target == utf8_string_ || r.target == text_ || r.target == text_plain_utf8_) {
          put(utf8_string_, 8, static_cast<uint32_t>(text.size()), text.data());
        } else if (r.target == kStringAtom) {
          std::string latin1 = utf8_to_latin1(text);
          put(kStringAtom, 8, static_cast<uint32_t>(latin1.size()), latin1.data());
        } else if (r.target == text_plain_) {
          put(text_plain_, 8, static_cast<uint32_t>(text.size()), text.data());
        } else if (r.target == password_hint_ && slot_->sensitive) {
          put(kStringAtom, 8, 6, "secret");
        }
      }
    }
  }
  if (pending) {
    std::optional<Request> removed;
    {
      std::lock_guard lock(requests_mu_);
      if (queued_.size() >= kMaxQueuedRequests) {
        removed = queued_.front();
        queued_.erase(queued_.begin());
      }
      queued_.push_back(r);
    }
    if (removed) {
      notify(*removed, XCB_NONE);
      xcb_flush(conn_);
    }
    if (trigger && *trigger) (*trigger)();
    return;
  }
  if (targets_of_pending) {
    uint32_t list[2] = {targets_, image_png_};
    answered = checked(conn_, xcb_change_property_checked(conn_, XCB_PROP_MODE_REPLACE, r.requestor, r.property,
                                                          kAtomAtom, 32, 2, list));
  } else if (image) {
    answered = send_image(r, image);
  }
  notify(r, answered ? r.property : XCB_NONE);
  xcb_flush(conn_);
}

void SelectionOwner::run() {
  for (;;) {
    xcb_generic_event_t* ev = xcb_wait_for_event(conn_);
    if (!ev) return;  // the connection failed: the thread ends silently
    switch (ev->response_type & 0x7f) {
      case XCB_PROPERTY_NOTIFY: {
        auto* p = reinterpret_cast<xcb_property_notify_event_t*>(ev);
        if (p->state == XCB_PROPERTY_DELETE) on_property_deleted(p->window, p->atom);
        break;
      }
      case XCB_SELECTION_CLEAR: {
        auto* c = reinterpret_cast<xcb_selection_clear_event_t*>(ev);
        if (c->selection == selection_) on_clear();
        break;
      }
      case XCB_SELECTION_REQUEST: {
        auto* q = reinterpret_cast<xcb_selection_request_event_t*>(ev);
        if (q->selection == selection_) {
          Request r{q->time, q->requestor, q->selection, q->target, q->property == XCB_NONE ? q->target : q->property};
          on_request(r);
        }
        break;
      }
      default: break;
    }
    std::free(ev);
  }
}

bool SelectionOwner::provide_image(uint64_t generation, std::shared_ptr<const base::Bytes> png) {
  {
    std::lock_guard lock(content_mu_);
    if (!slot_ || slot_->generation != generation || !std::holds_alternative<PendingImageContent>(slot_->content))
      return false;
    slot_->content = ImageContent{png};
  }
  std::vector<Request> taken;
  {
    std::lock_guard lock(requests_mu_);
    taken.swap(queued_);
  }
  for (const auto& r : taken) notify(r, send_image(r, png) ? r.property : XCB_NONE);
  xcb_flush(conn_);
  return true;
}

void SelectionOwner::abandon_pending_image(uint64_t generation) {
  {
    std::lock_guard lock(content_mu_);
    if (!slot_ || slot_->generation != generation || !std::holds_alternative<PendingImageContent>(slot_->content))
      return;
    slot_->fetch_started = false;
  }
  std::vector<Request> taken;
  {
    std::lock_guard lock(requests_mu_);
    taken.swap(queued_);
  }
  refuse_all(std::move(taken));
}

}  // namespace korvane::session_agent
