// The gesture recogniser of the shown side of a mirror session: it turns the viewer's input
// records into actions the shown device's platform can perform (touch paths in phone pixels,
// scroll and zoom amounts, Android key events, phone buttons, typed text). It holds which
// pointers and keys are down, places the viewer's positions on the phone's screen, merges a
// record into the last queued action when that is of the same kind, and keeps the pending
// actions in a queue of at most 512 from which the platform takes them.
//
// A plain synchronous object: its owner puts it behind a mutex, sets the sizes and flags when a
// session goes live or its picture size changes, and feeds it one record at a time. A record that
// is not accepted changes nothing but the last input time (and while held a reset still releases
// everything).
#pragma once

#include <korvane/input/wire.hpp>

#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace korvane::input {

struct TouchPoint {
  uint64_t time_ms = 0;
  float x = 0;  // phone pixels
  float y = 0;
  uint8_t pointer_id = 0;
  uint8_t action = 0;  // the record's pointer action
  friend bool operator==(const TouchPoint&, const TouchPoint&) = default;
};
struct Touch {
  std::vector<TouchPoint> points;
  friend bool operator==(const Touch&, const Touch&) = default;
};
struct ScrollBy {
  float x = 0, y = 0;    // phone pixels
  float dx = 0, dy = 0;  // phone pixels
  friend bool operator==(const ScrollBy&, const ScrollBy&) = default;
};
struct Zoom {
  float amount = 0;  // wheel notches
  float x = 0, y = 0;
  friend bool operator==(const Zoom&, const Zoom&) = default;
};
struct ButtonPress {
  uint8_t button = 0;  // input_wire::phone_button
  friend bool operator==(const ButtonPress&, const ButtonPress&) = default;
};
struct TypeText {
  std::string text;
  friend bool operator==(const TypeText&, const TypeText&) = default;
};
struct KeyEvent {
  int32_t meta_state = 0;  // Android meta-state flags
  uint16_t key_code = 0;   // Android key code
  bool pressed = false;
  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};
using PlatformAction = std::variant<ButtonPress, TypeText, KeyEvent>;
struct Platform {
  PlatformAction action;
  friend bool operator==(const Platform&, const Platform&) = default;
};
using GestureAction = std::variant<Touch, ScrollBy, Zoom, Platform>;

enum class GestureOutcome : uint8_t {
  control_off = 0,
  size_mismatch = 1,
  outside = 2,
  held = 3,
  unsupported_key = 4,
  pointer_state = 5,
  pointer_busy = 6,
  accepted = 7,
};

inline constexpr size_t kMaxQueuedActions = 512;

struct GestureRecogniser {
  // Set by the owner.
  bool control_allowed = false;   // off: pointer, scroll and pinch records are refused
  bool held = false;              // on: every record but a hold is refused
  bool escape_passes = false;     // off: Escape acts as the Back button
  uint32_t phone_width = 0, phone_height = 0;
  uint16_t picture_width = 0, picture_height = 0;

  std::set<uint8_t> held_pointers;
  std::set<uint16_t> held_keys;  // Android key codes
  std::deque<GestureAction> queue;
  uint64_t consumer_marker = 0;  // written only by the queue's consumer
  bool cancel = false;           // raised by a release while the consumer marker is set
  bool locked = false, typing = false, third_flag = false;  // the status sent to the viewer
  uint64_t last_input_ms = 0;
};

struct MappedPoint {
  float x = 0, y = 0;
  bool inside = false;
};

// Places a position (fractions 0..65535 of the picture) on the phone's screen, which is fitted
// into the picture centred; inside allows 2 picture pixels around the shown area.
MappedPoint map_point(uint16_t x, uint16_t y, uint32_t picture_width, uint32_t picture_height, uint32_t phone_width,
                      uint32_t phone_height);

struct PictureSize {
  uint32_t width = 0, height = 0;
  friend bool operator==(const PictureSize&, const PictureSize&) = default;
};
// The picture size for a display: the longer side at most limit (a limit below 2 counts as 2),
// both sides even and at least 2.
PictureSize fit_size(uint32_t width, uint32_t height, uint32_t limit);

// The Android key code of a USB HID keyboard usage, or none for a usage without one.
std::optional<uint16_t> android_key_code(uint16_t usage);

// Feeds one record at time_ms (the owner's monotonic clock).
GestureOutcome gesture_step(GestureRecogniser& g, uint64_t time_ms, const input_wire::InputRecord& record);
// Forgets the held pointers, raises the cancel flag when a consumer is at work, drops every queued
// action but texts, and queues a release for every held key in ascending key-code order.
void gesture_release_all(GestureRecogniser& g);
// Appends an action; a queue already at 512 is released, emptied, and the action dropped.
void push_action(GestureRecogniser& g, GestureAction action);

}  // namespace korvane::input
