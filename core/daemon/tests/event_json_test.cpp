// The event JSON writer: a golden text per variant (each equal to nlohmann::ordered_json's
// compact dump of the same text), the value forms, and Python's reader on member order,
// repeated members, replaced ill-formed UTF-8 and canonical addresses. The reader: every
// variant written and read back writes the same text again, and hostile texts read as nothing.
#include <korvane/daemon/event_json.hpp>

#include "event_fixtures.hpp"

#include <korvane/protocol/device_id.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace korvane::daemon {
namespace {

using namespace core;
namespace ev = core::events;
using protocol::Capability;

using namespace event_fixtures;

// Each call hands encode_event a new empty string, so the result holds the text of one event and
// nothing from an earlier call.
std::string json(const CoreEvent& e) {
  std::string out;
  encode_event(e, out);
  return out;
}

// The index sequence is deduced from the argument, and the pack expands into one event per index,
// with its fields at their defaults. This compiles only while each alternative can be built
// without arguments.
template <size_t... I>
std::vector<CoreEvent> bare_events(std::index_sequence<I...>) {
  // Element i holds alternative i, which lets the tests pair bare[i] with row i of goldens().
  return {CoreEvent(std::in_place_index<I>)...};
}

// The count is asserted first, so a variant added without a golden stops the test at once. The
// index check then catches rows in the wrong order, which would otherwise pass, as each row brings
// its own text.
TEST(EventJson, GoldenPerVariantEqualsNlohmannDump) {
  auto cases = goldens();
  ASSERT_EQ(cases.size(), kCoreEventVariants);
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& [event, golden] = cases[i];
    EXPECT_EQ(event.index(), i) << golden;
    std::string expected = expand(golden);
    EXPECT_EQ(json(event), expected);
    // This checks the golden rather than the writer: a stray space or an escape in another style
    // would not survive parsing and dumping. It has to be ordered_json, because plain
    // nlohmann::json sorts members by name.
    EXPECT_EQ(nlohmann::ordered_json::parse(expected).dump(), expected);
  }
}

TEST(EventJson, ValueForms) {
  // Absent optionals are null; only nearby_tag is left out.
  EXPECT_EQ(json(ev::FileChunkServed{kUuid, 0, 0, {}, {}}),
            expand(R"({"event":"file_chunk_served","transfer_id":$U,"served_bytes":0,"total_bytes":0,"bytes_per_second":null,"eta":null})"));
  // The two middle braces give a zero nonce and an empty statement, and the last ones leave the
  // optional tag absent. Searching for the name is enough, as the member must not appear even as
  // null.
  EXPECT_EQ(json(ev::UnlockSignRequested{kDevice, {}, {}, {}}).find("nearby_tag"), std::string::npos);
  EXPECT_EQ(json(ev::NetworkGoogleStarted{"n", {}, {}}),
            R"({"event":"network_google_started","nonce":"n","server_client_id":null,"authorize_url":null})");
  EXPECT_EQ(json(ev::BluetoothSpeakerChanged{{kDevice, protocol::BluetoothSpeakerState::paired, {}, {}, {}}}),
            expand(R"({"event":"bluetooth_speaker_changed","view":{"peer_device_id":$D,"state":"paired","window_closes_at_ms":null,"adapter_address":null,"confirm_passkey":null}})"));
  // An empty label is expected as null but an empty capability list as [], so the two are cleared
  // together and checked in one piece of text.
  RawSummary unlabelled = summary();
  unlabelled.device_label.clear();
  unlabelled.inbound_capabilities.clear();
  EXPECT_NE(json(ev::TrustedDevicesSnapshot{{unlabelled}}).find(R"("device_label":null,"device_platform":"Android","paired_at_ms":5,"inbound_capabilities":[])"),
            std::string::npos);
  EXPECT_NE(json(ev::AccountDevices{{{"p", AccountDevicePlatform::other, 0, false, {}}}}).find(R"("paired":null)"), std::string::npos);
  // The view takes the address before the presence, while the text has the presence first. The
  // searched piece runs across the end of one and the start of the other, so it checks that order
  // as well as the nulls.
  EXPECT_NE(json(ev::ReachabilitySnapshot{{{kDevice, shared::PeerReach::Direct, {}, wire::PresenceBeaconV1{kDevice, 0, {}, {}, {}, 1}}}, false})
                .find(R"("battery_percent":null,"charging":null,"metered":null,"updated_at_ms":1},"reachable_at":null)"),
            std::string::npos);
  // Every control character, the solidus and U+007F.
  std::string controls;
  // The characters are pushed one at a time because the first is a zero byte, which would end a C
  // string literal before the rest were added.
  for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
  controls += "/\x7f\"\\";
  std::string out;
  write_json_string(controls, out);
  EXPECT_EQ(out, R"("\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r\u000e\u000f\u0010\u0011\u0012\u0013)"
                 R"(\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c\u001d\u001e\u001f/)" "\x7f" R"(\"\\")");
  EXPECT_EQ(out, nlohmann::ordered_json(controls).dump());
  std::string state;
  write_lifecycle_state(LifecycleState::ready, state);
  EXPECT_EQ(state, "\"ready\"");
}

