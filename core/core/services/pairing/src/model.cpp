/*
 * Translates between the layers of a pairing and carries an attempt's reports. Phases become
 * published states, while answers, workflow failures and acceptance errors become a Reason. Each
 * report function makes a one-shot answer channel, sends one half along with the report through
 * place and waits on the other. reason_for_answer then turns the reply into either leave to go on
 * or a reason to stop. Capability lists are ordered by their codes.
 */
#include <korvane/pairing_service/model.hpp>

#include <algorithm>

namespace korvane::pairing_service {

// The views point at string literals, so they stay valid for the whole run. A value outside the
// enum reads as "failed".
std::string_view state_name(State s) {
  switch (s) {
    case State::created: return "created";
    case State::channel_established: return "channel_established";
    case State::awaiting_sas: return "awaiting_sas";
    case State::local_confirmed: return "local_confirmed";
    case State::peer_confirmed: return "peer_confirmed";
    case State::committing: return "committing";
    case State::paired: return "paired";
    case State::rejected: return "rejected";
    case State::mismatched: return "mismatched";
    case State::expired: return "expired";
    case State::cancelled: return "cancelled";
    case State::failed: return "failed";
  }
  return "failed";
}

std::string_view reason_name(Reason r) {
  switch (r) {
    case Reason::invalid_invite: return "invalid_invite";
    case Reason::expired: return "expired";
    case Reason::replayed: return "replayed";
    case Reason::incompatible_peer: return "incompatible_peer";
    case Reason::authentication_failed: return "authentication_failed";
    case Reason::sas_mismatch: return "sas_mismatch";
    case Reason::cancelled: return "cancelled";
    case Reason::timeout: return "timeout";
    case Reason::backpressure: return "backpressure";
    case Reason::busy: return "busy";
    case Reason::storage: return "storage";
    case Reason::internal: return "internal";
    case Reason::clock_skew: return "clock_skew";
    case Reason::not_signed_in: return "not_signed_in";
    case Reason::different_account: return "different_account";
    case Reason::unreachable: return "unreachable";
  }
  return "internal";
}

// nullopt means the phase has no state to publish. sas_ready and awaiting_decision share
// awaiting_sas, so moving from one to the other gives the same state twice. End states such as
// paired do not come from here.
std::optional<State> published_state(Phase p) {
  switch (p) {
    case Phase::created: return State::created;
    case Phase::channel_established: return State::channel_established;
    case Phase::sas_ready:
    case Phase::awaiting_decision: return State::awaiting_sas;
    case Phase::committing: return State::committing;
    case Phase::none:
    case Phase::opening:
    case Phase::cancelling: return std::nullopt;
  }
  return std::nullopt;
}

// An empty result means go on, which lets callers write "if (auto r = ...) co_return *r".
std::optional<Reason> reason_for_answer(Answer a) {
  switch (a) {
    case Answer::proceed: return std::nullopt;
    case Answer::queue_full: return Reason::backpressure;
    case Answer::busy: return Reason::busy;
    // Takes in Answer::closed, which place returns when there is no report queue or no reply will
    // come.
    default: return Reason::internal;
  }
}

pairing::PairingDecision to_workflow(const Decision& d) {
  switch (d.kind) {
    case DecisionKind::confirm: {
      pairing::DecisionConfirm c;
      // The workflow takes each capability as one byte, so codes must stay within 0 to 255 to
      // survive the cast.
      for (auto cap : d.capabilities) c.capabilities.push_back(uint8_t(protocol::capability_code(cap)));
      return c;
    }
    case DecisionKind::reject: return pairing::DecisionReject{};
    case DecisionKind::mismatch: return pairing::DecisionMismatch{};
  }
  // DecisionKind can be cast from a plain command value, so an unknown one may arrive. It counts
  // as a rejection and cannot confirm a pairing.
  return pairing::DecisionReject{};
}

namespace {

// Queues the report without waiting for room, then waits for its answer with no time limit of its
// own. A full queue is told apart from a closed one, so the caller can report backpressure.
asio::awaitable<Answer> place(AttemptContext& ctx, AttemptReport report, async::oneshot::Receiver<Answer> answer) {
  if (!ctx.reports) co_return Answer::closed;
  auto sent = ctx.reports->try_send(std::move(report));
  if (!sent) co_return sent.error() == async::ChannelError::Full ? Answer::queue_full : Answer::closed;
  auto got = co_await answer.recv();
  // The answering half went away without a reply, for instance because the report was dropped
  // unread.
  if (!got) co_return Answer::closed;
  co_return *got;
}

}  // namespace

asio::awaitable<Answer> report_progress(AttemptContext& ctx, Phase phase) {
  auto tx_rx = async::oneshot::channel<Answer>();
  auto& tx = tx_rx.first;
  auto& rx = tx_rx.second;
  // The sending half travels inside the report, so whoever takes it from the queue can answer this
  // very report.
  AttemptReport report = ProgressReport{ctx.session, phase, std::move(tx)};
  co_return co_await place(ctx, std::move(report), std::move(rx));
}

asio::awaitable<Answer> report_sas(AttemptContext& ctx, RawDisplay display) {
  auto tx_rx = async::oneshot::channel<Answer>();
  auto& tx = tx_rx.first;
  auto& rx = tx_rx.second;
  AttemptReport report = SasReport{ctx.session, std::move(display), std::move(tx)};
  co_return co_await place(ctx, std::move(report), std::move(rx));
}

asio::awaitable<Answer> report_invite_ready(AttemptContext& ctx, std::string qr_token, uint64_t expires_at_ms) {
  auto tx_rx = async::oneshot::channel<Answer>();
  auto& tx = tx_rx.first;
  auto& rx = tx_rx.second;
  AttemptReport report = InviteReadyReport{ctx.session, std::move(qr_token), expires_at_ms, std::move(tx)};
  co_return co_await place(ctx, std::move(report), std::move(rx));
}

// The finer f.code is read only for channel failures; for the others the reason alone decides.
Reason reason_for_workflow(const pairing::PairingFailed& f) {
  using pairing::FailureReason;
  using pairing::PairingFailureCode;
  switch (f.reason) {
    case FailureReason::StoreFailed: return Reason::storage;
    case FailureReason::Protocol: return Reason::authentication_failed;
    case FailureReason::Channel:
      if (f.code == PairingFailureCode::ChannelTimedOut) return Reason::timeout;
      if (f.code == PairingFailureCode::ChannelCancelled) return Reason::cancelled;
      // Channel failures other than a timeout or a cancel, such as a broken read, end up here.
      return Reason::authentication_failed;
    case FailureReason::DecisionTimedOut: return Reason::timeout;
    // A decision that can no longer arrive and a code that nobody can show are treated like a
    // rejection: the attempt was called off.
    case FailureReason::DecisionDropped:
    case FailureReason::SasReceiverGone:
    case FailureReason::Rejected: return Reason::cancelled;
    case FailureReason::SasMismatch: return Reason::sas_mismatch;
    case FailureReason::Incompatible: return Reason::incompatible_peer;
  }
  return Reason::internal;
}

Reason reason_for_accept(identity::InviteAcceptError e) {
  using identity::InviteAcceptError;
  switch (e) {
    case InviteAcceptError::InviteInvalid: return Reason::invalid_invite;
    case InviteAcceptError::InviteExpired: return Reason::expired;
    // Kept apart from InviteExpired, so a clock that disagrees is not reported as an old
    // invitation.
    case InviteAcceptError::InviteOutsideWindow: return Reason::clock_skew;
    case InviteAcceptError::InviteAlreadyUsed: return Reason::replayed;
    case InviteAcceptError::InviteStorageFailed: return Reason::storage;
    case InviteAcceptError::InviteHandshakeFailed: return Reason::authentication_failed;
  }
  return Reason::internal;
}

// Equal neighbours fail too, so a passing list has no duplicates: codes 1, 2, 4 pass, while 1, 2,
// 2 do not. Empty and single-entry lists pass, as the loop starts at 1.
bool strictly_ascending(const std::vector<Capability>& caps) {
  for (size_t i = 1; i < caps.size(); ++i)
    if (protocol::capability_code(caps[i - 1]) >= protocol::capability_code(caps[i])) return false;
  return true;
}

// Starts from seven capabilities shared by all platforms and adds the platform's own: two for
// Android, three for Linux and Windows. Unspecified keeps just the seven.
std::vector<Capability> default_capabilities(protocol::DevicePlatform platform) {
  using C = Capability;
  std::vector<C> caps = {C::message, C::send_file, C::clipboard, C::audio_output, C::camera, C::screen_share,
                         C::remote_control};
  switch (platform) {
    case protocol::DevicePlatform::Android: caps.insert(caps.end(), {C::hotspot, C::microphone}); break;
    case protocol::DevicePlatform::Linux:
    case protocol::DevicePlatform::Windows: caps.insert(caps.end(), {C::unlock, C::lock, C::coding_sessions}); break;
    case protocol::DevicePlatform::Unspecified: break;
  }
  // The platform's entries were appended at the end, so the list is sorted by code. As long as the
  // codes differ, the result passes strictly_ascending.
  std::sort(caps.begin(), caps.end(),
            [](C a, C b) { return protocol::capability_code(a) < protocol::capability_code(b); });
  return caps;
}

}  // namespace korvane::pairing_service
