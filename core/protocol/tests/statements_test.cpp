/*
 * Pins the exact bytes of the statements that are signed for coding and unlock, and checks that
 * ECDSA signatures made by the openssl command line verify over them. The device ids come from
 * fixed seeds, and expected layouts are put together by hand from label, length-prefixed ids and
 * trailing fields, so a change in order or width fails. The remaining tests compare digests with
 * golden values and tabulate which redirect URIs and path switch names are accepted.
 */
#include <korvane/protocol/lib.hpp>
#include <korvane/protocol/sign_in.hpp>
#include <korvane/protocol/statements.hpp>

#include "support.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

using base::Bytes;
using test::hex;

// The identity is derived from a fixed seed byte, so every call returns the same id and the calls
// can be repeated freely within one statement.
protocol::DeviceId computer() { return test::make_identity(20).id; }
protocol::DeviceId phone() { return test::make_identity(21).id; }

std::string text_of(const protocol::DeviceId& id) { return protocol::device_id_text(id); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Copies the characters without a terminating zero byte, as the labels appear in the statements.
Bytes b(std::string_view s) { return Bytes(s.begin(), s.end()); }

// An ECDSA P-256 key pair made by the openssl command line, standing in for the phone.
struct OpensslSigner {
  // temp_path already creates the file, and openssl overwrites it. The private key has to stay on
  // disk for the life of the object because each sign call reads it again; the destructor removes
  // it.
  std::string key = test::temp_path("p256");
  Bytes spki;
  OpensslSigner() {
    std::string pub = test::temp_path("pub");
    std::string cmd = "openssl ecparam -name prime256v1 -genkey -noout -out " + key +
                      " 2>/dev/null && openssl pkey -in " + key + " -pubout -outform DER -out " + pub + " 2>/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    spki = test::read_file(pub);
    std::remove(pub.c_str());
  }
  ~OpensslSigner() { std::remove(key.c_str()); }
  // Takes the whole message, not a digest, since openssl applies SHA-256 itself. The result is a
  // DER-encoded signature whose length varies from call to call.
  Bytes sign(const Bytes& message) const {
    std::string in = test::temp_path("msg"), out = test::temp_path("sig");
    test::write_file(in, message);
    std::string cmd = "openssl dgst -sha256 -sign " + key + " -out " + out + " " + in + " 2>/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    Bytes sig = test::read_file(out);
    std::remove(in.c_str());
    std::remove(out.c_str());
    return sig;
  }
};

TEST(SignedStatements, LayoutsByteForByte) {
  // 91 bytes is the length of a P-256 public key in the DER form that OpensslSigner produces; the
  // content is only filler here.
  Bytes key(91, 0x5c);
  // The label comes first without a length. Each id text follows a two-byte big-endian length,
  // 0x0043 = 67. With a 23-character label that makes 23 + 2 + 67 + 2 + 67 = 161 bytes, and the
  // 91-byte key brings an enrolment to 252.
  auto prefix = [&](std::string_view label, const protocol::DeviceId& first, const protocol::DeviceId& second) {
    return concat({b(label), hex("0043"), b(text_of(first)), hex("0043"), b(text_of(second))});
  };
  Bytes enrol = coding_wire::signing_payload(computer(), phone(), key);
  EXPECT_EQ(enrol.size(), 252u);
  EXPECT_EQ(enrol, concat({prefix("korvane/coding-enrol/v1", computer(), phone()), key}));
  EXPECT_EQ(coding_wire::signed_bytes("korvane/coding-enrol/v1", computer(), phone()),
            prefix("korvane/coding-enrol/v1", computer(), phone()));

  Bytes unlock_enrol = unlock::enrol_signing_payload(computer(), phone(), key);
  EXPECT_EQ(unlock_enrol.size(), 252u);
  EXPECT_EQ(unlock_enrol, concat({prefix("korvane/unlock-enrol/v1", computer(), phone()), key}));

  auto nonce = test::filled<32>(0xa0);
  Bytes approve = unlock::approve_signing_payload(computer(), phone(), nonce, 1700000000000);
  // The label is 17 characters here, so the prefix is 155 bytes; the 32-byte nonce and the 8-byte
  // time make 195. The time is in milliseconds, big-endian.
  EXPECT_EQ(approve.size(), 195u);
  EXPECT_EQ(approve, concat({prefix("korvane/unlock/v1", computer(), phone()), Bytes(nonce.begin(), nonce.end()),
                             hex("0000018bcfe56800")}));
  EXPECT_EQ(unlock::signing_payload("korvane/unlock/v1", computer(), phone()).size(), 155u);

  auto digest = test::filled<32>(0x10);
  // Covers an empty, a one-byte and a 64-byte session id. The id varies in length and therefore
  // has a two-byte length of its own; the fixed part is 161 + 2 + 32 + 32 + 8 = 235.
  for (size_t n : {0u, 1u, 64u}) {
    Bytes sid(n, '7');
    // Eight different bytes in the number make a wrong byte order visible.
    Bytes lease = coding_wire::lease_signing_payload(computer(), phone(), sid, digest, nonce, 0x0102030405060708);
    EXPECT_EQ(lease.size(), 235 + n);
    EXPECT_EQ(lease, concat({prefix("korvane/coding-lease/v1", computer(), phone()),
                             Bytes{static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)}, sid,
                             Bytes(digest.begin(), digest.end()), Bytes(nonce.begin(), nonce.end()),
                             hex("0102030405060708")}));
  }
  // Swapping the roles, or another stream key, changes the statement.
  EXPECT_NE(coding_wire::signing_payload(phone(), computer(), key), enrol);
  EXPECT_NE(coding_wire::lease_signing_payload(computer(), phone(), b("s"), test::filled<32>(0x11), nonce, 5),
            coding_wire::lease_signing_payload(computer(), phone(), b("s"), digest, nonce, 5));
}

