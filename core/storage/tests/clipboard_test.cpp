// The clipboard history: post checks, refresh by text, the 50-entry cap, sensitive texts, and
// received posts and removals with their replay admission, grant and conversation epoch.
#include "records_fixture.hpp"

#include <korvane/protocol/device_id.hpp>
#include <korvane/storage/clipboard.hpp>

#include <crypto/crypto.hpp>

namespace korvane::storage {
namespace {

using testing::uuid;

constexpr uint64_t kNow = 1'800'000'000'000;

protocol::DeviceId dev(uint8_t n) {
  std::array<uint8_t, 32> k{};
  k.fill(n);
  return protocol::device_id_from_key(k);
}

// The expiry is worked out from the creation time and the sensitive flag, so a post built here
// passes the lifetime check, which accepts no millisecond more or less. A case that needs a wrong
// lifetime has to change the field afterwards.
ClipboardPost post(uint8_t id, std::string text, uint64_t created = kNow, bool sensitive = false) {
  ClipboardPost p;
  p.post_id = uuid(id);
  p.text = std::move(text);
  p.origin_device_id = dev(1);
  p.created_at_ms = created;
  p.expires_at_ms = created + (sensitive ? kSensitiveClipboardLifetimeMs : kClipboardLifetimeMs);
  p.sensitive = sensitive;
  return p;
}

class ClipboardTest : public testing::RecordsTest {
 protected:
  // One conversation with the peer is seeded so that received envelopes have an epoch to advance.
  // The clipboard grant is left out, which lets a test first deliver an envelope without it and
  // call grant_clipboard() later.
  ClipboardTest() {
    seed_mls_state();
    peer_ = seed_device(1);
    seed_conversation(uuid(0xc0), peer_, 2);
  }
  void grant_clipboard() {
    exec("INSERT INTO pairing_capability_grants (device_id, direction, capability) VALUES ('" + peer_ + "', 0, 10)");
  }
  // The message number drives the message id, the nonce and the sequence together, so another
  // number gives an admission that shares none of them: message 3 has nonce 103 and sequence 3.
  // The checkpoint is 'e' plus one digit, "e5" for epoch 5, so epochs must stay between 0 and 9.
  InboundEnvelopeFacts facts(uint8_t message, int64_t epoch) {
    InboundEnvelopeFacts f;
    f.admission.sender_device_id = peer_;
    f.admission.recipient_scope = base::Bytes(16, 0xc0);
    f.admission.message_id = uuid(message);
    f.admission.nonce = uuid(static_cast<uint8_t>(message + 100));
    f.admission.sequence = message;
    f.admission.expires_at_ms = static_cast<int64_t>(kNow) + 60000;
    f.mls_epoch = epoch;
    f.mls_checkpoint = base::Bytes{'e', static_cast<uint8_t>('0' + epoch)};
    return f;
  }
  int64_t entries() { return count("SELECT count(*) FROM continuity_clipboard"); }
  // There is no WHERE clause, so the result is only meaningful while the fixture's conversation is
  // the one row in the table.
  int64_t epoch() { return count("SELECT mls_epoch FROM direct_conversations"); }
  std::string peer_;
};

TEST_F(ClipboardTest, PostChecks) {
  // The post is taken by value, so each change touches a copy and every case starts from a valid
  // post.
  auto with = [](ClipboardPost p, auto change) {
    change(p);
    return p;
  };
  struct Case {
    const char* what;
    ClipboardPost p;
    bool ok;
  };
  // The text limit counts bytes, not characters: 16385 two-byte characters make 32770 bytes, two
  // over 32768, and are refused. The post with creation time zero still has a matching lifetime,
  // because post() derives it, so the refusal comes from the zero itself.
  Case cases[] = {
      {"32768 bytes", post(1, std::string(32768, 'x')), true},
      {"32769 bytes", post(1, std::string(32769, 'x')), false},
      {"empty", post(1, ""), false},
      {"16385 two-byte characters", post(1, [] {
         std::string s;
         for (int i = 0; i < 16385; ++i) s += "\xC3\xA9";
         return s;
       }()),
       false},
      {"lifetime one short", with(post(1, "a"), [](ClipboardPost& p) { p.expires_at_ms -= 1; }), false},
      {"lifetime one long", with(post(1, "a"), [](ClipboardPost& p) { p.expires_at_ms += 1; }), false},
      {"sensitive minute", post(1, "a", kNow, true), true},
      {"sensitive with two hours", with(post(1, "a", kNow, true),
                                        [](ClipboardPost& p) { p.expires_at_ms = p.created_at_ms + kClipboardLifetimeMs; }),
       false},
      {"zero post id", with(post(1, "a"), [](ClipboardPost& p) { p.post_id = {}; }), false},
      {"zero creation", post(1, "a", 0), false},
  };
  for (auto& c : cases) EXPECT_EQ(clipboard::check_post(c.p).has_value(), c.ok) << c.what;
}

TEST_F(ClipboardTest, LocalSavesRefreshByTextAndKeepTheNewest50) {
  EXPECT_EQ(*clipboard::save_local_post(conn(), post(1, "same")), ClipboardPostOutcome::Inserted);
  // The second save has another id, a later time and another origin but the same text. The stored
  // row keeps the first id and takes over the new time and origin.
  auto again = post(2, "same", kNow + 10);
  again.origin_device_id = dev(2);
  EXPECT_EQ(*clipboard::save_local_post(conn(), again), ClipboardPostOutcome::Refreshed);
  auto listed = *clipboard::list_posts(conn(), 50, kNow);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].post_id, uuid(1));
  EXPECT_EQ(listed[0].created_at_ms, static_cast<int64_t>(kNow + 10));
  EXPECT_EQ(listed[0].origin_device_id, dev(2));