// The input goes through a file with a fixed name, so each call overwrites the one before. The
// return value is whatever the script printed, which callers compare with a short expected answer.
std::string run_python(const std::string& script, const std::string& input) {
  std::string in = ::testing::TempDir() + "/event-json-input.txt";
  // The stream is a temporary that is destroyed at the end of this statement. That flushes and
  // closes the file before the command below opens it, so giving the stream a name would need an
  // explicit close.
  std::ofstream(in, std::ios::binary) << input;
  std::string cmd = std::string("python3 ") + KORVANE_DAEMON_TESTS_DIR + "/" + script + " < " + in;
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[65536];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // The pipe is closed only after fread has returned 0, so the script can finish its output. A
  // status of 0 means it exited normally with code 0. EXPECT is used because ASSERT needs a
  // function that returns void.
  EXPECT_EQ(pclose(p), 0) << cmd;
  return out;
}

TEST(EventJson, PythonSeesDeclaredOrderAndNoRepeatedMember) {
  std::string lines;
  auto cases = goldens();
  auto bare = bare_events(std::make_index_sequence<kCoreEventVariants>{});
  for (size_t i = 0; i < cases.size(); ++i) {
    // A line is the index, the word full or bare, and the event, separated by tabs. The writer
    // escapes tabs and line feeds inside texts, such as the one in the coding attention golden, so
    // the separators stay unambiguous.
    lines += std::to_string(i) + "\tfull\t" + json(cases[i].first) + "\n";
    lines += std::to_string(i) + "\tbare\t" + json(bare[i]) + "\n";
  }
  EXPECT_EQ(run_python("event_order.py", lines), std::to_string(kCoreEventVariants) + "\n");
}

TEST(EventJson, StrayBytesReadAsPythonReplacesThem) {
  // The list mixes well-formed text with lone continuation bytes, sequences cut short, overlong
  // forms, a surrogate, a value above U+10FFFF and bytes that never occur in UTF-8. Some cut
  // sequences are followed by valid characters, which must survive.
  const std::vector<std::string> texts = {
      "plain", "\x80", "a\xc3", "\xc3\x28", "\xe2\x82", "\xe2\x82\x28", "\xed\xa0\x80", "\xf0\x9f\x98",
      "\xf0\x9f\x98\x80", "\xf4\x90\x80\x80", "\xc0\xaf", "\xe0\x80\xaf", "\xf8\x88\x80\x80\x80", "\xff\xfe",
      "ok\xe2\x82\xac\xe2\x82", "\xf1\x80\x80\xc3\xa9\xef\xbf\xbf"};
  std::string hex_lines, json_lines;
  for (const auto& t : texts) {
    std::string out;
    encode_event(ev::FileTransferCompleted{kUuid, t}, out);
    auto v = nlohmann::json::parse(out);  // valid JSON whatever the bytes
    // The byte has to be unsigned: a signed char holding c3 would be widened to a negative int and
    // print as ffffffc3. The buffer fits two digits and the terminator.
    for (unsigned char c : t) {
      char b[3];
      std::snprintf(b, sizeof b, "%02x", c);
      hex_lines += b;
    }
    // Each line pairs the original bytes in hex with the text read back from the event, so the
    // script can decode the bytes itself and compare. The input a, c3 starts its line with 61c3.
    hex_lines += "\t" + v["path"].get<std::string>() + "\n";
  }
  EXPECT_EQ(run_python("utf8_replace.py", hex_lines), "ok\n");
}

