// Forgetting a device, and the key-package refresh records.
#include "records_fixture.hpp"

#include <korvane/protocol/device_id.hpp>
#include <korvane/protocol/wire.hpp>
#include <korvane/storage/forget.hpp>
#include <korvane/storage/key_package_refresh.hpp>
#include <korvane/storage/outbox.hpp>

#include <crypto/crypto.hpp>

namespace korvane::storage {
namespace {

using testing::outcome;
using testing::uuid;

constexpr int64_t kNow = testing::kFixturePairedAt;

// The envelope is really encoded because forgetting a device has to read the recipient out of
// queued envelopes. The kind of recipient, device, conversation or group, is what the tests vary.
base::Bytes envelope_to(const wire::Recipient& to, uint8_t id) {
  wire::EnvelopeV1 env;
  env.id = uuid(id);
  env.sender = protocol::device_id_from_key(std::array<uint8_t, 32>{9});
  env.recipient = to;
  env.created_at_ms = kNow;
  env.expires_at_ms = kNow + 60000;
  return *wire::encode_envelope_parts(env, base::Bytes(16, 1));
}

class ForgetTest : public testing::RecordsTest {
 protected:
  // A failed ASSERT in a helper returns from the helper only, so the calling test would carry on
  // without the entry.
  void queue(uint8_t id, base::Bytes envelope) {
    StoredOutboxEntry e{uuid(id), std::move(envelope), kNow, kNow + 60000, kNow, 0, false};
    ASSERT_TRUE(outbox::insert_entry(conn(), e, kNow));
  }
};

TEST_F(ForgetTest, EveryTraceGoesAndNothingElse) {
  seed_mls_state();
  auto a = outcome(1), b = outcome(2);
  b.contact_id = a.contact_id;  // two devices of one contact: added by hand below
  ASSERT_TRUE(trust::commit_pairing(conn(), a));
  std::string ta = protocol::device_id_text(a.device_id), tb = protocol::device_id_text(b.device_id);
  // The row for b is copied from a's, the only one so far, with its own id and key. Its
  // superseded_by points at a, so forgetting a must also clear that reference.
  exec("INSERT INTO trusted_devices (device_id, contact_id, identity_public_key, mls_bootstrap_binding, paired_at_ms, "
       "transcript_hash, superseded_by) SELECT '" + tb + "', contact_id, x'" + std::string(64, 'b') +
       "', mls_bootstrap_binding, 5, transcript_hash, '" + ta + "' FROM trusted_devices");
  seed_conversation(uuid(0xc0), ta, 2);
  exec("INSERT INTO direct_messages (message_id, conversation_id, sender_device_id, created_at_ms, body, direction, "
       "delivery_state, mls_epoch, mls_checkpoint_hash) VALUES (x'" + base::hex_encode(uuid(1)) + "', x'" +
       base::hex_encode(uuid(0xc0)) + "', 'me', 1, 'hi', 0, 0, 0, zeroblob(32))");
  // Only the first two belong to device a: one goes to its conversation, one to the device. Number
  // 4 is addressed to a group with the same id as the conversation and must stay, so matching on
  // id bytes alone would be wrong. Number 5 can't be decoded and must neither be deleted nor make
  // the call fail.
  queue(1, envelope_to(wire::Recipient::to_conversation(uuid(0xc0)), 1));
  queue(2, envelope_to(wire::Recipient::to_device(a.device_id), 2));
  queue(3, envelope_to(wire::Recipient::to_device(b.device_id), 3));
  queue(4, envelope_to(wire::Recipient::to_group(uuid(0xc0)), 4));
  queue(5, base::Bytes{0xff, 0x01});  // not an envelope
  ASSERT_TRUE(outbox::mark_sent(conn(), uuid(2)));
  std::string key_refresh = "mls/key-refresh/v1/" + base::hex_encode(uuid(0xc0));
  exec("INSERT INTO records VALUES ('" + key_refresh + "', x'00'), ('network/relay-peer/v1/" + ta +
       "', x'01'), ('network/round-peer/v1/" + ta + "', x'01')");
  exec("INSERT INTO runtime_metadata VALUES ('group.history.asked.g1." + ta + "', 5), ('group.history.asked.g1." + tb +
       "', 5)");
  // The first row is tied to a by its sender and the second by the conversation's scope, though
  // its sender is another. Both must go, and only b's row remains.
  exec("INSERT INTO replay_entries VALUES ('" + ta + "', x'01', 1, randomblob(16), 1), ('x', x'" +
       base::hex_encode(uuid(0xc0)) + "', 1, randomblob(16), 1), ('" + tb + "', x'01', 1, randomblob(16), 1)");

  std::string before = dump();
  const base::Bytes without_group{'f'};
  // For an unknown device the outcome is the default one and nothing is written, not even the
  // checkpoint passed along.
  EXPECT_EQ(*forget::forget_device(conn(), outcome(7).device_id, without_group), ForgetOutcome{});
  EXPECT_EQ(dump(), before);

  EXPECT_EQ(*forget::forget_device(conn(), a.device_id, without_group), (ForgetOutcome{true, uuid(0xc0)}));
  EXPECT_EQ(checkpoint(), "f");  // saved with the forget
  EXPECT_EQ(count("SELECT count(*) FROM direct_messages"), 0);  // gone with the conversation
  std::vector<uint8_t> left;
  auto pending = *outbox::list_pending(conn(), kNow, 10);
  for (auto& e : pending) left.push_back(e.message_id[0]);
  EXPECT_EQ(left, (std::vector<uint8_t>{3, 4, 5}));
  EXPECT_EQ(count("SELECT count(*) FROM records WHERE id LIKE 'network/%' OR id = '" + key_refresh + "'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM runtime_metadata WHERE key LIKE 'group.history.asked.%'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM replay_entries"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM trusted_devices WHERE superseded_by IS NULL"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM contacts"), 1);  // b still belongs to it
  EXPECT_EQ(count("SELECT count(*) FROM pairing_capability_grants"), 0);

  // The checkpoint argument can be left out. This device has no conversation, so the outcome
  // carries no id, and the contact goes together with its last device.
  EXPECT_EQ(*forget::forget_device(conn(), b.device_id), (ForgetOutcome{true, std::nullopt}));
  EXPECT_EQ(count("SELECT count(*) FROM contacts"), 0);
  EXPECT_EQ(cli_query("PRAGMA foreign_key_check;"), "");
}

TEST_F(ForgetTest, QueuedMessagesOfAForgottenDeviceAreMarked) {
  auto a = outcome(1);
  ASSERT_TRUE(trust::commit_pairing(conn(), a));
  std::string ta = protocol::device_id_text(a.device_id);
  seed_device(5);
  // The message belongs to a conversation with device 5, so it survives when device 1 is
  // forgotten. Its queued envelope, however, is addressed to device 1 under the same message id,
  // and that id is how the message is found and marked.
  seed_conversation(uuid(0xc5), testing::device_text(5), 2);
  exec("INSERT INTO direct_messages (message_id, conversation_id, sender_device_id, created_at_ms, body, direction, "
       "delivery_state, mls_epoch, mls_checkpoint_hash) VALUES (x'" + base::hex_encode(uuid(2)) + "', x'" +
       base::hex_encode(uuid(0xc5)) + "', 'me', 1, 'hi', 0, 0, 0, zeroblob(32))");
  queue(2, envelope_to(wire::Recipient::to_device(a.device_id), 2));
  ASSERT_TRUE(forget::forget_device(conn(), a.device_id));
  EXPECT_EQ(count("SELECT delivery_state FROM direct_messages"), kDeliveryDeviceForgotten);
}

class RefreshTest : public testing::RecordsTest {
 protected:
  RefreshTest() {
    seed_mls_state();
    EXPECT_TRUE(trust::commit_pairing(conn(), outcome(1)));
    peer_ = outcome(1).device_id;
    seed_conversation(uuid(0xc0), protocol::device_id_text(peer_), 2);
  }
  // The message number sets the id, nonce, sequence, epoch and last checkpoint byte, while the
  // package number selects the key package. Keeping them apart lets a test offer an old package in
  // a new message, or another package in an old one.
  InboundKeyPackageRefresh refresh(uint8_t message, uint8_t package, int64_t issued = kNow) {
    InboundKeyPackageRefresh r;
    r.binding = testing::binding(1, issued, package);
    r.admission.sender_device_id = protocol::device_id_text(peer_);
    r.admission.recipient_scope = base::Bytes(16, 0xc0);
    r.admission.message_id = uuid(message);
    r.admission.nonce = uuid(static_cast<uint8_t>(message + 100));
    r.admission.sequence = message;
    r.admission.expires_at_ms = kNow + 60000;
    r.mls_checkpoint = base::Bytes{'k', message};
    r.conversation_id = uuid(0xc0);
    r.mls_epoch = message;
    r.sender_device_id = peer_;
    return r;
  }
  std::array<uint8_t, 32> current() {
    return (*trust::get_trusted_device(conn(), peer_))->mls_bootstrap_binding.key_package_hash;
  }
  DeviceId peer_{};
};

TEST_F(RefreshTest, NewPackagesReplaceOldOnesThatNeverReturn) {
  auto first = current();
  // Package 1 is the one the pairing already stored, so there is nothing to replace. The message
  // still counts: its checkpoint is saved, and using its number again gives Duplicate even with
  // package 2.
  EXPECT_EQ(*key_package_refresh::apply_inbound_refresh(conn(), refresh(1, 1), kNow), RefreshOutcome::NotApplied);
  EXPECT_EQ(checkpoint(), "k\x01");
  EXPECT_EQ(*key_package_refresh::apply_inbound_refresh(conn(), refresh(1, 2), kNow), RefreshOutcome::Duplicate);
  EXPECT_EQ(*key_package_refresh::apply_inbound_refresh(conn(), refresh(2, 2), kNow), RefreshOutcome::Replaced);
  EXPECT_NE(current(), first);
  // The retired package is refused for good.
  EXPECT_EQ(*key_package_refresh::apply_inbound_refresh(conn(), refresh(3, 1), kNow), RefreshOutcome::NotApplied);
  EXPECT_EQ(count("SELECT length(value) FROM records WHERE id = '" + key_package_refresh::retired_packages_key(peer_) +
                  "'"),
            32);
  // Message 3 was not applied, but its epoch was saved all the same.
  EXPECT_EQ(count("SELECT mls_epoch FROM direct_conversations"), 3);

  // Another device's binding is not applied.
  auto foreign = refresh(4, 9);
  // The envelope still comes from device 1 and only the binding names device 2. The outcome is
  // NotApplied, not an error.
  foreign.binding = testing::binding(2, kNow, 9);
  EXPECT_EQ(*key_package_refresh::apply_inbound_refresh(conn(), foreign, kNow), RefreshOutcome::NotApplied);

  // A binding that expired before the store's trusted time is refused, and nothing is written.
  std::string before = dump();
  // The binding was issued two days before now. Unlike a package that is merely not applied, this
  // fails the whole call, so the message is not recorded as seen either.
  auto stale = refresh(5, 7, kNow - 2 * 86400000);
  EXPECT_EQ(key_package_refresh::apply_inbound_refresh(conn(), stale, kNow).error(), StorageError::InvalidPairingTrust);
  EXPECT_EQ(dump(), before);

  // 65 applied refreshes keep the newest 64 retired packages.
  for (uint8_t i = 0; i < 64; ++i)
    ASSERT_EQ(*key_package_refresh::apply_inbound_refresh(conn(), refresh(static_cast<uint8_t>(10 + i), 100 + i), kNow),
              RefreshOutcome::Replaced);
  // Package 1 was retired first. The loop then retires package 2 and packages 100 to 162, which
  // makes 65 hashes of 32 bytes; the oldest is dropped and 64 * 32 = 2048 bytes remain. Package
  // 163 is the current one.
  EXPECT_EQ(count("SELECT length(value) FROM records WHERE id = '" + key_package_refresh::retired_packages_key(peer_) +
                  "'"),
            64 * 32);
  // Package 1 is the hash that fell off the list, so it is accepted again. Refusal of an old
  // package therefore lasts only for the newest 64.
  EXPECT_EQ(*key_package_refresh::apply_inbound_refresh(conn(), refresh(90, 1), kNow), RefreshOutcome::Replaced);
}

TEST_F(RefreshTest, DueAndSentRecords) {
  // A peer without records loads as the default state, not as an error.
  EXPECT_EQ(*key_package_refresh::load_refresh_state(conn(), peer_), KeyPackageRefreshState{});
  ASSERT_TRUE(key_package_refresh::mark_refresh_due(conn(), peer_));
  EXPECT_TRUE(key_package_refresh::load_refresh_state(conn(), peer_)->due);
  ASSERT_TRUE(key_package_refresh::mark_refresh_sent(conn(), peer_, 5, 9));
  // Recording a sent refresh also clears the due mark set just before.
  EXPECT_EQ(*key_package_refresh::load_refresh_state(conn(), peer_), (KeyPackageRefreshState{5, 9, false}));
  exec("UPDATE records SET value = x'0000000000000007' WHERE id LIKE 'mls/refresh-sent/%'");
  // A record of eight bytes holds only the first number, most significant byte first. It loads as
  // 7 with the second value empty, so the shorter form must stay readable.
  EXPECT_EQ(*key_package_refresh::load_refresh_state(conn(), peer_), (KeyPackageRefreshState{7, std::nullopt, false}));
}

}  // namespace
}  // namespace korvane::storage
