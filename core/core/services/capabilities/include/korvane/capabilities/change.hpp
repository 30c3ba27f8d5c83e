// A change of a grant this device gives a paired peer, on the real store and messaging worker:
// the checks against the stored capability state and the direct conversation, the update sealed
// and queued by the worker (which stores it with the new grants, the next revision and the
// outbox entry in one transaction), then the fresh capability state for the peer and the peer's
// summary for the events. The steps are split where the core's notice to the session services
// goes between them.
//
// This header names the store and the worker only by declaration (through the transfer
// components), so that the service unit, which sees the core runtime's headers, can include it.
#pragma once

#include <korvane/core/deps/errors.hpp>
#include <korvane/core/service_helpers.hpp>
#include <korvane/protocol/application.hpp>
#include <korvane/protocol/raw_summary.hpp>
#include <korvane/transfer/runtime.hpp>

#include <base/clock.hpp>
#include <base/random.hpp>
#include <base/result.hpp>

#include <asio/awaitable.hpp>

namespace korvane::capabilities {

using core::CoreErrorCode;
template <class T>
using ChangeResult = base::Result<T, CoreErrorCode>;

// What the user asked: the peer, the capability and whether it is granted or revoked.
struct ChangeRequest {
  protocol::DeviceId peer{};
  protocol::Capability capability = protocol::Capability::message;
  protocol::CapabilityAction action = protocol::CapabilityAction::grant;
};

// The capabilities whose revocation ends what the session services run with the peer.
bool session_capability(protocol::Capability capability);

// Checks the change against the store and hands its update, with a fresh envelope id, to the
// worker; the sent update on success. A failure before the send changes nothing.
asio::awaitable<ChangeResult<protocol::CapabilityUpdate>> apply_change(const transfer::Components& c,
                                                                       const ChangeRequest& request,
                                                                       const base::Clock& clock,
                                                                       base::RandomSource& random);

// After a sent change: the device's capability state goes to the peer in the conversation (its
// answer is not waited on for an outcome), and the peer's summary is read back from the list of
// every trusted device; storage when the peer is no longer among them.
asio::awaitable<ChangeResult<shared::RawSummary>> finish_change(const transfer::Components& c,
                                                                const protocol::CapabilityUpdate& sent,
                                                                const base::Clock& clock);

// The 34-byte notice payload the kernel copies to the session services: the peer, then the
// capability's code.
base::Bytes revoked_notice(const protocol::DeviceId& peer, protocol::Capability capability);

}  // namespace korvane::capabilities
