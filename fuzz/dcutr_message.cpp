// Hole punch messages from a hostile peer: a decoded message re-encodes to one that decodes to
// the same value, and the same bytes fed in pieces to both sides of the exchange never crash it,
// never yield more than the allowed number of peer addresses, and never ask to punch or dial
// without an address.
#include <p2p/dcutr.hpp>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace p2p::dcutr;
  base::ByteView in(data, size);
  if (auto m = Message::decode(in)) {
    auto again = Message::decode(m->encode());
    if (!again || again->type != m->type || again->addrs != m->addrs) std::abort();
  }
  auto ours = std::vector<p2p::Multiaddr>{*p2p::Multiaddr::parse("/ip4/1.2.3.4/udp/4001/quic-v1")};
  size_t step = size ? (data[0] % 17) + 1 : 1;
  for (auto role : {Exchange::Role::initiator, Exchange::Role::responder}) {
    Exchange ex(role, ours);
    auto now = std::chrono::steady_clock::now();
    if (role == Exchange::Role::initiator && !ex.start(now)) std::abort();
    for (size_t pos = 0; pos < size; pos += step) {
      auto s = ex.on_bytes(in.subspan(pos, std::min(step, size - pos)), now);
      if (!s) break;
      if (ex.peer_addresses().size() > kMaxPeerAddresses) std::abort();
      if ((s->punch || s->dial) && ex.peer_addresses().empty()) std::abort();
    }
  }
  return 0;
}
