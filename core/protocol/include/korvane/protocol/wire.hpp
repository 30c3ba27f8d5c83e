// The envelope that devices exchange: typed value, byte-exact encoder, decoder, header check and
// the additional authenticated data that binds the header to the ciphertext.
#pragma once

#include <korvane/protocol/types.hpp>

#include <base/bytes.hpp>
#include <base/result.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace korvane::protocol {

// The addressee of an envelope: a device, a conversation or a group.
struct Recipient {
  enum class Kind : uint8_t { device, conversation, group };
  Kind kind = Kind::device;
  DeviceId device{};                 // when kind is device
  std::array<uint8_t, 16> id{};      // when kind is conversation or group

  static Recipient to_device(const DeviceId& d) { return {Kind::device, d, {}}; }
  static Recipient to_conversation(const std::array<uint8_t, 16>& c) { return {Kind::conversation, {}, c}; }
  static Recipient to_group(const std::array<uint8_t, 16>& g) { return {Kind::group, {}, g}; }

  friend bool operator==(const Recipient& a, const Recipient& b) {
    if (a.kind != b.kind) return false;
    return a.kind == Kind::device ? a.device == b.device : a.id == b.id;
  }
};

}  // namespace korvane::protocol

namespace korvane::wire {

using base::Bytes;
using base::ByteView;
using protocol::DeviceId;
using protocol::ProtocolVersion;
using protocol::Recipient;

inline constexpr size_t kMaxEnvelopeBytes = 2097152;
// Bounds that callers pass as max_ciphertext.
inline constexpr size_t kMaxCiphertextTransport = 2097152;
inline constexpr size_t kMaxCiphertextKernel = 1048576;
inline constexpr uint64_t kClockToleranceMs = 300000;

// Typed index = wire code - 1.
enum class RouteClass : uint8_t { realtime_media, interactive_reliable, bulk_reliable, async_small };
enum class ContentType : uint8_t {
  mls_application,
  mls_handshake,
  acknowledgement,
  file_manifest,
  document_update,
  pairing,
  revocation,
  session_control,
  continuity,
};
std::string_view name(RouteClass c);
std::string_view name(ContentType c);

struct ReplayMetadata {
  uint64_t sequence = 0;
  std::array<uint8_t, 16> nonce{};
  friend bool operator==(const ReplayMetadata&, const ReplayMetadata&) = default;
};

struct EnvelopeV1 {
  std::array<uint8_t, 16> id{};
  ProtocolVersion version = protocol::kCurrentVersion;
  DeviceId sender{};
  Recipient recipient;
  RouteClass route_class = RouteClass::async_small;
  ContentType content_type = ContentType::mls_application;
  Bytes ciphertext;
  ReplayMetadata replay;
  uint64_t created_at_ms = 0;
  uint64_t expires_at_ms = 0;
  std::map<std::string, Bytes> optional;  // ordered by key bytes

  friend bool operator==(const EnvelopeV1&, const EnvelopeV1&) = default;
};

enum class EnvelopeWireError : uint8_t { TooLarge, Malformed, MissingField, InvalidField, Rejected };
std::string_view error_text(EnvelopeWireError e);

enum class EnvelopeVerdict : uint8_t {
  UnsupportedVersion,
  InvalidLifetime,
  Expired,
  InvalidCiphertextSize,
  UnknownCriticalExtension,
  Accepted,
};
std::string_view error_text(EnvelopeVerdict v);

// The encoding carrying `ciphertext` in place of the envelope's own; one allocation.
base::Result<Bytes, EnvelopeWireError> encode_envelope_parts(const EnvelopeV1& envelope, Bytes ciphertext);
// The encoding carrying the envelope's own ciphertext; one allocation.
base::Result<Bytes, EnvelopeWireError> encode_envelope_from_slice(const EnvelopeV1& envelope);
// "korvane/envelope/aad/v1", 0x00, then the encoding without the ciphertext; one allocation.
base::Result<Bytes, EnvelopeWireError> envelope_aad(const EnvelopeV1& envelope);
inline base::Result<Bytes, EnvelopeWireError> envelope_associated_data(const EnvelopeV1& envelope) {
  return envelope_aad(envelope);
}

EnvelopeVerdict check_envelope(const EnvelopeV1& envelope, uint64_t now_ms, size_t max_ciphertext);

// Decodes, converts and checks; every verdict but Accepted is Rejected.
base::Result<EnvelopeV1, EnvelopeWireError> decode_envelope(ByteView bytes, uint64_t now_ms,
                                                           size_t max_ciphertext);
// As decode_envelope, with the ciphertext left out of the value (its size is checked all the
// same): for a caller that keeps the encoding and only needs the header.
base::Result<EnvelopeV1, EnvelopeWireError> decode_envelope_header(ByteView bytes, uint64_t now_ms,
                                                                  size_t max_ciphertext);
// As decode_envelope, taking the encoding: its buffer becomes the ciphertext, so a large envelope
// is not copied. On failure the buffer is left as it was.
base::Result<EnvelopeV1, EnvelopeWireError> decode_owned_envelope(Bytes&& bytes, uint64_t now_ms,
                                                                 size_t max_ciphertext);
// Only the recipient; checks nothing else.
base::Result<Recipient, EnvelopeWireError> decode_envelope_recipient(ByteView bytes);

}  // namespace korvane::wire
