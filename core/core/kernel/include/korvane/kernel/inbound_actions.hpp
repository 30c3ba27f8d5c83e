// The back half of an inbound envelope's road: what the kernel does with the action the worker's
// answer became. Service messages are handed to the owning service's mailbox first, waiting for
// room within the record's time limit, and the envelope is accepted only once the mailbox took the
// message; otherwise it is refused, so the sender keeps it and tries again. The resend is a
// duplicate to the worker, which does not open or hand out its content twice, so the kernel keeps
// the refused message and hands it over for the resend. Every other action is accepted first and
// then carried out.
#pragma once

#include <korvane/core/events.hpp>
#include <korvane/core/router.hpp>
#include <korvane/core/time.hpp>
#include <korvane/kernel/inbound.hpp>
#include <korvane/kernel/kernel.hpp>

#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace korvane::kernel {

// The transport's side of one received envelope.
class InboundResponder {
 public:
  virtual ~InboundResponder() = default;
  // How long the transport holds the envelope's request open.
  virtual std::chrono::nanoseconds time_limit() const = 0;
  // Offers the acceptance without waiting for room in the transport's queue, then waits for its
  // reply until `deadline`; a full or closed queue skips the wait. The reply is not looked at.
  virtual asio::awaitable<void> accept(core::Instant deadline) = 0;
  // Refuses the envelope at once.
  virtual void refuse() = 0;
};

// One record of the transport's inbound queue.
struct InboundEnvelope final : InboundPayload {
  wire::EnvelopeV1 envelope;
  DeviceId peer{};
  std::optional<router::SourceConnection> connection;  // none for relayed connections or without an address
  std::unique_ptr<InboundResponder> responder;
};

// The conversation and peer work an action may call for.
class ActionPorts {
 public:
  virtual ~ActionPorts() = default;
  virtual asio::awaitable<CoreResult<void>> ensure_conversation(DeviceId peer) = 0;
  virtual asio::awaitable<void> refresh_key_packages() = 0;
  virtual asio::awaitable<void> send_capability_states() = 0;
  virtual asio::awaitable<void> set_lan_candidates(DeviceId device, std::vector<std::string> addresses) = 0;
  virtual asio::awaitable<CoreResult<void>> refresh_transport_peers() = 0;
  virtual asio::awaitable<void> publish_trusted_devices() = 0;
};

// Service messages whose hand-over was refused, by sender and envelope id. The worker has
// received their envelopes (it never opens one twice: a message's keys are gone once used), so
// the resend the refusal asks for is handed over from here, and accepted only once a mailbox took
// it. An entry goes when it is handed over, when its envelope expires (no resend comes after
// that), or, the oldest first, when the table passes its bounds.
struct HeldHandOver {
  action::Service message;
  uint64_t expires_at_ms = 0;
  uint64_t order = 0;  // when it was held, for the oldest-first bound
};
struct HeldHandOvers {
  std::map<std::pair<DeviceId, Id16>, HeldHandOver> entries;
  size_t bytes = 0;
  uint64_t next_order = 0;
};
inline constexpr size_t max_held_hand_overs = 4096;
inline constexpr size_t max_held_bytes = size_t(64) << 20;

// Keeps a refused message for its envelope's resend.
void hold_hand_over(HeldHandOvers& held, const DeviceId& peer, const Id16& envelope_id, action::Service message,
                    uint64_t expires_at_ms, uint64_t now_ms);
// The message held for the envelope, taken out of the table; none when nothing is held for it.
std::optional<action::Service> take_held_hand_over(HeldHandOvers& held, const DeviceId& peer,
                                                   const Id16& envelope_id);

// What the inbound road keeps between records, for the life of the kernel state.
struct InboundMemory {
  AdmissionMap admission;
  RepairLedger repairs;
  std::set<DeviceId> profiles_seen;
  HeldHandOvers held;
};

// The envelope a record's action came from, for holding its message when the hand-over is refused.
struct HandOverKey {
  Id16 envelope_id{};
  uint64_t expires_at_ms = 0;
};

struct InboundInputs {
  router::Router& router;
  const core_events::EventSender& events;
  core::Time& time;
  InboundWorker* worker = nullptr;  // none: the core is not initialized
  InboundStore* store = nullptr;
  ActionPorts& ports;
};

// The set of services that are not registered or are switched off.
uint16_t unavailable_services(const router::Router& router);

// The router notification kinds the inbound road sends to presence.
inline constexpr uint8_t notification_conversation_ready = 1;
inline constexpr uint8_t notification_profile_announced = 4;

// Answers the transport for one record and carries out its action. A service message refused
// is held under `key`, when there is one, for the envelope's resend.
asio::awaitable<void> finish_record(InboundInputs& in, InboundMemory& memory, InboundAction action,
                                    const DeviceId& peer, const std::optional<router::SourceConnection>& connection,
                                    InboundResponder& responder, std::optional<HandOverKey> key = std::nullopt);

// The whole road of one record: admission, the worker, then finish_record.
asio::awaitable<void> handle_record(InboundInputs& in, InboundMemory& memory, InboundEnvelope record);

// The kernel's hook for items taken from its inbound queue together: each goes its road as
// handle_inbound_record takes it, in order, except that consecutive continuity and file-manifest
// envelopes of one peer are handed to the worker together.
asio::awaitable<void> handle_inbound_records(InboundInputs& in, InboundMemory& memory,
                                             std::vector<InboundRecord> records);

// The kernel's hook for one item of its inbound queue: an InboundEnvelope goes the whole road;
// anything else is dropped, which refuses it.
asio::awaitable<void> handle_inbound_record(InboundInputs& in, InboundMemory& memory, InboundRecord record);

}  // namespace korvane::kernel
