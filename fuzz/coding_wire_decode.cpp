// Coding wire decoder: never crashes on any byte stream; every decoded message encodes to a frame
// that decodes to the same message; errors keep the buffer rules (BadLength leaves it untouched).
#include <korvane/coding-tools/wire.hpp>

#include <cstdlib>

using namespace korvane::coding;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string buf(reinterpret_cast<const char*>(data), size);
  for (int i = 0; i < 64; ++i) {
    std::string before = buf;
    auto r = decode_wire_message(buf);
    if (std::holds_alternative<NeedMore>(r)) {
      if (buf != before) std::abort();
      break;
    }
    if (auto* e = std::get_if<WireError>(&r)) {
      if (*e == WireError::bad_length) {
        if (buf != before) std::abort();
        break;
      }
      continue;
    }
    const auto& m = std::get<WireMessage>(r);
    std::string again = encode_wire_message(m);
    auto back = decode_wire_message(again);
    if (!std::holds_alternative<WireMessage>(back) || !(std::get<WireMessage>(back) == m) || !again.empty())
      std::abort();
  }
  return 0;
}