TEST(EventJson, AddressesInCanonicalForm) {
  // The rows cover upper-case digits, zero runs at the start, middle and end, runs of equal
  // length, an IPv4 address inside an IPv6 one, and an address with no zeros. In
  // 2001:0:0:1:0:0:0:1 the later run is longer, so shortening the first run found would be wrong.
  const std::vector<std::string> addresses = {"10.0.0.7", "192.168.1.2", "2001:DB8:0:0:0:0:0:1", "2001:db8::1:0:0:1",
                                              "::", "::1", "fe80:0:0:0:1:0:0:0", "2001:0:0:1:0:0:0:1",
                                              "::ffff:192.0.2.1", "1:2:3:4:5:6:7:8", "0:0:0:0:0:0:0:0"};
  std::string lines;
  for (const auto& a : addresses) {
    auto v = nlohmann::json::parse(json(ev::ReachabilitySnapshot{{{kDevice, shared::PeerReach::Direct, wire::DeviceReachabilityV1{a, 1}, {}}}, false}));
    lines += a + "\t" + v["peers"][0]["reachable_at"]["address"].get<std::string>() + "\n";
  }
  EXPECT_EQ(run_python("address_form.py", lines), "ok\n");
}

// Events are compared by their written text: reading back and writing again must give the same
// bytes.
std::string reread(const std::string& text) {
  // The placeholder cannot equal any event text, since those begin with a brace. A refusal
  // therefore shows up as a failed comparison instead of reading an empty optional.
  auto e = read_event(text);
  return e ? json(*e) : std::string("<refused>");
}

