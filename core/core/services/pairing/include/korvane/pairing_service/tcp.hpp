// The pairing sessions over a TCP connection on the local network: the inviting side listens on
// every IPv4 interface, announces an invitation that lists its endpoints and examines the
// connections it accepts, several at once, until one's first frame finishes the invitation's
// handshake (a stray or silent connection is closed and the wait goes on); the joining side checks that the
// inviter is a member of its own account, accepts the invitation and dials the endpoints. Both
// then run the pairing workflow, report the short authentication string, take the decision and
// read the stored device back. The store is reached through the storage owner, the bootstrap
// material through the messaging worker.
#pragma once

#include <korvane/mls/service.hpp>
#include <korvane/pairing_service/model.hpp>
#include <korvane/storage/owner.hpp>

#include <base/clock.hpp>

#include <functional>

namespace korvane::pairing_service {

inline constexpr size_t kMaxInviteText = 3072;
inline constexpr auto kJoinerWaitLimit = std::chrono::seconds(600);
inline constexpr auto kFirstFrameLimit = std::chrono::seconds(5);
inline constexpr auto kPeekInterval = std::chrono::milliseconds(20);
inline constexpr size_t kJoinerFirstFrame = 52;  // 4 bytes of length 48, then the frame
inline constexpr size_t kMaxExaminedJoiners = 32;  // connections the inviter examines at once
inline constexpr auto kDialLimit = std::chrono::seconds(15);
inline constexpr auto kDialAttemptLimit = std::chrono::seconds(3);
inline constexpr uint64_t kMembersWindowMs = 2'592'000'000;  // 30 days after the record's server time
inline constexpr uint64_t kMembersGraceMs = 300'000;
inline constexpr auto kAccountRequestLimit = std::chrono::seconds(10);

// The pairing workflow's store requests on the storage owner.
class OwnerPairingStore final : public pairing::PairingStore {
 public:
  explicit OwnerPairingStore(const storage::StorageOwner& owner) : owner_(owner) {}
  asio::awaitable<base::Result<void, pairing::StoreFailure>> consume_pairing_invite(
      pairing::ConsumeInviteRequest request) override;
  asio::awaitable<base::Result<pairing::CommitOutcome, pairing::StoreFailure>> commit_pairing(
      pairing::PairingCompletion completion) override;

 private:
  const storage::StorageOwner& owner_;
};

// Asks the account service for the account's state, waiting for the answer until the deadline
// (on the session's sleeper), and keeps the state an answer carries, as the network refresh does.
using AccountRefresh = std::function<asio::awaitable<void>(pairing_transport::Deadline until)>;

struct SessionDeps {
  const storage::StorageOwner& owner;
  const mls_service::Handle& mls;
  const identity::IdentityKeyPair& identity;
  pairing_transport::Sleeper& sleeper;
  const base::Clock& clock;
  // None when this device has no way to reach its account service; the joining side then checks
  // the members record as it is.
  AccountRefresh refresh_account = nullptr;
};

// The members record counts while its flag is clear, it names an account and now lies before
// the later of its server time + 30 days and its verified time, plus 5 minutes.
bool members_current(const storage::StoredNetworkMembers& members, uint64_t now_ms);

// The core's peer record of a stored device.
shared::RawSummary summary_of(const storage::StoredTrustedDevice& device);

Reason reason_for_worker(mls_worker::Failure f);

// The bootstrap material from the messaging worker, watching the attempt's signal.
asio::awaitable<base::Result<mls_bootstrap::Binding, Reason>> bootstrap(AttemptContext& ctx, SessionDeps& d);

// Starts the workflow with its SAS sender and decision receiver.
using WorkflowStart = std::function<asio::awaitable<pairing::PairingWorkflowResult>(
    async::oneshot::Sender<uint32_t>, async::oneshot::Receiver<pairing::PairingDecision>)>;
// The workflow as a task beside the exchange: the SAS reported, the decision (in advance or the
// user's) handed over, the stored device read back; the workflow stopped and awaited at the end.
asio::awaitable<Outcome> run_with_workflow(AttemptContext& ctx, SessionDeps& d,
                                           std::shared_ptr<pairing_transport::CancelSignal> channel_cancel,
                                           WorkflowStart start);

asio::awaitable<Outcome> run_tcp_inviter(AttemptContext ctx, SessionDeps deps);
asio::awaitable<Outcome> run_tcp_joiner(AttemptContext ctx, SessionDeps deps, std::string qr_token);

}  // namespace korvane::pairing_service