  // Refusing to store a sensitive text is an ordinary outcome, not an error, so callers must look
  // at the outcome to know whether a row exists.
  EXPECT_EQ(*clipboard::save_local_post(conn(), post(3, "secret", kNow, true)),
            ClipboardPostOutcome::NotStoredSensitive);
  // The id of a stored entry under another text: reported, nothing written.
  std::string before = dump();
  EXPECT_EQ(*clipboard::save_local_post(conn(), post(1, "other text")), ClipboardPostOutcome::PostIdInUse);
  EXPECT_EQ(dump(), before);

  // Fill to 51 texts; two share the oldest time and the smaller post id goes.
  exec("DELETE FROM continuity_clipboard");
  ASSERT_TRUE(clipboard::save_local_post(conn(), post(0x20, "old a", kNow - 100)));
  ASSERT_TRUE(clipboard::save_local_post(conn(), post(0x21, "old b", kNow - 100)));
  // These 49 entries are created at kNow to kNow + 48. With the two older ones the last save makes
  // 51, and the cap drops one: 0x20 and 0x21 tie on time, so 0x20 ("old a") goes.
  for (uint8_t i = 0; i < 49; ++i)
    ASSERT_TRUE(clipboard::save_local_post(conn(), post(0x40 + i, "text " + std::to_string(i), kNow + i)));
  EXPECT_EQ(entries(), 50);
  EXPECT_EQ(count("SELECT count(*) FROM continuity_clipboard WHERE text = 'old a'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM continuity_clipboard WHERE text = 'old b'"), 1);
  // The limit must be between 1 and 50. A value outside that range is an error and is not clamped.
  EXPECT_EQ(clipboard::list_posts(conn(), 51, kNow).error(), StorageError::InvalidClipboardPost);
  EXPECT_EQ(clipboard::list_posts(conn(), 0, kNow).error(), StorageError::InvalidClipboardPost);
  // The list is ordered newest first, so the text created at kNow + 48 leads.
  EXPECT_EQ(clipboard::list_posts(conn(), 3, kNow)->front().text, "text 48");
}

TEST_F(ClipboardTest, ExpiryDeletionAndPurge) {
  ASSERT_TRUE(clipboard::save_local_post(conn(), post(1, "a")));
  ASSERT_TRUE(clipboard::save_local_post(conn(), post(2, "b", kNow + 1)));
  uint64_t expiry = kNow + kClipboardLifetimeMs;
  // An entry is already gone from the list at the exact millisecond of its expiry, before any
  // purge has run. "b" was created one millisecond later and is still listed.
  EXPECT_EQ(clipboard::list_posts(conn(), 50, expiry)->size(), 1u);
  EXPECT_EQ(*clipboard::purge_expired(conn(), expiry), 1);
  EXPECT_EQ(entries(), 1);
  // An unknown id gives an empty result, not an error. A deleted entry gives the SHA-256 of its
  // text, the same form in which a received removal names its text.
  EXPECT_FALSE(*clipboard::delete_post(conn(), uuid(9)));
  auto hash = *clipboard::delete_post(conn(), uuid(2));
  ASSERT_TRUE(hash);
  EXPECT_EQ(*hash, crypto::sha256(base::as_bytes("b")));
  EXPECT_EQ(entries(), 0);
}

