// MLSMessage decoding of arbitrary bytes: every wire format, re-encoded when it decodes.
#include <mls/messages.hpp>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = mls::decode_from_bytes<mls::MlsMessage>(mls::ByteView(data, size));
  if (m) {
    auto again = mls::encode_to_bytes(*m);
    // What decodes must re-encode to the same bytes: the codec has one form per value.
    if (!again || again->size() != size || !std::equal(again->begin(), again->end(), data)) std::abort();
  }
  return 0;
}
