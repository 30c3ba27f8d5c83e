// Secrets and plaintexts never stay behind in freed heap memory: MLS commits, sealing and opening,
// the Noise handshake and the pairing exchange are run with the allocator recording every block
// they free, and the record is searched for the secrets they handled.
#include "freed_memory.hpp"

#include "support.hpp"

#include <mls/group.hpp>
#include <mls/key_package.hpp>

#include <noise/noise.hpp>

#include <crypto/crypto.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using base::Bytes;
using base::ByteView;

// One byte string to look for in the record; the name only labels the failure message.
struct Marker {
  std::string name;
  Bytes bytes;
};

// Copies the viewed bytes into an ordinary buffer that is not wiped. Freeing a marker while the
// recorder is armed would put the secret itself in the record, so the tests build their lists
// before arming or after the window has closed.
Marker marker(std::string name, ByteView b) { return Marker{std::move(name), Bytes(b.begin(), b.end())}; }

// Bytes no allocation holds by chance: a label and a counter spread over 48 bytes.
Bytes marker_text(std::string_view label) {
  Bytes out(48);
  // The cast keeps the low byte. For "control", index 1 gives 0x6f ^ 37 = 0x4a, and index 7 wraps
  // round to 'c' and gives 0x60, so repeats of the label do not look alike. The label must not be
  // empty, because its size is the divisor.
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(label[i % label.size()] ^ (i * 37));
  return out;
}

// Call this after the Armed object has gone out of scope. An overflowed arena ends the check at
// once, since a secret missing from an incomplete record would prove nothing.
void expect_none_freed(const std::vector<Marker>& markers) {
  ASSERT_FALSE(freed_memory::overflowed());
  EXPECT_GT(freed_memory::blocks(), 0u);  // the window did free something
  for (const auto& m : markers) EXPECT_FALSE(freed_memory::holds(m.bytes)) << m.name << " was freed unwiped";
}

// Checks the recorder in both directions, because the other tests pass when nothing is found and a
// recorder that misses freed data would let them pass too.
TEST(FreedSecrets, TheRecordFindsWhatIsFreedUnwipedAndNotWhatIsWiped) {
  Bytes secret = marker_text("control");
  {
    // Declared first, so destroyed last: the locals after it are freed while recording is still
    // on. The other windows rely on the same order.
    freed_memory::Armed armed;
    Bytes copy = secret;
    copy.push_back(0);  // the grown copy leaves the first block behind
    base::SecretBytes wiped{ByteView(secret)};
  }
  EXPECT_TRUE(freed_memory::holds(secret));
  {
    // Arming again forgets the first window, so the copy found there cannot affect the second
    // result.
    freed_memory::Armed armed;
    base::SecretBytes s{ByteView(secret)};
    // Growing from 48 to 200 bytes covers a block given up by the resize as well as the one freed
    // at the end of the scope.
    s.resize(200);
  }
  EXPECT_FALSE(freed_memory::holds(secret));
}

// Members are initialised in declaration order: signature keys first, then the key packages made
// from them, then the group made from Alice's package. Reordering them would read members not yet
// constructed.
struct MlsMembers {
  mls::SignatureKey alice_sig = *mls::generate_signature_key();
  mls::SignatureKey bob_sig = *mls::generate_signature_key();
  mls::KeyPackageBundle alice_kp = make_kp(alice_sig, 'a');
  mls::KeyPackageBundle bob_kp = make_kp(bob_sig, 'b');
  mls::Group alice = *mls::Group::create(Bytes(16, 7), alice_kp);

  static mls::KeyPackageBundle make_kp(const mls::SignatureKey& sig, uint8_t who) {
    mls::KeyPackageOptions o;
    o.credential.identity = {who};
    // The widest possible lifetime, so the package's validity does not depend on the clock.
    o.lifetime = {0, UINT64_MAX};
    return *mls::create_key_package(sig, o);
  }
};

TEST(FreedSecrets, MlsCommitAddLeavesNoGroupSecretsBehind) {
  MlsMembers m;
  // The starting error is a placeholder. Declaring the result outside the window keeps its
  // contents alive past the end of recording, so that just what commit_add gives up is recorded.
  mls::Result<mls::CommitOutput> out = base::unexpected(mls::Error(mls::ErrorKind::invalid_argument));
  {
    freed_memory::Armed armed;
    out = m.alice.commit_add(m.alice_sig, m.bob_kp.key_package);
  }
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(out->welcome.has_value());
  // What the new member derives from the Welcome is what the commit had to keep to itself.
  const auto& welcome = std::get<mls::Welcome>(out->welcome->body);
  // These secrets are not known beforehand, so they are recovered with Bob's init key after
  // recording has stopped; the record can still be searched then.
  auto opened = mls::open_welcome(welcome, m.bob_kp.ref, m.bob_kp.init_private_key.view());
  ASSERT_TRUE(opened.has_value());
  ASSERT_TRUE(opened->secrets.path_secret.has_value());
  expect_none_freed({marker("joiner secret", opened->secrets.joiner_secret.view()),
                     marker("path secret", opened->secrets.path_secret->view()),
                     marker("signature seed", m.alice_sig.expanded.view().first(32)),
                     marker("own init key", m.alice_kp.init_private_key.view())});
}

