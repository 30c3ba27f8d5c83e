// libp2p Noise handshake messages from a hostile peer: the bytes go to a listener (as the first
// and third messages) and to a dialler after its first message (as the second), and are decoded
// as a handshake payload. No crash, and a failed channel stays failed.
#include <p2p/secure_channel.hpp>

#include <cstdlib>

namespace {

const p2p::Ed25519KeyPair& host_key() {
  static const p2p::Ed25519KeyPair k = p2p::Ed25519KeyPair::from_seed(base::Bytes(32, 0x42)).value();
  return k;
}

void drive(p2p::NoiseChannel& ch, const uint8_t* data, size_t size) {
  size_t step = size ? (data[0] % 61) + 1 : 1;
  for (size_t pos = 0; pos < size; pos += step) {
    bool ok = ch.feed(base::ByteView(data + pos, std::min(step, size - pos))).has_value();
    ch.take_output();
    if (!ok) {
      if (!ch.failed() || ch.feed(base::Bytes{0, 0}).has_value()) std::abort();
      return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)p2p::NoiseHandshakePayload::decode(base::ByteView(data, size));
  auto listener = p2p::NoiseChannel::listener(host_key());
  if (listener) drive(*listener, data, size);
  auto dialer = p2p::NoiseChannel::dialer(host_key(), std::nullopt);
  if (dialer) {
    dialer->take_output();
    drive(*dialer, data, size);
  }
  return 0;
}
