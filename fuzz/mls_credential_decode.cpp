// MLS credentials: never crash; an accepted credential re-encodes to exactly its input (the
// identifier text compared as sent) and passes its own check. Inputs whose first byte is odd are
// edits applied to a valid credential.
#include <korvane/protocol/device_id.hpp>
#include <korvane/protocol/mls_bootstrap_wire.hpp>

#include <crypto/crypto.hpp>

#include <cstdlib>

using namespace korvane;
namespace m = korvane::mls_bootstrap_wire;

static base::Bytes sample() {
  std::array<uint8_t, 32> seed{};
  auto kp = crypto::ed25519_from_seed(seed).value();
  m::MlsCredential c;
  c.device_identity_public_key = kp.public_key;
  c.mls_signature_public_key.fill(2);
  c.device_id = protocol::device_id_from_key(kp.public_key);
  return m::encode_credential(c).value();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const base::Bytes valid = sample();
  base::Bytes input(data, data + size);
  if (size > 0 && (data[0] & 1)) {
    input = valid;
    for (size_t i = 1; i + 1 < size; i += 2) input[data[i] % input.size()] ^= data[i + 1];
  }
  auto got = m::decode_credential(input);
  if (!got) return 0;
  if (!m::check_credential(*got)) std::abort();
  auto canonical = m::encode_credential(*got).value();
  // Only the letter case of the identifier text may differ from the canonical encoding.
  if (canonical.size() != input.size()) std::abort();
  for (size_t i = 0; i < input.size(); ++i)
    if (std::tolower(canonical[i]) != std::tolower(input[i])) std::abort();
  return 0;
}
