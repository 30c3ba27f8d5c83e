/*
 * Connects the microphone and speaker engines to the running service. Questions about a peer
 * (grants, paths, steps, streams) go to live_stream::ComponentLinks, audio work goes to whichever
 * host the switches return at that moment, and the speaker's stored Bluetooth links go to the
 * store as requests. Opening and closing captures, feeds and outputs runs through
 * async::run_blocking, so the engine's task is suspended rather than blocked while the sound
 * system works. The classes keep no session state of their own; the two factory functions at the
 * end are the way to obtain them.
 */
#include <korvane/audio_service/component_ports.hpp>

#include <korvane/live_stream/component_links.hpp>
#include <korvane/storage/owner.hpp>
#include <korvane/transport_quic/live.hpp>

#include <async/blocking.hpp>

#include <mutex>

namespace korvane::audio_service {

namespace {

// Held as a uint8_t because relay_only compares it directly with the answer of path_kind.
constexpr uint8_t kRelayed = uint8_t(transport_quic::PathKind::Relayed);
constexpr int64_t kTrustedRead = 4096;

namespace rq = storage::request;

// The host's running capture: releasing the host's object stops it.
class HostCapture final : public MicrophoneCapture {
 public:
  // Takes over the host's object. If the last reference to this capture goes without close(), the
  // object is released on whatever thread drops it, not on the blocking pool.
  explicit HostCapture(hosts::Opaque running) : running_(std::move(running)) {}
  void close() override {
    // close() runs on the blocking pool, so the lock keeps two calls on different threads from
    // releasing the object at once.
    std::lock_guard lock(mu_);
    running_.reset();
  }

 private:
  std::mutex mu_;
  hosts::Opaque running_;
};

// The microphone engine's ports. A switch that was left unset counts as "no", or as "no host", so
// each one is tested before it is called.
class ComponentPorts final : public MicrophonePorts {
 public:
  // Needs non-null components, since the blocking executor is read from them right here.
  ComponentPorts(std::shared_ptr<const kernel::ServiceComponents> c, RuntimeSwitches s, const base::Clock& clock)
      : blocking_(c->blocking()), links_(std::move(c), clock), s_(std::move(s)) {}

  DeviceId self() const override { return links_.self(); }
  bool ready() const override { return links_.ready(); }
  // The attended switch is asked only when the foreground flag does not already settle the answer.
  bool user_present() override { return foreground() || (s_.recently_attended && s_.recently_attended()); }
  bool foreground() override { return s_.foreground && s_.foreground(); }
  bool session_resume() override { return s_.session_resume && s_.session_resume(); }

