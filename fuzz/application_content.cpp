// Application content: never crash or read past the input; accepted content re-encodes, and
// decodes again to the same value. For arms whose conversion keeps every field the re-encoding
// is the input itself; the others normalise (dropped codes, unknown states read as a default).
// Inputs whose first byte is odd are edits applied to a valid content of some arm.
#include <korvane/protocol/application_wire.hpp>

#include <cstdlib>
#include <vector>

using namespace korvane;
using namespace korvane::protocol;

namespace {

DeviceId dev(uint8_t b) {
  DeviceId d{};
  d[0] = 0x12;
  d[1] = 0x20;
  for (size_t i = 2; i < d.size(); ++i) d[i] = static_cast<uint8_t>(b + i);
  return d;
}
Id16 id(uint8_t b) {
  Id16 a;
  a.fill(b);
  return a;
}

CodingSessionEntry coding_entry(const char* id) {
  CodingSessionEntry e;
  e.session_id = id;
  e.tool = "tool";
  e.folder = "/src";
  e.attention = "?";
  e.cols = 80;
  e.rows = 24;
  e.state = CodingSessionState::working;
  return e;
}

std::vector<base::Bytes> samples() {
  constexpr uint64_t t = 1700000000000;
  std::vector<ApplicationContent> values = {
      ChatMessage{id(1), id(2), dev(3), t, "hello"},
      Acknowledgement{id(4), AcknowledgementState::delivered},
      ClipboardPost{id(5), dev(6), t, t + 7200000, "text", false, t},
      FileChunk{id(7), 1, 2, 3, base::Bytes(40, 9)},
      GroupRecord{id(8), "g", t, dev(9), t, dev(9), {{dev(10), GroupMemberState::removed, t, dev(9)}}},
      CapabilityState{id(11), id(12), dev(13), dev(14), 2, {Capability::message, Capability::lock}, t, t + 604800000},
      PresenceBeacon{dev(15), PresenceState::Locked, 50, true, false, t},
      SessionLock{id(16), id(17), id(18), dev(19), t, t + 30000, SessionLockResult{SessionLockOutcome::locked}},
      MicrophoneSession{id(20), id(21), id(22), t, t + 30000, dev(23), MicrophoneOffer{Digest32{1}, {1}, {2}}},
      Coding{id(24), id(25), id(26), dev(27), t, t + 30000, CodingList{{coding_entry("a"), coding_entry("b-2")}}},
      Coding{id(24), id(25), id(26), dev(27), t, t + 30000, CodingLeaseProof{"s", Digest32{3}, base::Bytes(8, 4)}},
  };
  std::vector<base::Bytes> out;
  for (const auto& v : values) {
    auto b = application_wire::encode_content(v);
    if (!b) std::abort();
    out.push_back(*b);
  }
  return out;
}

bool lossless(const ApplicationContent& c) {
  return !std::holds_alternative<DeviceProfile>(c) && !std::holds_alternative<CapabilityState>(c) &&
         !std::holds_alternative<PresenceBeacon>(c) && !std::holds_alternative<Hotspot>(c) &&
         !std::holds_alternative<SessionLock>(c) && !std::holds_alternative<MicrophoneSession>(c) &&
         !std::holds_alternative<MirrorSession>(c) && !std::holds_alternative<WebcamSession>(c) &&
         !std::holds_alternative<AudioSession>(c) && !std::holds_alternative<Coding>(c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<base::Bytes> valid = samples();
  base::Bytes input(data, data + size);
  if (size > 1 && (data[0] & 1)) {
    input = valid[data[1] % valid.size()];
    for (size_t i = 2; i + 1 < size; i += 2) {
      if (data[i] == 0xff)
        input.push_back(data[i + 1]);
      else
        input[data[i] % input.size()] ^= data[i + 1];
    }
  }
  auto got = application_wire::decode_content(input);
  if (!got) return 0;
  auto again = application_wire::encode_content(*got);
  if (!again) std::abort();
  if (lossless(*got) && *again != input) std::abort();
  auto back = application_wire::decode_content(*again);
  if (!back || !(*back == *got)) std::abort();
  return 0;
}
