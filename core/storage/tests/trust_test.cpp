// Pairing trust: committing outcomes, re-pairing, the consumed-invitation window, reading and
// listing devices with validation, grants, understood capabilities and the stored address.
#include "records_fixture.hpp"

#include <korvane/protocol/device_id.hpp>
#include <korvane/storage/direct.hpp>
#include <korvane/storage/forget.hpp>
#include <korvane/storage/replay.hpp>
#include <korvane/storage/trust.hpp>

#include <crypto/crypto.hpp>

namespace korvane::storage {
namespace {

namespace mbw = mls_bootstrap_wire;
using testing::uuid;

// Fixed millisecond base for pairing and invitation times. The tests offset it by exact amounts,
// such as 300000 against 300001, so each limit is hit to the millisecond whatever the real clock
// says.
constexpr int64_t kPaired = 1'800'000'000'000;
constexpr int64_t kNow = kPaired;

using testing::binding;
using testing::key_of;
using testing::outcome;

// The empty derivation only gives these tests their own suite name on top of the shared records
// fixture.
class TrustTest : public testing::RecordsTest {};

TEST_F(TrustTest, CommitStoresTheDeviceOnceAndReadsItBack) {
  auto o = outcome(1);
  // The value inside the result says whether the device was already stored: false for this first
  // commit, true for each later commit of device 1 below. A refusal arrives as an error instead.
  EXPECT_FALSE(*trust::commit_pairing(conn(), o));
  EXPECT_EQ(count("SELECT count(*) FROM contacts"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM pairing_capability_grants"), 3);
  EXPECT_EQ(count("SELECT count(*) FROM capability_revisions WHERE revision = 0"), 2);
  // count doubles as a reader of a single column here. The column holds 2 while the record read
  // back below gives role 1, so the stored role is one higher than the role in the API.
  EXPECT_EQ(count("SELECT pairing_role FROM trusted_devices"), 2);

  auto d = *trust::get_trusted_device(conn(), o.device_id);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->contact_id, o.contact_id);
  EXPECT_EQ(d->mls_bootstrap_binding, o.mls_bootstrap_binding);
  EXPECT_EQ(d->grants, o.grants);
  EXPECT_EQ(d->pairing_role, 1);
  EXPECT_FALSE(d->device_label);
  // Grants are kept per direction: holding clipboard inbound says nothing about outbound, so both
  // directions have to be asked for separately.
  EXPECT_TRUE(*trust::has_capability_grant(conn(), o.device_id, kInbound, Capability::clipboard));
  EXPECT_FALSE(*trust::has_capability_grant(conn(), o.device_id, kOutbound, Capability::clipboard));
  // An unknown device is a successful read with an empty optional, not an error. Callers must
  // therefore check two layers, the result and then the optional.
  EXPECT_FALSE(*trust::get_trusted_device(conn(), outcome(2).device_id));

  // The same outcome again changes nothing; an older binding is kept; a newer one replaces it.
  std::string before = dump();
  EXPECT_TRUE(*trust::commit_pairing(conn(), o));
  // The binding was issued 1000 ms before the stored one. The key package and its hash are
  // replaced together so that they still match, which leaves the issue time as the reason for
  // keeping the stored row. The changed transcript hash would show up in the dump if any part of
  // this outcome were written.
  auto older = outcome(1, kPaired - 1000);
  older.mls_bootstrap_binding.key_package = base::Bytes(64, 9);
  older.mls_bootstrap_binding.key_package_hash = crypto::sha256(older.mls_bootstrap_binding.key_package);
  older.transcript_hash = key_of(77);
  EXPECT_TRUE(*trust::commit_pairing(conn(), older));
  EXPECT_EQ(dump(), before);

  // Issued 1000 ms after the stored binding, so it wins. The binding, transcript hash and role
  // move to the new values together, while the empty grant list must not wipe the grants from the
  // first pairing.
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
  // Device 1 has to exist beforehand, because the case that joins an existing contact needs a
  // contact already owned by another device.
  ASSERT_TRUE(trust::commit_pairing(conn(), outcome(1)));
  struct Case {
    const char* what;
    PairingOutcome o;
    StorageError error;
  };
  // Builds each bad outcome from the valid outcome(2) by one change, so a refusal can be traced to
  // that change.
  auto with = [](auto change) {
    auto o = outcome(2);
    change(o);
    return o;
  };
  // Two time limits are probed here: a binding may be issued at most 300000 ms after the pairing
  // time, and its expiry is exclusive, so pairing at exactly that millisecond is already too late.
  // Grants must be strictly ascending, which rules out both equal neighbours and a falling order.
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
         // Only the device id is taken from device 1; the key stays that of device 2. The id then
         // no longer matches the key, so the outcome is reported as invalid rather than as a
         // conflict with the stored device.
         o.device_id = outcome(1).device_id;
       }),
       StorageError::InvalidPairingTrust},
  };
  // One dump before all the cases and one after is enough: a row left by any of them would make
  // the two differ.
  std::string before = dump();
  for (auto& c : cases) EXPECT_EQ(trust::commit_pairing(conn(), c.o).error(), c.error) << c.what;
  EXPECT_EQ(dump(), before);

  // The accepted side of the limits: a binding issued exactly 300000 ms ahead, and grants that
  // rise from direction 0 to 1. The false result also shows that no refused case had stored device
  // 2.
  auto edge = outcome(2, kPaired + 300000);
  edge.grants = {{0, Capability::presence}, {1, Capability::message}};
  EXPECT_FALSE(*trust::commit_pairing(conn(), edge));
}