  bool host_installed() override { return host() != nullptr; }
  // The desktop's host keeps the default of both capture slots, so the desktop never lends.
  bool can_capture() override {
    // The local pointer keeps the host alive for the whole call, even if the switch returns
    // another host meanwhile.
    auto h = host();
    return h && h->can_capture();
  }
  uint8_t availability() override {
    auto h = host();
    // Without a host the answer is 1, not 0.
    return h ? h->availability() : 1;
  }
  asio::awaitable<base::Result<std::shared_ptr<MicrophoneCapture>, uint8_t>> open_capture(
      async::mpsc::Sender<base::Bytes> chunks) override {
    auto h = host();
    if (!h) {
      // Moving the sender into a local drops it as this block is left. As a parameter it would
      // live on in the coroutine frame until that is destroyed, and would hold the channel open
      // for as long.
      [[maybe_unused]] auto released = std::move(chunks);
      co_return base::unexpected(uint8_t{0});
    }
    // The lambda owns the host pointer and the sender, so both stay valid on the pool thread
    // whatever happens to the installed host.
    auto open = [h, chunks = std::move(chunks)]() mutable { return h->open_capture(std::move(chunks)); };
    auto running = co_await async::run_blocking(blocking_, std::move(open));
    // Only a refused permission keeps its own code, so that the caller can tell it apart. No host,
    // another host error and an empty object all become 0.
    if (!running)
      co_return base::unexpected(running.error().kind == kCapturePermissionDenied ? kCapturePermissionDenied
                                                                                   : uint8_t{0});
    // The call can succeed and still return nothing. Treating that as a failure means a
    // HostCapture is not built around an empty object.
    if (!*running) co_return base::unexpected(uint8_t{0});
    co_return std::shared_ptr<MicrophoneCapture>(std::make_shared<HostCapture>(std::move(*running)));
  }
  asio::awaitable<std::shared_ptr<hosts::MicrophoneFeed>> open_feed(std::shared_ptr<audio::SharedJitterBuffer> buffer,
                                                                    std::string label) override {
    auto h = host();
    if (!h) co_return nullptr;
    auto open = [h, buffer = std::move(buffer), label = std::move(label)]() mutable {
      return h->open_feed(std::move(buffer), std::move(label));
    };
    auto feed = co_await async::run_blocking(blocking_, std::move(open));
    // The host's error is dropped here; the caller sees null for a missing host and for a failed
    // opening alike.
    if (!feed) co_return nullptr;
    co_return *feed;
  }
  asio::awaitable<void> close_capture(std::shared_ptr<MicrophoneCapture> capture) override {
    // The capture must not be null, as it is called without a test. The lambda takes the reference
    // over, so a last reference is released along with the lambda and not by this coroutine.
    auto close = [capture = std::move(capture)] { capture->close(); };
    co_await async::run_blocking(blocking_, std::move(close));
  }
  asio::awaitable<void> close_feed(std::shared_ptr<hosts::MicrophoneFeed> feed) override {
    // Same rule as in close_capture: the feed must not be null.
    auto close = [feed = std::move(feed)] { feed->close_feed(); };
    co_await async::run_blocking(blocking_, std::move(close));
  }

  asio::awaitable<std::optional<std::string>> send_step(DeviceId peer, SessionId session,
                                                        protocol::MicrophoneStep step) override {
    // Returns the awaitable of links_ without a coroutine in between. This object, which owns
    // links_, has to live until the caller's wait completes.
    return links_.send_step(peer, session, std::move(step));
  }
  asio::awaitable<std::optional<std::string>> check_grant(DeviceId peer, uint8_t direction) override {
    // The caller picks the direction here, while the speaker's check_grant fixes it to 0.
    return links_.check_grant(peer, direction, protocol::Capability::microphone);
  }
  // True for the relayed path kind alone; any other answer counts as not relay only.
  asio::awaitable<bool> relay_only(DeviceId peer) override { co_return co_await links_.path_kind(peer) == kRelayed; }
  asio::awaitable<std::string> peer_label(DeviceId peer) override { return links_.peer_label(peer); }
  asio::awaitable<std::optional<p2p::StreamPtr>> open_live(DeviceId peer) override {
    return links_.open_live(peer, std::string(transport_quic::kMicProtocol));
  }
  asio::awaitable<void> ensure_connected(DeviceId peer) override { return links_.ensure_connected(peer); }

  // A resumed stream may carry the session on any path the peer is listed with but the relay.
  asio::awaitable<bool> path_allows(DeviceId peer) override {
    co_return live_stream::resumed_path_allows(co_await links_.path_kind(peer), false);
  }

  std::optional<Acceptor> listen_live() override {
    return links_.listen_live(std::string(transport_quic::kMicProtocol));
  }

 private:
  // Asks the switch afresh on each call and caches nothing, so a host installed or removed later
  // takes effect with the next call. Methods therefore call it once and keep the result, instead
  // of testing one host and using another.
  std::shared_ptr<hosts::MicrophoneHost> host() { return s_.host ? s_.host() : nullptr; }

  // Must stay declared before links_. Members are initialized in declaration order, and the
  // constructor moves the components into links_; the other way round, blocking() would be called
  // on a pointer already moved from.
  asio::any_io_executor blocking_;
  live_stream::ComponentLinks links_;
  RuntimeSwitches s_;
};

// The speaker engine's ports. Unlike ComponentPorts it keeps the components, because the Bluetooth
// link methods ask them for the store on each call. In those methods a missing store gives the
// same answer as a failed request.
class SpeakerComponentPorts final : public SpeakerPorts {
 public:
  SpeakerComponentPorts(std::shared_ptr<const kernel::ServiceComponents> c, SpeakerSwitches s,
                        const base::Clock& clock)
      : c_(c), links_(std::move(c), clock), s_(std::move(s)) {}

