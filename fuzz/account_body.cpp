// Account request and response readers (administration family included): never crash, and
// whatever they accept writes back to a body that reads to the same value.
#include <korvane/peer_bodies/account.hpp>

#include "body_mutation.hpp"
#include "body_samples.hpp"

#include <cstdlib>

using namespace korvane::peer_bodies;

static const std::vector<base::Bytes>& samples() { return account_body_samples(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* raw, size_t raw_size) {
  const base::Bytes input = mutated_body(raw, raw_size, samples());
  const uint8_t* data = input.data();
  size_t size = input.size();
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
