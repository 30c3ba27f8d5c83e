/*
 * Runs one pairing exchange over a frame channel, as inviter or as joiner, and turns each failure
 * into a code with a reason. Both roles finish a Noise handshake, build a session from it and then
 * alternate sealed frames: bindings, commitments, reveals and confirmations, the inviter going
 * first in each pair. Between reveals and confirmations the short code is handed out and a
 * decision awaited. The store commit is the last step, so an exchange that fails earlier commits
 * no pairing.
 */
#include <korvane/pairing/workflow.hpp>

#include <limits>

namespace korvane::pairing {

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new reason without a text. A value outside the list gets the general text at the end.
std::string_view error_text(FailureReason r) {
  switch (r) {
    case FailureReason::Protocol: return "pairing protocol failure";
    case FailureReason::Channel: return "pairing channel failure";
    case FailureReason::StoreFailed: return "pairing could not be stored";
    case FailureReason::DecisionTimedOut: return "no pairing decision in time";
    case FailureReason::DecisionDropped: return "pairing decision abandoned";
    case FailureReason::SasReceiverGone: return "nobody to show the pairing code to";
    case FailureReason::Rejected: return "pairing rejected";
    case FailureReason::SasMismatch: return "pairing codes did not match";
    case FailureReason::Incompatible: return "peer speaks an incompatible pairing version";
  }
  return "pairing failure";
}

std::string_view error_text(StoreFailure f) {
  switch (f) {
    case StoreFailure::InviteExpired: return "invitation expired";
    case StoreFailure::InviteUsed: return "invitation already used";
    case StoreFailure::Refused: return "store refused the request";
    case StoreFailure::DatabaseError: return "database error";
    case StoreFailure::TimedOut: return "store did not answer in time";
    case StoreFailure::Gone: return "store is gone";
  }
  return "store failure";
}

namespace {

using pairing_transport::FrameFailure;
using Failure = std::optional<PairingFailed>;

PairingFailed failed(PairingFailureCode code, FailureReason reason, std::optional<StoreFailure> store = std::nullopt) {
  return PairingFailed{code, reason, store};
}
PairingFailed protocol() { return failed(PairingFailureCode::Protocol, FailureReason::Protocol); }
// The number of the frame failure is reused unchanged as the pairing code, so the values of the
// two enums must stay aligned.
PairingFailed channel(FrameFailure f) { return failed(PairingFailureCode(uint8_t(f)), FailureReason::Channel); }

// Expects b not to be negative, as max - b would then overflow. Comparing before adding keeps the
// sum in range: with a at max - 5 and b at 10, a exceeds max - 10 and the result is max.
std::chrono::milliseconds saturating_add(std::chrono::milliseconds a, std::chrono::milliseconds b) {
  const auto max = std::chrono::milliseconds::max();
  return a > max - b ? max : a + b;
}

// Refers to the inputs, which the role coroutines take by value and so keep alive in their own
// frame. The session is empty until the handshake has succeeded; receive, decide and finish
// dereference it unchecked.
struct Flow {
  WorkflowInputs& in;
  PairingRole role;
  std::optional<PairingSession> session;
};

// Writes one sealed frame; a frame that could not be built is a protocol failure.
asio::awaitable<Failure> send(Flow& f, base::Result<base::Bytes, SessionError> frame) {
  // The caller's argument built the frame before this coroutine ran. It is held by value, so its
  // bytes outlive the suspended write.
  if (!frame) co_return protocol();
  auto written = co_await f.in.channel.write_frame(*frame, kFrameLimit);
  if (!written) co_return channel(written.error());
  co_return std::nullopt;
}

// Reads one frame and has the session accept it.
asio::awaitable<Failure> receive(Flow& f, std::chrono::milliseconds limit) {
  auto raw = co_await f.in.channel.read_frame(limit);
  if (!raw) co_return channel(raw.error());
  auto opened = f.session->open_frame(*raw);
  if (!opened) {
    // An incompatible version keeps its own code; other refusals by the session share the protocol
    // code.
    if (opened.error().incompatible) co_return failed(PairingFailureCode::Incompatible, FailureReason::Incompatible);
    co_return protocol();
  }
  co_return std::nullopt;
}

struct Decided {
  std::vector<uint8_t> capabilities;
  std::chrono::milliseconds remaining{0};
};

// Must follow both reveals, because the short code is derived from both contributions.
asio::awaitable<std::variant<Decided, PairingFailed>> decide(Flow& f) {
  const auto& sas = f.session->transcript().sas();
  if (!sas) co_return protocol();
  if (!f.in.sas_sender.send(*sas).has_value()) co_return failed(kDecisionTimedOut, FailureReason::SasReceiverGone);
  auto& sleeper = f.in.sleeper;
  const auto start = sleeper.now();
  // The answer has two layers: an empty outer value is a timeout, an empty inner one a decision
  // that was dropped. Testing them in this order keeps each dereference valid.
  auto answer = co_await pairing_transport::within(f.in.decision_receiver.recv(), sleeper, start + kDecisionLimit);
  if (!answer) co_return failed(kDecisionTimedOut, FailureReason::DecisionTimedOut);
  if (!*answer) co_return failed(kDecisionTimedOut, FailureReason::DecisionDropped);
  PairingDecision decision = std::move(**answer);
  if (std::holds_alternative<DecisionReject>(decision)) co_return failed(PairingFailureCode::Rejected, FailureReason::Rejected);
  if (std::holds_alternative<DecisionMismatch>(decision))
    co_return failed(PairingFailureCode::SasMismatch, FailureReason::SasMismatch);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(sleeper.now() - start);
  Decided d;
  d.capabilities = std::move(std::get<DecisionConfirm>(decision).capabilities);
  // Clamped at zero, since an answer may arrive right at the limit. If the limit were 60000 ms, a
  // decision after 45000 would leave 15000.
  d.remaining = waited >= kDecisionLimit ? std::chrono::milliseconds(0) : kDecisionLimit - waited;
  co_return d;
}

asio::awaitable<PairingWorkflowResult> finish(Flow& f) {
  auto outcome = f.session->outcome();
  const auto& transcript = f.session->transcript();
  // Eight frames are a binding, commitment, reveal and confirmation from each side. With fewer,
  // one side has not confirmed and nothing may be committed.
  if (!outcome || transcript.frames().size() != 8 || !transcript.transcript_hash()) co_return protocol();
  auto peer_binding = wire::decode_binding(outcome->peer_binding.mls_bootstrap_binding);
  if (!peer_binding) co_return protocol();
  auto contact = base::uuid_v4(f.in.random);
  if (!contact) co_return protocol();

  PairingCompletion c;
  c.mls_bootstrap_binding = std::move(peer_binding).value();
  // The first number of a grant marks its direction: 0 for codes the peer confirmed, 1 for our
  // own. A peer's {2} and our {1, 3} become {0, 2}, {1, 1} and {1, 3}.
  for (uint8_t code : outcome->peer_capabilities) c.grants.push_back({0, code});
  for (uint8_t code : f.session->own_capabilities()) c.grants.push_back({1, code});
  c.contact_id = *contact;
  c.identity_public_key = outcome->peer_binding.identity_public_key;
  // This is the time passed in with the inputs, so a slow decision does not shift it.
  c.paired_at_ms = f.in.now_ms;
  c.transcript_hash = *transcript.transcript_hash();
  c.device_id = outcome->peer_binding.device_id;
  c.pairing_role = uint8_t(f.role);
  if (f.role == PairingRole::joiner) c.consumed_invite_id = f.session->invite().invite_id;

  auto& sleeper = f.in.sleeper;
  auto stored = co_await pairing_transport::within(f.in.store.commit_pairing(std::move(c)), sleeper,
                                                   sleeper.now() + f.in.store_reply_limit);
  // An empty outer value means no reply within the limit; an inner error is the store's own answer
  // and is passed on as the reason.
  if (!stored) co_return failed(kStoreFailed, FailureReason::StoreFailed, StoreFailure::TimedOut);
  if (!*stored) co_return failed(kStoreFailed, FailureReason::StoreFailed, stored->error());
  co_return PairingCompleted{outcome->peer_binding.device_id, (*stored)->replaced};
}

}  // namespace

// Sends frames 1, 3, 5 and 7 and reads the even ones. run_joiner mirrors this order, so the two
// must change together or both sides end up waiting to read.
asio::awaitable<PairingWorkflowResult> run_inviter(WorkflowInputs in, wire::PairingInvite invite,
                                                   identity::PairingNoiseInitiator initiator) {
  Flow f{in, PairingRole::inviter, std::nullopt};
  // Creation lies inside the window and expiry outside: with creation at 1000 and expiry at
  // 601000, 601000 is refused.
  if (in.now_ms < invite.created_at_ms || in.now_ms >= invite.expires_at_ms) co_return protocol();

  auto message2 = co_await in.channel.read_frame(kFrameLimit);
  if (!message2) co_return channel(message2.error());
  auto noise = identity::noise_nn_finish(std::move(initiator), *message2);
  if (!noise) co_return protocol();
  // Copied first, because the channel holding it is moved in the call below and argument
  // evaluation order is unspecified.
  const Hash32 hh = noise->handshake_hash;
  auto session = PairingSession::create(PairingRole::inviter, std::move(invite), hh, std::move(noise).value(),
                                        in.identity.public_key(), in.own_binding, in.endpoint_preference_hash,
                                        in.now_ms, in.random);
  if (!session) co_return protocol();
  f.session.emplace(std::move(session).value());

  Failure e = co_await send(f, f.session->identity_binding_frame(in.identity));
  if (e) co_return *e;
  e = co_await receive(f, kFrameLimit);
  if (e) co_return *e;
  // The commitment covers the hash of both identities, so that hash must exist before ours is
  // built.
  if (!f.session->transcript().identity_hash()) co_return protocol();
  e = co_await send(f, f.session->commitment_frame());
  if (e) co_return *e;
  e = co_await receive(f, kFrameLimit);
  if (e) co_return *e;
  // Revealed only after the joiner's commitment was accepted. Otherwise the peer could choose its
  // contribution to steer the short code.
  e = co_await send(f, f.session->reveal_frame());
  if (e) co_return *e;
  e = co_await receive(f, kFrameLimit);
  if (e) co_return *e;

  auto decided = co_await decide(f);
  if (auto* no = std::get_if<PairingFailed>(&decided)) co_return *no;
  auto& yes = std::get<Decided>(decided);
  e = co_await send(f, f.session->confirmation_frame(yes.capabilities));
  if (e) co_return *e;
  // The joiner may still be deciding, so the wait covers the rest of the decision limit plus the
  // time for one frame.
  e = co_await receive(f, saturating_add(yes.remaining, kFrameLimit));
  if (e) co_return *e;
  co_return co_await finish(f);
}

asio::awaitable<PairingWorkflowResult> run_joiner(WorkflowInputs in, wire::PairingInvite invite,
                                                  identity::AcceptedInvite accepted) {
  Flow f{in, PairingRole::joiner, std::nullopt};
  auto written = co_await in.channel.write_frame(accepted.message2, kFrameLimit);
  if (!written) co_return channel(written.error());
  const Hash32 hh = accepted.channel.handshake_hash;
  auto session = PairingSession::create(PairingRole::joiner, std::move(invite), hh, std::move(accepted.channel),
                                        in.identity.public_key(), in.own_binding, in.endpoint_preference_hash,
                                        in.now_ms, in.random);
  if (!session) co_return protocol();
  f.session.emplace(std::move(session).value());

  Failure e = co_await receive(f, kFrameLimit);
  if (e) co_return *e;
  e = co_await send(f, f.session->identity_binding_frame(in.identity));
  if (e) co_return *e;
  e = co_await receive(f, kFrameLimit);
  if (e) co_return *e;
  if (!f.session->transcript().identity_hash()) co_return protocol();
  e = co_await send(f, f.session->commitment_frame());
  if (e) co_return *e;
  e = co_await receive(f, kFrameLimit);
  if (e) co_return *e;
  e = co_await send(f, f.session->reveal_frame());
  if (e) co_return *e;

  // The inviter's confirmation may already have arrived, but it is read after the local decision,
  // so it cannot replace it.
  auto decided = co_await decide(f);
  if (auto* no = std::get_if<PairingFailed>(&decided)) co_return *no;
  auto& yes = std::get<Decided>(decided);
  e = co_await receive(f, saturating_add(yes.remaining, kFrameLimit));
  if (e) co_return *e;
  // Frame 8 leaves only once this side has decided and the inviter's confirmation has been
  // accepted.
  e = co_await send(f, f.session->confirmation_frame(yes.capabilities));
  if (e) co_return *e;
  co_return co_await finish(f);
}

}  // namespace korvane::pairing
