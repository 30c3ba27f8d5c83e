// Capability, presence and profile content: the rules that drop, keep or refuse.
#include "application_coder.hpp"

#include <korvane/protocol/application_wire.hpp>
#include <korvane/protocol/device_id.hpp>

#include <gtest/gtest.h>

#include <functional>

namespace korvane {
namespace {

using namespace test::content;

Raw update_body(int32_t capability, uint64_t revision = 3, uint64_t life = 604800000) {
  auto u = update();
  Raw b;
  b.bytes(1, u.update_id).bytes(2, u.conversation_id).text(3, text(u.grantor)).text(4, text(u.grantee));
  if (capability) b.varint(5, static_cast<uint64_t>(capability));
  b.varint(6, 1);
  if (revision) b.varint(7, revision);
  return b.varint(8, kT).varint(9, kT + life);
}

TEST(CapabilityContent, Update) {
  EXPECT_TRUE(decode_content(base::Bytes(Raw().msg(6, update_body(10)))).has_value());
  struct Row {
    const char* name;
    base::Bytes input;
    int want;
  } rows[] = {
      {"code 9", Raw().msg(6, update_body(9)), int(E::UnsupportedContent)},
      {"code 9, all else broken", Raw().msg(6, Raw().varint(5, 9)), int(E::UnsupportedContent)},
      {"code 9 over the cap", Raw().msg(6, Raw().text(3, std::string(520, 'g')).varint(5, 9)), int(E::TooLarge)},
      {"code 0", Raw().msg(6, update_body(0)), int(E::InvalidContent)},
      {"code 12", Raw().msg(6, update_body(12)), int(E::InvalidContent)},
      {"code 25", Raw().msg(6, update_body(25)), int(E::InvalidContent)},
      {"revision 0", Raw().msg(6, update_body(10, 0)), int(E::InvalidContent)},
      {"one ms short", Raw().msg(6, update_body(10, 3, 604799999)), int(E::InvalidContent)},
  };
  for (const auto& r : rows) EXPECT_EQ(err(decode_content(r.input)), r.want) << r.name;

  using Edit = std::function<void(protocol::CapabilityUpdate&)>;
  Edit refused[] = {
      [](auto& u) { u.grantee = u.grantor; },
      [](auto& u) { u.revision = 0; },
      [](auto& u) { u.update_id = {}; },
      [](auto& u) { u.conversation_id = {}; },
      [](auto& u) { u.expires_at_ms += 1; },
      [](auto& u) { u.created_at_ms = UINT64_MAX - 10; u.expires_at_ms = 0; },
      [](auto& u) { u.created_at_ms = 1ull << 63; u.expires_at_ms = u.created_at_ms + 604800000; },
  };
  for (size_t i = 0; i < std::size(refused); ++i) {
    auto u = update();
    refused[i](u);
    EXPECT_TRUE(protocol::check_capability_update(u)) << i;
    EXPECT_EQ(int(encode_content(u).error()), int(E::InvalidContent)) << i;
  }
}

TEST(CapabilityContent, StateList) {
  auto body = [](std::initializer_list<int32_t> codes, bool pack = true) {
    auto s = cap_state();
    Raw packed;
    for (int32_t c : codes) packed.varint_raw(static_cast<uint64_t>(c));
    Raw b;
    b.bytes(1, s.state_id).bytes(2, s.conversation_id).text(3, text(s.grantor)).text(4, text(s.grantee));
    if (pack) {
      if (codes.size()) b.bytes(6, packed.b);
    } else {
      for (int32_t c : codes) b.varint(6, static_cast<uint64_t>(c));
    }
    b.varint(7, kT).varint(8, kT + 604800000);
    return base::Bytes(Raw().msg(24, b));
  };
  auto got = decode_content(body({1, 9, 3}));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::get<protocol::CapabilityState>(*got).granted,
            (std::vector<Capability>{Capability::message, Capability::send_file}));
  EXPECT_TRUE(decode_content(body({})).has_value());
  EXPECT_EQ(err(decode_content(body({3, 1}))), int(E::InvalidContent));
  EXPECT_EQ(err(decode_content(body({1, 1}))), int(E::InvalidContent));
  EXPECT_EQ(err(decode_content(body({1, 13}))), int(E::InvalidContent));
  // Only the packed list is canonical.
  EXPECT_EQ(err(decode_content(body({1, 3}, false))), int(E::Malformed));
  auto s = cap_state();
  std::swap(s.granted[0], s.granted[1]);
  EXPECT_EQ(int(encode_content(s).error()), int(E::InvalidContent));
}

TEST(PresenceContent, StatesAndBattery) {
  auto body = [](int32_t state, bool has_battery, uint32_t percent, uint64_t at = kT) {
    Raw b;
    b.text(1, text(dev(25)));
    if (state) b.varint(2, static_cast<uint64_t>(state));
    if (percent) b.varint(3, percent);
    if (has_battery) b.varint(4, 1);
    b.varint(5, 1);
    if (at) b.varint(8, at);
    return base::Bytes(Raw().msg(12, b));
  };
  using P = protocol::PresenceState;
  struct Row {
    int32_t state;
    P want;
  } states[] = {{0, P::Idle}, {1, P::Active}, {2, P::Idle}, {3, P::Locked}, {4, P::Background}, {7, P::Idle}, {99, P::Idle}};
  for (const auto& r : states) {
    auto got = decode_content(body(r.state, false, 0));
    ASSERT_TRUE(got.has_value()) << r.state;
    EXPECT_EQ(std::get<protocol::PresenceBeacon>(*got).state, r.want) << r.state;
  }
  auto absent = decode_content(body(1, false, 250));
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(std::get<protocol::PresenceBeacon>(*absent).battery_percent);
  EXPECT_FALSE(std::get<protocol::PresenceBeacon>(*absent).charging);
  EXPECT_EQ(err(decode_content(body(1, true, 101))), int(E::InvalidContent));
  EXPECT_EQ(err(decode_content(body(1, true, 100, 0))), int(E::InvalidContent));
  auto b = beacon();
  b.battery_percent = 101;
  EXPECT_EQ(int(encode_content(b).error()), int(E::InvalidContent));
  b = beacon();
  b.battery_percent.reset();
  b.charging.reset();
  b.metered.reset();
  // Without a battery or metering, fields 3 to 7 are left out.
  EXPECT_EQ(base::hex_encode(*encode_content(b)).substr(0, 6), "624e0a");
  EXPECT_EQ(encode_content(b)->size(), 2 + 2 + 67 + 2 + 7u);  // arm head, origin, state, time
}

Raw profile_body(const std::vector<std::string>& lan, std::initializer_list<int32_t> understood, std::string tailnet = "",
                 uint32_t port = 0) {
  auto p = profile();
  Raw b;
  b.bytes(1, p.profile_id).text(2, text(p.origin)).text(3, p.label).bytes(5, p.hardware_key).varint(6, kT)
      .varint(7, kT + 7200000);
  if (!tailnet.empty()) b.text(8, tailnet);
  if (port) b.varint(9, port);
  Raw packed;
  for (int32_t c : understood) packed.varint_raw(static_cast<uint64_t>(c));
  if (understood.size()) b.bytes(10, packed.b);
  for (const auto& e : lan) b.text(12, e);
  return b;
}

TEST(ProfileContent, EndpointsAndCapabilitiesAreFiltered) {
  std::vector<std::string> lan = {"8.8.8.8:53",        "10.0.0.1:0",       "[fd7a:115c:a1e0::1]:5", "garbage",
                                  "10.0.0.1:1",        "172.16.0.1:2",     "192.168.0.1:3",          "[fd00::1]:4",
                                  "[fc00::2%7]:5",     "172.31.255.255:6", "10.1.1.1:7",             "10.2.2.2:8",
                                  "10.3.3.3:9"};
  auto got = decode_content(base::Bytes(Raw().msg(9, profile_body(lan, {3, 3, 12, 1000}))));
  ASSERT_TRUE(got.has_value()) << int(got.error());
  const auto& p = std::get<protocol::DeviceProfile>(*got);
  ASSERT_EQ(p.lan_endpoints.size(), 8u);
  EXPECT_EQ(protocol::socket_address_text(p.lan_endpoints.front()), "10.0.0.1:1");
  EXPECT_EQ(protocol::socket_address_text(p.lan_endpoints[4]), "[fc00::2%7]:5");
  EXPECT_EQ(protocol::socket_address_text(p.lan_endpoints.back()), "10.2.2.2:8");
  EXPECT_EQ(p.understood, std::vector<Capability>{Capability::send_file});
  EXPECT_TRUE(p.understands_marker);
  // Written back as the set and the marker.
  auto again = encode_content(p);
  ASSERT_TRUE(again.has_value());
  std::string reading = test::protoc_decode("ApplicationContentV1", *again);
  EXPECT_NE(reading.find("understood_capabilities: CAPABILITY_SEND_FILE\n  understood_capabilities: 1000\n"),
            std::string::npos)
      << reading;
  auto marker_only = profile();
  marker_only.understood.clear();
  auto bytes = encode_content(marker_only);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_NE(base::hex_encode(*bytes).find("5202e807"), std::string::npos);  // field 10: [1000]
}

TEST(ProfileContent, TailnetAndLimits) {
  struct Row {
    const char* name;
    std::string address;
    uint32_t port;
    int want;
  } rows[] = {
      {"edge of 100.64/10", "100.127.255.255", 1, -1},
      {"tailnet v6", "fd7a:115c:a1e0::9", 443, -1},
      {"outside 100.64/10", "100.128.0.1", 1, int(E::InvalidContent)},
      {"private, not tailnet", "10.0.0.1", 1, int(E::InvalidContent)},
      {"port 0", "100.100.0.1", 0, int(E::InvalidContent)},
      {"port 70000", "100.100.0.1", 70000, int(E::InvalidContent)},
      {"port without address", "", 70000, -1},
      {"not an address", "100.100.0", 1, int(E::InvalidContent)},
  };
  for (const auto& r : rows)
    EXPECT_EQ(err(decode_content(base::Bytes(Raw().msg(9, profile_body({}, {}, r.address, r.port))))), r.want) << r.name;
  std::vector<int32_t> many(65, 1);
  Raw packed;
  for (int32_t c : many) packed.varint_raw(static_cast<uint64_t>(c));
  EXPECT_EQ(err(decode_content(base::Bytes(Raw().msg(9, Raw(profile_body({}, {})).bytes(10, packed.b))))),
            int(E::InvalidContent));
  auto p = profile();
  p.lan_endpoints.resize(9, p.lan_endpoints.front());
  EXPECT_EQ(int(encode_content(p).error()), int(E::InvalidContent));
  p = profile();
  p.tailnet_address.reset();
  p.tailnet_port = 0;
  auto no_tailnet = encode_content(p);
  ASSERT_TRUE(no_tailnet.has_value());
  EXPECT_EQ(test::protoc_decode("ApplicationContentV1", *no_tailnet).find("tailnet"), std::string::npos);
}

TEST(DeviceLabel, Rules) {
  struct Row {
    std::string label;
    bool valid;
  } rows[] = {
      {"two words", true},
      {" two words", false},
      {"two words ", false},
      {"two\twords", false},
      {"", false},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"a\xe2\x80\x8b" "b", false},      // U+200B
      {"a\xc2\xa0", false},              // trailing U+00A0
      {"a\xe3\x80\x80", false},          // trailing U+3000
      {"a\xc2\xad" "b", false},          // U+00AD
      {"a\xef\xbb\xbf" "b", false},      // U+FEFF
      {"a\xe2\x80\xae" "b", false},      // U+202E
      {"a\x7f", false},
      {"\xff", false},
      {"caf\xc3\xa9", true},
  };
  for (const auto& r : rows) EXPECT_EQ(protocol::is_valid_device_label(r.label), r.valid) << r.label;
  std::string emoji;
  for (int i = 0; i < 16; ++i) emoji += "\xf0\x9f\x98\x80";
  EXPECT_TRUE(protocol::is_valid_device_label(emoji));
  EXPECT_FALSE(protocol::is_valid_device_label(emoji + "a"));
}

}  // namespace
}  // namespace korvane
