// The coding wire: the protocol on a hosted coding session's socket, shared by the command line
// (which serves the socket) and the daemon's coding host.
//
// A frame is a 4-byte big-endian length (kind byte + payload), the kind byte and the payload.
// Readers accept lengths 1 to 262145. JSON payloads are written compactly with members in a fixed
// order; readers accept white space, unknown members and (for Hello, Meta, Input, Ack and Hook)
// the array form, and refuse repeated members, fractions, exponents and out-of-range numbers.
//
// The codec keeps no state. decode_wire_message works on a connection's read buffer: a decoded
// frame is removed from its front; NeedMore and BadLength leave it untouched; BadPayload removes
// the frame. Both errors end the connection; neither is ever shown or sent.
#pragma once

#include <korvane/coding-tools/record.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace korvane::coding {

inline constexpr uint32_t kMaxFrameLength = 262145;     // length field: kind byte + payload
inline constexpr size_t kMaxPayload = kMaxFrameLength - 1;  // 262144
inline constexpr size_t kMaxOffsetPayloadBytes = kMaxPayload - 8;  // 262136 after an offset

using Lease = std::array<uint8_t, 16>;

enum class Role { daemon, hook };

struct Hello {
  Role role = Role::daemon;
  uint32_t version = 1;
  bool operator==(const Hello&) const = default;
};
struct Output {
  uint64_t offset = 0;
  std::string bytes;
  bool operator==(const Output&) const = default;
};
struct Snapshot {
  uint64_t offset = 0;
  std::string bytes;
  bool operator==(const Snapshot&) const = default;
};

struct Keys {
  std::vector<uint8_t> bytes;
  bool operator==(const Keys&) const = default;
};
struct Prompt {
  std::string text;
  bool operator==(const Prompt&) const = default;
};
struct Cancel {
  uint64_t seq = 0;
  bool operator==(const Cancel&) const = default;
};
using InputAction = std::variant<Keys, Prompt, Cancel>;

struct Input {
  Lease lease{};
  uint64_t seq = 0;
  InputAction action;
  bool operator==(const Input&) const = default;
};

enum class AckOutcome { written, held, duplicate, cancelled, refused };

struct Ack {
  Lease lease{};
  uint64_t seq = 0;
  AckOutcome outcome = AckOutcome::written;
  bool operator==(const Ack&) const = default;
};

namespace event {
struct Working {
  bool operator==(const Working&) const = default;
};
struct NeedsYou {
  std::string text;
  bool operator==(const NeedsYou&) const = default;
};
struct Done {
  std::string text;
  bool operator==(const Done&) const = default;
};
struct Idle {
  bool operator==(const Idle&) const = default;
};
struct Held {
  std::vector<uint64_t> seqs;
  bool operator==(const Held&) const = default;
};
struct Unknown {
  bool operator==(const Unknown&) const = default;
};
}  // namespace event
using Event = std::variant<event::Working, event::NeedsYou, event::Done, event::Idle, event::Held, event::Unknown>;

struct Exit {
  uint32_t status = 0;
  bool operator==(const Exit&) const = default;
};
struct Hook {
  std::string event;
  std::string payload;
  bool operator==(const Hook&) const = default;
};
struct Resume {
  uint64_t offset = 0;
  bool operator==(const Resume&) const = default;
};
struct UnknownKind {
  uint8_t kind = 0;
  bool operator==(const UnknownKind&) const = default;
};

// Variant order follows the kinds: Hello is kind 1 ... Resume kind 10.
using WireMessage = std::variant<Hello, Meta, Output, Snapshot, Input, Ack, Event, Exit, Hook, Resume, UnknownKind>;

struct NeedMore {
  bool operator==(const NeedMore&) const = default;
};
enum class WireError { bad_length, bad_payload };

using DecodeResult = std::variant<WireMessage, NeedMore, WireError>;

std::string encode_wire_message(const WireMessage& message);
// Appends the frame to out (no allocation per frame beyond growth).
void append_wire_message(std::string& out, const WireMessage& message);

DecodeResult decode_wire_message(std::string& buffer);
// The same on bytes that stay where they are: `used` becomes the length of the frame taken (a
// decoded frame, or one whose payload was refused), 0 for NeedMore and BadLength.
DecodeResult decode_wire_message(std::string_view buffer, size_t& used);

std::string encode_offset_payload(uint64_t offset, std::string_view bytes);
std::optional<std::pair<uint64_t, std::string>> decode_offset_payload(std::string_view payload);

// The JSON payload alone, for the kinds that carry one (kinds 1, 2, 5, 6, 7 and 9).
std::string encode_json_payload(const WireMessage& message);

std::string_view outcome_text(AckOutcome o);

}  // namespace korvane::coding
