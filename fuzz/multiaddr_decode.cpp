// Multiaddress decoding: binary and text forms must never crash, and whatever decodes must
// re-encode to the same bytes and survive a trip through its text form.
#include <p2p/multiaddr.hpp>

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::ByteView in(data, size);
  if (auto m = p2p::Multiaddr::decode(in)) {
    if (m->encode() != base::Bytes(in.begin(), in.end())) std::abort();
    auto again = p2p::Multiaddr::parse(m->to_string());
    if (!again || *again != *m) std::abort();
  }
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto m = p2p::Multiaddr::parse(text)) {
    auto back = p2p::Multiaddr::decode(m->encode());
    if (!back || *back != *m) std::abort();
  }
  return 0;
}
