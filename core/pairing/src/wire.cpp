/*
 * Encodes and decodes invitations, MLS credentials, bootstrap bindings and pairing frames as
 * Protocol Buffers, and turns the short code into words. The main decoders share one path: limit
 * the size, parse into a field map, read and range-check the fields, validate, then encode the
 * result again and compare it with the input. That last step leaves each value a single accepted
 * byte form, which the hashes and signatures over these bytes depend on. Checks nest: a frame
 * holding an identity binding also decodes the bootstrap binding inside it, and that in turn its
 * credential. The functions share no mutable state.
 */
#include <korvane/pairing/wire.hpp>

#include <crypto/crypto.hpp>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>

namespace korvane::pairing::wire {

namespace {

// --- a small strict Protocol Buffers reader and writer ---

class Writer {
 public:
  // Writes seven bits at a time, lowest first, with the top bit set on all but the last byte: 300
  // becomes AC 02.
  void varint(uint64_t v) {
    while (v >= 0x80) {
      out.push_back(uint8_t(v) | 0x80);
      v >>= 7;
    }
    out.push_back(uint8_t(v));
  }
  // The field number is widened before the shift so that large numbers lose no bits. Field 6 with
  // type 2 gives 50, byte 0x32.
  void tag(uint32_t field, uint32_t wire_type) { varint((uint64_t(field) << 3) | wire_type); }
  // A present optional number: always written.
  void number(uint32_t field, uint64_t v) {
    // Zero has to be written because readers such as read_version take a missing number as absent:
    // a minor version of 0 is sent as 10 00.
    tag(field, 0);
    varint(v);
  }
  // A plain number: left out when 0.
  void plain(uint32_t field, uint64_t v) {
    if (v != 0) number(field, v);
  }
  // Bytes and strings: left out when empty.
  void bytes(uint32_t field, ByteView b) {
    // A fixed-size field left out here is refused on reading, since fixed sees length 0. An empty
    // capability list is simply absent and reads back as empty.
    if (b.empty()) return;
    tag(field, 2);
    varint(b.size());
    out.insert(out.end(), b.begin(), b.end());
  }
  void text(uint32_t field, std::string_view s) { bytes(field, base::as_bytes(s)); }
  // A present sub-message: always written.
  void message(uint32_t field, const Bytes& m) {
    tag(field, 2);
    varint(m.size());
    out.insert(out.end(), m.begin(), m.end());
  }
  Bytes out;
};

// One occurrence of a field: number is set for wire type 0 and data for type 2. data is a view
// into the parsed input, which must outlive it.
struct Field {
  uint32_t wire_type = 0;
  uint64_t number = 0;
  ByteView data;
};

// Parses one message level: every occurrence of each field, in order. Nothing for malformed input.
std::optional<std::map<uint32_t, std::vector<Field>>> parse(ByteView in) {
  // Repeats are kept in order, but the order between different fields is lost. Misplaced fields
  // are caught later, when the decoder compares its own encoding with the input.
  std::map<uint32_t, std::vector<Field>> fields;
  size_t pos = 0;
  auto varint = [&](uint64_t& v) -> bool {
    v = 0;
    // Allows at most ten bytes. Only the lowest bit of the tenth fits in 64 bits; extra bits are
    // dropped here and show up as a difference in the later comparison.
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos >= in.size()) return false;
      uint8_t b = in[pos++];
      v |= uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  };
  while (pos < in.size()) {
    uint64_t key;
    if (!varint(key)) return std::nullopt;
    const uint32_t field = uint32_t(key >> 3), wt = uint32_t(key & 7);
    // The range is tested on the 64-bit key, because field has already been cut to 32 bits and
    // could look small.
    if (field == 0 || (key >> 3) > 0x1fffffff) return std::nullopt;
    Field f;
    f.wire_type = wt;
    if (wt == 0) {
      if (!varint(f.number)) return std::nullopt;
    } else if (wt == 2) {
      uint64_t len;
      // Comparing with the bytes that remain avoids computing pos + len, which could overflow for
      // a huge length.
      if (!varint(len) || len > in.size() - pos) return std::nullopt;
      f.data = in.subspan(pos, len);
      pos += len;
    } else if (wt == 1 || wt == 5) {
      // Fixed-width values are stepped over and recorded without content. No message here uses
      // them, so the comparison with the encoded form refuses them.
      const size_t n = wt == 1 ? 8 : 4;
      if (in.size() - pos < n) return std::nullopt;
      pos += n;
    } else {
      return std::nullopt;
    }
    fields[field].push_back(f);
  }
  return fields;
}

using Fields = std::map<uint32_t, std::vector<Field>>;

// The last occurrence with the wanted wire type wins; others are passed over. The pointer is good
// only while the map exists.
const Field* last(const Fields& f, uint32_t n, uint32_t wire_type) {
  auto it = f.find(n);
  if (it == f.end()) return nullptr;
  for (auto r = it->second.rbegin(); r != it->second.rend(); ++r)
    if (r->wire_type == wire_type) return &*r;
  return nullptr;
}
uint64_t num_or(const Fields& f, uint32_t n, uint64_t dflt = 0) {
  const Field* x = last(f, n, 0);
  return x ? x->number : dflt;
}
ByteView bytes_of(const Fields& f, uint32_t n) {
  const Field* x = last(f, n, 2);
  return x ? x->data : ByteView{};
}
// Demands the exact length and leaves out untouched on failure. An absent field reads as length 0
// and fails the same way.
template <size_t N>
bool fixed(const Fields& f, uint32_t n, std::array<uint8_t, N>& out) {
  ByteView b = bytes_of(f, n);
  if (b.size() != N) return false;
  std::memcpy(out.data(), b.data(), N);
  return true;
}
// Returns the strings in input order without checking them; endpoint_list_ok judges encoding,
// order and count.
std::vector<std::string> texts_of(const Fields& f, uint32_t n) {
  std::vector<std::string> out;
  auto it = f.find(n);
  if (it == f.end()) return out;
  for (const auto& x : it->second)
    if (x.wire_type == 2) out.emplace_back(base::as_text(x.data));
  return out;
}

template <size_t N>
bool all_zero(const std::array<uint8_t, N>& a) {
  return std::all_of(a.begin(), a.end(), [](uint8_t b) { return b == 0; });
}

Bytes encode_version(const ProtocolVersion& v) {
  Writer w;
  w.number(1, v.major);
  w.number(2, v.minor);
  return w.out;
}
// Absent also covers a version message that does not parse or lacks one of its two numbers.
// read_content reports Absent and OutOfRange as different errors, while the invite and binding
// decoders treat them alike.
enum class VersionRead { Ok, Absent, OutOfRange };
VersionRead read_version(const Fields& f, uint32_t n, ProtocolVersion& out) {
  const Field* x = last(f, n, 2);
  if (!x) return VersionRead::Absent;
  auto inner = parse(x->data);
  if (!inner) return VersionRead::Absent;
  const Field* ma = last(*inner, 1, 0);
  const Field* mi = last(*inner, 2, 0);
  if (!ma || !mi) return VersionRead::Absent;
  // Tested before narrowing, since 65536 would otherwise turn into 0.
  if (ma->number > 65535 || mi->number > 65535) return VersionRead::OutOfRange;
  out = {uint16_t(ma->number), uint16_t(mi->number)};
  return VersionRead::Ok;
}

// The range is well formed: same non-zero major, minors in order.
bool range_well_formed(const ProtocolVersion& lo, const ProtocolVersion& hi) {
  return lo.major != 0 && lo.major == hi.major && lo.minor <= hi.minor;
}
// Two ranges overlap when the higher start is not above the lower end. With ours at 5 to 7, a peer
// at 3 to 5 gives 5 <= 5 and passes; one at 3 to 4 gives 5 <= 4 and fails.
bool range_overlaps_ours(const ProtocolVersion& lo, const ProtocolVersion& hi) {
  return std::max(lo.number(), kProtocolMin.number()) <= std::min(hi.number(), kProtocolMax.number());
}

// Accepts up to four entries of 1 to 256 bytes each, in valid UTF-8 without control characters or
// white space. An empty list passes.
bool endpoint_list_ok(const std::vector<std::string>& list) {
  if (list.size() > 4) return false;
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string& e = list[i];
    if (e.empty() || e.size() > 256 || !base::utf8_valid(e)) return false;
    base::Utf8Iterator it(e);
    while (auto c = it.next()) {
      const char32_t u = *c;
      const bool control = u <= 0x1f || (u >= 0x7f && u <= 0x9f);
      const bool space = (u >= 0x09 && u <= 0x0d) || u == 0x20 || u == 0x85 || u == 0xa0 || u == 0x1680 ||
                         (u >= 0x2000 && u <= 0x200a) || u == 0x2028 || u == 0x2029 || u == 0x202f ||
                         u == 0x205f || u == 0x3000;
      if (control || space) return false;
    }
    // Strictly ascending order rules out duplicates and gives a set of endpoints one spelling:
    // {"a", "b"} passes, {"b", "a"} and {"a", "a"} do not.
    if (i > 0 && !(list[i - 1] < list[i])) return false;
  }
  return true;
}

