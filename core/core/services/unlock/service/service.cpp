/*
 * Connects the unlock run loop to the core runtime: messages go in through Service::handle, and
 * store, host and event effects come out through ServicePorts. build_context makes one State per
 * context, holding the ports and the UnlockService that works on them, and handle, resume, tick
 * and stop reach it through ctx.state. A handled message first has the stored keys reread and is
 * then dispatched by its variant: command, peer message or notification. The handlers return an
 * empty OpResult, so clients learn of results through the events that ServicePorts publishes.
 */
#include <korvane/unlock_service/service.hpp>

#include <korvane/service_shell/component_service.hpp>
#include <korvane/core/events.hpp>
#include <korvane/kernel/paths.hpp>
#include <korvane/protocol/application_wire.hpp>
#include <korvane/unlock/store_link.hpp>

#include <async/time.hpp>

#include <arpa/inet.h>

namespace korvane::unlock {

namespace {

namespace cmd = core::cmd;
namespace ev = core::events;

inline constexpr uint8_t kUnlockLane = 12;
// Other notice kinds pass through handle with no effect beyond the reload of the keys.
inline constexpr uint8_t kRefreshNotice = 1;
inline constexpr uint8_t kCapabilityRevokedNotice = 5;
// Bounds the wait in unlock_session, so a host that gives no answer holds the run loop for 5 s at
// most.
inline constexpr auto kHostUnlockWait = std::chrono::seconds(5);

// Gives nothing both for a body that does not decode and for content of another kind; handle drops
// either without a reply.
std::optional<protocol::Unlock> decode_message(const base::Bytes& body) {
  auto content = application_wire::decode_content(body);
  if (!content) return std::nullopt;
  if (auto* unlock = std::get_if<protocol::Unlock>(&*content)) return std::move(*unlock);
  return std::nullopt;
}

// The family flag decides how many bytes of ip are read: 16 for IPv6, 4 for IPv4. The buffer has
// room for the longer text form with its terminator. A failed conversion gives an empty string,
// which check_route turns into a refusal.
std::string ip_text(const SourceConnection& s) {
  char out[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(s.v6 ? AF_INET6 : AF_INET, s.ip.data(), out, sizeof out)) return {};
  return out;
}

core::CoreErrorCode error_code(ServiceError e) {
  switch (e) {
    case ServiceError::internal: return core::CoreErrorCode::internal;
    case ServiceError::timeout: return core::CoreErrorCode::timeout;
    case ServiceError::permission_denied: return core::CoreErrorCode::permission_denied;
    case ServiceError::feature_unavailable: return core::CoreErrorCode::feature_unavailable;
  }
  // Reached only by a value outside the enumerators. Keeping it out of the switch, with no default
  // there, lets the compiler warn when a new ServiceError has no case.
  return core::CoreErrorCode::internal;
}

// The store ports, the installed unlock host, the core's clocks and random source, and its events.
class ServicePorts final : public StorePorts {
 public:
  ServicePorts(std::shared_ptr<const kernel::ServiceComponents> components, const services::SharedHandles& handles,
               std::optional<hosts::SlotReceiver<hosts::UnlockHost>> slot)
      : StorePorts([components, context = handles.context]() -> std::optional<Link> {
          // The flag is read at each use of the link, so the ports start to answer once the kernel
          // is up without being rebuilt. The lambda captures the components and the context
          // themselves, not this, because the base is constructed before the members below.
          if (!context.borrow()->initialized) return std::nullopt;
          return link_of(components);
        }),
        env_(handles.env),
        events_(handles.events),
        slot_(std::move(slot)) {}

  Clock::time_point now() override { return env_.time->now(); }
  uint64_t wall_ms() override {
    const int64_t wall = env_.clock().now_ms();
    // A clock set before the epoch reads as 0. A plain cast would wrap -1 to 2^64 - 1, a time far
    // in the future.
    return wall < 0 ? 0 : uint64_t(wall);
  }

