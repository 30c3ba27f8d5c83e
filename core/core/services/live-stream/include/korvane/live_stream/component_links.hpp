// What every live media service's ports do on the core's real components: this device's id and
// readiness, session steps sealed by the MLS worker into the direct conversation, the peer's
// grants and label from the store, and the transport's paths and live streams. Before the kernel
// has initialized every component is none: the links answer not ready and each operation fails
// or does nothing.
#pragma once

#include <korvane/kernel/service_components.hpp>
#include <korvane/live_stream/transport_links.hpp>
#include <korvane/mls/session_control.hpp>
#include <korvane/protocol/application.hpp>

#include <base/clock.hpp>

#include <asio/awaitable.hpp>

#include <array>
#include <memory>
#include <optional>
#include <string>

namespace korvane::live_stream {

using SessionId = std::array<uint8_t, 16>;

class ComponentLinks {
 public:
  ComponentLinks(std::shared_ptr<const kernel::ServiceComponents> components, const base::Clock& clock)
      : c_(std::move(components)), clock_(clock) {}

  DeviceId self() const;
  // The store, the MLS worker, the transport and the identity are all there.
  bool ready() const;

  // Seals one session step for the peer (30 s lifetime); the core error code of a failure, or none.
  template <class Step>
  asio::awaitable<std::optional<std::string>> send_step(DeviceId peer, SessionId session, Step step) {
    protocol::LiveSession<Step> message;
    auto failed = co_await address(peer, message.record_id, message.conversation_id, message.created_at_ms,
                                   message.origin_device_id);
    if (failed) co_return failed;
    message.session_id = session;
    message.expires_at_ms = message.created_at_ms + kStepLifetimeMs;
    message.step = std::move(step);
    co_return co_await seal(std::move(message));
  }

  // Whether the peer holds the capability in that direction; none when the store cannot tell.
  asio::awaitable<std::optional<bool>> has_grant(DeviceId peer, uint8_t direction, protocol::Capability capability);
  // None when the peer holds the capability in that direction and understands it; otherwise the
  // code ("permission_denied", "incompatible_peer", "storage", "not_initialized").
  asio::awaitable<std::optional<std::string>> check_grant(DeviceId peer, uint8_t direction,
                                                          protocol::Capability capability);
  // The path-kind byte of the peer's entry; 4 without a transport.
  asio::awaitable<uint8_t> path_kind(DeviceId peer);
  // The trusted device's label, "KorVane device" when it has none or cannot be read.
  asio::awaitable<std::string> peer_label(DeviceId peer);
  asio::awaitable<std::optional<p2p::StreamPtr>> open_live(DeviceId peer, std::string protocol);
  asio::awaitable<void> ensure_connected(DeviceId peer);
  std::optional<Acceptor> listen_live(std::string protocol);

 private:
  static constexpr uint64_t kStepLifetimeMs = 30'000;
  // The message's record id, the direct conversation with the peer (established), now and this
  // device; the code of what failed, or none.
  asio::awaitable<std::optional<std::string>> address(DeviceId peer, protocol::Id16& record,
                                                      protocol::Id16& conversation, uint64_t& created_ms,
                                                      DeviceId& origin);
  asio::awaitable<std::optional<std::string>> seal(mls_service::SessionStep step);

  std::shared_ptr<const kernel::ServiceComponents> c_;
  const base::Clock& clock_;
};

}  // namespace korvane::live_stream
