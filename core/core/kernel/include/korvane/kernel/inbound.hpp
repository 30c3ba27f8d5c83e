// The front half of an inbound envelope's road through the kernel: the per-peer admission limit,
// the hand-over to the MLS worker by content type, and the action the worker's answer becomes.
//
// Everything here takes its inputs explicitly (the worker and store ports, the wall-clock time)
// and keeps to the light headers, so it can be driven without the kernel and without the core's
// command and event types.
#pragma once

#include <korvane/core/deps/errors.hpp>
#include <korvane/kernel/store.hpp>
#include <korvane/protocol/wire.hpp>

#include <base/bytes.hpp>
#include <base/result.hpp>

#include <asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace korvane::kernel {

using protocol::DeviceId;
using Id16 = std::array<uint8_t, 16>;

// The code every caller reports for a failed store request (defined with the kernel).
core::CoreErrorCode storage_code(StoreFailure failure);

// ---- Admission ----

struct AdmissionBucket {
  double tokens = 0;
  double refill = 0;
  double capacity = 0;
  uint64_t last_ms = 0;
  bool reported = false;
};

// Keyed by (peer, rate class); buckets are never removed.
using AdmissionMap = std::map<std::pair<DeviceId, uint8_t>, AdmissionBucket>;

struct RateClass {
  uint8_t id = 0;
  double capacity = 0;
  double refill_per_second = 0;
};
// The rate class of a content type; none for the types that are never limited.
std::optional<RateClass> rate_class(wire::ContentType type);

enum class Admission : uint8_t {
  admitted,
  refused_first,  // refused, and this bucket has not reported before: publish error {backpressure}
  refused,        // refused silently
};
Admission admit_inbound(AdmissionMap& buckets, const DeviceId& peer, wire::ContentType type, uint64_t now_ms);

// ---- Unavailable services ----

// The bit of a route in the unavailable set; 0 for routes without one (0, 2 and unknown ids).
uint16_t unavailable_bit(uint8_t route);
inline constexpr uint16_t all_unavailable = 0x3FDF;

// ---- Actions ----

// The services an action can be delivered to. The four group kinds keep their order.
enum class ServiceAction : uint8_t {
  clipboard,
  group_0,
  group_1,
  group_2,
  group_3,
  transfer,
  speaker,
  webcam,
  microphone,
  mirror,
  hotspot,
  unlock,
  lock,
  coding,
};
struct ServiceDelivery {
  uint8_t route = 0;
  uint8_t lane = 0;
};
ServiceDelivery service_delivery(ServiceAction action);

namespace action {
struct None {};
struct Error {
  core::CoreErrorCode code = core::CoreErrorCode::internal;
};
struct ConversationReady {};
struct RepairConversation {
  DeviceId peer{};
};
struct PeersChanged {};
struct DeviceProfile {
  DeviceId device{};  // the device the profile belongs to
  std::optional<std::vector<std::string>> lan_addresses;
  std::optional<DeviceId> announced;
};
// A message the worker decrypted for one service.
struct Service {
  ServiceAction service = ServiceAction::clipboard;
  base::Bytes data;
  uint8_t transfer_kind = 0;  // transfer only
};
struct DeliveryAcknowledged {
  Id16 message_id{};
};
}  // namespace action

using InboundAction = std::variant<action::None, action::Error, action::ConversationReady, action::RepairConversation,
                                   action::PeersChanged, action::DeviceProfile, action::Service,
                                   action::DeliveryAcknowledged>;

// ---- The worker's inbound requests ----

// Failure kinds of a worker request: 0 queue full, 1 no reply in time, 2 invalid input,
// 3 internal, 4 storage, 5 worker gone, 6 conversation out of step, 7 refused.
using WorkerKind = uint8_t;
template <class T>
using WorkerResult = base::Result<T, WorkerKind>;
core::CoreErrorCode worker_failure_code(WorkerKind kind);

// What a session-control envelope gave.
struct SessionControlResult {
  enum class Kind : uint8_t { peers_changed, nothing, peers_changed_unless_flag, service };
  Kind kind = Kind::nothing;
  bool flag = false;                                // peers_changed_unless_flag
  ServiceAction service = ServiceAction::speaker;   // service: speaker to coding
  base::Bytes data;
};

// What a file-manifest or continuity envelope gave.
struct ContinuityResult {
  enum class Kind : uint8_t { clipboard, device_profile, group, transfer, nothing };
  Kind kind = Kind::nothing;
  uint8_t group_kind = 0;      // group: 0 to 3
  uint8_t transfer_kind = 0;   // transfer
  base::Bytes data;            // clipboard, group, transfer
  action::DeviceProfile profile;  // device_profile
};

// A continuity or file-manifest envelope as its content type gives it to the worker.
struct ContinuityInput {
  base::Bytes envelope;
  bool file_manifest = false;
};

