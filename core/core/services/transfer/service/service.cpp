/*
 * Routes commands and peer messages into the transfer runtime and turns what it returns into
 * published core events. Each handler asks running(ctx) for the runtime, awaits one call on it and
 * passes the resulting list to publish, so results reach listeners as events while the returned
 * OpResult stays empty. Without a runtime a command is answered with an error event, whereas peer
 * messages, wakes and ticks do nothing.
 */
#include <korvane/transfer_service/service.hpp>

#include <korvane/core/events.hpp>
#include <korvane/kernel/paths.hpp>
#include <korvane/service_shell/runtime_service.hpp>
#include <korvane/transfer/runtime.hpp>

namespace korvane::transfer {

namespace {

namespace cmd = core::cmd;
namespace ev = core::events;
using core::CoreErrorCode;

core::FileTransferState state_of(storage::FileReceiptState s) {
  switch (s) {
    case storage::FileReceiptState::Active: return core::FileTransferState::active;
    case storage::FileReceiptState::Complete: return core::FileTransferState::complete;
    case storage::FileReceiptState::Cancelled: return core::FileTransferState::cancelled;
    case storage::FileReceiptState::Failed: return core::FileTransferState::failed;
  }
  // Reached only if the stored value matches none of the four cases. The switch has no default, so
  // a new receipt state ends up here and shows as failed until it gets its own case.
  return core::FileTransferState::failed;
}

class TransferService final : public service_shell::RuntimeService<TransferRuntime> {
 public:
  using RuntimeService::RuntimeService;

  asio::awaitable<services::OpResult> handle(services::ServiceContext& ctx, router::ServiceInbox message) override {
    auto* runtime = running(ctx);
    // Read once, before any suspension, so the engines work with the time the message was taken up
    // even if the call waits long on the store.
    const uint64_t now = now_ms();
    std::vector<Published> out;
    if (auto* command = std::get_if<core::CoreCommand>(&message)) {
      // A command has someone waiting for a reaction, so it gets not_initialized at once;
      // returning here also keeps the chain below from using a null runtime.
      if (!runtime) {
        core_events::emit_topic(handles_.events, CoreErrorCode::not_initialized);
        co_return services::OpResult{};
      }
      // The command pointers refer into `message`, which the coroutine holds by value, so the
      // fields passed by reference stay valid across the co_await.
      if (const auto* c = command->get_if<cmd::OfferFile>()) {
        out = co_await runtime->offer_file(c->source_path, c->recipients, now);
      } else if (const auto* i = command->get_if<cmd::PostClipboardImage>()) {
        out = co_await runtime->post_clipboard_image(i->source_path, now);
      } else if (const auto* a = command->get_if<cmd::AcceptFileOffer>()) {
        out = co_await runtime->accept(a->transfer_id, a->destination_directory, now);
      } else if (const auto* x = command->get_if<cmd::CancelTransfer>()) {
        out = co_await runtime->cancel(x->transfer_id, now);
      } else if (const auto* d = command->get_if<cmd::DismissTransfer>()) {
        out = co_await runtime->dismiss(d->transfer_id);
      } else if (const auto* w = command->get_if<cmd::WithdrawFileOffer>()) {
        out = co_await runtime->withdraw(w->transfer_id, now);
      } else if (command->get_if<cmd::ListTransfers>()) {
        out = co_await runtime->list();
      } else {
        // A command of another kind is put in the list like an engine's own error, so it reaches
        // publish_error by the same path.
        out.push_back(PublishError{"invalid_input"});
      }
    } else if (auto* peer = std::get_if<router::PeerMessage>(&message)) {
      // Messages that arrive before the components exist are dropped.
      if (runtime && peer->lane == service_shell::kTransferLane)
        out = co_await runtime->peer_message(peer->sender, peer->transfer_kind, peer->body, now);
    }
    // Also reached by a dropped peer message; the list is then empty and nothing is published.
    publish(out);
    co_return services::OpResult{};
  }

