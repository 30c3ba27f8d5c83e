// Capability updates between paired devices: single grants or revokes numbered by a revision per
// (device, direction), full inbound capability states, and the journal of applied updates. Each
// inbound application runs in one transaction with its envelope's replay admission and the
// conversation's MLS state; whenever grants change, unlock and coding keys that lost their grant
// are dropped.
#pragma once

#include <korvane/protocol/application.hpp>
#include <korvane/storage/outbox.hpp>
#include <korvane/storage/replay.hpp>
#include <korvane/storage/trust.hpp>

#include <optional>
#include <vector>

namespace korvane::storage {

using CapabilityUpdate = protocol::CapabilityUpdate;
using CapabilityState = protocol::CapabilityState;

inline constexpr uint64_t kCapabilityLifetimeMs = 604800000;

struct InboundCapabilityUpdate {
  ReplayAdmission admission;
  base::Bytes mls_checkpoint;
  CapabilityUpdate update;
  std::array<uint8_t, 32> source_envelope_hash{};
  int64_t mls_epoch = 0;
  DeviceId local_device_id{};
  DeviceId sender_device_id{};
};

struct OutboundCapabilityUpdate {
  base::Bytes mls_checkpoint;
  StoredOutboxEntry entry;
  CapabilityUpdate update;
  int64_t expected_next_sender_sequence = 0;
  int64_t expected_mls_epoch = 0;
  DeviceId local_device_id{};
  DeviceId peer_device_id{};
};

struct InboundCapabilityState {
  CapabilityState state;
  ReplayAdmission admission;
  base::Bytes mls_checkpoint;
  int64_t mls_epoch = 0;
  DeviceId local_device_id{};
  DeviceId sender_device_id{};
};

struct StoredCapabilityState {
  std::vector<Capability> inbound_grants;
  std::vector<Capability> outbound_grants;
  int64_t inbound_revision = 0;
  int64_t outbound_revision = 0;
  bool operator==(const StoredCapabilityState&) const = default;
};

struct StoredCapabilityUpdate {
  CapabilityUpdate update;
  std::optional<std::array<uint8_t, 32>> source_envelope_hash;  // present exactly for direction 0
  uint8_t direction = 0;
  bool operator==(const StoredCapabilityUpdate&) const = default;
};

// 0 applied; 1 already stored identically (for a state: not applied); 2 out of order (for a
// state: a duplicate envelope).
using CapabilityOutcome = uint8_t;

namespace capability_update {
StoreResult<std::optional<StoredCapabilityUpdate>> get_update(Connection& conn, const base::Uuid& update_id);
StoreResult<std::optional<StoredCapabilityState>> load_state(Connection& conn, const DeviceId& device);
StoreResult<CapabilityOutcome> queue_outbound_update(Connection& conn, const OutboundCapabilityUpdate& request,
                                                     int64_t now_ms);
StoreResult<CapabilityOutcome> apply_inbound_update(Connection& conn, const InboundCapabilityUpdate& request,
                                                    int64_t now_ms);
StoreResult<CapabilityOutcome> apply_inbound_state(Connection& conn, const InboundCapabilityState& request,
                                                   int64_t now_ms);
}  // namespace capability_update

}  // namespace korvane::storage
