// Pairing trust: committing outcomes, re-pairing, the consumed-invitation window, reading and
// listing devices with validation, grants, understood capabilities and the stored address.
#include "records_fixture.hpp"

#include <korvane/protocol/device_id.hpp>
#include <korvane/storage/replay.hpp>
#include <korvane/storage/trust.hpp>

#include <crypto/crypto.hpp>

namespace korvane::storage {
namespace {

namespace mbw = mls_bootstrap_wire;
using testing::uuid;

constexpr int64_t kPaired = 1'800'000'000'000;
constexpr int64_t kNow = kPaired;

using testing::binding;
using testing::key_of;
using testing::outcome;

class TrustTest : public testing::RecordsTest {};

TEST_F(TrustTest, CommitStoresTheDeviceOnceAndReadsItBack) {
  auto o = outcome(1);
  EXPECT_FALSE(*trust::commit_pairing(conn(), o));
  EXPECT_EQ(count("SELECT count(*) FROM contacts"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM pairing_capability_grants"), 3);
  EXPECT_EQ(count("SELECT count(*) FROM capability_revisions WHERE revision = 0"), 2);
  EXPECT_EQ(count("SELECT pairing_role FROM trusted_devices"), 2);

  auto d = *trust::get_trusted_device(conn(), o.device_id);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->contact_id, o.contact_id);
  EXPECT_EQ(d->mls_bootstrap_binding, o.mls_bootstrap_binding);
  EXPECT_EQ(d->grants, o.grants);
  EXPECT_EQ(d->pairing_role, 1);
  EXPECT_FALSE(d->device_label);
  EXPECT_TRUE(*trust::has_capability_grant(conn(), o.device_id, kInbound, Capability::clipboard));
  EXPECT_FALSE(*trust::has_capability_grant(conn(), o.device_id, kOutbound, Capability::clipboard));
  EXPECT_FALSE(*trust::get_trusted_device(conn(), outcome(2).device_id));

  // The same outcome again changes nothing; an older binding is kept; a newer one replaces it.
  std::string before = dump();
  EXPECT_TRUE(*trust::commit_pairing(conn(), o));
  auto older = outcome(1, kPaired - 1000);
  older.mls_bootstrap_binding.key_package = base::Bytes(64, 9);
  older.mls_bootstrap_binding.key_package_hash = crypto::sha256(older.mls_bootstrap_binding.key_package);
  older.transcript_hash = key_of(77);
  EXPECT_TRUE(*trust::commit_pairing(conn(), older));
  EXPECT_EQ(dump(), before);

  auto newer = outcome(1, kPaired + 1000);
  newer.mls_bootstrap_binding.key_package = base::Bytes(64, 8);
  newer.mls_bootstrap_binding.key_package_hash = crypto::sha256(newer.mls_bootstrap_binding.key_package);
  newer.transcript_hash = key_of(78);
  newer.pairing_role = 0;
  newer.grants = {};
  EXPECT_TRUE(*trust::commit_pairing(conn(), newer));
  d = *trust::get_trusted_device(conn(), o.device_id);
  EXPECT_EQ(d->mls_bootstrap_binding, newer.mls_bootstrap_binding);
  EXPECT_EQ(d->transcript_hash, key_of(78));
  EXPECT_EQ(d->pairing_role, 0);
  EXPECT_EQ(d->grants, o.grants);  // grants stay as they were
}

TEST_F(TrustTest, RefusedOutcomesLeaveNothingBehind) {
  ASSERT_TRUE(trust::commit_pairing(conn(), outcome(1)));
  struct Case {
    const char* what;
    PairingOutcome o;
    StorageError error;
  };
  auto with = [](auto change) {
    auto o = outcome(2);
    change(o);
    return o;
  };
  Case cases[] = {
      {"binding issued 300001 ms after pairing", outcome(2, kPaired + 300001), StorageError::InvalidPairingTrust},
      {"paired at the binding's expiry",
       with([](PairingOutcome& o) { o.paired_at_ms = static_cast<int64_t>(o.mls_bootstrap_binding.expires_at_ms); }),
       StorageError::InvalidPairingTrust},
      {"duplicate grant",
       with([](PairingOutcome& o) { o.grants = {{0, Capability::message}, {0, Capability::message}}; }),
       StorageError::InvalidPairingTrust},
      {"descending grants", with([](PairingOutcome& o) { o.grants = {{1, Capability::sync}, {0, Capability::message}}; }),
       StorageError::InvalidPairingTrust},
      {"device id not of the key", with([](PairingOutcome& o) { o.device_id[5] ^= 1; }),
       StorageError::InvalidPairingTrust},
      {"binding of another device", with([](PairingOutcome& o) { o.mls_bootstrap_binding = binding(3, kPaired); }),
       StorageError::InvalidPairingTrust},
      {"zero contact", with([](PairingOutcome& o) { o.contact_id = {}; }), StorageError::InvalidPairingTrust},
      {"zero transcript", with([](PairingOutcome& o) { o.transcript_hash = {}; }), StorageError::InvalidPairingTrust},
      {"invitation never consumed", with([](PairingOutcome& o) { o.invite_id = uuid(0x99); }),
       StorageError::InvalidPairingTrust},
      {"new device joining an existing contact", with([](PairingOutcome& o) { o.contact_id = uuid(1); }),
       StorageError::PairingTrustConflict},
      {"re-pairing with another identity key", with([](PairingOutcome& o) {
         o.device_id = outcome(1).device_id;
       }),
       StorageError::InvalidPairingTrust},
  };
  std::string before = dump();
  for (auto& c : cases) EXPECT_EQ(trust::commit_pairing(conn(), c.o).error(), c.error) << c.what;
  EXPECT_EQ(dump(), before);

  auto edge = outcome(2, kPaired + 300000);
  edge.grants = {{0, Capability::presence}, {1, Capability::message}};
  EXPECT_FALSE(*trust::commit_pairing(conn(), edge));
}

TEST_F(TrustTest, InvitationsAreSingleUseWithinTheirWindow) {
  EXPECT_EQ(pairing_invite::consume(conn(), uuid(1), kNow, kNow + 900001, kNow).error(),
            StorageError::InvalidPairingInvite);
  EXPECT_EQ(pairing_invite::consume(conn(), base::Uuid{}, kNow, kNow + 1000, kNow).error(),
            StorageError::InvalidPairingInvite);
  EXPECT_EQ(pairing_invite::consume(conn(), uuid(1), kNow, kNow, kNow).error(), StorageError::InvalidPairingInvite);
  ASSERT_TRUE(pairing_invite::consume(conn(), uuid(1), kNow, kNow + 900000, kNow));
  EXPECT_EQ(pairing_invite::consume(conn(), uuid(1), kNow, kNow + 900000, kNow).error(),
            StorageError::PairingInviteReplay);
  EXPECT_EQ(pairing_invite::consume(conn(), uuid(2), kNow - 2000, kNow - 1000, kNow).error(),
            StorageError::PairingInviteExpired);
  EXPECT_EQ(pairing_invite::consume(conn(), uuid(2), kNow + 300001, kNow + 400000, kNow).error(),
            StorageError::PairingInviteExpired);

  // The invitation lets the pairing commit.
  auto o = outcome(1);
  o.invite_id = uuid(1);
  EXPECT_FALSE(*trust::commit_pairing(conn(), o));

  // 4096 unexpired invitations fill the window.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4095) "
       "INSERT INTO consumed_pairing_invites SELECT randomblob(16), 1, " + std::to_string(kNow + 60000) + " FROM n");
  std::string before = dump();
  EXPECT_EQ(pairing_invite::consume(conn(), uuid(3), kNow, kNow + 1000, kNow).error(),
            StorageError::PairingInviteWindowFull);
  EXPECT_EQ(dump(), before);
}

TEST_F(TrustTest, ListsAreBoundedSortedAndSkipUnreadableRows) {
  std::vector<DeviceId> ids;
  for (uint8_t n = 1; n <= 5; ++n) {
    ASSERT_TRUE(trust::commit_pairing(conn(), outcome(n)));
    ids.push_back(outcome(n).device_id);
  }
  std::sort(ids.begin(), ids.end());
  auto listed = *trust::list_active_devices(conn(), 4096);
  ASSERT_EQ(listed.size(), 5u);
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(listed[i].device_id, ids[i]);
  for (int64_t limit : {0, 4097})
    EXPECT_EQ(trust::list_active_devices(conn(), limit).error(), StorageError::InvalidPairingTrust);
  EXPECT_EQ(trust::list_trusted_devices(conn(), 0, false).error(), StorageError::InvalidPairingTrust);

  std::string third = protocol::device_id_text(outcome(3).device_id);
  exec("UPDATE trusted_devices SET superseded_by = 'x' WHERE device_id = '" + third + "'");
  EXPECT_EQ(trust::list_trusted_devices(conn(), 4096, false)->devices.size(), 4u);
  EXPECT_EQ(trust::list_trusted_devices(conn(), 4096, true)->devices.size(), 5u);
  EXPECT_TRUE(*trust::get_trusted_device(conn(), outcome(3).device_id));

  // A binding that no longer decodes: skipped and counted, and the strict list fails.
  std::string second = protocol::device_id_text(outcome(2).device_id);
  exec("UPDATE trusted_devices SET mls_bootstrap_binding = x'ff' WHERE device_id = '" + second + "'");
  auto all = *trust::list_trusted_devices(conn(), 4096, true);
  EXPECT_EQ(all.devices.size(), 4u);
  EXPECT_EQ(all.skipped, 1u);
  EXPECT_EQ(trust::list_active_devices(conn(), 4096).error(), StorageError::InvalidPairingTrust);
}

TEST_F(TrustTest, ProfileColumnsCapabilitiesAndAddresses) {
  auto o = outcome(1);
  ASSERT_TRUE(trust::commit_pairing(conn(), o));
  std::string text = protocol::device_id_text(o.device_id);
  auto set = [&](const std::string& assignments) {
    exec("UPDATE trusted_devices SET " + assignments + " WHERE device_id = '" + text + "'");
  };

  EXPECT_TRUE(*trust::peer_understands(conn(), outcome(9).device_id, Capability::clipboard));
  EXPECT_FALSE(*trust::peer_understands(conn(), o.device_id, Capability::camera));
  set("understood_capabilities = " + std::to_string(1 << 17));
  EXPECT_TRUE(*trust::peer_understands(conn(), o.device_id, Capability::camera));
  EXPECT_FALSE(*trust::peer_understands(conn(), o.device_id, Capability::microphone));

  set("device_label = ' desk', device_platform = 7");
  auto d = *trust::get_trusted_device(conn(), o.device_id);
  EXPECT_FALSE(d->device_label);
  EXPECT_EQ(d->device_platform, DevicePlatform::Unspecified);
  set("device_label = 'desk', device_platform = 2");
  d = *trust::get_trusted_device(conn(), o.device_id);
  EXPECT_EQ(d->device_label, "desk");
  EXPECT_EQ(d->device_platform, DevicePlatform::Android);

  struct Case {
    const char* address;
    int port;
    bool present;
  };
  Case cases[] = {{"100.64.0.1", 41641, true},     {"100.127.255.254", 1, true}, {"100.128.0.1", 41641, false},
                  {"100.64.0.1", 0, false},        {"100.64.0.1", 65536, false}, {"fd7a:115c:a1e0::1", 443, true},
                  {"fd7a:115c:a1e1::1", 443, false}, {"not an address", 443, false}};
  for (auto& c : cases) {
    set("tailnet_address = '" + std::string(c.address) + "', tailnet_port = " + std::to_string(c.port));
    auto a = *network::load_tailnet_address(conn(), o.device_id);
    EXPECT_EQ(a.has_value(), c.present) << c.address << ":" << c.port;
    if (a) EXPECT_EQ(*a, (TailnetAddress{c.address, static_cast<uint16_t>(c.port)}));
  }
  set("tailnet_port = NULL");
  EXPECT_FALSE(*network::load_tailnet_address(conn(), o.device_id));
}

}  // namespace
}  // namespace korvane::storage