  DeviceId self() const override { return links_.self(); }
  bool ready() const override { return links_.ready(); }
  bool user_present() override {
    // Unset switches count as "no", so with neither set the user is never present.
    return (s_.foreground && s_.foreground()) || (s_.recently_attended && s_.recently_attended());
  }
  bool session_resume() override { return s_.session_resume && s_.session_resume(); }

  bool host_installed() override { return host() != nullptr; }
  asio::awaitable<std::shared_ptr<hosts::SpeakerCapture>> open_capture(std::string label,
                                                                      async::mpsc::Sender<base::Bytes> chunks) override {
    auto h = host();
    if (!h) co_return nullptr;
    auto open = [h, label = std::move(label), chunks = std::move(chunks)]() mutable {
      return h->open_capture(std::move(label), std::move(chunks));
    };
    auto capture = co_await async::run_blocking(c_->blocking(), std::move(open));
    // A failed call becomes null, the same answer as without a host.
    co_return capture ? *capture : nullptr;
  }
  asio::awaitable<std::shared_ptr<hosts::SpeakerOutput>> open_output(
      std::shared_ptr<audio::SharedJitterBuffer> buffer) override {
    auto h = host();
    if (!h) co_return nullptr;
    auto open = [h, buffer = std::move(buffer)]() mutable { return h->open_output(std::move(buffer)); };
    // No unwrapping is needed here: the host's own answer is already a pointer, null when it
    // cannot play.
    co_return co_await async::run_blocking(c_->blocking(), std::move(open));
  }
  asio::awaitable<void> stop_capture(std::shared_ptr<hosts::SpeakerCapture> capture) override {
    // The capture must not be null; the lambda holds it until the host has returned from the call.
    auto stop = [capture = std::move(capture)] { capture->stop_capture(); };
    co_await async::run_blocking(c_->blocking(), std::move(stop));
  }
  asio::awaitable<void> close_output(std::shared_ptr<hosts::SpeakerOutput> output) override {
    auto close = [output = std::move(output)] { output->close(); };
    co_await async::run_blocking(c_->blocking(), std::move(close));
  }

  asio::awaitable<std::optional<std::string>> send_step(DeviceId peer, SessionId session,
                                                        protocol::AudioStep step) override {
    return links_.send_step(peer, session, std::move(step));
  }
  asio::awaitable<std::optional<std::string>> check_grant(DeviceId peer) override {
    // Direction 0 is this device playing on the peer, as in may_play_on; peer_may_play asks for
    // direction 1. Swapping the two would check the wrong side's permission.
    return links_.check_grant(peer, 0, protocol::Capability::audio_output);
  }
  asio::awaitable<std::optional<bool>> peer_may_play(DeviceId peer) override {
    return links_.has_grant(peer, 1, protocol::Capability::audio_output);
  }
  asio::awaitable<bool> relay_only(DeviceId peer) override { co_return co_await links_.path_kind(peer) == kRelayed; }
  asio::awaitable<std::string> peer_label(DeviceId peer) override { return links_.peer_label(peer); }
  asio::awaitable<std::optional<p2p::StreamPtr>> open_live(DeviceId peer) override {
    return links_.open_live(peer, std::string(transport_quic::kAudioProtocol));
  }
  asio::awaitable<void> ensure_connected(DeviceId peer) override { return links_.ensure_connected(peer); }
  // A resumed stream may carry the session on any path the peer is listed with but the relay.
  asio::awaitable<bool> path_allows(DeviceId peer) override {
    co_return live_stream::resumed_path_allows(co_await links_.path_kind(peer), false);
  }
  std::optional<Acceptor> listen_live() override {
    return links_.listen_live(std::string(transport_quic::kAudioProtocol));
  }

