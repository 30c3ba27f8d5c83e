#include <p2p/tls.hpp>

#include "der.hpp"
#include "tls_identity.hpp"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>

#include <cstring>
#include <string>

namespace p2p::tls {

namespace {

Error tls_error(const char* what, int rc) {
  return Error(P2pError::tls_failure, std::string(what) + ": " + gnutls_strerror(rc));
}

Error bad_cert(std::string why) { return Error(P2pError::bad_certificate, std::move(why)); }

gnutls_datum_t datum(base::ByteView v) {
  return gnutls_datum_t{const_cast<uint8_t*>(v.data()), static_cast<unsigned>(v.size())};
}

struct Crt {
  gnutls_x509_crt_t c = nullptr;
  ~Crt() {
    if (c) gnutls_x509_crt_deinit(c);
  }
};
struct Pub {
  gnutls_pubkey_t p = nullptr;
  ~Pub() {
    if (p) gnutls_pubkey_deinit(p);
  }
};

// Extensions other than the libp2p one that we understand well enough to accept when critical.
bool understood_critical(const char* oid) {
  return std::strcmp(oid, kExtensionOid) == 0 || std::strcmp(oid, "2.5.29.15") == 0 ||  // key usage
         std::strcmp(oid, "2.5.29.19") == 0;                                               // basic constraints
}

struct CertParts {
  base::ByteView tbs;        // the signed part, whole element
  base::ByteView signature;  // the signature value (bit string without its unused-bits byte)
  base::ByteView spki;       // SubjectPublicKeyInfo, whole element
  bool unique_ids = false;
};

std::optional<CertParts> split_certificate(base::ByteView der) {
  size_t pos = 0;
  auto cert = detail::der_read(der, pos);
  if (!cert || cert->tag != 0x30 || pos != der.size()) return std::nullopt;
  size_t cp = 0;
  auto tbs = detail::der_read(cert->value, cp);
  auto alg = detail::der_read(cert->value, cp);
  auto sig = detail::der_read(cert->value, cp);
  if (!tbs || !alg || !sig || tbs->tag != 0x30 || sig->tag != 0x03 || cp != cert->value.size()) return std::nullopt;
  if (sig->value.empty() || sig->value[0] != 0) return std::nullopt;
  CertParts parts;
  parts.tbs = tbs->whole;
  parts.signature = sig->value.subspan(1);
  size_t tp = 0;
  auto first = detail::der_read(tbs->value, tp);
  if (!first) return std::nullopt;
  if (first->tag == 0xa0) first = detail::der_read(tbs->value, tp);  // explicit version, then serial
  if (!first || first->tag != 0x02) return std::nullopt;
  for (int i = 0; i < 4; ++i) {  // signature algorithm, issuer, validity, subject
    auto e = detail::der_read(tbs->value, tp);
    if (!e || e->tag != 0x30) return std::nullopt;
  }
  auto spki = detail::der_read(tbs->value, tp);
  if (!spki || spki->tag != 0x30) return std::nullopt;
  parts.spki = spki->whole;
  while (tp < tbs->value.size()) {
    auto e = detail::der_read(tbs->value, tp);
    if (!e) return std::nullopt;
    if (e->tag == 0x81 || e->tag == 0x82 || e->tag == 0xa1 || e->tag == 0xa2) parts.unique_ids = true;
  }
  return parts;
}

}  // namespace

base::Bytes encode_signed_key(base::ByteView key_protobuf, base::ByteView signature) {
  base::Bytes inner;
  inner.push_back(0x04);
  detail::der_append_length(inner, key_protobuf.size());
  inner.insert(inner.end(), key_protobuf.begin(), key_protobuf.end());
  inner.push_back(0x04);
  detail::der_append_length(inner, signature.size());
  inner.insert(inner.end(), signature.begin(), signature.end());
  base::Bytes out{0x30};
  detail::der_append_length(out, inner.size());
  out.insert(out.end(), inner.begin(), inner.end());
  return out;
}

Result<SignedKey> decode_signed_key(base::ByteView der) {
  size_t pos = 0;
  auto seq = detail::der_read(der, pos);
  if (!seq || seq->tag != 0x30 || pos != der.size()) return base::unexpected(bad_cert("SignedKey is not a sequence"));
  size_t sp = 0;
  auto key = detail::der_read(seq->value, sp);
  auto sig = detail::der_read(seq->value, sp);
  if (!key || !sig || key->tag != 0x04 || sig->tag != 0x04 || sp != seq->value.size())
    return base::unexpected(bad_cert("SignedKey fields"));
  return SignedKey{base::Bytes(key->value.begin(), key->value.end()), base::Bytes(sig->value.begin(), sig->value.end())};
}

Result<VerifiedPeer> verify_certificate(base::ByteView der, int64_t now_unix) {
  if (der.size() > kMaxCertificateSize) return base::unexpected(bad_cert("certificate too large"));
  auto parts = split_certificate(der);
  if (!parts) return base::unexpected(bad_cert("malformed certificate"));
  if (parts->unique_ids) return base::unexpected(bad_cert("issuer or subject unique id present"));

  Crt crt;
  if (int rc = gnutls_x509_crt_init(&crt.c); rc < 0) return base::unexpected(tls_error("crt_init", rc));
  gnutls_datum_t d = datum(der);
  if (int rc = gnutls_x509_crt_import(crt.c, &d, GNUTLS_X509_FMT_DER); rc < 0)
    return base::unexpected(bad_cert(std::string("does not parse: ") + gnutls_strerror(rc)));

  time_t not_before = gnutls_x509_crt_get_activation_time(crt.c);
  time_t not_after = gnutls_x509_crt_get_expiration_time(crt.c);
  if (not_before == static_cast<time_t>(-1) || not_after == static_cast<time_t>(-1))
    return base::unexpected(bad_cert("validity times unreadable"));
  if (now_unix < not_before) return base::unexpected(bad_cert("not yet valid"));
  if (now_unix > not_after) return base::unexpected(bad_cert("expired"));

  // Extensions: the libp2p one must be present; unknown critical ones are refused.
  std::optional<base::Bytes> ext;
  for (unsigned i = 0;; ++i) {
    char oid[128];
    size_t oid_size = sizeof oid;
    unsigned critical = 0;
    int rc = gnutls_x509_crt_get_extension_info(crt.c, i, oid, &oid_size, &critical);
    if (rc == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
    if (rc < 0) return base::unexpected(bad_cert(std::string("extension: ") + gnutls_strerror(rc)));
    if (critical && !understood_critical(oid)) return base::unexpected(bad_cert(std::string("unknown critical extension ") + oid));
    if (std::strcmp(oid, kExtensionOid) == 0) {
      if (ext) return base::unexpected(bad_cert("libp2p extension repeated"));
      gnutls_datum_t data{};
      if (int r = gnutls_x509_crt_get_extension_data2(crt.c, i, &data); r < 0)
        return base::unexpected(bad_cert(std::string("extension data: ") + gnutls_strerror(r)));
      ext = base::Bytes(data.data, data.data + data.size);
      gnutls_free(data.data);
    }
  }
  if (!ext) return base::unexpected(bad_cert("libp2p extension missing"));

  // Self-signature over the signed part, with the certificate's own key.
  Pub pub;
  if (int rc = gnutls_pubkey_init(&pub.p); rc < 0) return base::unexpected(tls_error("pubkey_init", rc));
  if (int rc = gnutls_pubkey_import_x509(pub.p, crt.c, 0); rc < 0)
    return base::unexpected(bad_cert(std::string("certificate key: ") + gnutls_strerror(rc)));
  int algo = gnutls_x509_crt_get_signature_algorithm(crt.c);
  if (algo < 0 || algo == GNUTLS_SIGN_UNKNOWN) return base::unexpected(bad_cert("unknown signature algorithm"));
  gnutls_datum_t tbs = datum(parts->tbs);
  gnutls_datum_t sig = datum(parts->signature);
  if (gnutls_pubkey_verify_data2(pub.p, static_cast<gnutls_sign_algorithm_t>(algo), 0, &tbs, &sig) < 0)
    return base::unexpected(bad_cert("self-signature does not verify"));

  // The host key and its signature over the certificate key.
  auto signed_key = BASE_TRY(decode_signed_key(*ext));
  auto key = PublicKey::decode(signed_key.public_key);
  if (!key) return base::unexpected(bad_cert("host key: " + key.error().message()));
  base::Bytes message(kSignaturePrefix, kSignaturePrefix + std::strlen(kSignaturePrefix));
  message.insert(message.end(), parts->spki.begin(), parts->spki.end());
  if (auto v = key->verify(message, signed_key.signature); !v)
    return base::unexpected(bad_cert("host key signature: " + v.error().message()));
  PeerId id = PeerId::from_public_key(*key);
  return VerifiedPeer{std::move(*key), std::move(id)};
}

Result<std::unique_ptr<TlsIdentity>> TlsIdentity::create(const Ed25519KeyPair& host, int64_t now_unix) {
  std::unique_ptr<TlsIdentity> id(new TlsIdentity());
  int rc = gnutls_x509_privkey_init(&id->key_);
  if (rc < 0) return base::unexpected(tls_error("privkey_init", rc));
  rc = gnutls_x509_privkey_generate(id->key_, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  if (rc < 0) return base::unexpected(tls_error("privkey_generate", rc));
  rc = gnutls_x509_crt_init(&id->crt_);
  if (rc < 0) return base::unexpected(tls_error("crt_init", rc));
  gnutls_x509_crt_t crt = id->crt_;
  uint8_t serial[8];
  if ((rc = gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial)) < 0) return base::unexpected(tls_error("rnd", rc));
  serial[0] &= 0x7f;
  serial[0] |= 0x01;
  if ((rc = gnutls_x509_crt_set_version(crt, 3)) < 0 || (rc = gnutls_x509_crt_set_serial(crt, serial, sizeof serial)) < 0 ||
      (rc = gnutls_x509_crt_set_activation_time(crt, static_cast<time_t>(now_unix - 3600))) < 0 ||
      (rc = gnutls_x509_crt_set_expiration_time(crt, static_cast<time_t>(now_unix + 100ll * 365 * 86400))) < 0 ||
      (rc = gnutls_x509_crt_set_key(crt, id->key_)) < 0)
    return base::unexpected(tls_error("certificate fields", rc));

  Pub pub;
  gnutls_datum_t spki{};
  if ((rc = gnutls_pubkey_init(&pub.p)) < 0 || (rc = gnutls_pubkey_import_x509(pub.p, crt, 0)) < 0 ||
      (rc = gnutls_pubkey_export2(pub.p, GNUTLS_X509_FMT_DER, &spki)) < 0)
    return base::unexpected(tls_error("certificate key", rc));
  base::Bytes message(kSignaturePrefix, kSignaturePrefix + std::strlen(kSignaturePrefix));
  message.insert(message.end(), spki.data, spki.data + spki.size);
  gnutls_free(spki.data);
  auto signature = host.sign(message);
  base::Bytes ext = encode_signed_key(host.public_key().encode(), signature);
  if ((rc = gnutls_x509_crt_set_extension_by_oid(crt, kExtensionOid, ext.data(), ext.size(), 1)) < 0)
    return base::unexpected(tls_error("libp2p extension", rc));
  if ((rc = gnutls_x509_crt_sign2(crt, crt, id->key_, GNUTLS_DIG_SHA256, 0)) < 0)
    return base::unexpected(tls_error("sign", rc));
  gnutls_datum_t out{};
  if ((rc = gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &out)) < 0) return base::unexpected(tls_error("export", rc));
  id->der_.assign(out.data, out.data + out.size);
  gnutls_free(out.data);

  if ((rc = gnutls_certificate_allocate_credentials(&id->cred_)) < 0) return base::unexpected(tls_error("credentials", rc));
  if ((rc = gnutls_certificate_set_x509_key(id->cred_, &id->crt_, 1, id->key_)) < 0)
    return base::unexpected(tls_error("set key", rc));
  return id;
}

TlsIdentity::~TlsIdentity() {
  if (cred_) gnutls_certificate_free_credentials(cred_);
  if (crt_) gnutls_x509_crt_deinit(crt_);
  if (key_) gnutls_x509_privkey_deinit(key_);
}

Result<base::Bytes> make_certificate(const Ed25519KeyPair& host, int64_t now_unix) {
  auto id = BASE_TRY(TlsIdentity::create(host, now_unix));
  return id->der();
}

}  // namespace p2p::tls
