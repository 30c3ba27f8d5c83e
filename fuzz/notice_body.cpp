// Account notice and empty-answer readers: never crash; an accepted notice is "changed", whose
// body is the fixed 16 bytes, and an accepted answer begins with 0x80.
#include <korvane/peer_bodies/notice.hpp>

#include "body_mutation.hpp"
#include "body_samples.hpp"

#include <cstdlib>

using namespace korvane::peer_bodies;

static const std::vector<base::Bytes>& samples() { return notice_body_samples(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* raw, size_t raw_size) {
  const base::Bytes input = mutated_body(raw, raw_size, samples());
  const uint8_t* data = input.data();
  size_t size = input.size();
  base::ByteView body(data, size);
  if (auto n = AccountNoticeCodec::read_request(body)) {
    if (AccountNoticeCodec::write_request(*n).size() != 16) std::abort();
  }
  if (AccountNoticeCodec::read_response(body) && (size == 0 || data[0] != 0x80)) std::abort();
  return 0;
}