TEST(EventJsonRead, EveryVariantReadsBackAsTheSameEvent) {
  auto bare = bare_events(std::make_index_sequence<kCoreEventVariants>{});
  auto cases = goldens();
  // A default device id (all zero) is no valid id; the bare events get a real one.
  const std::string zero = protocol::device_id_text(DeviceId{}), real = protocol::device_id_text(kDevice);
  for (size_t i = 0; i < kCoreEventVariants; ++i) {
    std::string full = json(cases[i].first), empty = json(bare[i]);
    // The written text is edited rather than the event, so no list of the variants that hold an id
    // is needed. The loop ends because the real id's text does not contain the zero id's.
    for (size_t at; (at = empty.find(zero)) != std::string::npos;) empty.replace(at, zero.size(), real);
    EXPECT_EQ(reread(full), full);
    EXPECT_EQ(reread(empty), empty);
    EXPECT_EQ(read_event(full)->index(), i);
  }
  // The forms the goldens leave out: other etas, delivery states, hotspot states, statuses and
  // phases; IPv6; brackets inside a text.
  auto link = [](HotspotState::Kind k) { return HotspotLinkView{kDevice, HotspotRole::lender, {}, {k, 5, {}}, 1}; };
  DirectMessageView sent{{kUuid, kUuid, kDevice, 1, ""}, MessageDirection::outbound, {DeliveryState::Kind::sent, {}}};
  // Together with the goldens these rows cover the other shapes a member can take. Zero remaining
  // seconds must stay distinct from complete, and port 65535 is the top of the range, with 65536
  // refused in the next test. The path with 100 opening brackets has no closing ones, so a reader
  // that counts nesting must skip brackets inside strings.
  std::vector<CoreEvent> more = {
      ev::FileTransferProgress{kUuid, 0, 0, {}, {TransferEta::Kind::unknown, 0}},
      ev::FileTransferProgress{kUuid, 0, 0, {}, {TransferEta::Kind::complete, 0}},
      ev::FileChunkServed{kUuid, 1, 2, {}, TransferEta{TransferEta::Kind::remaining_seconds, 0}},
      ev::FileTransferCompleted{kUuid, std::string(100, '[') + "{\\\"\n"},
      ev::DeliveryChanged{kUuid, {DeliveryState::Kind::queued, {}}},
      ev::DeliveryChanged{kUuid, {DeliveryState::Kind::read, {}}},
      ev::DeliveryChanged{kUuid, {DeliveryState::Kind::failed, DeliveryFailure::storage}},
      ev::DirectMessageChanged{sent},
      ev::HotspotChanged{{{link(HotspotState::Kind::idle), link(HotspotState::Kind::joining),
                           link(HotspotState::Kind::online), link(HotspotState::Kind::requested)},
                          HotspotConnectivity::full, false, true}},
      ev::ServiceChanged{{supervisor::ServiceKind::hotspot, {supervisor::StatusView::State::failed, 0}, false}},
      ev::SpeakerChanged{{{SpeakerPhase::playing, {}}, SpeakerRole::source, {}, {}}},
      ev::ReachabilitySnapshot{{{kDevice, shared::PeerReach::Relayed, wire::DeviceReachabilityV1{"2001:db8::1", 65535}, {}}}, false},
      ev::AccountDevices{{{"p", AccountDevicePlatform::windows, 2, false, PairedDevice{kDevice, "Desk"}}}},
      ev::InitializationFailed{InitializationStage::outbox, CoreErrorCode::not_initialized},
      ev::Error{CoreErrorCode::internal},
      ev::UnlockSignRequested{kDevice, {}, {}, {}},
  };
  for (const auto& e : more) {
    std::string text = json(e);
    EXPECT_EQ(reread(text), text);
  }
  // An optional member left out reads as absent, like null.
  std::string chunk = json(bare[6]);
  // Row 6 is the served file chunk, whose eta is absent in the bare event. The 11 characters
  // erased are the comma, the quoted name, the colon and null. Writing the event again must bring
  // the member back as null.
  std::string without = chunk;
  without.erase(without.find(",\"eta\":null"), 11);
  EXPECT_EQ(reread(without), chunk);

  EXPECT_EQ(read_lifecycle_state("\"panicked\""), LifecycleState::panicked);
  // The reader expects a complete JSON string, so the bare word without quotes is refused, as are
  // other letter case, empty input, a number and a name wrapped in an array.
  for (std::string_view bad : {"ready", "\"Ready\"", "", "1", "[\"ready\"]"}) EXPECT_FALSE(read_lifecycle_state(bad)) << bad;
}

