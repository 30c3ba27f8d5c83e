// The router's operations and its forwarding tasks.
#include <korvane/core/router.hpp>

#include <async/select.hpp>

namespace korvane::router {

using core::CoreErrorCode;
using supervisor::ServiceStatus;

namespace {

void report(const Router& r, async::ChannelError e) {
  core_events::emit_topic(r.events, e == async::ChannelError::Full ? CoreErrorCode::backpressure
                                                                    : CoreErrorCode::feature_unavailable);
}

}  // namespace

void add_route(Router& router, RouteId id, async::mpsc::Sender<ServiceInbox> mailbox,
               async::watch::Receiver<ServiceStatus> status, async::watch::Sender<supervisor::ServiceControl> control,
               async::JoinHandle<void> run_loop) {
  auto [queue_tx, queue_rx] = async::mpsc::channel<ServiceInbox>(queue_capacity);
  auto forwarder = async::spawn(router.executor, run(router.token, std::move(queue_rx), mailbox));
  router.routes.insert_or_assign(id, Route{std::move(mailbox), std::move(queue_tx), std::move(status), std::move(control)});
  router.tasks.push_back(std::move(run_loop));
  router.tasks.push_back(std::move(forwarder));
}

void send_to_service(Router& router, RouteId id, core::CoreCommand command) {
  auto it = router.routes.find(id);
  if (it == router.routes.end()) {
    core_events::emit_topic(router.events, CoreErrorCode::feature_unavailable);
    return;
  }
  auto code = it->second.status.borrow()->code;
  if (code == ServiceStatus::failed || code == ServiceStatus::disabled) {
    core_events::emit_topic(router.events, CoreErrorCode::feature_unavailable);
    return;
  }
  auto r = it->second.mailbox.try_send(ServiceInbox{std::move(command)});
  if (!r) report(router, r.error());
}

void deliver(Router& router, RouteId id, ServiceInbox message) {
  auto it = router.routes.find(id);
  if (it == router.routes.end()) return;
  auto r = it->second.queue.try_send(std::move(message));
  if (!r) report(router, r.error());
}

bool offer(Router& router, RouteId id, PeerMessage& message) {
  auto it = router.routes.find(id);
  if (it == router.routes.end()) return false;
  ServiceInbox item{std::move(message)};
  if (it->second.mailbox.try_send_from(item)) return true;
  message = std::move(std::get<PeerMessage>(item));
  return false;
}

asio::awaitable<bool> deliver_by(Router& router, RouteId id, ServiceInbox message, core::Instant deadline) {
  auto it = router.routes.find(id);
  if (it == router.routes.end()) co_return false;
  auto mailbox = it->second.mailbox;
  // One stop for both ends of the wait: the services stopping and the deadline passing.
  auto stop = router.token.child();
  auto wake = [](core::Time* time, core::Instant when, async::CancelToken stop) -> asio::awaitable<void> {
    co_await time->sleep_until(when);
    stop.cancel();
  };
  auto timer = async::spawn(router.executor, wake(router.time, deadline, stop));
  auto sending = mailbox.send(std::move(message));
  auto sent = co_await async::with_cancel(stop, std::move(sending));
  timer.abort();
  co_return sent && *sent;
}

void broadcast(Router& router, const std::vector<RouteId>& ids, const Notification& notification) {
  for (RouteId id : ids) deliver(router, id, ServiceInbox{notification});
}

bool notify_service(Router& router, RouteId id) {
  auto it = router.routes.find(id);
  if (it == router.routes.end()) return false;
  auto c = *it->second.control.borrow();
  ++c.epoch;
  it->second.control.send(c);
  return true;
}

bool set_service_enabled(Router& router, RouteId id, bool enabled) {
  auto it = router.routes.find(id);
  if (it == router.routes.end()) return false;
  auto c = *it->second.control.borrow();
  if (c.disabled != !enabled) {
    c.disabled = !enabled;
    it->second.control.send(c);
  }
  return true;
}

std::vector<supervisor::ServiceView> service_statuses(const Router& router) {
  std::vector<supervisor::ServiceView> out;
  out.reserve(snapshot_order.size());
  for (auto kind : snapshot_order) {
    supervisor::ServiceView v;
    v.service = kind;
    auto it = router.routes.find(service_route(kind));
    if (it == router.routes.end()) {
      v.status = {supervisor::StatusView::State::unavailable, 0};
      v.enabled = false;
    } else {
      v.enabled = !it->second.control.borrow()->disabled;
      v.status = supervisor::status_view(*it->second.status.borrow());
    }
    out.push_back(v);
  }
  return out;
}

asio::awaitable<void> shutdown(Router& router) {
  router.token.cancel();
  auto deadline = router.time->now() + shutdown_deadline;
  auto tasks = std::move(router.tasks);
  router.tasks.clear();
  std::optional<async::JoinHandle<void>> timer;
  for (auto& task : tasks) {
    if (!task.is_finished()) {
      if (!timer) timer.emplace(async::spawn(router.executor, router.time->sleep_until(deadline)));
      auto first = co_await async::select(task, *timer);
      if (first.index() == 1) {
        task.abort();
        (void)co_await task.join();
      }
    }
  }
  if (timer) timer->abort();
  auto routes = std::move(router.routes);
  router.routes.clear();
}

asio::awaitable<void> run(async::CancelToken token, async::mpsc::Receiver<ServiceInbox> queue,
                          async::mpsc::Sender<ServiceInbox> mailbox) {
  for (;;) {
    auto got = co_await async::select(token, queue);
    if (got.index() == 0) co_return;
    auto& message = std::get<1>(got);
    if (!message) co_return;
    // Wait for room in the mailbox, the token checked first; the message is dropped on either end.
    auto sent = co_await async::with_cancel(token, mailbox.send(std::move(*message)));
    if (!sent || !*sent) co_return;
  }
}

}  // namespace korvane::router
