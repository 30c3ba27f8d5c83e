// yamux frames from a hostile peer, fed in uneven pieces to a listening session whose application
// reads a little after each piece: no crash, headers re-encode to their bytes, and no stream ever
// buffers more than its receive window.
#include <p2p/yamux.hpp>

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace p2p::yamux;
  if (size >= kHeaderSize) {
    auto h = decode_header(base::ByteView(data, kHeaderSize));
    if (h && std::memcmp(encode_header(*h).data(), data, kHeaderSize) != 0) std::abort();
  }
  Session s(Session::Role::server);
  std::vector<uint32_t> ids;
  size_t pos = 0;
  size_t step = size ? (data[0] % 23) + 1 : 1;
  while (pos < size) {
    size_t n = std::min(step, size - pos);
    bool ok = s.feed(base::ByteView(data + pos, n)).has_value();
    pos += n;
    s.take_output();
    if (!ok) {
      if (!s.failed()) std::abort();
      return 0;
    }
    while (auto id = s.accept()) ids.push_back(*id);
    for (uint32_t id : ids) {
      if (s.readable(id) > kInitialWindow) std::abort();
      (void)s.read(id, step * 100);
      if (step % 3 == 0) (void)s.write(id, base::ByteView(data, std::min<size_t>(size, 40)));
    }
  }
  return 0;
}
