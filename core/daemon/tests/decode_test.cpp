// The command reader: the command object and array, names, nesting, whitespace, value forms,
// enumerations, records, the envelope, the value checks and the operation check.
#include "decode_support.hpp"

#include <base/text.hpp>

#include <set>

namespace korvane::daemon::test {
namespace {

using namespace core::cmd;
using protocol::Capability;
constexpr int N = kNoOperation;

std::string nested(size_t levels, const std::string& inner = "0") {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

TEST(CommandNames, EveryKindRoundTripsPositionNameAndOperation) {
  std::set<std::string_view> names;
  size_t kinds = 0;
  std::set<uint8_t> operations;
  for (uint8_t p = 0; p <= core::kLastCommandPosition; ++p) {
    auto name = core::command_name(p);
    auto command = core::default_command(p);
    if (p == core::kUnusedCommandPosition) {
      EXPECT_TRUE(name.empty());
      EXPECT_FALSE(command);
      EXPECT_TRUE(command_operations(p).empty());
      continue;
    }
    ++kinds;
    ASSERT_TRUE(command) << int(p);
    EXPECT_EQ(command->declaration_index(), p);
    EXPECT_EQ(command->name(), name);
    EXPECT_EQ(core::command_position(name), p) << name;
    EXPECT_TRUE(names.insert(name).second) << name;
    for (const auto& o : command_operations(p)) {
      EXPECT_TRUE(operations.insert(o.operation).second) << "operation " << int(o.operation) << " twice";
      EXPECT_EQ(operation_command(o.operation), p);
    }
  }
  EXPECT_EQ(kinds, 103u);
  EXPECT_EQ(core::default_command(104), std::nullopt);
  EXPECT_EQ(core::command_position("get_unlock"), 59);
  EXPECT_EQ(core::command_position("Get_unlock"), std::nullopt);
  EXPECT_EQ(core::command_position("get_unlock "), std::nullopt);
  EXPECT_EQ(core::command_position(""), std::nullopt);
  // Spot checks against the operation table: position with wire number.
  EXPECT_EQ(command_operations(82)[0], (CommandOperation{63, 72, false}));
  EXPECT_EQ(command_operations(85)[0], (CommandOperation{8, 7, true}));
  ASSERT_EQ(command_operations(5).size(), 2u);
  EXPECT_EQ(command_operations(5)[1], (CommandOperation{5, 6, false}));
  EXPECT_TRUE(command_operations(1).empty());
  for (uint8_t none : {0, 1, 11, 14, 45}) EXPECT_FALSE(operation_command(none)) << int(none);
}

// A known name on every operation: only its own (object) operation takes it.
TEST(CommandOperations, EachCommandOnlyOnItsOperation) {
  for (const auto& command : every_command()) {
    std::string payload = write_command(command);
    auto ops = command_operations(command.declaration_index());
    for (int o = 0; o < 256; ++o) {
      bool carried = false;
      for (size_t i = 0; i < ops.size(); ++i) {
        if (ops[i].operation != o || ops[i].empty_payload) continue;
        // decide_pairing with "confirm" belongs to the first of its operations only.
        carried = command.declaration_index() != DecidePairing::position || i == 0;
      }
      auto got = decode_command(static_cast<uint8_t>(o), payload);
      EXPECT_EQ(got.has_value(), carried) << payload << " on " << o;
    }
  }
}

TEST(CommandDecoding, CommandObjectAndArray) {
  auto label = [](std::optional<std::string> l) { return core::CoreCommand{SetDeviceLabel{std::move(l)}}; };
  check_all({
      {34, R"({"command":"list_services","x":1,"y":[true]})", ListServices{}},
      {20, R"({"label":"Desk","command":"set_device_label"})", label("Desk")},
      {20, R"(["set_device_label","Desk"])", label("Desk")},
      {20, R"(["set_device_label",null])", label(std::nullopt)},
      {20, R"(["set_device_label"])", std::nullopt},  // an optional field still needs its element
      {34, R"(["list_services"])", ListServices{}},
      {34, R"(["list_services",1])", std::nullopt},
      {34, R"([])", std::nullopt},
      {34, R"([1,"list_services"])", std::nullopt},
      {34, R"({"command":"list_services","command":"list_services"})", std::nullopt},
      {20, R"({"label":"Desk"})", std::nullopt},
      {34, R"({"command":"List_services"})", std::nullopt},
      {34, R"({"command":"list_services "})", std::nullopt},
      {34, R"({"command":"listservices"})", std::nullopt},
      {35, R"({"command":"set_device_label","label":"Desk"})", std::nullopt},
      {20, R"({"command":"set_device_label","label":null})", label(std::nullopt)},
      {20, R"({"command":"set_device_label"})", label(std::nullopt)},
      {7, R"({"command":"set_app_foreground","is_foreground":1})", std::nullopt},
      {7, R"({"command":"set_app_foreground","is_foreground":true,"is_foreground":true})", std::nullopt},
      {34, "", std::nullopt},
      {34, "   \t\r\n", std::nullopt},
      {34, R"({"command":"list_services"} x)", std::nullopt},
      {34, R"({"command":"list_services"}{})", std::nullopt},
      {34, R"({"command":"list_services"},)", std::nullopt},
      {34, " \t\r\n{\"command\":\"list_services\"} \t\r\n", ListServices{}},
      {34, "\f{\"command\":\"list_services\"}", std::nullopt},                   // form feed is no blank
      {34, "{\"command\":\"list_services\"}\xc2\xa0", std::nullopt},             // nor is U+00A0
      {34, "\xef\xbb\xbf{\"command\":\"list_services\"}", std::nullopt},         // nor a byte-order mark
      {34, R"("list_services")", std::nullopt},
      {34, R"(null)", std::nullopt},
      {34, R"(7)", std::nullopt},
      {op<GetUnlock>(), R"({"command":"get_unlock"})", GetUnlock{}},
      {op<GetUnlock>(), R"({"command":"get_\u0075nlock"})", GetUnlock{}},
      {op<GetUnlock>(), R"({"comm\u0061nd":"get_unlock"})", GetUnlock{}},
      {op<GetUnlock>(), R"({"command":"getunlock"})", std::nullopt},
      {op<GetUnlock>(), R"({"command":"GET_UNLOCK"})", std::nullopt},
      {op<GetUnlock>(), R"({"command":59})", std::nullopt},
      {op<GetUnlock>(), R"({"command":null})", std::nullopt},
      {op<GetUnlock>(), R"({"command":["get_unlock"]})", std::nullopt},
      {op<GetUnlock>(), R"({"command":{"get_unlock":null}})", std::nullopt},
      {59, R"({"x":{"command":"get_unlock"}})", std::nullopt},  // only the outermost "command" names
      {op<Panic>(), R"({"command":"panic","action":"complete"})", Panic{}},
      {34, R"({"command":"list_services","x":[1,2,)", std::nullopt},
      {34, R"({"command":"list_services","x":NaN})", std::nullopt},
      {34, R"({"command":"list_services","x":01})", std::nullopt},
      {34, R"({"command":"list_services",})", std::nullopt},
      {34, R"({"command":"list_services","x":"a\qb"})", std::nullopt},
  });
}

TEST(CommandDecoding, NestingAndUtf8) {
  std::string head = R"({"command":"list_services","x":)";
  check_all({
      {34, head + nested(126) + "}", ListServices{}},      // 127 levels with the command
      {34, head + nested(127) + "}", std::nullopt},        // 128
      {34, head + nested(126, "{}") + "}", std::nullopt},  // 128 with an object innermost
      {34, head + "\"\xff\"}", std::nullopt},
      {34, head + "\"\xc0\xaf\"}", std::nullopt},          // overlong
      {34, head + "\"\xed\xa0\x80\"}", std::nullopt},      // an encoded surrogate
      {34, head + "\"\xf4\x90\x80\x80\"}", std::nullopt},  // above U+10FFFF
      {34, head + "\"\xe2\x82\"}", std::nullopt},          // truncated
      {34, head + "\"\\ud800\"}", std::nullopt},           // lone high surrogate
      {34, head + "\"\\udc00\"}", std::nullopt},           // lone low surrogate
      {34, head + "\"\\ud800\\u0041\"}", std::nullopt},
      {34, head + "\"\\ud83d\\ude00 \xf0\x9f\x98\x80\"}", ListServices{}},
      {34, "{\"command\":\"list_services\",\"\xff\":1}", std::nullopt},  // in a key
      {34, "{\"command\":\"list_services\"}\xff", std::nullopt},
  });
  // The text fields hold exactly the unescaped text.
  auto got = read_command(R"({"command":"post_clipboard","text":"\ud83d\ude00\u00e9\n\"","sensitive":false})");
  ASSERT_TRUE(got);
  EXPECT_EQ(got.value().get_if<PostClipboard>()->text, "\xf0\x9f\x98\x80\xc3\xa9\n\"");
}

// A text holds at most one token for every 16 of its bytes, plus a fixed allowance: filler that
// costs a token for every byte or few is refused while it is read, however valid, and commands
// as large as a frame whose values are long pass.
TEST(CommandDecoding, TheTokenBudgetRefusesAmplifyingFillerAndPassesLargeCommands) {
  const size_t mib = size_t{1} << 20;
  // A command without fields and an ignored member holding a list of `element`, about `bytes` long.
  auto filler = [](const std::string& element, size_t bytes) {
    std::string list = "[" + element;
    while (list.size() + element.size() + 40 < bytes) list += "," + element;
    return R"({"command":"list_services","x":)" + list + "]}";
  };
  std::string ids = "[\"" + device_text(1) + "\"";
  for (int i = 1; i < 4000; ++i) ids += ",\"" + device_text(1) + "\"";
  ids += "]";
  const std::string text(mib - 64, 'a');
  check_all({
      {34, filler("[]", mib), std::nullopt},
      {34, filler("{}", mib), std::nullopt},
      {34, filler("\"\"", mib), std::nullopt},
      {34, filler("null", mib), std::nullopt},
      {34, filler("256", mib), std::nullopt},
      {34, filler("[[[[[[[[]]]]]]]]", mib), std::nullopt},
      {34, filler("{\"a\":[]}", mib), std::nullopt},
      {34, filler("null", 1200), ListServices{}},  // a small text within the allowance
      {34, filler("null", 4000), std::nullopt},
      {34, filler("7", mib), ListServices{}},      // a byte list is one run
      {34, filler("\"" + std::string(30, 'a') + "\"", mib), ListServices{}},
      {op<PostClipboard>(), R"({"command":"post_clipboard","text":")" + text + R"(","sensitive":true})",
       PostClipboard{text, true}},
      {op<OfferFile>(), R"({"command":"offer_file","source_path":"/a","recipients":)" + ids + "}",
       OfferFile{"/a", std::vector<protocol::DeviceId>(4000, device(1))}},
  });
}

TEST(ValueForms, UnsignedIntegers) {
  auto pass = [](std::string v) { return R"({"command":"relay_bluetooth_passkey","peer_device_id":")" + device_text(1) + R"(","passkey":)" + v + "}"; };
  auto with = [](uint32_t n) { return core::CoreCommand{RelayBluetoothPasskey{device(1), n}}; };
  auto offset = [](std::string v) { return R"({"command":"attach_coding","peer_device_id":")" + device_text(1) + R"(","session_id":"s","from_offset":)" + v + "}"; };
  check_all({
      {N, pass("0"), with(0)},
      {N, pass("4294967295"), with(4294967295u)},
      {N, pass("4294967296"), std::nullopt},
      {N, pass("-1"), std::nullopt},
      {N, pass("-0"), std::nullopt},
      {N, pass("123456.0"), std::nullopt},
      {N, pass("1e3"), std::nullopt},
      {N, pass("10.0"), std::nullopt},
      {N, pass("\"5\""), std::nullopt},
      {N, pass("null"), std::nullopt},
      {N, pass("true"), std::nullopt},
      {N, offset("18446744073709551615"), AttachCoding{device(1), "s", 18446744073709551615u}},
      {N, offset("18446744073709551616"), std::nullopt},
      {N, offset("1.0"), std::nullopt},
      {N, offset("\"0\""), std::nullopt},
      {N, R"({"command":"set_device_power","battery_percent":255})", SetDevicePower{255, {}, {}}},
      {N, R"({"command":"set_device_power","battery_percent":256})", std::nullopt},
      {N, R"({"command":"set_device_power","battery_percent":-1})", std::nullopt},
      {N, R"({"command":"set_device_power","battery_percent":50.5})", std::nullopt},
      {N, R"({"command":"set_device_power"})", SetDevicePower{}},
      {N, R"({"command":"set_device_power","battery_percent":80,"charging":true})", SetDevicePower{80, true, {}}},
      {N, R"(["set_device_power",7,null,false])", SetDevicePower{7, {}, false}},
      {N, R"(["set_device_power",7,8,false])", std::nullopt},
  });
}

TEST(ValueForms, UuidTexts) {
  std::string hyphen = uuid_text(7);
  std::string upper = hyphen;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string bare;
  for (char c : hyphen)
    if (c != '-') bare += c;
  std::string moved = hyphen;
  std::swap(moved[8], moved[9]);
  auto cancel = [](std::string id) { return R"({"command":"cancel_pairing","session_id":")" + id + "\"}"; };
  core::CoreCommand want = CancelPairing{uuid(7)};
  check_all({
      {6, cancel(hyphen), want},
      {6, cancel(upper), want},
      {6, cancel(bare), want},
      {6, cancel("{" + hyphen + "}"), want},
      {6, cancel("urn:uuid:" + hyphen), want},
      {6, cancel("URN:UUID:" + hyphen), std::nullopt},
      {6, cancel("(" + hyphen + ")"), std::nullopt},
      {6, cancel(hyphen.substr(1)), std::nullopt},
      {6, cancel(hyphen + "0"), std::nullopt},
      {6, cancel(moved), std::nullopt},
      {6, cancel(bare.substr(0, 31) + "g"), std::nullopt},
      {6, cancel("00000000-0000-0000-0000-000000000000"), std::nullopt},  // nil
      {6, cancel("00000000-0000-0000-0000-000000000001"), CancelPairing{core::Uuid{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}},
      {6, R"({"command":"cancel_pairing","session_id":null})", std::nullopt},
      {6, R"({"command":"cancel_pairing","session_id":[1,2]})", std::nullopt},
  });
  // The version and variant bits are not looked at.
  EXPECT_TRUE(parse_uuid_text("ffffffff-ffff-ffff-ffff-ffffffffffff"));
}

TEST(ValueForms, BytesAndDeviceIdentifiers) {
  auto defaults = [](std::string key) {
    return R"({"command":"set_device_defaults","label":"Desk","platform":"Linux","hardware_key":)" + key + "}";
  };
  auto list = [](size_t n, std::string extra = "") {
    std::string s = "[";
    for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(i * 8 % 256);
    return s + extra + "]";
  };
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i * 8 % 256);
  std::string upper = device_text(2);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string mixed = device_text(2);
  mixed[0] = 'K';
  std::string bad_sum = device_text(2);
  bad_sum.back() = bad_sum.back() == 'q' ? 'p' : 'q';
  auto forget = [](std::string id) { return R"({"command":"forget_device","device_id":")" + id + "\"}"; };
  auto enrol = [](std::string key, std::string proof) {
    return R"({"command":"enrol_unlock","peer_device_id":")" + device_text(1) + R"(","public_key":)" + key + R"(,"proof":)" + proof + "}";
  };
  check_all({
      {19, defaults(list(32)), SetDeviceDefaults{"Desk", protocol::DevicePlatform::Linux, key}},
      {19, defaults(list(31)), std::nullopt},
      {19, defaults(list(33)), std::nullopt},
      {19, defaults(list(31, ",256")), std::nullopt},
      {19, defaults(list(31, ",-1")), std::nullopt},
      {19, defaults(list(31, ",1.5")), std::nullopt},
      {19, defaults("\"AAAA\""), std::nullopt},
      {N, enrol("[]", "[]"), EnrolUnlock{device(1), {}, {}}},
      {N, enrol("[0,255]", "[1]"), EnrolUnlock{device(1), {0, 255}, {1}}},
      {N, enrol("\"AQID\"", "[]"), std::nullopt},
      {N, enrol("[256]", "[]"), std::nullopt},
      {N, enrol("[1,\"2\"]", "[]"), std::nullopt},
      {N, enrol("[1,[2]]", "[]"), std::nullopt},
      {N, enrol("[1,2,null]", "[]"), std::nullopt},
      {22, forget(device_text(2)), ForgetDevice{device(2)}},
      {22, forget(upper), ForgetDevice{device(2)}},
      {22, forget(mixed), std::nullopt},
      {22, forget(bad_sum), std::nullopt},
      {22, forget(device_text(2).substr(1)), std::nullopt},
      {22, forget(""), std::nullopt},
      {22, R"({"command":"forget_device","device_id":7})", std::nullopt},
  });
}

