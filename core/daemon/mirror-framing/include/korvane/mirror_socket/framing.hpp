// The mirror socket's frame and messages, one module for both ends (the daemon and the mirror
// window). A frame is a 32-bit big-endian length counting the kind byte and the payload, the kind
// byte, then the payload. Kinds 1 to 7 travel from the daemon to a window (MirrorWindowEvent),
// kinds 32 to 36 from a window to the daemon (MirrorWindowRequest).
//
// The daemon encodes events with encode_to_window and decodes requests with decode_from_window;
// the window's own request encoder and event decoder live with the window. Both ends read frames
// with FrameReader (incremental, for sockets read in pieces) or read_frame (blocking, on a
// descriptor) and write them with write_frame.
#pragma once

#include <korvane/input/wire.hpp>

#include <base/bytes.hpp>
#include <base/result.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvane::mirror_socket {

// The largest length field a reader accepts: 1 MiB + 64.
inline constexpr uint32_t kMaxFrameLength = (1u << 20) + 64;

enum class SocketMessageError : uint8_t {
  length,     // a length field of 0 or above kMaxFrameLength
  malformed,  // a payload the decoder refuses
};
std::string_view error_text(SocketMessageError e);

namespace kind {
inline constexpr uint8_t screen_info = 1;
inline constexpr uint8_t video = 2;
inline constexpr uint8_t state = 3;
inline constexpr uint8_t control_ended = 4;
inline constexpr uint8_t ended = 5;
inline constexpr uint8_t send_files_result = 6;
inline constexpr uint8_t transfer = 7;
inline constexpr uint8_t ticket = 32;
inline constexpr uint8_t input = 33;
inline constexpr uint8_t send_files = 34;
inline constexpr uint8_t close = 35;
inline constexpr uint8_t accept_file = 36;
}  // namespace kind

// Why a mirrored session ended, the byte of an `ended` message; a received byte above 17 reads
// as unspecified.
namespace stop_reason {
inline constexpr uint8_t unspecified = 0;
inline constexpr uint8_t user = 1;
inline constexpr uint8_t declined = 2;
inline constexpr uint8_t consent_timed_out = 3;
inline constexpr uint8_t projection_denied = 4;
inline constexpr uint8_t projection_timed_out = 5;
inline constexpr uint8_t projection_ended = 6;
inline constexpr uint8_t revoked = 7;
inline constexpr uint8_t no_viewer = 8;
inline constexpr uint8_t viewer_closed = 9;
inline constexpr uint8_t stalled = 10;
inline constexpr uint8_t peer_gone = 11;
inline constexpr uint8_t encoder_failed = 12;
inline constexpr uint8_t other_session = 13;
inline constexpr uint8_t path_not_supported = 14;
inline constexpr uint8_t locked = 15;
inline constexpr uint8_t overheated = 16;
inline constexpr uint8_t decoder_failed = 17;
inline constexpr uint8_t last = 17;
}  // namespace stop_reason

// Text limits the sender cuts to, at the last character boundary.
inline constexpr size_t kMaxLabelBytes = 128;
inline constexpr size_t kMaxFileNameBytes = 255;
inline constexpr size_t kMaxPathBytes = 4096;
inline constexpr size_t kMaxSendFiles = 32;

using TransferId = std::array<uint8_t, 16>;
using Ticket = std::array<uint8_t, 32>;

// --- Daemon to window ---

struct ScreenInfo {
  std::string label;
  uint16_t width = 0;
  uint16_t height = 0;
  bool control = false;
  friend bool operator==(const ScreenInfo&, const ScreenInfo&) = default;
};
struct Video {
  bool key_frame = false;
  uint64_t timestamp = 0;
  base::Bytes access_unit;  // H.264 Annex B
  friend bool operator==(const Video&, const Video&) = default;
};
// The phone's three input status flags, in bit order; bit 0 is the locked screen.
struct State {
  bool locked = false;
  bool flag1 = false;
  bool flag2 = false;
  friend bool operator==(const State&, const State&) = default;
};
struct ControlEnded {
  friend bool operator==(const ControlEnded&, const ControlEnded&) = default;
};
struct Ended {
  uint8_t reason = 0;
  friend bool operator==(const Ended&, const Ended&) = default;
};
struct SendFilesResult {
  bool refused = false;
  uint8_t count = 0;
  friend bool operator==(const SendFilesResult&, const SendFilesResult&) = default;
};

