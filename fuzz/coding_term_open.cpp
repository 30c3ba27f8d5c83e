// Fuzz target: the reading side of a terminal stream. Byte 0 chooses the opener: even, the
// hosting side (the first record tried under two pending attachments' keys, the stream then
// read under the key that opened it); odd, the viewing side (records under the phone-bound key
// from sequence 0). The rest is the stream, read in pieces of up to byte 1 + 1 bytes until a
// record is refused or the input ends. Every opened message must seal again to a record that
// opens to the same message, under the same sequence.
#include "coding_term_fuzz_keys.hpp"

#include <korvane/coding_service/term_record.hpp>

#include <cstdlib>

namespace {

using namespace korvane;
using namespace korvane::coding;

void check_again(const TermKeyState& opener, uint64_t sequence, const WireMessage& message, base::ByteView stream_key) {
  auto sealer = term_record::derive_state(stream_key, opener.direction);
  auto reader = term_record::derive_state(stream_key, opener.direction);
  if (!sealer || !reader) std::abort();
  sealer->sequence = reader->sequence = sequence;
  auto record = term_record::seal(*sealer, message);
  if (!record) {
    // Only a message whose compact encoding outgrew the largest frame (it came in a looser
    // form) may fail to seal again.
    if (encode_wire_message(message).size() <= kMaxTermPlaintext) std::abort();
    return;
  }
  auto opened = term_record::open(*reader, *record);
  auto* again = std::get_if<WireMessage>(&opened);
  if (!again || !(*again == message) || !record->empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool hosting = data[0] % 2 == 0;
  const size_t piece = size_t{data[1]} + 1;
  const base::Bytes keys[] = {coding_term_fuzz::stream_key(0), coding_term_fuzz::stream_key(1)};
  base::ByteView rest(data + 2, size - 2);
  std::string buffer;
  auto more = [&] {
    const size_t n = std::min(piece, rest.size());
    buffer.append(reinterpret_cast<const char*>(rest.data()), n);
    rest = rest.subspan(n);
    return n > 0;
  };

  std::optional<TermKeyState> opener;
  base::ByteView key;
  if (hosting) {
    const base::ByteView views[] = {keys[0], keys[1]};
    for (;;) {
      auto r = term_record::open_first(views, buffer);
      if (auto* first = std::get_if<term_record::FirstRecord>(&r)) {
        if (first->opening.sequence != 1) std::abort();
        key = views[first->candidate];
        check_again(first->opening, 0, first->message, key);
        opener = std::move(first->opening);
        break;
      }
      if (std::holds_alternative<TermRecordError>(r) || !more()) return 0;
    }
  } else {
    key = keys[1];
    opener = term_record::derive_state(key, TermDirection::to_phone);
  }

  for (;;) {
    const uint64_t sequence = opener->sequence;
    const size_t before = buffer.size();
    auto r = term_record::open(*opener, buffer);
    if (auto* message = std::get_if<WireMessage>(&r)) {
      if (opener->sequence != sequence + 1 || buffer.size() >= before) std::abort();
      check_again(*opener, sequence, *message, key);
      continue;
    }
    if (opener->sequence != sequence) std::abort();
    if (std::holds_alternative<TermRecordError>(r) || !more()) return 0;
  }
}
