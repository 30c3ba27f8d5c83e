// Multicast DNS packets: decoding must never crash; whatever decodes re-encodes to a message
// that decodes to the same value, and reading announcements from it stays within bounds.
#include <p2p/mdns.hpp>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = p2p::mdns::decode_message(base::ByteView(data, size));
  if (!m) return 0;
  if (auto bytes = p2p::mdns::encode_message(*m)) {
    auto again = p2p::mdns::decode_message(*bytes);
    if (!again || *again != *m) std::abort();
  }
  (void)p2p::mdns::is_peer_query(*m);
  static const p2p::PeerId self;
  for (const auto& a : p2p::mdns::parse_response(*m, self))
    if (a.addresses.empty()) std::abort();
  return 0;
}
