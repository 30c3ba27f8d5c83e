// Input arbiter: local input and remote input in any order never break its rules (at most 8
// held prompts; a written prompt ends in a carriage return).
#include <korvane/coding-tools/arbiter.hpp>

#include <cstdlib>

using namespace korvane::coding;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InputArbiter a;
  uint64_t now = 0;
  size_t i = 0;
  while (i < size) {
    uint8_t op = data[i++];
    size_t n = std::min<size_t>(op >> 3, size - i);
    std::string chunk(reinterpret_cast<const char*>(data) + i, n);
    i += n;
    now += op & 7 ? 300 : 2500;
    Lease lease{};
    lease[0] = op & 3;
    switch (op & 7) {
      case 0: case 1: case 2:
        a.note_local(chunk, now);
        break;
      case 3: {
        auto d = a.deliver(lease, op, Prompt{chunk}, now);
        if (d.outcome == AckOutcome::written && (d.bytes.empty() || d.bytes.back() != '\r')) std::abort();
        break;
      }
      case 4:
        (void)a.deliver(lease, op, Keys{std::vector<uint8_t>(chunk.begin(), chunk.end())}, now);
        break;
      case 5:
        (void)a.deliver(lease, op, Cancel{static_cast<uint64_t>(op)}, now);
        break;
      default:
        (void)a.ready(now);
    }
    if (a.held_seqs().size() > kMaxHeld) std::abort();
  }
  return 0;
}