TEST(Enumerations, NamesAndTheOneKeyObject) {
  auto facing = [](std::string v) { return R"({"command":"switch_webcam_camera","facing":)" + v + "}"; };
  core::CoreCommand back = SwitchWebcamCamera{protocol::WebcamFacing::back};
  auto caps = [](std::string list) {
    return R"({"command":"decide_pairing","session_id":")" + uuid_text(1) + R"(","decision":"confirm","capabilities":)" + list + "}";
  };
  auto decided = [](std::vector<Capability> c) { return core::CoreCommand{DecidePairing{uuid(1), core::PairingDecision::confirm, std::move(c)}}; };
  check_all({
      {42, facing("\"back\""), back},
      {42, facing(R"({"back":null})"), back},
      {42, facing(R"({"back":{}})"), back},
      {42, facing(R"({"back":1})"), std::nullopt},
      {42, facing(R"({"back":{"x":null}})"), std::nullopt},
      {42, facing(R"({"back":[]})"), std::nullopt},
      {42, facing(R"({"back":null,"front":null})"), std::nullopt},
      {42, facing(R"({})"), std::nullopt},
      {42, facing(R"(["back"])"), std::nullopt},
      {42, facing("1"), std::nullopt},
      {42, facing("null"), std::nullopt},
      {42, facing("\"Back\""), std::nullopt},
      {42, facing("\"back \""), std::nullopt},
      {4, caps(R"(["camera"])"), decided({Capability::camera})},
      {4, caps(R"([{"camera":null}])"), decided({Capability::camera})},
      {4, caps(R"(["Camera"])"), std::nullopt},
      {4, caps(R"(["camera "])"), std::nullopt},
      {4, caps(R"([11])"), std::nullopt},
      {4, caps(R"(["screen-view"])"), std::nullopt},
      {4, caps(R"(["message","sync"])"), decided({Capability::message, Capability::sync})},
      {4, caps(R"(["sync","message"])"), std::nullopt},
      {4, caps(R"(["message","message"])"), std::nullopt},
      {4, caps(R"([])"), decided({})},
      {4, caps(R"(["microphone"])"), decided({Capability::microphone})},
      {4, caps(R"("message")"), std::nullopt},
      {19, R"({"command":"set_device_defaults","label":"D","platform":"linux","hardware_key":[)" + std::string(63, ' ') + "0" + std::string(",0", 0) + "]}", std::nullopt},
  });
  for (size_t i = 0; i < core::EnumInfo<Capability>::count; ++i) {
    auto name = core::EnumInfo<Capability>::names[i];
    auto got = read_command(caps("[\"" + std::string(name) + "\"]"));
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(got.value().get_if<DecidePairing>()->capabilities, std::vector<Capability>{core::EnumInfo<Capability>::at(i)});
  }
}

