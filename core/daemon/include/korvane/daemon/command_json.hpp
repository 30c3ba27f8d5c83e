// The JSON form of CoreCommand on the local IPC socket: the daemon's reader and the writers that
// local clients (the bridge library, the session agent) build requests with.
//
// Reading (`decode_command`) is a pure function of the request's operation and payload: it never
// logs, publishes or keeps anything, and every refusal is the local IPC error number 7 with no
// reason attached. A payload is one RFC 8259 text in well-formed UTF-8: a command object
// {"command": name, fields ...} (the name may stand anywhere, unknown keys are read and
// ignored) or the positional array [name, fields in declaration order ...]; at most 127 levels
// of arrays and objects, the command counting as the first; only blank, tab, line feed and
// carriage return around it. Numbers are classified as they are read: an unsigned field takes
// only an integer without fraction or exponent, so 10.0, 1e3 and 18446744073709551616 are
// refused. Byte strings are arrays of integers 0 to 255 only. The decoder buffers the payload's
// values in one flat token list in which runs of small integers inside arrays are kept as bytes,
// so a 1 MiB byte list costs about its element count in memory, not a node per element.
//
// Writing produces compact JSON with keys in declaration order, "command" first, "kind" first in
// a tagged record and before "id" in a recipient, UUIDs in the 36-character lower-case form,
// device identifiers as text, byte strings as integer arrays; an optional field without a value
// is left out. Whatever the reader accepts, the writer writes back to a payload that reads as
// the same command.
#pragma once

#include <korvane/core/command.hpp>

#include <base/result.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvane::daemon {

// The local IPC error number of every refused command payload.
inline constexpr uint8_t kInvalidRequest = 7;

template <class T>
using Decoded = base::Result<T, uint8_t>;

// A local IPC operation that carries a command: its position in the operation list, its wire
// number and whether its payload must be empty (the daemon then builds the command itself).
struct CommandOperation {
  uint8_t operation = 0;
  uint16_t wire_number = 0;
  bool empty_payload = false;
  friend bool operator==(const CommandOperation&, const CommandOperation&) = default;
};

// The operations that carry the command at `position` (none for a command no local client
// sends; two for decide_pairing: the first for "confirm", the second for "reject" and
// "mismatch").
std::span<const CommandOperation> command_operations(uint8_t position);
// The command position that the operation at `operation` carries, if any.
std::optional<uint8_t> operation_command(uint8_t operation);

// Reads a command payload with its value checks (nil UUIDs, the order of a pairing decision's
// capabilities, a listing's limit, a message body's length, an invitation text) but without
// checking it against an operation: for the cores that the bridge library runs in its own
// process.
Decoded<core::CoreCommand> read_command(std::string_view payload);

// The daemon's decoding of one request: `read_command`, then the command must be the one that
// the operation carries (decide_pairing: operation 4 takes "confirm", 5 "reject" or
// "mismatch"); operations whose payload is not a command object refuse every payload.
Decoded<core::CoreCommand> decode_command(uint8_t operation, std::string_view payload);

// The command object, compact.
std::string write_command(const core::CoreCommand& command);

// The payload of the mirror ticket operation, 45 (52).
struct MirrorTicketRequest {
  core::Uuid session_id{};
  friend bool operator==(const MirrorTicketRequest&, const MirrorTicketRequest&) = default;
};
// {"session_id": UUID text} (other keys skipped) or [UUID text]; refused with 7 otherwise.
Decoded<MirrorTicketRequest> decode_mirror_ticket_request(std::string_view payload);
std::string write_mirror_ticket_request(const MirrorTicketRequest& request);

// The four UUID text forms: 32 hexadecimal digits, the hyphenated 8-4-4-4-12 form, that form in
// braces, and "urn:uuid:" before it; digits of either case, version bits not checked.
std::optional<core::Uuid> parse_uuid_text(std::string_view text);

}  // namespace korvane::daemon
