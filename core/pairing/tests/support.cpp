/*
 * Builds the pairing tests' devices and invitations, and answers store requests from a script.
 * Both store calls count themselves, pass through behave for the scripted delay or failure, and
 * only then touch the recorded state. An id that consume_pairing_invite puts in used is what later
 * lets commit_pairing accept a joiner's completion.
 */
#include "support.hpp"

#include <korvane/identity/bindings.hpp>

#include <crypto/crypto.hpp>

namespace pairing_test {

Device make_device(uint64_t issued_at_ms) {
  auto key = identity::generate_secret().value();
  wire::MlsCredential cred;
  cred.device_id = key.device_id();
  cred.device_identity_public_key = key.public_key();
  auto sig_key = crypto::ed25519_generate().value();
  cred.mls_signature_public_key = sig_key.public_key;
  wire::MlsBootstrapBinding b;
  b.credential = wire::encode_credential(cred).value();
  b.mls_signature_public_key = sig_key.public_key;
  b.key_package = Bytes(300, 0x5a);
  // Taken from the filler bytes just set, so package and hash agree.
  b.key_package_hash = crypto::sha256(b.key_package);
  b.issued_at_ms = issued_at_ms;
  b.expires_at_ms = issued_at_ms + 86'400'000;
  b.protocol_min = wire::kProtocolMin;
  b.protocol_max = wire::kProtocolMax;
  // Signing waits until the fields above are filled; a failure ends the test process.
  if (!identity::sign_binding(key, b)) std::abort();
  return Device{std::move(key), std::move(b)};
}

asio::awaitable<std::optional<StoreFailure>> FakeStore::behave(const StoreAnswer& a) {
  // The delay runs before the kind is looked at, so a failure can come late too.
  if (a.delay.count() > 0) co_await sleeper_.sleep_until(sleeper_.now() + a.delay);
  if (a.kind == StoreAnswer::Hang) {
    co_await sleeper_.sleep_until(pairing_transport::Deadline::max());
    co_return StoreFailure::Gone;
  }
  if (a.kind == StoreAnswer::Fail) co_return a.failure;
  co_return std::nullopt;
}

asio::awaitable<base::Result<void, StoreFailure>> FakeStore::consume_pairing_invite(ConsumeInviteRequest r) {
  // Counted before the wait, so calls that fail or hang count too.
  ++consume_calls;
  auto f = co_await behave(consume_answer);
  if (f) co_return base::unexpected(*f);
  if (used.count(r.invite_id)) co_return base::unexpected(StoreFailure::InviteUsed);
  used.insert(r.invite_id);
  co_return base::ok<StoreFailure>();
}

asio::awaitable<base::Result<CommitOutcome, StoreFailure>> FakeStore::commit_pairing(PairingCompletion c) {
  ++commit_calls;
  auto f = co_await behave(commit_answer);
  if (f) co_return base::unexpected(*f);
  // As the real store does: a joiner's completion needs its invitation recorded as used.
  if (c.consumed_invite_id && !used.count(*c.consumed_invite_id)) co_return base::unexpected(StoreFailure::Refused);
  // Looked up before the insert, after which the count would be 1 for every device.
  const bool replaced = trusted.count(c.device_id) > 0;
  trusted.insert(c.device_id);
  committed.push_back(std::move(c));
  co_return CommitOutcome{replaced};
}

OpenInvite make_invite(const Device& inviter, uint64_t now_ms, std::vector<std::string> lan) {
  auto made = identity::create_pairing_invite(inviter.key, now_ms, std::move(lan), {}).value();
  return OpenInvite{std::move(made.first), std::move(made.second)};
}

}  // namespace pairing_test
