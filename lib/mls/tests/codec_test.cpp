// The codec against the published vectors (variable-length headers; decode and re-encode of
// every message structure), plus the malformed forms the decoder must refuse.
#include "vectors.hpp"

#include <mls/messages.hpp>

#include <gtest/gtest.h>

namespace {

using mls_test::from_hex;
using mls_test::hex;
using mls_test::to_hex;

// Each vector is run both ways. Decoding must give the stated length and use up the whole header,
// and writing that length must give the same header bytes back, so a longer spelling of the same
// value would show.
TEST(MlsCodec, VarintHeaderVectors) {
  auto vectors = mls_test::load_vectors("deserialization.json");
  // Without this check an empty list would pass the test with nothing compared.
  ASSERT_FALSE(vectors.empty());
  for (const auto& v : vectors) {
    auto header = hex(v["vlbytes_header"]);
    auto r = mls::decode_varint(header);
    ASSERT_TRUE(r) << v.dump();
    EXPECT_EQ(r->value, v["length"].get<uint32_t>());
    EXPECT_EQ(r->size, header.size());
    mls::Writer w;
    w.varint(r->value);
    EXPECT_EQ(w.bytes(), header) << "shortest form";
  }
}

// The top two bits of the first byte give the width: 00 is one byte, 01 two, 10 four, and 11 is
// refused. A value has to use the smallest width that holds it. So 403f, which carries 63, is
// refused because 3f alone says the same, and 80003fff, which carries 16383, because 7fff does.
TEST(MlsCodec, VarintRefusesNonMinimalAndReservedForms) {
  struct Case {
    const char* hex;
    const char* why;
  } cases[] = {
      {"", "empty input"},
      {"c0", "prefix 11 is reserved"},
      {"ffffffff", "prefix 11 with a full body"},
      {"4000", "zero in two bytes"},
      {"403f", "63 in two bytes"},
      {"80000000", "zero in four bytes"},
      {"80003fff", "16383 in four bytes"},
      {"40", "two-byte form cut short"},
      {"800040", "four-byte form cut short"},
  };
  for (const auto& c : cases) EXPECT_FALSE(mls::decode_varint(from_hex(c.hex))) << c.why;
  mls::Writer w;
  // The failure is kept in the writer and read through ok() after the call, so code that writes
  // lengths has to look there before it uses the bytes.
  w.varint(mls::kMaxVarint + 1);
  EXPECT_FALSE(w.ok());
}

// Compares the re-encoded bytes with the input, so a decoder that dropped or normalised something
// is caught even though decoding succeeded. A failed ASSERT returns from this helper only; the
// calling test goes on unless it looks at HasFailure itself.
template <class T>
void round_trip(const nlohmann::json& v, const char* field) {
  auto bytes = hex(v[field]);
  auto decoded = mls::decode_from_bytes<T>(bytes);
  ASSERT_TRUE(decoded) << field << " does not decode";
  auto again = mls::encode_to_bytes(*decoded);
  ASSERT_TRUE(again) << field;
  EXPECT_EQ(to_hex(*again), to_hex(bytes)) << field << " does not re-encode byte for byte";
}

// Equal bytes do not show which kind of message the decoder chose, so the message is decoded a
// second time, since round_trip keeps its own result, and its wire format is compared with the
// expected one.
void message_round_trip(const nlohmann::json& v, const char* field, mls::WireFormat wf) {
  round_trip<mls::MlsMessage>(v, field);
  auto decoded = mls::decode_from_bytes<mls::MlsMessage>(hex(v[field]));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->wire_format(), wf) << field;
}

