// daemon::decode_command on any operation and payload: no crash, and whatever is accepted (with
// or without the operation check) writes back to a payload that reads as the same command.
#include <korvane/daemon/command_json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t operation = data[0];
  std::string_view payload(reinterpret_cast<const char*>(data + 1), size - 1);
  auto decoded = korvane::daemon::decode_command(operation, payload);
  auto read = korvane::daemon::read_command(payload);
  if (decoded && !read) std::abort();
  if (read) {
    auto again = korvane::daemon::read_command(korvane::daemon::write_command(read.value()));
    if (!again || !(again.value() == read.value())) std::abort();
  }
  (void)korvane::daemon::decode_mirror_ticket_request(payload);
  return 0;
}
