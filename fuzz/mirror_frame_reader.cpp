// Fuzz target: the mirror socket's frame reader and the daemon's request decoder. The first byte
// sets where the stream is cut into the pieces the reader is fed; every request that decodes must
// encode (with the window's encoder) to exactly the frame it came from.
#include <korvane/mirror/socket.hpp>
#include <korvane/mirror_socket/framing.hpp>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvane;
  if (size == 0) return 0;
  size_t piece = size_t{data[0]} + 1;
  base::ByteView stream(data + 1, size - 1);
  mirror_socket::FrameReader reader;
  for (size_t at = 0; at < stream.size(); at += piece) {
    reader.feed(stream.subspan(at, std::min(piece, stream.size() - at)));
    while (true) {
      auto frame = reader.next();
      if (!frame) return 0;  // an impossible length ends the stream
      if (!*frame) break;
      auto request = mirror_socket::decode_from_window((*frame)->kind, (*frame)->payload);
      if (!request) continue;
      auto again = mirror::encode_mirror_message(*request);
      if (!again) std::abort();
      if (*again != mirror_socket::encode_frame((*frame)->kind, (*frame)->payload)) std::abort();
    }
  }
  return 0;
}
