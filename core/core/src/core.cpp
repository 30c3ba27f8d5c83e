// Core start, the core handle and the kernel watcher.
#include <korvane/core/core.hpp>
#include <korvane/core/start.hpp>

#include <async/select.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace korvane::core {

namespace {

template <class H>
hosts::HostSlot<H> make_slot(std::optional<hosts::SlotReceiver<H>>& receiver) {
  auto [tx, rx] = async::watch::channel<std::shared_ptr<H>>(nullptr);
  receiver.emplace(std::move(rx));
  return std::make_shared<hosts::SlotSender<H>>(std::move(tx));
}

template <class H>
void install(const hosts::HostSlot<H>& slot, std::shared_ptr<H> host) {
  slot->send(std::move(host));
}

// Keeps the kernel's callable alive (with whatever it captured) for as long as its task runs.
asio::awaitable<void> run_kernel(KernelMain main, KernelInputs inputs) { co_await main(std::move(inputs)); }

}  // namespace

CoreHandle start_core(asio::any_io_executor executor, std::shared_ptr<storage_owner::StorageOwner> storage,
                      std::optional<PanicOptions> panic_options, size_t command_capacity, size_t event_capacity,
                      StartOptions options) {
  if (!executor) {
    std::fprintf(stderr, "korvane core: started without an asynchronous runtime\n");
    std::abort();
  }
  // Capacities no channel can hold, and a core without a kernel or services, are programming errors.
  if (!capacities_in_range(command_capacity, event_capacity)) {
    std::fprintf(stderr, "korvane core: channel capacity out of range\n");
    std::abort();
  }
  if (!options.kernel || !options.services) {
    std::fprintf(stderr, "korvane core: started without a kernel or services\n");
    std::abort();
  }
  // 1-2. Command channel and event broadcast (its first receiver is dropped at once).
  auto [command_tx, command_rx] = async::mpsc::channel<CoreCommand>(std::max<size_t>(command_capacity, 1));
  auto [event_tx, first_rx] = async::broadcast::channel<CoreEvent>(std::max<size_t>(event_capacity, 1));
  { auto dropped = std::move(first_rx); }
  core_events::EventSender events(std::move(event_tx));
  // 3-8. Token, watches, outbound queue, host slots.
  async::CancelToken core_token;
  auto [context_tx, context_rx] = async::watch::channel(CoreContext{});
  auto [foreground_tx, foreground_rx] = async::watch::channel(true);
  auto [attention_tx, attention_rx] = async::watch::channel(std::optional<Instant>{});
  auto [outbound_tx, outbound_rx] = async::mpsc::channel<ServiceOutbound>(outbound_capacity);
  std::optional<hosts::SlotReceiver<hosts::SpeakerHost>> speaker_rx;
  std::optional<hosts::SlotReceiver<hosts::WebcamHost>> webcam_rx;
  std::optional<hosts::SlotReceiver<hosts::MicrophoneHost>> microphone_rx;
  std::optional<hosts::SlotReceiver<hosts::MirrorHost>> mirror_rx;
  std::optional<hosts::SlotReceiver<hosts::HotspotHost>> hotspot_rx;
  std::optional<hosts::SlotReceiver<hosts::UnlockHost>> unlock_rx;
  std::optional<hosts::SlotReceiver<hosts::SessionLockHost>> lock_rx;
  std::optional<hosts::SlotReceiver<hosts::CodingHost>> coding_rx;
  CoreHandle handle{command_tx, events, core_token, async::watch::channel(std::optional<bool>{}).second,
                    make_slot(speaker_rx), make_slot(webcam_rx), make_slot(microphone_rx), make_slot(mirror_rx),
                    make_slot(hotspot_rx), make_slot(unlock_rx), make_slot(lock_rx), make_slot(coding_rx)};
  // 9. The services and their router.
  services::SpawnInputs inputs{
      executor,
      services::SharedHandles{events, context_rx, foreground_rx, attention_rx, outbound_tx, options.env},
      hosts::HostReceivers{*speaker_rx, *webcam_rx, *microphone_rx, *mirror_rx, *hotspot_rx, *unlock_rx, *lock_rx,
                           *coding_rx},
      options.services};
  auto router = services::spawn_services(std::move(inputs));
  // 10. The context holds the storage owner.
  CoreContext ctx;
  ctx.storage = storage;
  context_tx.send(ctx);
  // 11. The kernel.
  KernelMain kernel = std::move(options.kernel);
  KernelInputs kin{std::move(command_rx), events, std::move(context_tx), std::move(foreground_tx),
                   std::move(attention_tx), std::move(outbound_rx), std::move(router), core_token,
                   std::move(storage), std::move(panic_options), {}, options.env};
  auto kernel_task = async::spawn(executor, run_kernel(std::move(kernel), std::move(kin)));
  // 12. The kernel-exit watch and its watcher.
  auto [exit_tx, exit_rx] = async::watch::channel(std::optional<bool>{});
  handle.kernel_exit = std::move(exit_rx);
  (void)async::spawn(executor, report_kernel_exit(std::move(kernel_task), events, std::move(exit_tx)));
  // 13. The local senders are released here; the kernel and the services hold the others.
  return handle;
}

