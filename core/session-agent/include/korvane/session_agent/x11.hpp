// The agent's two X11 connections to one display: the watcher, which learns of every new owner of
// the selection through XFixes and reads its content, and the owner, which holds the selection
// for copies that arrive from the phone and serves them to other programs.
#pragma once

#include <base/bytes.hpp>
#include <base/result.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct xcb_connection_t;

namespace korvane::session_agent {

enum class DisplayError : uint8_t { no_display, no_xfixes, connection_failed };
std::string_view error_text(DisplayError e);

inline constexpr size_t kMaxText = 32768;
inline constexpr size_t kMaxImage = 16u << 20;

struct SelectionRead {
  enum class Kind : uint8_t { text, image, unreadable };
  Kind kind = Kind::unreadable;
  std::string text;
  base::Bytes image;
};

struct WatcherTimings {
  std::chrono::milliseconds small_wait{500};   // TARGETS, the hint, UTF8_STRING
  std::chrono::milliseconds image_wait{3000};  // the image conversion and each INCR chunk
  // A whole read of one copy, every conversion and chunk included: an owner that answers slowly
  // cannot hold the watcher longer than this.
  std::chrono::milliseconds read_limit{10000};
  std::chrono::milliseconds conversion_poll{10};
  std::chrono::milliseconds chunk_poll{5};
};

class SelectionWatcher {
 public:
  // Connects to the display the environment names (or `display`), checks XFixes, makes the hidden
  // window and asks for the selection's owner changes.
  static base::Result<std::unique_ptr<SelectionWatcher>, DisplayError> open(std::string_view selection,
                                                                            const char* display = nullptr,
                                                                            WatcherTimings timings = {});
  ~SelectionWatcher();
  SelectionWatcher(const SelectionWatcher&) = delete;
  SelectionWatcher& operator=(const SelectionWatcher&) = delete;

  // Blocks until another client becomes the selection's owner, then reads it. A copy whose owner
  // changes while it is read is not returned: the newest owner is read from the start instead.
  base::Result<SelectionRead, DisplayError> next_selection_change();

  // Owner changes made by this window (the agent's own owner) are ignored.
  void set_own_owner_window(uint32_t window) { own_owner_window_ = window; }
  uint32_t window() const { return window_; }

 private:
  SelectionWatcher() = default;
  struct Property {
    uint32_t type = 0;
    uint8_t format = 0;
    base::Bytes value;
    uint32_t bytes_after = 0;
  };
  // A new owner as XFixes reported it: its window and the time it took the selection.
  struct OwnerChange {
    uint32_t owner = 0;
    uint32_t time = 0;
  };
  // How a wait within a read ended: the answer came (with a property, or refused without one),
  // time ran out, or the selection changed owner meanwhile.
  enum class Wait : uint8_t { arrived, refused, timed_out, superseded };
  // A read of the content of one owner; none when that owner was replaced during the read.
  using Outcome = base::Result<std::optional<SelectionRead>, DisplayError>;

  // The requestor window of a read that ended while its owner still had something to write
  // there: conversions not yet answered, or an INCR transfer not yet at its empty chunk. Both
  // are followed to their end, so that an owner that serves one requestor at a time is free
  // again and one that writes late never meets a destroyed window.
  struct Retired {
    uint32_t window = 0;
    uint32_t unanswered = 0;
    bool transfer_open = false;
  };

  Outcome read_selection(const OwnerChange& owner);
  Outcome read_content();
  // Whether the event reports a new owner of the selection; if so it is remembered in `change_`.
  // Events for retired windows are followed on the way.
  bool note_event(const void* event);
  bool note_owner_change(const void* event);
  // Whether the event belonged to a retired window; a window with nothing more to come is
  // destroyed.
  bool follow_retired(const void* event);
  // Destroys the read's window, or retires it while its owner may still write to it.
  void end_transfer_window();
  // Waits for the answer to a conversion of `target`, or with target 0 for the next INCR chunk.
  base::Result<Wait, DisplayError> await_answer(uint32_t target, std::chrono::milliseconds wait);
  base::Result<Wait, DisplayError> request_conversion(uint32_t target, std::chrono::milliseconds wait);
  base::Result<Wait, DisplayError> convert_and_read(uint32_t target, Property& out);
  base::Result<Property, DisplayError> read_reply_property(uint32_t window, bool remove, uint32_t length_units);
  // Reads an INCR transfer to its empty chunk, deleting every chunk so that the owner goes on;
  // keeps at most `keep` bytes: a longer transfer is still read to its end, then refused.
  base::Result<Wait, DisplayError> read_incr(base::Bytes& out, size_t keep);