TEST(Records, EnvelopeJsonForm) {
  const std::string dev = device_text(1), id = uuid_text(1);
  auto env = [&](std::string body) { return R"({"command":"queue_envelope","envelope":{)" + body + "}}"; };
  auto member = [&](const char* skip, const char* replace_key = nullptr, std::string replace = "") {
    std::vector<std::pair<std::string, std::string>> m = {
        {"id", "\"" + id + "\""},
        {"version", R"({"major":1,"minor":0})"},
        {"sender", "\"" + dev + "\""},
        {"recipient", R"({"kind":"device","id":")" + dev + "\"}"},
        {"route_class", "\"async_small\""},
        {"content_type", "\"pairing\""},
        {"created_at_ms", "5"},
        {"expires_at_ms", "6"},
        {"ciphertext", "[1,2]"},
        {"replay", R"({"nonce":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15],"sequence":9})"},
    };
    std::string s;
    for (auto& [k, v] : m) {
      if (skip && k == skip) continue;
      s += (s.empty() ? "" : ",") + ("\"" + k + "\":") + (replace_key && k == replace_key ? replace : v);
    }
    return s;
  };
  wire::EnvelopeV1 base;
  base.id = uuid(1);
  base.version = {1, 0};
  base.sender = device(1);
  base.recipient = protocol::Recipient::to_device(device(1));
  base.route_class = wire::RouteClass::async_small;
  base.content_type = wire::ContentType::pairing;
  base.created_at_ms = 5;
  base.expires_at_ms = 6;
  base.ciphertext = {1, 2};
  base.replay = {9, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}};
  auto with_optional = base;
  with_optional.optional = {{"a", {2}}, {"b", {3}}};
  auto to_group = base;
  to_group.recipient = protocol::Recipient::to_group(uuid(1));
  std::vector<Case> cases = {
      {N, env(member(nullptr)), QueueEnvelope{base}},
      {N, env(member(nullptr) + R"(,"note":[{"x":1}])"), QueueEnvelope{base}},
      {N, env(member(nullptr) + R"(,"optional":{"b":[1],"a":[2],"b":[3]})"), QueueEnvelope{with_optional}},
      {N, env(member(nullptr) + R"(,"optional":{"a":"AQ=="})"), std::nullopt},
      {N, env(member(nullptr) + R"(,"optional":[])"), std::nullopt},
      {N, env(member(nullptr) + R"(,"id":")" + id + "\""), std::nullopt},
      {N, env(member("ciphertext", nullptr) + R"(,"ciphertext":"AQI=")"), std::nullopt},
      {N, env(member(nullptr, "ciphertext", "[1,256]")), std::nullopt},
      {N, env(member(nullptr, "replay", R"({"nonce":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14],"sequence":9})")), std::nullopt},
      {N, env(member(nullptr, "replay", R"({"nonce":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16],"sequence":9})")), std::nullopt},
      {N, env(member(nullptr, "replay", R"({"nonce":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,256],"sequence":9})")), std::nullopt},
      {N, env(member(nullptr, "replay", R"({"nonce":")" + id + R"(","sequence":9})")), std::nullopt},
      {N, env(member(nullptr, "version", R"({"major":65536,"minor":0})")), std::nullopt},
      {N, env(member(nullptr, "version", R"({"major":1})")), std::nullopt},
      {N, env(member(nullptr, "created_at_ms", "-5")), std::nullopt},
      {N, env(member(nullptr, "created_at_ms", "5.5")), std::nullopt},
      {N, env(member(nullptr, "route_class", "\"realtime\"")), std::nullopt},
      {N, env(member(nullptr, "route_class", "\"async-small\"")), std::nullopt},
      {N, env(member(nullptr, "content_type", "\"ack\"")), std::nullopt},
      {N, env(member(nullptr, "recipient", R"({"id":")" + id + R"(","kind":"group","x":0})")), QueueEnvelope{to_group}},
      {N, env(member(nullptr, "recipient", R"({"kind":{"group":{}},"id":")" + id + "\"}")), QueueEnvelope{to_group}},
      {N, env(member(nullptr, "recipient", R"(["group",")" + id + "\"]")), QueueEnvelope{to_group}},
      {N, env(member(nullptr, "recipient", R"([2,")" + id + "\"]")), QueueEnvelope{to_group}},
      {N, env(member(nullptr, "recipient", R"([3,")" + id + "\"]")), std::nullopt},
      {N, env(member(nullptr, "recipient", R"([2,")" + id + "\",0]")), std::nullopt},
      {N, env(member(nullptr, "recipient", R"({"kind":2,"id":")" + id + "\"}")), std::nullopt},
      {N, env(member(nullptr, "recipient", R"({"kind":"Device","id":")" + dev + "\"}")), std::nullopt},
      {N, env(member(nullptr, "recipient", R"({"kind":"device"})")), std::nullopt},
      {N, env(member(nullptr, "recipient", R"({"kind":"group","id":")" + dev + "\"}")), std::nullopt},
      {N, env(member(nullptr, "recipient", R"({"kind":"device","id":")" + id + "\"}")), std::nullopt},
      {N, env(member(nullptr, "recipient", R"({"kind":"group","kind":"group","id":")" + id + "\"}")), std::nullopt},
      {N, env(member(nullptr, "recipient", R"({"kind":"group","id":")" + id + R"(","id":")" + id + "\"}")), std::nullopt},
      // Any member but "optional" left out refuses the envelope.
      {N, R"({"command":"receive_envelope","envelope":{}})", std::nullopt},
      // No operation carries an envelope command.
      {0, env(member(nullptr)), std::nullopt},
  };
  for (const char* key : {"id", "version", "sender", "recipient", "route_class", "content_type", "created_at_ms",
                          "expires_at_ms", "ciphertext", "replay"})
    cases.push_back({N, env(member(key)), std::nullopt});
  check_all(cases);
}