  // A peer's delivery took its waiting job: its next chunk requests are served.
  asio::awaitable<services::OpResult> on_event(services::ServiceContext& ctx, services::ServiceEvent) override {
    // The event itself is not read: the runtime knows which peers have room, so one wake can cover
    // several of them.
    if (auto* runtime = running(ctx)) {
      auto out = co_await runtime->serve_delivered(now_ms());
      publish(out);
    }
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
  // Publishes in list order, so a progress entry placed before a completion is also seen before
  // it.
  void publish(std::vector<Published>& out) {
    auto& events = handles_.events;
    for (auto& item : out) {
      std::visit(
          [&](auto& v) {
            using V = std::decay_t<decltype(v)>;
            // The chain has no final else: a type added to Published without a branch here would
            // still compile, and its items would vanish without an event.
            if constexpr (std::is_same_v<V, TransferCompleted>) {
              events.publish(ev::FileTransferCompleted{v.transfer_id, v.path});
            } else if constexpr (std::is_same_v<V, TransferFailed>) {
              events.publish(ev::FileTransferFailed{v.transfer_id});
            } else if constexpr (std::is_same_v<V, TransferCancelled>) {
              events.publish(ev::FileTransferCancelled{v.transfer_id});
            } else if constexpr (std::is_same_v<V, TransferProgressed>) {
              events.publish(
                  ev::FileTransferProgress{v.transfer_id, v.transferred_bytes, v.total_bytes, v.bytes_per_second, v.eta});
            } else if constexpr (std::is_same_v<V, ChunkServed>) {
              events.publish(
                  ev::FileChunkServed{v.transfer_id, v.served_bytes, v.total_bytes, v.bytes_per_second, v.eta});
            } else if constexpr (std::is_same_v<V, OfferReleased>) {
              events.publish(ev::FileOfferReleased{v.transfer_id, v.source_path});
            } else if constexpr (std::is_same_v<V, OfferReceived>) {
              events.publish(ev::FileOfferReceived{v.offer.transfer_id, v.offer.origin_device_id, v.display_name,
                                                   v.offer.size_bytes, v.offer.expires_at_ms});
            } else if constexpr (std::is_same_v<V, ClipboardOfferReceived>) {
              // Whether the image is fetched only when asked for is the switch's value now.
              bool lazy = kernel::path_switch_enabled(kernel::PathSwitch::lazy_images);
              events.publish(
                  ev::ClipboardImageOffered{v.offer.transfer_id, v.offer.origin_device_id, v.offer.size_bytes, lazy});
            } else if constexpr (std::is_same_v<V, ReceiptsListed>) {
              // All receipts go out in one snapshot event, so an empty list still yields an event,
              // with no transfers in it.
              ev::TransfersSnapshot snapshot;
              for (const auto& r : v.receipts) {
                core::FileTransferView view;
                view.transfer_id = r.transfer_id;
                view.origin_device_id = r.origin_device_id;
                view.file_name = r.file_name;
                view.size_bytes = r.size_bytes;
                // Counts verified bytes only.
                view.transferred_bytes = r.verified_bytes;
                view.state = state_of(r.state);
                // The path is given only for a complete receipt; in any other state landed_path
                // keeps its default, so a listener isn't pointed at a file that has not landed.
                if (r.state == storage::FileReceiptState::Complete) view.landed_path = r.final_path;
                view.started_at_ms = r.started_at_ms;
                snapshot.transfers.push_back(std::move(view));
              }
              events.publish(std::move(snapshot));
            } else if constexpr (std::is_same_v<V, PublishError>) {
              publish_error(v.code);
            }
          },
          item);
    }
  }
};

}  // namespace

// The provider may be handed over before the kernel has initialized, since the handlers check for
// a runtime on each call.
std::unique_ptr<services::Service> make_transfer_service(const services::ServiceSpec& spec,
                                                         const services::SharedHandles& handles,
                                                         const std::optional<hosts::HostReceivers>& hosts,
                                                         std::shared_ptr<const kernel::ServiceComponents> components) {
  return std::make_unique<TransferService>(spec, handles, hosts, std::move(components));
}

}  // namespace korvane::transfer