TEST(MlsCodec, MessagesVectorsRoundTrip) {
  auto vectors = mls_test::load_vectors("messages.json");
  ASSERT_FALSE(vectors.empty());
  for (const auto& v : vectors) {
    message_round_trip(v, "mls_welcome", mls::WireFormat::welcome);
    message_round_trip(v, "mls_group_info", mls::WireFormat::group_info);
    message_round_trip(v, "mls_key_package", mls::WireFormat::key_package);
    message_round_trip(v, "public_message_application", mls::WireFormat::public_message);
    message_round_trip(v, "public_message_proposal", mls::WireFormat::public_message);
    message_round_trip(v, "public_message_commit", mls::WireFormat::public_message);
    message_round_trip(v, "private_message", mls::WireFormat::private_message);
    // From here on the fields hold bare structures without the MLSMessage version and wire format,
    // so the type to decode is named for each and there is no wire format to compare.
    round_trip<mls::RatchetTreeNodes>(v, "ratchet_tree");
    round_trip<mls::GroupSecrets>(v, "group_secrets");
    round_trip<mls::Add>(v, "add_proposal");
    round_trip<mls::Update>(v, "update_proposal");
    round_trip<mls::Remove>(v, "remove_proposal");
    round_trip<mls::PreSharedKey>(v, "pre_shared_key_proposal");
    round_trip<mls::ReInit>(v, "re_init_proposal");
    round_trip<mls::ExternalInit>(v, "external_init_proposal");
    round_trip<mls::GroupContextExtensions>(v, "group_context_extensions_proposal");
    round_trip<mls::Commit>(v, "commit");
    if (HasFailure()) break;  // one broken entry is enough to read
  }
}

// All three fields share the wire format public_message, so the round trip above cannot tell them
// apart; the content type inside the body can.
TEST(MlsCodec, PublicMessageContentTypesMatchTheirNames) {
  auto v = mls_test::load_vectors("messages.json").at(0);
  auto content_of = [&](const char* f) {
    auto m = mls::decode_from_bytes<mls::MlsMessage>(hex(v[f]));
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and this lambda has
    // to return one.
    EXPECT_TRUE(m);
    return std::get<mls::PublicMessage>(m->body).content.content_type();
  };
  EXPECT_EQ(content_of("public_message_application"), mls::ContentType::application);
  EXPECT_EQ(content_of("public_message_proposal"), mls::ContentType::proposal);
  EXPECT_EQ(content_of("public_message_commit"), mls::ContentType::commit);
}

// Every prefix of a valid message is refused, and so is any byte appended to it.
TEST(MlsCodec, TruncatedOrExtendedMessagesAreRefused) {
  auto v = mls_test::load_vectors("messages.json").at(0);
  for (const char* field : {"mls_welcome", "mls_group_info", "mls_key_package", "public_message_commit",
                            "private_message"}) {
    auto bytes = hex(v[field]);
    // n is the number of bytes kept, from 0 to size - 1, so the empty input is tried and the
    // complete message is not.
    for (size_t n = 0; n < bytes.size(); ++n) {
      mls::ByteView prefix(bytes.data(), n);
      EXPECT_FALSE(mls::decode_from_bytes<mls::MlsMessage>(prefix)) << field << " cut at " << n;
    }
    bytes.push_back(0);
    EXPECT_FALSE(mls::decode_from_bytes<mls::MlsMessage>(bytes)) << field << " with a trailing byte";
  }
}