TEST(SignedStatements, OpensslSignaturesVerify) {
  OpensslSigner phone_key;
  ASSERT_EQ(phone_key.spki.size(), 91u);
  auto nonce = test::filled<32>(0x33);
  // `swapped` is the same statement with the computer and phone roles exchanged. A signature over
  // `statement` must not verify for it.
  struct Case {
    const char* what;
    Bytes statement;
    Bytes swapped;
  } cases[] = {
      {"coding enrolment", coding_wire::signing_payload(computer(), phone(), phone_key.spki),
       coding_wire::signing_payload(phone(), computer(), phone_key.spki)},
      {"coding lease",
       coding_wire::lease_signing_payload(computer(), phone(), b("a1-b2"), crypto::sha256(Bytes(32, 9)), nonce, 1700000000000),
       coding_wire::lease_signing_payload(phone(), computer(), b("a1-b2"), crypto::sha256(Bytes(32, 9)), nonce, 1700000000000)},
      {"unlock enrolment", unlock::enrol_signing_payload(computer(), phone(), phone_key.spki),
       unlock::enrol_signing_payload(phone(), computer(), phone_key.spki)},
      {"unlock approval", unlock::approve_signing_payload(computer(), phone(), nonce, 1700000030000),
       unlock::approve_signing_payload(phone(), computer(), nonce, 1700000030000)},
  };
  for (const auto& c : cases) {
    Bytes sig = phone_key.sign(c.statement);
    // A DER signature is a 2-byte header and two integers, each with a 2-byte header and 1 to 33
    // content bytes: 2 + 2 * 3 = 8 at least, 2 + 2 * 35 = 72 at most.
    ASSERT_GE(sig.size(), 8u) << c.what;
    ASSERT_LE(sig.size(), 72u) << c.what;
    EXPECT_TRUE(crypto::ecdsa_p256_verify(phone_key.spki, c.statement, sig).has_value()) << c.what;
    Bytes flipped = c.statement;
    // One changed bit must be enough to fail. The middle byte lies inside the second device id in
    // all four statements, for example index 126 of 252 in an enrolment, where that id covers 94
    // to 160.
    flipped[flipped.size() / 2] ^= 1;
    EXPECT_FALSE(crypto::ecdsa_p256_verify(phone_key.spki, flipped, sig).has_value()) << c.what;
    EXPECT_FALSE(crypto::ecdsa_p256_verify(phone_key.spki, c.swapped, sig).has_value()) << c.what;
  }
}

// The id is the first eight digest bytes read as a little-endian number, so 31 comes out as the
// lowest byte and c9 as the highest.
TEST(SignedStatements, NearbyAdvertId) {
  // sha256sum over the label, a zero byte and 32 zero bytes begins 31 43 3d 24 03 4f fb c9.
  EXPECT_EQ(unlock::nearby_advert_id({}), 0xc9fb4f03243d4331ull);
  EXPECT_NE(unlock::nearby_advert_id(test::filled<32>(1)), unlock::nearby_advert_id({}));
}