  bool host_installed() override { return host() != nullptr; }
  HostState host_state() override {
    auto h = host();
    // Without a host this is the default state: empty session, generation 0, lock unknown.
    if (!h) return HostState{};
    auto watched = h->watch_state();
    // Copied out in one go, so session, generation and lock value belong to the same snapshot.
    const hosts::UnlockHostState s = *watched.borrow();
    return HostState{s.session, s.generation, s.locked};
  }
  asio::awaitable<bool> check_route(SourceConnection source) override {
    auto h = host();
    const std::string address = ip_text(source);
    // A route that cannot be checked counts as a failed check, which the run loop answers as not
    // nearby.
    if (!h || address.empty()) co_return false;
    co_return co_await h->check_route(address);
  }
  asio::awaitable<bool> unlock_session(HostState expected) override {
    // The local shared pointer keeps the host alive across the wait, even if the slot changes
    // meanwhile.
    auto h = host();
    if (!h) co_return false;
    auto op = h->unlock_session(hosts::UnlockHostState{expected.session, expected.generation, expected.locked});
    auto waited = co_await async::with_timeout(std::move(op), kHostUnlockWait);
    // waited is empty after a timeout and otherwise holds the host's own answer; only a true
    // answer in time counts as unlocked.
    co_return waited && *waited;
  }
  asio::awaitable<bool> advertise_nearby(std::array<uint8_t, 8> tag, uint32_t seconds) override {
    auto h = host();
    if (!h) co_return false;
    co_return co_await h->advertise_nearby(tag, seconds);
  }
  asio::awaitable<bool> last_key_removed() override {
    auto h = host();
    // last_key_hook reads true as a failure and raises an internal error. With no host there is
    // nothing to call, and the answer is false.
    co_return h && h->on_last_key_removed();
  }
  asio::awaitable<bool> may_advertise(DeviceId peer) override {
    // The switch is tested first, so the store is not asked for its round peers while proximity is
    // off.
    if (!kernel::path_switch_enabled(core::PathSwitch::unlock_proximity)) co_return false;
    co_return co_await round_peer(peer);
  }

  std::optional<protocol::Id16> fresh_id() override {
    auto id = base::uuid_v4(*env_.random);
    if (!id) return std::nullopt;
    return *id;
  }
  std::optional<protocol::Digest32> nonce() override {
    protocol::Digest32 out{};
    // A failed fill drops the zeroed or partly filled buffer; on_request then answers unavailable
    // instead of sending a challenge.
    if (!env_.random->fill(out)) return std::nullopt;
    return out;
  }

  void view_changed(const UnlockView& view) override {
    core::UnlockView out{view.host_available, {}};
    for (const auto& p : view.peers)
      out.peers.push_back(
          core::UnlockPeerView{p.peer_device_id, p.verifier, p.enrolled, p.locked, p.outcome, p.paused_until_ms});
    events_.publish(ev::UnlockChanged{std::move(out)});
  }
  void key_forgotten(const DeviceId& peer) override { events_.publish(ev::UnlockKeyForgotten{peer}); }
  void sign_requested(const SignRequest& r) override {
    events_.publish(ev::UnlockSignRequested{r.desktop, r.nonce, r.statement, r.nearby_tag});
  }
  void error(ServiceError e) override { core_events::emit_topic(events_, error_code(e)); }

 private:
  std::shared_ptr<hosts::UnlockHost> host() {
    // Callers get null in two cases, no slot supplied or no host in it, and need only the one
    // test.
    if (!slot_) return nullptr;
    return slot_->get();
  }

  core::Environment env_;
  core_events::EventSender events_;
  std::optional<hosts::SlotReceiver<hosts::UnlockHost>> slot_;
};

struct State {
  State(std::shared_ptr<const kernel::ServiceComponents> components, const services::SharedHandles& handles,
        std::optional<hosts::SlotReceiver<hosts::UnlockHost>> slot)
      : ports(std::move(components), handles, std::move(slot)), service(ports) {}
  // Must stay above service: members are built in this order and destroyed in reverse, so the
  // ports exist before the service that uses them and outlast it.
  ServicePorts ports;
  UnlockService service;
};

class Service final : public service_shell::ComponentService {
 public:
  using ComponentService::ComponentService;

  // A new context starts with empty challenges, pending operations and reports. Only the keys come
  // back, from the store, through reload_keys.
  services::ServiceContext build_context(bool enabled) override {
    auto ctx = services::make_context(spec_, handles_, hosts_, enabled);
    std::optional<hosts::SlotReceiver<hosts::UnlockHost>> slot;
    // Without hosts the slot stays empty and host() answers null for the life of this State.
    if (ctx.hosts) slot = ctx.hosts->unlock;
    ctx.state = std::make_shared<State>(components_, handles_, std::move(slot));
    return ctx;
  }