TEST(FreedSecrets, MlsSealAndOpenLeaveNoPlaintextBehind) {
  MlsMembers m;
  auto out = m.alice.commit_add(m.alice_sig, m.bob_kp.key_package);
  ASSERT_TRUE(out.has_value());
  // Alice has to move to the epoch her commit created before she seals, or Bob, who joins at that
  // epoch, could not open the message.
  ASSERT_TRUE(m.alice.merge_pending_commit().has_value());
  auto bob = mls::Group::join(std::get<mls::Welcome>(out->welcome->body), m.bob_kp);
  ASSERT_TRUE(bob.has_value());

  // Long and short messages, with and without the group's padding.
  for (size_t size : {size_t(48), size_t(3000)}) {
    SCOPED_TRACE(size);
    Bytes text = marker_text("application plaintext");
    while (text.size() < size) text.insert(text.end(), text.begin(), text.begin() + 48);
    mls::Result<mls::MlsMessage> sealed = base::unexpected(mls::Error(mls::ErrorKind::invalid_argument));
    {
      freed_memory::Armed armed;
      sealed = m.alice.seal(m.alice_sig, text, Bytes(8, 1));
    }
    ASSERT_TRUE(sealed.has_value());
    // The text repeats one 48-byte pattern, so searching for its first 48 bytes also finds a freed
    // block that held a mere piece of the long message.
    expect_none_freed({marker("plaintext (seal)", ByteView(text).first(48))});

    // Kept outside the window because the plaintext handed to the caller is meant to survive; the
    // search is for other copies made while opening.
    mls::Result<mls::ApplicationMessage> opened = base::unexpected(mls::Error(mls::ErrorKind::invalid_argument));
    {
      freed_memory::Armed armed;
      opened = bob->open(std::get<mls::PrivateMessage>(sealed->body));
    }
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->data, text);
    expect_none_freed({marker("plaintext (open)", ByteView(text).first(48))});
  }
}

crypto::X25519KeyPair x25519_key(uint8_t fill) {
  Bytes seed(32, fill);
  return *crypto::x25519_from_secret(seed);
}

TEST(FreedSecrets, NoiseHandshakeLeavesNoKeysOrPayloadsBehind) {
  auto is = x25519_key(0x11), ie = x25519_key(0x22), rs = x25519_key(0x33), re = x25519_key(0x44);
  // The shared secrets are computed here from one side's private key and the other's public key.
  // X25519 gives both sides the same value, so one marker for each of ee, es and se covers
  // initiator and responder.
  std::vector<Marker> markers = {
      marker("initiator static", is.secret_key.view()), marker("initiator ephemeral", ie.secret_key.view()),
      marker("responder static", rs.secret_key.view()), marker("responder ephemeral", re.secret_key.view()),
      marker("ee", crypto::x25519(ie.secret_key.view(), re.public_key)->view()),
      marker("es", crypto::x25519(ie.secret_key.view(), rs.public_key)->view()),
      marker("se", crypto::x25519(is.secret_key.view(), re.public_key)->view())};
  Bytes payload1 = marker_text("payload one"), payload2 = marker_text("payload two"),
        payload3 = marker_text("payload three"), transport = marker_text("transport");
  markers.push_back(marker("transport plaintext", transport));
  auto config = [](bool initiator, crypto::X25519KeyPair& s, crypto::X25519KeyPair& e) {
    noise::HandshakeConfig c;
    c.pattern = &noise::pattern_xx();
    c.initiator = initiator;
    c.static_key = crypto::X25519KeyPair{s.public_key, s.secret_key.clone()};
    // With random ephemerals the ephemeral and shared-secret markers could not be worked out
    // before the handshake.
    c.fixed_ephemeral_for_testing = crypto::X25519KeyPair{e.public_key, e.secret_key.clone()};
    return c;
  };
  {
    freed_memory::Armed armed;
    auto i = noise::HandshakeState::initialize(config(true, is, ie)).value();
    auto r = noise::HandshakeState::initialize(config(false, rs, re)).value();
    // The XX pattern takes three messages, alternating and starting with the initiator; split
    // comes after the third, when both sides hold the final keys.
    auto m1 = i.write_message(payload1).value();
    ASSERT_EQ(r.read_message(m1).value(), payload1);
    auto m2 = r.write_message(payload2).value();
    ASSERT_EQ(i.read_message(m2).value(), payload2);
    auto m3 = i.write_message(payload3).value();
    ASSERT_EQ(r.read_message(m3).value(), payload3);
    auto ti = i.split().value();
    auto tr = r.split().value();
    auto ct = ti.send.encrypt_with_ad({}, transport).value();
    auto pt = tr.receive.decrypt_with_ad({}, ct).value();
    ASSERT_EQ(pt, transport);
    // This buffer is freed inside the window and its content is one of the markers, so without the
    // wipe the test would find its own copy. The wipe must follow the comparison.
    base::secure_wipe(pt.data(), pt.size());  // the caller's own copy
  }
  expect_none_freed(markers);
}

