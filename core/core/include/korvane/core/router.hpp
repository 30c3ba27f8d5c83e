// The router: the table through which the kernel reaches the services by one-byte route. It is
// owned and used by one task (first the service set's construction, then the kernel), so the
// table has no lock; none of its operations waits. Each route has a forwarding task that moves
// peer messages and notifications from the route's queue into the service's mailbox.
#pragma once

#include <korvane/core/events.hpp>
#include <korvane/core/routes.hpp>
#include <korvane/core/service_types.hpp>
#include <korvane/core/time.hpp>

#include <async/cancel.hpp>
#include <async/mpsc.hpp>
#include <async/task.hpp>
#include <async/watch.hpp>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <map>
#include <memory>
#include <vector>

namespace korvane::router {

inline constexpr size_t mailbox_capacity = 256;
inline constexpr size_t queue_capacity = 256;
inline constexpr std::chrono::seconds shutdown_deadline{2};

struct Route {
  async::mpsc::Sender<ServiceInbox> mailbox;
  async::mpsc::Sender<ServiceInbox> queue;
  async::watch::Receiver<supervisor::ServiceStatus> status;
  async::watch::Sender<supervisor::ServiceControl> control;
};

struct Router {
  Router(asio::any_io_executor executor, core_events::EventSender events, async::CancelToken token,
         core::Time* time = &core::system_time())
      : executor(std::move(executor)), events(std::move(events)), token(std::move(token)), time(time) {}

  asio::any_io_executor executor;                // where the forwarding tasks run
  std::vector<async::JoinHandle<void>> tasks;    // per route: run loop, then forwarding task
  core_events::EventSender events;
  async::CancelToken token;                      // the services' token
  std::map<RouteId, Route> routes;
  core::Time* time;
};

void add_route(Router& router, RouteId id, async::mpsc::Sender<ServiceInbox> mailbox,
               async::watch::Receiver<supervisor::ServiceStatus> status,
               async::watch::Sender<supervisor::ServiceControl> control, async::JoinHandle<void> run_loop);

// Puts a command straight into the service's mailbox, or publishes why not.
void send_to_service(Router& router, RouteId id, core::CoreCommand command);

// Puts a peer message or a notification into the route's queue, or publishes why not; a missing
// route drops it silently.
void deliver(Router& router, RouteId id, ServiceInbox message);

// Puts a peer message straight into the service's mailbox when it has room now. False (a missing
// route, a full or closed mailbox) leaves the message with the caller.
bool offer(Router& router, RouteId id, PeerMessage& message);

// Puts a peer message or a notification straight into the service's mailbox, waiting for room
// until `deadline` (on the router's time). True only once the mailbox has taken it; false for a
// missing route, a closed mailbox, the services' token cancelled, or the deadline passed, in which
// case the message is dropped without an event and the caller decides what the refusal means.
asio::awaitable<bool> deliver_by(Router& router, RouteId id, ServiceInbox message, core::Instant deadline);

// Delivers a copy of the notification to each listed route, in order.
void broadcast(Router& router, const std::vector<RouteId>& ids, const Notification& notification);

// Advances the route's control epoch; false when the route does not exist.
bool notify_service(Router& router, RouteId id);

// Sets a route's switch to !enabled, waking its readers only when the value changes; false when
// the route does not exist.
bool set_service_enabled(Router& router, RouteId id, bool enabled);

// The fourteen snapshot entries.
std::vector<supervisor::ServiceView> service_statuses(const Router& router);

// Cancels the services' token, waits for every task until one deadline 2 s from now, aborts
// those still running, then releases every route.
asio::awaitable<void> shutdown(Router& router);

// The body of a route's forwarding task.
asio::awaitable<void> run(async::CancelToken token, async::mpsc::Receiver<ServiceInbox> queue,
                          async::mpsc::Sender<ServiceInbox> mailbox);

}  // namespace korvane::router
