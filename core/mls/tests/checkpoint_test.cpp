#include <korvane/mls/checkpoint.hpp>

#include <gtest/gtest.h>

#include <cstring>

namespace korvane::mls_state {
namespace {

base::Bytes b(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

base::Bytes frame(const std::vector<std::pair<base::Bytes, base::Bytes>>& entries, size_t count) {
  base::Bytes out = {'K', 'O', 'R', 'M', 'L', 'S', '2', 0};
  auto u32 = [&](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
  };
  u32(uint32_t(count));
  for (const auto& [k, v] : entries) {
    u32(uint32_t(k.size()));
    out.insert(out.end(), k.begin(), k.end());
    u32(uint32_t(v.size()));
    out.insert(out.end(), v.begin(), v.end());
  }
  return out;
}

TEST(Checkpoint, EmptyStoreIsTwelveBytesAndDecodesBack) {
  ::mls::KeyStore store;
  auto out = encode_key_store(store);
  ASSERT_TRUE(out);
  base::Bytes expected = {'K', 'O', 'R', 'M', 'L', 'S', '2', 0, 0, 0, 0, 0};
  EXPECT_EQ(base::Bytes(out->view().begin(), out->view().end()), expected);
  auto back = decode_key_store(out->view());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), 0u);
}

TEST(Checkpoint, EntriesAreWrittenInKeyOrderAPrefixFirstAndRoundTrip) {
  ::mls::KeyStore store;
  store.put(b("mls/group/b"), base::SecretBytes(b("2")));
  store.put(b("mls/group"), base::SecretBytes(b("1")));
  store.put(b("mls/group/a"), base::SecretBytes(b("")));
  auto out = encode_key_store(store);
  ASSERT_TRUE(out);
  auto expected = frame({{b("mls/group"), b("1")}, {b("mls/group/a"), b("")}, {b("mls/group/b"), b("2")}}, 3);
  EXPECT_EQ(base::Bytes(out->view().begin(), out->view().end()), expected);
  auto back = decode_key_store(out->view());
  ASSERT_TRUE(back);
  auto again = encode_key_store(*back);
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
  bad_magic[6] = '3';
  auto long_key = frame({}, 1);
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
  base::Bytes huge(kMaxCheckpoint + 1, 0);
  std::memcpy(huge.data(), "KORMLS2", 8);
  auto r = decode_key_store(huge);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CheckpointError::TooLarge);
}

TEST(Checkpoint, EncodeRefusesAKeyOverItsLimit) {
  ::mls::KeyStore store;
  store.put(base::Bytes(kMaxKey + 1, 'k'), base::SecretBytes(b("v")));
  auto r = encode_key_store(store);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CheckpointError::TooLarge);
}

}  // namespace
}  // namespace korvane::mls_state
