// The clipboard steps against a real encrypted store on injected clocks: posting and its copies,
// the echo window, the freshness and skew rules for inbound posts, the snapshot budget, deletion
// by content hash, permission_denied, and the purge.
#include "../../../../storage/tests/records_fixture.hpp"

#include <korvane/clipboard/clipboard.hpp>
#include <korvane/protocol/application_wire.hpp>
#include <korvane/protocol/device_id.hpp>

#include <crypto/crypto.hpp>

#include <set>

namespace korvane::clipboard {
namespace {

using storage::StorageFailure;
using storage::testing::uuid;

// The steps take wall time and monotonic time separately. Tests advance both where elapsed time
// matters and leave the monotonic one still where it does not.
constexpr uint64_t kNow = 1'800'000'000'000;
constexpr uint64_t kMono = 5'000'000;

// Distinct fill bytes give distinct keys and so distinct device ids: dev(1) is this device, dev(2)
// the sender of inbound posts.
protocol::DeviceId dev(uint8_t n) {
  std::array<uint8_t, 32> k{};
  k.fill(n);
  return protocol::device_id_from_key(k);
}

// The store functions return their own error type while the ports promise a FailureResult, so the
// error is translated and the value moved across.
template <class T>
storage::FailureResult<T> lift(storage::StoreResult<T> r) {
  if (!r) return base::unexpected(storage::failure_of(r.error()));
  return std::move(*r);
}

// The fixture is the store and the ports at once: the clipboard under test calls back into it,
// reads and writes go to the real store, and sends are merely recorded. Nothing here needs a
// worker or a second thread.
class ClipboardTest : public storage::testing::RecordsTest, public ClipboardPorts {
 protected:
  ClipboardTest() : clip(*this, dev(1)) {}

  storage::FailureResult<storage::ClipboardPostOutcome> save_post(const storage::ClipboardPost& p) override {
    return lift(storage::clipboard::save_local_post(conn(), p));
  }
  storage::FailureResult<std::vector<storage::StoredClipboardPost>> list_posts(int64_t limit, uint64_t now) override {
    return lift(storage::clipboard::list_posts(conn(), limit, now));
  }
  storage::FailureResult<std::optional<ContentHash>> delete_post(const base::Uuid& id) override {
    return lift(storage::clipboard::delete_post(conn(), id));
  }
  storage::FailureResult<int64_t> purge(uint64_t now) override {
    return lift(storage::clipboard::purge_expired(conn(), now));
  }
  storage::FailureResult<std::vector<base::Uuid>> recipient_conversations() override { return recipients; }
  std::vector<base::Uuid> round_peer_conversations() override { return round; }
  std::optional<uint64_t> server_time_ms() override { return server; }
  std::optional<std::string> send_post(const base::Uuid& conv, const Post& p) override {
    // Recorded before the failure check, so posts_sent counts attempts, including those that fail.
    posts_sent.emplace_back(conv, p);
    if (failing.count(conv)) return std::string("backpressure");
    return std::nullopt;
  }
  std::optional<std::string> send_removal(const base::Uuid& conv, const Removal& r) override {
    removals_sent.emplace_back(conv, r);
    return std::nullopt;
  }
  // Predictable ids that differ in their last byte; the one-byte counter keeps them distinct for
  // 256 calls in a test.
  base::Uuid new_id() override {
    base::Uuid id{};
    id[0] = 0x40;
    id[15] = ++ids_;
    return id;
  }

  // Reduces events to names in their order, with an error's code attached, for example
  // {"snapshot", "error backpressure"}, so one comparison checks kind, number and order.
  static std::vector<std::string> kinds(const std::vector<Event>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (std::holds_alternative<Snapshot>(e)) out.push_back("snapshot");
      if (std::holds_alternative<Received>(e)) out.push_back("received");
      if (auto* err = std::get_if<Error>(&e)) out.push_back("error " + err->code);
    }
    return out;
  }

  // The post id is the same in all cases; that causes no clash because handling an inbound post
  // adds no row, as the echo test's count of 0 shows. The expiry is two hours after creation.
  Post inbound_post(const std::string& text, uint64_t created, bool sensitive = false,
                    std::optional<uint64_t> server_stamp = std::nullopt) {
    return Post{storage::ClipboardPost{uuid(0x77), text, dev(2), created, created + 7200000, sensitive}, server_stamp};
  }

