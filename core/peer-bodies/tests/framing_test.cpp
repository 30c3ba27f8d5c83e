// What every codec shares: bodies cut at their limits, the depth bound, indefinite-length maps,
// byte-string keys, the tag entry anywhere and the bytes after the item.
#include <korvane/peer_bodies/account.hpp>
#include <korvane/peer_bodies/envelope.hpp>
#include <korvane/peer_bodies/notice.hpp>
#include <korvane/peer_bodies/sign_in.hpp>

#include "support.hpp"

#include <functional>

namespace korvane::peer_bodies {
namespace {

using test::body;

// A definite map body (fewer than 23 entries) grown to exactly `total` bytes by one more
// entry, "pad" with a text of the length needed.
base::Bytes padded(base::Bytes map, size_t total) {
  // The low five bits of the first byte hold the entry count itself only up to 23, so a count
  // below 23 can grow by one without a longer head.
  EXPECT_LT(map[0] & 0x1f, 23);
  ++map[0];
  // Four bytes go to the key with its head and five to the text head, whose length takes four
  // bytes even when it is small, so the overhead stays fixed. An 11-byte status request grown to
  // 4096 gets 4076 x's. A total below the map's size plus 9 would wrap around.
  size_t len = total - map.size() - 4 - 5;
  map.insert(map.end(), {0x63, 'p', 'a', 'd', 0x7a, static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16),
                         static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)});
  map.insert(map.end(), len, 'x');
  EXPECT_EQ(map.size(), total);
  return map;
}

using Reader = std::function<BodyResult<void>(base::ByteView)>;
template <class F>
Reader reader(F f) {
  // The value read is dropped and only the error is kept, which lets codecs with different result
  // types share one table.
  return [f](base::ByteView b) -> BodyResult<void> {
    auto r = f(b);
    if (!r) return base::unexpected(r.error());
    return {};
  };
}

struct Limited {
  const char* name;
  Reader read;
  base::Bytes valid;
  size_t limit;
};

std::vector<Limited> limited_bodies() {
  SignInRequest sign_in{{SignInProof::GoogleIdToken{"t"}}, "s", DevicePlatform::linux, std::nullopt};
  // The limits are written out as numbers rather than taken from the codecs, so a limit changed in
  // a codec fails here.
  return {
      {"account request", reader(AccountCodec::read_request), AccountCodec::write_request({AccountRequest::Status{}}), 4096},
      {"account response", reader(AccountCodec::read_response), AccountCodec::write_response({AccountResponse::Done{}}), 262144},
      {"sign-in request", reader(SignInCodec::read_request), SignInCodec::write_request(sign_in), 8192},
      {"sign-in response", reader(SignInCodec::read_response),
       SignInCodec::write_response({SignInResponse::Error{"removed"}}), 65536},
      {"notice", reader(AccountNoticeCodec::read_request), AccountNoticeCodec::write_request(AccountNotice::changed), 64},
      {"envelope ack", reader(EnvelopeCodec::read_response), EnvelopeCodec::write_response({}), 128},
  };
}

TEST(BodyLimits, ABodyAtItsLimitReadsAndOneByteMoreIsCut) {
  for (const auto& c : limited_bodies()) {
    auto at = c.read(padded(c.valid, c.limit));
    EXPECT_TRUE(at) << c.name << ": " << at.error().message();
    // The padding text still declares its full length, but its last byte lies past the limit, so
    // the reader runs out of input inside it.
    auto over = c.read(padded(c.valid, c.limit + 1));
    ASSERT_FALSE(over) << c.name;
    EXPECT_EQ(over.error().kind, BodyFailure::unexpected_end) << c.name;
    // A short item followed by more bytes than the limit still reads.
    base::Bytes trailing = c.valid;
    trailing.resize(c.limit + 100, 0xff);
    EXPECT_TRUE(c.read(trailing)) << c.name;
  }
}

TEST(BodyLimits, AnEnvelopeRequestOfTheFullLimitIsReadWhole) {
  // The byte 0x07 is below 24, so each element takes one byte. The five-byte array head is the
  // form for lengths from 65536 up; the size assertion below confirms the sum.
  constexpr size_t n = EnvelopeCodec::kMaxRequest - 1 - 9 - 5;  // map, key, array head
  base::Bytes envelope(n, 0x07);
  base::Bytes b = EnvelopeCodec::write_request({envelope});
  ASSERT_EQ(b.size(), EnvelopeCodec::kMaxRequest);
  auto r = EnvelopeCodec::read_request(b);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->envelope.size(), n);
  // The array now promises n + 1 elements while the limit leaves room for n, so the cut takes the
  // last one.
  envelope.push_back(0x07);
  auto over = EnvelopeCodec::read_request(EnvelopeCodec::write_request({envelope}));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, BodyFailure::unexpected_end);
}

