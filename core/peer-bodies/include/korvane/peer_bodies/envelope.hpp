// The bodies of "/korvane/envelope/1" and "/korvane/unlock/1": one encoded envelope asked to be
// taken in, and the acknowledgement that names its message id and says whether it was.
//
// Byte vectors travel as arrays of unsigned integers, one per byte (a byte below 24 is one body
// byte, any other two: 0x18 and the byte), never as byte strings. The reader walks the body
// once without building items: it takes the top-level map of either length form, keys as text
// (or byte strings of the same bytes), skips the values of unknown keys, and takes vector
// elements only in the two one-byte forms that writers use. An acknowledgement must carry both
// of its entries: one without "accepted" is refused rather than read as accepted, since a
// malformed acknowledgement must never count as a delivery.
//
// Beside the codec stand the receiving side's verdict on an inbound request and the sending
// side's rule for when an envelope counts as delivered; the transport calls both.
#pragma once

#include <korvane/peer_bodies/error.hpp>
#include <korvane/protocol/wire.hpp>

#include <base/bytes.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <variant>

namespace korvane::peer_bodies {

using MessageId = std::array<uint8_t, 16>;

struct EnvelopeRequest {
  base::Bytes envelope;  // the Protocol Buffers encoding of one EnvelopeV1
  friend bool operator==(const EnvelopeRequest&, const EnvelopeRequest&) = default;
};

struct EnvelopeAck {
  MessageId message_id{};  // all zero when the envelope did not decode
  bool accepted = false;
  friend bool operator==(const EnvelopeAck&, const EnvelopeAck&) = default;
};

// Codec of both protocol names; it holds nothing between exchanges.
struct EnvelopeCodec {
  static constexpr size_t kMaxRequest = 2097408;  // 2 MiB + 256
  static constexpr size_t kMaxResponse = 128;
  // The body is cut at the limit, then read from its start.
  static BodyResult<EnvelopeRequest> read_request(base::ByteView body);
  // As read_request, reading the envelope into the body's own buffer, which it then carries.
  static BodyResult<EnvelopeRequest> read_owned_request(base::Bytes body);
  static BodyResult<EnvelopeAck> read_response(base::ByteView body);
  static base::Bytes write_request(const EnvelopeRequest& request);
  static base::Bytes write_response(const EnvelopeAck& ack);
};

// The receiving side. An envelope that does not decode and check against the receiver's clock is
// answered at once with 16 zero bytes and false; one whose sender is not the device at the other
// end of the connection, or of a kind not taken from peers, with its own id and false; any other
// is held for the kernel, which answers it later. The held envelope's ciphertext takes over the
// request's buffer.
struct HoldForKernel {
  wire::EnvelopeV1 envelope;
};
using InboundVerdict = std::variant<EnvelopeAck, HoldForKernel>;
using KindTakenFromPeers = std::function<bool(const wire::EnvelopeV1&)>;
InboundVerdict judge_inbound_envelope(EnvelopeRequest request, const protocol::DeviceId& connected_peer,
                                      uint64_t now_ms, const KindTakenFromPeers& kind_taken);

// The answer to a held envelope: accepted only when the kernel took in the envelope it names and
// that is the held one; a refusal, a closed kernel queue or a passed time limit give none.
EnvelopeAck held_answer(const MessageId& held, const std::optional<MessageId>& kernel_took);

// The sending side: delivered only when an acknowledgement came back from the peer the request
// went to, names the envelope's id and says accepted.
bool delivered(const BodyResult<EnvelopeAck>& ack, bool from_requested_peer, const MessageId& sent);

}  // namespace korvane::peer_bodies