// Shared by signing, encoding and decoding, so all three hold to the same rules. It looks at
// structure only: neither the signature nor the current time is checked here.
Result<void, InviteWireError> validate_invite(const PairingInvite& v) {
  if (v.transcript_version != 1) return base::unexpected(InviteWireError::Unsupported);
  if (!range_well_formed(v.protocol_min, v.protocol_max)) return base::unexpected(InviteWireError::Unsupported);
  // The first test keeps the unsigned subtraction from wrapping and also refuses a lifetime of
  // zero.
  if (v.expires_at_ms <= v.created_at_ms || v.expires_at_ms - v.created_at_ms > kMaxInviteLifetimeMs)
    return base::unexpected(InviteWireError::InvalidField);
  if (all_zero(v.invite_id) || v.noise_message.size() != 32) return base::unexpected(InviteWireError::InvalidField);
  // The id must follow from the key, so an invite cannot pair one device's id with another's key.
  if (identity::device_id_for_key(v.inviter_identity_public_key) != v.inviter_device_id)
    return base::unexpected(InviteWireError::InvalidField);
  if (!endpoint_list_ok(v.lan_endpoints) || !endpoint_list_ok(v.relay_preferences))
    return base::unexpected(InviteWireError::InvalidField);
  return {};
}

// Fields are written in ascending number order, and this order defines the canonical form. Moving
// a line or adding a field changes the signed bytes and makes decode_invite refuse invites written
// the old way.
Bytes invite_body(const PairingInvite& v, bool with_signature) {
  Writer w;
  w.number(1, v.transcript_version);
  w.bytes(2, v.invite_id);
  w.bytes(3, v.nonce);
  w.number(4, v.created_at_ms);
  w.number(5, v.expires_at_ms);
  w.message(6, encode_version(v.protocol_min));
  w.message(7, encode_version(v.protocol_max));
  w.bytes(8, v.inviter_device_id);
  w.bytes(9, v.inviter_identity_public_key);
  w.bytes(10, v.noise_message);
  for (const auto& e : v.lan_endpoints) w.text(11, e);
  for (const auto& e : v.relay_preferences) w.text(12, e);
  if (with_signature) w.bytes(13, v.signature);
  return w.out;
}

}  // namespace

