// What a supervised service is made of: the shared handles every context copies, the context the
// supervisor builds and rebuilds, the operations a service supplies (with their defaults), and the
// fixed table of the thirteen services.
#pragma once

#include <korvane/core/backoff.hpp>
#include <korvane/core/context.hpp>
#include <korvane/core/deps/kernel.hpp>
#include <korvane/core/events.hpp>
#include <korvane/core/hosts.hpp>
#include <korvane/core/service_types.hpp>

#include <async/mpsc.hpp>
#include <async/watch.hpp>

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::services {

using core::Instant;

// The host slot a service is bound to.
enum class HostSlotKind : uint8_t { none, speaker, webcam, microphone, mirror, hotspot, unlock, session_lock, coding };

// One row of the service table.
struct ServiceSpec {
  std::string_view name;
  router::RouteId route;
  std::optional<supervisor::ServiceKind> kind;  // none for capabilities
  std::optional<std::chrono::milliseconds> tick_period;
  size_t event_queue;  // 0: none; unbounded_queue: no limit
  HostSlotKind host;
};
inline constexpr size_t unbounded_queue = static_cast<size_t>(-1);

// The thirteen services in the order they are built and registered.
const std::array<ServiceSpec, 13>& service_table();

// The handles a service is given; every context build takes its own copies.
struct SharedHandles {
  core_events::EventSender events;
  async::watch::Receiver<core::CoreContext> context;
  async::watch::Receiver<bool> foreground;
  async::watch::Receiver<std::optional<Instant>> attention;
  async::mpsc::Sender<core::ServiceOutbound> outbound;
  core::Environment env;
};

// An item of a service's own event source; a fault counts as a failure of the service.
struct ServiceEvent {
  bool fault = false;
  uint64_t value = 0;
};

struct ServiceContext {
  SharedHandles handles;
  std::optional<hosts::HostReceivers> hosts;       // with the service's own slot (its receiver copies)
  std::shared_ptr<void> state;                      // the service's private state, empty at each build
  std::optional<async::mpsc::Receiver<ServiceEvent>> events;   // the event queue, where the service has one
  std::optional<async::mpsc::Sender<ServiceEvent>> event_sender;
  std::optional<TickInterval> tick;                 // only in a context built with enabled
};

// Builds a context from the service's table row: copies of the handles, an empty state, a fresh
// event queue, and when enabled a tick interval whose first tick is due now.
ServiceContext make_context(const ServiceSpec& spec, const SharedHandles& handles,
                            const std::optional<hosts::HostReceivers>& hosts, bool enabled);

// The failure of one operation.
struct ServiceFault {
  std::string text;
};
using OpResult = base::Result<void, ServiceFault>;

// The operations a service supplies to the supervisor's run loop.
class Service {
 public:
  virtual ~Service() = default;
  virtual const ServiceSpec& spec() const = 0;
  virtual ServiceContext build_context(bool enabled) = 0;
  virtual asio::awaitable<OpResult> handle(ServiceContext& ctx, router::ServiceInbox message) = 0;
  // Default: a routed command is answered with error feature_unavailable; anything else is dropped.
  virtual void reject(ServiceContext& ctx, router::ServiceInbox message);
  virtual asio::awaitable<OpResult> resume(ServiceContext&) { co_return OpResult{}; }
  virtual asio::awaitable<OpResult> tick(ServiceContext&) { co_return OpResult{}; }
  virtual asio::awaitable<OpResult> on_event(ServiceContext&, ServiceEvent) { co_return OpResult{}; }
  virtual asio::awaitable<OpResult> stop(ServiceContext&) { co_return OpResult{}; }
};

// The reject family: feature_unavailable for a routed command, nothing for anything else.
void reject_message(const core_events::EventSender& events, router::ServiceInbox message);

}  // namespace korvane::services