TEST(SignIn, Digests) {
  // Golden values from sha256sum and Python's hashlib.
  EXPECT_EQ(sign_in::device_key_digest({}), "2e657e02472818b0092c159f1ffb390032f5f6fa210bbc46b03acf63e9f7cffa");
  EXPECT_EQ(sign_in::device_key_digest(test::filled<32>(0)),
            "1164423c5085e21967293abe0b1b9fe39941b0a544ddc8b4e623c70f4fdb1801");
  // Every byte value once, then 44 zeros, so neither zero bytes nor bytes above 0x7f may cut the
  // input short or alter it.
  Bytes data(300, 0);
  for (size_t i = 0; i < 256; ++i) data[i] = static_cast<uint8_t>(i);
  std::string nonce = sign_in::nonce_digest(data, test::filled<16>(0));
  EXPECT_EQ(nonce, "dhFqDtAQU9huKkMLYm8I8lZp5TaLkrU1yAQ-jZYD5qw");
  // A 32-byte digest in unpadded base64 takes 43 characters: 256 bits in groups of six, rounded
  // up. This holds for empty input as well.
  EXPECT_EQ(sign_in::nonce_digest({}, {}).size(), 43u);
  EXPECT_EQ(sign_in::hex_16(test::filled<16>(0)), "000102030405060708090a0b0c0d0e0f");
}

// Scheme and host must match exactly, the port must lie in 1024 to 65535, and a single slash must
// end the URI. The port text is limited to five characters, counting leading zeros and one
// optional plus sign: "01024" and "+8080" pass, while "001024" and "+65535" are six characters and
// fail.
TEST(SignIn, LoopbackRedirectTable) {
  struct Case {
    const char* uri;
    bool ok;
  } cases[] = {
      {"http://127.0.0.1:1024/", true},
      {"http://127.0.0.1:65535/", true},
      {"http://127.0.0.1:01024/", true},
      {"http://127.0.0.1:8080/", true},
      {"http://127.0.0.1:1023/", false},
      {"http://127.0.0.1:65536/", false},
      {"http://127.0.0.1:80/", false},
      {"http://127.0.0.1:/", false},
      {"http://127.0.0.1:001024/", false},
      {"http://127.0.0.1:8080", false},
      {"http://127.0.0.1:8080/cb", false},
      {"http://127.0.0.1:8080/?x=1", false},
      {"http://localhost:8080/", false},
      {"https://127.0.0.1:8080/", false},
      {"HTTP://127.0.0.1:8080/", false},
      {"http://127.0.0.1:+8080/", true},
      {"http://127.0.0.1:+1024/", true},
      {"http://127.0.0.1:+1023/", false},
      {"http://127.0.0.1:+65535/", false},
      {"http://127.0.0.1:+/", false},
      {"http://127.0.0.1:++808/", false},
      {"http://127.0.0.1:-8080/", false},
      {"http://127.0.0.1: 8080/", false},
      {"http://127.0.0.1/", false},
      {"http://[::1]:8080/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sign_in::is_loopback_redirect_uri(c.uri), c.ok) << c.uri;
}

TEST(PathSwitches, NamesAndLookup) {
  // The position in this array is the switch's number, so the order matters as much as the
  // spelling.
  const char* names[] = {"lan_candidates", "hole_punching", "circle_removal", "session_resume",
                         "unlock_proximity", "key_refresh", "lazy_images", "coding_sessions_relay"};
  for (uint8_t i = 0; i < 8; ++i) {
    EXPECT_EQ(protocol::feature_from_name(names[i]), i);
    EXPECT_EQ(protocol::path_switch_name(static_cast<protocol::PathSwitch>(i)), names[i]);
  }
  // Near misses in case, trailing space and length, plus the empty string, show that only an exact
  // match counts. The answer for an unknown name is 8, one past the last switch.
  for (const char* other : {"Key_refresh", "key_refresh ", "", "key_refres", "coding_sessions_relayx"})
    EXPECT_EQ(protocol::feature_from_name(other), 8) << other;
}

}  // namespace
}  // namespace korvane