// --- invitation ---

Result<Bytes, InviteWireError> invite_signing_bytes(const PairingInvite& v) {
  BASE_TRY(validate_invite(v));
  Bytes out = invite_body(v, false);
  // Measured without the signature. encode_invite applies the same limit with it, so an invite
  // that just fits here can still be too large there.
  if (out.size() > kMaxInviteSigningBytes) return base::unexpected(InviteWireError::TooLarge);
  return out;
}

Result<Bytes, InviteWireError> encode_invite(const PairingInvite& v) {
  BASE_TRY(validate_invite(v));
  Bytes out = invite_body(v, true);
  if (out.size() > kMaxInviteSigningBytes) return base::unexpected(InviteWireError::TooLarge);
  return out;
}

// Success means well formed and canonical; verifying the signature and checking expiry against a
// clock are left to the caller.
Result<PairingInvite, InviteWireError> decode_invite(ByteView in) {
  // The limit comes before parsing, which bounds the size of the field map that hostile input can
  // create.
  if (in.size() > kMaxInviteSigningBytes) return base::unexpected(InviteWireError::TooLarge);
  auto f = parse(in);
  if (!f) return base::unexpected(InviteWireError::Malformed);
  PairingInvite v;
  const Field* tv = last(*f, 1, 0);
  if (!tv || tv->number > 65535) return base::unexpected(InviteWireError::InvalidField);
  v.transcript_version = uint16_t(tv->number);
  if (!fixed(*f, 2, v.invite_id) || !fixed(*f, 3, v.nonce)) return base::unexpected(InviteWireError::InvalidField);
  // A missing time reads as 0, but invite_body always writes both times, so such input cannot pass
  // the final comparison.
  v.created_at_ms = num_or(*f, 4);
  v.expires_at_ms = num_or(*f, 5);
  if (read_version(*f, 6, v.protocol_min) != VersionRead::Ok || read_version(*f, 7, v.protocol_max) != VersionRead::Ok)
    return base::unexpected(InviteWireError::InvalidField);
  if (!fixed(*f, 8, v.inviter_device_id) || !fixed(*f, 9, v.inviter_identity_public_key))
    return base::unexpected(InviteWireError::InvalidField);
  ByteView nm = bytes_of(*f, 10);
  v.noise_message.assign(nm.begin(), nm.end());
  v.lan_endpoints = texts_of(*f, 11);
  v.relay_preferences = texts_of(*f, 12);
  if (!fixed(*f, 13, v.signature)) return base::unexpected(InviteWireError::InvalidField);
  BASE_TRY(validate_invite(v));
  // Refuses unknown or repeated fields, changed order and overlong numbers. A version sent as 08
  // 81 00 parses as 1 but is encoded as 08 01, so the two differ.
  if (invite_body(v, true) != Bytes(in.begin(), in.end())) return base::unexpected(InviteWireError::NonCanonical);
  return v;
}

