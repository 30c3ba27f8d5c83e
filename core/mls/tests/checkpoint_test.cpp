/*
 * Checks the byte format of the key store checkpoint and of the deltas that extend it. Expected
 * bytes are built by hand in `frame` and `delta_frame`, independently of the encoder, so a change
 * of format shows up as a mismatch and malformed input is easy to make. The first tests encode,
 * decode and refuse full checkpoints. The later ones put deltas on a full checkpoint through
 * `replay`, where each delta must name the version before it as its base and its own version as
 * the next.
 */
#include <korvane/mls/checkpoint.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

namespace korvane::mls_state {
namespace {

// Takes the characters without a terminator, so `b("KORMLS2")` is seven bytes, one short of the
// magic.
base::Bytes b(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

// Big-endian, high byte first: 1048577 becomes 00 10 00 01.
void u32(base::Bytes& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}
void u64(base::Bytes& out, uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}

// A full checkpoint in the older unversioned form, or in the current one at `version`.
base::Bytes frame(const std::vector<std::pair<base::Bytes, base::Bytes>>& entries, size_t count,
                  std::optional<uint64_t> version = std::nullopt) {
  // The eight magic bytes end in a zero, and the digit before it tells the forms apart. Only form
  // 3 carries the eight version bytes that follow.
  base::Bytes out = {'K', 'O', 'R', 'M', 'L', 'S', uint8_t(version ? '3' : '2'), 0};
  if (version) u64(out, *version);
  // The lambda hides the free function of the same name, so the call inside it has to be qualified
  // to reach that function.
  auto u32 = [&](uint32_t v) { korvane::mls_state::u32(out, v); };
  // `count` is passed separately from `entries` so that a test can write a header that disagrees
  // with the body.
  u32(uint32_t(count));
  for (const auto& [k, v] : entries) {
    u32(uint32_t(k.size()));
    out.insert(out.end(), k.begin(), k.end());
    u32(uint32_t(v.size()));
    out.insert(out.end(), v.begin(), v.end());
  }
  return out;
}

// Twenty bytes are 8 of magic, 8 of version and 4 of a zero count.
TEST(Checkpoint, EmptyStoreIsTwentyBytesAndDecodesBack) {
  ::mls::KeyStore store;
  // Every byte of the version differs, so a wrong byte order could not pass the comparison below.
  auto out = encode_key_store(store, 0x0102030405060708);
  ASSERT_TRUE(out);
  base::Bytes expected = {'K', 'O', 'R', 'M', 'L', 'S', '3', 0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0};
  EXPECT_EQ(base::Bytes(out->view().begin(), out->view().end()), expected);
  auto back = decode_key_store(out->view());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), 0u);
}

TEST(Checkpoint, EntriesAreWrittenInKeyOrderAPrefixFirstAndRoundTrip) {
  ::mls::KeyStore store;
  // Put in an order other than the sorted one. The encoder has to write `mls/group` first, because
  // a key that is a prefix of another sorts before it. The empty value must survive as an entry.
  store.put(b("mls/group/b"), base::SecretBytes(b("2")));
  store.put(b("mls/group"), base::SecretBytes(b("1")));
  store.put(b("mls/group/a"), base::SecretBytes(b("")));
  auto out = encode_key_store(store, 9);
  ASSERT_TRUE(out);
  auto expected = frame({{b("mls/group"), b("1")}, {b("mls/group/a"), b("")}, {b("mls/group/b"), b("2")}}, 3, 9);
  EXPECT_EQ(base::Bytes(out->view().begin(), out->view().end()), expected);
  auto back = decode_key_store(out->view());
  ASSERT_TRUE(back);
  // Encoding the decoded store must give the same bytes again, so one state at one version has one
  // encoding.
  auto again = encode_key_store(*back, 9);
  ASSERT_TRUE(again);
  EXPECT_EQ(base::Bytes(again->view().begin(), again->view().end()), expected);
}

TEST(Checkpoint, RefusesMalformedInput) {
  struct Case {
    const char* name;
    base::Bytes bytes;
    CheckpointError error;
  };
  auto trailing = frame({{b("a"), b("1")}}, 1);
  trailing.push_back(0);
  auto bad_magic = frame({}, 0);
  // Byte 6 is the digit that names the form; 4 is neither of the two accepted ones.
  bad_magic[6] = '4';
  auto long_key = frame({}, 1);
  // Read as the length of the one key the count announces, one more than 2^20. No key bytes follow
  // it.
  for (uint8_t x : {0x00, 0x10, 0x00, 0x01}) long_key.push_back(x);  // 1048577
  std::vector<Case> cases = {
      {"short", b("KORMLS2"), CheckpointError::Malformed},
      {"magic", bad_magic, CheckpointError::Malformed},
      {"out of order", frame({{b("b"), b("1")}, {b("a"), b("2")}}, 2), CheckpointError::Malformed},
      {"repeated", frame({{b("a"), b("1")}, {b("a"), b("2")}}, 2), CheckpointError::Malformed},
      {"trailing", trailing, CheckpointError::Malformed},
      {"count beyond entries", frame({{b("a"), b("1")}}, 2), CheckpointError::Malformed},
      {"count over limit", frame({}, 100001), CheckpointError::Malformed},
      {"key over limit", long_key, CheckpointError::Malformed},
  };
  for (const auto& c : cases) {
    auto r = decode_key_store(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  // One byte over the size limit, with a good magic and zeros after it. Read as a frame it would
  // be a zero count with trailing bytes, which is Malformed, so TooLarge shows that the size is
  // checked before the contents.
  base::Bytes huge(kMaxCheckpoint + 1, 0);
  std::memcpy(huge.data(), "KORMLS2", 8);
  auto r = decode_key_store(huge);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CheckpointError::TooLarge);
}

// On the encoding side an oversized key is TooLarge, while the decoder reports a key over the
// limit as Malformed.
TEST(Checkpoint, EncodeRefusesAKeyOverItsLimit) {
  ::mls::KeyStore store;
  store.put(base::Bytes(kMaxKey + 1, 'k'), base::SecretBytes(b("v")));
  auto r = encode_key_store(store, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CheckpointError::TooLarge);
}

// Copies the secret into plain bytes, which the tests can compare and print.
base::Bytes bytes_of(const base::SecretBytes& s) { return base::Bytes(s.view().begin(), s.view().end()); }

std::vector<std::pair<base::Bytes, base::Bytes>> contents(const ::mls::KeyStore& store) {
  std::vector<std::pair<base::Bytes, base::Bytes>> out;
  for (const auto& [k, v] : store.entries()) out.emplace_back(k, bytes_of(v));
  return out;
}

// A delta frame by hand: entries with no value are erasures.
base::Bytes delta_frame(uint64_t base, uint64_t version,
                        const std::vector<std::pair<base::Bytes, std::optional<base::Bytes>>>& entries) {
  // The header is 28 bytes: 8 of magic, 8 of base version, 8 of new version and 4 of count. Tests
  // below patch bytes at offsets counted from this layout.
  base::Bytes out = b("KORMLSD1");
  u64(out, base);
  u64(out, version);
  u32(out, uint32_t(entries.size()));
  for (const auto& [k, v] : entries) {
    u32(out, uint32_t(k.size()));
    out.insert(out.end(), k.begin(), k.end());
    // The flag keeps an erasure apart from an empty value: an erased key ends here with 0, while
    // an empty value has 1 followed by a length of 0.
    out.push_back(v ? 1 : 0);
    if (!v) continue;
    u32(out, uint32_t(v->size()));
    out.insert(out.end(), v->begin(), v->end());
  }
  return out;
}

TEST(Checkpoint, TheFullCheckpointThenItsDeltasReplayToTheLiveStore) {
  ::mls::KeyStore live;
  for (auto k : {"a", "b", "c", "untouched"}) live.put(b(k), base::SecretBytes(b(k)));
  auto full = encode_key_store(live, 3);
  ASSERT_TRUE(full);
  // The full checkpoint covers everything so far, so the change record starts afresh. Without this
  // the delta would carry `untouched` too.
  live.forget_changes();

  live.put(b("b"), base::SecretBytes(b("b2")));
  live.erase(b("c"));
  live.put(b("d"), base::SecretBytes(b("")));
  live.begin_undo();  // a step given up still counts its keys as changed
  live.put(b("e"), base::SecretBytes(b("e")));
  // Rolled back below, so the delta has to carry the value in the store at encoding time: `a`
  // appears with its old value, never as `lost`, and `e`, which no longer exists, appears as an
  // erasure.
  live.put(b("a"), base::SecretBytes(b("lost")));
  live.rollback_undo();
  auto first = encode_delta(live, 3);
  ASSERT_TRUE(first);
  EXPECT_EQ(bytes_of(*first), delta_frame(3, 4, {{b("a"), b("a")}, {b("b"), b("b2")}, {b("c"), std::nullopt},
                                                 {b("d"), b("")}, {b("e"), std::nullopt}}));
  // The second delta is to hold only what changes after the first, so the record is cleared again
  // between them.
  live.forget_changes();
  // Brings back a key the first delta erased, and the next line erases one it wrote. Replay gets
  // both right only if the deltas are applied in order.
  live.put(b("c"), base::SecretBytes(b("c3")));
  live.erase(b("a"));
  auto second = encode_delta(live, 4);
  ASSERT_TRUE(second);

  std::vector<base::SecretBytes> deltas;
  // Cloned because the sizes of `first` and `second` are still compared with the chain's byte
  // count below.
  deltas.push_back(first->clone());
  deltas.push_back(second->clone());
  auto replayed = replay(full->view(), deltas);
  ASSERT_TRUE(replayed);
  EXPECT_EQ(contents(replayed->store), contents(live));
  // Replaying must not leave its own writes recorded as changes, or the next delta would repeat
  // them.
  EXPECT_TRUE(replayed->store.changed().empty());
  // The full checkpoint is version 3 and each of the two deltas adds one.
  EXPECT_EQ(replayed->chain.version, 5u);
  EXPECT_TRUE(replayed->chain.extendable);
  EXPECT_EQ(replayed->chain.deltas, 2u);
  EXPECT_EQ(replayed->chain.delta_bytes, first->size() + second->size());
  EXPECT_EQ(replayed->chain.full_bytes, full->size());

  // The older full form restores with no version, so the next write must be a full one.
  auto old = replay(frame({{b("a"), b("1")}}, 1), {});
  ASSERT_TRUE(old);
  EXPECT_FALSE(old->chain.extendable);
  EXPECT_EQ(contents(old->store), (std::vector<std::pair<base::Bytes, base::Bytes>>{{b("a"), b("1")}}));
}

TEST(Checkpoint, ReplayRefusesABrokenChainOrAMalformedDelta) {
  // The full checkpoint is at version 7, `d8` leads from 7 to 8 and `d9` from 8 to 9. The chain
  // cases put these in the wrong place; the others damage a single delta that would otherwise
  // follow version 7.
  auto full = frame({{b("a"), b("1")}}, 1, 7);
  auto d8 = delta_frame(7, 8, {{b("a"), b("2")}});
  auto d9 = delta_frame(8, 9, {{b("a"), std::nullopt}});
  auto trailing = d8;
  trailing.push_back(0);
  auto bad_flag = d8;
  // Past the 28 header bytes, the 4 length bytes and the one-byte key lies the presence flag, at
  // offset 33. Only 0 and 1 have a meaning there.
  bad_flag[28 + 4 + 1] = 2;
  struct Case {
    const char* name;
    base::Bytes full;
    std::vector<base::Bytes> deltas;
  };
  std::vector<Case> cases = {
      {"first delta on a wrong base", full, {d9}},
      {"deltas out of order", full, {d9, d8}},
      {"a delta repeated", full, {d8, d8}},
      {"a delta after a full checkpoint of no version", frame({{b("a"), b("1")}}, 1), {delta_frame(0, 1, {})}},
      {"version not the base's next", full, {delta_frame(7, 9, {})}},
      {"entries out of order", full, {delta_frame(7, 8, {{b("b"), b("1")}, {b("a"), b("1")}})}},
      {"a key repeated", full, {delta_frame(7, 8, {{b("a"), b("1")}, {b("a"), std::nullopt}})}},
      {"presence flag", full, {bad_flag}},
      {"trailing bytes", full, {trailing}},
      {"count beyond entries", full, {[&] {
         auto d = delta_frame(7, 8, {{b("a"), b("2")}});
         // The count takes offsets 24 to 27 with its low byte last, so this claims two entries
         // where one follows.
         d[27] = 2;
         return d;
       }()}},
  };
  for (const auto& c : cases) {
    std::vector<base::SecretBytes> deltas;
    for (const auto& d : c.deltas) deltas.emplace_back(base::ByteView(d));
    auto r = replay(c.full, deltas);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), CheckpointError::Malformed) << c.name;
  }
  // The same two deltas in their proper order are accepted, so the chain cases above fail because
  // of their order and not their bytes. `a` is set to 2 and then erased, which leaves the store
  // empty.
  std::vector<base::SecretBytes> good;
  good.emplace_back(base::ByteView(d8));
  good.emplace_back(base::ByteView(d9));
  auto r = replay(full, good);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->store.size(), 0u);
  // One delta more than the limit. Only the refusal is checked, not which error it gives.
  std::vector<base::SecretBytes> too_many(kMaxDeltas + 1);
  EXPECT_FALSE(replay(full, too_many));
}

}  // namespace
}  // namespace korvane::mls_state
