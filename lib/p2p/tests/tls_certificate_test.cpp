// The libp2p certificate: the published vectors, our own certificates, and certificates broken in
// each way the handshake must refuse.
#include <p2p/tls.hpp>

#include "test_util.hpp"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>

namespace p2p::tls {
namespace {

using test::unhex;

// The vectors are DER certificates written as hex and split over adjacent literals, which the
// compiler joins into one string before unhex turns it into bytes. A line may end in the middle of
// a byte, so lines cannot be decoded one at a time.
const char* kVectorEd25519 =
    "308201ae30820156a0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e696f310a3008"
    "06035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a302031123010060355040a1309"
    "6c69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d030107034200040c901d423c831ca8"
    "5e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b66a651691606d8173e55bd37e381569e"
    "a37c307a3078060a2b0601040183a25a0101046a3068042408011220a77f1d92fedb59dddaea5a1c4abd1ac2fbde7d7b879ed364501809"
    "923d7c11b90440d90d2769db992d5e6195dbb08e706b6651e024fda6cfb8846694a435519941cac215a8207792e42849cccc6cd8136c6e4b"
    "de92a58c5e08cfd4206eb5fe0bf909300a06082a8648ce3d0403020346003043021f50f6b6c52711a881778718238f650c9fb48943ae6ee6"
    "d28427dc6071ae55e702203625f116a7a454db9c56986c82a25682f7248ea1cb764d322ea983ed36a31b77";
const char* kVectorEcdsa =
    "308201f63082019da0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e696f310a3008"
    "06035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a302031123010060355040a1309"
    "6c69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d030107034200040c901d423c831ca8"
    "5e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b66a651691606d8173e55bd37e381569e"
    "a381c23081bf3081bc060a2b0601040183a25a01010481ad3081aa045f0803125b3059301306072a8648ce3d020106082a8648ce3d0301"
    "0703420004bf30511f909414ebdd3242178fd290f093a551cf75c973155de0bb5a96fedf6cb5d52da7563e794b512f66e60c7f55ba8a3acf"
    "3dd72a801980d205e8a1ad29f2044730450220064ea8124774caf8f50e57f436aa62350ce652418c019df5d98a3ac666c9386a022100aa59"
    "d704a931b5f72fb9222cb6cc51f954d04a4e2e5450f8805fe8918f71eaae300a06082a8648ce3d04030203470030440220799395b0b6c1e9"
    "40a7e4484705f610ab51ed376f19ff9d7c16757cfbf61b8d4302206205c03fbb0f95205c779be86581d3e31c01871ad5d1f3435bcf375cb0"
    "e5088a";
const char* kVectorSecp256k1 =
    "308201ba3082015fa0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e696f310a3008"
    "06035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a302031123010060355040a1309"
    "6c69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d030107034200040c901d423c831ca8"
    "5e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b66a651691606d8173e55bd37e381569e"
    "a38184308181307f060a2b0601040183a25a01010471306f0425080212210206dc6968726765b820f050263ececf7f71e4955892776c0970"
    "542efd689d2382044630440220145e15a991961f0d08cd15425bb95ec93f6ffa03c5a385eedc34ecf464c7a8ab022026b3109b8a3f40ef83"
    "3169777eb2aa337cfb6282f188de0666d1bcec2a4690dd300a06082a8648ce3d0403020349003046022100e1a217eeef9ec9204b3f774a08"
    "b70849646b6a1e6b8b27f93dc00ed58545d9fe022100b00dafa549d0f03547878338c7b15e7502888f6d45db387e5ae6b5d46899cef0";
const char* kVectorInvalid =
    "308201f73082019da0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e696f310a3008"
    "06035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a302031123010060355040a1309"
    "6c69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d030107034200040c901d423c831ca8"
    "5e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b66a651691606d8173e55bd37e381569e"
    "a381c23081bf3081bc060a2b0601040183a25a01010481ad3081aa045f0803125b3059301306072a8648ce3d020106082a8648ce3d0301"
    "0703420004bf30511f909414ebdd3242178fd290f093a551cf75c973155de0bb5a96fedf6cb5d52da7563e794b512f66e60c7f55ba8a3acf"
    "3dd72a801980d205e8a1ad29f204473045022100bb6e03577b7cc7a3cd1558df0da2b117dfdcc0399bc2504ebe7de6f65cade72802206de9"
    "6e2a5be9b6202adba24ee0362e490641ac45c240db71fe955f2c5cf8df6e300a06082a8648ce3d0403020348003045022100e847f267f437"
    "17358f850355bdcabbefb2cfbf8a3c043b203a14788a092fe8db022027c1d04a2d41fd6b57a7e8b3989e470325de4406e52e084e34a3fd56"
    "eef0d0df";

// A fixed time passed to verify_certificate, as it is or with an offset, so the validity checks
// give the same result whenever the tests run.
const int64_t kNow = 1'766'000'000;  // December 2025

// Accepted vectors must yield the listed peer id, and refused ones the listed error kind. Both
// refused vectors share one kind, so the checks after the loop look into the cause text to make
// sure that each failed for its own reason.
TEST(TlsCertificate, PublishedVectors) {
  struct Case {
    const char* cert;
    const char* peer_id;  // empty: must be refused
    P2pError error;
  } cases[] = {
      {kVectorEd25519, "12D3KooWM6CgA9iBFZmcYAHA6A2qvbAxqfkmrYiRQuz3XEsk4Ksv", {}},
      {kVectorEcdsa, "QmfXbAwNjJLXfesgztEHe8HwgVDCMMpZ9Eax1HYq6hn9uE", {}},
      // GnuTLS and libsodium have no secp256k1: such a host key is refused as unsupported.
      {kVectorSecp256k1, "", P2pError::bad_certificate},
      {kVectorInvalid, "", P2pError::bad_certificate},
  };
  for (const auto& c : cases) {
    auto r = verify_certificate(unhex(c.cert), kNow);
    // An empty peer_id marks a refused case. The error column is read just for those, so its {} in
    // the accepted rows has no meaning.
    if (*c.peer_id) {
      ASSERT_TRUE(r) << c.peer_id << ": " << r.error().message();
      EXPECT_EQ(r->id.to_string(), c.peer_id);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, c.error);
    }
  }
  auto secp = verify_certificate(unhex(kVectorSecp256k1), kNow);
  EXPECT_NE(secp.error().cause.find("secp256k1"), std::string::npos) << secp.error().message();
  auto invalid = verify_certificate(unhex(kVectorInvalid), kNow);
  EXPECT_NE(invalid.error().cause.find("host key signature"), std::string::npos) << invalid.error().message();
}

// Builds certificates with gnutls directly, each with one fault.
struct CertOptions {
  // The defaults describe a certificate that must verify, the "plain" case below, so a test case
  // names just the fields it changes.
  bool libp2p_extension = true;
  bool tamper_host_signature = false;
  bool sign_other_spki = false;      // host key signs a different certificate key
  bool extra_critical = false;       // an unknown critical extension
  bool extra_noncritical = false;    // an unknown non-critical extension
  bool ed25519_cert_key = false;
  // By default the certificate is valid for an hour on either side of kNow.
  int64_t not_before = kNow - 3600;
  int64_t not_after = kNow + 3600;
};

// Builds a self-signed certificate in DER form. The host key signs a prefix followed by the
// certificate's public key, and that signature goes into an extension beside the host's public
// key, which binds the two keys together. The options break one step at a time while the outer
// signature is still made correctly, so a refusal comes from the chosen fault.
base::Bytes build_cert(const Ed25519KeyPair& host, const CertOptions& o) {
  gnutls_x509_privkey_t key, other;
  gnutls_x509_privkey_init(&key);
  gnutls_x509_privkey_init(&other);
  if (o.ed25519_cert_key)
    gnutls_x509_privkey_generate(key, GNUTLS_PK_EDDSA_ED25519, 256, 0);
  else
    gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  gnutls_x509_privkey_generate(other, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  gnutls_x509_crt_t crt;
  gnutls_x509_crt_init(&crt);
  uint8_t serial[] = {1, 2, 3};
  // Extensions exist only in version 3 certificates.
  gnutls_x509_crt_set_version(crt, 3);
  gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
  gnutls_x509_crt_set_activation_time(crt, static_cast<time_t>(o.not_before));
  gnutls_x509_crt_set_expiration_time(crt, static_cast<time_t>(o.not_after));
  // Must come before the public key is read back below, since that key is taken from crt unless
  // another one is asked for.
  gnutls_x509_crt_set_key(crt, key);
  // SPKI of the certificate key (or of another key).
  gnutls_x509_crt_t spki_src = crt;
  // A bare certificate that carries the other key, so the same export code yields the wrong SPKI.
  // It stays null unless sign_other_spki is set, and the cleanup at the end relies on that.
  gnutls_x509_crt_t tmp = nullptr;
  if (o.sign_other_spki) {
    gnutls_x509_crt_init(&tmp);
    gnutls_x509_crt_set_key(tmp, other);
    spki_src = tmp;
  }
  gnutls_pubkey_t pub;
  gnutls_pubkey_init(&pub);
  gnutls_pubkey_import_x509(pub, spki_src, 0);
  gnutls_datum_t spki{};
  gnutls_pubkey_export2(pub, GNUTLS_X509_FMT_DER, &spki);
  // The signed message is the prefix without its terminating zero, then the SPKI in DER. The
  // verifier has to rebuild the same bytes, so a different order or an extra byte would make the
  // signature fail.
  base::Bytes msg(kSignaturePrefix, kSignaturePrefix + std::strlen(kSignaturePrefix));
  msg.insert(msg.end(), spki.data, spki.data + spki.size);
  gnutls_free(spki.data);
  gnutls_pubkey_deinit(pub);
  auto sig = host.sign(msg);
  // Flips one bit after signing, so the extension keeps its form and length and just the host
  // signature check can fail.
  if (o.tamper_host_signature) sig[10] ^= 0x01;
  if (o.libp2p_extension) {
    base::Bytes ext = encode_signed_key(host.public_key().encode(), sig);
    // The last argument marks the extension as critical.
    gnutls_x509_crt_set_extension_by_oid(crt, kExtensionOid, ext.data(), ext.size(), 1);
  }
  // An ASN.1 NULL, a tag and a zero length: a well-formed value for the unknown extensions, so
  // that the critical flag is the difference between the two.
  const uint8_t null_der[] = {0x05, 0x00};
  if (o.extra_critical) gnutls_x509_crt_set_extension_by_oid(crt, "1.2.3.4.5", null_der, 2, 1);
  if (o.extra_noncritical) gnutls_x509_crt_set_extension_by_oid(crt, "1.2.3.4.6", null_der, 2, 0);
  // Signing comes last because the signature covers the key, the dates and the extensions set
  // above. Passing crt as its own issuer makes it self-signed. Ed25519 fixes its own hash, so no
  // digest is named for it, while ECDSA is given SHA-256.
  gnutls_x509_crt_sign2(crt, crt, key, o.ed25519_cert_key ? GNUTLS_DIG_UNKNOWN : GNUTLS_DIG_SHA256, 0);
  gnutls_datum_t out{};
  gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &out);
  // Copies the bytes out before the buffer that GnuTLS allocated is freed.
  base::Bytes der(out.data, out.data + out.size);
  gnutls_free(out.data);
  gnutls_x509_crt_deinit(crt);
  if (tmp) gnutls_x509_crt_deinit(tmp);
  gnutls_x509_privkey_deinit(key);
  gnutls_x509_privkey_deinit(other);
  return der;
}

// Checks make_certificate against verify_certificate: the peer id must come from the host key, and
// the validity window is probed near its start and far into its term.
TEST(TlsCertificate, OwnCertificateVerifiesWithItsPeerId) {
  auto host = Ed25519KeyPair::generate();
  ASSERT_TRUE(host);
  auto der = make_certificate(*host, kNow);
  ASSERT_TRUE(der) << der.error().message();
  auto r = verify_certificate(*der, kNow);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->id, PeerId::from_public_key(host->public_key()));
  // Valid from an hour back, for a century.
  EXPECT_TRUE(verify_certificate(*der, kNow - 3599));
  // 3700 seconds back is 100 seconds before the hour begins, while 3599 is still one second inside
  // it.
  EXPECT_FALSE(verify_certificate(*der, kNow - 3700));
  // 99 * 365 * 86400 is 3122064000, more than a 32-bit int can hold, so the ll suffix is needed to
  // do the product in 64 bits.
  EXPECT_TRUE(verify_certificate(*der, kNow + 99ll * 365 * 86400));
}