// --- MLS credential and bootstrap binding ---

namespace {

Bytes credential_body(const MlsCredential& c) {
  Writer w;
  w.number(1, c.credential_version);
  w.bytes(2, c.device_id);
  w.bytes(3, c.device_identity_public_key);
  w.bytes(4, c.mls_signature_public_key);
  return w.out;
}

// Recomputes the id from the key so that a credential cannot claim another device's id.
Result<void, MlsBootstrapError> check_credential(const MlsCredential& c) {
  if (c.credential_version != 1) return base::unexpected(MlsBootstrapError::Unsupported);
  if (identity::device_id_for_key(c.device_identity_public_key) != c.device_id)
    return base::unexpected(MlsBootstrapError::IdentityMismatch);
  return {};
}

// The credential goes in as bytes already encoded, so its exact form is part of what the binding's
// signature covers.
Bytes binding_body(const MlsBootstrapBinding& b, bool with_signature) {
  Writer w;
  w.number(1, b.binding_version);
  w.number(2, b.ciphersuite);
  w.bytes(3, b.credential);
  w.bytes(4, b.mls_signature_public_key);
  w.bytes(5, b.key_package);
  w.bytes(6, b.key_package_hash);
  w.number(7, b.issued_at_ms);
  w.number(8, b.expires_at_ms);
  w.message(9, encode_version(b.protocol_min));
  w.message(10, encode_version(b.protocol_max));
  if (with_signature) w.bytes(11, b.signature);
  return w.out;
}

}  // namespace

Result<Bytes, MlsBootstrapError> encode_credential(const MlsCredential& c) {
  BASE_TRY(check_credential(c));
  return credential_body(c);
}

Result<MlsCredential, MlsBootstrapError> decode_credential(ByteView in) {
  if (in.size() > 512) return base::unexpected(MlsBootstrapError::TooLarge);
  auto f = parse(in);
  if (!f) return base::unexpected(MlsBootstrapError::Decode);
  MlsCredential c;
  const Field* v = last(*f, 1, 0);
  if (!v || v->number > 65535) return base::unexpected(MlsBootstrapError::InvalidField);
  c.credential_version = uint16_t(v->number);
  // A missing or wrongly sized device id is reported as an identity mismatch, unlike the two keys
  // below.
  if (!fixed(*f, 2, c.device_id)) return base::unexpected(MlsBootstrapError::IdentityMismatch);
  if (!fixed(*f, 3, c.device_identity_public_key) || !fixed(*f, 4, c.mls_signature_public_key))
    return base::unexpected(MlsBootstrapError::InvalidField);
  BASE_TRY(check_credential(c));
  if (credential_body(c) != Bytes(in.begin(), in.end())) return base::unexpected(MlsBootstrapError::NonCanonical);
  return c;
}

// Checks that the parts of a binding agree with each other. It neither verifies the signature nor
// compares the validity period with the clock; binding_usable does the latter for the own binding.
Result<void, MlsBootstrapError> validate_binding(const MlsBootstrapBinding& b) {
  if (b.binding_version != 1 || b.ciphersuite != 3) return base::unexpected(MlsBootstrapError::Unsupported);
  if (b.credential.empty() || b.credential.size() > 512) return base::unexpected(MlsBootstrapError::TooLarge);
  auto cred = BASE_TRY(decode_credential(b.credential));
  // The signature key appears both in the credential and in the binding, and the two copies must
  // be equal.
  if (cred.mls_signature_public_key != b.mls_signature_public_key)
    return base::unexpected(MlsBootstrapError::IdentityMismatch);
  if (b.key_package.empty() || b.key_package.size() > 8192) return base::unexpected(MlsBootstrapError::TooLarge);
  // Recomputing the hash ties key_package_hash to the package actually carried.
  if (crypto::sha256(b.key_package) != b.key_package_hash)
    return base::unexpected(MlsBootstrapError::KeyPackageHashMismatch);
  if (b.expires_at_ms <= b.issued_at_ms || b.expires_at_ms - b.issued_at_ms > kMaxBindingValidityMs)
    return base::unexpected(MlsBootstrapError::InvalidValidity);
  // A well-formed range is not enough: it must also overlap ours, so moving kProtocolMin or
  // kProtocolMax can make existing bindings invalid.
  if (!range_well_formed(b.protocol_min, b.protocol_max) || !range_overlaps_ours(b.protocol_min, b.protocol_max))
    return base::unexpected(MlsBootstrapError::Unsupported);
  return {};
}