TEST_F(TrustTest, InvitationsAreSingleUseWithinTheirWindow) {
  // The arguments after the id are the issue time, the expiry and the current time. A lifetime of
  // 900001 ms is one too long, and further down a lifetime of 0 is refused as well.
  EXPECT_EQ(pairing_invite::consume(conn(), uuid(1), kNow, kNow + 900001, kNow).error(),
            StorageError::InvalidPairingInvite);
  EXPECT_EQ(pairing_invite::consume(conn(), base::Uuid{}, kNow, kNow + 1000, kNow).error(),
            StorageError::InvalidPairingInvite);
  EXPECT_EQ(pairing_invite::consume(conn(), uuid(1), kNow, kNow, kNow).error(), StorageError::InvalidPairingInvite);
  // The longest lifetime allowed, exactly 900000 ms. It succeeds with the id refused just above,
  // so a refused attempt does not use up an invitation.
  ASSERT_TRUE(pairing_invite::consume(conn(), uuid(1), kNow, kNow + 900000, kNow));
  // Identical arguments to the successful call, so the id alone turns the second use into a
  // replay.
  EXPECT_EQ(pairing_invite::consume(conn(), uuid(1), kNow, kNow + 900000, kNow).error(),
            StorageError::PairingInviteReplay);
  EXPECT_EQ(pairing_invite::consume(conn(), uuid(2), kNow - 2000, kNow - 1000, kNow).error(),
            StorageError::PairingInviteExpired);
  // The lifetime is a valid 99999 ms, but the start lies 300001 ms in the future. An invitation
  // too far ahead gets the same error as one that has run out.
  EXPECT_EQ(pairing_invite::consume(conn(), uuid(2), kNow + 300001, kNow + 400000, kNow).error(),
            StorageError::PairingInviteExpired);

  // The invitation lets the pairing commit.
  auto o = outcome(1);
  // Names the id consumed above. An outcome whose invitation was never consumed is refused, as the
  // previous test shows, so consuming has to come before committing.
  o.invite_id = uuid(1);
  EXPECT_FALSE(*trust::commit_pairing(conn(), o));

  // 4096 unexpired invitations fill the window.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4095) "
       "INSERT INTO consumed_pairing_invites SELECT randomblob(16), 1, " + std::to_string(kNow + 60000) + " FROM n");
  // The 4095 rows just inserted and uuid(1), which runs until kNow + 900000, make 4096 unexpired
  // invitations. The next id is new and its times are valid, so only the full window can refuse
  // it, and the refusal must not evict a row to make room.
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
  // Lists come back ordered by device id, and the order of committing need not match that, so the
  // expected ids are sorted before the comparison by position.
  std::sort(ids.begin(), ids.end());
  auto listed = *trust::list_active_devices(conn(), 4096);
  ASSERT_EQ(listed.size(), 5u);
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(listed[i].device_id, ids[i]);
  // Limits run from 1 to 4096. The call above used the upper end; these two lie one step outside,
  // and they are refused rather than clamped.
  for (int64_t limit : {0, 4097})
    EXPECT_EQ(trust::list_active_devices(conn(), limit).error(), StorageError::InvalidPairingTrust);
  EXPECT_EQ(trust::list_trusted_devices(conn(), 0, false).error(), StorageError::InvalidPairingTrust);

  std::string third = protocol::device_id_text(outcome(3).device_id);
  // A superseded device drops out of the list unless the last argument asks for it, giving 4 of 5
  // without it and 5 with it. A direct read by id still finds it.
  exec("UPDATE trusted_devices SET superseded_by = 'x' WHERE device_id = '" + third + "'");
  EXPECT_EQ(trust::list_trusted_devices(conn(), 4096, false)->devices.size(), 4u);
  EXPECT_EQ(trust::list_trusted_devices(conn(), 4096, true)->devices.size(), 5u);
  EXPECT_TRUE(*trust::get_trusted_device(conn(), outcome(3).device_id));

  // A binding that no longer decodes: skipped and counted, and the strict list fails.
  std::string second = protocol::device_id_text(outcome(2).device_id);
  exec("UPDATE trusted_devices SET mls_bootstrap_binding = x'ff' WHERE device_id = '" + second + "'");
  // Superseded devices are included here, so of five rows only the one with the broken binding is
  // missing: 4 devices and 1 skipped. list_active_devices has no way to report a skipped row and
  // fails as a whole instead.
  auto all = *trust::list_trusted_devices(conn(), 4096, true);
  EXPECT_EQ(all.devices.size(), 4u);
  EXPECT_EQ(all.skipped, 1u);
  EXPECT_EQ(trust::list_active_devices(conn(), 4096).error(), StorageError::InvalidPairingTrust);
}

