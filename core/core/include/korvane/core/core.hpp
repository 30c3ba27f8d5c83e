// Starting the core and the handle through which the daemon reaches it: the command channel, the
// event broadcast, the eight host slots and the kernel-exit watch.
#pragma once

#include <korvane/core/context.hpp>
#include <korvane/core/command.hpp>
#include <korvane/core/deps/kernel.hpp>
#include <korvane/core/events.hpp>
#include <korvane/core/hosts.hpp>
#include <korvane/core/router.hpp>
#include <korvane/core/services.hpp>

#include <async/broadcast.hpp>
#include <async/cancel.hpp>
#include <async/mpsc.hpp>
#include <async/task.hpp>
#include <async/watch.hpp>

#include <base/result.hpp>

#include <asio/any_io_executor.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace korvane::core {

inline constexpr size_t outbound_capacity = 16;

// What the kernel's main task is started with.
struct KernelInputs {
  async::mpsc::Receiver<CoreCommand> commands;
  core_events::EventSender events;
  async::watch::Sender<CoreContext> context;
  async::watch::Sender<bool> foreground;
  async::watch::Sender<std::optional<Instant>> attention;
  async::mpsc::Receiver<ServiceOutbound> outbound;
  router::Router router;
  async::CancelToken token;
  std::shared_ptr<storage_owner::StorageOwner> storage;
  std::optional<PanicOptions> panic_options;
  std::map<std::string, std::string> own;  // the kernel's own map, empty
  Environment env;
};

// The kernel's main task. The kernel component supplies it; until then the stand-in below.
using KernelMain = std::function<asio::awaitable<void>(KernelInputs)>;

// A stand-in kernel: carries out set_app_foreground, note_attended, list_services,
// set_service_enabled, restart_service and shutdown, routes every command of a route, and ignores
// the other commands it keeps. It ends on shutdown, on the core token or when the channel closes.
asio::awaitable<void> stand_in_kernel(KernelInputs in);

struct StartOptions {
  KernelMain kernel;                   // empty: stand_in_kernel
  services::ServiceFactory services;   // empty: the recording stand-ins
  Environment env = default_environment();
};

struct CoreHandle {
  mutable async::mpsc::Sender<CoreCommand> commands;
  core_events::EventSender events;
  async::CancelToken shutdown;
  async::watch::Receiver<std::optional<bool>> kernel_exit;
  hosts::HostSlot<hosts::SpeakerHost> speaker_host;
  hosts::HostSlot<hosts::WebcamHost> webcam_host;
  hosts::HostSlot<hosts::MicrophoneHost> microphone_host;
  hosts::HostSlot<hosts::MirrorHost> mirror_host;
  hosts::HostSlot<hosts::HotspotHost> hotspot_host;
  hosts::HostSlot<hosts::UnlockHost> unlock_host;
  hosts::HostSlot<hosts::SessionLockHost> session_lock_host;
  hosts::HostSlot<hosts::CodingHost> coding_host;
};

// Builds the core's channels and shared objects, starts the services and the kernel on `executor`
// and returns the handle. A command capacity of 0 is taken as 1; the event capacity is taken as
// at least 1 and rounded up to a power of two.
CoreHandle start(asio::any_io_executor executor, std::shared_ptr<storage_owner::StorageOwner> storage,
                 std::optional<PanicOptions> panic_options, size_t command_capacity, size_t event_capacity,
                 StartOptions options = {});

// Whether the capacities fit a channel (at most 2^61 - 1 commands, half the word's range of
// events); start() ends the process on capacities outside them, a programming error.
bool capacities_in_range(size_t command_capacity, size_t event_capacity);

// Never waits: backpressure when the queue is full, not_initialized once the kernel has ended.
base::Result<void, CoreErrorCode> send_command(const CoreHandle& handle, CoreCommand command);

// A receiver of every event published from now on.
async::broadcast::Receiver<CoreEvent> subscribe(const CoreHandle& handle);

void install_speaker_host(const CoreHandle& handle, std::shared_ptr<hosts::SpeakerHost> host);
void install_webcam_host(const CoreHandle& handle, std::shared_ptr<hosts::WebcamHost> host);
void install_microphone_host(const CoreHandle& handle, std::shared_ptr<hosts::MicrophoneHost> host);
void install_mirror_host(const CoreHandle& handle, std::shared_ptr<hosts::MirrorHost> host);
void install_hotspot_host(const CoreHandle& handle, std::shared_ptr<hosts::HotspotHost> host);
void install_unlock_host(const CoreHandle& handle, std::shared_ptr<hosts::UnlockHost> host);
void install_session_lock_host(const CoreHandle& handle, std::shared_ptr<hosts::SessionLockHost> host);
void install_coding_host(const CoreHandle& handle, std::shared_ptr<hosts::CodingHost> host);

// The watcher of the kernel task: after a panic it publishes error internal, lifecycle_changed
// stopped and stopped, and the watch becomes true; any other end leaves it false.
asio::awaitable<void> report_kernel_exit(async::JoinHandle<void> kernel, core_events::EventSender events,
                                         async::watch::Sender<std::optional<bool>> exit);

}  // namespace korvane::core
