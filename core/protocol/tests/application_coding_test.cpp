// Coding content: the step check, the byte layout of the header and the steps, the outcome and
// state codes read from the wire, and the 12288-byte cap on both sides.
#include "application_coder.hpp"

#include <korvane/protocol/application_wire.hpp>
#include <korvane/protocol/device_id.hpp>

#include <gtest/gtest.h>

#include <functional>

namespace korvane {
namespace {

using namespace test::content;

std::string repeat(std::string_view piece, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += piece;
  return s;
}

// The header of the fixture's coding message in canonical order, its lifetime given, then the
// step (when there is one) at `step_field`.
Raw coding_body(const Raw* step, uint32_t step_field, uint64_t life = 30000, size_t id_size = 16) {
  auto c = coding();
  base::Bytes record(c.record_id.begin(), c.record_id.end());
  record.resize(id_size, 7);
  Raw b;
  b.bytes(1, record).bytes(2, c.conversation_id).text(3, text(c.origin_device_id)).varint(4, kT)
      .varint(5, kT + life).bytes(6, c.operation_id);
  if (step) b.msg(step_field, *step);
  return b;
}
base::Bytes content(const Raw& step, uint32_t step_field, uint64_t life = 30000) {
  return Raw().msg(31, coding_body(&step, step_field, life));
}
const Coding& coding_of(const base::Result<ApplicationContent, E>& r) { return std::get<Coding>(*r); }

TEST(CodingContent, GoldenLayouts) {
  // The whole message: arm key 0xfa 0x01, the header with the operation id last, then the step.
  auto d = coding(CodingDetach{"s"});
  base::Bytes want = Raw().msg(31, Raw().bytes(1, d.record_id).bytes(2, d.conversation_id).text(3, text(d.origin_device_id))
                                       .varint(4, kT).varint(5, kT + 30000).bytes(6, d.operation_id)
                                       .msg(14, Raw().text(1, "s")));
  EXPECT_EQ(*encode_content(d), want);
  EXPECT_EQ(base::hex_encode(want).substr(0, 4), "fa01");

  struct Row {
    const char* name;
    CodingStep step;
    std::string tail;  // the last bytes of the encoding, in hex
  } rows[] = {
      {"empty list", CodingList{}, "5200"},
      {"step without fields", CodingEmpty{}, "aa0100"},
      {"enrolled unavailable is 8", CodingEnrolled{CodingOutcome::unavailable}, "a201020808"},
      {"enrolled ok is 1", CodingEnrolled{CodingOutcome::ok}, "a201020801"},
      {"attach from offset 0", CodingAttach{"s", 0}, "62030a0173"},
      {"attention, not urgent, no text", CodingAttention{"s", "", false}, "5a030a0173"},
      {"attention, urgent", CodingAttention{"s", "", true}, "5a050a01731001"},
      {"entry with its defaults: state idle is 3", CodingList{{bare_entry("s")}}, "52070a050a01733803"},
      {"entry working, 65535 columns",
       CodingList{{CodingSessionEntry{"s", "", "", "", "", "", 0, 65535, 0, false, CodingSessionState::working}}},
       "520b0a090a0173380150ffff03"},
      {"attached: stream key in full", CodingAttached{"s", digest(1), CodingOutcome::gone},
       "6a270a01731003" "1a20" + base::hex_encode(digest(1))},
      {"lease result: lease id in full", CodingLeaseResult{"s", id16(0), 5, CodingOutcome::not_enrolled},
       "9201190a01731005" "1a10" "000102030405060708090a0b0c0d0e0f" "2005"},
  };
  for (const auto& r : rows) {
    auto bytes = encode_content(coding(r.step));
    ASSERT_TRUE(bytes.has_value()) << r.name;
    std::string hex = base::hex_encode(*bytes);
    ASSERT_GE(hex.size(), r.tail.size()) << r.name;
    EXPECT_EQ(hex.substr(hex.size() - r.tail.size()), r.tail) << r.name;
  }
}

TEST(CodingContent, WireCodesAndSizes) {
  auto attached = [](uint64_t code) {
    Raw st;
    st.text(1, "s");
    if (code) st.varint(2, code);
    st.bytes(3, digest(2));
    return content(st, 13);
  };
  struct Outcome {
    uint64_t code;
    CodingOutcome want;
  } outcomes[] = {{0, CodingOutcome::unavailable}, {1, CodingOutcome::ok},      {7, CodingOutcome::paused},
                  {8, CodingOutcome::unavailable}, {9, CodingOutcome::unavailable}, {UINT64_MAX, CodingOutcome::unavailable}};
  for (const auto& o : outcomes) {
    auto got = decode_content(attached(o.code));
    ASSERT_TRUE(got.has_value()) << o.code;
    const auto& a = std::get<CodingAttached>(coding_of(got).step);
    EXPECT_EQ(a.outcome, o.want) << o.code;
    EXPECT_EQ(a.stream_key, digest(2));
  }
  // An outcome past the enumeration is written back as `unavailable`, 8; protoc agrees.
  auto again = encode_content(*decode_content(attached(9)));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, attached(8));
  EXPECT_NE(test::protoc_decode("ApplicationContentV1", *again).find("outcome: CODING_OUTCOME_UNAVAILABLE"),
            std::string::npos);

