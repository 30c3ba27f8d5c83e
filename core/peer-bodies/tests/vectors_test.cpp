// The published byte vectors of every codec: each value writes exactly these bytes and the bytes
// read back to the value.
#include <korvane/peer_bodies/account.hpp>
#include <korvane/peer_bodies/envelope.hpp>
#include <korvane/peer_bodies/notice.hpp>
#include <korvane/peer_bodies/sign_in.hpp>

#include "support.hpp"

namespace korvane::peer_bodies {
namespace {

using test::body;

// The codec is named by the caller and the value type is deduced, so one helper serves every codec
// with a request side.
template <class Codec, class Value>
void expect_request(const Value& value, const base::Bytes& bytes, size_t size) {
  // This checks the vector itself: a slip in typing the bytes shows up as a wrong size before the
  // codec is blamed.
  EXPECT_EQ(bytes.size(), size);
  // Comparing as hex makes a failure print both byte strings in readable form, and the letter case
  // used in the vector does not matter.
  EXPECT_EQ(base::hex_encode(Codec::write_request(value)), base::hex_encode(bytes));
  auto back = Codec::read_request(bytes);
  // ASSERT returns from this helper only, so a loop in the calling test goes on to its next row.
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(*back == value);
}

// The same three checks for the answer side, through write_response and read_response.
template <class Codec, class Value>
void expect_response(const Value& value, const base::Bytes& bytes, size_t size) {
  EXPECT_EQ(bytes.size(), size);
  EXPECT_EQ(base::hex_encode(Codec::write_response(value)), base::hex_encode(bytes));
  auto back = Codec::read_response(bytes);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(*back == value);
}

TEST(AccountVectors, RequestsAndResponses) {
  struct Request {
    AccountRequest value;
    const char* bytes;
    // The size is counted apart from the bytes. For status it is 1 for the map head, 3 for 'op'
    // and 7 for 'status', 11 in all. The rows also fix the shortest integer forms: 23 is the
    // single byte 17, 30 is 18 1E, 500 is 19 01 F4 and 70000 is 1A 00 01 11 70.
    size_t size;
  } requests[] = {
      {{AccountRequest::Status{}}, "A1 62 'op' 66 'status'", 11},
      {{AccountRequest::SignOut{}}, "A1 62 6F 70 68 73 69 67 6E 5F 6F 75 74", 13},
      {{AccountRequest::ListDevices{}}, "A1 62 'op' 6C 'list_devices'", 17},
      {{AccountRequest::RemoveDevice{"abc"}}, "A2 62 'op' 6D 'remove_device' 64 'peer' 63 'abc'", 27},
      {{AccountRequest::ReportVersion{"1.2"}}, "A2 62 'op' 6E 'report_version' 6B 'app_version' 63 '1.2'", 35},
      {{AdminRequest{AdminRequest::Versions{30}}},
       "A3 62 6F 70 65 61 64 6D 69 6E 65 61 64 6D 69 6E 68 76 65 72 73 69 6F 6E 73 64 64 61 79 73 18 1E", 32},
      {{AdminRequest{AdminRequest::ListAccounts{500, 70000}}},
       "A4 62 'op' 65 'admin' 65 'admin' 6D 'list_accounts' 66 'offset' 19 01 F4 65 'limit' 1A 00 01 11 70", 51},
      {{AdminRequest{AdminRequest::SetRole{"a@b", AccountRole::support}}},
       "A4 62 'op' 65 'admin' 65 'admin' 68 'set_role' 65 'email' 63 'a@b' 64 'role' 67 'support'", 48},
      {{AdminRequest{AdminRequest::ReadAudit{23}}},
       "A3 62 'op' 65 'admin' 65 'admin' 6A 'read_audit' 65 'limit' 17", 34},
      {{AdminRequest{AdminRequest::ForgetRemoval{"p"}}},
       "A3 62 'op' 65 'admin' 65 'admin' 6E 'forget_removal' 64 'peer' 61 'p'", 38},
  };
  // Admin requests go through the same codec as the others: 'admin' is first the value of 'op' and
  // then the key that names the operation.
  for (const auto& r : requests) expect_request<AccountCodec>(r.value, body(r.bytes), r.size);

  // A default status is the unlinked one. It writes five entries: the tag, linked as false, email
  // and role as null, and devices as 0. The account id, the times and the members are left out
  // rather than written as null.
  AccountStatus unlinked;
  // The word 'devices' is both the value of 'result' and the key of the list. The time
  // 1700000000000 needs the eight-byte form, 1B 00 00 01 8B CF E5 68 00.
  AccountResponse::Devices devices{{DeviceEntry{"abc", DevicePlatform::linux, 1700000000000, true}}};
  struct Response {
    AccountResponse value;
    const char* bytes;
    size_t size;
  } responses[] = {
      {{unlinked},
       "A5 66 72 65 73 75 6C 74 66 73 74 61 74 75 73 66 6C 69 6E 6B 65 64 F4 65 65 6D 61 69 6C F6 64 72 6F 6C 65 "
       "F6 67 64 65 76 69 63 65 73 00",
       45},
      {{AccountResponse::Done{}}, "A1 66 72 65 73 75 6C 74 64 64 6F 6E 65", 13},
      {{AccountResponse::Error{AccountErrorCode::not_found}},
       "A2 66 72 65 73 75 6C 74 65 65 72 72 6F 72 65 65 72 72 6F 72 69 6E 6F 74 5F 66 6F 75 6E 64", 30},
      {{devices},
       "A2 66 72 65 73 75 6C 74 67 64 65 76 69 63 65 73 67 64 65 76 69 63 65 73 81 A4 64 70 65 65 72 63 61 62 63 "
       "68 70 6C 61 74 66 6F 72 6D 65 6C 69 6E 75 78 6C 6C 69 6E 6B 65 64 5F 61 74 5F 6D 73 1B 00 00 01 8B CF E5 "
       "68 00 6B 74 68 69 73 5F 64 65 76 69 63 65 F5",
       85},
  };
  for (const auto& r : responses) expect_response<AccountCodec>(r.value, body(r.bytes), r.size);
}

TEST(AccountVectors, FullStatusWritesEveryEntryInOrder) {
  // With every field set the map has nine entries, the tag and eight fields, so its head is A9.
  // The order of the entries is part of the format checked here, since the written bytes must
  // match exactly.
  AccountStatus s{true, "a@b", AccountRole::admin, 2, "acc", 1700000000000, 60000,
                  {Member{"p1", DevicePlatform::android, 5}}};
  base::Bytes want = body(
      "A9 66 'result' 66 'status' 66 'linked' F5 65 'email' 63 'a@b' 64 'role' 65 'admin' 67 'devices' 02 "
      "6A 'account_id' 63 'acc' 6E 'server_time_ms' 1B 00 00 01 8B CF E5 68 00 6F 'verified_for_ms' 19 EA 60 "
      "67 'members' 81 A3 64 'peer' 62 'p1' 68 'platform' 67 'android' 6F 'verified_for_ms' 05");
  // The size is taken from the vector, so here the byte comparison alone decides.
  expect_response<AccountCodec>(AccountResponse{s}, want, want.size());
}

TEST(SignInVectors, RequestsOfThreeAndFourEntries) {
  // The key 'proof' occurs at two levels: in the request it holds a map, and inside that map it is
  // the tag naming the kind of proof. An absent device key is omitted, not written as null, which
  // leaves three entries.
  SignInRequest token{{SignInProof::GoogleIdToken{"tok"}}, "00ff", DevicePlatform::linux, std::nullopt};
  expect_request<SignInCodec>(token,
                              body("A3 65 'proof' A2 65 'proof' 6F 'google_id_token' 68 'id_token' 63 'tok' "
                                   "6A 'nonce_salt' 64 '00ff' 68 'platform' 65 'linux'"),
                              74);
  // Both heads are A4: the request has four entries because the device key is set, and the proof
  // has its tag and three fields.
  SignInRequest code{{SignInProof::GoogleCode{"c", "v", "u"}}, "s", DevicePlatform::windows, "k"};
  expect_request<SignInCodec>(code,
                              body("A4 65 'proof' A4 65 'proof' 6B 'google_code' 64 'code' 61 'c' "
                                   "6D 'code_verifier' 61 'v' 6C 'redirect_uri' 61 'u' 6A 'nonce_salt' 61 's' "
                                   "68 'platform' 67 'windows' 6A 'device_key' 61 'k'"),
                              107);
  expect_response<SignInCodec>(SignInResponse{SignInResponse::Error{"email_in_use"}},
                               body("A2 66 'result' 65 'error' 65 'error' 6C 'email_in_use'"), 33);
  AccountStatus unlinked;
  // These are the same 45 bytes as the unlinked status in the account vectors, so a change to how
  // a status is written has to keep both codecs in step.
  expect_response<SignInCodec>(SignInResponse{unlinked},
                               body("A5 66 'result' 66 'status' 66 'linked' F4 65 'email' F6 64 'role' F6 "
                                    "67 'devices' 00"),
                               45);
}

TEST(NoticeVectors, NoticeAndEmptyAnswer) {
  expect_request<AccountNoticeCodec>(AccountNotice::changed,
                                     body("a1 66 6e 6f 74 69 63 65 67 63 68 61 6e 67 65 64"), 16);
  expect_response<AccountNoticeCodec>(EmptyAnswer{}, body("80"), 1);
}

TEST(EnvelopeVectors, RequestAndAcknowledgements) {
  // The envelope is an array of integers, not a byte string, so its size depends on the values: 05
  // stays one byte, while 0x18 becomes 18 18 and 0xFF becomes 18 FF. Three elements take five
  // bytes.
  expect_request<EnvelopeCodec>(EnvelopeRequest{{0x05, 0x18, 0xFF}}, body("A1 68 'envelope' 83 05 18 18 18 FF"), 16);
  // An empty envelope is still written, as the empty array 80, and the entry is not dropped.
  expect_request<EnvelopeCodec>(EnvelopeRequest{}, body("A1 68 'envelope' 80"), 11);
  // The values 0 to 15 take one byte each after the array head 90, which gives the shortest
  // acknowledgement, 39 bytes.
  EnvelopeAck low{{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, true};
  expect_response<EnvelopeCodec>(
      low, body("A2 6A 'message_id' 90 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 68 'accepted' F5"), 39);
  EnvelopeAck high;
  // Each value from 0xF0 to 0xFF needs the 18 prefix, so the id takes 32 bytes instead of 16 and
  // the body grows from 39 to 55, the longest an acknowledgement gets.
  for (size_t i = 0; i < 16; ++i) high.message_id[i] = static_cast<uint8_t>(0xF0 + i);
  base::Bytes longest = body("A2 6A 'message_id' 90");
  for (size_t i = 0; i < 16; ++i) longest.insert(longest.end(), {0x18, static_cast<uint8_t>(0xF0 + i)});
  // The acknowledgement above leaves accepted at its default, which must be written as false (F4)
  // and not left out.
  longest = test::concat(longest, body("68 'accepted' F4"));
  expect_response<EnvelopeCodec>(high, longest, 55);
}

}  // namespace
}  // namespace korvane::peer_bodies
