// The unlock service's run loop state and operations, on both ends of the exchange: the cached
// key table, the challenges this device issued as verifier, the operations in flight as signer,
// the peers' reported lock states and the last outcomes, and the view. The store, the messaging
// worker with the transport, the unlock host, the clocks, the random source and the event sink
// are reached through ports, so a test drives the loop on its own clock.
#pragma once

#include <korvane/storage/trust.hpp>
#include <korvane/unlock/steps.hpp>

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace korvane::unlock {

using protocol::DeviceId;

// The direction of an unlock grant: the peer granted this device (this device signs for the
// peer), or this device granted the peer (this device verifies the peer). Equal to a key's role.
enum class Direction : uint8_t { from_peer = 0, to_peer = 1 };

inline constexpr auto kOperationLifetime = std::chrono::seconds(60);
inline constexpr auto kResendAfterSent = std::chrono::seconds(5);
inline constexpr auto kResendAfterFailure = std::chrono::seconds(2);
inline constexpr auto kLockReportPeriod = std::chrono::seconds(60);
// A lock report "locked" ends a request whose approval went out longer ago than this.
inline constexpr auto kApprovalSettle = std::chrono::seconds(4);
inline constexpr uint32_t kAdvertiseSeconds = 60;

// Why one unlock message was not sent.
enum class SendFailure : uint8_t { not_initialized, internal, invalid_input, timeout };
using SendResult = base::Result<void, SendFailure>;

// The errors the service publishes.
enum class ServiceError : uint8_t { internal, timeout, permission_denied, feature_unavailable };

// The transport connection an inbound message arrived on, and one of the transport's live
// connections.
struct SourceConnection {
  uint64_t connection_id = 0;
  DeviceId device{};
  bool v6 = false;
  std::array<uint8_t, 16> ip{};  // IPv4 uses the first 4 bytes
};
// Same connection, device, family and address.
bool same_connection(const SourceConnection& a, const SourceConnection& b);

class UnlockPorts {
 public:
  virtual ~UnlockPorts() = default;
  // The kernel snapshot: this device's id once the core has its identity, and readiness.
  virtual std::optional<DeviceId> self() = 0;
  virtual bool ready() = 0;
  virtual Clock::time_point now() = 0;
  virtual uint64_t wall_ms() = 0;  // 0 before the epoch

  // Store. A failed or timed-out request is none (or false).
  virtual asio::awaitable<std::optional<std::vector<storage::StoredUnlockKey>>> list_keys() = 0;
  virtual asio::awaitable<bool> put_key(storage::StoredUnlockKey key) = 0;
  virtual asio::awaitable<bool> delete_key(DeviceId peer) = 0;
  virtual asio::awaitable<std::optional<bool>> has_grant(DeviceId peer, Direction direction) = 0;
  virtual asio::awaitable<bool> understands(DeviceId peer) = 0;
  // Every device with an unlock grant in either direction, and (when asked for) whether it
  // understands unlock, in one request: the tick's snapshot of has_grant and understands.
  virtual asio::awaitable<std::optional<std::vector<storage::CapabilityHolder>>> unlock_holders(
      bool with_understanding) = 0;

  // Seals one unlock message into the direct conversation with the peer (fresh record id, this
  // device as origin, 30 s of validity) and hands it to the transport's unlock request.
  virtual asio::awaitable<SendResult> send(DeviceId peer, protocol::Id16 operation_id, protocol::UnlockStep step) = 0;
  // Only waited for; nothing when no transport runs.
  virtual asio::awaitable<void> ensure_connected(DeviceId peer) = 0;
  // None when no transport runs or it has gone.
  virtual asio::awaitable<std::optional<std::vector<SourceConnection>>> connected_devices() = 0;

  // The unlock host. Without one the state is an empty session, generation 0 and unknown.
  virtual bool host_installed() = 0;
  virtual HostState host_state() = 0;
  virtual asio::awaitable<bool> check_route(SourceConnection source) = 0;
  // The host's unlock of exactly that state, waited for at most 5 s; false on failure or time-out.
  virtual asio::awaitable<bool> unlock_session(HostState expected) = 0;
  virtual asio::awaitable<bool> advertise_nearby(std::array<uint8_t, 8> tag, uint32_t seconds) = 0;
  // The host's hook once the last verifier key is gone; true when it failed.
  virtual asio::awaitable<bool> last_key_removed() = 0;
  // The proximity switch is on, the network state is available and the peer is a round peer.
  virtual asio::awaitable<bool> may_advertise(DeviceId peer) = 0;

  // A UUID version 4 or 32 random bytes; none when the system's random source fails.
  virtual std::optional<protocol::Id16> fresh_id() = 0;
  virtual std::optional<protocol::Digest32> nonce() = 0;

  // Events.
  virtual void view_changed(const UnlockView& view) = 0;
  virtual void key_forgotten(const DeviceId& peer) = 0;
  virtual void sign_requested(const SignRequest& request) = 0;
  virtual void error(ServiceError e) = 0;
};

// The signer's enrolment or request in flight with one peer.
struct PendingOperation {
  bool enrolment = false;
  std::optional<protocol::UnlockStep> outgoing;  // none once the verifier's challenge arrived
  std::optional<Clock::time_point> next_attempt;
  bool delivered = false;
  Clock::time_point deadline{};
  protocol::Id16 operation_id{};
  bool awaiting_approval = false;
  protocol::Digest32 nonce{};
  std::optional<Clock::time_point> approval_sent_at;
};

class UnlockService {
 public:
  explicit UnlockService(UnlockPorts& ports) : ports_(ports) {}

  // ---- The run loop's entry points ----

  // Rereads the key table (before every inbox message and at a resumed start); true when loaded.
  asio::awaitable<bool> reload_keys();
  asio::awaitable<void> tick();
  asio::awaitable<void> get_unlock();
  asio::awaitable<void> enrol_unlock(DeviceId peer, base::Bytes public_key, base::Bytes proof);
  asio::awaitable<void> request_unlock(DeviceId peer);
  asio::awaitable<void> approve_unlock(DeviceId peer, protocol::Digest32 nonce, base::Bytes signature);
  asio::awaitable<void> forget_unlock(DeviceId peer);
  // One inbound unlock message with its sender and, when known, the connection it came on.
  asio::awaitable<void> step(DeviceId sender, protocol::Unlock message, std::optional<SourceConnection> source);
  // The router's refresh: nothing in flight survives, the lock state is reported at once.
  asio::awaitable<void> refresh();
  asio::awaitable<void> capability_revoked(DeviceId peer, protocol::Capability capability);
  void stop();
  // A command this service does not take.
  void unknown_command() { ports_.error(ServiceError::feature_unavailable); }

  bool loaded() const { return loaded_; }
  const std::vector<UnlockKey>& keys() const { return keys_; }
  const Challenges& challenges() const { return challenges_; }
  const std::map<DeviceId, PendingOperation>& pending() const { return pending_; }
  const LockReports& lock_reports() const { return reports_; }
  const std::map<DeviceId, UnlockOutcome>& outcomes() const { return outcomes_; }

 private:
  // ---- Operations the steps share ----
  asio::awaitable<bool> peer_may_unlock(DeviceId peer, Direction direction);
  asio::awaitable<SendResult> send_step(DeviceId peer, protocol::UnlockStep step, protocol::Id16 operation_id);
  asio::awaitable<void> send_fresh(DeviceId peer, protocol::UnlockStep step);
  asio::awaitable<void> finish_with_result(DeviceId peer, protocol::Id16 operation_id, UnlockOutcome outcome);
  asio::awaitable<void> watch_host();
  asio::awaitable<bool> store_key(const UnlockKey& key);
  asio::awaitable<void> forget_key(DeviceId peer, bool notify);
  // The host's hook once the last verifier key is gone.
  asio::awaitable<void> last_key_hook(bool had_verifier);
  asio::awaitable<void> resend_pending();
  asio::awaitable<bool> check_proximity(const DeviceId& peer, const std::optional<SourceConnection>& source);
  void drop_peer(const DeviceId& peer);
  void publish_view(bool forced);

  // ---- The inbound steps ----
  asio::awaitable<void> on_enrol(DeviceId peer, protocol::Id16 operation_id, protocol::UnlockEnrol enrol);
  asio::awaitable<void> on_request(DeviceId peer, const protocol::Unlock& message,
                                   std::optional<SourceConnection> source);
  asio::awaitable<void> on_approve(DeviceId peer, const protocol::Unlock& message, protocol::UnlockApprove approve,
                                   std::optional<SourceConnection> source);
  // The rest of an approval once its challenge was consumed: nearness, the signature (a bad one
  // counted), the checks again and the host's unlock; the outcome to answer.
  asio::awaitable<UnlockOutcome> judge_approval(DeviceId peer, PendingChallenge challenge, UnlockKey key,
                                                base::Bytes signature, std::optional<SourceConnection> source);
  asio::awaitable<void> on_enrolled(DeviceId peer, protocol::Id16 operation_id, protocol::UnlockEnrolled enrolled);
  asio::awaitable<void> on_challenge(DeviceId peer, protocol::Id16 operation_id, protocol::UnlockChallenge challenge);
  asio::awaitable<void> on_result(DeviceId peer, protocol::Id16 operation_id, protocol::UnlockResult result);
  asio::awaitable<void> on_lock_state(DeviceId peer, protocol::UnlockLockState state);

  UnlockPorts& ports_;
  std::vector<UnlockKey> keys_;
  bool loaded_ = false;
  Challenges challenges_;
  std::map<DeviceId, PendingOperation> pending_;
  LockReports reports_;
  std::map<DeviceId, UnlockOutcome> outcomes_;
  HostState last_host_;
  std::optional<Clock::time_point> last_report_at_;
  std::optional<UnlockView> last_view_;
};

}  // namespace korvane::unlock
