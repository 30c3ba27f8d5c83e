// The libp2p public key protobuf and peer ids built on it: decoding must never crash, and an
// accepted key must re-encode to exactly the input (the encoding is deterministic).
#include <p2p/keys.hpp>
#include <p2p/peer_id.hpp>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::ByteView in(data, size);
  if (auto key = p2p::PublicKey::decode(in)) {
    if (key->encode() != base::Bytes(in.begin(), in.end())) std::abort();
    auto id = p2p::PeerId::from_public_key(*key);
    if (!id.matches(*key)) std::abort();
    auto text = p2p::PeerId::parse(id.to_string());
    if (!text || *text != id) std::abort();
  }
  if (auto id = p2p::PeerId::from_bytes(in)) {
    auto back = p2p::PeerId::parse(id->to_string());
    if (!back || *back != *id) std::abort();
    (void)id->public_key();
  }
  return 0;
}
