// What the account readers accept and refuse, with the messages of their refusals, and the
// administration family round trip.
#include <korvane/peer_bodies/account.hpp>

#include "support.hpp"

namespace korvane::peer_bodies {
namespace {

using test::body;
using test::failure;

// "result": "status" and the given entries, in a map of the given count.
base::Bytes status_body(int entries, const std::string& rest) {
  // A CBOR map of up to 23 entries has its count in the head byte, 0xA0 + count. The count
  // includes the "result" entry added here: two further entries make 3 and the head A3. In the
  // text given to body(), bare pairs are hex bytes and quoted parts stand for their characters.
  return body(base::hex_encode(std::vector<uint8_t>{static_cast<uint8_t>(0xA0 + entries)}) + " 66 'result' 66 'status' " + rest);
}

TEST(AccountResponseReader, StatusEntries) {
  auto minimal = AccountCodec::read_response(status_body(3, "66 'linked' F5 67 'devices' 03"));
  ASSERT_TRUE(minimal) << minimal.error().message();
  AccountStatus want;
  want.linked = true;
  want.devices = 3;
  // Comparing the whole struct also pins what the entries left out read as: the defaults of
  // AccountStatus.
  EXPECT_EQ(std::get<AccountStatus>(minimal->value), want);

  // "result" after the entries, role as a single-entry map, null e-mail, the largest u32.
  auto late = AccountCodec::read_response(
      body("A5 66 'linked' F4 65 'email' F6 64 'role' A1 65 'admin' A0 67 'devices' 1A FF FF FF FF 66 'result' 66 'status'"));
  ASSERT_TRUE(late) << late.error().message();
  const auto& s = std::get<AccountStatus>(late->value);
  EXPECT_EQ(s.role, AccountRole::admin);
  EXPECT_EQ(s.email, std::nullopt);
  EXPECT_EQ(s.devices, UINT32_MAX);

  // Each row breaks one rule, and `count` again includes "result". With both required entries
  // absent, `linked` is the one reported. 1B 00 00 00 01 00 00 00 00 is 4294967296, one more than
  // a u32 holds, and 20 is CBOR for -1. A null is accepted for "email" but not for
  // "server_time_ms" or "members", which have to be left out instead. A role written as a map
  // needs exactly one entry with the empty map A0 as its value, so F6 is refused there.
  struct Refusal {
    std::string entries;
    int count;
    const char* message;
  } refusals[] = {
      {"66 'linked' F5", 2, "missing field `devices`"},
      {"65 'email' F6", 2, "missing field `linked`"},
      {"66 'linked' F5 67 'devices' 1B 00 00 00 01 00 00 00 00", 3, "invalid value: integer `4294967296`, expected u32"},
      {"66 'linked' F5 67 'devices' 20", 3, "invalid value: integer `-1`, expected u32"},
      {"66 'linked' 01 67 'devices' 00", 3, "invalid type: integer `1`, expected a boolean"},
      {"66 'linked' F5 67 'devices' 00 6E 'server_time_ms' F6", 4, "invalid type: null, expected u64"},
      {"66 'linked' F5 67 'devices' 00 67 'members' F6", 4, "invalid type: null, expected a sequence"},
      {"66 'linked' F5 67 'devices' 00 67 'members' 81 01", 4, "invalid type: integer `1`, expected struct Member"},
      {"66 'linked' F5 67 'devices' 00 64 'role' A1 65 'admin' F6", 4, "invalid type: null, expected unit"},
      {"66 'linked' F5 67 'devices' 00 64 'role' A0", 4, "invalid value: map, expected map with a single key"},
      {"66 'linked' F5 67 'devices' 00 64 'role' 02", 4, "invalid type: integer `2`, expected string or map"},
      {"66 'linked' F5 67 'devices' 00 64 'role' 64 'king'", 4,
       "unknown variant `king`, expected one of `user`, `support`, `admin`"},
      {"66 'linked' F5 66 'linked' F5 67 'devices' 00", 4, "duplicate field `linked`"},
      {"66 'linked' F5 67 'devices' 00 65 'email' 41 FF", 4, "invalid value: byte array, expected a string"},
      {"66 'linked' F5 67 'devices' 00 00 00", 4, "invalid type: integer `0`, expected field identifier"},
  };
  for (const auto& r : refusals) {
    auto got = AccountCodec::read_response(status_body(r.count, r.entries));
    // The whole message is compared, so a change in wording or in the order of the listed variants
    // fails here too.
    EXPECT_EQ(failure(got).cause, r.message) << r.entries;
  }
}

TEST(AccountResponseReader, TagsListsAndErrorCodes) {
  // The first row is a map of three entries: "result", "x" with an array, and the integer key 0
  // with null. "done" skips the last two, although an integer key is refused in a status body.
  // "devices" and "error" each occur twice in a row as the value of "result" and then as the key
  // holding the content. The final row has the right strings in an array, which is refused because
  // only a map can carry the tag.
  struct Case {
    const char* bytes;
    const char* message;  // empty when the body reads
  } cases[] = {
      {"A3 66 'result' 64 'done' 61 'x' 82 01 02 00 F6", ""},  // extra entries of any kind
      {"A2 66 'result' 65 'error' 65 'error' 69 'suspended'", ""},
      {"A2 66 'result' 65 'error' 65 'error' 64 'gone'",
       "unknown variant `gone`, expected one of `suspended`, `forbidden`, `not_signed_in`, `not_found`, "
       "`rate_limited`, `unavailable`, `removed`"},
      {"A1 65 'error' 69 'suspended'", "missing field `result`"},
      {"A2 66 'result' 64 'done' 66 'result' 64 'done'", "duplicate field `result`"},
      {"A1 66 'result' 64 'nope'",
       "unknown variant `nope`, expected one of `status`, `devices`, `accounts`, `audit`, `versions`, `done`, `error`"},
      {"A1 66 'result' 67 'devices'", "missing field `devices`"},
      {"A2 66 'result' 67 'devices' 67 'devices' 81 A3 64 'peer' 61 'p' 68 'platform' 65 'linux' "
       "6C 'linked_at_ms' 00",
       "missing field `this_device`"},
      {"A2 66 'result' 68 'accounts' 68 'accounts' 81 A5 65 'email' 61 'e' 64 'role' 64 'user' "
       "69 'suspended' 00 67 'devices' 00 6D 'created_at_ms' 00",
       "invalid type: integer `0`, expected a boolean"},
      {"A2 66 'result' 65 'audit' 67 'entries' 81 61 'x'", "invalid type: string \"x\", expected struct AuditEntry"},
      {"82 66 'result' 64 'done'", "invalid type: sequence, expected internally tagged enum AccountResponse"},
  };
  for (const auto& c : cases) {
    auto r = AccountCodec::read_response(body(c.bytes));
    if (*c.message == 0) {
      EXPECT_TRUE(r) << c.bytes << ": " << r.error().message();
    } else {
      EXPECT_EQ(failure(r).cause, c.message) << c.bytes;
    }
  }
  // The table shows only that this body reads; here the code it reads as is checked.
  EXPECT_EQ(std::get<AccountResponse::Error>(AccountCodec::read_response(body("A2 66 'result' 65 'error' 65 'error' 69 'suspended'"))->value).code,
            AccountErrorCode::suspended);
}

// Two ways of writing an absent value are kept apart: "email" and "role" are written as null, the
// other four keys are not written at all. The reader depends on this, since it refuses a null
// "server_time_ms" or "members".
TEST(AccountResponseWriter, StatusLeavesOutWhatIsNotGiven) {
  AccountStatus s;
  s.linked = true;
  auto bytes = AccountCodec::write_response({s});
  // CBOR text is stored as its plain characters, so a key can be looked for directly in the
  // encoded bytes.
  std::string text(bytes.begin(), bytes.end());
  for (const char* absent : {"members", "server_time_ms", "account_id", "verified_for_ms"})
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  // 0xF6 is CBOR's null, found directly behind the key it belongs to.
  EXPECT_NE(text.find("email\xf6"), std::string::npos);
  EXPECT_NE(text.find("role\xf6"), std::string::npos);
}

TEST(AccountRequestReader, OpsAndTheAdministrationFamily) {
  // An administration request is one flat map: "op" is "admin", a key "admin" names the operation,
  // and the operation's fields lie beside them. That is why 'admin' appears twice in a row below.
  // F9 3C 00 is the half-precision float 1.0, refused even though its value is whole. 43 'bad' is
  // a byte string, and the complaint is about the name and not the type, so names may come in that
  // form.
  struct Case {
    const char* bytes;
    const char* message;
  } cases[] = {
      {"A2 62 'op' 66 'status' 61 'x' 01", ""},
      {"A1 64 'peer' 61 'p'", "missing field `op`"},
      {"A1 62 'op' 6D 'remove_device'", "missing field `peer`"},
      {"A1 62 'op' 63 'bad'",
       "unknown variant `bad`, expected one of `sign_out`, `status`, `list_devices`, `remove_device`, `admin`, "
       "`report_version`"},
      {"A1 62 'op' 65 'admin'", "missing field `admin`"},
      {"A3 62 'op' 65 'admin' 65 'admin' 67 'suspend' 65 'admin' 67 'suspend'", "duplicate field `admin`"},
      {"A2 62 'op' 65 'admin' 65 'admin' 68 'set_role'", "missing field `email`"},
      {"A3 62 'op' 65 'admin' 65 'admin' 68 'set_role' 65 'email' 61 'e'", "missing field `role`"},
      {"A4 62 'op' 65 'admin' 65 'admin' 6D 'list_accounts' 66 'offset' 00 65 'limit' 1B 00 00 00 01 00 00 00 00",
       "invalid value: integer `4294967296`, expected u32"},
      {"A4 62 'op' 65 'admin' 65 'admin' 6D 'list_accounts' 66 'offset' 00 65 'limit' 20",
       "invalid value: integer `-1`, expected u32"},
      {"A4 62 'op' 65 'admin' 65 'admin' 6D 'list_accounts' 66 'offset' 00 65 'limit' F9 3C 00",
       "invalid type: floating point, expected u32"},
      {"A2 62 'op' 65 'admin' 65 'admin' 01", "invalid type: integer `1`, expected variant identifier"},
      {"A2 62 'op' 65 'admin' 65 'admin' 43 'bad'",
       "unknown variant `bad`, expected one of `list_accounts`, `set_role`, `suspend`, `resume`, `delete_account`, "
       "`read_audit`, `expire_device`, `forget_removal`, `versions`"},
  };
  for (const auto& c : cases) {
    auto r = AccountCodec::read_request(body(c.bytes));
    if (*c.message == 0) {
      EXPECT_TRUE(r) << c.bytes << ": " << r.error().message();
    } else {
      EXPECT_EQ(failure(r).cause, c.message) << c.bytes;
    }
  }
  // "admin" after the fields, a byte-string name, and extra keys of other variants.
  auto late = AccountCodec::read_request(
      body("A5 65 'email' 61 'e' 64 'role' 64 'user' 65 'limit' 01 62 'op' 65 'admin' 65 'admin' 47 'suspend'"));
  // "email" arrives before the reader can know the operation, so fields must be kept until "op"
  // and "admin" have been seen. "role" and "limit" belong to other operations and are ignored by
  // suspend.
  ASSERT_TRUE(late) << late.error().message();
  EXPECT_EQ(std::get<AdminRequest>(late->value), (AdminRequest{AdminRequest::Suspend{"e"}}));
  auto largest = AccountCodec::read_request(
      body("A4 62 'op' 65 'admin' 65 'admin' 6D 'list_accounts' 66 'offset' 00 65 'limit' 1A FF FF FF FF"));
  ASSERT_TRUE(largest);
  // The largest value that fits; the table above refuses the next one, 4294967296.
  EXPECT_EQ(std::get<AdminRequest::ListAccounts>(std::get<AdminRequest>(largest->value).value).limit, UINT32_MAX);
}

TEST(AccountCodecRoundTrip, EveryVariantReadsBackAsWritten) {
  // The numbers go through the different sizes of CBOR integer: 1 fits in the head byte, 24 is the
  // first to need a byte of its own, 500 takes two and 70000 four.
  std::vector<AccountRequest> requests = {
      {AdminRequest{AdminRequest::ListAccounts{1, 24}}}, {AdminRequest{AdminRequest::SetRole{"e", AccountRole::admin}}},
      {AdminRequest{AdminRequest::Suspend{"e"}}},        {AdminRequest{AdminRequest::Resume{"e"}}},
      {AdminRequest{AdminRequest::DeleteAccount{"e"}}},  {AdminRequest{AdminRequest::ReadAudit{500}}},
      {AdminRequest{AdminRequest::ExpireDevice{"p"}}},   {AdminRequest{AdminRequest::ForgetRemoval{"p"}}},
      {AdminRequest{AdminRequest::Versions{70000}}},     {AccountRequest::SignOut{}},
  };
  for (const auto& r : requests) {
    auto back = AccountCodec::read_request(AccountCodec::write_request(r));
    ASSERT_TRUE(back) << back.error().message();
    // On a mismatch the index printed is the position of the alternative in the request's variant,
    // which is enough to find the row.
    EXPECT_TRUE(*back == r) << r.value.index();
  }
  // The audit list mixes a present-day entry with one of time 1 and empty strings, so empty text
  // has to survive the trip as well as long integers.
  std::vector<AccountResponse> responses = {
      {AccountResponse::Accounts{{AccountEntry{"e", AccountRole::support, true, 3, 1700000000000}}}},
      {AccountResponse::Audit{{AuditEntry{1700000000000, "a", "b", "c"}, AuditEntry{1, "", "", ""}}}},
      {AccountResponse::Versions{{VersionCount{DevicePlatform::windows, "1.0", 9}}}},
      {AccountResponse::Error{AccountErrorCode::removed}},
  };
  for (const auto& r : responses) {
    auto back = AccountCodec::read_response(AccountCodec::write_response(r));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_TRUE(*back == r) << r.value.index();
  }
  // A present-day time takes the eight-byte head.
  auto audit = AccountCodec::write_response({AccountResponse::Audit{{AuditEntry{1700000000000, "a", "b", "c"}}}});
  // 1700000000000 is 0x18bcfe56800, too large for four bytes, so it follows the head 1b as eight
  // bytes with leading zeros.
  EXPECT_NE(base::hex_encode(audit).find("1b0000018bcfe56800"), std::string::npos);
}

}  // namespace
}  // namespace korvane::peer_bodies