TEST_F(TrustTest, ProfileColumnsCapabilitiesAndAddresses) {
  auto o = outcome(1);
  ASSERT_TRUE(trust::commit_pairing(conn(), o));
  std::string text = protocol::device_id_text(o.device_id);
  // Writes the columns with plain SQL, so a row can hold values that the readers have to reject or
  // replace. The assignments are pasted in unescaped and must be valid SQL.
  auto set = [&](const std::string& assignments) {
    exec("UPDATE trusted_devices SET " + assignments + " WHERE device_id = '" + text + "'");
  };

  // Device 9 was never stored, yet the answer is true: clipboard counts as understood without any
  // record. Camera does need one, so it stays false until bit 17 is set, and that bit does not
  // carry over to microphone.
  EXPECT_TRUE(*trust::peer_understands(conn(), outcome(9).device_id, Capability::clipboard));
  EXPECT_FALSE(*trust::peer_understands(conn(), o.device_id, Capability::camera));
  set("understood_capabilities = " + std::to_string(1 << 17));
  EXPECT_TRUE(*trust::peer_understands(conn(), o.device_id, Capability::camera));
  EXPECT_FALSE(*trust::peer_understands(conn(), o.device_id, Capability::microphone));

  set("device_label = ' desk', device_platform = 7");
  // A label with a leading space and an unknown platform number do not make the row unreadable.
  // The label reads as absent, the platform as Unspecified, and the rest of the device is still
  // returned.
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
    // An unusable address or port loads as an empty optional, not as an error, so the outer result
    // can be dereferenced for every case.
    auto a = *network::load_tailnet_address(conn(), o.device_id);
    EXPECT_EQ(a.has_value(), c.present) << c.address << ":" << c.port;
    if (a) EXPECT_EQ(*a, (TailnetAddress{c.address, static_cast<uint16_t>(c.port)}));
  }
  set("tailnet_port = NULL");
  EXPECT_FALSE(*network::load_tailnet_address(conn(), o.device_id));
}

