// The kernel's durable outbox. Producers store every envelope for a peer in the store's outbox
// table; this task reads the due entries every 500 ms (at most 32), hands the entries of each
// direct conversation to one delivery task (at most four conversations at once), backs failed
// attempts off (1 s doubling to 32 s, then 60 s, never past the entry's expiry), purges expired
// entries once a minute and reports to the kernel through a bounded queue of outcomes.
#pragma once

#include <korvane/core/deps/errors.hpp>
#include <korvane/core/time.hpp>
#include <korvane/protocol/wire.hpp>
#include <korvane/storage/owner.hpp>
#include <korvane/transport_quic/transport.hpp>

#include <async/async.hpp>
#include <base/text.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace korvane::kernel {

using base::Uuid;
using core::CoreErrorCode;
using storage::StoredOutboxEntry;

inline constexpr size_t kOutcomeQueueCapacity = 32;
inline constexpr int64_t kPassEntryLimit = 32;
inline constexpr size_t kDeliverySlots = 4;
inline constexpr std::chrono::milliseconds kPassInterval{500};
inline constexpr std::chrono::milliseconds kPurgeInterval{60'000};
inline constexpr int64_t kLeaseMs = 15'000;
inline constexpr int64_t kDeferMs = 1'000;
inline constexpr int64_t kWaiterMs = 15'000;
inline constexpr int64_t kBackOffCapMs = 60'000;

// One item of the outcome queue: a kind and 16 bytes of payload (a message id for `sent`, a
// CoreErrorCode in the first byte otherwise). This and OutboxTask are named apart from the
// kernel's own OutboxOutcome and OutboxHandle (kernel.hpp) in the same namespace: two class types
// of one name are one type to the linker, which then keeps one unit's channel code for both.
struct DeliveryOutcome {
  enum class Kind : uint8_t {
    sent = 0,              // the store marked the entry sent
    delivery_failure = 1,  // an entry failed at its first attempt
    pass_failure = 2,      // a pass failed (once for a run of failing passes)
    fatal_failure = 3,     // the storage thread or the transport is gone: the kernel stops
  };
  Kind kind = Kind::sent;
  std::array<uint8_t, 16> payload{};

  static DeliveryOutcome sent_of(const Uuid& message_id) { return {Kind::sent, message_id}; }
  static DeliveryOutcome failure_of(Kind kind, CoreErrorCode code) {
    DeliveryOutcome o{kind, {}};
    o.payload[0] = static_cast<uint8_t>(code);
    return o;
  }
  Uuid message_id() const { return payload; }
  CoreErrorCode code() const { return static_cast<CoreErrorCode>(payload[0]); }
  friend bool operator==(const DeliveryOutcome&, const DeliveryOutcome&) = default;
};

// What the kernel keeps of a running outbox.
struct OutboxTask {
  async::mpsc::Receiver<DeliveryOutcome> outcomes;
  // Shared by the outbox task and every delivery task it starts.
  async::CancelToken stop;
  async::JoinHandle<void> task;
};

// The conversations with a delivery in flight, each with the message ids that wait behind it.
// Every operation holds the lock for itself alone.
class InFlightTable {
 public:
  std::set<Uuid> keys() const;
  // Enters the conversation with an empty list (replacing one that was there).
  void claim(const Uuid& conversation_id);
  // Appends to the conversation's list; nothing (false) when the conversation is absent.
  bool add_waiter(const Uuid& conversation_id, const Uuid& message_id);
  // Removes the conversation and gives its list (empty when it was absent).
  std::vector<Uuid> release(const Uuid& conversation_id);

 private:
  mutable std::mutex mu_;
  std::map<Uuid, std::vector<Uuid>> entries_;
};

struct DeliveryGroup {
  Uuid conversation_id{};
  std::vector<StoredOutboxEntry> entries;  // in due order
};

struct OutboxPlan {
  std::vector<DeliveryGroup> groups;
  std::vector<std::pair<Uuid, Uuid>> waiting;  // (conversation id, message id)
  std::vector<Uuid> deferred;
  std::vector<std::pair<StoredOutboxEntry, CoreErrorCode>> rejected;
};

// Sorts the due entries (in their list order) into deliveries, entries waiting behind a delivery
// in flight, entries without a free slot and entries that cannot be delivered as they are.
OutboxPlan plan_outbox_pass(const std::vector<StoredOutboxEntry>& due, const std::set<Uuid>& in_flight,
                            int64_t now_ms);

// The wait before the next attempt of an entry that has failed `attempt_count` times before:
// 1 s, 2 s, 4 s ... 32 s, then 60 s.
int64_t back_off_delay_ms(uint32_t attempt_count);
// The next attempt time of an entry failing now: the back-off, never past its expiry.
int64_t next_attempt_ms(int64_t now_ms, const StoredOutboxEntry& entry);
// a + b, held at the largest value.
int64_t saturating_add(int64_t a, int64_t b);

// The core's error code for a failed storage request, by the shared table of failure kinds.
CoreErrorCode storage_error_code(storage::StorageFailure failure);

// The end of a pass step: go on, a code to report, or the end of the task.
struct OutboxStep {
  enum class Kind : uint8_t { ok, failed, end };
  Kind kind = Kind::ok;
  CoreErrorCode code = CoreErrorCode::internal;
  static OutboxStep ok() { return {}; }
  static OutboxStep failed(CoreErrorCode c) { return {Kind::failed, c}; }
  static OutboxStep end() { return {Kind::end, CoreErrorCode::internal}; }
  friend bool operator==(const OutboxStep&, const OutboxStep&) = default;
};

// What the outbox task and its delivery tasks share.
struct OutboxContext {
  storage::StorageOwner storage;
  transport_quic::TransportHandle transport;
  async::mpsc::Sender<DeliveryOutcome> outcomes;
  std::shared_ptr<InFlightTable> in_flight;
  async::CancelToken stop;
  core::Time* time = nullptr;

  // Wall-clock milliseconds; 0 before 1970.
  int64_t now_ms() const;
};

// Queues an outcome for the kernel, waiting for room while the stop signal allows; false when the
// kernel's end of the queue is gone or the outbox was stopped while the queue was full.
asio::awaitable<bool> outbox_report(const OutboxContext& ctx, DeliveryOutcome outcome);
// A failed storage request as a step: a stopped storage thread reports fatal_failure
// {not_initialized} (waiting for room in the queue) and ends; other kinds give their code.
asio::awaitable<OutboxStep> outbox_storage_failure(const OutboxContext& ctx, storage::StorageFailure failure);
// Counts a failed attempt of the entry and schedules the next one; the first failure of an entry
// given a code is reported as delivery_failure.
asio::awaitable<OutboxStep> outbox_back_off(const OutboxContext& ctx, int64_t now_ms, const StoredOutboxEntry& entry,
                                            std::optional<CoreErrorCode> code);
// One pass: read the due entries, sort them, reschedule and start the deliveries.
asio::awaitable<OutboxStep> outbox_pass(const OutboxContext& ctx);
// The delivery task of one conversation's entries.
asio::awaitable<void> outbox_delivery(OutboxContext ctx, DeliveryGroup group);

// Starts the outbox task on `executor`. `time` gives the wall clock and the pass timer.
OutboxTask outbox_start(const asio::any_io_executor& executor, storage::StorageOwner storage,
                          transport_quic::TransportHandle transport, core::Time& time = core::system_time());
// Cancels the stop signal and waits until the outbox task has ended (its outcome is dropped).
// Delivery tasks end on their own at their next wait.
asio::awaitable<void> outbox_stop(OutboxTask handle);

// The peer's stored private-network address as the one address the transport is to dial; none
// without a usable address.
std::optional<p2p::Multiaddr> dial_hint(const storage::TailnetAddress& stored);

}  // namespace korvane::kernel