// Each refused row departs from the accepted "plain" row in a single respect. The accepted rows
// guard against a verifier that is too strict: another certificate key type or an unknown
// extension that is not critical must pass.
TEST(TlsCertificate, RefusesEachFault) {
  auto host = Ed25519KeyPair::generate();
  ASSERT_TRUE(host);
  struct Case {
    const char* name;
    CertOptions opts;
    bool ok;
  } cases[] = {
      {"plain", {}, true},
      {"Ed25519 certificate key", {.ed25519_cert_key = true}, true},
      {"unknown non-critical extension", {.extra_noncritical = true}, true},
      {"no libp2p extension", {.libp2p_extension = false}, false},
      {"host signature tampered", {.tamper_host_signature = true}, false},
      {"host key signed another certificate key", {.sign_other_spki = true}, false},
      {"unknown critical extension", {.extra_critical = true}, false},
      {"expired", {.not_before = kNow - 7200, .not_after = kNow - 1}, false},
      {"not yet valid", {.not_before = kNow + 60, .not_after = kNow + 7200}, false},
  };
  for (const auto& c : cases) {
    auto der = build_cert(*host, c.opts);
    auto r = verify_certificate(der, kNow);
    EXPECT_EQ(r.has_value(), c.ok) << c.name << (r ? "" : ": " + r.error().message());
    if (r) {
      // The id follows the host key and not the certificate's own key, so it is the same for all
      // accepted rows, although build_cert makes a new certificate key each time.
      EXPECT_EQ(r->id, PeerId::from_public_key(host->public_key())) << c.name;
    }
  }
}