TEST(Records, NestedAndTaggedRecords) {
  auto draft = [](std::string body) { return R"({"command":"send_direct_message","draft":)" + body + "}"; };
  auto query = [](std::string body) { return R"({"command":"list_direct_messages","query":)" + body + "}"; };
  auto finish = [](std::string body) { return R"({"command":"network_google_finish","result":)" + body + "}"; };
  auto input = [](std::string body) {
    return R"({"command":"send_coding_input","peer_device_id":")" + device_text(1) + R"(","session_id":"s","action":)" + body + "}";
  };
  auto coding = [](core::cmd::CodingInputAction a) { return core::CoreCommand{SendCodingInput{device(1), "s", std::move(a)}}; };
  const std::string c = uuid_text(1), m = uuid_text(2), nil = "00000000000000000000000000000000";
  auto dm = [&](std::string body) { return core::CoreCommand{SendDirectMessage{{uuid(1), uuid(2), std::move(body)}}}; };
  auto lq = [&](uint32_t limit) { return core::CoreCommand{ListDirectMessages{{uuid(1), limit}}}; };
  auto q = [&](std::string limit) { return query(R"({"conversation_id":")" + c + R"(","limit":)" + limit + "}"); };
  auto d = [&](std::string body) { return draft(R"({"conversation_id":")" + c + R"(","message_id":")" + m + R"(","body":)" + body + "}"); };
  check_all({
      {9, d("\"hi\""), dm("hi")},
      {9, draft(R"({"conversation_id":")" + c + R"(","message_id":")" + m + R"(","body":"hi","x":1})"), dm("hi")},
      {9, draft(R"([")" + c + R"(",")" + m + R"(","hi"])"), dm("hi")},
      {9, draft(R"([")" + c + R"(",")" + m + R"("])"), std::nullopt},
      {9, draft(R"([")" + c + R"(",")" + m + R"(","hi",1])"), std::nullopt},
      {9, draft(R"({"conversation_id":")" + c + R"(","message_id":")" + m + R"(","body":"a","body":"a"})"), std::nullopt},
      {9, draft(R"({"conversation_id":")" + c + R"(","body":"hi"})"), std::nullopt},
      {9, draft(R"({"conversation_id":")" + c + R"(","message_id":")" + nil + R"(","body":"hi"})"), std::nullopt},
      {9, draft(R"({"conversation_id":")" + nil + R"(","message_id":")" + m + R"(","body":"hi"})"), std::nullopt},
      {9, d("\"\""), std::nullopt},
      {9, d("\"" + std::string(65536, 'a') + "\""), dm(std::string(65536, 'a'))},
      {9, d("\"" + std::string(65537, 'a') + "\""), std::nullopt},
      {9, d("\"" + std::string(32767, 'a') + "\\u00e9\""), dm(std::string(32767, 'a') + "\xc3\xa9")},  // bytes, not characters
      {9, draft("\"x\""), std::nullopt},
      {10, q("1"), lq(1)},
      {10, q("200"), lq(200)},
      {10, q("0"), std::nullopt},
      {10, q("201"), std::nullopt},
      {10, q("4294967296"), std::nullopt},
      {10, q("-1"), std::nullopt},
      {10, q("10.5"), std::nullopt},
      {10, q("10.0"), std::nullopt},
      {10, q("\"10\""), std::nullopt},
      {10, query(R"({"conversation_id":")" + nil + R"(","limit":5})"), std::nullopt},
      {68, finish(R"({"kind":"code","code":"c","state":"s","id_token":"t"})"), NetworkGoogleFinish{SignInCode{"c", "s"}}},
      {68, finish(R"({"code":"c","state":"s","kind":"code"})"), NetworkGoogleFinish{SignInCode{"c", "s"}}},
      {68, finish(R"({"kind":"id_token","id_token":""})"), NetworkGoogleFinish{SignInIdToken{""}}},
      {68, finish(R"({"kind":"ended","reason":"timed_out"})"), NetworkGoogleFinish{SignInEnded{core::SignInEndReason::timed_out}}},
      {68, finish(R"({"kind":2,"reason":{"no_account":null}})"), NetworkGoogleFinish{SignInEnded{core::SignInEndReason::no_account}}},
      {68, finish(R"(["code","c","s"])"), NetworkGoogleFinish{SignInCode{"c", "s"}}},
      {68, finish(R"([1,"t"])"), NetworkGoogleFinish{SignInIdToken{"t"}}},
      {68, finish(R"([3,"t"])"), std::nullopt},
      {68, finish(R"(["code","c"])"), std::nullopt},
      {68, finish(R"([])"), std::nullopt},
      {68, finish(R"({"kind":3,"reason":"cancelled"})"), std::nullopt},
      {68, finish(R"({"kind":"Code","code":"c","state":"s"})"), std::nullopt},
      {68, finish(R"({"code":"c","state":"s"})"), std::nullopt},
      {68, finish(R"({"kind":"code","kind":"code","code":"c","state":"s"})"), std::nullopt},
      {68, finish(R"({"kind":"code","code":"c"})"), std::nullopt},
      {68, finish(R"({"kind":"ended","reason":"gone"})"), std::nullopt},
      {68, finish(R"({"kind":null})"), std::nullopt},
      {68, finish(R"("code")"), std::nullopt},
      {N, input(R"({"kind":"cancel","seq":0})"), coding(CodingCancel{0})},
      {N, input(R"({"kind":"keys","bytes":[]})"), coding(CodingKeys{})},
      {N, input(R"({"kind":"keys","bytes":[27,91,65]})"), coding(CodingKeys{{27, 91, 65}})},
      {N, input(R"({"kind":"keys","bytes":"G1tB"})"), std::nullopt},
      {N, input(R"({"kind":"keys","bytes":[256]})"), std::nullopt},
      {N, input(R"({"kind":"prompt","text":"go","seq":1})"), coding(CodingPrompt{"go"})},
      {N, input(R"({"kind":"prompt"})"), std::nullopt},
      {N, input(R"({"kind":"paste","text":"go"})"), std::nullopt},
      {N, input(R"({"kind":"cancel","seq":-1})"), std::nullopt},
      {op<ChangeCapability>(), R"({"command":"change_capability","intent":{"request_id":")" + c + R"(","peer_device_id":")" + device_text(3) +
              R"(","capability":"lock","action":"grant"}})",
       ChangeCapability{{uuid(1), device(3), Capability::lock, core::CapabilityAction::grant}}},
      {op<ChangeCapability>(), R"({"command":"change_capability","intent":[")" + c + R"(",")" + device_text(3) + R"(","lock",{"revoke":{}}]})",
       ChangeCapability{{uuid(1), device(3), Capability::lock, core::CapabilityAction::revoke}}},
      {op<ChangeCapability>(), R"({"command":"change_capability","intent":{"request_id":")" + c + R"(","peer_device_id":")" + device_text(3) +
              R"(","capability":"lock","action":"toggle"}})",
       std::nullopt},
  });
}

