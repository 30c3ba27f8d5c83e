#include <korvane/audio_service/component_ports.hpp>

#include <korvane/identity/identity.hpp>
#include <korvane/live_stream/transport_links.hpp>
#include <korvane/mls/session_control.hpp>
#include <korvane/storage/owner.hpp>
#include <korvane/transport_quic/live.hpp>
#include <korvane/transport_quic/transport.hpp>

#include <base/random.hpp>

#include <mutex>

namespace korvane::audio_service {

namespace {

constexpr uint64_t kStepLifetimeMs = 30'000;
constexpr int64_t kTrustedRead = 4096;
constexpr uint8_t kRelayed = uint8_t(transport_quic::PathKind::Relayed);

std::string mls_code(mls_service::Failure f) {
  using F = mls_service::Failure;
  switch (f) {
    case F::Busy: return "backpressure";
    case F::TimedOut: return "timeout";
    case F::Invalid:
    case F::Refused: return "invalid_input";
    case F::Storage: return "storage";
    default: return "internal";
  }
}

// The host's running capture: releasing the host's object stops it.
class HostCapture final : public MicrophoneCapture {
 public:
  explicit HostCapture(hosts::Opaque running) : running_(std::move(running)) {}
  void close() override {
    std::lock_guard lock(mu_);
    running_.reset();
  }

 private:
  std::mutex mu_;
  hosts::Opaque running_;
};

class ComponentPorts final : public MicrophonePorts {
 public:
  ComponentPorts(std::shared_ptr<const kernel::ServiceComponents> c, RuntimeSwitches s, const base::Clock& clock)
      : c_(std::move(c)), s_(std::move(s)), clock_(clock) {}

  DeviceId self() const override {
    auto id = c_->identity();
    return id ? id->device_id() : DeviceId{};
  }
  bool ready() const override { return c_->store() && c_->mls() && c_->transport() && c_->identity(); }
  bool user_present() override { return foreground() || (s_.recently_attended && s_.recently_attended()); }
  bool foreground() override { return s_.foreground && s_.foreground(); }
  bool session_resume() override { return s_.session_resume && s_.session_resume(); }

  bool host_installed() override { return host() != nullptr; }
  // The host's first slot answers whether this device can lend its microphone (nonzero: it can;
  // the desktop's host keeps the default, so the desktop never lends), its second starts a capture
  // into the chunk channel and hands back the object whose release ends it.
  bool can_capture() override {
    auto h = host();
    return h && h->support_level() != 0;
  }
  uint8_t availability() override {
    auto h = host();
    return h ? h->availability() : 1;
  }
  base::Result<std::shared_ptr<MicrophoneCapture>, uint8_t> open_capture(async::mpsc::Sender<base::Bytes> chunks) override {
    auto h = host();
    if (!h) {
      [[maybe_unused]] auto released = std::move(chunks);
      return base::unexpected(uint8_t{0});
    }
    auto running = h->open_extra(std::move(chunks));
    if (!running || !*running) return base::unexpected(uint8_t{0});
    return std::shared_ptr<MicrophoneCapture>(std::make_shared<HostCapture>(std::move(*running)));
  }
  std::shared_ptr<hosts::MicrophoneFeed> open_feed(std::shared_ptr<audio::SharedJitterBuffer> buffer,
                                                   std::string label) override {
    auto h = host();
    if (!h) return nullptr;
    auto feed = h->open_feed(std::move(buffer), std::move(label));
    if (!feed) return nullptr;
    return *feed;
  }

  asio::awaitable<std::optional<std::string>> send_step(DeviceId peer, SessionId session,
                                                        protocol::MicrophoneStep step) override {
    const auto* store = c_->store();
    auto mls = c_->mls();
    auto identity = c_->identity();
    if (!store || !mls || !identity) co_return std::string("not_initialized");
    auto conversation = co_await storage_owner::find_direct_conversation_by_peer(*store, peer);
    if (!conversation) co_return std::string("storage");
    if (!*conversation || (*conversation)->setup_state == storage::SetupState::Closed ||
        (*conversation)->setup_state == storage::SetupState::SettingUp)
      co_return std::string("invalid_input");
    auto record = base::uuid_v4();
    if (!record) co_return std::string("internal");
    protocol::MicrophoneSession message;
    message.record_id = *record;
    message.conversation_id = (*conversation)->conversation_id;
    message.session_id = session;
    const int64_t now = clock_.now_ms();
    message.created_at_ms = now < 0 ? 0 : uint64_t(now);
    message.expires_at_ms = message.created_at_ms + kStepLifetimeMs;
    message.origin_device_id = identity->device_id();
    message.step = std::move(step);
    const mls_service::SessionStep sealed_step = std::move(message);
    auto sealed = co_await mls_service::send_session_step(*mls, sealed_step);
    if (!sealed) co_return mls_code(sealed.error());
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<std::string>> check_grant(DeviceId peer, uint8_t direction) override {
    const auto* store = c_->store();
    if (!store) co_return std::string("not_initialized");
    auto granted = co_await storage_owner::has_capability_grant(*store, peer, direction, protocol::Capability::microphone);
    if (!granted) co_return std::string("storage");
    if (!*granted) co_return std::string("permission_denied");
    auto understands = co_await storage_owner::peer_understands(*store, peer, protocol::Capability::microphone);
    if (!understands) co_return std::string("storage");
    if (!*understands) co_return std::string("incompatible_peer");
    co_return std::nullopt;
  }

  asio::awaitable<bool> relay_only(DeviceId peer) override {
    auto t = c_->transport();
    if (!t) co_return false;
    co_return co_await live_stream::peer_path_kind(t->handle, peer) == kRelayed;
  }

  asio::awaitable<std::string> peer_label(DeviceId peer) override {
    std::string label = "KorVane device";
    if (const auto* store = c_->store()) {
      auto devices = co_await storage_owner::list_trusted_devices(*store, kTrustedRead);
      if (devices)
        for (const auto& d : devices->devices)
          if (d.device_id == peer && d.device_label && !d.device_label->empty()) label = *d.device_label;
    }
    co_return label;
  }

  asio::awaitable<std::optional<p2p::StreamPtr>> open_live(DeviceId peer) override {
    auto t = c_->transport();
    if (!t) co_return std::nullopt;
    co_return co_await live_stream::open_live_stream(t->handle, peer, std::string(transport_quic::kMicProtocol));
  }

  asio::awaitable<void> ensure_connected(DeviceId peer) override {
    auto t = c_->transport();
    if (!t) co_return;
    (void)co_await t->handle.ensure_connected(peer, std::nullopt);
  }

  // A resumed stream may carry the session on any path but the relay.
  asio::awaitable<bool> path_allows(DeviceId peer) override {
    const bool relayed = co_await relay_only(peer);
    co_return !relayed;
  }

  std::optional<Acceptor> listen_live() override {
    auto t = c_->transport();
    if (!t) return std::nullopt;
    return live_stream::listen_live_streams(t->handle, std::string(transport_quic::kMicProtocol));
  }

 private:
  std::shared_ptr<hosts::MicrophoneHost> host() { return s_.host ? s_.host() : nullptr; }

  std::shared_ptr<const kernel::ServiceComponents> c_;
  RuntimeSwitches s_;
  const base::Clock& clock_;
};

}  // namespace

std::shared_ptr<MicrophonePorts> make_component_ports(std::shared_ptr<const kernel::ServiceComponents> components,
                                                      RuntimeSwitches switches, const base::Clock& clock) {
  return std::make_shared<ComponentPorts>(std::move(components), std::move(switches), clock);
}

}  // namespace korvane::audio_service