// Does no validation of its own, so callers run validate_binding first. The size limit is applied
// in check_identity_binding, once the bytes are part of a frame.
Result<Bytes, MlsBootstrapError> encode_binding(const MlsBootstrapBinding& b, bool with_signature) {
  return binding_body(b, with_signature);
}

Result<MlsBootstrapBinding, MlsBootstrapError> decode_binding(ByteView in) {
  if (in.size() > kMaxBindingBytes) return base::unexpected(MlsBootstrapError::TooLarge);
  auto f = parse(in);
  if (!f) return base::unexpected(MlsBootstrapError::Decode);
  MlsBootstrapBinding b;
  const Field* bv = last(*f, 1, 0);
  const Field* cs = last(*f, 2, 0);
  if (!bv || !cs || bv->number > 65535 || cs->number > 65535) return base::unexpected(MlsBootstrapError::InvalidField);
  b.binding_version = uint16_t(bv->number);
  b.ciphersuite = uint16_t(cs->number);
  // These are views into the input; the assignments below copy them, so the result does not depend
  // on the caller's buffer.
  ByteView cred = bytes_of(*f, 3), kp = bytes_of(*f, 5);
  b.credential.assign(cred.begin(), cred.end());
  b.key_package.assign(kp.begin(), kp.end());
  if (!fixed(*f, 4, b.mls_signature_public_key) || !fixed(*f, 6, b.key_package_hash))
    return base::unexpected(MlsBootstrapError::InvalidField);
  const Field* ia = last(*f, 7, 0);
  const Field* ea = last(*f, 8, 0);
  if (!ia || !ea) return base::unexpected(MlsBootstrapError::InvalidField);
  b.issued_at_ms = ia->number;
  b.expires_at_ms = ea->number;
  if (read_version(*f, 9, b.protocol_min) != VersionRead::Ok || read_version(*f, 10, b.protocol_max) != VersionRead::Ok)
    return base::unexpected(MlsBootstrapError::InvalidField);
  if (!fixed(*f, 11, b.signature)) return base::unexpected(MlsBootstrapError::InvalidField);
  // Validation runs before the canonical comparison, so input with both kinds of fault reports the
  // validation error.
  BASE_TRY(validate_binding(b));
  if (binding_body(b, true) != Bytes(in.begin(), in.end())) return base::unexpected(MlsBootstrapError::NonCanonical);
  return b;
}

// The payload leaves out the signature field, so it can be built before signing and again for
// verifying with the same result.
Result<Bytes, MlsBootstrapError> binding_signing_payload(const MlsBootstrapBinding& b) {
  BASE_TRY(validate_binding(b));
  return identity::labelled_payload("korvane/mls/bootstrap/v1", binding_body(b, false));
}

// --- pairing frames ---

