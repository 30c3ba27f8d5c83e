// Envelope request and acknowledgement readers: never crash, hold no more than the body, and
// whatever they accept writes back to a body that reads to the same value. A request gets the
// same answer from both readers (the one that reads into the body's own buffer too), with the
// block reading of long vectors and element by element.
#include <korvane/peer_bodies/envelope.hpp>

#include "body_mutation.hpp"
#include "body_samples.hpp"
#include "vector_blocks.hpp"

#include <cstdlib>

using namespace korvane::peer_bodies;

static const std::vector<base::Bytes>& samples() { return envelope_body_samples(); }

static bool same(const BodyResult<EnvelopeRequest>& a, const BodyResult<EnvelopeRequest>& b) {
  if (a.has_value() != b.has_value()) return false;
  return a ? *a == *b : a.error() == b.error();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* raw, size_t raw_size) {
  const base::Bytes input = mutated_body(raw, raw_size, samples());
  const uint8_t* data = input.data();
  size_t size = input.size();
  base::ByteView body(data, size);
  detail::read_vectors_by_blocks(false);
  const auto elementwise = EnvelopeCodec::read_request(body);
  const auto owned_elementwise = EnvelopeCodec::read_owned_request(input);
  detail::read_vectors_by_blocks(true);
  const auto r = EnvelopeCodec::read_request(body);
  if (!same(r, elementwise) || !same(r, owned_elementwise) || !same(r, EnvelopeCodec::read_owned_request(input)))
    std::abort();
  if (r) {
    if (r->envelope.size() > size) std::abort();
    auto again = EnvelopeCodec::read_request(EnvelopeCodec::write_request(*r));
    if (!again || !(*again == *r)) std::abort();
  }
  if (auto a = EnvelopeCodec::read_response(body)) {
    auto bytes = EnvelopeCodec::write_response(*a);
    if (bytes.size() > EnvelopeCodec::kMaxResponse) std::abort();
    auto again = EnvelopeCodec::read_response(bytes);
    if (!again || !(*again == *a)) std::abort();
  }
  return 0;
}
