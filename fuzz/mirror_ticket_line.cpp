// Fuzz target: the ticket line read at start. A ticket that parses must parse again from its
// own hexadecimal form, to the same bytes.
#include <korvane/mirror/socket.hpp>

#include <base/bytes.hpp>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvane;
  auto ticket = mirror::parse_ticket_line(base::as_text(base::ByteView(data, size)));
  if (!ticket) return 0;
  auto again = mirror::parse_ticket_line(base::hex_encode(*ticket) + "\n");
  if (!again || *again != *ticket) std::abort();
  return 0;
}