struct TransferOffered {
  uint64_t size = 0;
  std::string file_name;
  friend bool operator==(const TransferOffered&, const TransferOffered&) = default;
};
struct TransferProgress {
  uint64_t transferred = 0;
  uint64_t total = 0;
  friend bool operator==(const TransferProgress&, const TransferProgress&) = default;
};
struct TransferCompleted {
  std::string path;
  friend bool operator==(const TransferCompleted&, const TransferCompleted&) = default;
};
struct TransferDropped {
  friend bool operator==(const TransferDropped&, const TransferDropped&) = default;
};
// Sub-kinds 1 to 4, in this order.
using TransferUpdate = std::variant<TransferOffered, TransferProgress, TransferCompleted, TransferDropped>;
struct Transfer {
  TransferId id{};
  TransferUpdate update;
  friend bool operator==(const Transfer&, const Transfer&) = default;
};

// Kinds 1 to 7, in this order.
using MirrorWindowEvent = std::variant<ScreenInfo, Video, State, ControlEnded, Ended, SendFilesResult, Transfer>;

// --- Window to daemon ---

struct TicketRequest {
  Ticket ticket{};
  friend bool operator==(const TicketRequest&, const TicketRequest&) = default;
};
struct InputRequest {
  input_wire::InputRecord record;
  friend bool operator==(const InputRequest&, const InputRequest&) = default;
};
struct SendFilesRequest {
  std::vector<std::string> paths;
  friend bool operator==(const SendFilesRequest&, const SendFilesRequest&) = default;
};
struct CloseRequest {
  friend bool operator==(const CloseRequest&, const CloseRequest&) = default;
};
struct AcceptFileRequest {
  TransferId id{};
  friend bool operator==(const AcceptFileRequest&, const AcceptFileRequest&) = default;
};
// Kinds 32 to 36, in this order.
using MirrorWindowRequest = std::variant<TicketRequest, InputRequest, SendFilesRequest, CloseRequest, AcceptFileRequest>;

// --- Codec ---

// One frame in one buffer: the length (1 + payload length, held at 0xFFFFFFFF when larger), the
// kind and the payload.
base::Bytes encode_frame(uint8_t kind, base::ByteView payload);

// The frame of a daemon-to-window message; texts are cut to their limits at a character boundary.
// A send_files_result count is one byte: callers send larger counts as 255.
base::Bytes encode_to_window(const MirrorWindowEvent& event);

// A window's request as the daemon accepts it; every refusal is malformed.
base::Result<MirrorWindowRequest, SocketMessageError> decode_from_window(uint8_t kind, base::ByteView payload);

// True for a code point that paths and names on this socket may not hold: below U+0020 or from
// U+007F to U+009F.
bool is_control_char(char32_t cp);
// True for a path a file list may carry: 1 to 4096 bytes of UTF-8, starting with "/", no control
// character.
bool send_path_allowed(std::string_view path);

// The longest prefix of at most max_bytes that ends on a character boundary of UTF-8 text.
std::string_view cut_utf8(std::string_view text, size_t max_bytes);

// --- Reading and writing ---

struct Frame {
  uint8_t kind = 0;
  base::Bytes payload;
  friend bool operator==(const Frame&, const Frame&) = default;
};

// Splits a byte stream into frames. Feed what arrives; next() yields each whole frame, nothing
// while one is incomplete, or `length` for an impossible length field, after which the stream is
// unusable. ended_inside_frame() tells whether bytes of an unfinished frame are pending (a stream
// that ends then is an I/O error, not a message).
class FrameReader {
 public:
  void feed(base::ByteView bytes);
  base::Result<std::optional<Frame>, SocketMessageError> next();
  bool ended_inside_frame() const { return pos_ < buffer_.size(); }

 private:
  base::Bytes buffer_;
  size_t pos_ = 0;
};

// Why a blocking read or write stopped.
struct SocketIoError {
  enum class Kind : uint8_t {
    os,                // a failed call; os_error holds errno
    end_of_stream,     // the stream ended before the frame was whole
    write_zero,        // a write accepted no bytes
    length,            // an impossible length field
  };
  Kind kind = Kind::os;
  int os_error = 0;
  friend bool operator==(const SocketIoError&, const SocketIoError&) = default;
};
// "failed to fill whole buffer", "failed to write whole buffer", the length error's text, or the
// operating system's description of the error.
std::string error_text(const SocketIoError& e);

// Blocks until one whole frame is read from fd: recv until the 4 length bytes are there (a call
// interrupted by a signal is repeated), checks 1 <= length <= kMaxFrameLength, then reads that
// many bytes.
base::Result<Frame, SocketIoError> read_frame(int fd);

// Writes all of bytes with send and MSG_NOSIGNAL, continuing after partial writes and repeating a
// call interrupted by a signal.
base::Result<std::monostate, SocketIoError> write_all(int fd, base::ByteView bytes);

}  // namespace korvane::mirror_socket
