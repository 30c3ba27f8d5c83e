// The sign-in and notice readers, and whom a notice is taken from.
#include <korvane/peer_bodies/notice.hpp>
#include <korvane/peer_bodies/sign_in.hpp>

#include "support.hpp"

namespace korvane::peer_bodies {
namespace {

using test::body;
using test::failure;

TEST(SignInRequestReader, ProofsPlatformAndDeviceKey) {
  // These are the last two entries of a request, so a row that ends with them counts two more than
  // it spells out: A3 is the proof plus this tail.
  const std::string tail = "6A 'nonce_salt' 61 's' 68 'platform' 65 'linux'";
  struct Case {
    std::string bytes;
    // An empty message marks a body that must read; otherwise it is the exact cause expected.
    const char* message;
  } cases[] = {
      {"A3 65 'proof' A2 68 'id_token' 61 't' 65 'proof' 6F 'google_id_token' " + tail, ""},  // tag after the field
      {"A4 65 'proof' A2 65 'proof' 6F 'google_id_token' 68 'id_token' 61 't' " + tail + " 6A 'device_key' F6", ""},
      {"A3 65 'proof' A3 65 'proof' 6B 'google_code' 64 'code' 61 'c' 6D 'code_verifier' 61 'v' " + tail,
       "missing field `redirect_uri`"},
      {"A3 65 'proof' A2 65 'proof' 6F 'google_id_token' 64 'code' 61 'c' " + tail, "missing field `id_token`"},
      {"A3 65 'proof' A1 65 'proof' 65 'other' " + tail,
       "unknown variant `other`, expected one of `google_id_token`, `google_code`"},
      {"A3 65 'proof' A2 65 'proof' 6F 'google_id_token' 68 'id_token' 61 't' "
       "6A 'nonce_salt' 61 's' 68 'platform' 63 'mac'",
       "unknown variant `mac`, expected one of `android`, `linux`, `windows`, `other`"},
      {"A2 65 'proof' A2 65 'proof' 6F 'google_id_token' 68 'id_token' 61 't' 6A 'nonce_salt' 61 's'",
       "missing field `platform`"},
      {"A4 6A 'nonce_salt' 61 's' 65 'proof' A2 65 'proof' 6F 'google_id_token' 68 'id_token' 61 't' " + tail,
       "duplicate field `nonce_salt`"},
  };
  for (const auto& c : cases) {
    auto r = SignInCodec::read_request(body(c.bytes));
    // Both rows that read carry the same token and no usable device key: one leaves the entry out,
    // the other sends null (F6), and either way the field ends up as nullopt.
    if (*c.message == 0) {
      ASSERT_TRUE(r) << c.bytes << ": " << r.error().message();
      EXPECT_EQ(r->device_key, std::nullopt);
      // std::get throws if the proof was read as the other alternative, so this line checks the
      // tag as well as the token.
      EXPECT_EQ(std::get<SignInProof::GoogleIdToken>(r->proof.value).id_token, "t");
    } else {
      EXPECT_EQ(failure(r).cause, c.message) << c.bytes;
    }
  }
}

TEST(SignInResponseReader, StatusErrorAndUnknownCodes) {
  // The word 'error' appears twice, first as the value of 'result' that picks the alternative,
  // then as the key that holds the code.
  auto refused = SignInCodec::read_response(body("A2 66 'result' 65 'error' 65 'error' 6C 'email_in_use'"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(std::get<SignInResponse::Error>(refused->value).code, "email_in_use");
  // A code the daemon does not know is still an answer, not a decoding failure.
  auto unknown = SignInCodec::read_response(body("A2 66 'result' 65 'error' 65 'error' 67 'martian'"));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(std::get<SignInResponse::Error>(unknown->value).code, "martian");
  // The fields come before the tag that says what they belong to, so the reader cannot depend on
  // seeing 'result' first. Email and role are absent here, which is accepted just like the null
  // the writer puts there.
  auto status = SignInCodec::read_response(body("A3 67 'devices' 01 66 'linked' F5 66 'result' 66 'status'"));
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(std::get<AccountStatus>(status->value).devices, 1u);

  // An error code without 'result' is not taken as an error answer; the tag is required.
  EXPECT_EQ(failure(SignInCodec::read_response(body("A1 65 'error' 67 'removed'"))).cause, "missing field `result`");
  EXPECT_EQ(failure(SignInCodec::read_response(body("A1 66 'result' 65 'error'"))).cause, "missing field `error`");
  EXPECT_EQ(failure(SignInCodec::read_response(body("A2 66 'result' 65 'error' 65 'error' 01"))).cause,
            "invalid type: integer `1`, expected a string");
  // The tag 'done' is valid in an account response but not in this one.
  EXPECT_EQ(failure(SignInCodec::read_response(body("A1 66 'result' 64 'done'"))).cause,
            "unknown variant `done`, expected one of `status`, `error`");
}

TEST(NoticeReader, ChangedOnly) {
  // The unknown entry 'x' stands before the notice and holds an array, so the reader has to skip a
  // whole nested value to reach the key it wants.
  EXPECT_TRUE(AccountNoticeCodec::read_request(body("A2 61 'x' 82 01 02 66 'notice' 67 'changed'")));
  EXPECT_TRUE(AccountNoticeCodec::read_request(body("BF 66 'notice' 67 'changed' FF")));
  EXPECT_EQ(failure(AccountNoticeCodec::read_request(body("A1 66 'notice' 66 'status'"))).cause,
            "unknown variant `status`, expected one of `changed`");
  EXPECT_EQ(failure(AccountNoticeCodec::read_request(body("A0"))).cause, "missing field `notice`");
  // A repeated key is refused even when both values agree.
  EXPECT_EQ(failure(AccountNoticeCodec::read_request(body("A2 66 'notice' 67 'changed' 66 'notice' 67 'changed'"))).cause,
            "duplicate field `notice`");
  EXPECT_EQ(failure(AccountNoticeCodec::read_request({})).kind, BodyFailure::unexpected_end);
}

TEST(NoticeSender, OnlyTheConfiguredAccountService) {
  // The two keys differ only in their last byte, so a comparison that stops early would let the
  // second one through.
  base::Bytes service = body("00 24 08 01 12 20 AA BB"), other = body("00 24 08 01 12 20 AA BC");
  EXPECT_TRUE(notice_sender_allowed(service, service));
  EXPECT_FALSE(notice_sender_allowed(other, service));
  // A sender that is a true prefix, seven of the eight bytes, must not match either.
  EXPECT_FALSE(notice_sender_allowed(base::ByteView(service).first(7), service));
  // With no service configured, no sender is accepted, not even one that would otherwise be right.
  EXPECT_FALSE(notice_sender_allowed(service, std::nullopt));
  // An empty sender is refused although it equals the empty configured value, so a blank setting
  // does not match a blank sender.
  EXPECT_FALSE(notice_sender_allowed({}, base::Bytes{}));
}

}  // namespace
}  // namespace korvane::peer_bodies