// The one-statement answers (peers with a conversation that hold and understand a grant; the
// holders of a capability's grants) against the per-peer checks they stand for, on one store
// where each device differs from a fully capable one in one respect.
TEST_F(TrustTest, PeerQueriesAgreeWithThePerDeviceChecks) {
  // The bits for unlock and lock together. A device with only bit 17 set, as in one case below,
  // understands neither.
  const int64_t understood_both = (int64_t{1} << 21) | (int64_t{1} << 22);
  // The order matters: commit_pairing accepts only strictly ascending grants, so rearranging this
  // list would make the commits below fail.
  const std::vector<Grant> all_grants = {{kInbound, Capability::unlock},
                                         {kInbound, Capability::lock},
                                         {kOutbound, Capability::unlock},
                                         {kOutbound, Capability::lock}};
  // A case that leaves out the trailing fields gets a tracked conversation, no extra change and no
  // place in either lock answer. Only devices expected in an answer have to spell out lock_in and
  // lock_out.
  struct Case {
    const char* name;
    std::vector<Grant> grants;
    std::optional<int64_t> understood;  // none: NULL
    std::optional<int> setup_state;     // none: no conversation
    bool setup_message = true;          // the conversation's setup message id, when not untracked
    const char* after = "";             // SQL on the device's row
    bool forget = false;
    bool lock_in = false, lock_out = false;  // expected in the lock answer per direction
  };
  // State 2 counts only with a setup message id and state 3 only without one, so the two
  // mismatched rows are expected in neither answer. States 1 and 4 are not established at all. In
  // each direction three devices remain: capable, untracked, and the one granted that direction
  // alone.
  const Case cases[] = {
      {"capable", all_grants, understood_both, 2, true, "", false, true, true},
      {"untracked conversation", all_grants, understood_both, 3, false, "", false, true, true},
      {"established without its setup message", all_grants, understood_both, 2, false},
      {"untracked with a setup message", all_grants, understood_both, 3, true},
      {"no grant", {}, understood_both, 2},
      {"inbound only", {{kInbound, Capability::unlock}, {kInbound, Capability::lock}}, understood_both, 2, true, "",
       false, true, false},
      {"outbound only", {{kOutbound, Capability::unlock}, {kOutbound, Capability::lock}}, understood_both, 2, true, "",
       false, false, true},
      {"other capability", {{kInbound, Capability::clipboard}, {kOutbound, Capability::send_file}}, understood_both,
       2},
      {"not understood", all_grants, int64_t{1} << 17, 2},
      {"understood unknown", all_grants, std::nullopt, 2},
      {"setting up", all_grants, understood_both, 1},
      {"closed", all_grants, understood_both, 4},
      {"no conversation", all_grants, understood_both, std::nullopt},
      {"superseded", all_grants, understood_both, 2, true, "superseded_by = 'x'"},
      {"unreadable row", all_grants, understood_both, 2, true, "mls_bootstrap_binding = x'ff'"},
      {"forgotten", all_grants, understood_both, 2, true, "", true},
  };
  std::vector<DeviceId> ids;
  uint8_t n = 0;
  for (const auto& c : cases) {
    ++n;
    auto o = outcome(n);
    o.grants = c.grants;
    ASSERT_TRUE(trust::commit_pairing(conn(), o)) << c.name;
    // ids grows in step with cases, so ids[i] belongs to cases[i]. The expected lists and the
    // failure names below rely on that.
    ids.push_back(o.device_id);
    const std::string text = protocol::device_id_text(o.device_id);
    exec("UPDATE trusted_devices SET understood_capabilities = " +
         (c.understood ? std::to_string(*c.understood) : std::string("NULL")) + " WHERE device_id = '" + text + "'");
    if (c.setup_state) {
      // Overwrites one byte of uuid(n) with the tag, so the conversation, group and setup message
      // ids of one device differ from each other.
      auto hex = [&](uint8_t tag) {
        auto id = uuid(n);
        id[1] = tag;
        return "x'" + base::hex_encode(id) + "'";
      };
      exec("INSERT INTO direct_conversations (conversation_id, group_id, peer_device_id, setup_role, setup_state, "
           "setup_message_id, mls_epoch, next_sender_sequence, created_at_ms, updated_at_ms) VALUES (" +
           hex(0xc0) + ", " + hex(0x90) + ", '" + text + "', 1, " + std::to_string(*c.setup_state) + ", " +
           (c.setup_message ? hex(0xd0) : std::string("NULL")) + ", 1, 0, 1, 1)");
    }
    // Row damage and forgetting come last, once the device has its grants and conversation. Each
    // then acts on a device that would otherwise be in the answer.
    if (*c.after) exec("UPDATE trusted_devices SET " + std::string(c.after) + " WHERE device_id = '" + text + "'");
    if (c.forget) ASSERT_TRUE(forget::forget_device(conn(), o.device_id)) << c.name;
  }
  // Never committed, so it checks that the queries and the single checks also agree on a device
  // without a row. It sits after the last case in ids.
  DeviceId stranger = outcome(200).device_id;
  ids.push_back(stranger);

  // The lock tick's former path: the listed devices, their conversations, then per device the
  // grant and the understanding.
  auto per_device = [&](uint8_t direction) {
    std::vector<DeviceId> out;
    // Superseded and unreadable devices already fall away in this list, which is why the loop does
    // not test for them. The list is sorted by id, so the result can be compared including its
    // order.
    auto listed = trust::list_trusted_devices(conn(), kMaxDeviceList, false);
    EXPECT_TRUE(listed);
    if (!listed) return out;
    for (const auto& d : listed->devices) {
      auto c = direct::find_conversation_by_peer(conn(), d.device_id);  // unreadable: not established
      // The order of the tests matters: the conversation may be read only after the call succeeded
      // and found a row.
      if (!c || !*c || !is_established((*c)->setup_state)) continue;
      if (*trust::has_capability_grant(conn(), d.device_id, direction, Capability::lock) &&
          *trust::peer_understands(conn(), d.device_id, Capability::lock))
        out.push_back(d.device_id);
    }
    return out;
  };
  for (uint8_t direction : {kInbound, kOutbound}) {
    auto queried = trust::granted_conversation_peers(conn(), direction, Capability::lock);
    ASSERT_TRUE(queried) << int(queried.error());
    const auto& answered = *queried;
    EXPECT_EQ(answered, per_device(direction)) << "direction " << int(direction);
    // A second expectation taken from the table alone, so the query and the step-by-step path
    // cannot pass by sharing the same mistake.
    std::vector<DeviceId> expected;
    for (size_t i = 0; i < std::size(cases); ++i)
      if (direction == kInbound ? cases[i].lock_in : cases[i].lock_out) expected.push_back(ids[i]);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(answered, expected) << "direction " << int(direction);
  }
  // A capability every device understands needs no understood bit.
  EXPECT_EQ(trust::granted_conversation_peers(conn(), kOutbound, Capability::send_file)->size(), 1u);

  auto held = trust::capability_holders(conn(), Capability::unlock, true);
  ASSERT_TRUE(held) << int(held.error());
  const auto& holders = *held;
  // Without the last argument the understood flag stays false, and everything else must be the
  // same. The loop clears the flag in a copy of each full answer and then compares whole entries.
  auto grants_only = trust::capability_holders(conn(), Capability::unlock, false);
  ASSERT_TRUE(grants_only);
  ASSERT_EQ(grants_only->size(), holders.size());
  for (size_t i = 0; i < holders.size(); ++i) {
    auto h = holders[i];
    h.understood = false;
    EXPECT_EQ((*grants_only)[i], h);
  }
  EXPECT_TRUE(std::is_sorted(holders.begin(), holders.end(),
                             [](const auto& a, const auto& b) { return a.device < b.device; }));
  for (size_t i = 0; i < ids.size(); ++i) {
    const char* name = i < std::size(cases) ? cases[i].name : "stranger";
    auto it = std::find_if(holders.begin(), holders.end(), [&](const auto& h) { return h.device == ids[i]; });
    // A device is listed when it holds the grant in at least one direction, and each flag must
    // match its own check. Understanding is only reported, never a condition for being listed,
    // unlike in the lock answer.
    const bool in = *trust::has_capability_grant(conn(), ids[i], kInbound, Capability::unlock);
    const bool out = *trust::has_capability_grant(conn(), ids[i], kOutbound, Capability::unlock);
    EXPECT_EQ(it != holders.end(), in || out) << name;
    if (it == holders.end()) continue;
    EXPECT_EQ(it->inbound, in) << name;
    EXPECT_EQ(it->outbound, out) << name;
    EXPECT_EQ(it->understood, *trust::peer_understands(conn(), ids[i], Capability::unlock)) << name;
  }
}