// A body whose unknown entry holds arrays nested so that the innermost stands at `levels`.
base::Bytes deep(const base::Bytes& map, size_t levels) {
  base::Bytes b = map;
  ++b[0];
  b.insert(b.end(), {0x61, 'z'});
  // The map is level one, each 0x81 opens a one-element array and the final 0x80 is the empty
  // innermost one: 256 levels are 1 + 254 + 1. With levels below 2 the subtraction would wrap.
  b.insert(b.end(), levels - 2, 0x81);
  b.push_back(0x80);
  return b;
}

TEST(BodyDepth, TwoHundredFiftySixLevelsReadAndOneMoreIsInvalid) {
  SignInRequest sign_in{{SignInProof::GoogleIdToken{"t"}}, "s", DevicePlatform::linux, std::nullopt};
  struct Case {
    const char* name;
    Reader read;
    base::Bytes valid;
  } cases[] = {
      {"account request", reader(AccountCodec::read_request), AccountCodec::write_request({AccountRequest::Status{}})},
      {"sign-in request", reader(SignInCodec::read_request), SignInCodec::write_request(sign_in)},
      {"envelope request", reader(EnvelopeCodec::read_request), EnvelopeCodec::write_request({{1, 2}})},
  };
  for (const auto& c : cases) {
    auto ok = c.read(deep(c.valid, 256));
    EXPECT_TRUE(ok) << c.name << ": " << ok.error().message();
    // The body is complete, so only its depth can be refused, and the failure is invalid_data
    // rather than unexpected_end.
    auto too_deep = c.read(deep(c.valid, 257));
    ASSERT_FALSE(too_deep) << c.name;
    EXPECT_EQ(too_deep.error().kind, BodyFailure::invalid_data) << c.name;
  }
}

TEST(BodyForms, IndefiniteMapsByteStringKeysAndTagsLastReadLikeTheWrittenForm) {
  // BF opens a map closed by FF, and heads from 41 to 46 are byte strings. Those pass as keys and
  // as the peer's value, but not as the value of the tag. The row with A3 also carries an unknown
  // key and a null key, both skipped with their values.
  struct Case {
    const char* bytes;
    AccountRequest want;
  } cases[] = {
      {"BF 62 'op' 66 'status' FF", {AccountRequest::Status{}}},
      {"A1 42 'op' 66 'status'", {AccountRequest::Status{}}},
      {"A1 42 'op' 46 'status'", {}},  // the tag's value must be text: refused below
      {"A2 64 'peer' 61 'p' 62 'op' 6D 'remove_device'", {AccountRequest::RemoveDevice{"p"}}},
      {"A2 62 'op' 6D 'remove_device' 44 'peer' 41 'p'", {AccountRequest::RemoveDevice{"p"}}},
      {"A3 62 'op' 66 'status' 61 'x' 82 01 02 F6 00", {AccountRequest::Status{}}},
      {"A1 62 'op' 66 'status' 00 00", {AccountRequest::Status{}}},
      {"BF 62 'op' 7F 63 'sta' 63 'tus' FF FF", {AccountRequest::Status{}}},  // indefinite text
  };
  for (const auto& c : cases) {
    auto r = AccountCodec::read_request(body(c.bytes));
    // The refused row is found by its text, so its empty want is never compared. A new row
    // containing the same run would be expected to fail too.
    if (std::string_view(c.bytes).find("46 'status'") != std::string_view::npos) {
      EXPECT_EQ(test::failure(r).kind, BodyFailure::invalid_data);
      continue;
    }
    ASSERT_TRUE(r) << c.bytes << ": " << r.error().message();
    EXPECT_TRUE(*r == c.want) << c.bytes;
  }
}

// Only the first byte counts: 80 is an empty array, while an empty map (A0) and null (F6) are
// refused.
TEST(EmptyAnswer, OnlyAFirstByteOf0x80) {
  EXPECT_TRUE(read_empty_answer(body("80")));
  EXPECT_TRUE(read_empty_answer(body("80 01 02")));
  EXPECT_EQ(test::failure(read_empty_answer({})).kind, BodyFailure::unexpected_end);
  EXPECT_EQ(test::failure(read_empty_answer(body("A0"))).kind, BodyFailure::invalid_data);
  EXPECT_EQ(test::failure(read_empty_answer(body("F6"))).kind, BodyFailure::invalid_data);
}

}  // namespace
}  // namespace korvane::peer_bodies
