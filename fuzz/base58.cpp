// Base58btc decoding: any text accepted must be what the encoder writes for the decoded bytes,
// and any bytes must survive an encode-decode round trip.
#include <base/bytes.hpp>

#include <algorithm>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 256) return 0;  // the codec is quadratic; identifiers are short
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto r = base::base58_decode(text); r && base::base58_encode(*r) != text) std::abort();

  base::ByteView bytes(data, size);
  auto back = base::base58_decode(base::base58_encode(bytes));
  if (!back || !std::equal(back->begin(), back->end(), bytes.begin(), bytes.end())) std::abort();
  return 0;
}
