// Term records against an independent deriver, sealer and opener on Node's crypto
// (tests/peers/coding/term_seal.mjs): both sides derive the same direction keys, seal the same
// message under the same sequence to the same bytes, and open each other's records; a record
// opens on neither side under the other direction.
#include <korvane/coding_service/term_record.hpp>

#include <gtest/gtest.h>

#include "node_lines.hpp"

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace korvane::coding {
namespace {

// Sends the requests to the node script, one a line, and answers its lines.
std::vector<std::string> run_node(const std::vector<std::string>& requests) {
  return testing::run_node_lines(TERM_SEAL_SCRIPT, requests);
}

std::string hex(base::ByteView b) { return base::hex_encode(b); }
std::string hex(std::string_view s) { return base::hex_encode(base::as_bytes(s)); }

TEST(TermNodeInterop, KeysAndRecordsMatchBothWays) {
  std::mt19937 rng(61);
  base::Bytes stream_key(kStreamKeySize);
  for (auto& b : stream_key) b = static_cast<uint8_t>(rng());
  const std::string k = hex(stream_key);

  struct Case {
    TermDirection direction;
    uint64_t sequence;
    WireMessage message;
  };
  const std::vector<Case> cases = {
      {TermDirection::to_laptop, 0, Resume{0}},
      {TermDirection::to_laptop, 1, Input{Lease{9, 8, 7}, 3, Prompt{"run the tests ✓"}}},
      {TermDirection::to_phone, 0, Output{77, std::string("\x1b[1mbold\r\n", 10)}},
      {TermDirection::to_phone, 1ull << 33, Ack{Lease{1}, 3, AckOutcome::written}},
      {TermDirection::to_phone, UINT64_MAX - 1, Exit{0}},
      // The largest frame there is: 262149 bytes, a record of length 262173.
      {TermDirection::to_phone, 5, Output{1, std::string(kMaxOffsetPayloadBytes, '\x7f')}},
  };

  std::vector<std::string> requests;
  for (auto d : {0, 1}) requests.push_back("derive " + k + " " + std::to_string(d));
  std::vector<std::string> ours;
  for (const auto& c : cases) {
    TermKeyState sealer = term_record::derive_state(stream_key, c.direction).value();
    sealer.sequence = c.sequence;
    ours.push_back(term_record::seal(sealer, c.message).value());
    requests.push_back("seal " + k + " " + std::to_string(static_cast<int>(c.direction)) + " " +
                       std::to_string(c.sequence) + " " + hex(encode_wire_message(c.message)));
  }
  const auto node = run_node(requests);
  ASSERT_EQ(node.size(), 2 + cases.size());
  for (auto d : {TermDirection::to_laptop, TermDirection::to_phone})
    EXPECT_EQ(node[static_cast<size_t>(d)], hex(term_record::derive_key(stream_key, d).value().view()));

  requests.clear();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& c = cases[i];
    EXPECT_EQ(node[2 + i], hex(ours[i]));
    // Node's record opens here.
    auto bytes = base::hex_decode(node[2 + i]).value();
    std::string buffer(bytes.begin(), bytes.end());
    TermKeyState opener = term_record::derive_state(stream_key, c.direction).value();
    opener.sequence = c.sequence;
    EXPECT_EQ(std::get<WireMessage>(term_record::open(opener, buffer)), c.message);
    EXPECT_EQ(opener.sequence, c.sequence + 1);
    // Ours opens there, and not under the other direction.
    const int d = static_cast<int>(c.direction);
    requests.push_back("open " + k + " " + std::to_string(d) + " " + std::to_string(c.sequence) + " " + hex(ours[i]));
    requests.push_back("open " + k + " " + std::to_string(1 - d) + " " + std::to_string(c.sequence) + " " + hex(ours[i]));
  }
  const auto opened = run_node(requests);
  ASSERT_EQ(opened.size(), 2 * cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(opened[2 * i], "ok " + hex(encode_wire_message(cases[i].message))) << i;
    EXPECT_EQ(opened[2 * i + 1], "refused") << i;
  }
}

}  // namespace
}  // namespace korvane::coding
