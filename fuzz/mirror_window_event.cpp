// Fuzz target: the mirror window's decoder of the daemon's messages (first byte the kind). An
// event that decodes must come back unchanged through the daemon's encoder, unless the encoder
// cuts a name longer than it sends.
#include <korvane/mirror/socket.hpp>
#include <korvane/mirror_socket/framing.hpp>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvane;
  if (size == 0) return 0;
  auto event = mirror::decode_mirror_message(data[0], base::ByteView(data + 1, size - 1));
  if (!event) return 0;
  if (auto* info = std::get_if<mirror_socket::ScreenInfo>(&*event); info && info->label.size() > mirror_socket::kMaxLabelBytes) {
    return 0;
  }
  auto frame = mirror_socket::encode_to_window(*event);
  auto back = mirror::decode_mirror_message(frame[4], base::ByteView(frame).subspan(5));
  if (!back || !(*back == *event)) std::abort();
  return 0;
}