TEST(MirrorTicketRequests, ObjectOrArray) {
  const std::string id = uuid_text(4);
  auto got = decode_mirror_ticket_request(R"( {"x":[1],"session_id":")" + id + "\"} ");
  ASSERT_TRUE(got);
  EXPECT_EQ(got.value().session_id, uuid(4));
  EXPECT_TRUE(decode_mirror_ticket_request("[\"" + id + "\"]"));
  EXPECT_EQ(decode_mirror_ticket_request(write_mirror_ticket_request({uuid(9)})).value().session_id, uuid(9));
  for (std::string bad : std::vector<std::string>{R"({})", R"({"session_id":7})", R"({"session_id":")" + id + R"(","session_id":")" + id + "\"}",
                          "[\"" + id + "\",1]", "[]", "\"" + id + "\"", R"({"session_id":")" + id + "\"} x", ""})
    EXPECT_FALSE(decode_mirror_ticket_request(bad)) << bad;
}

TEST(ValueChecks, AtTheirBoundaries) {
  auto decide = [](std::string id, std::string decision, std::string caps = "[]") {
    return R"({"command":"decide_pairing","session_id":")" + id + R"(","decision":")" + decision + R"(","capabilities":)" + caps + "}";
  };
  const std::string id = uuid_text(1), nil = "00000000-0000-0000-0000-000000000000";
  auto decided = [](core::PairingDecision d, std::vector<Capability> c = {}) { return core::CoreCommand{DecidePairing{uuid(1), d, std::move(c)}}; };
  auto invite = [](std::string t) { return R"({"command":"accept_pairing_invite","qr_token":")" + t + "\"}"; };
  // A long invitation: the wire format bounds its endpoint lists, so the text stays well under
  // 3072 bytes.
  std::string padded = invite_text();
  for (size_t pad = 1; !invite_text(pad).empty(); ++pad) padded = invite_text(pad);
  check_all({
      {4, decide(id, "confirm"), decided(core::PairingDecision::confirm)},
      {5, decide(id, "confirm"), std::nullopt},
      {5, decide(id, "reject"), decided(core::PairingDecision::reject)},
      {4, decide(id, "reject"), std::nullopt},
      {5, decide(id, "mismatch", R"(["sync"])"), decided(core::PairingDecision::mismatch, {Capability::sync})},
      {4, decide(id, "mismatch"), std::nullopt},
      {4, decide(id, "Confirm"), std::nullopt},
      {4, decide(nil, "confirm"), std::nullopt},
      {6, R"({"command":"cancel_pairing","session_id":")" + nil + "\"}", std::nullopt},
      {3, invite(invite_text()), AcceptPairingInvite{invite_text()}},
      {3, invite(""), std::nullopt},
      {3, invite("korvane:pair:v1:AAAA"), std::nullopt},
      {3, invite(invite_text() + "A"), std::nullopt},
      {3, invite(padded), AcceptPairingInvite{padded}},
  });
  EXPECT_GT(padded.size(), 1700u);
  // A token over 3072 bytes is refused.
  EXPECT_FALSE(read_command(invite(padded + std::string(3073 - padded.size(), 'A'))));
}

// Operations that carry no command object refuse every payload, even their own command's.
TEST(CommandOperations, OperationsWithoutACommandObjectRefuseEveryPayload) {
  for (uint8_t o : {0, 1, 2, 8, 11, 14, 17, 21, 26, 45, 77, 200, 255}) {
    for (const std::string& p : {std::string(R"({"command":"create_pairing_invite"})"),
                                 std::string(R"({"command":"list_direct_conversations"})"),
                                 std::string(R"({"command":"list_clipboard"})"), std::string(R"({"command":"describe_device"})"),
                                 std::string(R"({"command":"list_groups"})"), std::string(R"({"command":"list_trusted_devices"})"),
                                 std::string(""), std::string("{}")})
      EXPECT_FALSE(decode_command(o, p)) << int(o) << " " << p;
  }
  // A command without an operation still reads, for the cores that run in-process.
  EXPECT_TRUE(read_command(R"({"command":"shutdown"})"));
  EXPECT_TRUE(read_command(R"({"command":"initialize"})"));
}

}  // namespace
}  // namespace korvane::daemon::test
