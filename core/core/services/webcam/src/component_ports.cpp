#include <korvane/webcam_service/component_ports.hpp>

#include <korvane/live_stream/component_links.hpp>
#include <korvane/transport_quic/live.hpp>

namespace korvane::webcam_service {

namespace {

constexpr uint8_t kRelayed = uint8_t(transport_quic::PathKind::Relayed);

class ComponentPorts final : public WebcamPorts {
 public:
  ComponentPorts(std::shared_ptr<const kernel::ServiceComponents> c, WebcamSwitches s, const base::Clock& clock)
      : links_(std::move(c), clock), s_(std::move(s)) {}

  DeviceId self() const override { return links_.self(); }
  bool ready() const override { return links_.ready(); }
  bool user_present() override { return foreground() || (s_.recently_attended && s_.recently_attended()); }
  bool foreground() override { return s_.foreground && s_.foreground(); }
  bool session_resume() override { return s_.session_resume && s_.session_resume(); }
  std::shared_ptr<hosts::WebcamHost> host() override { return s_.host ? s_.host() : nullptr; }

  asio::awaitable<std::optional<std::string>> send_step(DeviceId peer, SessionId session,
                                                        protocol::WebcamStep step) override {
    return links_.send_step(peer, session, std::move(step));
  }
  asio::awaitable<std::optional<std::string>> check_grant(DeviceId peer, uint8_t direction) override {
    return links_.check_grant(peer, direction, protocol::Capability::camera);
  }
  asio::awaitable<bool> relay_only(DeviceId peer) override { co_return co_await links_.path_kind(peer) == kRelayed; }
  asio::awaitable<std::string> peer_label(DeviceId peer) override { return links_.peer_label(peer); }
  asio::awaitable<std::optional<p2p::StreamPtr>> open_live(DeviceId peer) override {
    return links_.open_live(peer, std::string(transport_quic::kVideoProtocol));
  }
  asio::awaitable<void> ensure_connected(DeviceId peer) override { return links_.ensure_connected(peer); }
  // A resumed stream may carry the session on any path the peer is listed with but the relay.
  asio::awaitable<bool> path_allows(DeviceId peer) override {
    co_return live_stream::resumed_path_allows(co_await links_.path_kind(peer), false);
  }
  std::optional<live_stream::Acceptor> listen_live() override {
    return links_.listen_live(std::string(transport_quic::kVideoProtocol));
  }

 private:
  live_stream::ComponentLinks links_;
  WebcamSwitches s_;
};

}  // namespace

std::shared_ptr<WebcamPorts> make_webcam_ports(std::shared_ptr<const kernel::ServiceComponents> components,
                                               WebcamSwitches switches, const base::Clock& clock) {
  return std::make_shared<ComponentPorts>(std::move(components), std::move(switches), clock);
}

}  // namespace korvane::webcam_service