namespace {

// Takes the full 64-bit value so that callers can test it before narrowing: 257 is refused here,
// whereas cut to a byte it would pass as 1. Codes 9 and 12 to 15 are gaps and are refused.
bool known_capability(uint64_t code) {
  return (code >= 1 && code <= 8) || code == 10 || code == 11 || (code >= 16 && code <= 24);
}

// Checks content only; the signature is verified in PairingTranscript::append.
Result<void, PairingFrameError> check_identity_binding(const PairingIdentityBinding& b) {
  if (all_zero(b.invite_id)) return base::unexpected(PairingFrameError::InvalidField);
  if (!range_well_formed(b.protocol_min, b.protocol_max)) return base::unexpected(PairingFrameError::InvalidField);
  // Has its own error because open_frame turns UnsupportedVersion into its incompatible flag. It
  // is tested before the key and the nested binding, so a version gap is not hidden behind another
  // error.
  if (!range_overlaps_ours(b.protocol_min, b.protocol_max))
    return base::unexpected(PairingFrameError::UnsupportedVersion);
  if (identity::device_id_for_key(b.identity_public_key) != b.device_id)
    return base::unexpected(PairingFrameError::InvalidField);
  // Decodes the nested binding in full and drops the result. Whatever the reason for a failure
  // there, it becomes InvalidField here.
  if (b.mls_bootstrap_binding.empty() || b.mls_bootstrap_binding.size() > kMaxBindingBytes ||
      !decode_binding(b.mls_bootstrap_binding))
    return base::unexpected(PairingFrameError::InvalidField);
  return {};
}

uint8_t content_role(const PairingFrameContent& c) {
  return std::visit([](const auto& x) { return x.role; }, c);
}
// The lambda needs its explicit reference return type. Without it the id would be returned by
// value and the function would hand out a reference to a dead temporary.
const base::Uuid& content_invite(const PairingFrameContent& c) {
  return std::visit([](const auto& x) -> const base::Uuid& { return x.invite_id; }, c);
}

// Run on both encoding and decoding, so a frame this side would refuse to read cannot be written
// either.
Result<void, PairingFrameError> validate_frame(const PairingFrame& f) {
  if (f.transcript_version != 1) return base::unexpected(PairingFrameError::UnsupportedVersion);
  if (all_zero(f.invite_id)) return base::unexpected(PairingFrameError::InvalidField);
  const uint8_t role = content_role(f.content);
  if (role != 1 && role != 2) return base::unexpected(PairingFrameError::InvalidField);
  if (auto* b = std::get_if<PairingIdentityBinding>(&f.content)) {
    BASE_TRY(check_identity_binding(*b));
  } else if (all_zero(content_invite(f.content))) {
    return base::unexpected(PairingFrameError::InvalidField);
  }
  if (auto* c = std::get_if<PairingCommitment>(&f.content); c && all_zero(c->commitment))
    return base::unexpected(PairingFrameError::InvalidField);
  if (auto* r = std::get_if<PairingReveal>(&f.content); r && all_zero(r->contribution))
    return base::unexpected(PairingFrameError::InvalidField);
  if (auto* c = std::get_if<PairingConfirmation>(&f.content)) {
    for (size_t i = 0; i < c->capabilities.size(); ++i) {
      // Strictly ascending codes exclude duplicates and leave one possible encoding for a given
      // set.
      if (!known_capability(c->capabilities[i]) || (i > 0 && c->capabilities[i - 1] >= c->capabilities[i]))
        return base::unexpected(PairingFrameError::InvalidField);
    }
  }
  // The number follows from role and content type: an inviter's identity binding is 1 + 2 * 0 = 1,
  // a joiner's reveal 2 + 2 * 2 = 6. A sender therefore cannot choose its place in the exchange.
  const uint8_t expected = uint8_t(role + 2 * f.content.index());
  // The invite id is present both in the frame and in its content; the two must agree.
  if (f.sequence != expected || f.invite_id != content_invite(f.content))
    return base::unexpected(PairingFrameError::OutOfSequence);
  return {};
}

// Without the signature this is the form returned by encode_identity_binding; with it, the form
// sent in a frame.
Bytes binding_message(const PairingIdentityBinding& b, bool with_signature) {
  Writer w;
  w.plain(1, b.role);
  w.bytes(2, b.invite_id);
  w.bytes(3, b.invite_nonce);
  w.bytes(4, b.noise_handshake_hash);
  w.bytes(5, b.device_id);
  w.bytes(6, b.identity_public_key);
  w.message(7, encode_version(b.protocol_min));
  w.message(8, encode_version(b.protocol_max));
  w.bytes(9, b.mls_bootstrap_binding);
  w.bytes(10, b.endpoint_preference_hash);
  if (with_signature) w.bytes(11, b.signature);
  return w.out;
}

Bytes content_message(const PairingFrameContent& c) {
  if (auto* b = std::get_if<PairingIdentityBinding>(&c)) return binding_message(*b, true);
  Writer w;
  std::visit(
      [&](const auto& x) {
        w.plain(1, x.role);
        w.bytes(2, x.invite_id);
      },
      c);
  if (auto* m = std::get_if<PairingCommitment>(&c)) w.bytes(3, m->commitment);
  if (auto* m = std::get_if<PairingReveal>(&c)) w.bytes(3, m->contribution);
  if (auto* m = std::get_if<PairingConfirmation>(&c)) {
    w.bytes(3, m->transcript_hash);
    Writer packed;
    // Codes are packed into one field. Known codes are below 128 and take a byte each, so {1, 10}
    // is written as 22 02 01 0A.
    for (uint8_t code : m->capabilities) packed.varint(code);
    w.bytes(4, packed.out);
  }
  return w.out;
}

Bytes frame_body(const PairingFrame& f) {
  Writer w;
  w.number(1, f.transcript_version);
  w.bytes(2, f.invite_id);
  w.number(3, f.sequence);
  // The position of a type in the variant sets its field number, 4 to 7, and also feeds the
  // sequence rule in validate_frame. Reordering the alternatives would change the wire format.
  w.message(uint32_t(4 + f.content.index()), content_message(f.content));
  return w.out;
}

// Reads the fields every payload shares.
template <class T>
Result<T, PairingFrameError> read_common(const Fields& f) {
  T x;
  // The role is compared as a 64-bit number before it is cut to a byte, so 257 does not pass as 1.
  const Field* role = last(f, 1, 0);
  if (!role || (role->number != 1 && role->number != 2)) return base::unexpected(PairingFrameError::InvalidField);
  x.role = uint8_t(role->number);
  if (!fixed(f, 2, x.invite_id)) return base::unexpected(PairingFrameError::InvalidField);
  return x;
}

// The member number comes from the search in decode_frame, which yields only 4 to 7, so the
// default branch stands for 7.
Result<PairingFrameContent, PairingFrameError> read_content(uint32_t member, ByteView data) {
  auto parsed = parse(data);
  if (!parsed) return base::unexpected(PairingFrameError::Malformed);
  const Fields& f = *parsed;
  switch (member) {
    case 4: {
      auto b = BASE_TRY(read_common<PairingIdentityBinding>(f));
      if (!fixed(f, 3, b.invite_nonce) || !fixed(f, 4, b.noise_handshake_hash) || !fixed(f, 5, b.device_id) ||
          !fixed(f, 6, b.identity_public_key))
        return base::unexpected(PairingFrameError::InvalidField);
      for (auto [n, out] : {std::pair{7u, &b.protocol_min}, std::pair{8u, &b.protocol_max}}) {
        auto r = read_version(f, n, *out);
        // A version that is missing or unreadable counts as a malformed frame, one that is too
        // large as an invalid field.
        if (r == VersionRead::Absent) return base::unexpected(PairingFrameError::Malformed);
        if (r == VersionRead::OutOfRange) return base::unexpected(PairingFrameError::InvalidField);
      }
      ByteView mls = bytes_of(f, 9);
      b.mls_bootstrap_binding.assign(mls.begin(), mls.end());
      if (!fixed(f, 10, b.endpoint_preference_hash) || !fixed(f, 11, b.signature))
        return base::unexpected(PairingFrameError::InvalidField);
      return PairingFrameContent(std::move(b));
    }
    case 5: {
      auto c = BASE_TRY(read_common<PairingCommitment>(f));
      if (!fixed(f, 3, c.commitment)) return base::unexpected(PairingFrameError::InvalidField);
      return PairingFrameContent(c);
    }
    case 6: {
      auto r = BASE_TRY(read_common<PairingReveal>(f));
      if (!fixed(f, 3, r.contribution)) return base::unexpected(PairingFrameError::InvalidField);
      return PairingFrameContent(r);
    }
    default: {
      auto c = BASE_TRY(read_common<PairingConfirmation>(f));
      if (!fixed(f, 3, c.transcript_hash)) return base::unexpected(PairingFrameError::InvalidField);
      auto it = f.find(4);
      if (it != f.end()) {
        for (const auto& occurrence : it->second) {
          if (occurrence.wire_type == 0) {  // unpacked: decodes, refused by the canonical comparison
            // Checked before the cast to a byte, for the same reason as in the packed form below.
            if (!known_capability(occurrence.number)) return base::unexpected(PairingFrameError::InvalidField);
            c.capabilities.push_back(uint8_t(occurrence.number));
            continue;
          }
          // A packed list may be split over several occurrences; their codes are joined in order
          // here, and the canonical comparison then refuses the split form.
          ByteView p = occurrence.data;
          size_t pos = 0;
          while (pos < p.size()) {
            uint64_t v = 0;
            int shift = 0;
            for (;;) {
              // Stops at the end of the data or after ten bytes, so a number cut short is
              // malformed and the shift stays below 64.
              if (pos >= p.size() || shift > 63) return base::unexpected(PairingFrameError::Malformed);
              uint8_t byte = p[pos++];
              v |= uint64_t(byte & 0x7f) << shift;
              shift += 7;
              if (!(byte & 0x80)) break;
            }
            if (!known_capability(v)) return base::unexpected(PairingFrameError::InvalidField);
            c.capabilities.push_back(uint8_t(v));
          }
        }
      }
      return PairingFrameContent(std::move(c));
    }
  }
}

}  // namespace

