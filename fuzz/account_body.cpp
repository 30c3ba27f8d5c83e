// Account request and response readers (administration family included): never crash, and
// whatever they accept writes back to a body that reads to the same value.
#include <korvane/peer_bodies/account.hpp>

#include <cstdlib>

using namespace korvane::peer_bodies;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::ByteView body(data, size);
  if (auto r = AccountCodec::read_request(body)) {
    auto again = AccountCodec::read_request(AccountCodec::write_request(*r));
    if (!again || !(*again == *r)) std::abort();
  }
  if (auto r = AccountCodec::read_response(body)) {
    auto again = AccountCodec::read_response(AccountCodec::write_response(*r));
    if (!again || !(*again == *r)) std::abort();
  }
  return 0;
}
