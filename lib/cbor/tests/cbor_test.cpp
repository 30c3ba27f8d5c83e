// The CBOR writer against RFC 8949 Appendix A, and the reader's well-formedness walk against the
// malformed items of Appendix F, the depth bound and the nested views.
#include <cbor/cbor.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace cbor {
namespace {

Bytes hex(std::string_view h) { return base::hex_decode(h).value(); }

Bytes written(const std::function<void(Writer&)>& f) {
  Bytes out;
  Writer w(out);
  f(w);
  return out;
}

TEST(CborWriter, AppendixAVectors) {
  struct Case {
    std::function<void(Writer&)> write;
    const char* hex;
  } cases[] = {
      {[](Writer& w) { w.unsigned_integer(0); }, "00"},
      {[](Writer& w) { w.unsigned_integer(23); }, "17"},
      {[](Writer& w) { w.unsigned_integer(24); }, "1818"},
      {[](Writer& w) { w.unsigned_integer(100); }, "1864"},
      {[](Writer& w) { w.unsigned_integer(1000); }, "1903e8"},
      {[](Writer& w) { w.unsigned_integer(1000000); }, "1a000f4240"},
      {[](Writer& w) { w.unsigned_integer(1000000000000); }, "1b000000e8d4a51000"},
      {[](Writer& w) { w.unsigned_integer(UINT64_MAX); }, "1bffffffffffffffff"},
      {[](Writer& w) { w.boolean(false); }, "f4"},
      {[](Writer& w) { w.boolean(true); }, "f5"},
      {[](Writer& w) { w.null(); }, "f6"},
      {[](Writer& w) { w.text(""); }, "60"},
      {[](Writer& w) { w.text("IETF"); }, "6449455446"},
      {[](Writer& w) { w.text("\xc3\xbc"); }, "62c3bc"},
      {[](Writer& w) { w.byte_string(hex("01020304")); }, "4401020304"},
      {[](Writer& w) { w.array(0); }, "80"},
      {[](Writer& w) { w.map(0); }, "a0"},
      {[](Writer& w) {
         w.map(2);
         w.text("a");
         w.unsigned_integer(1);
         w.text("b");
         w.array(2);
         w.unsigned_integer(2);
         w.unsigned_integer(3);
       },
       "a26161016162820203"},
      {[](Writer& w) { w.byte_array(hex("0518ff")); }, "83051818 18ff"},
  };
  for (const auto& c : cases) {
    std::string want(c.hex);
    std::erase(want, ' ');
    EXPECT_EQ(base::hex_encode(written(c.write)), want);
  }
}

TEST(CborWriter, ByteArrayHeadGrowsWithTheCount) {
  for (size_t n : {23u, 24u, 255u, 256u, 65535u, 65536u}) {
    Bytes data(n, 0x30);
    Bytes out = written([&](Writer& w) { w.byte_array(data); });
    EXPECT_EQ(out.size(), head_size(n) + 2 * n) << n;
    auto item = Item::first(out);
    ASSERT_TRUE(item) << n;
    EXPECT_EQ(item->count(), n);
  }
}

// Every byte value at every place within and across eight- and sixteen-byte runs, each element
// in its shortest form; and bytes in no order, where a large byte sits next to any other.
TEST(CborWriter, ByteArrayElementsMatchTheirShortestIntegers) {
  Bytes data;
  for (int round = 0; round < 3; ++round)
    for (int v = 0; v < 256; ++v) data.push_back(static_cast<uint8_t>(round == 1 ? 255 - v : v));
  for (size_t i = 0; i < 40; ++i) data.push_back(static_cast<uint8_t>(i % 24));  // a small run
  data.push_back(24);
  Bytes mixed;
  uint32_t x = 12345;
  for (size_t i = 0; i < 4096; ++i) {
    x = x * 1103515245u + 12345u;
    mixed.push_back(static_cast<uint8_t>(x >> 24));
  }
  for (uint8_t big : {0x98, 0xff})
    for (uint8_t small : {0, 23, 24}) mixed.insert(mixed.end(), {big, small, big, small, small, big, small, big});
  for (size_t skip : {0u, 1u, 3u, 7u, 9u, 15u})
    for (const Bytes* source : {&data, &mixed}) {
      ByteView part = ByteView(*source).subspan(skip);
      Bytes out = written([&](Writer& w) { w.byte_array(part); });
      Bytes want;
      Writer ref(want);
      ref.array(part.size());
      for (uint8_t v : part) ref.unsigned_integer(v);
      EXPECT_EQ(out, want) << skip << (source == &data ? " in order" : " mixed");
    }
}

TEST(CborReader, WellFormedItemsAndTheirLengths) {
  struct Case {
    const char* hex;
    size_t length;
  } cases[] = {
      {"00", 1},
      {"1b000000e8d4a51000", 9},
      {"3903e7", 3},                     // -1000
      {"5f42010243030405ff", 9},         // indefinite byte string
      {"7f657374726561646d696e67ff", 13},  // indefinite text "streaming"
      {"9f018202039f0405ffff", 10},
      {"bf6346756ef563416d7421ff", 12},
      {"c074323031332d30332d32315432303a30343a30305a", 22},  // tag 0 and its text
      {"d9d9f7d9d9f700", 7},             // two tags around 0
      {"f93c00", 3},                     // half float
      {"fb3ff199999999999a", 9},
      {"f820", 2},                       // simple(32)
      {"a1616101ffffff", 4},             // bytes after the item are not looked at
  };
  for (const auto& c : cases) {
    auto n = item_length(hex(c.hex));
    ASSERT_TRUE(n) << c.hex << ": " << error_text(n.error());
    EXPECT_EQ(*n, c.length) << c.hex;
  }
}

TEST(CborReader, MalformedAndTruncatedItemsFail) {
  struct Case {
    const char* hex;
    DecodeError error;
  } cases[] = {
      {"", DecodeError::unexpected_end},
      {"18", DecodeError::unexpected_end},
      {"1b0000", DecodeError::unexpected_end},
      {"62 61", DecodeError::unexpected_end},
      {"83 01 02", DecodeError::unexpected_end},
      {"a2 6161 01", DecodeError::unexpected_end},
      {"9f 01", DecodeError::unexpected_end},
      {"5f 41 00", DecodeError::unexpected_end},
      {"1c", DecodeError::malformed},          // reserved additional information
      {"7d", DecodeError::malformed},
      {"1f", DecodeError::malformed},          // indefinite integer
      {"df 00", DecodeError::malformed},       // indefinite tag
      {"ff", DecodeError::malformed},          // stray break
      {"82 01 ff", DecodeError::malformed},    // break inside a definite array
      {"f8 00", DecodeError::malformed},       // two-byte simple value below 32
      {"5f 61 00 ff", DecodeError::malformed}, // text chunk inside a byte string
      {"5f 5f ff ff", DecodeError::malformed}, // nested indefinite chunk
      {"bf 61 61 ff", DecodeError::malformed}, // key without a value
      {"9f c3 ff", DecodeError::malformed},    // a tag without its item
      {"9b 7fffffffffffffff 00", DecodeError::unexpected_end},  // a count the input cannot hold
      {"bb 7fffffffffffffff 00", DecodeError::unexpected_end},
      {"5b ffffffffffffffff", DecodeError::unexpected_end},
  };
  for (const auto& c : cases) {
    std::string h(c.hex);
    std::erase(h, ' ');
    auto n = item_length(hex(h));
    ASSERT_FALSE(n) << c.hex;
    EXPECT_EQ(n.error(), c.error) << c.hex;
  }
}

// n arrays nested in one another, the innermost one empty: the innermost stands at level n.
Bytes nested(size_t n, bool indefinite) {
  Bytes out;
  for (size_t i = 1; i < n; ++i) out.push_back(indefinite ? 0x9f : 0x81);
  out.push_back(0x80);
  if (indefinite)
    for (size_t i = 1; i < n; ++i) out.push_back(0xff);
  return out;
}

TEST(CborReader, DepthIsBoundedWithoutRecursion) {
  for (bool indefinite : {false, true}) {
    EXPECT_TRUE(item_length(nested(256, indefinite)));
    auto deeper = item_length(nested(257, indefinite));
    ASSERT_FALSE(deeper);
    EXPECT_EQ(deeper.error(), DecodeError::too_deep);
    EXPECT_TRUE(item_length(nested(3, indefinite), 3));
    EXPECT_FALSE(item_length(nested(4, indefinite), 3));
  }
  // A scalar inside 256 levels of arrays stands at level 257.
  Bytes b(256, 0x81);
  b.push_back(0x00);
  EXPECT_EQ(item_length(b).error(), DecodeError::too_deep);
  // Far deeper inputs fail the same way, not on the stack.
  EXPECT_EQ(item_length(nested(1'000'000, false)).error(), DecodeError::too_deep);
}

TEST(CborReader, ViewsWalkNestedItems) {
  // {"a": 1, "b": [2, 3], h'6263': "x", "s": (_ "ab", "c")}, then trailing bytes.
  Bytes body = hex("bf616101616282020342626361786173" "7f6261626163ff" "ff0000");
  auto item = Item::first(body);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->bytes().size(), body.size() - 2);
  EXPECT_FALSE(item->count());
  auto entries = item->entries();
  std::vector<std::string> keys;
  while (auto e = entries.next()) {
    keys.push_back(e->first.string_value());
    if (e->first.string_equals("b")) {
      auto el = e->second.elements();
      EXPECT_EQ(el.next()->head().argument, 2u);
      EXPECT_EQ(el.next()->head().argument, 3u);
      EXPECT_FALSE(el.next());
    }
    if (e->first.string_equals("s")) {
      EXPECT_EQ(e->second.string_value(), "abc");
    }
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "bc", "s"}));
}

TEST(CborReader, HeadsKeepTheirWidth) {
  auto h = read_head(hex("190005"), 0);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->argument, 5u);
  EXPECT_EQ(h->size, 3);
  EXPECT_EQ(h->info, 25);
  Bytes tagged = hex("c16161");
  auto tag = Item::first(tagged);
  ASSERT_TRUE(tag);
  EXPECT_TRUE(tag->is(Major::tag));
  EXPECT_EQ(tag->tag_content().string_value(), "a");
}

}  // namespace
}  // namespace cbor