// Validates before writing, then limits the finished size to the bound that decode_frame applies
// on input.
Result<Bytes, PairingFrameError> encode_frame(const PairingFrame& f) {
  BASE_TRY(validate_frame(f));
  Bytes out = frame_body(f);
  if (out.size() > kMaxFrameBytes) return base::unexpected(PairingFrameError::TooLarge);
  return out;
}

// Returns a frame only if encoding it again gives the input byte for byte. The transcript can
// therefore compare and hash raw frames without two spellings of one frame existing.
Result<PairingFrame, PairingFrameError> decode_frame(ByteView in) {
  if (in.empty()) return base::unexpected(PairingFrameError::Malformed);
  if (in.size() > kMaxFrameBytes) return base::unexpected(PairingFrameError::TooLarge);
  auto f = parse(in);
  if (!f) return base::unexpected(PairingFrameError::Malformed);
  const Field* member = nullptr;
  uint32_t member_no = 0;
  // With several content fields present the highest number wins. Such input still fails, because
  // the frame is encoded again with only one of them.
  for (uint32_t n = 4; n <= 7; ++n) {
    if (const Field* x = last(*f, n, 2)) {
      member = x;
      member_no = n;
    }
  }
  if (!member) return base::unexpected(PairingFrameError::Malformed);
  PairingFrame frame;
  // Content is read before the version, so a frame with both unreadable content and an unknown
  // version reports the content error.
  frame.content = BASE_TRY(read_content(member_no, member->data));
  const Field* tv = last(*f, 1, 0);
  if (!tv) return base::unexpected(PairingFrameError::Malformed);
  // A version too large for 16 bits is reported as unsupported, not as invalid, so open_frame
  // still flags the peer as incompatible.
  if (tv->number > 65535) return base::unexpected(PairingFrameError::UnsupportedVersion);
  frame.transcript_version = uint16_t(tv->number);
  if (!fixed(*f, 2, frame.invite_id)) return base::unexpected(PairingFrameError::InvalidField);
  const Field* seq = last(*f, 3, 0);
  if (!seq) return base::unexpected(PairingFrameError::Malformed);
  // Tested before narrowing, since 257 would otherwise be taken for frame 1.
  if (seq->number > 255) return base::unexpected(PairingFrameError::OutOfSequence);
  frame.sequence = uint8_t(seq->number);
  BASE_TRY(validate_frame(frame));
  if (frame_body(frame) != Bytes(in.begin(), in.end())) return base::unexpected(PairingFrameError::NonCanonical);
  return frame;
}

