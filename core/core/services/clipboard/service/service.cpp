/*
 * Connects the supervised service to the clipboard runtime. Commands, peer messages and ticks each
 * become one call on the runtime, which answers with a list of events that publish turns into the
 * core's events. Nothing is kept here between calls: the clocks are read for each call and passed
 * in, and the runtime is looked up each time because there may be none running.
 */
#include <korvane/clipboard_service/service.hpp>

#include <korvane/clipboard/runtime.hpp>
#include <korvane/core/events.hpp>
#include <korvane/service_shell/runtime_service.hpp>

namespace korvane::clipboard {

namespace {

namespace cmd = core::cmd;
namespace ev = core::events;
using core::CoreErrorCode;

// The core's view has unsigned times, so a negative stored time becomes 0 instead of wrapping to a
// huge value.
core::ClipboardEntryView view_of(const EntryView& e) {
  core::ClipboardEntryView v;
  v.post_id = e.post_id;
  v.origin_device_id = e.origin_device_id;
  v.is_local = e.is_local;
  v.text = e.text;
  v.created_at_ms = uint64_t(std::max<int64_t>(0, e.created_at_ms));
  v.expires_at_ms = uint64_t(std::max<int64_t>(0, e.expires_at_ms));
  return v;
}

class ClipboardService final : public service_shell::RuntimeService<ClipboardRuntime> {
 public:
  using RuntimeService::RuntimeService;

  asio::awaitable<services::OpResult> handle(services::ServiceContext& ctx, router::ServiceInbox message) override {
    auto* runtime = running(ctx);
    // Both clocks are read before the first suspension, so one operation works with a single
    // moment however long it waits.
    const uint64_t now = now_ms();
    const uint64_t mono = mono_ms();
    std::vector<Event> out;
    if (auto* command = std::get_if<core::CoreCommand>(&message)) {
      // A command has someone waiting for an answer, so a missing runtime is reported. A peer
      // message in the same situation is dropped silently further down.
      if (!runtime) {
        core_events::emit_topic(handles_.events, CoreErrorCode::not_initialized);
        co_return services::OpResult{};
      }
      if (const auto* p = command->get_if<cmd::PostClipboard>()) {
        out = co_await runtime->post(p->text, p->sensitive, now, mono);
      } else if (command->get_if<cmd::ListClipboard>()) {
        out = co_await runtime->list(now);
      } else if (const auto* d = command->get_if<cmd::DeleteClipboardEntry>()) {
        out = co_await runtime->remove(d->post_id, now);
      } else {
        // A command that is none of the three clipboard commands is answered with an error rather
        // than ignored.
        out.push_back(Error{"invalid_input"});
      }
    } else if (auto* peer = std::get_if<router::PeerMessage>(&message)) {
      // Messages on other lanes produce no events, so the publish below has nothing to do for
      // them.
      if (runtime && peer->lane == service_shell::kClipboardLane)
        out = co_await runtime->inbound(peer->sender, peer->body, now, mono);
    }
    publish(out);
    co_return services::OpResult{};
  }

  asio::awaitable<services::OpResult> tick(services::ServiceContext& ctx) override {
    if (auto* runtime = running(ctx)) {
      auto out = co_await runtime->tick(now_ms());
      publish(out);
    }
    co_return services::OpResult{};
  }

 private:
  // Events go out in the order the runtime gave them, so a snapshot comes before the send errors
  // that followed it. An empty list publishes nothing.
  void publish(const std::vector<Event>& out) {
    for (const auto& item : out) {
      if (const auto* s = std::get_if<Snapshot>(&item)) {
        ev::ClipboardSnapshot snapshot;
        for (const auto& e : s->entries) snapshot.entries.push_back(view_of(e));
        handles_.events.publish(std::move(snapshot));
      } else if (const auto* r = std::get_if<Received>(&item)) {
        handles_.events.publish(ev::ClipboardReceived{view_of(r->entry), r->sensitive});
      } else if (const auto* e = std::get_if<Error>(&item)) {
        publish_error(e->code);
      }
    }
  }
};

}  // namespace

std::unique_ptr<services::Service> make_clipboard_service(const services::ServiceSpec& spec,
                                                          const services::SharedHandles& handles,
                                                          const std::optional<hosts::HostReceivers>& hosts,
                                                          std::shared_ptr<const kernel::ServiceComponents> components) {
  return std::make_unique<ClipboardService>(spec, handles, hosts, std::move(components));
}

}  // namespace korvane::clipboard
