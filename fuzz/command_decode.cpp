// daemon::decode_command on any operation and payload: no crash, and whatever is accepted (with
// or without the operation check) writes back to a payload that reads as the same command.
//
// Input: one byte of operation, then either the payload itself (second byte 0x80 or above) or a
// seed command chosen by the second byte with the remaining bytes spliced in at a place chosen
// by the third, so that random inputs reach the field decoders and not only the JSON reader.
#include <korvane/daemon/command_json.hpp>

#include "command_seeds.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>


extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  uint8_t operation = data[0];
  std::string payload;
  if (data[1] >= 0x80 || size < 3) {
    payload.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  } else {
    payload = kCommandSeeds[data[1] % std::size(kCommandSeeds)];
    size_t at = payload.size() * data[2] / 256;
    payload.insert(at, reinterpret_cast<const char*>(data + 3), size - 3);
  }
  auto decoded = korvane::daemon::decode_command(operation, payload);
  auto read = korvane::daemon::read_command(payload);
  if (decoded && !read) std::abort();
  if (read) {
    auto again = korvane::daemon::read_command(korvane::daemon::write_command(read.value()));
    if (!again || !(again.value() == read.value())) std::abort();
  }
  if (auto ticket = korvane::daemon::decode_mirror_ticket_request(payload)) {
    auto again = korvane::daemon::decode_mirror_ticket_request(korvane::daemon::write_mirror_ticket_request(ticket.value()));
    if (!again || !(again.value() == ticket.value())) std::abort();
  }
  return 0;
}
