#include <noise/noise.hpp>

#include <gtest/gtest.h>

#include <limits>

#include "vectors.hpp"

namespace {

using noise::HandshakeConfig;
using noise::HandshakeState;
using noise::NoiseError;

base::Bytes unhex(std::string_view s) {
  base::Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(std::stoi(std::string(s.substr(i, 2)), nullptr, 16));
  return out;
}

crypto::X25519KeyPair key_from(std::string_view hex) {
  return crypto::x25519_from_secret(unhex(hex)).value();
}

const noise::HandshakePattern& pattern_named(std::string_view name) {
  return name == "NN" ? noise::pattern_nn() : noise::pattern_xx();
}

HandshakeConfig config_for(const NoiseVector& v, bool initiator) {
  HandshakeConfig c;
  c.pattern = &pattern_named(v.pattern);
  c.initiator = initiator;
  c.prologue = unhex(v.prologue);
  auto st = initiator ? v.init_static : v.resp_static;
  if (!st.empty()) c.static_key = key_from(st);
  c.fixed_ephemeral_for_testing = key_from(initiator ? v.init_ephemeral : v.resp_ephemeral);
  return c;
}

// Runs both sides of each published vector: every handshake and transport message must come out
// byte for byte, each side must read the other's, and both must end with the published hash.
TEST(NoiseVectors, HandshakeAndTransportMessagesMatch) {
  for (const auto& v : noise_vectors()) {
    SCOPED_TRACE(v.pattern);
    auto init = HandshakeState::initialize(config_for(v, true)).value();
    auto resp = HandshakeState::initialize(config_for(v, false)).value();
    size_t i = 0;
    for (; !init.is_complete(); ++i) {
      ASSERT_LT(i, v.messages.size());
      bool from_init = i % 2 == 0;
      auto& writer = from_init ? init : resp;
      auto& reader = from_init ? resp : init;
      auto msg = writer.write_message(unhex(v.messages[i].payload));
      ASSERT_TRUE(msg.has_value()) << i;
      EXPECT_EQ(*msg, unhex(v.messages[i].ciphertext)) << "message " << i;
      auto payload = reader.read_message(*msg);
      ASSERT_TRUE(payload.has_value()) << i;
      EXPECT_EQ(*payload, unhex(v.messages[i].payload));
    }
    ASSERT_TRUE(resp.is_complete());
    auto ti = init.split().value();
    auto tr = resp.split().value();
    EXPECT_EQ(base::Bytes(ti.handshake_hash.begin(), ti.handshake_hash.end()), unhex(v.handshake_hash));
    EXPECT_EQ(ti.handshake_hash, tr.handshake_hash);
    for (; i < v.messages.size(); ++i) {
      bool from_init = i % 2 == 0;
      auto& send = from_init ? ti.send : tr.send;
      auto& recv = from_init ? tr.receive : ti.receive;
      auto ct = send.encrypt_with_ad({}, unhex(v.messages[i].payload));
      ASSERT_TRUE(ct.has_value());
      EXPECT_EQ(*ct, unhex(v.messages[i].ciphertext)) << "transport message " << i;
      auto pt = recv.decrypt_with_ad({}, *ct);
      ASSERT_TRUE(pt.has_value());
      EXPECT_EQ(*pt, unhex(v.messages[i].payload));
    }
  }
}

struct Pair {
  HandshakeState init, resp;
};

Pair fresh_pair(const noise::HandshakePattern& p) {
  HandshakeConfig ci, cr;
  ci.pattern = cr.pattern = &p;
  ci.initiator = true;
  if (&p == &noise::pattern_xx()) {
    ci.static_key = crypto::x25519_generate().value();
    cr.static_key = crypto::x25519_generate().value();
  }
  return {HandshakeState::initialize(std::move(ci)).value(), HandshakeState::initialize(std::move(cr)).value()};
}

// Fresh random keys: XX tells each side the other's static key; NN tells nobody anything.
TEST(NoiseHandshake, RandomKeysAgreeAndXxRevealsStatics) {
  for (auto* p : {&noise::pattern_nn(), &noise::pattern_xx()}) {
    SCOPED_TRACE(p->name);
    auto pair = fresh_pair(*p);
    for (size_t i = 0; i < p->messages.size(); ++i) {
      auto& w = i % 2 == 0 ? pair.init : pair.resp;
      auto& r = i % 2 == 0 ? pair.resp : pair.init;
      EXPECT_TRUE(w.my_turn());
      EXPECT_FALSE(r.my_turn());
      auto m = w.write_message(base::as_bytes("hi")).value();
      EXPECT_EQ(r.read_message(m).value(), base::Bytes({'h', 'i'}));
    }
    EXPECT_EQ(pair.init.handshake_hash(), pair.resp.handshake_hash());
    EXPECT_EQ(pair.init.remote_static().has_value(), p == &noise::pattern_xx());
    if (p == &noise::pattern_xx()) {
      EXPECT_TRUE(pair.resp.remote_static().has_value());
    }
    EXPECT_EQ(pair.init.write_message({}).error(), NoiseError::finished);
  }
}

// A handshake message altered, cut short or sent out of turn fails, and the failed state takes
// nothing more.
TEST(NoiseHandshake, BadMessagesFailAndPoisonTheState) {
  struct Case {
    const char* name;
    size_t cut;        // bytes removed from the end
    size_t flip;       // byte index to flip, or npos
    NoiseError want;
  };
  const Case cases[] = {
      {"tag flipped", 0, 40, NoiseError::decrypt_failed},
      {"ephemeral flipped", 0, 3, NoiseError::decrypt_failed},
      {"tag cut", 1, std::string::npos, NoiseError::decrypt_failed},
      {"key cut", 20, std::string::npos, NoiseError::short_message},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = fresh_pair(noise::pattern_nn());
    auto m1 = pair.init.write_message({}).value();
    ASSERT_TRUE(pair.resp.read_message(m1).has_value());
    auto m2 = pair.resp.write_message({}).value();
    ASSERT_EQ(m2.size(), 48u);
    if (c.flip != std::string::npos) m2[c.flip] ^= 1;
    m2.resize(m2.size() - c.cut);
    EXPECT_EQ(pair.init.read_message(m2).error(), c.want);
    EXPECT_TRUE(pair.init.failed());
    EXPECT_FALSE(pair.init.is_complete());
    EXPECT_EQ(pair.init.split().error(), NoiseError::not_finished);
    EXPECT_EQ(pair.init.read_message(m2).error(), NoiseError::finished);
  }
  auto pair = fresh_pair(noise::pattern_nn());
  EXPECT_EQ(pair.resp.write_message({}).error(), NoiseError::wrong_turn);
  EXPECT_EQ(pair.init.read_message(base::Bytes(32)).error(), NoiseError::wrong_turn);
  // A prologue both sides do not share changes the hash, so the first encrypted payload fails.
  HandshakeConfig a, b;
  a.pattern = b.pattern = &noise::pattern_nn();
  a.initiator = true;
  a.prologue = {1};
  b.prologue = {2};
  auto ia = HandshakeState::initialize(std::move(a)).value();
  auto ib = HandshakeState::initialize(std::move(b)).value();
  ASSERT_TRUE(ib.read_message(ia.write_message({}).value()).has_value());
  EXPECT_EQ(ia.read_message(ib.write_message({}).value()).error(), NoiseError::decrypt_failed);
}

// The all-zero public key is refused by the key agreement rather than mixed in.
TEST(NoiseHandshake, LowOrderEphemeralRefused) {
  auto pair = fresh_pair(noise::pattern_nn());
  ASSERT_TRUE(pair.resp.read_message(pair.init.write_message({}).value()).has_value());
  EXPECT_EQ(pair.init.read_message(base::Bytes(48)).error(), NoiseError::dh_failed);
}

TEST(NoiseCipherState, NonceRulesAndFailedDecryptKeepsNonce) {
  noise::CipherState send, recv;
  base::Bytes key(32, 7);
  send.initialize_key(key);
  recv.initialize_key(key);
  auto c0 = send.encrypt_with_ad({}, base::as_bytes("a")).value();
  auto bad = c0;
  bad[0] ^= 1;
  EXPECT_EQ(recv.decrypt_with_ad({}, bad).error(), NoiseError::decrypt_failed);
  EXPECT_EQ(recv.nonce(), 0u);
  EXPECT_TRUE(recv.decrypt_with_ad({}, c0).has_value());
  EXPECT_EQ(recv.nonce(), 1u);
  // A replay of the same ciphertext no longer opens.
  EXPECT_FALSE(recv.decrypt_with_ad({}, c0).has_value());

  // The largest nonce is reserved: one below it is the last that can be used.
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  send.set_nonce(max - 1);
  recv.set_nonce(max - 1);
  auto last = send.encrypt_with_ad({}, base::as_bytes("z")).value();
  EXPECT_TRUE(recv.decrypt_with_ad({}, last).has_value());
  EXPECT_EQ(send.encrypt_with_ad({}, base::as_bytes("z")).error(), NoiseError::nonce_exhausted);
  EXPECT_EQ(recv.decrypt_with_ad({}, last).error(), NoiseError::nonce_exhausted);

  // Without a key, data passes through unchanged (the first handshake payloads).
  noise::CipherState empty;
  EXPECT_EQ(empty.encrypt_with_ad({}, base::as_bytes("x")).value(), base::Bytes({'x'}));
}

TEST(NoisePattern, ProtocolNames) {
  EXPECT_EQ(noise::protocol_name(noise::pattern_nn()), "Noise_NN_25519_ChaChaPoly_SHA256");
  EXPECT_EQ(noise::protocol_name(noise::pattern_xx()), "Noise_XX_25519_ChaChaPoly_SHA256");
  // XX needs a static key on both sides; without one the message that sends it fails.
  HandshakeConfig c;
  c.pattern = &noise::pattern_xx();
  auto resp = HandshakeState::initialize(std::move(c)).value();
  auto pair = fresh_pair(noise::pattern_xx());
  ASSERT_TRUE(resp.read_message(pair.init.write_message({}).value()).has_value());
  EXPECT_EQ(resp.write_message({}).error(), NoiseError::bad_pattern);
}

}  // namespace