TEST(TlsCertificate, RefusesBrokenCertificateSignatureAndGarbage) {
  auto host = Ed25519KeyPair::generate();
  ASSERT_TRUE(host);
  auto der = make_certificate(*host, kNow);
  ASSERT_TRUE(der);
  // The certificate's self-signature ends the DER: flip a bit in its last byte.
  base::Bytes bad_sig = *der;
  bad_sig.back() ^= 0x01;
  EXPECT_FALSE(verify_certificate(bad_sig, kNow));
  // A changed byte inside the signed part (in the host-key signature) breaks both signatures.
  base::Bytes bad_tbs = *der;
  bad_tbs[bad_tbs.size() / 2] ^= 0x40;
  EXPECT_FALSE(verify_certificate(bad_tbs, kNow));
  // The outer DER length now promises five bytes more than there are.
  base::Bytes truncated(der->begin(), der->end() - 5);
  EXPECT_FALSE(verify_certificate(truncated, kNow));
  base::Bytes trailing = *der;
  // The certificate in front is intact, so this is refused only if the verifier insists that the
  // input ends where the certificate does.
  trailing.push_back(0);
  EXPECT_FALSE(verify_certificate(trailing, kNow));
  EXPECT_FALSE(verify_certificate({}, kNow));
}

TEST(TlsCertificate, SignedKeyRoundTrip) {
  base::Bytes key(36, 0xab), sig(64, 0xcd);
  auto enc = encode_signed_key(key, sig);
  // Two octet strings in a sequence, each with a two-byte header: (2 + 36) + (2 + 64) = 104, and 2
  // more for the sequence header make 106.
  EXPECT_EQ(enc.size(), 106u);
  auto dec = decode_signed_key(enc);
  ASSERT_TRUE(dec);
  EXPECT_EQ(dec->public_key, key);
  EXPECT_EQ(dec->signature, sig);
  enc.push_back(0);
  EXPECT_FALSE(decode_signed_key(enc));
  // 200 is above 127, so DER needs the long form of the length here, which the 36-byte key does
  // not reach. The content is 203 + 66 = 269 bytes, so the sequence length takes the long form
  // too.
  base::Bytes long_key(200, 1);
  auto enc2 = encode_signed_key(long_key, sig);
  auto dec2 = decode_signed_key(enc2);
  ASSERT_TRUE(dec2);
  EXPECT_EQ(dec2->public_key, long_key);
}

}  // namespace
}  // namespace p2p::tls