  asio::awaitable<services::OpResult> handle(services::ServiceContext& ctx, router::ServiceInbox message) override {
    auto& unlock = state(ctx).service;
    // The stored keys are reread before every message; nothing is handled while they cannot be.
    const bool loaded = co_await unlock.reload_keys();
    if (auto* command = std::get_if<core::CoreCommand>(&message)) {
      // With unreadable keys a command takes the same path as one of an unknown kind, while peer
      // messages and notices are dropped further down.
      if (!loaded) {
        unlock.unknown_command();
      } else if (command->get_if<cmd::GetUnlock>()) {
        co_await unlock.get_unlock();
      } else if (const auto* e = command->get_if<cmd::EnrolUnlock>()) {
        const DeviceId peer = e->peer_device_id;
        base::Bytes public_key(e->public_key.begin(), e->public_key.end());
        base::Bytes proof(e->proof.begin(), e->proof.end());
        co_await unlock.enrol_unlock(peer, std::move(public_key), std::move(proof));
      } else if (const auto* r = command->get_if<cmd::RequestUnlock>()) {
        const DeviceId peer = r->peer_device_id;
        co_await unlock.request_unlock(peer);
      } else if (const auto* a = command->get_if<cmd::ApproveUnlock>()) {
        const DeviceId peer = a->peer_device_id;
        const protocol::Digest32 nonce = a->nonce;
        base::Bytes signature(a->signature.begin(), a->signature.end());
        co_await unlock.approve_unlock(peer, nonce, std::move(signature));
      } else if (const auto* f = command->get_if<cmd::ForgetUnlock>()) {
        const DeviceId peer = f->peer_device_id;
        co_await unlock.forget_unlock(peer);
      } else {
        unlock.unknown_command();
      }
    } else if (!loaded) {
      // Dropped.
    } else if (auto* peer = std::get_if<router::PeerMessage>(&message)) {
      // A message on another lane, or one whose body does not decode to an unlock message, is
      // ignored.
      if (peer->lane == kUnlockLane) {
        if (auto decoded = decode_message(peer->body)) {
          const DeviceId sender = peer->sender;
          // Stays empty when the router gave no source. check_proximity then fails, so a request
          // or approval that passed its earlier checks is answered not_nearby.
          std::optional<SourceConnection> source;
          if (peer->source)
            source = SourceConnection{peer->source->connection_id, peer->source->device, peer->source->v6,
                                      peer->source->ip};
          co_await unlock.step(sender, std::move(*decoded), std::move(source));
        }
      }
    } else if (auto* notice = std::get_if<router::Notification>(&message)) {
      if (notice->kind == kRefreshNotice) {
        co_await unlock.refresh();
      } else if (notice->kind == kCapabilityRevokedNotice) {
        const auto* note = std::get_if<router::DeviceNote>(&notice->payload);
        // The first extra byte is the capability code, so the length is tested before it is read.
        // A code that maps to no capability is ignored.
        if (note && note->extra_len >= 1)
          if (auto capability = protocol::capability_from_code(note->extra[0])) {
            const DeviceId device = note->device;
            co_await unlock.capability_revoked(device, *capability);
          }
      }
    }
    co_return services::OpResult{};
  }

  // After a restart or a switch-on the keys are loaded before anything else.
  asio::awaitable<services::OpResult> resume(services::ServiceContext& ctx) override {
    (void)co_await state(ctx).service.reload_keys();
    co_return services::OpResult{};
  }

  asio::awaitable<services::OpResult> tick(services::ServiceContext& ctx) override {
    // Ticks do not go through handle, so the keys are not reread here; the run loop's tick reloads
    // them itself, and only while they are marked as not loaded.
    co_await state(ctx).service.tick();
    co_return services::OpResult{};
  }

  asio::awaitable<services::OpResult> stop(services::ServiceContext& ctx) override {
    // The test comes first because state() dereferences the pointer.
    if (ctx.state) state(ctx).service.stop();
    co_return services::OpResult{};
  }

 private:
  // The cast holds for contexts made by build_context, which puts a State there.
  static State& state(services::ServiceContext& ctx) { return *std::static_pointer_cast<State>(ctx.state); }

};

}  // namespace

std::unique_ptr<services::Service> make_unlock_service(const services::ServiceSpec& spec,
                                                       const services::SharedHandles& handles,
                                                       const std::optional<hosts::HostReceivers>& hosts,
                                                       std::shared_ptr<const kernel::ServiceComponents> components) {
  // No State exists yet at this point; build_context makes it.
  return std::make_unique<Service>(spec, handles, hosts, std::move(components));
}

}  // namespace korvane::unlock
