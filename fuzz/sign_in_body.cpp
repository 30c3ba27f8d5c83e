// Sign-in request and response readers: never crash, and whatever they accept writes back to a
// body that reads to the same value.
#include <korvane/peer_bodies/sign_in.hpp>

#include <cstdlib>

using namespace korvane::peer_bodies;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::ByteView body(data, size);
  if (auto r = SignInCodec::read_request(body)) {
    auto again = SignInCodec::read_request(SignInCodec::write_request(*r));
    if (!again || !(*again == *r)) std::abort();
  }
  if (auto r = SignInCodec::read_response(body)) {
    auto again = SignInCodec::read_response(SignInCodec::write_response(*r));
    if (!again || !(*again == *r)) std::abort();
  }
  return 0;
}