  bool foreground() override { return s_.foreground && s_.foreground(); }
  std::shared_ptr<hosts::BluetoothSpeakerHost> bluetooth() override {
    auto h = host();
    // Null covers both a missing speaker host and a host without Bluetooth.
    return h ? h->bluetooth() : nullptr;
  }
  asio::awaitable<std::optional<bool>> may_play_on(DeviceId peer) override {
    return links_.has_grant(peer, 0, protocol::Capability::audio_output);
  }
  asio::awaitable<std::optional<bool>> understands(DeviceId peer) override {
    const auto* store = c_->store();
    // None means "cannot tell" and must stay distinct from false, which says that the peer does
    // not understand the capability.
    if (!store) co_return std::nullopt;
    auto understood = co_await storage_owner::peer_understands(*store, peer, protocol::Capability::audio_output);
    if (!understood) co_return std::nullopt;
    co_return *understood;
  }
  asio::awaitable<std::optional<std::string>> link_address(DeviceId peer) override {
    const auto* store = c_->store();
    if (!store) co_return std::nullopt;
    auto address = co_await storage_owner::speaker_link(*store, peer);
    if (!address) co_return std::nullopt;
    co_return std::move(*address);
  }
  asio::awaitable<bool> store_link(DeviceId peer, std::string address, uint64_t at_ms) override {
    const auto* store = c_->store();
    if (!store) co_return false;
    // The builder moves the address into the request, so it can be used only once. The reply
    // object travels inside the request and brings the store's answer back to this wait.
    auto put = co_await storage_owner::request<void>(*store, [&](auto reply) {
      return rq::DeviceLinks{rq::SpeakerLink{rq::SpeakerLinkPut{peer, std::move(address), at_ms, std::move(reply)}}};
    });
    // Just success or failure is passed on; the store's error is dropped.
    co_return put.has_value();
  }
  asio::awaitable<std::optional<std::string>> delete_link(DeviceId peer) override {
    const auto* store = c_->store();
    if (!store) co_return std::nullopt;
    auto removed = co_await storage_owner::request<std::optional<std::string>>(*store, [&](auto reply) {
      return rq::DeviceLinks{rq::SpeakerLink{rq::SpeakerLinkDelete{peer, std::move(reply)}}};
    });
    // There are two levels here: an empty outer value means the request failed, an empty inner one
    // that there was no address to remove. The caller gets none for both.
    if (!removed) co_return std::nullopt;
    co_return std::move(*removed);
  }
  asio::awaitable<std::vector<DeviceId>> trusted_devices() override {
    std::vector<DeviceId> out;
    const auto* store = c_->store();
    if (!store) co_return out;
    auto listed = co_await storage_owner::list_trusted_devices(*store, kTrustedRead);
    // A failed listing gives the same empty list as having no trusted devices, so an empty answer
    // does not prove that there are none.
    if (!listed) co_return out;
    for (const auto& d : listed->devices) out.push_back(d.device_id);
    co_return out;
  }

 private:
  std::shared_ptr<hosts::SpeakerHost> host() { return s_.host ? s_.host() : nullptr; }

  // Must stay declared before links_: the constructor copies the pointer here first and then moves
  // it into links_. In the other order this copy would be taken from a pointer already moved from.
  std::shared_ptr<const kernel::ServiceComponents> c_;
  live_stream::ComponentLinks links_;
  SpeakerSwitches s_;
};

}  // namespace

// The engine gets only the SpeakerPorts interface, as the class itself is local to this source.
std::shared_ptr<SpeakerPorts> make_speaker_ports(std::shared_ptr<const kernel::ServiceComponents> components,
                                                 SpeakerSwitches switches, const base::Clock& clock) {
  return std::make_shared<SpeakerComponentPorts>(std::move(components), std::move(switches), clock);
}

// The components must not be null: the constructor already asks them for the blocking executor.
std::shared_ptr<MicrophonePorts> make_component_ports(std::shared_ptr<const kernel::ServiceComponents> components,
                                                      RuntimeSwitches switches, const base::Clock& clock) {
  return std::make_shared<ComponentPorts>(std::move(components), std::move(switches), clock);
}

}  // namespace korvane::audio_service