  xcb_connection_t* conn_ = nullptr;
  uint8_t xfixes_first_event_ = 0;
  uint32_t window_ = 0;
  uint32_t own_owner_window_ = 0;
  // The latest owner change not yet read.
  std::optional<OwnerChange> change_;
  // The read under way: its requestor window (new for each read), the owner's time its
  // conversions carry, and the end of its overall limit.
  uint32_t transfer_window_ = 0;
  uint32_t read_time_ = 0;
  // Of the read under way: its conversions not yet answered, and whether it started an INCR
  // transfer that has not reached its empty chunk.
  uint32_t unanswered_ = 0;
  bool transfer_open_ = false;
  std::vector<Retired> retired_;
  std::chrono::steady_clock::time_point read_deadline_;
  uint32_t selection_ = 0, utf8_string_ = 0, property_ = 0, targets_ = 0, password_hint_ = 0, image_png_ = 0,
           incr_ = 0;
  WatcherTimings timings_;
};

// What the owner serves.
struct TextContent {
  std::string text;
};
struct ImageContent {
  std::shared_ptr<const base::Bytes> png;
};
// An image that is fetched only when a program asks for it: the first request calls the trigger.
struct PendingImageContent {
  std::shared_ptr<std::function<void()>> trigger;
};
using ClipboardContent = std::variant<TextContent, ImageContent, PendingImageContent>;

struct OwnerOptions {
  std::chrono::milliseconds forget_after{60000};
};

inline constexpr size_t kIncrChunk = 262144;
inline constexpr size_t kMaxTransfers = 8;
inline constexpr size_t kMaxQueuedRequests = 8;

class SelectionOwner : public std::enable_shared_from_this<SelectionOwner> {
 public:
  // Opens the owner's connection and window and starts the thread "clipboard-owner".
  static base::Result<std::shared_ptr<SelectionOwner>, DisplayError> start(std::string_view selection,
                                                                           const char* display = nullptr,
                                                                           OwnerOptions options = {});
  ~SelectionOwner();
  SelectionOwner(const SelectionOwner&) = delete;
  SelectionOwner& operator=(const SelectionOwner&) = delete;

  // Takes the selection with new content; returns its generation. A sensitive copy is forgotten
  // (and the selection given up) after the forget delay unless something newer replaced it.
  base::Result<uint64_t, DisplayError> set_clipboard_content(ClipboardContent content, bool sensitive);
  // Turns the pending image of `generation` into the image and answers the waiting requests.
  bool provide_image(uint64_t generation, std::shared_ptr<const base::Bytes> png);
  // Refuses the waiting requests of the pending image of `generation`; the next request calls the
  // trigger again.
  void abandon_pending_image(uint64_t generation);

  uint64_t generation() const { return counter_.load(); }
  uint32_t window() const { return window_; }

 private:
  struct Slot {
    ClipboardContent content;
    uint64_t generation = 0;
    bool sensitive = false;
    bool fetch_started = false;
  };
  struct Transfer {
    std::shared_ptr<const base::Bytes> image;
    size_t offset = 0;
    uint32_t requestor = 0;
    uint32_t property = 0;
  };
  struct Request {
    uint32_t time = 0, requestor = 0, selection = 0, target = 0, property = 0;
  };

  SelectionOwner() = default;
  void run();
  void forget(uint64_t generation);
  bool send_image(const Request& r, const std::shared_ptr<const base::Bytes>& image);
  void notify(const Request& r, uint32_t property);
  void refuse_all(std::vector<Request> requests);
  void on_request(const Request& r);
  void on_property_deleted(uint32_t window, uint32_t atom);
  void on_clear();

  xcb_connection_t* conn_ = nullptr;
  uint32_t window_ = 0;
  uint32_t selection_ = 0, targets_ = 0, utf8_string_ = 0, text_ = 0, text_plain_utf8_ = 0, text_plain_ = 0,
           password_hint_ = 0, image_png_ = 0, incr_ = 0;
  OwnerOptions options_;
  std::atomic<uint64_t> counter_{0};
  std::mutex content_mu_;
  std::optional<Slot> slot_;
  std::mutex transfers_mu_;
  std::vector<Transfer> transfers_;
  std::mutex requests_mu_;
  std::vector<Request> queued_;
};

// ICCCM STRING is Latin-1: characters outside it become "?".
std::string utf8_to_latin1(std::string_view utf8);

}  // namespace korvane::session_agent
