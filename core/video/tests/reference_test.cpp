// Cross-checks the sealed live formats against an independent sealer and opener in python
// (live_seal_reference.py, on python3-cryptography): what we seal it opens to the same fields,
// and what it seals we open, for video frames, feedback packets, input records and status
// records.
#include <korvane/input/sealed.hpp>
#include <korvane/video/feedback.hpp>
#include <korvane/video/frame.hpp>

#include <crypto/crypto.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

namespace korvane::video {
namespace {

using base::Bytes;
using nlohmann::json;

Bytes unhex(const std::string& s) { return base::hex_decode(s).value(); }
std::string hex(base::ByteView b) { return base::hex_encode(b); }

// Sends the request to the python program through a temporary file and takes the JSON reply from
// its standard output. The request's hex runs past half a million digits, far more than one
// command argument can hold on Linux. A failed run returns a null json, which the caller must
// check before indexing it.
json run_reference(const json& request) {
  const std::string path = ::testing::TempDir() + "live-seal-" + std::to_string(getpid()) + ".json";
  // The unnamed stream is destroyed at the end of this statement, so the file is flushed and
  // closed before the child process opens it.
  std::ofstream(path) << request.dump();
  const std::string cmd = std::string(KORVANE_PYTHON " " LIVE_SEAL_REFERENCE " ") + path;
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[65536];
  // The pipe is read to its end before pclose, which waits for the child: a child still writing a
  // long reply would otherwise be cut off.
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = pclose(p);
  std::remove(path.c_str());
  // EXPECT, since the ASSERT macros return without a value and so can't be used in a function that
  // returns json.
  EXPECT_EQ(status, 0) << "the python reference failed (is python3-cryptography installed?)";
  return status == 0 ? json::parse(out) : json();
}

TEST(LiveSealReference, Rfc8439VectorUnderTheLiveNonce) {
  // RFC 8439 section 2.8.2: its nonce is the live nonce of salt 7 and sequence 0x4041424344454647.
  const auto nonce = input_wire::live_nonce(7, 0x4041424344454647);
  // The salt goes low byte first (7 becomes 07000000) and the sequence high byte first (40 down to
  // 47). Swapping either order would change the nonce.
  EXPECT_EQ(hex(nonce), "070000004041424344454647");
  Bytes key;
  for (int i = 0x80; i < 0xA0; ++i) key.push_back(static_cast<uint8_t>(i));
  const std::string plain =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
      "it.";
  auto sealed = crypto::aead_seal(key, nonce, unhex("50515253c0c1c2c3c4c5c6c7"), base::as_bytes(plain)).value();
  // The last 16 bytes are the tag, computed over the associated data and the ciphertext, so this
  // one comparison covers key, nonce, associated data and text.
  EXPECT_EQ(hex(base::ByteView(sealed).last(16)), "1ae10b594f09e26a7e902ecbd0600691");
}

// Both directions share one python run: the request lists packets to open and packets to seal, and
// the replies are matched to them by position. Adding, removing or moving an entry therefore means
// changing the checks further down as well.
TEST(LiveSealReference, BothWaysForEveryFormat) {
  const Bytes key = unhex("c0ffee00112233445566778899aabbccddeeff0123456789abcdef0011223344");
  // The four sealers share one key and number their packets from 0, so different salts are what
  // keep their nonces apart. Several values have the top bit set, which would expose a salt
  // handled as a signed number.
  const uint32_t frame_salt = 0x01020304, feedback_salt = 0xFFFFFFFE, input_salt = 0x80000000, status_salt = 9;

  // Ours, for the reference to open.
  FrameSealer frames(key, frame_salt);
  FeedbackSealer feedback(key, feedback_salt);
  input_wire::SealingKey records(key, input_salt);
  input_wire::SealingKey statuses(key, status_salt);
  struct FrameCase {
    uint64_t ts;
    FrameFlags flags;
    Bytes payload;
  };
  // Sealed in this order, the cases get sequences 0, 1 and 2. The last timestamp is the largest
  // 64-bit value, which would not survive a trip through a double or a signed integer.
  std::vector<FrameCase> frame_cases = {
      {0, {true, false, false, 0}, {0, 0, 0, 1, 0x67, 1, 0, 0, 1, 0x68, 2, 0, 0, 1, 0x65, 3}},
      {16'666, {false, true, true, 2}, Bytes{0x41}},
      {0xFFFFFFFFFFFFFFFF, {false, false, false, 3}, Bytes(200'000, 0xA5)},
  };
  std::vector<input_wire::InputRecord> input_cases = {
      input_wire::Pointer{0, 3, 100, 65535, 1080, 2340}, input_wire::Hold{}, input_wire::Scroll{1, 2, -120, 240},
      input_wire::Pinch{5, 6, -1}, input_wire::Key{1, 41, 15}, input_wire::Text{std::string(256, 'z')},
      input_wire::PhoneButton{9}, input_wire::Reset{}};
  json request = {{"open", json::array()}, {"seal", json::array()}};
  auto add_open = [&](const char* kind, uint32_t salt, const Bytes& bytes) {
    request["open"].push_back({{"kind", kind}, {"key", hex(key)}, {"salt", salt}, {"bytes", hex(bytes)}});
  };
  for (const auto& c : frame_cases) add_open("frame", frame_salt, seal_frame(frames, c.ts, c.flags, c.payload).value());
  // No report means a key-frame request, type 1, whose payload is 12 zero bytes, the same size as
  // the payload of a type 2 report.
  auto request_packet = seal_feedback(feedback, std::nullopt).value();
  auto report_packet = seal_feedback(feedback, ReceiverReport{0x01020304, 0xA0B0C0D0, 0xBEEF, 65535}).value();
  add_open("feedback", feedback_salt, Bytes(request_packet.begin(), request_packet.end()));
  add_open("feedback", feedback_salt, Bytes(report_packet.begin(), report_packet.end()));
  // The encoded form is kept because the reference reports a type and raw payload, not a decoded
  // record.
  std::vector<input_wire::EncodedRecord> encoded;
  for (const auto& r : input_cases) {
    encoded.push_back(input_wire::encode_record(r).value());
    add_open("record", input_salt, input_wire::seal_record(records, encoded.back().type, encoded.back().payload).value());
  }
  // The three fields fill bits 0, 1 and 2 in order, so true, false, true gives 1 + 4 = 0x05.
  const uint8_t status_byte = input_wire::encode_status({true, false, true});
  add_open("record", status_salt, input_wire::seal_record(statuses, input_wire::kStatusType, Bytes{status_byte}).value());

  // The reference's, for us to open: rising sequences with gaps.
  auto add_seal = [&](json item) {
    item["key"] = hex(key);
    request["seal"].push_back(item);
  };
  add_seal({{"kind", "frame"}, {"salt", frame_salt}, {"sequence", 0}, {"timestamp", 5}, {"flags", 1}, {"payload", "00000165aa"}});
  // Flags 30 is 2 + (3 << 2) + 16: bit 1 set, rotation 3 and bit 4 set, with the key-frame bit
  // clear. The 140,000 digits decode to 70,000 bytes of 0xBB.
  add_seal({{"kind", "frame"}, {"salt", frame_salt}, {"sequence", 7}, {"timestamp", 6}, {"flags", 30}, {"payload", std::string(2 * 70'000, 'b')}});
  // Two 4-byte and two 2-byte fields, high byte first: 10, 2, 0 and 200.
  add_seal({{"kind", "feedback"}, {"salt", feedback_salt}, {"sequence", 3}, {"type", 2}, {"payload", "0000000a00000002000000c8"}});
  add_seal({{"kind", "feedback"}, {"salt", feedback_salt}, {"sequence", 4}, {"type", 1}, {"payload", std::string(24, '0')}});
  add_seal({{"kind", "record"}, {"salt", input_salt}, {"sequence", 2}, {"type", 5}, {"payload", "00000406"}});
  add_seal({{"kind", "record"}, {"salt", input_salt}, {"sequence", 3}, {"type", 6}, {"payload", hex(base::as_bytes("h\xC3\xA9llo"))}});
  add_seal({{"kind", "record"}, {"salt", status_salt}, {"sequence", 11}, {"type", 64}, {"payload", "06"}});

  const json answer = run_reference(request);
  ASSERT_TRUE(answer.is_object());
  const auto& opened = answer["opened"];
  // Three frames, two feedback packets, eight records and one status make 14. This must stop the
  // test on a mismatch, as the checks below index by position without looking at the size.
  ASSERT_EQ(opened.size(), frame_cases.size() + 2 + input_cases.size() + 1);
  // Walks the replies in the order of the add_open calls; each block below must leave it at the
  // first entry of the next.
  size_t at = 0;
  for (size_t i = 0; i < frame_cases.size(); ++i, ++at) {
    EXPECT_EQ(opened[at]["sequence"], i);
    EXPECT_EQ(opened[at]["timestamp"], frame_cases[i].ts);
    EXPECT_EQ(opened[at]["flags"], frame_cases[i].flags.byte());
    EXPECT_EQ(opened[at]["payload"], hex(frame_cases[i].payload));
  }
  EXPECT_EQ(opened[at]["type"], 1);
  EXPECT_EQ(opened[at++]["payload"], std::string(24, '0'));
  EXPECT_EQ(opened[at]["type"], 2);
  EXPECT_EQ(opened[at]["sequence"], 1);
  EXPECT_EQ(opened[at++]["payload"], "01020304a0b0c0d0beefffff");
  for (size_t i = 0; i < encoded.size(); ++i, ++at) {
    // Records are numbered from 0 again, because their sealing key counts apart from the frames
    // and feedback.
    EXPECT_EQ(opened[at]["sequence"], i);
    EXPECT_EQ(opened[at]["type"], encoded[i].type);
    EXPECT_EQ(opened[at]["payload"], hex(encoded[i].payload));
  }
  EXPECT_EQ(opened[at]["type"], 64);
  EXPECT_EQ(opened[at]["payload"], "05");

  const auto& sealed = answer["sealed"];
  ASSERT_EQ(sealed.size(), 7u);
  // One opener serves all the frames, since it holds the sequence mark that the replay check at
  // the end depends on.
  FrameOpener frame_opener(key, frame_salt);
  auto open_frame_hex = [&](const std::string& h) {
    const Bytes f = unhex(h);
    std::array<uint8_t, kFrameHeaderSize> head{};
    std::memcpy(head.data(), f.data(), head.size());
    auto header = parse_frame_header(head);
    EXPECT_TRUE(header);
    return open_frame(frame_opener, *header, base::ByteView(f).subspan(kFrameHeaderSize));
  };
  auto f0 = open_frame_hex(sealed[0]);
  ASSERT_TRUE(f0);
  EXPECT_EQ(hex(f0->payload), "00000165aa");
  EXPECT_EQ(f0->flags, (FrameFlags{true, false, false, 0}));
  EXPECT_EQ(f0->timestamp_us, 5u);
  // Byte 17 is the low byte of the timestamp, so 6 becomes 0x46. The altered copy goes first:
  // sequence 7 is still fresh, so the tag is what refuses it, and the genuine frame opening
  // afterwards shows that the failure didn't use up the number.
  Bytes retimed = unhex(sealed[1]);
  retimed[17] ^= 0x40;
  EXPECT_EQ(open_frame_hex(hex(retimed)).error(), VideoFrameError::not_authentic);
  auto f1 = open_frame_hex(sealed[1]);
  ASSERT_TRUE(f1);
  EXPECT_EQ(f1->payload, Bytes(70'000, 0xBB));
  EXPECT_EQ(f1->flags, (FrameFlags{false, true, true, 3}));
  EXPECT_EQ(open_frame_hex(sealed[1]).error(), VideoFrameError::replayed);

  FeedbackOpener feedback_opener(key, feedback_salt);
  // The same opener takes sequence 3 and then 4, both at time 0.
  EXPECT_EQ(open_feedback(feedback_opener, unhex(sealed[2]), 0).value(), Feedback(ReceiverReport{10, 2, 0, 200}));
  EXPECT_EQ(open_feedback(feedback_opener, unhex(sealed[3]), 0).value(), Feedback(KeyFrameRequest{}));

  // The key is taken by reference so that its state carries over from one record to the next.
  auto open_record_hex = [](input_wire::OpeningKey& k, const std::string& h) {
    const Bytes r = unhex(h);
    std::array<uint8_t, input_wire::kSealedHeaderSize> head{};
    std::memcpy(head.data(), r.data(), head.size());
    auto header = input_wire::parse_header(head).value();
    auto payload = input_wire::open_record(k, header, base::ByteView(r).subspan(input_wire::kSealedHeaderSize)).value();
    return input_wire::parse_record(header.type, payload).value().value();
  };
  input_wire::OpeningKey record_opener(key, input_salt);
  EXPECT_EQ(open_record_hex(record_opener, sealed[4]), input_wire::InputRecord(input_wire::Key{0, 4, 6}));
  EXPECT_EQ(open_record_hex(record_opener, sealed[5]), input_wire::InputRecord(input_wire::Text{"h\xC3\xA9llo"}));
  input_wire::OpeningKey status_opener(key, status_salt);
  // The status payload is read by parse_status instead of parse_record, so it can't go through the
  // helper above. Its opener accepts 11 as a first sequence.
  const Bytes st = unhex(sealed[6]);
  std::array<uint8_t, input_wire::kSealedHeaderSize> head{};
  std::memcpy(head.data(), st.data(), head.size());
  auto payload = input_wire::open_record(status_opener, input_wire::parse_header(head).value(),
                                         base::ByteView(st).subspan(input_wire::kSealedHeaderSize));
  ASSERT_TRUE(payload);
  // 0x06 has bits 1 and 2 set, hence false, true, true.
  EXPECT_EQ(input_wire::parse_status(*payload).value(), (input_wire::InputStatus{false, true, true}));
}

}  // namespace
}  // namespace korvane::video
