// multistream-select message splitting on arbitrary bytes, fed in uneven pieces: no crash, and
// every message taken re-encodes to the bytes it came from.
#include <p2p/multistream.hpp>

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  p2p::multistream::Reader reader;
  base::Bytes consumed;
  size_t pos = 0;
  size_t step = size ? (data[0] % 7) + 1 : 1;
  std::string msg;
  while (pos < size) {
    size_t n = std::min(step, size - pos);
    reader.feed(base::ByteView(data + pos, n));
    pos += n;
    for (;;) {
      auto st = reader.next(msg);
      if (st != p2p::multistream::Reader::Status::message) {
        if (st == p2p::multistream::Reader::Status::invalid) return 0;
        break;
      }
      if (msg.size() >= p2p::multistream::kMaxMessage) std::abort();
      p2p::multistream::append_message(consumed, msg);
    }
  }
  base::Bytes rest = reader.take_rest();
  consumed.insert(consumed.end(), rest.begin(), rest.end());
  if (consumed != base::Bytes(data, data + size)) std::abort();
  return 0;
}
