// The wire formats pairing exchanges and signs, gathered under one name: the invitation and the
// pairing frames of the pairing wire layer, and the MLS credential and bootstrap binding.
#pragma once

#include <korvane/protocol/capability.hpp>
#include <korvane/protocol/mls_bootstrap_wire.hpp>
#include <korvane/protocol/pairing_wire.hpp>
#include <korvane/protocol/types.hpp>

#include <array>
#include <cstdint>

namespace korvane::pairing::wire {

using Hash32 = std::array<uint8_t, 32>;
using protocol::Capability;
using protocol::DeviceId;
using protocol::ProtocolVersion;

// Lower end of the version range that create_pairing_invite copies into each invitation as
// protocol_min. The value comes from the protocol layer, so raising kLowestVersion there also
// narrows what new invitations offer. It is inline so that the translation units including this
// header share one constant.
inline constexpr ProtocolVersion kProtocolMin = protocol::kLowestVersion;
// Upper end of the same range, copied into protocol_max. Both fields are filled in before the
// invitation is signed, so an invitation keeps the range of the build that created it, even when a
// later build with other limits reads it.
inline constexpr ProtocolVersion kProtocolMax = protocol::kHighestVersion;

using pairing_wire::PairingInvite;
using pairing_wire::PairingInviteError;
using pairing_wire::decode_invite;
using pairing_wire::encode_invite;
using pairing_wire::invite_signing_bytes;

using pairing_wire::PairingCommitment;
using pairing_wire::PairingConfirmation;
using pairing_wire::PairingFrame;
using pairing_wire::PairingFrameContent;
using pairing_wire::PairingFrameError;
using pairing_wire::PairingIdentityBinding;
using pairing_wire::PairingReveal;
using pairing_wire::decode_frame;
using pairing_wire::encode_frame;
using pairing_wire::encode_identity_binding;
using pairing_wire::sas_words;

using mls_bootstrap_wire::MlsBootstrapBinding;
using mls_bootstrap_wire::MlsBootstrapError;
using mls_bootstrap_wire::MlsCredential;
using mls_bootstrap_wire::binding_signing_payload;
using mls_bootstrap_wire::decode_binding;
using mls_bootstrap_wire::decode_credential;
using mls_bootstrap_wire::encode_binding;
using mls_bootstrap_wire::encode_credential;
using mls_bootstrap_wire::validate_binding;

}  // namespace korvane::pairing::wire
