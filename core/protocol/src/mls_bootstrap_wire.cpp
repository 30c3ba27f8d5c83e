/*
 * Encodes, decodes and checks two protobuf-style messages: a credential that ties a device id to
 * its keys, and a binding that carries an encoded credential next to a key package. Decoding goes
 * from a size limit to a parse into non-owning views, then to fixed-size fields, rule checks and a
 * re-encoding that must equal the input byte for byte. The checks nest, because validating a
 * binding decodes the credential inside it. Signatures are carried as bytes, and the payload to be
 * signed is built from the same field writer as the message.
 */
#include <korvane/protocol/mls_bootstrap_wire.hpp>

#include <crypto/crypto.hpp>

#include "common.hpp"

namespace korvane::mls_bootstrap_wire {
namespace {

using base::unexpected;
using E = MlsBootstrapError;

// Holds views only, so it must not outlive the parsed input or, when encoding, the strings and
// arrays it was built from.
struct WireCredential {
  std::optional<uint32_t> version;
  std::string_view device_id;
  ByteView identity_key, signature_key;
};

template <class S>
void write_credential(S& s, const WireCredential& c) {
  pb::varint_field(s, 1, c.version.value_or(0));
  pb::len_field_nz(s, 2, c.device_id);
  pb::len_field_nz(s, 3, c.identity_key);
  pb::len_field_nz(s, 4, c.signature_key);
}

struct WireBinding {
  std::optional<uint32_t> binding_version, ciphersuite;
  ByteView credential, signature_key, key_package, key_package_hash;
  std::optional<uint64_t> issued, expires;
  std::optional<pb::WireVersion> protocol_min, protocol_max;
  ByteView signature;
};

// The sink is a template parameter so that counting and writing share one field list. Changing the
// order or a helper changes the canonical form that decode_binding compares against.
template <class S>
void write_binding(S& s, const MlsBootstrapBinding& b, bool with_signature) {
  pb::varint_field(s, 1, b.binding_version);
  pb::varint_field(s, 2, b.ciphersuite);
  pb::len_field_nz(s, 3, ByteView(b.credential));
  pb::len_field(s, 4, ByteView(b.mls_signature_public_key));
  pb::len_field_nz(s, 5, ByteView(b.key_package));
  pb::len_field(s, 6, ByteView(b.key_package_hash));
  pb::varint_field(s, 7, b.issued_at_ms);
  pb::varint_field(s, 8, b.expires_at_ms);
  pb::write_version_full(s, 9, b.protocol_min);
  pb::write_version_full(s, 10, b.protocol_max);
  // Left out for the signing payload, since a signature cannot cover itself.
  if (with_signature) pb::len_field(s, 11, ByteView(b.signature));
}

}  // namespace

std::string_view error_text(MlsBootstrapError e) {
  switch (e) {
    case E::Decode: return "MLS bootstrap message does not decode";
    case E::NonCanonical: return "MLS bootstrap message is not canonical";
    case E::TooLarge: return "MLS bootstrap message too large";
    case E::InvalidField: return "invalid MLS bootstrap field";
    case E::Unsupported: return "unsupported MLS bootstrap version or suite";
    case E::InvalidValidity: return "invalid MLS bootstrap validity";
    case E::IdentityMismatch: return "MLS bootstrap identity mismatch";
    case E::KeyPackageHashMismatch: return "MLS key package hash mismatch";
  }
  // Reached only when the value matches no enumerator above.
  return "MLS bootstrap message does not decode";
}

base::Result<void, E> check_credential(const MlsCredential& c) {
  if (c.credential_version != 1) return unexpected(E::Unsupported);
  // The id is derived again from the identity key, so a credential cannot pair one device's id
  // with another device's key.
  if (c.device_id != protocol::device_id_from_key(c.device_identity_public_key))
    return unexpected(E::IdentityMismatch);
  return {};
}

base::Result<Bytes, E> encode_credential(const MlsCredential& c) {
  BASE_TRY(check_credential(c));
  // Needs its own variable: the wire struct only views this text, which has to live until encoding
  // is done.
  std::string text = protocol::device_id_text(c.device_id);
  WireCredential w{c.credential_version, text, ByteView(c.device_identity_public_key),
                   ByteView(c.mls_signature_public_key)};
  auto out = pb::encode(kMaxCredentialBytes, [&](auto& s) { write_credential(s, w); });
  if (!out) return unexpected(E::TooLarge);
  return std::move(*out);
}

base::Result<MlsCredential, E> decode_credential(ByteView bytes) {
  if (bytes.size() > kMaxCredentialBytes) return unexpected(E::TooLarge);
  WireCredential w;
  bool ok = pb::parse(bytes, 0, [&](const pb::Field& f, int) {
    switch (f.number) {
      case 1: return pb::read_opt_u32(f, w.version);
      case 2: return pb::read_string(f, w.device_id);
      case 3: return pb::read_bytes(f, w.identity_key);
      case 4: return pb::read_bytes(f, w.signature_key);
      // Unknown fields do not fail the parse, but the re-encoding lacks them, so such a message
      // still ends as NonCanonical.
      default: return true;
    }
  });
  if (!ok) return unexpected(E::Decode);
  // Tested before narrowing: 65537 cast to 16 bits would become 1 and pass as the supported
  // version.
  if (!w.version || *w.version > 0xffff) return unexpected(E::InvalidField);
  MlsCredential c;
  c.credential_version = static_cast<uint16_t>(*w.version);
  auto id = protocol::parse_device_id(w.device_id);
  if (!id) return unexpected(E::IdentityMismatch);
  c.device_id = *id;
  if (!pb::to_array(w.identity_key, c.device_identity_public_key) ||
      !pb::to_array(w.signature_key, c.mls_signature_public_key))
    return unexpected(E::InvalidField);
  BASE_TRY(check_credential(c));
  // Compared with the message as received, so the id text is re-encoded as sent.
  auto again = pb::encode(kMaxCredentialBytes, [&](auto& s) { write_credential(s, w); });
  if (!again || !pb::equal(*again, bytes)) return unexpected(E::NonCanonical);
  return c;
}

// Applies only the size limit. Use encode_binding_checked when the fields and the current time
// must be checked as well.
base::Result<Bytes, E> encode_binding(const MlsBootstrapBinding& b, bool with_signature) {
  auto out = pb::encode(kMaxBindingBytes, [&](auto& s) { write_binding(s, b, with_signature); });
  if (!out) return unexpected(E::TooLarge);
  return std::move(*out);
}

// Covers the rules that need no clock, so it also serves decoding and the signing payload.
base::Result<void, E> validate_binding(const MlsBootstrapBinding& b) {
  if (b.binding_version != 1 || b.ciphersuite != kCiphersuite) return unexpected(E::Unsupported);
  if (b.credential.size() > kMaxCredentialBytes) return unexpected(E::TooLarge);
  if (b.key_package.empty() || b.key_package.size() > kMaxKeyPackageBytes) return unexpected(E::TooLarge);
  // A full decode, so the embedded credential must be canonical too, and its error is returned
  // unchanged.
  auto credential = BASE_TRY(decode_credential(b.credential));
  // The signature key appears in the binding and again in the credential; both copies must agree.
  if (credential.mls_signature_public_key != b.mls_signature_public_key)
    return unexpected(E::IdentityMismatch);
  // The order of the tests matters: with issued 1000 and expires 900 the unsigned subtraction
  // would wrap, so the first test has to stop it.
  if (b.expires_at_ms <= b.issued_at_ms || b.expires_at_ms - b.issued_at_ms > kMaxBindingLifetimeMs)
    return unexpected(E::InvalidValidity);
  if (!pb::overlaps_spoken(b.protocol_min, b.protocol_max)) return unexpected(E::Unsupported);
  if (crypto::sha256(b.key_package) != b.key_package_hash) return unexpected(E::KeyPackageHashMismatch);
  return {};
}

base::Result<Bytes, E> binding_signing_payload(const MlsBootstrapBinding& b) {
  BASE_TRY(validate_binding(b));
  // The first pass only counts, so the limit is tested and the buffer reserved before bytes are
  // written. The extra 1 in the reserve is the zero byte after the label.
  pb::Counter c;
  write_binding(c, b, false);
  if (c.n > kMaxBindingBytes) return unexpected(E::TooLarge);
  Bytes out;
  out.reserve(kSigningLabel.size() + 1 + c.n);
  pb::Appender a(out);
  a.put(reinterpret_cast<const uint8_t*>(kSigningLabel.data()), kSigningLabel.size());
  a.put(0);
  write_binding(a, b, false);
  a.finish();
  return out;
}

base::Result<Bytes, E> encode_binding_checked(const MlsBootstrapBinding& b, uint64_t now_ms) {
  BASE_TRY(validate_binding(b));
  // Saturates instead of wrapping; a wrapped sum would be a small horizon that rejects nearly
  // every issue time.
  uint64_t horizon = now_ms > UINT64_MAX - kFutureToleranceMs ? UINT64_MAX : now_ms + kFutureToleranceMs;
  // Expiry is exclusive: a binding whose expires_at_ms equals now_ms is already refused.
  if (b.issued_at_ms > horizon || now_ms >= b.expires_at_ms) return unexpected(E::InvalidValidity);
  return encode_binding(b, true);
}

// Takes no current time, so success says nothing about whether the binding has expired.
base::Result<MlsBootstrapBinding, E> decode_binding(ByteView bytes) {
  if (bytes.size() > kMaxBindingBytes) return unexpected(E::TooLarge);
  WireBinding w;
  bool ok = pb::parse(bytes, 0, [&](const pb::Field& f, int depth) {
    switch (f.number) {
      case 1: return pb::read_opt_u32(f, w.binding_version);
      case 2: return pb::read_opt_u32(f, w.ciphersuite);
      case 3: return pb::read_bytes(f, w.credential);
      case 4: return pb::read_bytes(f, w.signature_key);
      case 5: return pb::read_bytes(f, w.key_package);
      case 6: return pb::read_bytes(f, w.key_package_hash);
      case 7: return pb::read_opt_u64(f, w.issued);
      case 8: return pb::read_opt_u64(f, w.expires);
      case 9: return pb::parse_version_field(f, depth, w.protocol_min);
      case 10: return pb::parse_version_field(f, depth, w.protocol_max);
      case 11: return pb::read_bytes(f, w.signature);
      default: return true;
    }
  });
  if (!ok) return unexpected(E::Decode);
  MlsBootstrapBinding b;
  if (!w.binding_version || *w.binding_version > 0xffff || !w.ciphersuite || *w.ciphersuite > 0xffff ||
      !pb::to_array(w.signature_key, b.mls_signature_public_key))
    return unexpected(E::InvalidField);
  if (!pb::to_array(w.key_package_hash, b.key_package_hash) || !w.issued || !w.expires)
    return unexpected(E::InvalidField);
  if (pb::to_version(w.protocol_min, b.protocol_min) != pb::VersionCheck::ok ||
      pb::to_version(w.protocol_max, b.protocol_max) != pb::VersionCheck::ok)
    return unexpected(E::InvalidField);
  if (!pb::to_array(w.signature, b.signature)) return unexpected(E::InvalidField);
  b.binding_version = static_cast<uint16_t>(*w.binding_version);
  b.ciphersuite = static_cast<uint16_t>(*w.ciphersuite);
  b.credential.assign(w.credential.begin(), w.credential.end());
  b.key_package.assign(w.key_package.begin(), w.key_package.end());
  b.issued_at_ms = *w.issued;
  b.expires_at_ms = *w.expires;
  BASE_TRY(validate_binding(b));
  // Built from the converted binding rather than the views, so it also proves that conversion lost
  // nothing.
  auto again = pb::encode(kMaxBindingBytes, [&](auto& s) { write_binding(s, b, true); });
  if (!again || !pb::equal(*again, bytes)) return unexpected(E::NonCanonical);
  return b;
}

}  // namespace korvane::mls_bootstrap_wire