  // Two recipients of which one, 0xA2, is also a round peer, so a single post shows both a stamped
  // and an unstamped copy.
  std::vector<base::Uuid> recipients{uuid(0xA1), uuid(0xA2)};
  std::vector<base::Uuid> round{uuid(0xA2)};
  std::optional<uint64_t> server = kNow + 500;
  std::set<base::Uuid> failing;
  std::vector<std::pair<base::Uuid, Post>> posts_sent;
  std::vector<std::pair<base::Uuid, Removal>> removals_sent;
  uint8_t ids_ = 0;
  // Declared last so that the lists and the clock its port calls read are built before it.
  Clipboard clip;
};

// Two posts to two recipients make four sends under four different ids, yet the store keeps one
// row because the text is the same.
TEST_F(ClipboardTest, APostIsStoredOnceAndEachRecipientGetsItsOwnCopy) {
  EXPECT_EQ(kinds(clip.post("hello", false, kNow, kMono)), (std::vector<std::string>{"snapshot"}));
  EXPECT_EQ(kinds(clip.post("hello", false, kNow + 10, kMono + 10)), (std::vector<std::string>{"snapshot"}));
  EXPECT_EQ(count("SELECT count(*) FROM continuity_clipboard"), 1);
  ASSERT_EQ(posts_sent.size(), 4u);
  std::set<base::Uuid> ids;
  for (const auto& [conv, p] : posts_sent) {
    ids.insert(p.post.post_id);
    EXPECT_EQ(p.post.text, "hello");
    EXPECT_EQ(p.post.origin_device_id, dev(1));
    // The server stamp goes only to conversations of round peers.
    EXPECT_EQ(p.made_at_server_ms.has_value(), conv == uuid(0xA2));
  }
  EXPECT_EQ(ids.size(), 4u);
  auto snap = std::get<Snapshot>(clip.list(kNow + 20).at(0));
  ASSERT_EQ(snap.entries.size(), 1u);
  EXPECT_TRUE(snap.entries[0].is_local);
}

// The window runs from the receipt at kMono: the same text is dropped at 29,000 and 29,999 ms and
// goes out at 31,000 ms. A dropped post leaves no trace, neither a row nor a send nor an event.
TEST_F(ClipboardTest, TheDesktopsEchoIsIgnoredFor30Seconds) {
  auto events = clip.inbound(inbound_post("from the phone", kNow - 1000), kNow, kMono);
  EXPECT_EQ(kinds(events), (std::vector<std::string>{"snapshot", "received"}));
  EXPECT_TRUE(clip.post("from the phone", false, kNow + 29000, kMono + 29000).empty());
  EXPECT_TRUE(clip.post("from the phone", false, kNow + 29999, kMono + 29999).empty());
  EXPECT_TRUE(posts_sent.empty());
  EXPECT_EQ(count("SELECT count(*) FROM continuity_clipboard"), 0);
  EXPECT_EQ(kinds(clip.post("from the phone", false, kNow + 31000, kMono + 31000)),
            (std::vector<std::string>{"snapshot"}));
  EXPECT_EQ(posts_sent.size(), 2u);
  // Other text within the window goes out at once.
  EXPECT_FALSE(clip.post("something else", false, kNow + 1, kMono + 1).empty());
}

TEST_F(ClipboardTest, InboundPostsAreDeliveredOnlyWhenFresh) {
  // A plain post 121 s old is withheld but one 3 h old is delivered: beyond a bound the age is put
  // down to clocks that disagree and no longer counts against the post. For sensitive posts that
  // bound lies lower, between the 300,000 ms that is withheld and the 420,000 ms that is
  // delivered.
  struct Case {
    const char* what;
    Post post;
    // With a stamp on the post and a server time here, those two decide instead of the local
    // clock: kNow + 500 less kNow - 9500 is 10,000 ms, fresh although the local age is an hour,
    // and less kNow - 129500 is 130,000 ms, stale although the local age is zero.
    std::optional<uint64_t> server;
    bool delivered;
  } cases[] = {
      {"two seconds old", inbound_post("a", kNow - 2000), std::nullopt, true},
      {"121 s old by the local clock", inbound_post("b", kNow - 121000), std::nullopt, false},
      {"3 h old: the local clock is off, no test", inbound_post("c", kNow - 3 * 3600000), std::nullopt, true},
      {"sensitive, 7 min old: beyond its skew bound", inbound_post("d", kNow - 420000, true), std::nullopt, true},
      {"sensitive, 5 min old", inbound_post("e", kNow - 300000, true), std::nullopt, false},
      {"10 s behind the server clock, an hour off locally", inbound_post("f", kNow - 3600000, false, kNow - 9500),
       kNow + 500, true},
      {"130 s behind the server clock", inbound_post("g", kNow, false, kNow - 129500), kNow + 500, false},
      {"dated in the future", inbound_post("h", kNow + 60000), std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server = c.server;
    auto events = clip.inbound(c.post, kNow, kMono);
    // A stale post still yields the snapshot; what it loses is the received event that hands its
    // text over.
    EXPECT_EQ(kinds(events), c.delivered ? (std::vector<std::string>{"snapshot", "received"})
                                         : (std::vector<std::string>{"snapshot"}));
    if (c.delivered) {
      auto got = std::get<Received>(events.at(1));
      EXPECT_EQ(got.entry.text, c.post.post.text);
      EXPECT_FALSE(got.entry.is_local);
      EXPECT_EQ(got.sensitive, c.post.post.sensitive);
    }
  }
}

TEST_F(ClipboardTest, TheSnapshotStopsAtItsBudget) {
  // 26,129 control characters cost 156,774 each, plus 514: four fit in 786,432, five come to
  // 786,440.
  for (char c : {'\x01', '\x02', '\x03', '\x04', '\x05'}) {
    // The character's value, 1 to 5, is added to the time as well, which gives the posts a
    // definite order from oldest to newest.
    EXPECT_EQ(kinds(clip.post(std::string(26129, c), false, kNow + c, kMono)), (std::vector<std::string>{"snapshot"}));
  }
  // A control character is counted as six bytes: 32,768 * 6 = 196,608, plus the fixed 514.
  EXPECT_EQ(entry_estimate(std::string(32768, '\x01')), 197122u);
  // The quote and the backslash count two each, the letter one, and the multi-byte characters
  // their 2, 3 and 4 bytes, which makes 528 in all.
  EXPECT_EQ(entry_estimate("\"\\a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), 514u + 2 + 2 + 1 + 2 + 3 + 4);
  auto snap = std::get<Snapshot>(clip.list(kNow + 10).at(0));
  ASSERT_EQ(snap.entries.size(), 4u);
  EXPECT_EQ(snap.entries[0].text[0], '\x05');  // newest first; the oldest is cut
}

TEST_F(ClipboardTest, DeletingSendsTheContentHashAndAnUnknownIdOnlyASnapshot) {
  clip.post("secret plan", false, kNow, kMono);
  // The id is read from the snapshot because the ids of the sent copies are not the one the
  // history knows the post by.
  auto id = std::get<Snapshot>(clip.list(kNow).at(0)).entries.at(0).post_id;
  // With no row deleted there is no content hash to send, so no peer is told.
  EXPECT_EQ(kinds(clip.remove(uuid(0x55), kNow)), (std::vector<std::string>{"snapshot"}));
  EXPECT_TRUE(removals_sent.empty());
  auto events = clip.remove(id, kNow + 5);
  ASSERT_EQ(kinds(events), (std::vector<std::string>{"snapshot"}));
  EXPECT_TRUE(std::get<Snapshot>(events[0]).entries.empty());
  ASSERT_EQ(removals_sent.size(), 2u);
  // The hash covers the bare text bytes, with no id or device mixed in, so a receiver can match
  // its own copy.
  auto expected = crypto::sha256(base::as_bytes(std::string("secret plan")));
  for (const auto& [conv, r] : removals_sent) {
    EXPECT_TRUE(std::equal(r.content_hash.begin(), r.content_hash.end(), expected.begin()));
    // The removal's lifetime starts at the deletion, kNow + 5, not at the time of the post.
    EXPECT_EQ(r.expires_at_ms, kNow + 5 + kRemovalLifetimeMs);
  }
}

TEST_F(ClipboardTest, NoRecipientAFailingSendAndARefusedText) {
  // Lacking recipients does not undo the post: the snapshot comes first, then the error.
  recipients.clear();
  EXPECT_EQ(kinds(clip.post("alone", false, kNow, kMono)),
            (std::vector<std::string>{"snapshot", "error permission_denied"}));
  EXPECT_EQ(count("SELECT count(*) FROM continuity_clipboard"), 1);  // kept locally

  recipients = {uuid(0xA1), uuid(0xA2)};
  failing = {uuid(0xA1)};
  EXPECT_EQ(kinds(clip.post("two", false, kNow, kMono)), (std::vector<std::string>{"snapshot", "error backpressure"}));
  EXPECT_EQ(posts_sent.size(), 2u);  // the second recipient is still tried

  posts_sent.clear();
  // An empty text is refused outright, so even the snapshot is missing and the error stands alone.
  auto refused = clip.post("", false, kNow, kMono);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Error>(refused[0]));
  EXPECT_TRUE(posts_sent.empty());
}

// The longest text a copy can carry is posted; one byte more is refused before anything is
// stored, shown or sent. A round peer's copy carries the server time, which takes 7 bytes of the
// room, and a sensitive post's flag 2.
TEST_F(ClipboardTest, ATextTheCopiesCannotCarryIsRefusedBeforeItIsStored) {
  struct Case {
    const char* what;
    // In the last case 0xB0 is a round peer but not a recipient, so no copy is stamped and the
    // full 32,659 bytes remain; with 0xA2 the stamped copy sets the limit for the whole post,
    // 32,652.
    std::vector<base::Uuid> round;
    bool sensitive;
    size_t longest;
  } cases[] = {
      {"no round peer", {}, false, 32659},
      {"no round peer, sensitive", {}, true, 32657},
      {"a round peer's copy stamped", {uuid(0xA2)}, false, 32652},
      {"a round peer that is no recipient", {uuid(0xB0)}, false, 32659},
  };
  // Moves on by 1 ms before each post, so no two posts share a creation time.
  uint64_t at = kNow;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    round = c.round;
    posts_sent.clear();
    // The letter follows from the case's index in the array. The first and last cases have the
    // same length, and with the same letter the second of them would repeat a text the store keeps
    // just once.
    const std::string longest(c.longest, char('a' + (&c - cases)));
    const int64_t stored = count("SELECT count(*) FROM continuity_clipboard");
    // One byte too many, such as 32,660 in the first case, must leave the row count and the sends
    // untouched.
    EXPECT_EQ(kinds(clip.post(longest + "z", c.sensitive, ++at, kMono)),
              (std::vector<std::string>{"error invalid_input"}));
    EXPECT_EQ(count("SELECT count(*) FROM continuity_clipboard"), stored);
    EXPECT_TRUE(posts_sent.empty());
    EXPECT_EQ(kinds(clip.post(longest, c.sensitive, ++at, kMono)), (std::vector<std::string>{"snapshot"}));
    ASSERT_EQ(posts_sent.size(), 2u);
    for (const auto& [conv, p] : posts_sent) {
      // Runs the recorded copies through the real encoder, which ties the lengths in the table to
      // what the wire format accepts.
      auto content = application_wire::encode_content(protocol::ClipboardPost{
          p.post.post_id, p.post.origin_device_id, p.post.created_at_ms, p.post.expires_at_ms, p.post.text,
          p.post.sensitive, p.made_at_server_ms});
      EXPECT_TRUE(content.has_value());
    }
  }
}

TEST_F(ClipboardTest, TheTickPurgesExpiredPostsAndSaysSoOnlyWhenItDid) {
  clip.post("short-lived", false, kNow, kMono);
  EXPECT_TRUE(clip.tick(kNow + 1000).empty());
  // The tick falls exactly on the end of the lifetime, so the boundary itself already counts as
  // expired. The earlier tick, one second in, purged nothing and stayed silent.
  EXPECT_EQ(kinds(clip.tick(kNow + storage::kClipboardLifetimeMs)), (std::vector<std::string>{"snapshot"}));
  EXPECT_EQ(count("SELECT count(*) FROM continuity_clipboard"), 0);
}

}  // namespace
}  // namespace korvane::clipboard
