/*
 * Adapts the shared live-stream component links to the port interface the engine works against.
 * Transport, messaging and grant calls pass straight to links_, while the host, the foreground
 * state and the resume switch come from the callbacks in s_, which are asked afresh on each call.
 * The class stays private to this file; callers get it only as the interface, from
 * make_component_ports.
 */
#include <korvane/mirror_service/component_ports.hpp>

#include <korvane/live_stream/component_links.hpp>

namespace korvane::mirror_service {

namespace {

class ComponentPorts final : public MirrorPorts {
 public:
  ComponentPorts(std::shared_ptr<const kernel::ServiceComponents> c, RuntimeSwitches s, const base::Clock& clock)
      : links_(std::move(c), clock), s_(std::move(s)) {}

  DeviceId self() const override { return links_.self(); }
  bool ready() const override { return links_.ready(); }
  // An unset callback gives the closed answer: no host here, and false from the two switches
  // below.
  std::shared_ptr<hosts::MirrorHost> host() override { return s_.host ? s_.host() : nullptr; }
  bool foreground() override { return s_.foreground && s_.foreground(); }
  bool session_resume() override { return s_.session_resume && s_.session_resume(); }

  asio::awaitable<std::optional<std::string>> send_step(DeviceId peer, SessionId session,
                                                        protocol::MirrorStep step) override {
    return links_.send_step(peer, session, std::move(step));
  }

  asio::awaitable<std::optional<std::string>> check_grant(DeviceId peer, Capability capability,
                                                          Direction direction) override {
    // The engine's enum is mapped to the protocol's of the same name. Whatever is not screen_share
    // goes out as remote_control, so a further engine capability needs its own case here.
    const auto cap = capability == Capability::screen_share ? protocol::Capability::screen_share
                                                            : protocol::Capability::remote_control;
    return links_.check_grant(peer, uint8_t(direction), cap);
  }

  asio::awaitable<uint8_t> path_kind(DeviceId peer) override { return links_.path_kind(peer); }
  asio::awaitable<std::string> peer_label(DeviceId peer) override { return links_.peer_label(peer); }
  asio::awaitable<std::optional<p2p::StreamPtr>> open_live(DeviceId peer, std::string protocol) override {
    return links_.open_live(peer, std::move(protocol));
  }
  asio::awaitable<void> ensure_connected(DeviceId peer) override { return links_.ensure_connected(peer); }
  std::optional<Acceptor> listen_live(std::string protocol) override { return links_.listen_live(std::move(protocol)); }

 private:
  live_stream::ComponentLinks links_;
  RuntimeSwitches s_;
};

}  // namespace

std::shared_ptr<MirrorPorts> make_component_ports(std::shared_ptr<const kernel::ServiceComponents> components,
                                                  RuntimeSwitches switches, const base::Clock& clock) {
  return std::make_shared<ComponentPorts>(std::move(components), std::move(switches), clock);
}

}  // namespace korvane::mirror_service
