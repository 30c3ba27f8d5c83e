#include <p2p/secure_channel.hpp>

#include <noise/noise.hpp>

#include <gtest/gtest.h>

namespace p2p {
namespace {

Ed25519KeyPair key_from(uint8_t fill) {
  base::Bytes seed(32, fill);
  return Ed25519KeyPair::from_seed(seed).value();
}

// Moves everything each side has to write into the other, in pieces of `piece` bytes, until
// neither has output or one fails.
void pump(NoiseChannel& a, NoiseChannel& b, size_t piece = SIZE_MAX) {
  for (int round = 0; round < 16 && (a.has_output() || b.has_output()); ++round) {
    for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      base::Bytes out = from->take_output();
      for (size_t pos = 0; pos < out.size(); pos += piece) {
        auto r = to->feed(base::ByteView(out).subspan(pos, std::min(piece, out.size() - pos)));
        if (!r) return;
      }
    }
  }
}

base::Bytes pattern_bytes(size_t n) {
  base::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return b;
}

TEST(NoiseChannel, HandshakeAuthenticatesBothPeersAndCarriesData) {
  auto dial_key = key_from(1);
  auto listen_key = key_from(2);
  PeerId listen_id = PeerId::from_public_key(listen_key.public_key());
  for (size_t piece : {size_t{1}, size_t{7}, SIZE_MAX}) {
    SCOPED_TRACE(piece);
    auto d = NoiseChannel::dialer(dial_key, listen_id).value();
    auto l = NoiseChannel::listener(listen_key).value();
    EXPECT_FALSE(d.write(base::Bytes{1}).has_value());  // no transport data before the handshake
    pump(d, l, piece);
    ASSERT_TRUE(d.handshake_complete());
    ASSERT_TRUE(l.handshake_complete());
    EXPECT_EQ(d.remote_peer(), listen_id);
    EXPECT_EQ(l.remote_peer(), PeerId::from_public_key(dial_key.public_key()));
    EXPECT_EQ(l.remote_key(), dial_key.public_key());

    // Larger than one frame's plaintext: split into two frames, reassembled in order.
    base::Bytes big = pattern_bytes(kNoiseMaxPlaintext + 100);
    ASSERT_TRUE(d.write(big).has_value());
    base::Bytes wire = d.take_output();
    ASSERT_EQ(wire.size(), big.size() + 2 * (2 + 16));
    EXPECT_EQ(wire[0], 0xff);
    EXPECT_EQ(wire[1], 0xff);
    for (size_t pos = 0; pos < wire.size(); pos += piece)
      ASSERT_TRUE(l.feed(base::ByteView(wire).subspan(pos, std::min(piece, wire.size() - pos))).has_value());
    EXPECT_EQ(l.take_plaintext(), big);

    ASSERT_TRUE(l.write(base::Bytes{'o', 'k'}).has_value());
    pump(d, l, piece);
    EXPECT_EQ(d.take_plaintext(), (base::Bytes{'o', 'k'}));
  }
}

TEST(NoiseChannel, DialerRefusesAnotherPeerThanExpected) {
  auto dial_key = key_from(1);
  auto listen_key = key_from(2);
  auto other = key_from(3);
  auto d = NoiseChannel::dialer(dial_key, PeerId::from_public_key(other.public_key())).value();
  auto l = NoiseChannel::listener(listen_key).value();
  l.feed(d.take_output()).value();
  auto r = d.feed(l.take_output());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, P2pError::peer_mismatch);
  EXPECT_TRUE(d.failed());
  EXPECT_FALSE(d.has_output());  // the third message, with our identity, is never sent
  EXPECT_FALSE(l.handshake_complete());
  EXPECT_FALSE(d.feed(base::Bytes{0, 0}).has_value());  // a failed channel stays failed
}

// A responder written directly on the Noise engine, sending the payload a case asks for.
struct FakeResponder {
  noise::HandshakeState hs;
  crypto::X25519PublicKey static_pub;

  static FakeResponder make() {
    auto st = crypto::x25519_generate().value();
    auto pub = st.public_key;
    noise::HandshakeConfig cfg;
    cfg.pattern = &noise::pattern_xx();
    cfg.initiator = false;
    cfg.static_key = std::move(st);
    return FakeResponder{noise::HandshakeState::initialize(std::move(cfg)).value(), pub};
  }

  base::Bytes answer(base::ByteView framed_msg1, const base::Bytes& payload) {
    hs.read_message(framed_msg1.subspan(2)).value();
    base::Bytes msg2 = hs.write_message(payload).value();
    base::Bytes out(2 + msg2.size());
    out[0] = static_cast<uint8_t>(msg2.size() >> 8);
    out[1] = static_cast<uint8_t>(msg2.size());
    std::copy(msg2.begin(), msg2.end(), out.begin() + 2);
    return out;
  }
};