  auto entry = [](uint64_t state, uint64_t cols, uint64_t rows) {
    Raw e;
    e.text(1, "s");
    if (state) e.varint(7, state);
    if (cols) e.varint(10, cols);
    if (rows) e.varint(11, rows);
    return content(Raw().msg(1, e), 10);
  };
  struct State {
    uint64_t code;
    CodingSessionState want;
  } states[] = {{0, CodingSessionState::idle}, {1, CodingSessionState::working}, {2, CodingSessionState::needs_you},
                {3, CodingSessionState::idle}, {9, CodingSessionState::idle}};
  for (const auto& s : states) {
    auto got = decode_content(entry(s.code, 80, 24));
    ASSERT_TRUE(got.has_value()) << s.code;
    EXPECT_EQ(std::get<CodingList>(coding_of(got).step).sessions.at(0).state, s.want) << s.code;
  }

  auto nonce_step = [](size_t nonce) { return Raw().text(1, "s").bytes(2, base::Bytes(nonce, 3)); };
  struct Wire {
    const char* name;
    base::Bytes input;
    int want;
  } wire[] = {
      {"no step", Raw().msg(31, coding_body(nullptr, 0)), int(E::UnsupportedContent)},
      {"no step, expiry broken", Raw().msg(31, coding_body(nullptr, 0, 5)), int(E::UnsupportedContent)},
      {"no step, 15-byte record id", Raw().msg(31, coding_body(nullptr, 0, 30000, 15)), int(E::InvalidContent)},
      {"attention living 10 min", content(Raw().text(1, "s"), 11, 600000), -1},
      {"attention living 30 s", content(Raw().text(1, "s"), 11, 30000), int(E::InvalidContent)},
      {"detach living 10 min", content(Raw().text(1, "s"), 14, 600000), int(E::InvalidContent)},
      {"empty step living 30 s", content(Raw(), 21, 30000), -1},
      {"65535 columns and rows", entry(0, 65535, 65535), -1},
      {"65536 columns", entry(0, 65536, 1), int(E::InvalidContent)},
      {"65536 rows", entry(0, 1, 65536), int(E::InvalidContent)},
      {"columns past 32 bits", entry(0, (1ull << 32) + 5, 1), int(E::Malformed)},
      {"stream key of 31", content(Raw().text(1, "s").bytes(3, base::Bytes(31, 1)), 13), int(E::InvalidContent)},
      {"attached without a key", content(Raw().text(1, "s").varint(2, 1), 13), int(E::InvalidContent)},
      {"challenge nonce of 31", content(Raw(nonce_step(31)).varint(3, kT + 1), 16), int(E::InvalidContent)},
      {"challenge nonce of 32", content(Raw(nonce_step(32)).varint(3, kT + 1), 16), -1},
      {"proof nonce of 33", content(Raw(nonce_step(33)).bytes(3, base::Bytes(8, 1)), 17), int(E::InvalidContent)},
      {"lease id of 15", content(Raw().text(1, "s").bytes(3, base::Bytes(15, 1)), 18), int(E::InvalidContent)},
      {"lease id of 16", content(Raw().text(1, "s").bytes(3, base::Bytes(16, 1)), 18), -1},
      {"session id not UTF-8", content(Raw().bytes(1, {0xc3}), 14), int(E::Malformed)},
      {"session id with a dot", content(Raw().text(1, "a.b"), 14), int(E::InvalidContent)},
      {"enrolment key of 90", content(Raw().bytes(1, base::Bytes(90, 1)).bytes(2, base::Bytes(8, 1)), 19),
       int(E::InvalidContent)},
      {"step past the oneof", content(Raw(), 22), int(E::Malformed)},
      {"two steps", Raw().msg(31, Raw(coding_body(nullptr, 0)).msg(14, Raw().text(1, "s")).msg(21, Raw())), int(E::Malformed)},
      {"unknown field in an entry", content(Raw().msg(1, Raw().text(1, "s").varint(12, 1)), 10), int(E::Malformed)},
      {"entry list field as a varint", content(Raw().varint(1, 1), 10), int(E::Malformed)},
      {"entry field written at its default", content(Raw().msg(1, Raw().text(1, "s").varint(9, 0)), 10), int(E::Malformed)},
  };
  for (const auto& r : wire) EXPECT_EQ(err(decode_content(r.input)), r.want) << r.name;
}

// The check answers for the value; the encoder refuses exactly what it refuses.
TEST(CodingContent, StepCheck) {
  using Make = std::function<Coding()>;
  auto with_entry = [](auto edit) {
    auto e = coding_entry();
    edit(e);
    return coding(CodingList{{e}});
  };
  auto list_of = [](size_t n) {
    CodingList l;
    for (size_t i = 0; i < n; ++i) l.sessions.push_back(coding_entry("s" + std::to_string(i)));
    return coding(l);
  };
  auto at = [](uint64_t created, uint64_t life, CodingStep step = CodingEnrolled{}) {
    auto c = coding(std::move(step));
    c.created_at_ms = created;
    c.expires_at_ms = created + life;
    return c;
  };
  auto challenge = [](uint64_t until) { return coding(CodingLeaseChallenge{"s", digest(3), until}); };
  auto proof = [](size_t signature) { return coding(CodingLeaseProof{"s", digest(3), base::Bytes(signature, 1)}); };
  auto enrol = [](size_t key, size_t proof) { return coding(CodingEnrol{base::Bytes(key, 1), base::Bytes(proof, 1)}); };
  const std::string two = "\xc3\xa9";  // one character in two bytes
  struct Row {
    const char* name;
    Make make;
    bool ok;
  } rows[] = {
      {"session id of 64", [] { return coding(CodingDetach{std::string(64, 'a')}); }, true},
      {"session id of 65", [] { return coding(CodingDetach{std::string(65, 'a')}); }, false},
      {"empty session id", [] { return coding(CodingAttach{"", 1}); }, false},
      {"session id with '_'", [] { return coding(CodingLeaseRequest{"a_b"}); }, false},
      {"session id with '.'", [] { return coding(CodingAttached{"a.b", digest(1), CodingOutcome::ok}); }, false},
      {"session id with a space", [] { return coding(CodingLeaseResult{"a b", id16(1), 0, CodingOutcome::ok}); }, false},
      {"session id of every allowed kind", [] { return coding(CodingDetach{"Az-09-zA"}); }, true},
      {"list of 16", [&] { return list_of(16); }, true},
      {"list of 17", [&] { return list_of(17); }, false},
      {"entry with a bad session id", [&] { return with_entry([](auto& e) { e.session_id = "a/b"; }); }, false},
      {"folder of 128 two-byte characters", [&] { return with_entry([&](auto& e) { e.folder = repeat(two, 128); }); }, true},
      {"folder of 129 characters", [&] { return with_entry([](auto& e) { e.folder.assign(129, 'f'); }); }, false},
      {"tool of 32", [&] { return with_entry([](auto& e) { e.tool.assign(32, 't'); }); }, true},
      {"tool of 33", [&] { return with_entry([](auto& e) { e.tool.assign(33, 't'); }); }, false},
      {"tool name of 64", [&] { return with_entry([&](auto& e) { e.tool_name = repeat(two, 64); }); }, true},
      {"tool name of 65", [&] { return with_entry([&](auto& e) { e.tool_name = repeat(two, 65); }); }, false},
      {"tool version of 33", [&] { return with_entry([](auto& e) { e.tool_version.assign(33, 'v'); }); }, false},
      {"entry attention of 200", [&] { return with_entry([&](auto& e) { e.attention = repeat("\xe2\x9c\x93", 200); }); }, true},
      {"entry attention of 201", [&] { return with_entry([](auto& e) { e.attention.assign(201, 'a'); }); }, false},
      {"tool not UTF-8", [&] { return with_entry([](auto& e) { e.tool = "\xc3"; }); }, false},
      {"notice text of 200", [] { return coding(CodingAttention{"s", repeat("\xf0\x9f\x90\x9b", 200), true}); }, true},
      {"notice text of 201", [] { return coding(CodingAttention{"s", repeat("\xf0\x9f\x90\x9b", 201), true}); }, false},
      {"notice with a bad session id", [] { return coding(CodingAttention{"", "t", false}); }, false},
      {"challenge until its creation", [&] { return challenge(kT); }, false},
      {"challenge of 1 ms", [&] { return challenge(kT + 1); }, true},
      {"challenge of 30 min", [&] { return challenge(kT + 1800000); }, true},
      {"challenge of 30 min + 1 ms", [&] { return challenge(kT + 1800001); }, false},
      {"challenge with a zero nonce", [] { return coding(CodingLeaseChallenge{"s", {}, kT + 1}); }, false},
      {"proof with a zero nonce", [] { return coding(CodingLeaseProof{"s", {}, base::Bytes(8, 1)}); }, false},
      {"proof signature of 7", [&] { return proof(7); }, false},
      {"proof signature of 8", [&] { return proof(8); }, true},
      {"proof signature of 72", [&] { return proof(72); }, true},
      {"proof signature of 73", [&] { return proof(73); }, false},
      {"enrolment key of 90", [&] { return enrol(90, 8); }, false},
      {"enrolment key of 92", [&] { return enrol(92, 8); }, false},
      {"enrolment proof of 7", [&] { return enrol(91, 7); }, false},
      {"enrolment proof of 73", [&] { return enrol(91, 73); }, false},
      {"enrolment of 91 and 72", [&] { return enrol(91, 72); }, true},
      {"zero record id", [] { auto c = coding(CodingEmpty{}); c.record_id = {}; return c; }, false},
      {"zero conversation id", [] { auto c = coding(CodingEmpty{}); c.conversation_id = {}; return c; }, false},
      {"zero operation id", [] { auto c = coding(CodingEmpty{}); c.operation_id = {}; return c; }, false},
      {"created at 0", [&] { return at(0, 30000); }, false},
      {"29999 ms", [&] { return at(kT, 29999); }, false},
      {"notice living 30 s", [&] { return at(kT, 30000, CodingAttention{"s", "", false}); }, false},
      {"empty step living 10 min", [&] { return at(kT, 600000, CodingEmpty{}); }, false},
      {"expiring at 2^63 - 1", [&] { return at((1ull << 63) - 30001, 30000); }, true},
      {"expiring at 2^63", [&] { return at((1ull << 63) - 30000, 30000); }, false},
      {"expiry past 2^64", [&] { return at(UINT64_MAX - 10, 30000); }, false},
  };
  for (const auto& r : rows) {
    Coding c = r.make();
    EXPECT_EQ(protocol::validate_coding_step(c), r.ok ? CodingCheck::valid : CodingCheck::invalid) << r.name;
    auto bytes = encode_content(c);
    if (!r.ok) {
      EXPECT_EQ(bytes ? -1 : int(bytes.error()), int(E::InvalidContent)) << r.name;
      continue;
    }
    ASSERT_TRUE(bytes.has_value()) << r.name;
    auto back = decode_content(*bytes);
    ASSERT_TRUE(back.has_value()) << r.name << " " << int(back.error());
    EXPECT_TRUE(coding_of(back) == c) << r.name;
  }
}

// Twelve large entries and one whose attention text grows byte by byte reach the cap exactly.
TEST(CodingContent, CapAtTheBoundary) {
  const std::string two = "\xc3\xa9";
  CodingSessionEntry heavy{std::string(64, 'S'), repeat(two, 32), repeat(two, 64), repeat(two, 32), repeat(two, 128),
                           repeat(two, 200), kT, 200, 50, true, CodingSessionState::needs_you};
  auto make = [&](size_t n) {
    CodingList l{std::vector<CodingSessionEntry>(12, heavy)};
    CodingSessionEntry last = bare_entry("last");
    last.attention.assign(n, 'a');
    l.sessions.push_back(last);
    return coding(l);
  };
  auto entry_raw = [](const CodingSessionEntry& e) {
    Raw r;
    r.text(1, e.session_id);
    if (!e.tool.empty()) r.text(2, e.tool).text(3, e.tool_name).text(4, e.tool_version).text(5, e.folder).varint(6, e.started_at_ms);
    r.varint(7, static_cast<uint64_t>(e.state) + 1);
    if (!e.attention.empty()) r.text(8, e.attention);
    if (e.alerts_full) r.varint(9, 1).varint(10, e.cols).varint(11, e.rows);
    return r;
  };
  auto hand_made = [&](size_t n) {
    Raw list;
    Coding c = make(n);
    for (const auto& e : std::get<CodingList>(c.step).sessions) list.msg(1, entry_raw(e));
    return content(list, 10);
  };
  size_t fits = 0;
  bool refused = false;
  for (size_t n = 0; n <= 200 && !refused; ++n) {
    auto r = encode_content(make(n));
    if (!r) {
      EXPECT_EQ(int(r.error()), int(E::TooLarge));
      refused = true;
    } else {
      fits = n;
    }
  }
  ASSERT_TRUE(refused);
  base::Bytes at = *encode_content(make(fits));
  ASSERT_EQ(at.size(), 12288u);
  EXPECT_EQ(hand_made(fits), at);
  EXPECT_TRUE(decode_content(at).has_value());
  base::Bytes over = hand_made(fits + 1);
  ASSERT_EQ(over.size(), 12289u);
  EXPECT_EQ(err(decode_content(over)), int(E::TooLarge));
  // Past the cap the size decides before the rules: seventeen entries are too large, not invalid.
  Raw many;
  for (int i = 0; i < 17; ++i) many.msg(1, entry_raw(heavy));
  EXPECT_EQ(err(decode_content(content(many, 10))), int(E::TooLarge));
}

}  // namespace
}  // namespace korvane