// Apart from the part under test the inputs are well formed, so each refusal has one cause. In the
// content type cases, 0001 0002 is version and wire format, 00 an empty group id, then come eight
// epoch bytes, the content type and three empty vectors. The header bfffffff claims 1073741823
// bytes with none following, which has to be refused by comparing it with the input left.
TEST(MlsCodec, MalformedStructuresAreRefused) {
  struct Case {
    const char* hex;
    const char* why;
  } cases[] = {
      // MLSMessage: version 1, then the wire format.
      {"00010000", "wire format 0"},
      {"00010006", "wire format 6"},
      // PrivateMessage: group id "", epoch 0, content type 4.
      {"0001000200" "0000000000000000" "04" "00" "00" "00", "content type 4"},
      {"0001000200" "0000000000000000" "00" "00" "00" "00", "content type 0"},
      // A vector whose header claims more than the input holds.
      {"0001000205", "group id longer than the input"},
      {"00010002bfffffff", "a 1 GiB group id in a short input"},
      // Welcome (suite 3) whose secrets vector holds half an element.
      {"000100030003" "01" "00" "00", "secrets vector with a partial element"},
  };
  for (const auto& c : cases) EXPECT_FALSE(mls::decode_from_bytes<mls::MlsMessage>(from_hex(c.hex))) << c.why;

  // Optional presence octets other than 0 and 1.
  EXPECT_FALSE(mls::decode_from_bytes<mls::Commit>(from_hex("0002")));
  // The accepted form shows that 0002 fails on its second byte: the first is an empty proposal
  // list, the second the presence octet of the path.
  EXPECT_TRUE(mls::decode_from_bytes<mls::Commit>(from_hex("0000")));
  // Unknown proposal, credential, sender and node types have no length framing.
  EXPECT_FALSE(mls::decode_from_bytes<mls::Proposal>(from_hex("000800")));
  EXPECT_FALSE(mls::decode_from_bytes<mls::Credential>(from_hex("000300")));
  EXPECT_FALSE(mls::decode_from_bytes<mls::Sender>(from_hex("05")));
  // The two tree inputs go wrong at different bytes. In 020103 a two-byte vector holds presence 1
  // and then node type 3; in 0102 a one-byte vector holds presence octet 2.
  EXPECT_FALSE(mls::decode_from_bytes<mls::RatchetTreeNodes>(from_hex("020103")));
  EXPECT_FALSE(mls::decode_from_bytes<mls::RatchetTreeNodes>(from_hex("0102")));
}

// An extension carries the length of its own data, unlike a proposal or credential, so one of
// unknown type can be stepped over and kept with its data and its place in the list.
TEST(MlsCodec, UnknownExtensionsAreKept) {
  mls::Extensions ext{{0x0a0a, {1, 2, 3}}, {0xf123, {}}};
  auto bytes = mls::encode_to_bytes(ext);
  ASSERT_TRUE(bytes);
  // The leading 09 counts the bytes of both entries: 0a0a, 03 and three data bytes make 6, then
  // f123 and 00 for empty data make 3.
  EXPECT_EQ(to_hex(*bytes), "090a0a03010203f12300");
  auto back = mls::decode_from_bytes<mls::Extensions>(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, ext);
}

}  // namespace

// A writer into a caller's buffer gives the bytes of the growing writer, vector headers
// included (they are inserted ahead of a body already written), and fails rather than write
// past the buffer's end.
TEST(MlsCodec, FixedBufferWriterMatchesGrowingWriter) {
  const mls::Bytes body(20000, 0x5a);  // a 4-byte vector header
  // The same calls go to every writer. They add up to 20023 bytes: 2 for the u16, 4 for the short
  // opaque, 4 + 20010 for the outer vector, 3 zeros. The 20010 are 1 for the u8, 4 + 20000 for the
  // body and 1 + 4 for the inner vector, so headers of both one and four bytes are nested.
  auto write = [&](mls::Writer& w) {
    w.u16(1);
    w.opaque(mls::Bytes{1, 2, 3});
    w.vec([&] {
      w.u8(7);
      w.opaque(body);
      w.vec([&] { w.u32(9); });
    });
    w.zeros(3);
  };
  mls::Writer grown;
  write(grown);
  ASSERT_TRUE(grown.ok());
  mls::Writer count = mls::Writer::counting();
  write(count);
  ASSERT_EQ(count.size(), grown.bytes().size());

  // The 0xee filling makes an unwritten byte visible in the comparison below; zeros(3), for one,
  // has to store its zeros and cannot count on a cleared buffer.
  mls::Bytes exact(count.size(), 0xee);
  mls::Writer fixed = mls::Writer::into(exact);
  write(fixed);
  EXPECT_TRUE(fixed.ok());
  EXPECT_EQ(fixed.size(), exact.size());
  EXPECT_EQ(exact, grown.bytes());

  // One or three bytes short, the space runs out within the final zeros. Short by the body's size,
  // only 23 bytes are left and the large opaque already does not fit.
  for (size_t short_by : {size_t{1}, size_t{3}, body.size()}) {
    mls::Bytes small(count.size() - short_by, 0xee);
    mls::Writer w = mls::Writer::into(small);
    write(w);
    EXPECT_FALSE(w.ok()) << short_by;
  }
}
