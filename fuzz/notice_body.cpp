// Account notice and empty-answer readers: never crash; an accepted notice is "changed", whose
// body is the fixed 16 bytes, and an accepted answer begins with 0x80.
#include <korvane/peer_bodies/notice.hpp>

#include <cstdlib>

using namespace korvane::peer_bodies;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::ByteView body(data, size);
  if (auto n = AccountNoticeCodec::read_request(body)) {
    if (AccountNoticeCodec::write_request(*n).size() != 16) std::abort();
  }
  if (AccountNoticeCodec::read_response(body) && data[0] != 0x80) std::abort();
  return 0;
}
