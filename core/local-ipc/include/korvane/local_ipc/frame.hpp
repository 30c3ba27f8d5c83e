// The frame of the local IPC socket: a 4-byte big-endian body length (at most 1 MiB) and the
// Protocol Buffers encoding of LocalIpcFrameV1 (protocol/korvane/protocol/v1/local_ipc.proto).
// A frame is a request from a local client, a response from the daemon, or an event the daemon
// pushes. The codec is pure: it touches no socket, logs nothing and keeps no state.
//
// Decoding follows the ordinary Protocol Buffers rules (unknown fields skipped, a repeated scalar
// keeps its last value, a repeated message is merged, the last member of the oneof wins) and then
// checks the frame: version major 1 (any minor), a 16-byte request id, an operation of the table,
// an event kind of the table, a sequence other than 0.
#pragma once

#include <base/bytes.hpp>
#include <base/result.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <variant>

namespace korvane::local_ipc {

// The largest body a frame may carry.
inline constexpr size_t kMaxBody = 1u << 20;
// The minor protocol version this codec writes.
inline constexpr uint32_t kMinorVersion = 18;

using RequestId = std::array<uint8_t, 16>;

// The operation of a request, held as its position in the operation list and sent as its wire
// number. Position 64 has no wire number of its own: it is no operation.
using LocalIpcOperation = uint8_t;
namespace operation {
inline constexpr LocalIpcOperation hello = 0;
inline constexpr LocalIpcOperation subscribe_events = 1;
inline constexpr LocalIpcOperation create_pairing_invite = 2;
inline constexpr LocalIpcOperation set_app_foreground = 7;
inline constexpr LocalIpcOperation list_direct_conversations = 8;
inline constexpr LocalIpcOperation close = 11;
inline constexpr LocalIpcOperation recover_core = 14;
inline constexpr LocalIpcOperation list_clipboard = 17;
inline constexpr LocalIpcOperation describe_device = 21;
inline constexpr LocalIpcOperation list_groups = 26;
inline constexpr LocalIpcOperation mirror_ticket = 45;
inline constexpr LocalIpcOperation last = 76;
}  // namespace operation

// The wire number of an operation, none for a position that is no operation.
std::optional<uint16_t> operation_wire_number(LocalIpcOperation operation);
// The operation a wire number names, none for 0 and numbers outside the table.
std::optional<LocalIpcOperation> operation_from_wire(int64_t wire_number);

enum class LocalIpcResponseError : uint8_t {
  ok = 0,
  incompatible_protocol = 1,
  unauthenticated_peer = 2,
  overloaded = 3,
  timeout = 4,
  invalid_state = 5,
  recovery_required = 6,
  invalid_request = 7,
  internal = 8,
  busy = 9,
};

enum class LocalIpcEventKind : uint8_t {
  core_status = 1,
  peer_network = 2,
  messages = 3,
  reserved = 6,
  features = 7,
  device = 8,
  transfers = 9,
};

struct LocalIpcRequest {
  RequestId request_id{};
  LocalIpcOperation operation = 0;
  base::Bytes payload;
  friend bool operator==(const LocalIpcRequest&, const LocalIpcRequest&) = default;
};
struct LocalIpcResponse {
  RequestId request_id{};
  LocalIpcResponseError error = LocalIpcResponseError::ok;
  base::Bytes payload;
  friend bool operator==(const LocalIpcResponse&, const LocalIpcResponse&) = default;
};
struct LocalIpcEvent {
  uint64_t sequence = 0;
  LocalIpcEventKind kind = LocalIpcEventKind::core_status;
  base::Bytes payload;
  friend bool operator==(const LocalIpcEvent&, const LocalIpcEvent&) = default;
};
using LocalIpcFrame = std::variant<LocalIpcRequest, LocalIpcResponse, LocalIpcEvent>;

enum class FrameErrorKind : uint8_t {
  short_frame,
  length_mismatch,
  malformed,
  incompatible_version,
  invalid_frame,
  too_large,
  unknown_operation,
  unknown_event_kind,
};

// A refused frame. For unknown_operation `request_id` is the id of the refused request, so that
// the server can answer that very request; otherwise it is zero.
struct LocalIpcFrameError {
  FrameErrorKind kind;
  RequestId request_id{};
  friend bool operator==(const LocalIpcFrameError&, const LocalIpcFrameError&) = default;
};

// The complete frame, length prefix included.
base::Result<base::Bytes, LocalIpcFrameError> encode_frame(const LocalIpcFrame& frame);
// One complete frame: the 4-byte prefix and exactly the body it announces.
base::Result<LocalIpcFrame, LocalIpcFrameError> decode_frame(base::ByteView bytes);

}  // namespace korvane::local_ipc
