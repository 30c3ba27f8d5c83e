// A small envelope for transport tests: to a conversation, 64 bytes of ciphertext, an hour to live.
#pragma once

#include <korvane/transport_quic/transport.hpp>

#include <base/clock.hpp>

namespace korvane::transport_quic::test {

inline base::Bytes small_envelope(const protocol::DeviceId& sender, uint8_t id,
                                  wire::ContentType type = wire::ContentType::mls_application) {
  wire::EnvelopeV1 e;
  e.id = {id, 2, 3};
  e.sender = sender;
  e.recipient = protocol::Recipient::to_conversation({7});
  e.route_class = wire::RouteClass::async_small;
  e.content_type = type;
  e.ciphertext = base::Bytes(64, 0xee);
  e.created_at_ms = static_cast<uint64_t>(base::system_clock().now_ms());
  e.expires_at_ms = e.created_at_ms + 3'600'000;
  return *wire::encode_envelope_from_slice(e);
}

}  // namespace korvane::transport_quic::test
