// Capability updates between this device and the peer of a direct conversation: a grant or revoke
// this device makes, sealed as a session_control envelope and applied with its outbox entry, the
// sequence and the checkpoint in one store transaction (a repeated send answers the queued
// envelope unchanged); and a received update, checked against its envelope and applied with the
// envelope's admission and the conversation's new state in one transaction.
#pragma once

#include <korvane/mls/service.hpp>

namespace korvane::mls_service {

inline constexpr uint64_t kCapabilityUpdateLifetimeMs = 604800000;

struct SendCapabilityUpdate {
  base::Uuid nonce{};
  protocol::CapabilityUpdate update;
};
struct ReceiveCapabilityUpdate {
  base::Bytes envelope;
  int64_t now_ms = 0;
  DeviceId sender{};
};
struct ReceivedCapabilityUpdate {
  protocol::CapabilityUpdate update;
  // 0 applied; 1 applied before (the same envelope); 2 not applied, its revision is not the next.
  uint8_t outcome = 0;
};

// The rules every update must keep, sent or received.
bool capability_update_valid(const protocol::CapabilityUpdate& u);

// The encoded envelope, queued in the outbox.
asio::awaitable<Result<base::Bytes>> send_capability_update(const Handle& h, const SendCapabilityUpdate& r);
asio::awaitable<Result<ReceivedCapabilityUpdate>> receive_capability_update(const Handle& h,
                                                                            const ReceiveCapabilityUpdate& r);

}  // namespace korvane::mls_service
