// Input records: one user input aimed at a mirrored phone screen (a pointer event, a wheel
// scroll, a pinch, a key, a piece of text, a phone button or a reset), and their wire form: a
// type byte followed by a payload whose length the type fixes (only text varies). Integers are
// big-endian. The mirror window writes these records onto the mirror socket; the daemon checks
// them there and passes them on. The codec is pure.
#pragma once

#include <base/bytes.hpp>
#include <base/result.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace korvane::input_wire {

// The error kinds of the input codec and the sealed input stream. This codec produces only
// malformed and invalid_value.
enum class InputWireError : uint8_t {
  bad_version = 0,
  malformed = 1,
  replayed = 2,
  rate_limited = 3,
  not_authentic = 4,
  invalid_value = 5,
  sequence_exhausted = 6,
};

// Pointer actions: 0 down, 1 move, 2 up, 3 cancel (ends the touch like up).
namespace pointer_action {
inline constexpr uint8_t down = 0;
inline constexpr uint8_t move = 1;
inline constexpr uint8_t up = 2;
inline constexpr uint8_t cancel = 3;
}  // namespace pointer_action

// The phone's own buttons.
namespace phone_button {
inline constexpr uint8_t back = 0;
inline constexpr uint8_t home = 1;
inline constexpr uint8_t recent_apps = 2;
inline constexpr uint8_t notifications = 3;
inline constexpr uint8_t quick_settings = 4;
inline constexpr uint8_t power_menu = 5;
inline constexpr uint8_t lock = 6;
inline constexpr uint8_t volume_up = 7;
inline constexpr uint8_t volume_down = 8;
inline constexpr uint8_t mute = 9;
}  // namespace phone_button

// Modifier bits of a key record.
namespace modifier {
inline constexpr uint8_t ctrl = 1;
inline constexpr uint8_t shift = 2;
inline constexpr uint8_t alt = 4;
inline constexpr uint8_t meta = 8;
}  // namespace modifier

// Positions are fractions of the shown picture: 0 the left (top) edge, 65535 the right (bottom).
struct Pointer {
  uint8_t action = 0;
  uint8_t pointer_id = 0;
  uint16_t x = 0;
  uint16_t y = 0;
  uint16_t picture_width = 0;
  uint16_t picture_height = 0;
  friend bool operator==(const Pointer&, const Pointer&) = default;
};
// The pointer is still pressed.
struct Hold {
  friend bool operator==(const Hold&, const Hold&) = default;
};
// Amounts in 1/120 of a wheel notch.
struct Scroll {
  uint16_t x = 0;
  uint16_t y = 0;
  int16_t horizontal = 0;
  int16_t vertical = 0;
  friend bool operator==(const Scroll&, const Scroll&) = default;
};
struct Pinch {
  uint16_t x = 0;
  uint16_t y = 0;
  int16_t amount = 0;
  friend bool operator==(const Pinch&, const Pinch&) = default;
};
// usage: a USB HID keyboard usage; released 0 on the press, 1 on the release.
struct Key {
  uint8_t released = 0;
  uint16_t usage = 0;
  uint8_t modifiers = 0;
  friend bool operator==(const Key&, const Key&) = default;
};
// Text to enter as a whole: 1 to 256 bytes of UTF-8 (see text_allowed).
struct Text {
  std::string text;
  friend bool operator==(const Text&, const Text&) = default;
};
// A phone button 0..9, written as the button plus one.
struct PhoneButton {
  uint8_t button = 0;
  friend bool operator==(const PhoneButton&, const PhoneButton&) = default;
};
// Every pressed pointer and key is to be released.
struct Reset {
  friend bool operator==(const Reset&, const Reset&) = default;
};

// Variant order follows the type bytes 1 to 8.
using InputRecord = std::variant<Pointer, Hold, Scroll, Pinch, Key, Text, PhoneButton, Reset>;

inline constexpr size_t kMaxTextBytes = 256;
// The type byte of the status record, which only the sealed input stream carries.
inline constexpr uint8_t kStatusType = 64;

struct EncodedRecord {
  uint8_t type = 0;
  base::Bytes payload;
  friend bool operator==(const EncodedRecord&, const EncodedRecord&) = default;
};

// The type byte of a record (1 to 8).
uint8_t record_type(const InputRecord& record);

// The payload length the type byte fixes, for types 1 to 8 other than text; none otherwise.
std::optional<size_t> fixed_payload_length(uint8_t type);

// True for a code point a text record may hold: tab, line feed, and everything from U+0020 up
// except U+007F to U+009F.
bool text_char_allowed(char32_t cp);
// True when text is 1 to 256 bytes of valid UTF-8 holding only allowed characters.
bool text_allowed(std::string_view text);

// The type byte and payload, or invalid_value for a pointer id above 9 or a text that is empty,
// longer than 256 bytes or holds a refused character.
base::Result<EncodedRecord, InputWireError> encode_record(const InputRecord& record);
// The type byte followed by the payload, in one buffer.
base::Result<base::Bytes, InputWireError> encode_record_bytes(const InputRecord& record);

// Parses a payload whose length was already checked. A type outside 1 to 8 gives nothing
// (unknown types are skipped); a value out of range gives invalid_value.
base::Result<std::optional<InputRecord>, InputWireError> parse_record(uint8_t type, base::ByteView payload);

// Checks and parses a record as a mirror window sends it, type byte first: an empty input, a
// payload of the wrong length for types 1 to 8, the status type, or an unknown type longer than
// 257 bytes in all is malformed; the rest is parsed.
base::Result<std::optional<InputRecord>, InputWireError> check_record(base::ByteView bytes);

}  // namespace korvane::input_wire
