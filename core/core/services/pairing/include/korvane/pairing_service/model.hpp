// The pairing service's values: the phases an attempt goes through, the states and failure
// reasons its events carry, the reports a running attempt sends on the service's report channel
// and the answers it gets, the attempt context every flow runs with, and the mappings of the
// component failures onto failure reasons.
#pragma once

#include <korvane/core/deps/errors.hpp>
#include <korvane/pairing/workflow.hpp>
#include <korvane/protocol/application.hpp>
#include <korvane/protocol/capability.hpp>
#include <korvane/protocol/pairing_wire.hpp>
#include <korvane/protocol/raw_summary.hpp>

#include <async/mpsc.hpp>
#include <async/oneshot.hpp>

#include <base/text.hpp>

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvane::pairing_service {

using base::Uuid;
using core::CoreErrorCode;
using protocol::Capability;
using pairing_wire::RawDisplay;

// The progress of an attempt, as its flow reports it and as the attempt slot keeps it.
enum class Phase : uint8_t {
  none = 0,
  created = 1,
  opening = 2,
  channel_established = 3,
  sas_ready = 4,
  awaiting_decision = 5,
  committing = 6,
  cancelling = 7,
};

// The state field of pairing_state_changed.
enum class State : uint8_t {
  created, channel_established, awaiting_sas, local_confirmed, peer_confirmed, committing, paired, rejected,
  mismatched, expired, cancelled, failed,
};
std::string_view state_name(State s);

// The reason field of pairing_failed.
enum class Reason : uint8_t {
  invalid_invite, expired, replayed, incompatible_peer, authentication_failed, sas_mismatch, cancelled, timeout,
  backpressure, busy, storage, internal, clock_skew, not_signed_in, different_account, unreachable,
};
std::string_view reason_name(Reason r);

// The state published for a phase; none for opening and cancelling (and none).
std::optional<State> published_state(Phase p);

// The answer to a report. The service answers refused, unknown or proceed; queue_full and closed
// are made by the reporting side itself; busy is never sent by this service but a flow treats it
// as the other sessions do.
enum class Answer : uint8_t { busy = 0, queue_full = 1, closed = 2, refused = 3, unknown = 4, proceed = 5 };

// One rule for every flow: proceed goes on, queue_full ends with backpressure, busy with busy,
// anything else with internal.
std::optional<Reason> reason_for_answer(Answer a);

// The first step of an attempt: created for create_pairing_invite, opening for every other way.
enum class StartKind : uint8_t { created = 0, opening = 1 };

struct Completed {
  protocol::DeviceId peer{};
  shared::RawSummary device;
};
using Outcome = std::variant<Completed, Reason>;

struct ProgressReport {
  Uuid session{};
  Phase phase = Phase::none;
  async::oneshot::Sender<Answer> reply;
};
struct InviteReadyReport {
  Uuid session{};
  std::string qr_token;
  uint64_t expires_at_ms = 0;
  async::oneshot::Sender<Answer> reply;
};
struct SasReport {
  Uuid session{};
  RawDisplay display;
  async::oneshot::Sender<Answer> reply;
};
struct OutcomeReport {
  Uuid session{};
  Outcome outcome;
};
using AttemptReport = std::variant<ProgressReport, InviteReadyReport, SasReport, OutcomeReport>;

inline constexpr size_t kReportCapacity = 32;

// The user's decision as decide_pairing gives it: capabilities granted to the peer, ascending.
enum class DecisionKind : uint8_t { confirm = 0, reject = 1, mismatch = 2 };
struct Decision {
  DecisionKind kind = DecisionKind::confirm;
  std::vector<Capability> capabilities;
};
pairing::PairingDecision to_workflow(const Decision& d);

// What a flow runs with.
struct AttemptContext {
  Uuid session{};
  std::shared_ptr<pairing_transport::CancelSignal> cancel;
  std::optional<async::mpsc::Sender<AttemptReport>> reports;
  // When present the flow confirms with this list without waiting for the user.
  std::optional<std::vector<Capability>> decision_in_advance;
  // The user's decision, when no decision in advance is given (or when one candidate of an
  // outgoing join turns out not to be introduced).
  std::optional<async::oneshot::Receiver<Decision>> decision;
};

// Reports placed without waiting; the answer awaited (a dropped answer gives closed).
asio::awaitable<Answer> report_progress(AttemptContext& ctx, Phase phase);
asio::awaitable<Answer> report_sas(AttemptContext& ctx, RawDisplay display);
asio::awaitable<Answer> report_invite_ready(AttemptContext& ctx, std::string qr_token, uint64_t expires_at_ms);

// Workflow failures by what really happened (one code stands for two causes): a store failure is
// storage; a bad frame or a broken channel is authentication_failed, a frame that did not come in
// time timeout and a cancelled frame cancelled; no decision within 120 s is timeout; a dropped
// decision, a dropped display or a reject is cancelled.
Reason reason_for_workflow(const pairing::PairingFailed& f);
// Invitation acceptance failures.
Reason reason_for_accept(identity::InviteAcceptError e);

// The capability list a join confirms with by default, from the device's own platform.
std::vector<Capability> default_capabilities(protocol::DevicePlatform platform);

// Strictly ascending in declaration order (no duplicates).
bool strictly_ascending(const std::vector<Capability>& caps);

}  // namespace korvane::pairing_service
