#include <korvane/protocol/mls_bootstrap_wire.hpp>
#include <korvane/protocol/pairing_wire.hpp>

#include "support.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace korvane::pairing_wire {
namespace {

using test::hex;
using test::Raw;

const std::array<uint8_t, 16> kInvite = test::filled<16>(0x31);

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

PairingIdentityBinding make_identity_binding(const test::Identity& who, uint8_t role) {
  PairingIdentityBinding b;
  b.role = role;
  b.invite_id = kInvite;
  b.invite_nonce = test::filled<32>(0x41);
  b.noise_handshake_hash = test::filled<32>(0x51);
  b.device_id = who.id;
  b.identity_public_key = who.keys.public_key;
  b.mls_bootstrap_binding = mls_bootstrap_wire::encode_binding(test::make_binding(who), true).value();
  b.endpoint_preference_hash = endpoints_hash({"tcp4://10.0.0.2:45817"}, {}).value();
  auto signing = encode_identity_binding(b);
  EXPECT_TRUE(signing.has_value());
  if (signing) b.signature = crypto::ed25519_sign(who.keys.secret_key, *signing).value();
  return b;
}

PairingFrame frame_of(PairingFrameContent content) {
  PairingFrame f;
  f.invite_id = kInvite;
  f.content = std::move(content);
  f.sequence = expected_sequence(f.content);
  return f;
}

PairingFrameContent content_of(size_t kind, uint8_t role, const test::Identity& who) {
  switch (kind) {
    case 0: return make_identity_binding(who, role);
    case 1: return PairingCommitment{role, kInvite, test::filled<32>(0x61)};
    case 2: return PairingReveal{role, kInvite, test::filled<32>(0x71)};
    default:
      return PairingConfirmation{role, kInvite, test::filled<32>(0x81),
                                 {protocol::Capability::message, protocol::Capability::clipboard,
                                  protocol::Capability::microphone}};
  }
}

TEST(PairingFrames, EveryKindAndRoleRoundTrips) {
  auto who = test::make_identity(8);
  for (size_t kind = 0; kind < 4; ++kind) {
    for (uint8_t role : {1, 2}) {
      PairingFrame f = frame_of(content_of(kind, role, who));
      EXPECT_EQ(f.sequence, role + 2 * kind);
      auto bytes = encode_frame(f);
      ASSERT_TRUE(bytes.has_value()) << kind << " " << int(role) << " " << int(bytes.error());
      auto back = decode_frame(*bytes);
      ASSERT_TRUE(back.has_value()) << kind << " " << int(role) << " " << int(back.error());
      EXPECT_EQ(*back, f);
      // protoc reads the same frame.
      std::string text = test::protoc_decode("PairingFrameV1", *bytes);
      EXPECT_NE(text.find("sequence: " + std::to_string(f.sequence) + "\n"), std::string::npos) << text;
      const char* member[] = {"identity_binding {", "commitment {", "reveal {", "confirmation {"};
      EXPECT_NE(text.find(member[kind]), std::string::npos) << text;
      EXPECT_NE(text.find("  role: " + std::to_string(role) + "\n"), std::string::npos) << text;
    }
  }
}

TEST(PairingFrames, ConfirmationCapabilitiesArePacked) {
  auto who = test::make_identity(8);
  PairingFrame f = frame_of(content_of(3, 1, who));
  Bytes bytes = encode_frame(f).value();
  // Packed codes 1, 10, 24 close the confirmation.
  EXPECT_EQ(Bytes(bytes.end() - 5, bytes.end()), hex("2203010a18"));
  std::string text = "transcript_version: 1 invite_id: " + test::text_bytes(kInvite) +
                     " sequence: 7 confirmation { role: 1 invite_id: " + test::text_bytes(kInvite) +
                     " transcript_hash: " + test::text_bytes(test::filled<32>(0x81)) +
                     " capabilities: [1, 10, 24] }";
  EXPECT_EQ(test::protoc_encode("PairingFrameV1", text), bytes);
}

TEST(PairingFrames, FrameRulesTable) {
  using E = PairingFrameError;
  auto who = test::make_identity(8);
  auto other = test::make_identity(9);
  auto confirm = [](std::vector<protocol::Capability> caps) {
    return PairingConfirmation{2, kInvite, test::filled<32>(1), std::move(caps)};
  };
  using protocol::Capability;
  struct Case {
    const char* why;
    std::function<PairingFrame()> make;
    std::optional<E> want;
  } cases[] = {
      {"commitment from role 1 as frame 3", [&] { auto f = frame_of(content_of(1, 1, who)); f.sequence = 3; return f; }, std::nullopt},
      {"commitment from role 1 as frame 4", [&] { auto f = frame_of(content_of(1, 1, who)); f.sequence = 4; return f; }, E::OutOfSequence},
      {"confirmation from role 2 as frame 8", [&] { auto f = frame_of(content_of(3, 2, who)); f.sequence = 8; return f; }, std::nullopt},
      {"confirmation from role 2 as frame 7", [&] { auto f = frame_of(content_of(3, 2, who)); f.sequence = 7; return f; }, E::OutOfSequence},
      {"reveal for another invitation", [&] { auto f = frame_of(PairingReveal{1, test::filled<16>(9), test::filled<32>(1)}); return f; }, E::OutOfSequence},
      {"all-zero frame invite id", [&] { auto f = frame_of(content_of(2, 1, who)); f.invite_id = {}; return f; }, E::InvalidField},
      {"all-zero content invite id", [&] { return frame_of(PairingReveal{1, {}, test::filled<32>(1)}); }, E::InvalidField},
      {"transcript version 2", [&] { auto f = frame_of(content_of(1, 1, who)); f.transcript_version = 2; return f; }, E::UnsupportedVersion},
      {"role 0", [&] { return frame_of(PairingCommitment{0, kInvite, {}}); }, E::InvalidField},
      {"role 3", [&] { return frame_of(PairingCommitment{3, kInvite, {}}); }, E::InvalidField},
      {"capabilities 1, 3, 2", [&] { return frame_of(confirm({Capability::message, Capability::send_file, Capability::sync})); }, E::InvalidField},
      {"a capability twice", [&] { return frame_of(confirm({Capability::message, Capability::message})); }, E::InvalidField},
      {"no capabilities", [&] { return frame_of(confirm({})); }, std::nullopt},
      {"binding range 1.0 to 1.1", [&] { auto b = make_identity_binding(who, 1); b.protocol_min = {1, 0}; b.protocol_max = {1, 1}; return frame_of(b); }, std::nullopt},
      {"binding range 1.4 to 1.9", [&] { auto b = make_identity_binding(who, 1); b.protocol_min = {1, 4}; b.protocol_max = {1, 9}; return frame_of(b); }, E::UnsupportedVersion},
      {"binding range 2.0 to 2.1", [&] { auto b = make_identity_binding(who, 1); b.protocol_min = {2, 0}; b.protocol_max = {2, 1}; return frame_of(b); }, E::UnsupportedVersion},
      {"binding range 1.3 to 1.2", [&] { auto b = make_identity_binding(who, 1); b.protocol_min = {1, 3}; b.protocol_max = {1, 2}; return frame_of(b); }, E::InvalidField},
      {"binding range 0.1 to 0.3", [&] { auto b = make_identity_binding(who, 1); b.protocol_min = {0, 1}; b.protocol_max = {0, 3}; return frame_of(b); }, E::InvalidField},
      {"binding id of another key", [&] { auto b = make_identity_binding(who, 1); b.device_id = other.id; return frame_of(b); }, E::InvalidField},
      {"binding without MLS binding", [&] { auto b = make_identity_binding(who, 1); b.mls_bootstrap_binding.clear(); return frame_of(b); }, E::InvalidField},
      {"binding with 12289 bytes of MLS binding", [&] { auto b = make_identity_binding(who, 1); b.mls_bootstrap_binding.resize(12289); return frame_of(b); }, E::InvalidField},
      {"binding whose MLS binding is not canonical", [&] { auto b = make_identity_binding(who, 1); b.mls_bootstrap_binding.push_back(0x60); b.mls_bootstrap_binding.push_back(1); return frame_of(b); }, E::InvalidField},
      {"binding zero invite id", [&] { auto b = make_identity_binding(who, 1); b.invite_id = {}; auto f = frame_of(b); return f; }, E::InvalidField},
  };
  for (const auto& c : cases) {
    PairingFrame f = c.make();
    auto valid = validate_frame(f);
    auto encoded = encode_frame(f);
    if (!c.want) {
      EXPECT_TRUE(valid.has_value()) << c.why;
      ASSERT_TRUE(encoded.has_value()) << c.why;
      EXPECT_EQ(decode_frame(*encoded).value(), f) << c.why;
    } else {
      ASSERT_FALSE(valid.has_value()) << c.why;
      EXPECT_EQ(valid.error(), *c.want) << c.why;
      ASSERT_FALSE(encoded.has_value()) << c.why;
      EXPECT_EQ(encoded.error(), *c.want) << c.why;
    }
  }
}

// Frames built by hand, for what the typed value cannot express.
TEST(PairingFrames, DecodingRulesTable) {
  using E = PairingFrameError;
  auto who = test::make_identity(8);
  auto commit = [](int64_t role, Bytes id, Bytes value) {
    return Raw().varint(1, static_cast<uint64_t>(role)).bytes(2, id).bytes(3, value);
  };
  Bytes inv(kInvite.begin(), kInvite.end());
  Bytes v32(32, 5);
  auto frame = [&](Raw head, uint32_t member, const Raw& body) { return head.msg(member, body).b; };
  Raw head = Raw().varint(1, 1).bytes(2, inv).varint(3, 3);
  Bytes good = frame(head, 5, commit(1, inv, v32));
  Bytes binding_body = encode_frame(frame_of(content_of(0, 1, who))).value();
  struct Case {
    const char* why;
    Bytes input;
    std::optional<E> want;
  } cases[] = {
      {"valid commitment", good, std::nullopt},
      {"empty input", {}, E::Malformed},
      {"16385 bytes", Bytes(16385, 0), E::TooLarge},
      {"no content", Raw().varint(1, 1).bytes(2, inv).varint(3, 3).b, E::Malformed},
      {"no sequence", frame(Raw().varint(1, 1).bytes(2, inv), 5, commit(1, inv, v32)), E::Malformed},
      {"no transcript version", frame(Raw().bytes(2, inv).varint(3, 3), 5, commit(1, inv, v32)), E::Malformed},
      {"sequence 300", frame(Raw().varint(1, 1).bytes(2, inv).varint(3, 300), 5, commit(1, inv, v32)), E::OutOfSequence},
      {"transcript version 2", frame(Raw().varint(1, 2).bytes(2, inv).varint(3, 3), 5, commit(1, inv, v32)), E::UnsupportedVersion},
      {"transcript version 70000", frame(Raw().varint(1, 70000).bytes(2, inv).varint(3, 3), 5, commit(1, inv, v32)), E::UnsupportedVersion},
      {"frame invite id of 15 bytes", frame(Raw().varint(1, 1).bytes(2, Bytes(15, 1)).varint(3, 3), 5, commit(1, Bytes(15, 1), v32)), E::InvalidField},
      {"role -1", frame(head, 5, commit(-1, inv, v32)), E::InvalidField},
      {"role 2^32 + 1 keeps its low bits", frame(head, 5, commit((1ll << 32) + 1, inv, v32)), E::NonCanonical},
      {"commitment of 31 bytes", frame(head, 5, commit(1, inv, Bytes(31, 5))), E::InvalidField},
      {"content checked before the version", frame(Raw().varint(1, 2).bytes(2, inv).varint(3, 3), 5, commit(1, inv, Bytes(31, 5))), E::InvalidField},
      {"capability 9", frame(Raw().varint(1, 1).bytes(2, inv).varint(3, 7), 7, Raw().varint(1, 1).bytes(2, inv).bytes(3, v32).bytes(4, Bytes{9})), E::InvalidField},
      {"capabilities unpacked", frame(Raw().varint(1, 1).bytes(2, inv).varint(3, 7), 7, Raw().varint(1, 1).bytes(2, inv).bytes(3, v32).varint(4, 1).varint(4, 2).varint(4, 3)), E::NonCanonical},
      {"capabilities packed", frame(Raw().varint(1, 1).bytes(2, inv).varint(3, 7), 7, Raw().varint(1, 1).bytes(2, inv).bytes(3, v32).bytes(4, Bytes{1, 2, 3})), std::nullopt},
      {"unknown field", concat({good, hex("4001")}), E::NonCanonical},
      {"empty bytes field written out", concat({frame(head, 5, commit(1, inv, v32)), hex("")}), std::nullopt},
      {"a later member replaces the earlier", concat({Raw().varint(1, 1).bytes(2, inv).varint(3, 5).msg(5, commit(1, inv, v32)).msg(6, commit(1, inv, v32)).b}), E::NonCanonical},
      {"a full binding frame", binding_body, std::nullopt},
      {"sequence absent beats nothing else", frame(Raw().varint(1, 1).bytes(2, inv), 5, commit(1, inv, v32)), E::Malformed},
  };
  for (const auto& c : cases) {
    auto got = decode_frame(c.input);
    if (!c.want) {
      EXPECT_TRUE(got.has_value()) << c.why << " " << (got ? 0 : int(got.error()));
    } else {
      ASSERT_FALSE(got.has_value()) << c.why;
      EXPECT_EQ(got.error(), *c.want) << c.why;
    }
  }
}

TEST(PairingFrames, BindingProtocolVersionPresence) {
  using E = PairingFrameError;
  auto who = test::make_identity(8);
  auto b = make_identity_binding(who, 1);
  Bytes good = encode_frame(frame_of(b)).value();
  // protocol_max is field 8 of the binding: 42 04 08 01 10 03; drop its minor.
  Bytes max = hex("420408011003");
  auto at = std::search(good.begin(), good.end(), max.begin(), max.end());
  ASSERT_NE(at, good.end());
  struct Case {
    const char* why;
    Bytes replacement;
    E want;
  } cases[] = {
      {"protocol_max without minor", hex("42020801"), E::Malformed},
      {"protocol_max without major", hex("42021003"), E::Malformed},
      {"protocol_max absent", {}, E::Malformed},
      {"protocol_max major 65536", hex("420608808004" "1003"), E::InvalidField},
  };
  for (const auto& c : cases) {
    Bytes inner(good.begin(), at);
    inner.insert(inner.end(), c.replacement.begin(), c.replacement.end());
    inner.insert(inner.end(), at + static_cast<long>(max.size()), good.end());
    size_t delta = max.size() - c.replacement.size();
    // The binding member's length is a two-byte varint right after its key 0x22 at offset 22.
    ASSERT_EQ(inner[22], 0x22);
    uint32_t len = (inner[23] & 0x7f) | uint32_t(inner[24]) << 7;
    len -= static_cast<uint32_t>(delta);
    inner[23] = static_cast<uint8_t>(len | 0x80);
    inner[24] = static_cast<uint8_t>(len >> 7);
    auto got = decode_frame(inner);
    ASSERT_FALSE(got.has_value()) << c.why;
    EXPECT_EQ(got.error(), c.want) << c.why;
  }
}

TEST(PairingFrames, BindingSigningBytes) {
  auto who = test::make_identity(8);
  auto b = make_identity_binding(who, 2);
  Bytes frame = encode_frame(frame_of(b)).value();
  Bytes signing = encode_identity_binding(b).value();
  // The member body is the signed binding; its last 66 bytes are the key 0x5a, 64 and the
  // signature, and the signing bytes are the rest.
  Bytes body(frame.end() - static_cast<long>(signing.size()) - 66, frame.end());
  EXPECT_EQ(Bytes(body.begin(), body.end() - 66), signing);
  EXPECT_EQ(Bytes(body.end() - 66, body.end() - 64), hex("5a40"));
  EXPECT_TRUE(crypto::ed25519_verify(who.keys.public_key, signing, b.signature).has_value());
  b.device_id[3] ^= 1;
  EXPECT_EQ(encode_identity_binding(b).error(), PairingFrameError::InvalidField);
}

TEST(SasWords, Table) {
  struct Case {
    uint32_t v;
    std::vector<std::string> words;
    std::string decimal;
  } cases[] = {
      {0, {"amber", "amber", "amber", "amber", "amber", "amber"}, "0000000000"},
      {(1u << 30) - 1, {"flame", "flame", "flame", "flame", "flame", "flame"}, "1073741823"},
      {33, {"amber", "amber", "amber", "amber", "beacon", "beacon"}, "0000000033"},
      {(7u << 25) | (16u << 10) | 25u, {"harbor", "amber", "amber", "quartz", "amber", "zephyr"}, "0234897433"},
      {0xffffffffu, {"flame", "flame", "flame", "flame", "flame", "flame"}, "4294967295"},
  };
  for (const auto& c : cases) {
    auto d = sas_words(c.v);
    EXPECT_EQ(d.words, c.words) << c.v;
    EXPECT_EQ(d.decimal, c.decimal) << c.v;
  }
  const char* all[] = {"amber", "beacon", "cedar",  "delta", "ember",  "frost",  "garden", "harbor",
                       "ivory", "jungle", "kernel", "lemon", "meadow", "nectar", "orbit",  "pebble",
                       "quartz", "river", "solar",  "timber", "umber", "velvet", "willow", "xenon",
                       "yellow", "zephyr", "acorn", "birch", "coral",  "dune",   "eagle",  "flame"};
  for (uint32_t i = 0; i < 32; ++i) EXPECT_EQ(sas_word(i), all[i]);
}

TEST(CapabilityLists, Verdicts) {
  using protocol::Capability;
  auto valid = [] {
    shared::RawSummary s;
    s.contact_id = test::filled<16>(1);
    s.paired_at_ms = 5;
    s.inbound_capabilities = {Capability::message, Capability::clipboard};
    s.outbound_capabilities = {Capability::sync, Capability::microphone};
    return s;
  };
  struct Case {
    const char* why;
    std::function<void(shared::RawSummary&)> edit;
    uint8_t want;
  } cases[] = {
      {"valid", [](shared::RawSummary&) {}, 7},
      {"both lists empty", [](shared::RawSummary& s) { s.inbound_capabilities.clear(); s.outbound_capabilities.clear(); }, 7},
      {"zero contact id", [](shared::RawSummary& s) { s.contact_id = {}; }, 4},
      {"pairing time 0", [](shared::RawSummary& s) { s.paired_at_ms = 0; }, 4},
      {"missing time beats bad order", [](shared::RawSummary& s) { s.paired_at_ms = 0; s.inbound_capabilities = {Capability::lock, Capability::sync}; }, 4},
      {"inbound capability twice", [](shared::RawSummary& s) { s.inbound_capabilities = {Capability::message, Capability::message}; }, 2},
      {"outbound descending", [](shared::RawSummary& s) { s.outbound_capabilities = {Capability::unlock, Capability::hotspot}; }, 2},
  };
  for (const auto& c : cases) {
    auto s = valid();
    c.edit(s);
    EXPECT_EQ(protocol::check_capability_lists(s), c.want) << c.why;
  }
}

}  // namespace
}  // namespace korvane::pairing_wire
