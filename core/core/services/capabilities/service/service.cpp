/*
 * Handles one command, a change of the capabilities granted to a peer, from checks to published
 * result. A command runs through handle into change_capability, which stops at the first failed
 * check and reports it through fail. Once apply_change has succeeded, a revoke of a session
 * capability is announced first, and only then does finish_change supply the summary that is
 * published. The class adds no fields of its own, so what outlives a command is in the handles and
 * components it was given.
 */
#include <korvane/capabilities_service/service.hpp>

#include <korvane/service_shell/component_service.hpp>
#include <korvane/capabilities/change.hpp>
#include <korvane/core/events.hpp>
#include <korvane/core/services.hpp>
#include <korvane/core/shared.hpp>

namespace korvane::capabilities {

namespace {

namespace cmd = core::cmd;
namespace ev = core::events;

inline constexpr uint8_t kCapabilityRevokedNotice = 5;

class CapabilitiesService final : public service_shell::ComponentService {
 public:
  using ComponentService::ComponentService;

  services::ServiceContext build_context(bool enabled) override {
    return services::make_context(spec_, handles_, hosts_, enabled);
  }

  // Only change_capability is this service's; other commands, peer messages and notices are
  // dropped without an answer.
  asio::awaitable<services::OpResult> handle(services::ServiceContext&, router::ServiceInbox message) override {
    const auto* command = std::get_if<core::CoreCommand>(&message);
    const auto* change = command ? command->get_if<cmd::ChangeCapability>() : nullptr;
    if (change) {
      auto intent = change->intent;
      co_await change_capability(intent);
    }
    co_return services::OpResult{};
  }

 private:
  // Returns void, so a coroutine can report an error and end in one statement, co_return
  // fail(code).
  void fail(CoreErrorCode code) const { core_events::emit_topic(handles_.events, code); }

  asio::awaitable<void> change_capability(cmd::CapabilityChangeIntent intent) {
    auto foreground = handles_.foreground;
    if (!foreground.get()) co_return fail(CoreErrorCode::permission_denied);
    // The borrow lasts for this one expression, so none is held across the suspensions below.
    bool initialized = handles_.context.borrow()->initialized;
    auto made = transfer::components_of(components_);
    if (!initialized || !made) co_return fail(CoreErrorCode::not_initialized);
    // The request id is echoed in CapabilityChanged, so an all-zero one is refused before anything
    // is sent.
    if (intent.request_id == base::Uuid{}) co_return fail(CoreErrorCode::invalid_input);
    if (intent.peer_device_id == made->self) co_return fail(CoreErrorCode::invalid_input);

    ChangeRequest request;
    request.peer = intent.peer_device_id;
    request.capability = intent.capability;
    request.action = intent.action == core::CapabilityAction::grant ? protocol::CapabilityAction::grant
                                                                     : protocol::CapabilityAction::revoke;
    const base::Clock& clock = handles_.env.clock();
    auto applied = co_await apply_change(*made, request, clock, *handles_.env.random);
    if (!applied) co_return fail(applied.error());

    // The session services end what they run with the peer under a revoked session capability.
    if (request.action == protocol::CapabilityAction::revoke && session_capability(request.capability)) {
      // Queued before finish_change, so a failure to read the summary cannot keep the session
      // services from hearing of the revoke.
      core::ServiceOutbound notice{kCapabilityRevokedNotice, revoked_notice(request.peer, request.capability)};
      auto queued = service::enqueue_outbound(handles_, std::move(notice));
      co_await std::move(queued);
    }

    // The change has already been sealed here: an error from this step means that the summary
    // could not be produced, not that the change was refused.
    auto summary = co_await finish_change(*made, *applied, clock);
    if (!summary) co_return fail(summary.error());
    handles_.events.publish(ev::CapabilityChanged{intent.request_id, applied->update_id, std::move(*summary)});
    // Copied out of the borrow because the publishing below suspends.
    core::CoreContext context = *handles_.context.borrow();
    auto published = shared::publish_trusted_devices(handles_.events, context, handles_.env);
    co_await std::move(published);
  }

};

}  // namespace

std::unique_ptr<services::Service> make_capabilities_service(
    const services::ServiceSpec& spec, const services::SharedHandles& handles,
    const std::optional<hosts::HostReceivers>& hosts, std::shared_ptr<const kernel::ServiceComponents> components) {
  return std::make_unique<CapabilitiesService>(spec, handles, hosts, std::move(components));
}

}  // namespace korvane::capabilities
