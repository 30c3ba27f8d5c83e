// Circuit relay v2 messages (client side): HopMessage on "/libp2p/circuit/relay/0.2.0/hop"
// (RESERVE, CONNECT, STATUS) and StopMessage on "/libp2p/circuit/relay/0.2.0/stop" (CONNECT,
// STATUS), each sent as a uvarint length followed by the protobuf, at most 4096 bytes.
//
// The decoder is strict: a missing type, an unknown type or status value, a known field with the
// wrong wire type, a repeated singular field, truncation and non-minimal varints are refused;
// unknown fields are skipped. The reservation voucher is kept as bytes and not checked.
#pragma once

#include <p2p/error.hpp>
#include <p2p/frame.hpp>

#include <base/bytes.hpp>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace p2p::relay {

constexpr std::string_view kHopProtocol = "/libp2p/circuit/relay/0.2.0/hop";
constexpr std::string_view kStopProtocol = "/libp2p/circuit/relay/0.2.0/stop";
constexpr size_t kMaxMessage = 4096;

enum class Status : uint32_t {
  unused = 0,
  ok = 100,
  reservation_refused = 200,
  resource_limit_exceeded = 201,
  permission_denied = 202,
  connection_failed = 203,
  no_reservation = 204,
  malformed_message = 400,
  unexpected_message = 401,
};
std::string_view status_text(Status s);

struct Peer {
  base::Bytes id;                  // multihash of the peer id (field 1, required)
  std::vector<base::Bytes> addrs;  // binary multiaddresses (field 2)
  friend bool operator==(const Peer&, const Peer&) = default;
};

struct Reservation {
  uint64_t expire = 0;             // Unix seconds (field 1, required)
  std::vector<base::Bytes> addrs;  // field 2
  base::Bytes voucher;             // field 3, advisory
  friend bool operator==(const Reservation&, const Reservation&) = default;
};

struct Limit {
  std::optional<uint32_t> duration;  // seconds
  std::optional<uint64_t> data;      // bytes in each direction
  friend bool operator==(const Limit&, const Limit&) = default;
};

struct HopMessage {
  enum class Type : uint32_t { reserve = 0, connect = 1, status = 2 };
  Type type = Type::reserve;
  std::optional<Peer> peer;
  std::optional<Reservation> reservation;
  std::optional<Limit> limit;
  std::optional<Status> status;

  base::Bytes encode() const;
  static Result<HopMessage> decode(base::ByteView in);
  friend bool operator==(const HopMessage&, const HopMessage&) = default;
};

struct StopMessage {
  enum class Type : uint32_t { connect = 0, status = 1 };
  Type type = Type::connect;
  std::optional<Peer> peer;
  std::optional<Limit> limit;
  std::optional<Status> status;

  base::Bytes encode() const;
  static Result<StopMessage> decode(base::ByteView in);
  friend bool operator==(const StopMessage&, const StopMessage&) = default;
};

// The message with its uvarint length in front.
base::Bytes frame(base::ByteView message);

// Splits a byte stream into length-delimited messages and keeps what follows them (after a
// circuit is set up, the same stream carries the relayed bytes).
class FrameReader {
 public:
  enum class Status { message, need_more, invalid };
  void feed(base::ByteView data) { frames_.feed(data); }
  // invalid: a bad length prefix or a length of 0 or over kMaxMessage.
  Status next(base::Bytes& message);
  base::Bytes take_rest() { return frames_.take_rest(); }
  size_t buffered() const { return frames_.buffered(); }

 private:
  FrameBuffer frames_{kMaxMessage};
};

// How long to wait before renewing a reservation that expires at expire_unix (seconds), seen at
// now_unix: a minute before expiry when it has more than two minutes left, else half of what is
// left, at least one second and at most an hour (a relay may overstate the expiry). nullopt when
// it has already expired.
std::optional<uint64_t> refresh_delay_seconds(uint64_t expire_unix, uint64_t now_unix);

}  // namespace p2p::relay