class InboundWorker {
 public:
  virtual ~InboundWorker() = default;
  virtual asio::awaitable<WorkerResult<void>> refuse_application(base::Bytes envelope, uint64_t now_ms,
                                                                 DeviceId peer) = 0;
  // Answers the join's flag, set when the Welcome had been joined before; clear asks for the
  // peer's key packages to be refreshed.
  virtual asio::awaitable<WorkerResult<bool>> join_welcome(base::Bytes envelope, Id16 reply_id, Id16 reply_nonce,
                                                           uint64_t now_ms, uint64_t expires_at_ms, DeviceId peer) = 0;
  virtual asio::awaitable<WorkerResult<void>> key_refresh(base::Bytes envelope, uint64_t now_ms, DeviceId peer) = 0;
  virtual asio::awaitable<WorkerResult<SessionControlResult>> receive_session_control(base::Bytes envelope,
                                                                                      uint64_t now_ms, DeviceId peer,
                                                                                      uint16_t unavailable) = 0;
  virtual asio::awaitable<WorkerResult<ContinuityResult>> receive_continuity(base::Bytes envelope, uint64_t now_ms,
                                                                             DeviceId peer, uint16_t unavailable,
                                                                             bool file_manifest) = 0;
  // Envelopes of one peer received one after another, each answered as receive_continuity
  // answers it, in their order; unless a worker takes them together, one after another.
  virtual asio::awaitable<std::vector<WorkerResult<ContinuityResult>>> receive_continuity_batch(
      std::vector<ContinuityInput> envelopes, uint64_t now_ms, DeviceId peer, uint16_t unavailable);
  // Answers whether the set-up had been completed before.
  virtual asio::awaitable<WorkerResult<bool>> complete_setup(base::Bytes envelope, uint64_t now_ms, DeviceId peer) = 0;
  // Answers the id of the outbound message acknowledged.
  virtual asio::awaitable<WorkerResult<Id16>> apply_acknowledgement(base::Bytes envelope, uint64_t now_ms,
                                                                    DeviceId peer) = 0;
};

// ---- The store's direct conversations, as the inbound road reads them ----

struct ConversationFacts {
  Id16 conversation_id{};
  DeviceId peer{};
  bool initiated_here = false;
  bool established = false;
  uint64_t updated_at_ms = 0;
};

class InboundStore {
 public:
  virtual ~InboundStore() = default;
  virtual asio::awaitable<StoreResult<std::optional<ConversationFacts>>> get_direct_conversation(Id16 id) = 0;
  virtual asio::awaitable<StoreResult<std::optional<ConversationFacts>>> find_direct_conversation_by_peer(
      DeviceId peer) = 0;
  // True when a conversation was closed.
  virtual asio::awaitable<StoreResult<bool>> close_direct_conversation(Id16 id, uint64_t now_ms) = 0;
  // Writes "mls/refresh-due/<peer>".
  virtual asio::awaitable<StoreResult<void>> mark_refresh_due(DeviceId peer) = 0;
};

// The reply id and nonce a Welcome is answered with; the same Welcome always gives the same pair.
std::pair<Id16, Id16> welcome_reply(const Id16& message_id, const Id16& replay_nonce);

// Hands one envelope to the worker by its content type and turns the answer into an action. A
// missing worker or store gives error {not_initialized}.
asio::awaitable<InboundAction> inbound_envelope(const wire::EnvelopeV1& envelope, InboundWorker* worker,
                                                InboundStore* store, const DeviceId& peer, uint16_t unavailable,
                                                uint64_t now_ms);

// Whether the envelope is one that continuity batches take: a continuity or file-manifest one.
bool joins_continuity_batch(const wire::EnvelopeV1& envelope);

// Hands envelopes of one peer that join continuity batches to the worker together; each action
// is what inbound_envelope gives for that envelope.
asio::awaitable<std::vector<InboundAction>> inbound_continuity_batch(
    const std::vector<const wire::EnvelopeV1*>& envelopes, InboundWorker* worker, InboundStore* store,
    const DeviceId& peer, uint16_t unavailable, uint64_t now_ms);

// ---- Conversation repair spacing ----

struct RepairEntry {
  uint32_t attempts = 0;
  uint64_t last_attempt_ms = 0;
};
using RepairLedger = std::map<DeviceId, RepairEntry>;

inline constexpr uint64_t repair_memory_ms = 21'599'999;
inline constexpr uint64_t repair_base_ms = 30'000;

// How long a conversation must have been left alone before it is repaired again.
uint64_t repair_backoff_ms(const RepairLedger& ledger, const DeviceId& peer, uint64_t now_ms);
void note_repair_attempt(RepairLedger& ledger, const DeviceId& peer, uint64_t now_ms);

}  // namespace korvane::kernel
