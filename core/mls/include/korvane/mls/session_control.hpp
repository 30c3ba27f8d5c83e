// Session-control steps of the live-session families (speaker audio, webcam, microphone, mirror,
// hotspot, unlock, session lock, coding) over the direct conversation with one device.
//
// Outbound, a step from this device is checked by its family's rules and sealed as a
// session_control envelope, queued in the outbox except for unlock steps, which only their service
// delivers. Inbound, an envelope is opened, recognised when received before, dropped (admitted
// without delivery) when its family bit is in the drop mask, and otherwise checked against its
// envelope and admitted with the conversation's new MLS state before its step is handed back. A
// step is accepted up to five minutes after its expiry.
#pragma once

#include <korvane/mls/capability_update.hpp>
#include <korvane/mls/service.hpp>

namespace korvane::mls_service {

inline constexpr uint64_t kStepGraceMs = 300000;

// In the order of the request kinds 2 to 9.
using SessionStep = std::variant<protocol::AudioSession, protocol::WebcamSession, protocol::MicrophoneSession,
                                 protocol::MirrorSession, protocol::Hotspot, protocol::Unlock, protocol::SessionLock,
                                 protocol::Coding>;

struct ReceiveSessionControl {
  base::Bytes envelope;
  int64_t now_ms = 0;
  DeviceId sender{};  // the device the transport received it from
  uint16_t drop_mask = 0;
};

namespace session_control {
struct Step {
  SessionStep step;
};
struct Duplicate {};     // received before
struct NotDelivered {};  // admitted without delivery: dropped by the mask, stale, or not applicable
// A received capability state the store applied: the peer's grants to this device changed.
struct CapabilityStateApplied {
  protocol::CapabilityState state;
};
// A received key-package refresh the store applied: the peer's binding was replaced.
struct KeyPackageRefreshApplied {};
// A capability update carried as session control: applied now (outcome 0), recognised as applied
// before (1), or seen with a revision that is not the next (2).
struct CapabilityUpdateReceived {
  ReceivedCapabilityUpdate received;
};
}  // namespace session_control
using SessionControlOutcome =
    std::variant<session_control::Step, session_control::Duplicate, session_control::NotDelivered,
                 session_control::CapabilityStateApplied, session_control::KeyPackageRefreshApplied,
                 session_control::CapabilityUpdateReceived>;

inline constexpr uint64_t kSessionContentLifetimeMs = 604800000;

// A capability state or key-package refresh to send in a direct conversation.
struct ConversationContentRequest {
  base::Uuid conversation_id{};
  int64_t now_ms = 0;
};

// The family rules a step of this device must pass before it is sealed.
bool step_passes_family_check(const SessionStep& step);

// The encoded envelope, ready for the transport.
asio::awaitable<Result<base::Bytes>> send_session_step(const Handle& h, const SessionStep& step);
asio::awaitable<Result<SessionControlOutcome>> receive_session_control(const Handle& h,
                                                                       const ReceiveSessionControl& r);

// The capability state, sealed and queued in the outbox; the encoded envelope.
asio::awaitable<Result<base::Bytes>> send_capability_state(const Handle& h, const ConversationContentRequest& r);
// A fresh binding of this device, sealed and queued in the outbox; the binding's expiry.
asio::awaitable<Result<uint64_t>> key_package_refresh(const Handle& h, const ConversationContentRequest& r);

}  // namespace korvane::mls_service
