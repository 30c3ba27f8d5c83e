// The byte strings the phone signs with its enrolled ECDSA P-256 key, for coding sessions and for
// unlocking the desktop, and the nearby-unlock advertisement identifier. The computer is always
// the first device, the phone the second.
#pragma once

#include <korvane/protocol/types.hpp>

#include <base/bytes.hpp>

#include <array>
#include <cstdint>
#include <string_view>

namespace korvane::coding_wire {

inline constexpr std::string_view kEnrolLabel = "korvane/coding-enrol/v1";
inline constexpr std::string_view kLeaseLabel = "korvane/coding-lease/v1";

// label, then each device's id text behind a 2-byte big-endian length.
base::Bytes signed_bytes(std::string_view label, const protocol::DeviceId& computer,
                         const protocol::DeviceId& phone);
// The enrolment statement: the prefix and the 91-byte public key as received.
base::Bytes signing_payload(const protocol::DeviceId& computer, const protocol::DeviceId& phone,
                            base::ByteView public_key);
// The lease statement: the prefix, the session id behind its 2-byte length, the stream-key digest,
// the challenge nonce and until_ms (8 bytes, big-endian).
base::Bytes lease_signing_payload(const protocol::DeviceId& computer, const protocol::DeviceId& phone,
                                  base::ByteView session_id, const std::array<uint8_t, 32>& stream_key_digest,
                                  const std::array<uint8_t, 32>& nonce, uint64_t until_ms);

}  // namespace korvane::coding_wire

namespace korvane::unlock {

inline constexpr std::string_view kEnrolLabel = "korvane/unlock-enrol/v1";
inline constexpr std::string_view kApproveLabel = "korvane/unlock/v1";
inline constexpr std::string_view kNearbyLabel = "korvane/unlock/nearby/v1";

base::Bytes signing_payload(std::string_view label, const protocol::DeviceId& computer,
                            const protocol::DeviceId& phone);
base::Bytes enrol_signing_payload(const protocol::DeviceId& computer, const protocol::DeviceId& phone,
                                  base::ByteView public_key);
base::Bytes approve_signing_payload(const protocol::DeviceId& computer, const protocol::DeviceId& phone,
                                    const std::array<uint8_t, 32>& nonce, uint64_t valid_until_ms);
// The first 8 bytes of SHA-256("korvane/unlock/nearby/v1" || 0x00 || nonce), little-endian.
uint64_t nearby_advert_id(const std::array<uint8_t, 32>& nonce);

}  // namespace korvane::unlock