// Fills every draw with one byte value, so the session's contribution is known.
class FillRandom final : public base::RandomSource {
 public:
  explicit FillRandom(uint8_t v) : v_(v) {}
  base::Result<void, base::RandomError> fill(std::span<uint8_t> out) override {
    // Bytes step by 13 from the start value, modulo 256: 0x70 gives 0x70, 0x7d, 0x8a. No position
    // is kept between calls, so each draw begins with the same bytes again.
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(v_ + i * 13);
    return {};
  }

 private:
  uint8_t v_;
};

TEST(FreedSecrets, PairingExchangeLeavesNoKeysOrContributionsBehind) {
  using namespace pairing_test;
  Device inviter_dev = make_device();
  Device joiner_dev = make_device();
  OpenInvite open = make_invite(inviter_dev);
  auto ie = x25519_key(0x55), je = x25519_key(0x66);
  FillRandom inviter_random(0x70), joiner_random(0x90);
  Bytes inviter_contribution(32), joiner_contribution(32);
  // A second source with the same start value replays what the session will draw. The marker
  // matches as long as the session takes its contribution from the beginning of a draw.
  ASSERT_TRUE(FillRandom(0x70).fill(inviter_contribution).has_value());
  ASSERT_TRUE(FillRandom(0x90).fill(joiner_contribution).has_value());
  std::vector<Marker> markers = {marker("inviter identity seed", inviter_dev.key.seed()),
                                 marker("joiner identity seed", joiner_dev.key.seed()),
                                 marker("inviter ephemeral", ie.secret_key.view()),
                                 marker("joiner ephemeral", je.secret_key.view()),
                                 marker("inviter contribution", inviter_contribution),
                                 marker("joiner contribution", joiner_contribution)};
  {
    freed_memory::Armed armed;
    auto [init, m1] = identity::noise_nn_initiator(crypto::X25519KeyPair{ie.public_key, ie.secret_key.clone()}).value();
    auto [m2, joiner_ch] =
        identity::noise_nn_responder(m1, crypto::X25519KeyPair{je.public_key, je.secret_key.clone()}).value();
    auto inviter_ch = identity::noise_nn_finish(std::move(init), m2).value();
    // Copied out before the channel is moved into the session, and given to both sessions.
    const Hash32 hh = inviter_ch.handshake_hash;
    const Hash32 endpoint{7};
    auto inviter = PairingSession::create(PairingRole::inviter, open.invite, hh, std::move(inviter_ch),
                                          inviter_dev.key.public_key(), inviter_dev.binding, endpoint, kT,
                                          inviter_random)
                       .value();
    auto joiner = PairingSession::create(PairingRole::joiner, open.invite, hh, std::move(joiner_ch),
                                         joiner_dev.key.public_key(), joiner_dev.binding, endpoint, kT, joiner_random)
                      .value();
    // Each step goes both ways before the next begins. Both commitments are exchanged before
    // either reveal, so neither side can pick its contribution after seeing the other's.
    ASSERT_TRUE(joiner.open_frame(inviter.identity_binding_frame(inviter_dev.key).value()).has_value());
    ASSERT_TRUE(inviter.open_frame(joiner.identity_binding_frame(joiner_dev.key).value()).has_value());
    ASSERT_TRUE(joiner.open_frame(inviter.commitment_frame().value()).has_value());
    ASSERT_TRUE(inviter.open_frame(joiner.commitment_frame().value()).has_value());
    ASSERT_TRUE(joiner.open_frame(inviter.reveal_frame().value()).has_value());
    ASSERT_TRUE(inviter.open_frame(joiner.reveal_frame().value()).has_value());
    ASSERT_TRUE(joiner.open_frame(inviter.confirmation_frame({1}).value()).has_value());
    ASSERT_TRUE(inviter.open_frame(joiner.confirmation_frame({2}).value()).has_value());
    // Checked first because two missing values could compare equal on the next line.
    ASSERT_TRUE(inviter.transcript().sas().has_value());
    EXPECT_EQ(inviter.transcript().sas(), joiner.transcript().sas());
  }
  expect_none_freed(markers);
}

}  // namespace
