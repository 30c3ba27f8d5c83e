// Strict base64 decoding (both alphabets): any text accepted must be exactly what the encoder
// writes for the decoded bytes, and any bytes must survive an encode-decode round trip.
#include <base/bytes.hpp>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto r = base::base64_decode(text); r && base::base64_encode(*r) != text) std::abort();
  if (auto r = base::base64url_decode(text); r && base::base64url_encode(*r) != text) std::abort();

  base::ByteView bytes(data, size);
  auto std_back = base::base64_decode(base::base64_encode(bytes));
  if (!std_back || !std::equal(std_back->begin(), std_back->end(), bytes.begin(), bytes.end()))
    std::abort();
  auto url_back = base::base64url_decode(base::base64url_encode(bytes));
  if (!url_back || !std::equal(url_back->begin(), url_back->end(), bytes.begin(), bytes.end()))
    std::abort();
  return 0;
}