// The lock and unlock ticks read these answers every 100 ms through the kept answers, so every kind
// of change to the rows behind them must show in the next answer.
TEST_F(TrustTest, PeerAnswersFollowEveryChangeOfTheStore) {
  auto o = outcome(1);
  o.grants = {{kOutbound, Capability::unlock}, {kOutbound, Capability::lock}};
  auto committed = trust::commit_pairing(conn(), o);
  ASSERT_TRUE(committed) << int(committed.error());
  const std::string text = protocol::device_id_text(o.device_id);
  const std::string row = " WHERE device_id = '" + text + "'";
  exec("UPDATE trusted_devices SET understood_capabilities = " + std::to_string((int64_t{1} << 21) | (int64_t{1} << 22)) +
       row);
  seed_conversation(uuid(0xc0), text, 2);
  // The steps below hold references to these two vectors, so they must be declared first and
  // outlive them.
  const std::vector<DeviceId> capable{o.device_id}, none;
  // The kept answer, which must equal a fresh reading.
  auto lock_peers = [&] {
    // Every call checks the kept answer against a direct query and also leaves an answer behind,
    // so the next change always meets one that has just become outdated.
    auto r = trust::kept_granted_conversation_peers(conn(), kOutbound, Capability::lock);
    EXPECT_TRUE(r);
    if (!r) return std::vector<DeviceId>{};
    EXPECT_EQ(*r, *trust::granted_conversation_peers(conn(), kOutbound, Capability::lock));
    return *r;
  };
  auto unlock_holders = [&] {
    auto r = trust::kept_capability_holders(conn(), Capability::unlock, true);
    EXPECT_TRUE(r);
    // A count that cannot occur with one device, so a failed read also fails the caller's
    // comparison.
    if (!r) return size_t{99};
    EXPECT_EQ(*r, *trust::capability_holders(conn(), Capability::unlock, true));
    return r->size();
  };
  ASSERT_EQ(lock_peers(), capable);
  ASSERT_EQ(lock_peers(), capable);  // read again unchanged
  ASSERT_EQ(unlock_holders(), 1u);

  struct Step {
    const char* name;
    std::string sql;
    // SQLite counts changes per connection, so a write from outside does not show in this
    // connection's own count. These steps prove that the kept answers notice such writes too.
    bool other_connection;  // run by the sqlcipher command line on the same file
    const std::vector<DeviceId>& lock;
    size_t unlock;
  };
  // Unfinished on purpose: each use appends a capability code. The condition can follow with AND
  // because row already begins the WHERE clause.
  const std::string grant = "DELETE FROM pairing_capability_grants" + row + " AND capability = ";
  // The steps build on each other, each starting from the rows the last one left. The unlock count
  // stays 1 while understanding is lost or the conversation is closed, since it depends on the
  // grant alone. It falls to 0 when that grant goes, and the lock answer is untouched by that.
  const Step steps[] = {
      {"lock grant withdrawn", grant + std::to_string(protocol::capability_code(Capability::lock)), false, none, 1},
      {"lock grant back",
       "INSERT INTO pairing_capability_grants (device_id, direction, capability) VALUES ('" + text + "', " +
           std::to_string(kOutbound) + ", " + std::to_string(protocol::capability_code(Capability::lock)) + ")",
       false, capable, 1},
      {"understanding lost", "UPDATE trusted_devices SET understood_capabilities = 0" + row, false, none, 1},
      {"understanding back",
       "UPDATE trusted_devices SET understood_capabilities = " + std::to_string((int64_t{1} << 21) | (int64_t{1} << 22)) +
           row,
       false, capable, 1},
      {"conversation closed by another connection", "UPDATE direct_conversations SET setup_state = 4", true, none, 1},
      {"conversation open again", "UPDATE direct_conversations SET setup_state = 2", false, capable, 1},
      {"unlock grant withdrawn by another connection",
       grant + std::to_string(protocol::capability_code(Capability::unlock)), true, capable, 0},
      {"superseded", "UPDATE trusted_devices SET superseded_by = 'x'" + row, false, none, 0},
  };
  for (const auto& step : steps) {
    if (step.other_connection) {
      cli_query(step.sql);
    } else {
      exec(step.sql);
    }
    EXPECT_EQ(lock_peers(), step.lock) << step.name;
    EXPECT_EQ(unlock_holders(), step.unlock) << step.name;
  }

  // An answer read inside a transaction that is then rolled back is not the next answer.
  exec("UPDATE trusted_devices SET superseded_by = NULL" + row);
  // Only the unlock grant is still gone at this point. The lock grant, the understanding and the
  // open conversation are in place, so clearing superseded_by is enough to bring the device back.
  ASSERT_EQ(lock_peers(), capable);
  exec("BEGIN");
  exec(grant + std::to_string(protocol::capability_code(Capability::lock)));
  // The connection sees its own uncommitted delete, so the answer is empty here. If it were kept
  // past the rollback, the device would stay missing although its grant is back.
  EXPECT_EQ(lock_peers(), none);
  exec("ROLLBACK");
  EXPECT_EQ(lock_peers(), capable);
}

}  // namespace
}  // namespace korvane::storage
