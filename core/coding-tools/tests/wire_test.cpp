/*
 * Checks the framed messages from both ends. Messages are encoded and decoded back, but since that
 * would miss a mistake both sides share, fixed bytes, hand-built frames and Python's json module
 * serve as independent answers. The decoder has two forms: one removes the frame from a string,
 * the other leaves the bytes alone and reports how many it used. In both, a refused payload uses
 * up its frame, while a partial frame or a bad length uses nothing.
 */
#include <korvane/coding-tools/wire.hpp>

#include "python_json.hpp"

#include <gtest/gtest.h>

namespace korvane::coding {
namespace {

// Builds a frame without the encoder: four length bytes, highest first, then the kind, then the
// payload. The length counts the kind byte too, so an empty payload gives 1. Nothing is checked
// here, which lets the tests build frames the decoder must refuse.
std::string frame(uint8_t kind, std::string_view payload) {
  std::string out;
  uint32_t len = static_cast<uint32_t>(payload.size() + 1);
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>(len >> (8 * i)));
  out.push_back(static_cast<char>(kind));
  out.append(payload);
  return out;
}

// Takes a copy because decoding removes the frame from its buffer. After a failed decode it
// returns kind 255, which none of the callers expects, so their own check fails as well.
WireMessage decoded(std::string payload_frame) {
  auto r = decode_wire_message(payload_frame);
  EXPECT_TRUE(std::holds_alternative<WireMessage>(r));
  EXPECT_TRUE(payload_frame.empty());
  return std::holds_alternative<WireMessage>(r) ? std::get<WireMessage>(r) : WireMessage{UnknownKind{255}};
}

// The trailing "rest" shows that exactly one frame was removed.
bool payload_refused(uint8_t kind, std::string_view payload) {
  std::string buf = frame(kind, payload) + "rest";
  auto r = decode_wire_message(buf);
  bool refused = std::holds_alternative<WireError>(r) && std::get<WireError>(r) == WireError::bad_payload;
  // A refused frame is removed; what follows it stays.
  if (refused) {
    EXPECT_EQ(buf, "rest");
  }
  return refused;
}

// Counts up from the first byte so that a swapped or lost byte shows; with 16 bytes, lease_of(240)
// ends at 255, the largest value.
Lease lease_of(uint8_t first) {
  Lease l{};
  for (size_t i = 0; i < l.size(); ++i) l[i] = static_cast<uint8_t>(first + i);
  return l;
}

Meta sample_meta() {
  Meta m;
  m.session = "0123456789abcdef0123456789abcdef";
  m.tool = "claude";
  m.tool_name = "Claude Code";
  m.tool_version = "2.1.3";
  m.folder = "proj";
  m.started_at_ms = 1700000000123;
  m.cols = 120;
  m.rows = 40;
  m.alerts = Alerts::full;
  return m;
}

std::vector<WireMessage> every_message() {
  Meta no_version = sample_meta();
  no_version.tool_version.reset();
  no_version.folder = "a/b \"q\" \\ \x01\x1f\x7f é 日本 \b\t\n\f\r";
  no_version.alerts = Alerts::limited;
  // Mostly edge values: empty texts and lists, the largest numbers, and every action, outcome and
  // event kind. The output with a leading zero byte is given its length, 10, because a plain
  // literal would end at that byte.
  return {
      Hello{Role::hook, 1},
      Hello{Role::daemon, 4294967295u},
      sample_meta(),
      no_version,
      Output{0, ""},
      Output{UINT64_MAX, std::string("\x00\x1b[31mred\xff", 10)},
      Snapshot{42, "\x1b[H\x1b[2J"},
      Input{lease_of(0), 1, Keys{{0, 27, 255}}},
      Input{lease_of(240), UINT64_MAX, Prompt{"fix the \"bug\"\nplease ✓"}},
      Input{lease_of(1), 7, Cancel{6}},
      Input{lease_of(1), 8, Keys{{}}},
      Ack{lease_of(3), 9, AckOutcome::written},
      Ack{lease_of(3), 9, AckOutcome::held},
      Ack{lease_of(3), 9, AckOutcome::duplicate},
      Ack{lease_of(3), 9, AckOutcome::cancelled},
      Ack{lease_of(3), 9, AckOutcome::refused},
      Event{event::Working{}},
      Event{event::NeedsYou{"Approve?"}},
      Event{event::Done{""}},
      Event{event::Idle{}},
      Event{event::Held{{}}},
      Event{event::Held{{1, 2, UINT64_MAX}}},
      Event{event::Unknown{}},
      Exit{137},
      Hook{"Stop", "{\"session_id\":\"x\"}\n"},
      Resume{65536},
  };
}

TEST(CodingWire, EveryMessageRoundTrips) {
  for (const auto& m : every_message()) {
    std::string buf = encode_wire_message(m);
    auto r = decode_wire_message(buf);
    // Fatal, so that std::get below is not reached with an error in hand.
    ASSERT_TRUE(std::holds_alternative<WireMessage>(r)) << m.index();
    EXPECT_EQ(std::get<WireMessage>(r), m) << m.index();
    EXPECT_TRUE(buf.empty());
  }
}

TEST(CodingWire, JsonPayloadsAreWhatPythonWritesCompactly) {
  std::vector<std::string> texts;
  for (const auto& m : every_message()) {
    // The variant lists its types in the order of their kind numbers, so index + 1 is the kind.
    // Reordering them would pick the wrong messages here. Kinds 3, 4, 8 and 10 carry binary
    // payloads and are left out.
    auto k = m.index() + 1;
    if (k == 1 || k == 2 || k == 5 || k == 6 || k == 7 || k == 9) texts.push_back(encode_json_payload(m));
  }
  auto python = testing::python_rewrite(texts);
  // Without this stop, the loop would read past the end of an empty answer.
  ASSERT_EQ(python.size(), texts.size()) << "python3 did not answer";
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(python[i], texts[i]);
}

TEST(CodingWire, FixedFrames) {
  std::string hook_hello = encode_wire_message(Hello{Role::hook, 1});
  // 4 length bytes, 1 kind byte and 27 bytes of JSON. With "daemon" the JSON is 29 bytes, so the
  // length below is 30, or 0x1e.
  EXPECT_EQ(hook_hello.size(), 32u);
  EXPECT_EQ(hook_hello, frame(1, "{\"role\":\"hook\",\"version\":1}"));
  EXPECT_EQ(encode_wire_message(Hello{Role::daemon, 1}).substr(0, 4), std::string("\0\0\0\x1e", 4));
  // These expected strings contain zero bytes, so each is built with an explicit size. An unknown
  // kind is written as its bare kind byte with length 1.
  EXPECT_EQ(encode_wire_message(WireMessage{UnknownKind{11}}), std::string("\0\0\0\x01\x0b", 5));
  // Length 5 is the kind and a four-byte number; Resume has length 9 for the kind and an
  // eight-byte one. Both numbers go highest byte first.
  EXPECT_EQ(encode_wire_message(Exit{1}), std::string("\0\0\0\x05\x08\0\0\0\x01", 9));
  EXPECT_EQ(encode_wire_message(Resume{0}), std::string("\0\0\0\x09\x0a", 5) + std::string(8, '\0'));
  Input cancel{lease_of(0), 3, Cancel{2}};
  EXPECT_EQ(encode_json_payload(cancel),
            "{\"lease\":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15],\"seq\":3,\"action\":{\"kind\":\"cancel\",\"seq\":2}}");
  EXPECT_EQ(encode_json_payload(Event{event::Held{{4, 5}}}), "{\"kind\":\"held\",\"seqs\":[4,5]}");
}

TEST(CodingWire, FramingNeedMoreLengthLimitsAndPartialBuffers) {
  // Three bytes cannot even hold the length, so nothing can be judged yet.
  std::string three("\0\0\0", 3);
  EXPECT_TRUE(std::holds_alternative<NeedMore>(decode_wire_message(three)));
  EXPECT_EQ(three.size(), 3u);

  // Length 10 is the kind, an eight-byte offset and one byte of output. The buffer must stay as it
  // was until that last byte arrives, because the caller goes on appending to it.
  std::string partial = std::string("\0\0\0\x0a\x03", 5) + std::string(8, 'x');  // 9 of 10 bytes
  std::string before = partial;
  EXPECT_TRUE(std::holds_alternative<NeedMore>(decode_wire_message(partial)));
  EXPECT_EQ(partial, before);
  partial.push_back('y');
  auto r = decode_wire_message(partial);
  ASSERT_TRUE(std::holds_alternative<WireMessage>(r));
  EXPECT_TRUE(partial.empty());

  // Zero leaves no room for the kind, and 262146 is one more than the largest length, 262144
  // payload bytes plus the kind. The error comes at once, without waiting for the body, and the
  // buffer is kept: with a wrong length there is no telling where the next frame starts.
  for (uint32_t bad : {0u, 262146u, 0xFFFFFFFFu}) {
    std::string buf;
    for (int i = 3; i >= 0; --i) buf.push_back(static_cast<char>(bad >> (8 * i)));
    buf += "abc";
    std::string copy = buf;
    auto e = decode_wire_message(buf);
    ASSERT_TRUE(std::holds_alternative<WireError>(e)) << bad;
    EXPECT_EQ(std::get<WireError>(e), WireError::bad_length);
    EXPECT_EQ(buf, copy);
  }

  std::string largest = frame(3, std::string(262144, 'z'));
  auto big = decode_wire_message(largest);
  ASSERT_TRUE(std::holds_alternative<WireMessage>(big));
  // The payload limit includes the eight offset bytes: 262144 - 8 = 262136.
  EXPECT_EQ(std::get<Output>(std::get<WireMessage>(big)).bytes.size(), 262136u);

  std::string one_and_half = encode_wire_message(Exit{3});
  std::string second = encode_wire_message(Resume{9});
  // Six of the second frame's 13 bytes; they must still be there after the first is taken.
  one_and_half += second.substr(0, 6);
  auto first = decode_wire_message(one_and_half);
  ASSERT_TRUE(std::holds_alternative<WireMessage>(first));
  EXPECT_EQ(std::get<WireMessage>(first), WireMessage{Exit{3}});
  EXPECT_EQ(one_and_half, second.substr(0, 6));
}

// Decoding in place: frames are taken one after another by the length each reports, and a
// partial frame, a bad length or a refused payload report what the buffer form does.
TEST(CodingWire, InPlaceDecodingReportsTheFrameTaken) {
  const std::string exit = encode_wire_message(Exit{3});
  const std::string output = encode_wire_message(Output{7, "abc"});
  // Kind 8 needs exactly four payload bytes, so three are refused although the frame itself is
  // complete.
  const std::string refused = frame(8, std::string(3, '\x01'));
  const std::string bytes = exit + output + refused + output.substr(0, 9);
  std::string_view rest(bytes);
  // 99 matches none of the sizes expected below (9, 16, 8 and 0), so a call that left it untouched
  // would show.
  size_t used = 99;
  auto one = decode_wire_message(rest, used);
  ASSERT_TRUE(std::holds_alternative<WireMessage>(one));
  EXPECT_EQ(std::get<WireMessage>(one), WireMessage{Exit{3}});
  EXPECT_EQ(used, exit.size());
  rest.remove_prefix(used);
  auto two = decode_wire_message(rest, used);
  ASSERT_TRUE(std::holds_alternative<WireMessage>(two));
  EXPECT_EQ(std::get<WireMessage>(two), (WireMessage{Output{7, "abc"}}));
  EXPECT_EQ(used, output.size());
  rest.remove_prefix(used);
  auto three = decode_wire_message(rest, used);
  ASSERT_TRUE(std::holds_alternative<WireError>(three));
  EXPECT_EQ(std::get<WireError>(three), WireError::bad_payload);
  // A refused frame still reports its full size, which lets the caller step over it and go on with
  // the next.
  EXPECT_EQ(used, refused.size());
  rest.remove_prefix(used);
  EXPECT_TRUE(std::holds_alternative<NeedMore>(decode_wire_message(rest, used)));
  EXPECT_EQ(used, 0u);
  const std::string bad_length("\0\0\0\0abc", 7);
  // Set again because the previous call left 0, the very value expected here.
  used = 99;
  auto bad = decode_wire_message(std::string_view(bad_length), used);
  ASSERT_TRUE(std::holds_alternative<WireError>(bad));
  EXPECT_EQ(std::get<WireError>(bad), WireError::bad_length);
  EXPECT_EQ(used, 0u);
}

TEST(CodingWire, BinaryKindsAndUnknownKinds) {
  // The payload of an unknown kind is dropped; just the number is kept.
  EXPECT_EQ(decoded(frame(0, "xyz")), WireMessage{UnknownKind{0}});
  EXPECT_EQ(decoded(frame(11, "")), (WireMessage{UnknownKind{11}}));
  EXPECT_EQ(decoded(frame(0, "xyz")), (WireMessage{UnknownKind{0}}));
  // Sizes just off the permitted ones: kind 3 needs at least its eight offset bytes, kind 8
  // exactly four and kind 10 exactly eight, so those two are tried one short and one over. Kind 4
  // is tried empty.
  struct Case {
    uint8_t kind;
    size_t size;
  } refused[] = {{3, 7}, {4, 0}, {8, 3}, {8, 5}, {10, 7}, {10, 9}};
  for (auto c : refused) EXPECT_TRUE(payload_refused(c.kind, std::string(c.size, '\x01'))) << int(c.kind) << " " << c.size;
}

TEST(CodingWire, JsonPayloadRules) {
  // Structs may come as objects or as arrays in field order; extra members are skipped in objects,
  // but extra array values are refused. Integers must be written plainly: 1.0, 1e0 and -0 fail, as
  // does 4294967296, one past 32 bits. Bad UTF-8 or a lone surrogate spoils the payload even in a
  // skipped member. Events must be objects with a kind: a new kind is accepted, but a known one
  // without its field is not.
  struct Case {
    uint8_t kind;
    const char* json;
    bool accepted;
  } cases[] = {
      {1, R"({"role":"hook","version":1})", true},
      {1, " \t\r\n{ \"role\" : \"daemon\" , \"version\" : 2 }\n ", true},
      {1, R"(["daemon",1])", true},
      {1, R"({"role":"hook","version":1,"extra":{"deep":[1.5,-2,null]}})", true},
      {1, R"({"role":"Hook","version":1})", false},
      {1, R"({"role":"hook"})", false},
      {1, R"({"role":"hook","version":1,"role":"hook"})", false},
      {1, R"({"role":"hook","version":1.0})", false},
      {1, R"({"role":"hook","version":1e0})", false},
      {1, R"({"role":"hook","version":-1})", false},
      {1, R"({"role":"hook","version":-0})", false},
      {1, R"({"role":"hook","version":4294967296})", false},
      {1, R"({"role":"hook","version":"1"})", false},
      {1, R"({"role":"hook","version":1}x)", false},
      {1, R"({"role":"hook","version":1}{})", false},
      {1, R"(["daemon"])", false},
      {1, R"(["daemon",1,2])", false},
      {1, "\xEF\xBB\xBF{\"role\":\"hook\",\"version\":1}", false},
      {1, "{\"role\":\"hook\",\"version\":1,\"x\":\"\xff\"}", false},
      {1, R"({"role":"hook","version":1,"x":"\ud800"})", false},
      {5, R"({"lease":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"seq":1,"action":{"kind":"prompt","text":"hi"}})", true},
      {5, R"([[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],1,{"kind":"keys","bytes":[1]}])", true},
      {5, R"({"lease":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"seq":1,"action":{"kind":"prompt","text":"hi"}})", false},
      {5, R"({"lease":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,256],"seq":1,"action":{"kind":"prompt","text":"hi"}})", false},
      {5, R"({"lease":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"seq":18446744073709551616,"action":{"kind":"cancel","seq":1}})", false},
      {5, R"({"lease":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"seq":1,"action":{"kind":"paste","text":"hi"}})", false},
      {5, R"({"lease":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"seq":1,"action":{"kind":"keys","bytes":[256]}})", false},
      {5, R"({"lease":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"seq":1,"action":{"kind":"cancel"}})", false},
      {6, R"({"lease":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"seq":1,"outcome":"held"})", true},
      {6, R"([[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],1,"refused"])", true},
      {6, R"({"lease":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"seq":1,"outcome":"lost"})", false},
      {7, R"({"kind":"rebooting"})", true},
      {7, R"({"kind":"done"})", false},
      {7, R"({"kind":"held"})", false},
      {7, R"({"text":"x"})", false},
      {7, R"(["working"])", false},
      {9, R"({"event":"Stop","payload":"{}"})", true},
      {9, R"(["Stop","{}"])", true},
      {9, R"({"event":"Stop"})", false},
      {2, R"({"version":1,"session":"s","tool":"claude","tool_name":"Claude Code","folder":"f","started_at_ms":1,"cols":80,"rows":24,"alerts":"muted"})", true},
      {2, R"({"version":1,"session":"s","tool":"claude","tool_name":"Claude Code","folder":"f","started_at_ms":1,"cols":80,"alerts":"full"})", false},
  };
  for (const auto& c : cases) {
    std::string buf = frame(c.kind, c.json);
    auto r = decode_wire_message(buf);
    EXPECT_EQ(std::holds_alternative<WireMessage>(r), c.accepted) << int(c.kind) << " " << c.json;
    // The connection can go on after a bad payload, since its frame is gone from the buffer.
    if (!c.accepted) {
      EXPECT_TRUE(std::holds_alternative<WireError>(r) && std::get<WireError>(r) == WireError::bad_payload);
      EXPECT_TRUE(buf.empty());
    }
  }
  // For an unknown event kind the other members are not checked: a number as text passes.
  auto unknown = decoded(frame(7, R"({"kind":"rebooting","text":1})"));
  EXPECT_EQ(unknown, WireMessage{Event{event::Unknown{}}});
  auto meta = decoded(frame(2, R"({"version":1,"session":"s","tool":"claude","tool_name":"C","folder":"f","started_at_ms":1,"cols":80,"rows":24,"alerts":"muted"})"));
  // "muted" is an accepted word that reads as limited.
  EXPECT_EQ(std::get<Meta>(meta).alerts, Alerts::limited);
  EXPECT_FALSE(std::get<Meta>(meta).tool_version.has_value());
}

}  // namespace
}  // namespace korvane::coding
