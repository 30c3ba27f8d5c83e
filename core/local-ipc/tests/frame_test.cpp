// The frame codec against protoc: every frame we write reads back with `protoc --decode`, and
// hostile bodies built with `protoc --encode` decode to the refusal or value the format names.
#include <korvane/local_ipc/frame.hpp>

#include <korvane/protocol/v1/local_ipc.pb.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace korvane::local_ipc;
using base::Bytes;

// All sixteen bytes differ, so an id that was shifted, cut or reordered cannot compare equal.
const RequestId kId = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x86, 0x17, 0x98, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};

std::string temp_path(const char* name) { return ::testing::TempDir() + "/" + name; }

// Runs a shell command with the input as its standard input and returns what it prints. popen()
// gives a pipe in one direction only, so the input goes through a file. Each call overwrites that
// file, so calls must not overlap. A nonzero exit is recorded as a failure, but the output is
// still returned.
std::string run(const std::string& command, const Bytes& input) {
  std::string in = temp_path("protoc-in.bin");
  {
    // The inner block closes the file, and so flushes it, before the command opens it.
    std::ofstream f(in, std::ios::binary);
    f.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
  }
  std::string full = command + " < " + in;
  FILE* p = popen(full.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << full;
  return out;
}

// Builds the command line for one direction, "--decode" or "--encode". Both work on the bare body,
// since the four bytes of length in front are not part of the protobuf message.
std::string protoc(const char* mode) {
  return std::string(KORVANE_PROTOC) + " --proto_path=" + KORVANE_PROTO_DIR + " " + mode +
         "=korvane.protocol.v1.LocalIpcFrameV1 korvane/protocol/v1/local_ipc.proto";
}

// protoc's text form of a body that we wrote.
std::string protoc_decode(const Bytes& frame) { return run(protoc("--decode"), Bytes(frame.begin() + 4, frame.end())); }

// A frame (prefix added) whose body protoc builds from its text form.
Bytes protoc_encode(const std::string& text) {
  Bytes body;
  std::string out = run(protoc("--encode"), Bytes(text.begin(), text.end()));
  body.assign(out.begin(), out.end());
  // The length is written with its highest byte first: a body of 26 bytes gets 00 00 00 1a.
  Bytes frame = {static_cast<uint8_t>(body.size() >> 24), static_cast<uint8_t>(body.size() >> 16),
                 static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

// Gives a hand-made body a correct length, so that a refusal by decode_frame() comes from the body
// and not from the length checks.
Bytes with_prefix(Bytes body) {
  Bytes frame = {static_cast<uint8_t>(body.size() >> 24), static_cast<uint8_t>(body.size() >> 16),
                 static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

// Writes the first n bytes of the id as a quoted string in protobuf's text form, wrapping round
// after 16, so 17 adds the first byte again. Each byte becomes a backslash and exactly three octal
// digits, 0x86 for example \206, so a following digit cannot be read as part of it.
std::string id_text(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    char b[8];
    std::snprintf(b, sizeof b, "\\%03o", kId[i % 16]);
    s += b;
  }
  return "\"" + s + "\"";
}

// Stops at the first NUL, so it suits only payloads without one.
Bytes text(const char* s) { return Bytes(s, s + std::strlen(s)); }

TEST(LocalIpcFrame, EmptyOkResponseIsThirtyBytes) {
  auto frame = encode_frame(LocalIpcResponse{kId, LocalIpcResponseError::ok, {}});
  ASSERT_TRUE(frame);
  // The length 0x1a is 26, and with its own 4 bytes the frame has 30. Proto3 leaves out fields
  // with their default value, so neither the Ok nor the empty payload takes any space.
  Bytes expected = {0x00, 0x00, 0x00, 0x1a, 0x0a, 0x04, 0x08, 0x01, 0x10, 0x12, 0x1a, 0x12, 0x0a, 0x10};
  expected.insert(expected.end(), kId.begin(), kId.end());
  EXPECT_EQ(*frame, expected);
}

TEST(LocalIpcFrame, ProtocReadsEveryFrameWeWriteAndWeReadItBack) {
  // A length of 70000 does not fit in 16 bits, so the upper bytes of the prefix and a varint of
  // three bytes are put to use.
  Bytes big(70000, 'x');
  std::vector<LocalIpcFrame> frames = {
      LocalIpcRequest{kId, operation::hello, {}},
      LocalIpcRequest{kId, 76, text("{\"command\":\"remove_account_entry\"}")},
      LocalIpcRequest{kId, operation::mirror_ticket, big},
      LocalIpcResponse{kId, LocalIpcResponseError::ok, text("\"ready\"")},
      LocalIpcResponse{kId, LocalIpcResponseError::busy, {}},
      LocalIpcEvent{1, LocalIpcEventKind::core_status, text("{\"event\":\"ready\"}")},
      LocalIpcEvent{UINT64_MAX, LocalIpcEventKind::transfers, {}},
  };
  for (const auto& f : frames) {
    auto bytes = encode_frame(f);
    ASSERT_TRUE(bytes);
    // Our own decoder comes first; the generated class then reads the same bytes, so a mistake
    // shared by our encoder and decoder still shows.
    auto back = decode_frame(*bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, f);
    korvane::protocol::v1::LocalIpcFrameV1 pb;
    // Skips the 4 bytes of length, which protobuf knows nothing of.
    ASSERT_TRUE(pb.ParseFromArray(bytes->data() + 4, static_cast<int>(bytes->size() - 4)));
    EXPECT_EQ(pb.version().major(), 1u);
    EXPECT_EQ(pb.version().minor(), 18u);
    // Protobuf numbers the members of the oneof by field number, from 2 here, while the variant
    // counts from 0: a request has index 0 and case 2, and 2 - 1 equals 0 + 1. Reordering the
    // variant would break this.
    EXPECT_EQ(static_cast<size_t>(pb.message_case() - 1), f.index() + 1);
    // The generated class writes the same bytes for the same value.
    EXPECT_EQ(pb.SerializeAsString(), std::string(bytes->begin() + 4, bytes->end()));
  }
  // And protoc's own reader names the fields.
  auto req = encode_frame(LocalIpcRequest{kId, 76, text("{}")});
  // None of the id's bytes is printable, so protoc escapes every one in octal and id_text() gives
  // its exact spelling.
  EXPECT_EQ(protoc_decode(*req),
            "version {\n  major: 1\n  minor: 18\n}\nrequest {\n  request_id: " + id_text(16) +
                "\n  operation: LOCAL_IPC_OPERATION_REMOVE_ACCOUNT_ENTRY\n  payload: \"{}\"\n}\n");
  auto ev = encode_frame(LocalIpcEvent{7, LocalIpcEventKind::features, text("{}")});
  EXPECT_EQ(protoc_decode(*ev), "version {\n  major: 1\n  minor: 18\n}\nevent {\n  sequence: 7\n"
                                "  kind: LOCAL_IPC_EVENT_KIND_FEATURES\n  payload: \"{}\"\n}\n");
  // With an empty payload, protoc prints no payload line at all.
  auto er = encode_frame(LocalIpcResponse{kId, LocalIpcResponseError::invalid_request, {}});
  EXPECT_EQ(protoc_decode(*er), "version {\n  major: 1\n  minor: 18\n}\nresponse {\n  request_id: " + id_text(16) +
                                    "\n  error: LOCAL_IPC_RESPONSE_ERROR_INVALID_REQUEST\n}\n");
}

TEST(LocalIpcFrame, EveryOperationKeepsItsWireNumber) {
  int count = 0;
  // Walks the positions of the operations, which are not their wire numbers. Position 64 is the
  // one gap; every other must come back from its wire number unchanged.
  for (int pos = 0; pos <= operation::last; ++pos) {
    auto wire = operation_wire_number(static_cast<LocalIpcOperation>(pos));
    if (!wire) {
      EXPECT_EQ(pos, 64);
      continue;
    }
    ++count;
    EXPECT_EQ(operation_from_wire(*wire), pos);
  }
  // 76 operations and the gap make 77 positions, 0 to 76. Adding an operation changes this count.
  EXPECT_EQ(count, 76);
  EXPECT_EQ(operation_wire_number(operation::close), 14);
  EXPECT_EQ(operation_wire_number(operation::mirror_ticket), 52);
  // Numbers that belong to no operation, among them zero and a negative one.
  for (int wire : {0, 9, 13, 20, 65, 66, 73, 86, -1}) EXPECT_FALSE(operation_from_wire(wire)) << wire;
  // A position without a wire number must fail to encode, not go out under some other number.
  EXPECT_FALSE(encode_frame(LocalIpcRequest{kId, 64, {}}));
}

// The text is a body in protobuf's text form; expected holds either the kind of refusal or the
// frame that must come out.
struct HostileCase {
  const char* name;
  std::string text;
  std::variant<FrameErrorKind, LocalIpcFrame> expected;
};

TEST(LocalIpcFrame, HostileBodiesFromProtoc) {
  const std::string v = "version { major: 1 minor: 18 } ";
  const std::string id = id_text(16);
  // The major version must be 1, while minor versions 0 and 250 both pass. A version that is
  // present but empty has major 0 and is incompatible; a missing one makes the frame invalid.
  // Error numbers outside the table become internal, whereas unknown event kinds are refused, and
  // kind 6 is known as reserved.
  std::vector<HostileCase> cases = {
      {"version 1.0", "version { major: 1 } request { request_id: " + id + " operation: 1 }",
       LocalIpcFrame{LocalIpcRequest{kId, operation::hello, {}}}},
      {"version 1.250", "version { major: 1 minor: 250 } request { request_id: " + id + " operation: 1 }",
       LocalIpcFrame{LocalIpcRequest{kId, operation::hello, {}}}},
      {"version 2.18", "version { major: 2 minor: 18 } request { request_id: " + id + " operation: 1 }",
       FrameErrorKind::incompatible_version},
      {"empty version", "version { } request { request_id: " + id + " operation: 1 }",
       FrameErrorKind::incompatible_version},
      {"no version", "request { request_id: " + id + " operation: 1 }", FrameErrorKind::invalid_frame},
      {"no message", v, FrameErrorKind::invalid_frame},
      {"error 12", v + "response { request_id: " + id + " error: 12 }",
       LocalIpcFrame{LocalIpcResponse{kId, LocalIpcResponseError::internal, {}}}},
      {"error -1", v + "response { request_id: " + id + " error: -1 }",
       LocalIpcFrame{LocalIpcResponse{kId, LocalIpcResponseError::internal, {}}}},
      {"error 7 with payload", v + "response { request_id: " + id + " error: 7 payload: \"x\" }",
       FrameErrorKind::invalid_frame},
      {"kind 4", v + "event { sequence: 1 kind: 4 }", FrameErrorKind::unknown_event_kind},
      {"kind 5", v + "event { sequence: 1 kind: 5 }", FrameErrorKind::unknown_event_kind},
      {"kind 6", v + "event { sequence: 1 kind: 6 payload: \"{}\" }",
       LocalIpcFrame{LocalIpcEvent{1, LocalIpcEventKind::reserved, text("{}")}}},
      {"kind 0", v + "event { sequence: 1 }", FrameErrorKind::invalid_frame},
      {"sequence 0", v + "event { kind: 1 }", FrameErrorKind::invalid_frame},
      {"operation 0", v + "request { request_id: " + id + " }", FrameErrorKind::invalid_frame},
      {"id of 15 bytes", v + "request { request_id: " + id_text(15) + " operation: 1 }", FrameErrorKind::invalid_frame},
      {"id of 17 bytes", v + "request { request_id: " + id_text(17) + " operation: 1 }", FrameErrorKind::invalid_frame},
      {"response id of 17 bytes", v + "response { request_id: " + id_text(17) + " }", FrameErrorKind::invalid_frame},
  };
  for (const auto& c : cases) {
    auto got = decode_frame(protoc_encode(c.text));
    // The alternative held by expected decides the check: a kind wants a refusal, a frame wants
    // equality.
    if (auto* kind = std::get_if<FrameErrorKind>(&c.expected)) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().kind, *kind) << c.name;
    } else {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a decoded frame.
      ASSERT_TRUE(got) << c.name << " " << static_cast<int>(got.error().kind);
      EXPECT_EQ(*got, std::get<LocalIpcFrame>(c.expected)) << c.name;
    }
  }
  // protoc writes one member per text; concatenated bodies repeat fields: another member of the
  // oneof replaces the first, the same member merges.
  auto body = [&](const std::string& t) { auto f = protoc_encode(t); return Bytes(f.begin() + 4, f.end()); };
  // Takes the prefix off both bodies and puts one new prefix in front of the joined bytes, so the
  // decoder sees a single message with repeated fields.
  auto joined = [&](const std::string& a, const std::string& b) {
    Bytes x = body(a), y = body(b);
    x.insert(x.end(), y.begin(), y.end());
    return decode_frame(with_prefix(x));
  };
  auto last_wins = joined(v + "request { request_id: " + id + " operation: 1 }",
                          "event { sequence: 3 kind: LOCAL_IPC_EVENT_KIND_DEVICE }");
  ASSERT_TRUE(last_wins);
  EXPECT_EQ(*last_wins, (LocalIpcFrame{LocalIpcEvent{3, LocalIpcEventKind::device, {}}}));
  // The second request's id replaces the one of 15 bytes, the operation stays from the first, and
  // the payload is added. The later version sets only the minor number and major 1 remains. A
  // decoder that judged the short id as soon as it read it would wrongly refuse this.
  auto merged = joined(v + "request { request_id: " + id_text(15) + " operation: 1 }",
                       "request { request_id: " + id + " payload: \"p\" } version { minor: 3 }");
  ASSERT_TRUE(merged);
  EXPECT_EQ(*merged, (LocalIpcFrame{LocalIpcRequest{kId, operation::hello, text("p")}}));
  // The last request names no operation, so it fails just as the "operation 0" case does.
  auto back_to_request = joined(v + "event { sequence: 3 kind: 1 }", "request { request_id: " + id + " }");
  ASSERT_FALSE(back_to_request);  // the event's fields do not survive into the request
  EXPECT_EQ(back_to_request.error().kind, FrameErrorKind::invalid_frame);

  // Unknown operations carry the id of the refused request.
  for (const char* op : {"9", "73", "86"}) {
    auto got = decode_frame(protoc_encode(v + "request { request_id: " + id + " operation: " + op + " }"));
    ASSERT_FALSE(got) << op;
    // Compares the whole error and not only its kind, so a lost id fails the test too.
    EXPECT_EQ(got.error(), (LocalIpcFrameError{FrameErrorKind::unknown_operation, kId})) << op;
  }
}

TEST(LocalIpcFrame, UnknownFieldsAreSkippedAndViolationsAreMalformed) {
  auto good = *encode_frame(LocalIpcRequest{kId, operation::hello, {}});
  Bytes body(good.begin() + 4, good.end());
  // Field 9 of the frame (varint, bytes, fixed64, a group) and field 4 of the request.
  Bytes extra = body;
  // These fields come after a complete request, so skipping each of them by its exact size must
  // leave the result as it was.
  for (uint8_t b : {0x48, 0x05, 0x4a, 0x01, 0x00, 0x49, 1, 2, 3, 4, 5, 6, 7, 8, 0x4b, 0x08, 0x01, 0x4c}) extra.push_back(b);
  auto got = decode_frame(with_prefix(extra));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (LocalIpcFrame{LocalIpcRequest{kId, operation::hello, {}}}));
  // The request's length 0x16 is 22: 18 bytes for the id field, 2 for the operation and 2 for the
  // unknown field, which has to be counted as well.
  Bytes req_extra = {0x0a, 0x04, 0x08, 0x01, 0x10, 0x12, 0x12, 0x16, 0x0a, 0x10};
  req_extra.insert(req_extra.end(), kId.begin(), kId.end());
  for (uint8_t b : {0x10, 0x01, 0x20, 0x07}) req_extra.push_back(b);
  EXPECT_TRUE(decode_frame(with_prefix(req_extra)));

  // Apart from the truncated one, these are pieces that get appended to a good body, so the piece
  // is the only thing wrong.
  std::vector<std::pair<const char*, Bytes>> bad = {
      {"truncated field", Bytes(body.begin(), body.end() - 1)},
      {"wrong wire type of version", {0x08, 0x01}},
      {"wire type 6", {0x0e}},
      {"field 0", {0x00, 0x01}},
      {"unterminated group", {0x4b, 0x08, 0x01}},
      {"stray end group", {0x4c}},
      {"overlong varint", {0x48, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
  };
  // Groups nested deeper than 100 levels.
  Bytes deep;
  // Each group that is opened is also closed, so the depth of 101 is the only ground for refusal.
  for (int i = 0; i < 101; ++i) deep.push_back(0x4b);
  for (int i = 0; i < 101; ++i) deep.push_back(0x4c);
  bad.push_back({"deep groups", deep});
  for (auto& [name, b] : bad) {
    Bytes full = body;
    // The truncated body stands alone, because bytes appended to it would fill the gap. Its prefix
    // is made from the shortened size, so the fault shows in the field and not as a length
    // mismatch.
    if (std::string(name) != "truncated field") full.insert(full.end(), b.begin(), b.end());
    else full = b;
    auto r = decode_frame(with_prefix(full));
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind, FrameErrorKind::malformed) << name;
  }
  // 99 nested groups are fine.
  Bytes ok = body;
  for (int i = 0; i < 99; ++i) ok.push_back(0x4b);
  for (int i = 0; i < 99; ++i) ok.push_back(0x4c);
  EXPECT_TRUE(decode_frame(with_prefix(ok)));
}

TEST(LocalIpcFrame, LengthChecks) {
  // Gives no value when the frame decodes, which equals no kind, so an unexpected success fails
  // the comparison.
  auto kind = [](const Bytes& b) { auto r = decode_frame(b); return r ? std::optional<FrameErrorKind>() : r.error().kind; };
  EXPECT_EQ(kind({0, 0, 0}), FrameErrorKind::short_frame);
  // A length of zero agrees with an empty body, so the length checks pass and the missing version
  // is what fails.
  EXPECT_EQ(kind({0, 0, 0, 0}), FrameErrorKind::invalid_frame);
  // No body follows the prefix, yet the answer is too_large and not length_mismatch: the limit is
  // checked first.
  EXPECT_EQ(kind({0x00, 0x10, 0x00, 0x01}), FrameErrorKind::too_large);
  // Here 2 bytes are announced and 1 follows; in the next line none is announced and 1 follows.
  // Both directions count as a mismatch.
  EXPECT_EQ(kind({0, 0, 0, 2, 0x0a}), FrameErrorKind::length_mismatch);
  EXPECT_EQ(kind({0, 0, 0, 0, 0x0a}), FrameErrorKind::length_mismatch);

  // A body of exactly 1 MiB passes the length checks; one byte more is too large.
  auto fill = [](size_t payload) {
    return encode_frame(LocalIpcEvent{1, LocalIpcEventKind::features, Bytes(payload, 'a')});
  };
  // The overhead is whatever is neither prefix nor payload. Lengths from 16384 to 2097151 take
  // three varint bytes, so half a MiB and nearly a whole one cost the same, and the overhead
  // measured here holds for the exact size below.
  size_t overhead = fill(kMaxBody / 2)->size() - 4 - kMaxBody / 2;  // same varint sizes as near 1 MiB
  size_t exact = kMaxBody - overhead;
  auto max = fill(exact);
  ASSERT_TRUE(max);
  EXPECT_EQ(max->size(), kMaxBody + 4);
  EXPECT_TRUE(decode_frame(*max));
  EXPECT_EQ(fill(exact + 1).error().kind, FrameErrorKind::too_large);
  // Here the payload alone is above the limit, before any overhead is added.
  EXPECT_EQ(fill(kMaxBody + 1).error().kind, FrameErrorKind::too_large);

  // The encoder refuses what the decoder would: an event with sequence 0 and, next, an error
  // response that carries a payload.
  EXPECT_EQ(encode_frame(LocalIpcEvent{0, LocalIpcEventKind::features, {}}).error().kind, FrameErrorKind::invalid_frame);
  EXPECT_EQ(encode_frame(LocalIpcResponse{kId, LocalIpcResponseError::busy, text("x")}).error().kind,
            FrameErrorKind::invalid_frame);
  EXPECT_EQ(encode_frame(LocalIpcRequest{kId, 1, Bytes(kMaxBody + 1)}).error().kind, FrameErrorKind::too_large);
}

TEST(LocalIpcFrame, PythonProtobufReadsAndWritesFrames) {
  std::vector<LocalIpcFrame> frames = {
      LocalIpcRequest{kId, operation::close, {}},
      LocalIpcResponse{kId, LocalIpcResponseError::ok, text("\"ready\"")},
      LocalIpcEvent{300, LocalIpcEventKind::messages, text("{\"event\":\"ready\"}")},
  };
  // The frames go to the script as hex, one per line with the prefix included, so no raw bytes
  // pass through the text stream.
  std::string input;
  std::vector<Bytes> written;
  for (const auto& f : frames) {
    written.push_back(*encode_frame(f));
    for (uint8_t b : written.back()) {
      char h[3];
      std::snprintf(h, sizeof h, "%02x", b);
      input += h;
    }
    input += "\n";
  }
  std::string scratch = ::testing::TempDir() + "/local-ipc-py";
  // The macros are string literals that the compiler joins with their neighbours. The $( ) part
  // creates the scratch directory and, as mkdir prints nothing, yields just its path as the last
  // argument.
  std::string out = run("/usr/bin/python3 " KORVANE_LOCAL_IPC_TESTS_DIR "/frame_python.py " KORVANE_PROTOC " " KORVANE_PROTO_DIR
                        " $(mkdir -p " + scratch + " && echo " + scratch + ")",
                        Bytes(input.begin(), input.end()));
  std::istringstream lines(out);
  const char* members[] = {"request", "response", "event"};
  auto unhex = [](const std::string& h) {
    Bytes b;
    // Takes two digits at a time and ignores an odd one at the end; stoi() throws if a pair does
    // not begin with a hex digit.
    for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return b;
  };
  for (size_t i = 0; i < frames.size(); ++i) {
    std::string major, minor, member, body;
    // The script answers with four words for each frame, in the order sent, so this loop must
    // finish before the frames it wrote itself are read.
    lines >> major >> minor >> member >> body;
    EXPECT_EQ(major + "." + minor, "1.18");
    EXPECT_EQ(member, members[i]);
    // Only the bodies are compared, so the prefix is cut from our side.
    EXPECT_EQ(unhex(body), Bytes(written[i].begin() + 4, written[i].end()));  // same bytes as protobuf writes
  }
  std::string tag, hex;
  // Now the other direction: frames built by the script, prefix included, are decoded here. The
  // tag is read only to step past it.
  lines >> tag >> hex;
  auto request = decode_frame(unhex(hex));
  ASSERT_TRUE(request);
  RequestId counting{};
  // The script's request has the id 00 01 02 up to 0f.
  for (size_t i = 0; i < 16; ++i) counting[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(*request, (LocalIpcFrame{LocalIpcRequest{counting, operation::mirror_ticket,
                                                     text(R"({"session_id":"00112233-4455-4677-8899-aabbccddeeff"})")}}));
  lines >> tag >> hex;
  auto event = decode_frame(unhex(hex));
  ASSERT_TRUE(event);
  // The largest sequence there is must survive the trip without losing its top bit.
  EXPECT_EQ(*event, (LocalIpcFrame{LocalIpcEvent{UINT64_MAX, LocalIpcEventKind::transfers, {}}}));
}

}  // namespace
