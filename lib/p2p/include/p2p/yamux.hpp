// The yamux stream multiplexer ("/yamux/1.0.0") over any reliable byte stream.
//
// Every frame starts with a 12-byte big-endian header: version (0), type (Data, WindowUpdate,
// Ping, GoAway), flags (SYN, ACK, FIN, RST), stream id and length. The dialling side opens odd
// stream ids, the listening side even ones; id 0 is the session itself (Ping, GoAway).
//
// Session does no I/O: bytes read from the transport go into feed(), bytes to write come out of
// take_output(). Each stream has a receive window (256 KiB): a peer sending beyond it breaks the
// protocol and the session ends with a GoAway, so received data buffered per stream never exceeds
// the window. Window updates go out as the application reads.
#pragma once

#include <p2p/error.hpp>

#include <base/bytes.hpp>

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string_view>

namespace p2p::yamux {

constexpr std::string_view kProtocolId = "/yamux/1.0.0";
constexpr size_t kHeaderSize = 12;
constexpr uint32_t kInitialWindow = 256 * 1024;

enum class FrameType : uint8_t { data = 0, window_update = 1, ping = 2, go_away = 3 };

namespace flag {
constexpr uint16_t syn = 0x1;
constexpr uint16_t ack = 0x2;
constexpr uint16_t fin = 0x4;
constexpr uint16_t rst = 0x8;
}  // namespace flag

enum class GoAwayCode : uint32_t { normal = 0, protocol_error = 1, internal_error = 2 };

struct Header {
  uint8_t version = 0;
  FrameType type = FrameType::data;
  uint16_t flags = 0;
  uint32_t stream_id = 0;
  uint32_t length = 0;  // Data: payload bytes; WindowUpdate: window delta; Ping: opaque; GoAway: code

  friend bool operator==(const Header&, const Header&) = default;
};

std::array<uint8_t, kHeaderSize> encode_header(const Header& h);
// Exactly 12 bytes; refuses a version other than 0 and an unknown type.
Result<Header> decode_header(base::ByteView in);

struct Config {
  size_t max_streams = 512;
  uint32_t stream_window = kInitialWindow;    // receive window granted to each stream (at least 256 KiB)
  size_t max_frame_payload = 16 * 1024;       // outgoing data is split into frames of this size
  uint64_t connection_window = 1ull << 30;    // limit on the sum of all streams' receive windows
};

struct ReadResult {
  base::Bytes data;
  bool end = false;  // the remote closed its side and everything it sent has been read
};

class Session {
 public:
  enum class Role { client, server };  // the dialling side is the client
  explicit Session(Role role, Config config = {});

  // Bytes from the transport, in any pieces. A protocol error queues a GoAway with the protocol
  // error code, ends the session and is returned; every later call is refused.
  Result<void> feed(base::ByteView in);
  // Bytes to write to the transport.
  base::Bytes take_output();
  bool has_output() const { return !out_.empty(); }

  // Opens a stream (the SYN goes out at once). Refused after a GoAway either way, at the stream
  // limit, or when the ids are used up.
  Result<uint32_t> open_stream();
  // The next stream the remote opened, if any.
  std::optional<uint32_t> accept();

  // Queues data; it goes out in frames as the stream's send window allows. Refused after close()
  // or a reset.
  Result<void> write(uint32_t id, base::ByteView data);
  // Takes up to max buffered bytes. closed: the stream was reset or is unknown.
  Result<ReadResult> read(uint32_t id, size_t max = SIZE_MAX);
  size_t readable(uint32_t id) const;
  // Bytes written but still waiting for send window.
  size_t pending_send(uint32_t id) const;
  // Half-closes our side (FIN after the pending data); the remote may go on sending.
  Result<void> close(uint32_t id);
  // Abandons the stream at once (RST).
  void reset(uint32_t id);
  // True when the remote reset the stream.
  bool was_reset(uint32_t id) const;

  void ping(uint32_t opaque);
  // Opaque values of pings the remote answered.
  std::optional<uint32_t> take_pong();
  void go_away(GoAwayCode code = GoAwayCode::normal);
  std::optional<GoAwayCode> remote_go_away() const { return remote_go_away_; }
  bool failed() const { return failed_; }
  size_t stream_count() const;

 private:
  struct Stream {
    uint64_t send_window = kInitialWindow;
    uint32_t recv_window = 0;    // credit the remote has left
    uint32_t unreported = 0;     // bytes read but not yet returned as credit
    base::Bytes recv;            // received, not yet read
    size_t recv_pos = 0;
    base::Bytes send;            // written, waiting for window
    size_t send_pos = 0;
    bool close_requested = false;
    bool fin_sent = false;
    bool fin_received = false;
    bool end_reported = false;
    bool reset = false;
    bool accepted = false;       // inbound: handed to the application
  };

  Result<void> protocol_error(std::string what);
  Result<void> on_frame(const Header& h, base::ByteView body);
  Result<void> on_stream_frame(const Header& h, base::ByteView body);
  void put(FrameType type, uint16_t flags, uint32_t id, uint32_t length, base::ByteView body = {});
  void flush();
  bool flush_one(uint32_t id, Stream& s);
  void maybe_erase(uint32_t id);
  size_t live_streams() const;

  Role role_;
  Config config_;
  uint32_t next_id_;
  std::map<uint32_t, Stream> streams_;
  std::deque<uint32_t> inbound_;
  std::deque<uint32_t> pongs_;
  std::optional<GoAwayCode> remote_go_away_;
  bool local_go_away_ = false;
  bool failed_ = false;
  base::Bytes in_;
  base::Bytes out_;
};

}  // namespace p2p::yamux
