// Circuit relay messages from a hostile relay: both decoders on the whole input, and the frame
// reader on the same bytes in uneven pieces. No crash; whatever decodes re-encodes to a message
// that decodes to the same value.
#include <p2p/relay.hpp>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace p2p::relay;
  base::ByteView in(data, size);
  if (auto m = HopMessage::decode(in)) {
    auto again = HopMessage::decode(m->encode());
    if (!again || !(*again == *m)) std::abort();
  }
  if (auto m = StopMessage::decode(in)) {
    auto again = StopMessage::decode(m->encode());
    if (!again || !(*again == *m)) std::abort();
  }
  FrameReader r;
  size_t step = size ? (data[0] % 7) + 1 : 1;
  for (size_t pos = 0; pos < size; pos += step) {
    r.feed(in.subspan(pos, std::min(step, size - pos)));
    base::Bytes msg;
    auto st = r.next(msg);
    if (st == FrameReader::Status::invalid) break;
    if (st == FrameReader::Status::message) {
      if (msg.empty() || msg.size() > kMaxMessage) std::abort();
      (void)HopMessage::decode(msg);
    }
    if (r.buffered() > size) std::abort();
  }
  return 0;
}
