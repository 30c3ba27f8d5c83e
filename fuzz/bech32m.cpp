// Strict bech32m decoding: any text accepted (as 5-bit groups or as bytes) must be the encoder's
// output for what it decoded to, apart from letter case, which the decoder accepts in either
// (but not mixed) form; bytes survive a round trip; a changed character is always refused.
#include <base/bytes.hpp>

#include <cstdlib>
#include <string>

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto groups = base::bech32m_decode_groups(text);
  if (groups) {
    auto again = base::bech32m_encode_groups(groups->first, groups->second);
    if (!again || *again != lower(text)) std::abort();
  }
  auto bytes = base::bech32m_decode(text);
  if (bytes) {
    if (!groups) std::abort();
    auto again = base::bech32m_encode(bytes->hrp, bytes->data);
    if (!again || *again != lower(text)) std::abort();
  }

  // Bytes under a fixed prefix survive a round trip (without the length limit).
  base::ByteView raw(data, size);
  auto encoded = base::bech32m_encode("fz", raw, 1u << 20);
  if (!encoded) std::abort();
  auto back = base::bech32m_decode(*encoded, 1u << 20);
  if (!back || back->hrp != "fz" ||
      !std::equal(back->data.begin(), back->data.end(), raw.begin(), raw.end()))
    std::abort();

  // Within the length limit the checksum catches any one changed character: the first input
  // byte picks the position, the second the replacement.
  if (size >= 2 && encoded->size() <= 90) {
    std::string altered = *encoded;
    size_t pos = data[0] % altered.size();
    char replacement = static_cast<char>(data[1]);
    if (altered[pos] != replacement) {
      altered[pos] = replacement;
      if (base::bech32m_decode_groups(altered)) std::abort();
    }
  }
  return 0;
}
