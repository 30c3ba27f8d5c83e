/*
 * Encodes, decodes and checks the messages of a pairing between two roles: an invitation, which
 * also has a prefixed base64url text form, and frames that carry one of four contents. Decoding
 * parses into structs of views, converts them to owned types, validates the result and then
 * re-encodes it, accepting only input identical to that re-encoding. Encoders run the same
 * validation before writing. A frame's sequence number follows from its content and role, and an
 * identity binding embeds an MLS bootstrap binding that is decoded as part of the check. Nothing
 * is remembered between calls.
 */
#include <korvane/protocol/mls_bootstrap_wire.hpp>
#include <korvane/protocol/pairing_wire.hpp>

#include <crypto/crypto.hpp>

#include "common.hpp"

#include <cstdio>

namespace korvane::pairing_wire {
namespace {

using base::unexpected;
using IE = PairingInviteError;
using FE = PairingFrameError;

constexpr std::string_view kEndpointsLabel = "korvane/pairing/endpoints/v1";

// White space (Unicode White_Space) and control characters, refused inside endpoints.
bool is_space_or_control(char32_t c) {
  if (c <= 0x20 || (c >= 0x7f && c <= 0xa0)) return true;  // C0, space, DEL, C1, U+0085, U+00A0
  return c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

// Decodes well-formed UTF-8 one code point at a time (the caller has validated it).
char32_t next_code_point(const uint8_t*& p) {
  uint8_t c = *p++;
  if (c < 0x80) return c;
  // The lead byte alone tells how many continuation bytes follow, so the input must be complete:
  // there is no end pointer to stop at.
  int extra = c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : 1;
  // The mask keeps the lead byte's payload bits: 0x1f, 0x0f or 0x07 for one, two or three extra
  // bytes. For E3 80 80 the lead gives 3, and two shifts by six make 0x3000, the ideographic
  // space.
  char32_t cp = c & (0x3f >> extra);
  while (extra--) cp = cp << 6 | (*p++ & 0x3f);
  return cp;
}

bool lexically_less(std::string_view a, std::string_view b) {
  return a < b;  // char_traits<char> compares as unsigned bytes
}

// ---- invitation ----

struct WireInvite {
  // Optionals separate an absent number from a zero that was sent; decode_invite refuses the
  // absent case.
  std::optional<uint32_t> transcript_version;
  ByteView invite_id, nonce;
  std::optional<uint64_t> created, expires;
  std::optional<pb::WireVersion> protocol_min, protocol_max;
  std::string_view inviter_device_id;
  ByteView identity_key, noise_message;
  // These view the input as well; owned strings are made only when decode_invite assigns them to
  // the invitation.
  std::vector<std::string_view> lan, relay;
  ByteView signature;
};

template <class S>
void write_invite(S& s, const PairingInvite& v, bool with_signature) {
  pb::varint_field(s, 1, v.transcript_version);
  pb::len_field(s, 2, ByteView(v.invite_id));
  pb::len_field(s, 3, ByteView(v.nonce));
  pb::varint_field(s, 4, v.created_at_ms);
  pb::varint_field(s, 5, v.expires_at_ms);
  pb::write_version_full(s, 6, v.protocol_min);
  pb::write_version_full(s, 7, v.protocol_max);
  pb::write_device_id(s, 8, v.inviter_device_id);
  pb::len_field(s, 9, ByteView(v.inviter_identity_public_key));
  pb::len_field_nz(s, 10, ByteView(v.noise_message));
  // Each entry repeats the field in list order, and an empty list writes nothing. Validation
  // demands sorted lists, so a set of endpoints has one encoding.
  for (const auto& e : v.lan_endpoints) pb::len_field(s, 11, base::as_bytes(e));
  for (const auto& e : v.relay_preferences) pb::len_field(s, 12, base::as_bytes(e));
  // Written last, so the signing bytes are the full message without its final field.
  if (with_signature) pb::len_field(s, 13, ByteView(v.signature));
}

base::Result<Bytes, IE> encode_invite_with(const PairingInvite& v, bool with_signature) {
  BASE_TRY(validate_invite(v));
  auto out = pb::encode(kMaxInviteBytes, [&](auto& s) { write_invite(s, v, with_signature); });
  if (!out) return unexpected(IE::TooLarge);
  return std::move(*out);
}

// ---- frames ----

struct WireBinding {
  // Stays 0 when the field is absent. convert_role refuses 0, so a missing role needs no optional
  // here.
  int32_t role = 0;
  ByteView invite_id, invite_nonce, noise_handshake_hash;
  std::string_view device_id;
  ByteView identity_key;
  std::optional<pb::WireVersion> protocol_min, protocol_max;
  ByteView mls_bootstrap_binding, endpoint_preference_hash, signature;
};
// One struct serves both because their layouts match; the frame's member number tells them apart.
struct WireValue {  // commitment or reveal
  int32_t role = 0;
  ByteView invite_id, value;
};
struct WireConfirmation {
  int32_t role = 0;
  ByteView invite_id, transcript_hash;
  std::vector<int32_t> capabilities;
};
struct WireFrame {
  std::optional<uint32_t> transcript_version;
  ByteView invite_id;
  std::optional<uint32_t> sequence;
  uint32_t member = 0;  // field number of the content member set, 0 for none
  WireBinding binding;
  WireValue value;
  WireConfirmation confirmation;
};

// Writes over the struct it is given without clearing it, which is what lets a repeated member
// merge field by field.
bool parse_binding(ByteView in, int depth, WireBinding& b) {
  return pb::parse(in, depth, [&](const pb::Field& f, int d) {
    switch (f.number) {
      case 1: return pb::read_i32(f, b.role);
      case 2: return pb::read_bytes(f, b.invite_id);
      case 3: return pb::read_bytes(f, b.invite_nonce);
      case 4: return pb::read_bytes(f, b.noise_handshake_hash);
      case 5: return pb::read_string(f, b.device_id);
      case 6: return pb::read_bytes(f, b.identity_key);
      case 7: return pb::parse_version_field(f, d, b.protocol_min);
      case 8: return pb::parse_version_field(f, d, b.protocol_max);
      case 9: return pb::read_bytes(f, b.mls_bootstrap_binding);
      case 10: return pb::read_bytes(f, b.endpoint_preference_hash);
      case 11: return pb::read_bytes(f, b.signature);
      default: return true;
    }
  });
}

bool parse_value(ByteView in, int depth, WireValue& v) {
  return pb::parse(in, depth, [&](const pb::Field& f, int) {
    switch (f.number) {
      case 1: return pb::read_i32(f, v.role);
      case 2: return pb::read_bytes(f, v.invite_id);
      case 3: return pb::read_bytes(f, v.value);
      default: return true;
    }
  });
}

bool parse_confirmation(ByteView in, int depth, WireConfirmation& c) {
  return pb::parse(in, depth, [&](const pb::Field& f, int) {
    switch (f.number) {
      case 1: return pb::read_i32(f, c.role);
      case 2: return pb::read_bytes(f, c.invite_id);
      case 3: return pb::read_bytes(f, c.transcript_hash);
      case 4:
        return pb::read_repeated_i32(f, [&](int32_t v) {
          // Bounds memory. Through decode_frame the cap is not reached, since a code takes at
          // least one byte and the whole frame is limited to kMaxFrameBytes.
          if (c.capabilities.size() < kMaxFrameBytes) c.capabilities.push_back(v);
        });
      default: return true;
    }
  });
}

uint8_t role_of(const PairingFrameContent& c) {
  return std::visit([](const auto& v) { return v.role; }, c);
}
// Returns a reference into the content, so it is valid only while the content lives. The lambda's
// explicit return type is needed; without it the lambda would return a copy and the reference
// would dangle.
const std::array<uint8_t, 16>& invite_id_of(const PairingFrameContent& c) {
  return std::visit([](const auto& v) -> const std::array<uint8_t, 16>& { return v.invite_id; }, c);
}

template <class S>
void write_binding(S& s, const PairingIdentityBinding& b, bool with_signature) {
  pb::int32_field_nz(s, 1, b.role);
  pb::len_field(s, 2, ByteView(b.invite_id));
  pb::len_field(s, 3, ByteView(b.invite_nonce));
  pb::len_field(s, 4, ByteView(b.noise_handshake_hash));
  pb::write_device_id(s, 5, b.device_id);
  pb::len_field(s, 6, ByteView(b.identity_public_key));
  pb::write_version_full(s, 7, b.protocol_min);
  pb::write_version_full(s, 8, b.protocol_max);
  pb::len_field_nz(s, 9, ByteView(b.mls_bootstrap_binding));
  pb::len_field(s, 10, ByteView(b.endpoint_preference_hash));
  if (with_signature) pb::len_field(s, 11, ByteView(b.signature));
}

// The member numbers used here must match those in convert_content and decode_frame.
template <class S>
void write_content(S& s, const PairingFrameContent& content) {
  if (auto* b = std::get_if<PairingIdentityBinding>(&content)) {
    pb::message_field(s, 4, [&](auto& m) { write_binding(m, *b, true); });
  } else if (auto* c = std::get_if<PairingCommitment>(&content)) {
    pb::message_field(s, 5, [&](auto& m) {
      pb::int32_field_nz(m, 1, c->role);
      pb::len_field(m, 2, ByteView(c->invite_id));
      pb::len_field(m, 3, ByteView(c->commitment));
    });
  } else if (auto* r = std::get_if<PairingReveal>(&content)) {
    pb::message_field(s, 6, [&](auto& m) {
      pb::int32_field_nz(m, 1, r->role);
      pb::len_field(m, 2, ByteView(r->invite_id));
      pb::len_field(m, 3, ByteView(r->contribution));
    });
  } else if (auto* k = std::get_if<PairingConfirmation>(&content)) {
    pb::message_field(s, 7, [&](auto& m) {
      pb::int32_field_nz(m, 1, k->role);
      pb::len_field(m, 2, ByteView(k->invite_id));
      pb::len_field(m, 3, ByteView(k->transcript_hash));
      // An empty list writes no field, so a received field 4 of length zero is refused as
      // non-canonical.
      if (!k->capabilities.empty()) {
        // A packed field starts with its byte length, so the sizes are summed before any value is
        // written. Codes 1 and 200 would take one and two bytes, giving a length of 3.
        size_t n = 0;
        for (auto cap : k->capabilities) n += pb::varint_size(static_cast<uint64_t>(capability_code(cap)));
        pb::key(m, 4, pb::kLen);
        pb::varint(m, n);
        for (auto cap : k->capabilities) pb::varint(m, static_cast<uint64_t>(capability_code(cap)));
      }
    });
  }
}

template <class S>
void write_frame(S& s, const PairingFrame& f) {
  pb::varint_field(s, 1, f.transcript_version);
  pb::len_field(s, 2, ByteView(f.invite_id));
  pb::varint_field(s, 3, f.sequence);
  write_content(s, f.content);
}

// Returns the error, so nullopt means success, here and in the other convert functions. That is
// the reverse of the pb helpers, which return true on success.
std::optional<FE> convert_role(int32_t role, ByteView invite_id, uint8_t& out_role,
                               std::array<uint8_t, 16>& out_id) {
  // Compared as a 32-bit value, because 257 narrowed to eight bits would become the valid role 1.
  if (role != 1 && role != 2) return FE::InvalidField;
  if (!pb::to_array(invite_id, out_id)) return FE::InvalidField;
  out_role = static_cast<uint8_t>(role);
  return std::nullopt;
}

std::optional<FE> convert_binding(const WireBinding& w, PairingIdentityBinding& b) {
  if (auto e = convert_role(w.role, w.invite_id, b.role, b.invite_id)) return e;
  if (!pb::to_array(w.invite_nonce, b.invite_nonce) ||
      !pb::to_array(w.noise_handshake_hash, b.noise_handshake_hash))
    return FE::InvalidField;
  auto id = protocol::parse_device_id(w.device_id);
  if (!id) return FE::InvalidField;
  b.device_id = *id;
  if (!pb::to_array(w.identity_key, b.identity_public_key)) return FE::InvalidField;
  for (auto [wire, out] : {std::pair{&w.protocol_min, &b.protocol_min}, std::pair{&w.protocol_max, &b.protocol_max}}) {
    switch (pb::to_version(*wire, *out)) {
      // An absent version counts as Malformed and one out of range as InvalidField; decode_invite
      // reports InvalidField for both.
      case pb::VersionCheck::absent: return FE::Malformed;
      case pb::VersionCheck::out_of_range: return FE::InvalidField;
      case pb::VersionCheck::ok: break;
    }
  }
  if (!pb::to_array(w.endpoint_preference_hash, b.endpoint_preference_hash) ||
      !pb::to_array(w.signature, b.signature))
    return FE::InvalidField;
  // Copied without a look inside; check_identity_binding decodes it later.
  b.mls_bootstrap_binding.assign(w.mls_bootstrap_binding.begin(), w.mls_bootstrap_binding.end());
  return std::nullopt;
}

std::optional<FE> convert_content(const WireFrame& w, PairingFrameContent& out) {
  switch (w.member) {
    case 4: {
      PairingIdentityBinding b;
      if (auto e = convert_binding(w.binding, b)) return e;
      out = std::move(b);
      return std::nullopt;
    }
    case 5:
    // Commitment and reveal share the conversion, and the type is chosen only at the end.
    case 6: {
      uint8_t role;
      std::array<uint8_t, 16> id;
      std::array<uint8_t, 32> value;
      if (auto e = convert_role(w.value.role, w.value.invite_id, role, id)) return e;
      if (!pb::to_array(w.value.value, value)) return FE::InvalidField;
      if (w.member == 5)
        out = PairingCommitment{role, id, value};
      else
        out = PairingReveal{role, id, value};
      return std::nullopt;
    }
    // This is member 7: decode_frame sets no member outside 4 to 7 and refuses 0 before calling.
    default: {
      PairingConfirmation c;
      if (auto e = convert_role(w.confirmation.role, w.confirmation.invite_id, c.role, c.invite_id)) return e;
      if (!pb::to_array(w.confirmation.transcript_hash, c.transcript_hash)) return FE::InvalidField;
      c.capabilities.reserve(w.confirmation.capabilities.size());
      for (int32_t code : w.confirmation.capabilities) {
        auto cap = protocol::capability_from_code(code);
        // An unknown capability code fails the whole frame rather than being dropped, since a
        // dropped code would change what was confirmed.
        if (!cap) return FE::InvalidField;
        c.capabilities.push_back(*cap);
      }
      out = std::move(c);
      return std::nullopt;
    }
  }
}

// Thirty-two entries let five bits pick a word. Two devices can compare words only if their tables
// agree, so changing or reordering entries breaks the comparison between differing builds.
constexpr std::string_view kWords[32] = {
    "amber",  "beacon", "cedar",  "delta",  "ember",  "frost",  "garden", "harbor",
    "ivory",  "jungle", "kernel", "lemon",  "meadow", "nectar", "orbit",  "pebble",
    "quartz", "river",  "solar",  "timber", "umber",  "velvet", "willow", "xenon",
    "yellow", "zephyr", "acorn",  "birch",  "coral",  "dune",   "eagle",  "flame",
};

}  // namespace

// ---- invitation ----

std::string_view error_text(PairingInviteError e) {
  switch (e) {
    case IE::TooLarge: return "pairing invitation too large";
    case IE::Malformed: return "malformed pairing invitation";
    case IE::InvalidField: return "invalid pairing invitation field";
    case IE::UnsupportedVersion: return "unsupported pairing invitation version";
    case IE::InvalidValidity: return "invalid pairing invitation validity";
    case IE::IdentityMismatch: return "pairing invitation identity mismatch";
    case IE::InvalidEndpoints: return "invalid pairing invitation endpoints";
    case IE::NonCanonical: return "pairing invitation is not canonical";
  }
  // Covers a value that matches no enumerator.
  return "malformed pairing invitation";
}

// Shared by both invitation lists and by endpoints_hash, so whatever can be hashed also satisfies
// the invitation's rules for a list. An empty list passes.
base::Result<void, IE> check_endpoint_list(const std::vector<std::string>& list) {
  if (list.size() > kMaxEndpoints) return unexpected(IE::InvalidEndpoints);
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string& e = list[i];
    // The limit counts bytes, not characters.
    if (e.empty() || e.size() > kMaxEndpointBytes) return unexpected(IE::InvalidEndpoints);
    ByteView b = base::as_bytes(e);
    // Has to come before the loop below: next_code_point trusts the lead byte, and a cut-off
    // sequence at the end would step past the end pointer, which the loop compares for equality
    // only.
    if (!pb::utf8_valid(b)) return unexpected(IE::InvalidEndpoints);
    const uint8_t* p = b.data();
    const uint8_t* end = p + b.size();
    while (p != end)
      if (is_space_or_control(next_code_point(p))) return unexpected(IE::InvalidEndpoints);
    // Strictly ascending order also excludes duplicates: "a:1", "b:1" passes, while "b:1", "a:1"
    // and "a:1", "a:1" both fail.
    if (i > 0 && !lexically_less(list[i - 1], e)) return unexpected(IE::InvalidEndpoints);
  }
  return {};
}

// Judges the lifetime from the two timestamps alone, since no current time is passed in. The
// signature is not looked at either, so an invitation can be validated before it is signed.
base::Result<void, IE> validate_invite(const PairingInvite& v) {
  if (v.transcript_version != 1) return unexpected(IE::UnsupportedVersion);
  // The range must stay within one non-zero major version: 1.2 to 1.5 passes, while 1.5 to 1.2 and
  // 1.0 to 2.0 fail.
  if (v.protocol_min.major == 0 || v.protocol_min.major != v.protocol_max.major ||
      v.protocol_min.minor > v.protocol_max.minor)
    return unexpected(IE::UnsupportedVersion);
  // The first test keeps the unsigned subtraction from wrapping when the expiry precedes the
  // creation time.
  if (v.expires_at_ms <= v.created_at_ms || v.expires_at_ms - v.created_at_ms > kMaxInviteLifetimeMs)
    return unexpected(IE::InvalidValidity);
  if (pb::all_zero(v.invite_id) || v.noise_message.size() != 32) return unexpected(IE::InvalidField);
  // The id must be the one derived from the identity key carried in the same invitation.
  if (v.inviter_device_id != protocol::device_id_from_key(v.inviter_identity_public_key))
    return unexpected(IE::IdentityMismatch);
  BASE_TRY(check_endpoint_list(v.lan_endpoints));
  BASE_TRY(check_endpoint_list(v.relay_preferences));
  return {};
}

base::Result<Bytes, IE> encode_invite(const PairingInvite& v) { return encode_invite_with(v, true); }

// Can be called before the signature is filled in, as neither the validation nor the encoding
// reads it.
base::Result<Bytes, IE> invite_signing_bytes(const PairingInvite& v) { return encode_invite_with(v, false); }

base::Result<PairingInvite, IE> decode_invite(ByteView bytes) {
  if (bytes.size() > kMaxInviteBytes) return unexpected(IE::TooLarge);
  WireInvite w;
  bool ok = pb::parse(bytes, 0, [&](const pb::Field& f, int depth) {
    switch (f.number) {
      case 1: return pb::read_opt_u32(f, w.transcript_version);
      case 2: return pb::read_bytes(f, w.invite_id);
      case 3: return pb::read_bytes(f, w.nonce);
      case 4: return pb::read_opt_u64(f, w.created);
      case 5: return pb::read_opt_u64(f, w.expires);
      case 6: return pb::parse_version_field(f, depth, w.protocol_min);
      case 7: return pb::parse_version_field(f, depth, w.protocol_max);
      case 8: return pb::read_string(f, w.inviter_device_id);
      case 9: return pb::read_bytes(f, w.identity_key);
      case 10: return pb::read_bytes(f, w.noise_message);
      case 11:
      case 12: {
        std::string_view t;
        // Returning false here makes the entire parse fail, which is reported as Malformed.
        if (!pb::read_string(f, t)) return false;
        (f.number == 11 ? w.lan : w.relay).push_back(t);
        return true;
      }
      case 13: return pb::read_bytes(f, w.signature);
      // Skipped while parsing, yet absent from the re-encoding, so an invitation with unknown
      // fields is refused at the end.
      default: return true;
    }
  });
  if (!ok) return unexpected(IE::Malformed);
  PairingInvite v;
  // The upper bound guards the cast below: 65537 would turn into version 1.
  if (!w.transcript_version || *w.transcript_version > 0xffff) return unexpected(IE::InvalidField);
  v.transcript_version = static_cast<uint16_t>(*w.transcript_version);
  if (!pb::to_array(w.invite_id, v.invite_id) || !pb::to_array(w.nonce, v.nonce) || !w.created || !w.expires)
    return unexpected(IE::InvalidField);
  v.created_at_ms = *w.created;
  v.expires_at_ms = *w.expires;
  if (pb::to_version(w.protocol_min, v.protocol_min) != pb::VersionCheck::ok ||
      pb::to_version(w.protocol_max, v.protocol_max) != pb::VersionCheck::ok)
    return unexpected(IE::InvalidField);
  auto id = protocol::parse_device_id(w.inviter_device_id);
  if (!id) return unexpected(IE::InvalidField);
  v.inviter_device_id = *id;
  if (!pb::to_array(w.identity_key, v.inviter_identity_public_key) || !pb::to_array(w.signature, v.signature))
    return unexpected(IE::InvalidField);
  v.noise_message.assign(w.noise_message.begin(), w.noise_message.end());
  v.lan_endpoints.assign(w.lan.begin(), w.lan.end());
  v.relay_preferences.assign(w.relay.begin(), w.relay.end());
  // Runs once all fields are in place, because its rules compare fields with each other, such as
  // the id with the key.
  BASE_TRY(validate_invite(v));
  auto again = pb::encode(kMaxInviteBytes, [&](auto& s) { write_invite(s, v, true); });
  // Catches what the parse tolerates, such as fields in another order or a single field sent
  // twice.
  if (!again || !pb::equal(*again, bytes)) return unexpected(IE::NonCanonical);
  return v;
}

base::Result<std::string, IE> invite_to_text(const PairingInvite& v) {
  auto bytes = BASE_TRY(encode_invite(v));
  std::string text(kInviteTextPrefix);
  text += base::base64url_encode(bytes);
  return text;
}

base::Result<PairingInvite, IE> invite_from_text(std::string_view text) {
  if (text.size() > kMaxInviteText) return unexpected(IE::TooLarge);
  // The comparison includes equality, so a text made of the prefix alone is refused too.
  if (text.size() <= kInviteTextPrefix.size() || text.substr(0, kInviteTextPrefix.size()) != kInviteTextPrefix)
    return unexpected(IE::Malformed);
  std::string_view rest = text.substr(kInviteTextPrefix.size());
  // Padding is refused up front, so the result does not depend on how the decoder treats it.
  if (rest.find('=') != std::string_view::npos) return unexpected(IE::Malformed);
  auto bytes = base::base64url_decode(rest);
  if (!bytes) return unexpected(IE::Malformed);
  // Different texts can stand for the same bytes when the last character has unused bits: "AA" and
  // "AB" both hold one zero byte, but only "AA" is what the encoder writes.
  if (base::base64url_encode(*bytes) != rest) return unexpected(IE::NonCanonical);
  return decode_invite(*bytes);
}

// Hashes the label, a zero byte, then for each list its entry count and its entries, each preceded
// by its length. Any change to this layout changes the hash, so both sides must use the same one.
base::Result<std::array<uint8_t, 32>, IE> endpoints_hash(const std::vector<std::string>& lan,
                                                          const std::vector<std::string>& relay) {
  BASE_TRY(check_endpoint_list(lan));
  BASE_TRY(check_endpoint_list(relay));
  crypto::Sha256 h;
  h.update(base::as_bytes(kEndpointsLabel));
  const uint8_t zero = 0;
  h.update(ByteView(&zero, 1));
  auto be32 = [&](uint32_t n) {
    // Big-endian by explicit shifts, so the digest does not depend on the machine's byte order.
    uint8_t b[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    h.update(ByteView(b, 4));
  };
  // Counts and lengths keep the lists apart: "a" as the only LAN entry feeds 1, 1, "a", 0, while
  // "a" as the only relay entry feeds 0, 1, 1, "a".
  for (const auto* list : {&lan, &relay}) {
    be32(static_cast<uint32_t>(list->size()));
    for (const auto& e : *list) {
      be32(static_cast<uint32_t>(e.size()));
      h.update(base::as_bytes(e));
    }
  }
  return h.finish();
}

// ---- frames ----

std::string_view error_text(PairingFrameError e) {
  switch (e) {
    case FE::TooLarge: return "pairing frame too large";
    case FE::Malformed: return "malformed pairing frame";
    case FE::NonCanonical: return "pairing frame is not canonical";
    case FE::InvalidField: return "invalid pairing frame field";
    case FE::UnsupportedVersion: return "unsupported pairing frame version";
    case FE::OutOfSequence: return "pairing frame out of sequence";
  }
  return "malformed pairing frame";
}

// Roles 1 and 2 take turns within each content kind: index 0 gives 1 and 2, index 1 gives 3 and 4.
// Reordering the variant's alternatives would therefore change the numbers on the wire.
uint8_t expected_sequence(const PairingFrameContent& content) {
  return static_cast<uint8_t>(role_of(content) + 2 * content.index());
}

base::Result<void, FE> check_identity_binding(const PairingIdentityBinding& b) {
  if (pb::all_zero(b.invite_id)) return unexpected(FE::InvalidField);
  if (b.protocol_min.major == 0 || b.protocol_min.major != b.protocol_max.major ||
      b.protocol_min.minor > b.protocol_max.minor)
    return unexpected(FE::InvalidField);
  // A well-formed range that shares nothing with the spoken versions gets its own error, so it can
  // be told from a badly formed one.
  if (!pb::overlaps_spoken(b.protocol_min, b.protocol_max)) return unexpected(FE::UnsupportedVersion);
  if (b.device_id != protocol::device_id_from_key(b.identity_public_key)) return unexpected(FE::InvalidField);
  // The embedded binding is decoded only to test it and the result is dropped; whatever goes wrong
  // inside is reported as InvalidField.
  if (b.mls_bootstrap_binding.empty() || b.mls_bootstrap_binding.size() > kMaxBindingBytes ||
      !mls_bootstrap_wire::decode_binding(b.mls_bootstrap_binding))
    return unexpected(FE::InvalidField);
  return {};
}

base::Result<void, FE> validate_frame(const PairingFrame& f) {
  if (f.transcript_version != 1) return unexpected(FE::UnsupportedVersion);
  if (pb::all_zero(f.invite_id)) return unexpected(FE::InvalidField);
  uint8_t role = role_of(f.content);
  if (role != 1 && role != 2) return unexpected(FE::InvalidField);
  if (auto* b = std::get_if<PairingIdentityBinding>(&f.content)) {
    BASE_TRY(check_identity_binding(*b));
  } else {
    // Identity bindings get the same zero test inside check_identity_binding.
    if (pb::all_zero(invite_id_of(f.content))) return unexpected(FE::InvalidField);
    if (auto* c = std::get_if<PairingConfirmation>(&f.content)) {
      // Starting at 1 lets empty and single-entry lists pass. Strict order excludes duplicates and
      // gives a set of capabilities one encoding.
      for (size_t i = 1; i < c->capabilities.size(); ++i)
        if (!(c->capabilities[i - 1] < c->capabilities[i])) return unexpected(FE::InvalidField);
    }
  }
  // The id stands in both the frame and its content and must match; a mismatch is reported as
  // OutOfSequence, like a wrong number.
  if (f.sequence != expected_sequence(f.content) || f.invite_id != invite_id_of(f.content))
    return unexpected(FE::OutOfSequence);
  return {};
}

base::Result<Bytes, FE> encode_frame(const PairingFrame& f) {
  BASE_TRY(validate_frame(f));
  auto out = pb::encode(kMaxFrameBytes, [&](auto& s) { write_frame(s, f); });
  if (!out) return unexpected(FE::TooLarge);
  return std::move(*out);
}

// Gives the bare binding without its signature and without the frame around it.
base::Result<Bytes, FE> encode_identity_binding(const PairingIdentityBinding& b) {
  BASE_TRY(check_identity_binding(b));
  // With SIZE_MAX as the limit, size is no ground for refusal, which is why the result is used
  // without a test. The variable-length part was already bounded by the check above.
  auto out = pb::encode(SIZE_MAX, [&](auto& s) { write_binding(s, b, false); });
  return std::move(*out);
}

base::Result<PairingFrame, FE> decode_frame(ByteView bytes) {
  if (bytes.empty()) return unexpected(FE::Malformed);
  if (bytes.size() > kMaxFrameBytes) return unexpected(FE::TooLarge);
  WireFrame w;
  bool ok = pb::parse(bytes, 0, [&](const pb::Field& f, int depth) {
    switch (f.number) {
      case 1: return pb::read_opt_u32(f, w.transcript_version);
      case 2: return pb::read_bytes(f, w.invite_id);
      case 3: return pb::read_opt_u32(f, w.sequence);
      case 4:
      case 5:
      case 6:
      case 7:
        // A content member has to be length-delimited; the nested parsers below read f.bytes.
        if (!f.is(pb::kLen)) return false;
        // Another member replaces the one set before; the same member again merges.
        if (w.member != f.number) {
          // Such a frame is still refused in the end, because the re-encoding holds a single
          // member once. Clearing the structs keeps values of the old member out of the new one.
          w.binding = {};
          w.value = {};
          w.confirmation = {};
          w.member = f.number;
        }
        if (f.number == 4) return parse_binding(f.bytes, depth + 1, w.binding);
        if (f.number == 7) return parse_confirmation(f.bytes, depth + 1, w.confirmation);
        return parse_value(f.bytes, depth + 1, w.value);
      default:
        return true;
    }
  });
  if (!ok) return unexpected(FE::Malformed);
  if (w.member == 0) return unexpected(FE::Malformed);
  PairingFrame frame;
  // The content is converted before the frame's own fields are tested, so when both are bad the
  // content's error is the one returned.
  if (auto e = convert_content(w, frame.content)) return unexpected(*e);
  if (!w.transcript_version) return unexpected(FE::Malformed);
  if (*w.transcript_version > 0xffff) return unexpected(FE::UnsupportedVersion);
  frame.transcript_version = static_cast<uint16_t>(*w.transcript_version);
  if (!pb::to_array(w.invite_id, frame.invite_id)) return unexpected(FE::InvalidField);
  if (!w.sequence) return unexpected(FE::Malformed);
  // Tested before narrowing, since 257 would become 1, a number that can be valid.
  if (*w.sequence > 255) return unexpected(FE::OutOfSequence);
  frame.sequence = static_cast<uint8_t>(*w.sequence);
  BASE_TRY(validate_frame(frame));
  auto again = pb::encode(kMaxFrameBytes, [&](auto& s) { write_frame(s, frame); });
  if (!again) return unexpected(FE::NonCanonical);
  // The re-encoding is a plaintext copy of the frame (a reveal's contribution): wiped.
  const bool canonical = pb::equal(*again, bytes);
  // The comparison has to come first because it reads this buffer, and the wipe comes before both
  // returns so that a refused frame leaves no copy here either.
  base::secure_wipe(again->data(), again->size());
  if (!canonical) return unexpected(FE::NonCanonical);
  return frame;
}

// ---- short authentication words ----

std::string_view sas_word(uint32_t index) { return kWords[index & 31]; }

// Six groups of five bits, highest first, cover the low 30 bits; the top two bits show only in the
// decimal form. For 33 the words are "amber" four times, then "beacon" twice, and the decimal is
// 0000000033.
RawDisplay sas_words(uint32_t v) {
  RawDisplay d;
  d.words.reserve(6);
  for (int shift = 25; shift >= 0; shift -= 5) d.words.emplace_back(kWords[(v >> shift) & 31]);
  // The largest 32-bit value, 4294967295, has ten digits, so the padded text always has ten
  // characters and fits with its terminator.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%010u", static_cast<unsigned>(v));
  d.decimal = buf;
  return d;
}

}  // namespace korvane::pairing_wire

namespace korvane::protocol {

// The first failing test decides the code: 4 for a zero contact id or pairing time, then 2 for a
// list that is unsorted or has duplicates, and 7 when both tests pass.
uint8_t check_capability_lists(const shared::RawSummary& s) {
  if (pb::all_zero(s.contact_id) || s.paired_at_ms == 0) return 4;
  for (const auto* list : {&s.inbound_capabilities, &s.outbound_capabilities})
    for (size_t i = 1; i < list->size(); ++i)
      if (!((*list)[i - 1] < (*list)[i])) return 2;
  return 7;
}

}  // namespace korvane::protocol
