// Pairing frames: never crash; an accepted frame re-encodes to exactly its input. Inputs whose
// first byte is odd are edits applied to a valid commitment or confirmation frame.
#include <korvane/protocol/pairing_wire.hpp>

#include <cstdlib>

using namespace korvane;

static base::Bytes sample(bool confirmation) {
  pairing_wire::PairingFrame f;
  f.invite_id.fill(7);
  if (confirmation) {
    f.content = pairing_wire::PairingConfirmation{
        2, f.invite_id, {}, {protocol::Capability::message, protocol::Capability::lock}};
  } else {
    f.content = pairing_wire::PairingCommitment{1, f.invite_id, {}};
  }
  f.sequence = pairing_wire::expected_sequence(f.content);
  return pairing_wire::encode_frame(f).value();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const base::Bytes valid[2] = {sample(false), sample(true)};
  base::Bytes input(data, data + size);
  if (size > 1 && (data[0] & 1)) {
    input = valid[data[1] & 1];
    for (size_t i = 2; i + 1 < size; i += 2) {
      if (data[i] == 0xff) {
        input.push_back(data[i + 1]);
      } else {
        input[data[i] % input.size()] ^= data[i + 1];
      }
    }
  }
  auto got = pairing_wire::decode_frame(input);
  if (!got) return 0;
  auto again = pairing_wire::encode_frame(*got);
  if (!again || *again != input) std::abort();
  return 0;
}
