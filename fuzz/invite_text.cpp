// Invitation text: never crashes; an accepted text is exactly the text of what it decodes to.
// Inputs whose first byte is odd are edits applied to a valid invitation's text.
#include <korvane/protocol/device_id.hpp>
#include <korvane/protocol/pairing_wire.hpp>

#include <crypto/crypto.hpp>

#include <cstdlib>
#include <string>

using namespace korvane;

static std::string sample() {
  pairing_wire::PairingInvite v;
  v.invite_id.fill(3);
  v.nonce.fill(4);
  v.created_at_ms = 1000;
  v.expires_at_ms = 601000;
  std::array<uint8_t, 32> seed{};
  auto kp = crypto::ed25519_from_seed(seed).value();
  v.inviter_identity_public_key = kp.public_key;
  v.inviter_device_id = protocol::device_id_from_key(kp.public_key);
  v.noise_message.assign(32, 9);
  v.lan_endpoints = {"tcp4://192.168.1.2:45817"};
  return pairing_wire::invite_to_text(v).value();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string valid = sample();
  std::string text(reinterpret_cast<const char*>(data), size);
  if (size > 0 && (data[0] & 1)) {
    text = valid;
    for (size_t i = 1; i + 1 < size; i += 2) text[data[i] % text.size()] = static_cast<char>(data[i + 1]);
  }
  auto got = pairing_wire::invite_from_text(text);
  if (!got) return 0;
  auto again = pairing_wire::invite_to_text(*got);
  if (!again || *again != text) std::abort();
  auto bytes = pairing_wire::decode_invite(pairing_wire::encode_invite(*got).value());
  if (!bytes || !(*bytes == *got)) std::abort();
  return 0;
}
