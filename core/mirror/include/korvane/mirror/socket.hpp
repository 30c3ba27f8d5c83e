// The mirror window's side of the mirror socket: its request encoder (with the limits the daemon
// also enforces), its decoder of the daemon's messages, what the reader thread hands to the event
// loop, the end reasons with their texts, and the ticket line read at start.
#pragma once

#include <korvane/input/wire.hpp>
#include <korvane/mirror_socket/framing.hpp>

#include <base/bytes.hpp>
#include <base/result.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace korvane::mirror {

using mirror_socket::MirrorWindowEvent;
using mirror_socket::MirrorWindowRequest;
using mirror_socket::SocketMessageError;
using mirror_socket::Ticket;
using mirror_socket::TransferId;

// Why a session ended, 0 to 17.
using MirrorEndReason = uint8_t;
namespace end_reason {
inline constexpr MirrorEndReason window_closed = 9;
inline constexpr MirrorEndReason connection_lost = 11;
inline constexpr MirrorEndReason decoder_failed = 17;
}  // namespace end_reason
// The text printed for an end reason; a value above 17 reads as 0.
std::string_view end_reason_text(MirrorEndReason reason);

// The complete frame of a request, or malformed when it breaks the socket's limits.
base::Result<base::Bytes, SocketMessageError> encode_mirror_message(const MirrorWindowRequest& request);

// One daemon message, or malformed.
base::Result<MirrorWindowEvent, SocketMessageError> decode_mirror_message(uint8_t kind, base::ByteView payload);

// Owned text when the bytes are valid UTF-8, at most max_bytes long and free of control
// characters; else malformed.
base::Result<std::string, SocketMessageError> checked_text(base::ByteView bytes, size_t max_bytes);

// What the reader thread hands to the event loop.
struct UiDisconnected {
  friend bool operator==(const UiDisconnected&, const UiDisconnected&) = default;
};
using MirrorUiEvent = std::variant<mirror_socket::State, mirror_socket::ControlEnded, mirror_socket::Ended,
                                   mirror_socket::SendFilesResult, mirror_socket::Transfer, UiDisconnected>;

// The ticket from the first line of standard input (the bytes up to and including the first line
// feed): Unicode white space trimmed at both ends, then exactly 64 hexadecimal digits.
std::optional<Ticket> parse_ticket_line(std::string_view line);

}  // namespace korvane::mirror
