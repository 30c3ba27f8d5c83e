// MLS bootstrap bindings: never crash; an accepted binding re-encodes to exactly its input and
// validates. Inputs whose first byte is odd are edits applied to a valid signed binding.
#include <korvane/protocol/device_id.hpp>
#include <korvane/protocol/mls_bootstrap_wire.hpp>

#include <crypto/crypto.hpp>

#include <cstdlib>

using namespace korvane;
namespace m = korvane::mls_bootstrap_wire;

static base::Bytes sample() {
  std::array<uint8_t, 32> seed{};
  seed[0] = 1;
  auto kp = crypto::ed25519_from_seed(seed).value();
  m::MlsCredential c;
  c.device_identity_public_key = kp.public_key;
  c.mls_signature_public_key.fill(2);
  c.device_id = protocol::device_id_from_key(kp.public_key);
  m::MlsBootstrapBinding b;
  b.credential = m::encode_credential(c).value();
  b.key_package.assign(64, 5);
  b.mls_signature_public_key = c.mls_signature_public_key;
  b.key_package_hash = crypto::sha256(b.key_package);
  b.issued_at_ms = 1000;
  b.expires_at_ms = 2000;
  b.signature.fill(6);
  return m::encode_binding(b, true).value();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const base::Bytes valid = sample();
  base::Bytes input(data, data + size);
  if (size > 0 && (data[0] & 1)) {
    input = valid;
    for (size_t i = 1; i + 1 < size; i += 2) input[data[i] % input.size()] ^= data[i + 1];
  }
  auto got = m::decode_binding(input);
  if (!got) return 0;
  if (m::encode_binding(*got, true).value() != input) std::abort();
  if (!m::validate_binding(*got)) std::abort();
  return 0;
}