bool capacities_in_range(size_t command_capacity, size_t event_capacity) {
  return command_capacity <= (size_t{1} << 61) - 1 && event_capacity <= SIZE_MAX / 2;
}

base::Result<void, CoreErrorCode> send_command(const CoreHandle& handle, CoreCommand command) {
  auto r = handle.commands.try_send(std::move(command));
  if (r) return {};
  return base::unexpected(r.error() == async::ChannelError::Full ? CoreErrorCode::backpressure
                                                                  : CoreErrorCode::not_initialized);
}

async::broadcast::Receiver<CoreEvent> subscribe(const CoreHandle& handle) { return handle.events.subscribe(); }

void install_speaker_host(const CoreHandle& h, std::shared_ptr<hosts::SpeakerHost> host) { install(h.speaker_host, std::move(host)); }
void install_webcam_host(const CoreHandle& h, std::shared_ptr<hosts::WebcamHost> host) { install(h.webcam_host, std::move(host)); }
void install_microphone_host(const CoreHandle& h, std::shared_ptr<hosts::MicrophoneHost> host) {
  install(h.microphone_host, std::move(host));
}
void install_mirror_host(const CoreHandle& h, std::shared_ptr<hosts::MirrorHost> host) { install(h.mirror_host, std::move(host)); }
void install_hotspot_host(const CoreHandle& h, std::shared_ptr<hosts::HotspotHost> host) { install(h.hotspot_host, std::move(host)); }
void install_unlock_host(const CoreHandle& h, std::shared_ptr<hosts::UnlockHost> host) { install(h.unlock_host, std::move(host)); }
void install_session_lock_host(const CoreHandle& h, std::shared_ptr<hosts::SessionLockHost> host) {
  install(h.session_lock_host, std::move(host));
}
void install_coding_host(const CoreHandle& h, std::shared_ptr<hosts::CodingHost> host) { install(h.coding_host, std::move(host)); }

asio::awaitable<void> report_kernel_exit(async::JoinHandle<void> kernel, core_events::EventSender events,
                                         async::watch::Sender<std::optional<bool>> exit) {
  auto outcome = co_await kernel.join();
  bool panicked = !outcome && outcome.error().kind == async::JoinErrorKind::Panicked;
  if (panicked) {
    core_events::emit_topic(events, CoreErrorCode::internal);
    events.publish(core::events::LifecycleChanged{LifecycleState::stopped});
    events.publish(core::events::Stopped{});
  }
  exit.send(panicked);
  // The writer is released when this task ends, which closes the watch.
}

}  // namespace korvane::core