TEST(NoiseChannel, DialerRefusesBadIdentityPayloads) {
  auto dial_key = key_from(1);
  auto identity = key_from(2);
  auto stranger = key_from(3);
  struct Case {
    const char* name;
    std::function<base::Bytes(const crypto::X25519PublicKey&)> payload;
    P2pError kind;
  };
  auto sign = [](const Ed25519KeyPair& k, base::ByteView static_key) {
    auto s = k.sign(noise_static_key_message(static_key));
    return base::Bytes(s.begin(), s.end());
  };
  std::vector<Case> cases = {
      {"signature with a flipped bit",
       [&](const auto& st) {
         NoiseHandshakePayload p{identity.public_key().encode(), sign(identity, st), {}};
         p.identity_sig[10] ^= 1;
         return p.encode();
       },
       P2pError::bad_signature},
      {"signature over another static key",
       [&](const auto&) {
         base::Bytes other(32, 9);
         return NoiseHandshakePayload{identity.public_key().encode(), sign(identity, other), {}}.encode();
       },
       P2pError::bad_signature},
      {"signed by a key other than the one presented",
       [&](const auto& st) { return NoiseHandshakePayload{identity.public_key().encode(), sign(stranger, st), {}}.encode(); },
       P2pError::bad_signature},
      {"no signature",
       [&](const auto&) { return NoiseHandshakePayload{identity.public_key().encode(), {}, {}}.encode(); },
       P2pError::bad_signature},
      {"no identity key", [&](const auto& st) { return NoiseHandshakePayload{{}, sign(identity, st), {}}.encode(); },
       P2pError::bad_key},
      {"identity key not a key protobuf", [&](const auto& st) {
         return NoiseHandshakePayload{base::Bytes{0x08, 0x01, 0x12, 0x02, 1, 2}, sign(identity, st), {}}.encode();
       },
       P2pError::bad_key},
      {"payload not a protobuf", [&](const auto&) { return base::Bytes{0x0a, 0x40, 1}; }, P2pError::truncated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = NoiseChannel::dialer(dial_key, std::nullopt).value();
    auto fake = FakeResponder::make();
    auto r = d.feed(fake.answer(d.take_output(), c.payload(fake.static_pub)));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind) << r.error().message();
    EXPECT_FALSE(d.handshake_complete());
  }
  // The same fake with a sound payload is accepted: the cases above fail only for their fault.
  auto d = NoiseChannel::dialer(dial_key, PeerId::from_public_key(identity.public_key())).value();
  auto fake = FakeResponder::make();
  NoiseHandshakePayload good{identity.public_key().encode(), sign(identity, fake.static_pub), NoiseExtensions{{}, {"/yamux/1.0.0"}}};
  ASSERT_TRUE(d.feed(fake.answer(d.take_output(), good.encode())).has_value());
  EXPECT_TRUE(d.handshake_complete());
}

TEST(NoiseChannel, TamperedFramesAreRefused) {
  auto dial_key = key_from(1);
  auto listen_key = key_from(2);
  // A flipped byte in the responder's handshake message.
  {
    auto d = NoiseChannel::dialer(dial_key, std::nullopt).value();
    auto l = NoiseChannel::listener(listen_key).value();
    l.feed(d.take_output()).value();
    base::Bytes msg2 = l.take_output();
    msg2[2 + 40] ^= 0x80;
    EXPECT_FALSE(d.feed(msg2).has_value());
  }
  // A flipped byte in a transport frame; and a frame replayed.
  auto d = NoiseChannel::dialer(dial_key, std::nullopt).value();
  auto l = NoiseChannel::listener(listen_key).value();
  pump(d, l);
  ASSERT_TRUE(l.handshake_complete());
  ASSERT_TRUE(d.write(base::Bytes{1, 2, 3}).has_value());
  base::Bytes frame = d.take_output();
  base::Bytes tampered = frame;
  tampered.back() ^= 1;
  auto r = l.feed(tampered);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(l.failed());

  auto l2 = NoiseChannel::listener(listen_key).value();
  auto d2 = NoiseChannel::dialer(dial_key, std::nullopt).value();
  pump(d2, l2);
  ASSERT_TRUE(d2.write(base::Bytes{1, 2, 3}).has_value());
  base::Bytes once = d2.take_output();
  ASSERT_TRUE(l2.feed(once).has_value());
  EXPECT_FALSE(l2.feed(once).has_value());
}

TEST(NoiseHandshakePayload, DecodesExtensionsAndSkipsUnknownFields) {
  NoiseHandshakePayload p{base::Bytes{1, 2}, base::Bytes{3}, NoiseExtensions{{base::Bytes{9, 9}}, {"/yamux/1.0.0", "/mplex/6.7.0"}}};
  base::Bytes enc = p.encode();
  enc.insert(enc.end(), {0x28, 0x05, 0x3a, 0x01, 0x00});  // unknown varint field 5, bytes field 7
  auto d = NoiseHandshakePayload::decode(enc).value();
  EXPECT_EQ(d.identity_key, p.identity_key);
  EXPECT_EQ(d.identity_sig, p.identity_sig);
  ASSERT_TRUE(d.extensions.has_value());
  EXPECT_EQ(d.extensions->webtransport_certhashes, p.extensions->webtransport_certhashes);
  EXPECT_EQ(d.extensions->stream_muxers, p.extensions->stream_muxers);

  struct Bad {
    const char* name;
    base::Bytes in;
  };
  for (const auto& b : std::vector<Bad>{{"identity key as a varint", {0x08, 0x01}},
                                        {"bytes running past the end", {0x12, 0x05, 1, 2}},
                                        {"extensions with a varint muxer", {0x22, 0x02, 0x10, 0x01}},
                                        {"wire type 7", {0x0f}},
                                        {"field number 0", {0x02, 0x00}}}) {
    SCOPED_TRACE(b.name);
    EXPECT_FALSE(NoiseHandshakePayload::decode(b.in).has_value());
  }
}

}  // namespace
}  // namespace p2p