// Leaves out the signature, so the result is the same before and after signing. The nested
// bootstrap binding must already be in place, because the check decodes it.
Result<Bytes, PairingFrameError> encode_identity_binding(const PairingIdentityBinding& b) {
  BASE_TRY(check_identity_binding(b));
  return binding_message(b, false);
}

// Shows the code both as six words and as ten digits. The value must fit in 30 bits, as derive_sas
// ensures; higher bits would appear in the digits but not in the words. Both devices need the same
// word list in the same order.
SasDisplay sas_words(uint32_t v) {
  static constexpr const char* kWords[32] = {
      "amber", "beacon", "cedar",  "delta",  "ember",  "frost", "garden", "harbor", "ivory", "jungle", "kernel",
      "lemon", "meadow", "nectar", "orbit",  "pebble", "quartz", "river", "solar",  "timber", "umber", "velvet",
      "willow", "xenon", "yellow", "zephyr", "acorn",  "birch", "coral",  "dune",   "eagle", "flame"};
  SasDisplay d;
  // Takes five bits at a time from the top. For 0x20000001 the indexes are 16, 0, 0, 0, 0, 1,
  // which read quartz, amber four times, beacon.
  for (int shift = 25; shift >= 0; shift -= 5) d.words.emplace_back(kWords[(v >> shift) & 31]);
  d.decimal = std::to_string(v);
  // The largest 30-bit value, 1073741823, has ten digits, so shorter ones are padded to that
  // width: 536870913 becomes 0536870913.
  if (d.decimal.size() < 10) d.decimal.insert(0, 10 - d.decimal.size(), '0');
  return d;
}

}  // namespace korvane::pairing::wire
