// Envelope decoding: never crashes; an accepted envelope re-encodes to bytes that decode to the
// same value and encode again to themselves, and libprotobuf reads whatever we accept. Inputs
// whose first byte is odd are edits applied to a valid envelope, so the run reaches the checks.
#include <korvane/protocol/device_id.hpp>
#include <korvane/protocol/v1/envelope.pb.h>
#include <korvane/protocol/wire.hpp>

#include <cstdlib>

using namespace korvane;

static base::Bytes sample() {
  wire::EnvelopeV1 e;
  for (int i = 0; i < 16; ++i) e.id[i] = static_cast<uint8_t>(i + 1);
  e.sender[0] = 0x12;
  e.sender[1] = 0x20;
  e.recipient = protocol::Recipient::to_group(e.id);
  e.ciphertext = {1, 2, 3, 4};
  e.created_at_ms = 10;
  e.expires_at_ms = 20;
  e.optional["k"] = {5};
  return wire::encode_envelope_from_slice(e).value();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const base::Bytes valid = sample();
  base::Bytes input(data, data + size);
  if (size > 0 && (data[0] & 1)) {
    input = valid;
    for (size_t i = 1; i + 1 < size; i += 2) {
      if (data[i] == 0xff) {
        input.push_back(data[i + 1]);
      } else {
        input[data[i] % input.size()] ^= data[i + 1];
      }
    }
  }
  auto got = wire::decode_envelope(input, 15, wire::kMaxCiphertextTransport);
  auto recipient = wire::decode_envelope_recipient(input);
  if (!got) return 0;
  if (!recipient || !(*recipient == got->recipient)) std::abort();
  auto again = wire::encode_envelope_from_slice(*got);
  if (!again) std::abort();
  auto second = wire::decode_envelope(*again, 15, wire::kMaxCiphertextTransport);
  if (!second || !(*second == *got)) std::abort();
  if (wire::encode_envelope_from_slice(*second).value() != *again) std::abort();
  korvane::protocol::v1::EnvelopeV1 m;
  if (!m.ParseFromArray(input.data(), static_cast<int>(input.size()))) std::abort();
  return 0;
}
