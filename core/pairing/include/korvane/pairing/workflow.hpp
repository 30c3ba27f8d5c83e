// One pairing exchange from an open channel to the stored trusted device, for the inviting and the
// joining device, over any frame channel. The short authentication value goes out on sas_sender;
// the user's decision comes back on decision_receiver within 120 s. Time limits run on the given
// sleeper's clock. Dropping the task cancels the exchange; nothing is stored unless it completes.
#pragma once

#include <korvane/identity/identity.hpp>
#include <korvane/pairing-transport/frames.hpp>
#include <korvane/pairing-transport/timing.hpp>
#include <korvane/pairing/invite.hpp>
#include <korvane/pairing/session.hpp>
#include <korvane/pairing/store.hpp>

#include <async/oneshot.hpp>

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace korvane::pairing {

struct DecisionConfirm {
  std::vector<uint8_t> capabilities;  // granted to the peer, ascending
};
struct DecisionReject {};
struct DecisionMismatch {};
using PairingDecision = std::variant<DecisionConfirm, DecisionReject, DecisionMismatch>;

// Codes as the pairing service sees them on the wire; 1 to 4 are also the channel's failure codes.
enum class PairingFailureCode : uint8_t {
  Protocol = 0,
  ChannelBadLength = 1,
  ChannelReadFailed = 2,  // also StoreFailed
  ChannelTimedOut = 3,
  ChannelCancelled = 4,   // also DecisionTimedOut
  Rejected = 5,
  SasMismatch = 6,
  Incompatible = 7,
};
constexpr PairingFailureCode kStoreFailed = PairingFailureCode::ChannelReadFailed;
constexpr PairingFailureCode kDecisionTimedOut = PairingFailureCode::ChannelCancelled;

// What really happened, since two codes each stand for two causes.
enum class FailureReason {
  Protocol,
  Channel,           // a frame could not be read or written (code 1 to 4)
  StoreFailed,       // the store refused or did not answer the completion
  DecisionTimedOut,  // no decision within 120 s
  DecisionDropped,   // the pairing service dropped its decision sender
  SasReceiverGone,   // the pairing service dropped its SAS receiver
  Rejected,
  SasMismatch,
  Incompatible,
};
std::string_view error_text(FailureReason r);

struct PairingFailed {
  PairingFailureCode code;
  FailureReason reason;
  std::optional<StoreFailure> store_reason;  // set with StoreFailed
};

struct PairingCompleted {
  identity::DeviceId peer;
  bool replaced = false;
};

using PairingWorkflowResult = std::variant<PairingCompleted, PairingFailed>;

constexpr std::chrono::milliseconds kFrameLimit{5000};
constexpr std::chrono::milliseconds kDecisionLimit{120000};

struct WorkflowInputs {
  pairing_transport::FrameChannel& channel;
  const identity::IdentityKeyPair& identity;
  wire::MlsBootstrapBinding own_binding;
  Hash32 endpoint_preference_hash{};
  PairingStore& store;
  uint64_t now_ms = 0;
  async::oneshot::Sender<uint32_t> sas_sender;
  async::oneshot::Receiver<PairingDecision> decision_receiver;
  pairing_transport::Sleeper& sleeper;
  base::RandomSource& random = base::system_random();
  std::chrono::milliseconds store_reply_limit = kStoreReplyLimit;
};

asio::awaitable<PairingWorkflowResult> run_inviter(WorkflowInputs inputs, wire::PairingInvite invite,
                                                   identity::PairingNoiseInitiator initiator);
asio::awaitable<PairingWorkflowResult> run_joiner(WorkflowInputs inputs, wire::PairingInvite invite,
                                                  identity::AcceptedInvite accepted);

}  // namespace korvane::pairing
