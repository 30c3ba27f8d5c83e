// Fuzz target: the local IPC frame decoder. A frame that decodes must encode again to a frame
// that decodes to the same value.
#include <korvane/local_ipc/frame.hpp>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvane::local_ipc;
  auto frame = decode_frame(base::ByteView(data, size));
  if (!frame) return 0;
  auto again = encode_frame(*frame);
  if (!again) std::abort();
  auto back = decode_frame(*again);
  if (!back || !(*back == *frame)) std::abort();
  return 0;
}