TEST_F(ClipboardTest, ReceivedPostsNeedTheGrantAndAdvanceTheEpoch) {
  InboundClipboardPost in{post(1, "from phone"), facts(1, 5)};
  // Without the grant the text is dropped, yet the envelope is still admitted: its epoch and
  // checkpoint are saved and its message id counts as seen.
  EXPECT_EQ(*clipboard::apply_inbound_post(conn(), in, kNow), ClipboardPostOutcome::NotGranted);
  EXPECT_EQ(entries(), 0);
  EXPECT_EQ(epoch(), 5);
  EXPECT_EQ(checkpoint(), "e5");
  // Only the epoch is changed here, so the message is recognised as a repeat by its admission
  // fields. A repeat must not move the epoch, which stays at 5.
  in.envelope.mls_epoch = 6;
  EXPECT_EQ(*clipboard::apply_inbound_post(conn(), in, kNow), ClipboardPostOutcome::AlreadySeen);
  EXPECT_EQ(epoch(), 5);

  grant_clipboard();
  InboundClipboardPost sensitive{post(2, "pin", kNow, true), facts(2, 6)};
  EXPECT_EQ(*clipboard::apply_inbound_post(conn(), sensitive, kNow), ClipboardPostOutcome::NotStoredSensitive);
  EXPECT_EQ(entries(), 0);
  EXPECT_EQ(epoch(), 6);

  // A creation time may lie up to 300000 ms ahead of the local time. One millisecond more and the
  // post is still stored, but its creation time is set to kNow and its expiry is counted from
  // there; the "edge" post keeps its own time.
  InboundClipboardPost ahead{post(3, "ahead", kNow + 300001), facts(3, 7)};
  EXPECT_EQ(*clipboard::apply_inbound_post(conn(), ahead, kNow), ClipboardPostOutcome::Inserted);
  InboundClipboardPost edge{post(4, "edge", kNow + 300000), facts(4, 8)};
  EXPECT_EQ(*clipboard::apply_inbound_post(conn(), edge, kNow), ClipboardPostOutcome::Inserted);
  EXPECT_EQ(count("SELECT created_at_ms FROM continuity_clipboard WHERE text = 'ahead'"), static_cast<int64_t>(kNow));
  EXPECT_EQ(count("SELECT expires_at_ms FROM continuity_clipboard WHERE text = 'ahead'"),
            static_cast<int64_t>(kNow + kClipboardLifetimeMs));
  EXPECT_EQ(count("SELECT created_at_ms FROM continuity_clipboard WHERE text = 'edge'"),
            static_cast<int64_t>(kNow + 300000));

  std::string before = dump();
  auto expired = InboundClipboardPost{post(5, "late"), facts(5, 9)};
  expired.envelope.admission.expires_at_ms = 1;
  EXPECT_EQ(clipboard::apply_inbound_post(conn(), expired, static_cast<int64_t>(kNow)).error(),
            StorageError::ReplayExpired);
  // Message 5 is new, but sequence 3 was already used by the "ahead" post. That is a conflict and
  // not a repeat, so it is an error, and the epoch 9 it carries is not saved.
  auto conflicting = InboundClipboardPost{post(5, "late"), facts(5, 9)};
  conflicting.envelope.admission.sequence = 3;
  EXPECT_EQ(clipboard::apply_inbound_post(conn(), conflicting, static_cast<int64_t>(kNow)).error(),
            StorageError::ReplayConflict);
  EXPECT_EQ(dump(), before);
}

TEST_F(ClipboardTest, ReceivedRemovals) {
  ASSERT_TRUE(clipboard::save_local_post(conn(), post(1, "gone soon")));
  InboundClipboardRemoval removal{crypto::sha256(base::as_bytes("gone soon")), facts(1, 3)};
  EXPECT_FALSE(*clipboard::apply_inbound_removal(conn(), removal, kNow));  // no grant
  EXPECT_EQ(entries(), 1);
  grant_clipboard();
  // Message 1 was admitted when the grant was missing, so sending it again would count as seen and
  // remove nothing. A new message number is needed for the removal to take effect.
  removal.envelope = facts(2, 4);
  EXPECT_TRUE(*clipboard::apply_inbound_removal(conn(), removal, kNow));
  EXPECT_EQ(entries(), 0);
  EXPECT_FALSE(*clipboard::apply_inbound_removal(conn(), removal, kNow));  // seen before
  removal.envelope = facts(3, 5);
  EXPECT_FALSE(*clipboard::apply_inbound_removal(conn(), removal, kNow));  // nothing stored
  // The result is false for a missing grant, a repeat and a text that is not stored alike. In the
  // last case the message is still recorded and the epoch moves to 5.
  EXPECT_TRUE(*replay::was_received(conn(), uuid(3)));
  EXPECT_EQ(epoch(), 5);
}

}  // namespace
}  // namespace korvane::storage