TEST(EventJsonRead, HostileTextsReadAsNothing) {
  // Each row edits one variant's golden text: the first occurrence of `from` becomes `to`.
  struct Edit {
    std::string_view event, from, to;
  };
  // Each row breaks one rule in a text that is otherwise valid. For the nonce, "[256," is out of
  // range for a byte, "[255,0," makes 33 entries and dropping a zero leaves 31. Shortening "ab" to
  // "a" leaves the key with 63 hex digits.
  const std::vector<Edit> edits = {
      {"outbox_recovered", "4294967295", "4294967296"},  // above the member's range
      {"outbox_recovered", "4294967295", "-1"},
      {"outbox_recovered", "4294967295", "1.0"},
      {"outbox_recovered", "4294967295", "\"1\""},
      {"file_offer_received", ":10,", ":18446744073709551616,"},
      {"file_offer_received", ",\"size_bytes\":10", ""},  // a required member left out
      {"groups_snapshot", "\"removed\"", "null"},
      {"service_changed", "\"enabled\":true", "\"enabled\":\"true\""},
      {"lifecycle_changed", "recovery_required", "Recovery_required"},  // unknown names
      {"error", "needs_direct_path", "NeedsDirectPath"},
      {"trusted_devices_snapshot", "\"microphone\"", "\"mic\""},
      {"delivery_changed", "\"delivered\"", "\"failed\""},  // failed carries its failure
      {"file_transfer_progress", "{\"seconds\":90}", "{\"minutes\":90}"},
      {"file_transfer_progress", "{\"seconds\":90}", "\"remaining_seconds\""},
      {"speaker_changed", ",\"reason\":\"bluetooth_off\"", ""},  // stopped without its reason
      {"services_snapshot", ",\"attempt\":3", ""},
      {"hotspot_changed", ",\"since_ms\":12", ""},
      {"unlock_sign_requested", "[255,", "[256,"},  // byte strings
      {"unlock_sign_requested", "[255,", "[255,0,"},
      {"unlock_sign_requested", "[255,0,", "[255,"},
      {"unlock_sign_requested", "[1,2,3,4,5,6,7,8]", "[1,2,3,4,5,6,7]"},
      {"coding_output", "[0,9,", "[0,\"9\","},
      {"coding_output", "255]", "-1]"},
      {"hotspot_announce_keys", "\"ab", "\"a"},
      {"hotspot_announce_keys", "\"ab", "\"zb"},
      {"pairing_sas_ready", "\"apple\",", ""},  // five words
      {"account_devices", ",\"\"]", ",\"\",1]"},
      {"reachability_snapshot", "45817", "65536"},
      {"coding_sessions_changed", "65535", "65536"},
      {"file_transfer_failed", "eeff\"", "eeff0\""},  // identifiers
      {"speaker_output_silent", "\"peer_device_id\":\"", "\"peer_device_id\":\"x"},
      {"file_transfer_completed", "/home", "/\xff"},  // ill-formed UTF-8
      {"ready", "{\"event\":\"ready\"}", "[\"ready\"]"},
      {"ready", "}", "} x"},
      {"ready", "\"ready\"", "\"Ready\""},
      {"ready", "\"ready\"", "7"},
  };
  auto cases = goldens();
  for (const auto& edit : edits) {
    // The opening {"event":" is 10 characters and the closing quote is one more, hence 11.
    // Including that quote stops a name from matching a longer one that starts the same way.
    auto it = std::find_if(cases.begin(), cases.end(), [&](const auto& c) {
      return std::string_view(c.second).substr(0, edit.event.size() + 11) == "{\"event\":\"" + std::string(edit.event) + "\"";
    });
    ASSERT_NE(it, cases.end()) << edit.event;
    std::string text = json(it->first);
    size_t at = text.find(edit.from);
    // A row whose text is not found must stop the test, because the unedited event would be valid
    // and the failure below would point at the reader instead of the row.
    ASSERT_NE(at, std::string::npos) << edit.event << ": " << edit.from;
    text.replace(at, edit.from.size(), edit.to);
    EXPECT_FALSE(read_event(text)) << text;
  }
  // The brackets balance, so the text is well-formed JSON and only its depth of 100000 arrays is
  // unusual. A reader that calls itself for each level without a limit could run out of stack
  // here.
  std::string deep = "{\"event\":\"ready\",\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  for (std::string_view bad : {std::string_view(""), std::string_view("{}"), std::string_view("{\"event\":null}"),
                               std::string_view("{\"event\":\"no_such\"}"), std::string_view(deep)}) {
    // Only the first 40 characters go into the message, since the deep text is over 200000
    // characters long.
    EXPECT_FALSE(read_event(bad)) << bad.substr(0, 40);
  }
}

}  // namespace
}  // namespace korvane::daemon
