// Own profile, network account records, path switches, circle introductions, and the profiles
// and presence of paired devices.
#include "records_fixture.hpp"

#include <korvane/protocol/device_id.hpp>
#include <korvane/storage/network.hpp>
#include <korvane/storage/records.hpp>

namespace korvane::storage {
namespace {

using testing::uuid;

// Serves as the current time, in milliseconds, wherever a call needs one. Envelope facts expire
// 60000 ms after it, so they are admitted as fresh. Profile and beacon times are small separate
// numbers such as 10 or 500 and are compared with one another.
constexpr int64_t kNow = 1'800'000'000'000;

// Derives an id from a key of 32 equal bytes. dev(1) and dev(2) name the devices that
// PeerProfileTest seeds with seed_device(1) and seed_device(2); dev(7) has no seeded row and
// stands for a device that is not trusted.
protocol::DeviceId dev(uint8_t n) {
  std::array<uint8_t, 32> k{};
  k.fill(n);
  return protocol::device_id_from_key(k);
}

std::array<uint8_t, 32> hw(uint8_t n) {
  std::array<uint8_t, 32> k{};
  k.fill(n);
  return k;
}

class NetworkTest : public testing::RecordsTest {
 protected:
  // Unwraps the outer result and returns the inner optional, so an empty value means that no row
  // exists under the key. Tests use it to look at stored bytes without going through the typed
  // loaders.
  std::optional<base::Bytes> record(std::string_view key) { return *records::get(conn(), key); }
};

TEST_F(NetworkTest, OwnProfile) {
  // A load has two layers: the outer result reports errors, the inner optional reports absence.
  // One star therefore tests for a missing profile, and two stars read the profile.
  EXPECT_FALSE(*device_profile::load(conn()));
  EXPECT_EQ(device_profile::save_defaults(conn(), "desk", 1, {}).error(), StorageError::InvalidDeviceProfile);
  ASSERT_TRUE(device_profile::save_defaults(conn(), "desk", 1, hw(3)));
  EXPECT_EQ(**device_profile::load(conn()), (OwnDeviceProfile{"desk", false, DevicePlatform::Linux, hw(3)}));
  // A chosen label hides the default without overwriting it. That is why clearing it with nullopt
  // further down brings "desk" back and turns is_chosen off again.
  ASSERT_TRUE(device_profile::set_label(conn(), std::string("studio")));
  EXPECT_EQ((*device_profile::load(conn()))->label, "studio");
  EXPECT_TRUE((*device_profile::load(conn()))->is_chosen);
  std::string before = dump();
  // The trailing space makes the label invalid. It is refused, not trimmed, and the equal dumps
  // show that "studio" is still stored.
  EXPECT_EQ(device_profile::set_label(conn(), std::string("studio ")).error(), StorageError::InvalidDeviceProfile);
  EXPECT_EQ(dump(), before);
  ASSERT_TRUE(device_profile::set_label(conn(), std::nullopt));
  EXPECT_EQ(**device_profile::load(conn()), (OwnDeviceProfile{"desk", false, DevicePlatform::Linux, hw(3)}));

  exec("UPDATE records SET value = x'07' WHERE id = 'device/platform/v1'");
  // An unknown platform byte is tolerated on load and becomes Unspecified, while a missing default
  // label makes the whole load fail, even though other profile records are still there.
  EXPECT_EQ((*device_profile::load(conn()))->platform, DevicePlatform::Unspecified);
  exec("DELETE FROM records WHERE id = 'device/default-label/v1'");
  EXPECT_EQ(device_profile::load(conn()).error(), StorageError::InvalidDeviceProfile);
}

TEST_F(NetworkTest, AccountMembersClockAndPaths) {
  EXPECT_FALSE(*network_account::load_account(conn()));
  StoredNetworkAccount account{42, "user@example.org"};
  ASSERT_TRUE(network_account::save_account(conn(), account));
  EXPECT_EQ(**network_account::load_account(conn()), account);
  std::string before = dump();
  // Account text that is too long is refused outright and the earlier account stays. The member
  // list below behaves differently: its long text is cut and its surplus entries are dropped.
  EXPECT_EQ(network_account::save_account(conn(), StoredNetworkAccount{1, std::string(255, 'e')}).error(),
            StorageError::InvalidDeviceProfile);
  EXPECT_EQ(dump(), before);

  StoredNetworkMembers m;
  m.account_id = std::string(65, 'a');
  m.server_time_ms = 7;
  // 70 members exceed the limit of 64 by 6, so peer0 to peer5 are dropped from the front and peer6
  // becomes the first one stored.
  for (int i = 0; i < 70; ++i) m.members.push_back({"peer" + std::to_string(i), "linux", static_cast<uint64_t>(i)});
  ASSERT_TRUE(network_account::save_members(conn(), m));
  auto stored = **network_account::load_members(conn());
  EXPECT_EQ(stored.account_id, std::string(64, 'a'));
  ASSERT_EQ(stored.members.size(), 64u);
  EXPECT_EQ(stored.members.front().peer, "peer6");  // the newest 64 are kept
  EXPECT_EQ(stored.members.back().peer, "peer69");
  // A cut that would split a character ends at the character before it.
  m.account_id = std::string(63, 'a') + "\xC3\xA9";
  // The text is 63 + 2 = 65 bytes long, and a cut at 64 would fall between the two bytes of the
  // last character. The cut moves back to 63, which keeps the stored text valid UTF-8.
  ASSERT_TRUE(network_account::save_members(conn(), m));
  EXPECT_EQ((*network_account::load_members(conn()))->account_id, std::string(63, 'a'));
  // Writing through records::upsert bypasses the encoder. One extra byte at the end must make the
  // load fail, so the decoder has to consume the value exactly.
  auto value = *record("network/members/v1");
  value.push_back(0);
  ASSERT_TRUE(records::upsert(conn(), "network/members/v1", value));
  EXPECT_EQ(network_account::load_members(conn()).error(), StorageError::InvalidDeviceProfile);
  ASSERT_TRUE(network_account::save_members(conn(), std::nullopt));
  EXPECT_FALSE(record("network/members/v1"));

  ASSERT_TRUE(network_account::save_server_clock(conn(), -1));
  // The clock is stored as eight bytes in two's complement, so -1 becomes eight 0xff bytes.
  // Negative values are accepted here, unlike the times passed to the outbox.
  EXPECT_EQ(*record("network/server-clock/v1"), base::Bytes(8, 0xff));

  EXPECT_TRUE(network_account::load_paths(conn())->empty());
  ASSERT_TRUE(network_account::save_paths(conn(), {"lan_candidates", "hole_punching"}));
  EXPECT_EQ(*network_account::load_paths(conn()), (std::vector<std::string>{"lan_candidates", "hole_punching"}));
  // Too many names, a name that is too long and a name with a line break are each refused. Nothing
  // is shortened, in contrast to the member list.
  EXPECT_EQ(network_account::save_paths(conn(), std::vector<std::string>(33, "x")).error(),
            StorageError::InvalidDeviceProfile);
  EXPECT_EQ(network_account::save_paths(conn(), {std::string(33, 'x')}).error(), StorageError::InvalidDeviceProfile);
  EXPECT_EQ(network_account::save_paths(conn(), {"a\nb"}).error(), StorageError::InvalidDeviceProfile);
  // Saving an empty list removes the record. An absent record loads as an empty list, so the two
  // cases are one state to callers.
  ASSERT_TRUE(network_account::save_paths(conn(), {}));
  EXPECT_FALSE(record("network/paths/v1"));
}

TEST_F(NetworkTest, CircleIntroductionsFormat) {
  EXPECT_EQ(*circle::load_introductions(conn()), CircleIntroductions{});
  ASSERT_TRUE(circle::save_introductions(conn(), CircleIntroductions{}));
  EXPECT_EQ(*record("circle/introductions/v1"), (base::Bytes{2, 0, 0, 0, 0}));

  // Version 1: two lists, notices without a flag.
  base::Bytes v1{1, 0, 1, 1, 'r', 1, 'p', 0, 0, 0, 0, 0, 0, 0, 9};
  // Traced through the bytes: version 1, a first list with count 0, a second list with count 1,
  // then "r" and "p" with a length byte before each, and the time 9 in eight big-endian bytes. The
  // flag that version 1 lacks is filled in as 0.
  auto decoded = *circle::decode_introductions(v1);
  ASSERT_EQ(decoded.removal_notices.size(), 1u);
  EXPECT_EQ(decoded.removal_notices[0], (CircleIntroductions::RemovalNotice{"r", "p", 9, 0}));
  // Saving writes the current format whatever version the data was read from, so an old record is
  // upgraded at its next save.
  ASSERT_TRUE(circle::save_introductions(conn(), decoded));
  EXPECT_EQ((*record("circle/introductions/v1"))[0], 2);
  v1.push_back(0);
  EXPECT_EQ(circle::decode_introductions(v1).error(), StorageError::InvalidDeviceProfile);

  CircleIntroductions c;
  // 65 entries lose the first one, leaving peer1 at the front. Peer text is cut at 128 bytes: 129
  // plain characters become 128, and 127 plus a two-byte character becomes 127.
  for (int i = 0; i < 65; ++i) c.removed_peers.push_back("peer" + std::to_string(i));
  c.recent_peers.push_back({std::string(129, 'x'), 1});
  c.expected_peers.push_back({std::string(127, 'x') + "\xC3\xA9", 5});
  ASSERT_TRUE(circle::save_introductions(conn(), c));
  auto back = *circle::load_introductions(conn());
  ASSERT_EQ(back.removed_peers.size(), 64u);
  EXPECT_EQ(back.removed_peers.front(), "peer1");
  EXPECT_EQ(back.recent_peers[0].peer, std::string(128, 'x'));
  EXPECT_EQ(back.expected_peers[0].peer, std::string(127, 'x'));

  std::string before = dump();
  // Empty text cannot be repaired by cutting, so the whole save is refused and the stored lists
  // stay as they were.
  CircleIntroductions empty_text;
  empty_text.removed_peers.push_back("");
  EXPECT_EQ(circle::save_introductions(conn(), empty_text).error(), StorageError::InvalidDeviceProfile);
  EXPECT_EQ(dump(), before);

  CircleIntroductions p;
  p.expected_peers = {{"a", 1000}, {"b", 1001}};
  p.removal_notices = {{"r", "p", 1000, 1}};
  p.recent_peers = {{"old", 0}};
  // An entry goes once its time is reached: at 1000 the one stamped 1000 is dropped and 1001
  // stays. Recent peers are kept longer; the one stamped 0 survives here and goes at 604800000,
  // which is 7 * 86400000.
  p.prune_expired(1000);
  EXPECT_EQ(p.expected_peers, (std::vector<CircleIntroductions::Expected>{{"b", 1001}}));
  EXPECT_TRUE(p.removal_notices.empty());
  EXPECT_EQ(p.recent_peers.size(), 1u);
  p.prune_expired(604800000);
  EXPECT_TRUE(p.recent_peers.empty());
}

class PeerProfileTest : public NetworkTest {
 protected:
  // Both devices exist before a profile is saved, since saving for an unknown device is refused.
  // The conversation belongs to newer_, and its id matches the recipient scope in facts(), so an
  // admitted envelope can store its epoch there.
  PeerProfileTest() {
    seed_mls_state();
    older_ = seed_device(1, 1000);
    newer_ = seed_device(2, 2000);
    seed_conversation(uuid(0xc0), newer_, 2);
  }
  // Profiles share one hardware key unless the caller passes another, so those of dev(1) and
  // dev(2) describe the same hardware. The relay, round and tailnet fields keep their defaults.
  PeerProfile profile(int64_t at, uint8_t key = 9) {
    PeerProfile p;
    p.device_label = "phone";
    p.device_platform = DevicePlatform::Android;
    p.hardware_key = hw(key);
    p.profile_at_ms = at;
    p.understood_capabilities = {Capability::camera, Capability::microphone};
    return p;
  }
  // Derives all envelope values from one number, so a test can tell which envelope was stored
  // last: facts(3) gives epoch 3 and checkpoint "p\x03". The nonce is offset by 100 to differ from
  // the message id.
  InboundEnvelopeFacts facts(uint8_t message) {
    InboundEnvelopeFacts f;
    f.admission.sender_device_id = newer_;
    f.admission.recipient_scope = base::Bytes(16, 0xc0);
    f.admission.message_id = uuid(message);
    f.admission.nonce = uuid(static_cast<uint8_t>(message + 100));
    f.admission.sequence = message;
    f.admission.expires_at_ms = kNow + 60000;
    f.mls_epoch = message;
    f.mls_checkpoint = base::Bytes{'p', message};
    return f;
  }
  // Reads through the command line instead of the connection under test. quote() returns an SQL
  // literal, so text arrives in single quotes, an absent value as NULL, and a line break follows.
  std::string column(const std::string& device, const std::string& col) {
    return cli_query("SELECT quote(" + col + ") FROM trusted_devices WHERE device_id = '" + device + "';");
  }
  std::string older_, newer_;
};

TEST_F(PeerProfileTest, NewestProfileWinsAndSupersedesOlderPairings) {
  ASSERT_TRUE(device_profile::save_peer_profile(conn(), dev(1), profile(10)));
  auto b = *device_profile::save_peer_profile(conn(), dev(2), profile(10));
  EXPECT_EQ(b, (ProfileUpdate{{dev(1)}, true}));
  EXPECT_EQ(column(older_, "superseded_by"), "'" + newer_ + "'\n");
  // Capabilities are stored as a bit mask. Camera and microphone together set bits 17 and 24,
  // which gives 131072 + 16777216 = 16908288.
  EXPECT_EQ(column(newer_, "understood_capabilities"), std::to_string((1 << 17) + (1 << 24)) + "\n");
  EXPECT_EQ(column(newer_, "tailnet_address"), "NULL\n");
  EXPECT_EQ(*device_profile::save_peer_profile(conn(), dev(2), profile(10)), ProfileUpdate{});  // same time
  // The profile is newer and is stored, but the list is empty because dev(1) was already
  // superseded by the first save.
  EXPECT_EQ(*device_profile::save_peer_profile(conn(), dev(2), profile(11)), (ProfileUpdate{{}, true}));
  // The older device's own newer profile clears its supersession and supersedes nothing newer.
  EXPECT_EQ(*device_profile::save_peer_profile(conn(), dev(1), profile(20)), (ProfileUpdate{{}, true}));
  EXPECT_EQ(column(older_, "superseded_by"), "NULL\n");

  auto relayed = profile(30);
  relayed.relay_reachable = true;
  relayed.round_peer = true;
  relayed.tailnet_address = protocol::IpAddress::v4_of(100, 64, 0, 7);
  relayed.tailnet_port = 41641;
  ASSERT_TRUE(device_profile::save_peer_profile(conn(), dev(2), relayed));
  EXPECT_EQ(*network_account::list_relay_peers(conn()), std::vector<protocol::DeviceId>{dev(2)});
  EXPECT_EQ(*network_account::list_round_peers(conn()), std::vector<protocol::DeviceId>{dev(2)});
  EXPECT_EQ(**network::load_tailnet_address(conn(), dev(2)), (TailnetAddress{"100.64.0.7", 41641}));
  // A newer profile replaces the earlier marks as well: this one does not set relay_reachable, so
  // the device leaves the relay list.
  ASSERT_TRUE(device_profile::save_peer_profile(conn(), dev(2), profile(31)));
  EXPECT_TRUE(network_account::list_relay_peers(conn())->empty());
  // A mark of a device that is not trusted is never listed.
  ASSERT_TRUE(records::upsert(conn(), "network/relay-peer/v1/" + testing::device_text(7), base::Bytes{1}));
  EXPECT_TRUE(network_account::list_relay_peers(conn())->empty());

  std::string before = dump();
  EXPECT_EQ(device_profile::save_peer_profile(conn(), dev(7), profile(40)).error(), StorageError::InvalidDeviceProfile);
  EXPECT_EQ(device_profile::save_peer_profile(conn(), dev(2), profile(40, 0)).error(),
            StorageError::InvalidDeviceProfile);
  EXPECT_EQ(dump(), before);
}

TEST_F(PeerProfileTest, InboundProfilesAndBeacons) {
  ASSERT_TRUE(device_profile::save_peer_profile(conn(), dev(1), profile(5)));
  InboundProfile in{dev(2), profile(10), facts(1)};
  EXPECT_EQ(**trust::apply_inbound_profile(conn(), in, kNow), (ProfileUpdate{{dev(1)}, true}));
  EXPECT_EQ(checkpoint(), "p\x01");
  // The same envelope a second time gives an empty optional, not an error, and the profile is not
  // applied again.
  EXPECT_FALSE(*trust::apply_inbound_profile(conn(), in, kNow));

  InboundBeacon beacon{{dev(2), protocol::PresenceState::Locked, 80, true, std::nullopt, 500}, facts(2)};
  EXPECT_TRUE(*presence::apply_beacon(conn(), beacon, kNow));
  EXPECT_EQ(**presence::load_presence(conn(), dev(2)), beacon.beacon);
  beacon.envelope = facts(3);
  EXPECT_FALSE(*presence::apply_beacon(conn(), beacon, kNow));  // same time: admitted, not stored
  EXPECT_TRUE(*replay::was_received(conn(), uuid(3)));
  // The beacon was not stored, yet its envelope was: the epoch moved to 3, so admission does not
  // depend on the beacon being newer.
  EXPECT_EQ(count("SELECT mls_epoch FROM direct_conversations"), 3);
  EXPECT_FALSE(*presence::apply_beacon(conn(), beacon, kNow));  // duplicate

  std::string before = dump();
  // The envelope is fresh and the time is newer than 500, so the battery value of 101 is what
  // fails. The admission is undone with it, leaving message 4 unreceived.
  auto full = beacon;
  full.envelope = facts(4);
  full.beacon.updated_at_ms = 600;
  full.beacon.battery_percent = 101;
  EXPECT_EQ(presence::apply_beacon(conn(), full, kNow).error(), StorageError::InvalidDeviceProfile);
  EXPECT_EQ(dump(), before);
  EXPECT_FALSE(*replay::was_received(conn(), uuid(4)));

  for (auto [stored, state] : {std::pair{0, protocol::PresenceState::Idle}, {9, protocol::PresenceState::Idle},
                               {4, protocol::PresenceState::Background}}) {
    // Reading is more lenient than writing. Stored states 0 and 9 load as Idle, 4 loads as
    // Background, and a battery of 300 loads as no value instead of failing.
    exec("UPDATE trusted_devices SET presence_state = " + std::to_string(stored) + ", presence_battery = 300");
    auto p = **presence::load_presence(conn(), dev(2));
    EXPECT_EQ(p.state, state);
    EXPECT_FALSE(p.battery_percent);
  }
  EXPECT_FALSE(*presence::load_presence(conn(), dev(7)));
}

}  // namespace
}  // namespace korvane::storage
