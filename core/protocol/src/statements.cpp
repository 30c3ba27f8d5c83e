#include <korvane/protocol/device_id.hpp>
#include <korvane/protocol/statements.hpp>

#include <crypto/crypto.hpp>

namespace korvane {
namespace {

using base::Bytes;
using base::ByteView;

void put_be(Bytes& out, uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }

// label || len || computer text || len || phone text, with room reserved for `tail` more bytes.
Bytes prefix(std::string_view label, const protocol::DeviceId& computer, const protocol::DeviceId& phone,
             size_t tail) {
  Bytes out;
  out.reserve(label.size() + 2 * (2 + protocol::kDeviceIdTextLength) + tail);
  put(out, base::as_bytes(label));
  for (const auto* id : {&computer, &phone}) {
    char text[protocol::kDeviceIdTextLength];
    protocol::encode_device_id(*id, text);
    put_be(out, sizeof text, 2);
    put(out, ByteView(reinterpret_cast<const uint8_t*>(text), sizeof text));
  }
  return out;
}

}  // namespace

namespace coding_wire {

Bytes signed_bytes(std::string_view label, const protocol::DeviceId& computer, const protocol::DeviceId& phone) {
  return prefix(label, computer, phone, 0);
}

Bytes signing_payload(const protocol::DeviceId& computer, const protocol::DeviceId& phone, ByteView public_key) {
  Bytes out = prefix(kEnrolLabel, computer, phone, public_key.size());
  put(out, public_key);
  return out;
}

Bytes lease_signing_payload(const protocol::DeviceId& computer, const protocol::DeviceId& phone,
                            ByteView session_id, const std::array<uint8_t, 32>& stream_key_digest,
                            const std::array<uint8_t, 32>& nonce, uint64_t until_ms) {
  Bytes out = prefix(kLeaseLabel, computer, phone, 2 + session_id.size() + 72);
  put_be(out, session_id.size(), 2);
  put(out, session_id);
  put(out, stream_key_digest);
  put(out, nonce);
  put_be(out, until_ms, 8);
  return out;
}

}  // namespace coding_wire

namespace unlock {

Bytes signing_payload(std::string_view label, const protocol::DeviceId& computer, const protocol::DeviceId& phone) {
  return prefix(label, computer, phone, 0);
}

Bytes enrol_signing_payload(const protocol::DeviceId& computer, const protocol::DeviceId& phone,
                            ByteView public_key) {
  Bytes out = prefix(kEnrolLabel, computer, phone, public_key.size());
  put(out, public_key);
  return out;
}

Bytes approve_signing_payload(const protocol::DeviceId& computer, const protocol::DeviceId& phone,
                              const std::array<uint8_t, 32>& nonce, uint64_t valid_until_ms) {
  Bytes out = prefix(kApproveLabel, computer, phone, 40);
  put(out, nonce);
  put_be(out, valid_until_ms, 8);
  return out;
}

uint64_t nearby_advert_id(const std::array<uint8_t, 32>& nonce) {
  crypto::Sha256 h;
  h.update(base::as_bytes(kNearbyLabel));
  const uint8_t zero = 0;
  h.update(ByteView(&zero, 1));
  h.update(nonce);
  auto d = h.finish();
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | d[i];
  return v;
}

}  // namespace unlock
}  // namespace korvane
