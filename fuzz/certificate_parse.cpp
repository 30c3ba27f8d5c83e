// libp2p certificate verification on arbitrary bytes: it must never crash or accept garbage
// that does not re-verify.
#include <p2p/tls.hpp>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::ByteView in(data, size);
  if (auto r = p2p::tls::verify_certificate(in, 1'766'000'000)) {
    if (!r->id.matches(r->key)) std::abort();
  }
  if (auto sk = p2p::tls::decode_signed_key(in)) {
    if (p2p::tls::encode_signed_key(sk->public_key, sk->signature) != base::Bytes(in.begin(), in.end())) std::abort();
  }
  return 0;
}
