// The device's bootstrap pool: creation, takes with their top-ups, the exhausted pool, the expiry
// boundary, and the checks a binding must pass.
#include <korvane/mls/bootstrap.hpp>

#include <korvane/identity/bindings.hpp>

#include <mls/codec.hpp>
#include <mls/key_package.hpp>

#include <gtest/gtest.h>

#include <set>

namespace korvane::mls_bootstrap {
namespace {

// A fixed time in milliseconds, a multiple of 1000, so that it converts to whole seconds for the
// key package lifetimes.
constexpr uint64_t kNow = 1'800'000'000'000;

identity::IdentityKeyPair make_identity() { return std::move(*identity::generate_secret()); }

TEST(MlsBootstrap, AFirstStartCreatesFourUnissuedValidRecords) {
  auto id = make_identity();
  auto state = create_state(id, kNow);
  ASSERT_TRUE(state);
  ASSERT_EQ(state->records.size(), 4u);
  EXPECT_EQ(state->unissued(), 4u);
  for (const auto& r : state->records) {
    EXPECT_TRUE(verify_binding(r.binding, kNow));
    // The outer value says that the lookup worked, the inner one that the key package is in the
    // store.
    auto kp = ::mls::load_key_package(state->store, r.key_package_ref);
    ASSERT_TRUE(kp && *kp);
  }
  auto cred = mls_bootstrap_wire::decode_credential(state->credential);
  ASSERT_TRUE(cred);
  EXPECT_EQ(cred->device_id, identity::device_id_for_key(id.public_key()));
}

TEST(MlsBootstrap, TakesNeverRepeatAndTopUpBelowTwoUnissued) {
  auto id = make_identity();
  auto state = *create_state(id, kNow);
  std::set<std::array<uint8_t, 32>> seen;
  std::vector<size_t> unissued_after;
  for (int i = 0; i < 4; ++i) {
    auto b = take_binding(state, id, kNow);
    ASSERT_TRUE(b);
    EXPECT_TRUE(seen.insert(b->key_package_hash).second);
    unissued_after.push_back(state.unissued());
  }
  // The third take leaves one unissued record, which is below two, so three are added to make 4;
  // the fourth leaves 3. Four at the start and three added give the 7 records below.
  EXPECT_EQ(unissued_after, (std::vector<size_t>{3, 2, 4, 3}));
  EXPECT_EQ(state.records.size(), 7u);
}

// The first loop grows the pool to kMaxRecords through top-ups and the second issues what is left,
// so the last take finds no unissued record and no room for a new one.
TEST(MlsBootstrap, AFullPoolOfIssuedRecordsHasNoKeyPackage) {
  auto id = make_identity();
  auto state = *create_state(id, kNow);
  while (state.records.size() < kMaxRecords) ASSERT_TRUE(take_binding(state, id, kNow));
  while (state.unissued() > 0) ASSERT_TRUE(take_binding(state, id, kNow));
  auto r = take_binding(state, id, kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Failure::NoKeyPackage);
}

TEST(MlsBootstrap, ARecordExpiringAtNowIsPrunedWithItsKeyPackage) {
  auto id = make_identity();
  auto state = *create_state(id, kNow);
  state.records[0].binding.expires_at_ms = kNow;
  state.records[1].binding.expires_at_ms = kNow + 1;
  // The references are copied before the pruning, which removes records from the vector.
  auto gone = state.records[0].key_package_ref;
  auto kept = state.records[1].key_package_ref;
  // A record expiring at kNow goes and one expiring at kNow + 1 stays, so 3 of the 4 remain.
  ASSERT_TRUE(prune_expired(state, kNow));
  EXPECT_EQ(state.records.size(), 3u);
  EXPECT_FALSE(*::mls::load_key_package(state.store, gone));
  EXPECT_TRUE(*::mls::load_key_package(state.store, kept));
}

// The fresh pool has records to give, so the refusal comes from the identity.
TEST(MlsBootstrap, TakeRefusesAnotherIdentity) {
  auto id = make_identity();
  auto other = make_identity();
  auto state = *create_state(id, kNow);
  auto r = take_binding(state, other, kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Failure::IdentityMismatch);
}

TEST(MlsBootstrap, BindingChecksReportTheFirstFailingStep) {
  auto id = make_identity();
  auto state = *create_state(id, kNow);
  const Binding good = state.records[0].binding;
  // Signs the altered copy again, so that the check under test fails and not the signature.
  auto resign = [&](Binding b) {
    EXPECT_TRUE(identity::sign_binding(id, b));
    return b;
  };
  EXPECT_TRUE(verify_binding(good, good.issued_at_ms - 300000));   // dated 5 minutes ahead
  // The allowance is inclusive: 300000 ms ahead passes and 300001 is refused.
  EXPECT_EQ(verify_binding(good, good.issued_at_ms - 300001).error(), 4);
  // The end is exclusive: at expires_at_ms itself the binding is already refused.
  EXPECT_EQ(verify_binding(good, good.expires_at_ms).error(), 4);
  Binding bad_sig = good;
  // Flipping a bit is sure to change the byte, and this copy is not signed again.
  bad_sig.signature[0] ^= 1;
  EXPECT_EQ(verify_binding(bad_sig, kNow).error(), 4);

  // A key package of another credential, bound with a matching hash and a valid signature.
  auto key = ::mls::load_signature_key(state.store, state.signature_public_key);
  ::mls::KeyPackageOptions options;
  options.credential.identity = base::Bytes{1, 2, 3};
  // Seconds here, milliseconds in the binding. The lifetime covers kNow and does not outlast the
  // binding, so the credential alone is wrong.
  options.lifetime = {kNow / 1000 - 3600, good.expires_at_ms / 1000};
  auto foreign = ::mls::create_key_package(**key, options);
  Binding other_cred = good;
  other_cred.key_package = foreign->encoded;
  other_cred.key_package_hash = crypto::sha256(foreign->encoded);
  EXPECT_EQ(verify_binding(resign(other_cred), kNow).error(), 3);

  // With the right credential back in place, the longer lifetime is the one thing left to refuse.
  options.credential.identity = state.credential;
  options.lifetime.not_after += 1;  // ends one second after the binding
  auto late = ::mls::create_key_package(**key, options);
  Binding late_end = good;
  late_end.key_package = late->encoded;
  late_end.key_package_hash = crypto::sha256(late->encoded);
  EXPECT_EQ(verify_binding(resign(late_end), kNow).error(), 3);

  // The hash and the signature cover the extra byte, so the refusal with 6 comes from the trailing
  // byte itself.
  Binding trailing = good;
  trailing.key_package.push_back(0);
  trailing.key_package_hash = crypto::sha256(trailing.key_package);
  EXPECT_EQ(verify_binding(resign(trailing), kNow).error(), 6);
}

}  // namespace
}  // namespace korvane::mls_bootstrap
