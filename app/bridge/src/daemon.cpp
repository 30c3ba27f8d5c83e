/*
 * Carries commands to the daemon over one local connection and relays its events into the object's
 * broadcast. start makes the first attempt and launches intake, which from then on replaces the
 * connection in slot_ as it opens and closes; request, send_command and close_for_release work on
 * a copy taken from there. Answers are awaited in separate tasks that report failures as events,
 * so a caller learns at once only whether its request was queued. Cancelling stop_ ends intake,
 * while shutting_down_ tells it that a closed connection was expected and needs no reconnect.
 */
#include "daemon.hpp"

#include "short_code.hpp"

#include <korvane/daemon/command_json.hpp>
#include <korvane/daemon/event_bridge.hpp>
#include <korvane/daemon/event_json.hpp>
#include <korvane/local_ipc/reconnect.hpp>

#include <async/select.hpp>
#include <async/task.hpp>
#include <async/time.hpp>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <thread>

namespace korvane::bridge {

namespace ev = core::events;
using local_ipc::ClientErrorKind;
using local_ipc::LocalIpcClient;
using local_ipc::LocalIpcClientError;

// The daemon's number is the index: 3 gives backpressure and 9 gives busy. The bound in the return
// must stay equal to the table's length; 10 and above become internal.
CoreErrorCode map_daemon_error(uint8_t n) {
  static constexpr CoreErrorCode table[] = {
      CoreErrorCode::internal,        CoreErrorCode::invalid_input, CoreErrorCode::internal,
      CoreErrorCode::backpressure,    CoreErrorCode::timeout,       CoreErrorCode::not_initialized,
      CoreErrorCode::storage,         CoreErrorCode::invalid_input, CoreErrorCode::internal,
      CoreErrorCode::busy,
  };
  return n < 10 ? table[n] : CoreErrorCode::internal;
}

// The daemon's own number is looked at only when it rejected the command; kinds not listed here
// reach the UI as internal.
CoreErrorCode map_client_error(const LocalIpcClientError& e) {
  switch (e.kind) {
    case ClientErrorKind::client_overloaded: return CoreErrorCode::backpressure;
    case ClientErrorKind::timed_out: return CoreErrorCode::timeout;
    case ClientErrorKind::command_rejected: return map_daemon_error(static_cast<uint8_t>(e.rejected));
    default: return CoreErrorCode::internal;
  }
}

std::optional<CoreEvent> decode_daemon_event(std::string_view json) {
  auto event = daemon::read_event(json);
  if (!event) return std::nullopt;
  // A pairing code display that fails its check is refused as a whole event.
  if (const auto* sas = std::get_if<ev::PairingSasReady>(&*event)) {
    const auto& words = sas->display.words;
    if (!pairing_display_ok(std::vector<std::string>(words.begin(), words.end()), sas->display.decimal))
      return std::nullopt;
  }
  return event;
}

// The calling thread blocks in future.get() while the attempt runs on the executor, so another
// thread must be running that executor or the wait does not end.
base::Result<std::shared_ptr<DaemonClient>, std::string> DaemonClient::start(
    asio::any_io_executor executor, async::broadcast::Sender<CoreEvent> events, DaemonOptions options) {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (!dir || !*dir) return base::unexpected(std::string("core daemon runtime directory is unavailable"));
  if (dir[0] != '/') return base::unexpected(std::string("core daemon runtime directory is invalid"));
  std::shared_ptr<DaemonClient> client(new DaemonClient(executor, std::move(events), dir, std::move(options)));
  using Attempt = base::Result<LocalIpcClient, LocalIpcClientError>;
  auto promise = std::make_shared<std::promise<Attempt>>();
  auto future = promise->get_future();
  // The lambda captures nothing and takes its state as parameters, because a coroutine keeps its
  // parameters in its frame while captures would die with the temporary lambda.
  async::spawn(executor, [](std::shared_ptr<DaemonClient> c, std::shared_ptr<std::promise<Attempt>> p) -> asio::awaitable<void> {
    auto r = co_await c->connect();
    p->set_value(std::move(r));
  }(client, promise));
  // Leaves the task as the only owner of the promise. If the task is destroyed without a result,
  // the promise breaks and get throws future_error instead of blocking forever.
  promise.reset();
  std::optional<LocalIpcClient> initial;
  try {
    auto r = future.get();
    if (r) initial = std::move(*r);
  } catch (const std::future_error&) {
    return base::unexpected(std::string("core daemon connection task failed"));
  }
  // Filled before start returns, so a caller can send requests even if intake has not run yet.
  client->set_slot(initial);
  // The intake keeps the client alive until it has ended.
  async::spawn(executor, [](std::shared_ptr<DaemonClient> self, std::optional<LocalIpcClient> first) -> asio::awaitable<void> {
    co_await self->intake(std::move(first));
  }(client, std::move(initial)));
  return client;
}

asio::awaitable<base::Result<LocalIpcClient, LocalIpcClientError>> DaemonClient::connect() {
  std::string path = dir_ + "/korvane/core.sock";
  co_return co_await LocalIpcClient::connect(std::move(path), options_.client);
}

void DaemonClient::set_slot(std::optional<LocalIpcClient> connection) {
  std::unique_lock lock(slot_mu_);
  slot_ = std::move(connection);
}

// Returns a copy, so the lock is not held while the caller enqueues or waits.
std::optional<LocalIpcClient> DaemonClient::current_connection() {
  std::shared_lock lock(slot_mu_);
  return slot_;
}

// Fails at once with not_initialized between connections rather than waiting for a reconnect. On
// success the caller has to see to the returned slot, for example through read_response or
// publish_lifecycle.
base::Result<local_ipc::ReplySlot, CoreErrorCode> DaemonClient::request(uint8_t operation) {
  auto conn = current_connection();
  if (!conn) return base::unexpected(CoreErrorCode::not_initialized);
  auto slot = conn->enqueue(local_ipc::fresh_request_id(), operation, {});
  if (!slot) return base::unexpected(map_client_error(slot.error()));
  return std::move(*slot);
}

// Success means that the command was queued. If the daemon then refuses it, that arrives later as
// an error event through read_response.
base::Result<void, CoreErrorCode> DaemonClient::send_command(uint8_t operation, const core::CoreCommand& command) {
  std::string json;
  try {
    json = daemon::write_command(command);
  } catch (...) {
    return base::unexpected(CoreErrorCode::internal);
  }
  auto conn = current_connection();
  if (!conn) return base::unexpected(CoreErrorCode::not_initialized);
  auto slot = conn->enqueue(local_ipc::fresh_request_id(), operation, base::Bytes(json.begin(), json.end()));
  if (!slot) return base::unexpected(map_client_error(slot.error()));
  read_response(std::move(*slot));
  return {};
}

// The task gets its own copy of the sender instead of this, so it does not depend on the client's
// lifetime. The content of a successful answer is dropped.
void DaemonClient::read_response(local_ipc::ReplySlot slot) {
  async::spawn(ex_, [](async::broadcast::Sender<CoreEvent> events, local_ipc::ReplySlot s) -> asio::awaitable<void> {
    auto r = co_await local_ipc::await_reply(std::move(s));
    if (!r) events.send(ev::Error{map_client_error(r.error())});
  }(events_, std::move(slot)));
}

void DaemonClient::publish_lifecycle(local_ipc::ReplySlot slot) {
  async::spawn(ex_, [](async::broadcast::Sender<CoreEvent> events, local_ipc::ReplySlot s) -> asio::awaitable<void> {
    auto r = co_await local_ipc::await_reply(std::move(s));
    if (!r) {
      events.send(ev::Error{map_client_error(r.error())});
      co_return;
    }
    auto state = daemon::read_lifecycle_state(std::string_view(reinterpret_cast<const char*>(r->data()), r->size()));
    if (!state) {
      events.send(ev::Error{CoreErrorCode::internal});
      co_return;
    }
    // The state goes out before Ready, so a listener sees the lifecycle change first.
    events.send(ev::LifecycleChanged{*state});
    if (*state == core::LifecycleState::ready) events.send(ev::Ready{});
  }(events_, std::move(slot)));
}

// The starting state is sent before the greeting is queued, so the state from the daemon's answer
// comes after it and replaces it.
void DaemonClient::request_snapshot(const LocalIpcClient& connection) {
  events_.send(ev::LifecycleChanged{core::LifecycleState::starting});
  auto slot = connection.enqueue(local_ipc::fresh_request_id(), local_ipc::operation::hello, {});
  if (slot) publish_lifecycle(std::move(*slot));
}

base::Result<void, CoreErrorCode> DaemonClient::shutdown() {
  auto slot = request(local_ipc::operation::close);
  if (!slot) return base::unexpected(slot.error());
  // Reached only once the close request is queued; a shutdown that fails earlier leaves intake
  // reconnecting as before.
  shutting_down_.store(true);
  async::spawn(ex_, [](async::broadcast::Sender<CoreEvent> events, async::CancelToken stop,
                       local_ipc::ReplySlot s) -> asio::awaitable<void> {
    auto r = co_await local_ipc::await_reply(std::move(s));
    if (!r) events.send(ev::Error{map_client_error(r.error())});
    // Runs after a failed answer too, so intake ends whether or not the daemon confirmed the
    // close.
    stop.cancel();
  }(events_, stop_, std::move(*slot)));
  return {};
}

void DaemonClient::close_for_release() {
  // Taken before the cancel, because a cancelled intake empties the slot and the close request
  // would then have no connection to go out on.
  auto conn = current_connection();
  stop_.cancel();
  if (!conn) return;
  // Enqueuing never waits; the connection's writer then gets a bounded time to put the request
  // on the socket (the connection closes once the daemon has answered it).
  auto slot = conn->enqueue(local_ipc::fresh_request_id(), local_ipc::operation::close, {});
  if (slot) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    // Blocks the calling thread, looking every 2 ms and for about one second at most; the
    // connection is stopped afterwards in either case.
    while (!conn->is_closed() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  conn->stop();
}

// Alternates between two phases: with a pending connection it serves events until that closes,
// without one it tries to connect. Each break out of the outer loop leads to the end, where the
// slot is emptied and Stopped is published.
asio::awaitable<void> DaemonClient::intake(std::optional<LocalIpcClient> pending) {
  using namespace std::chrono_literals;
  auto sleep = options_.sleep;
  if (!sleep) sleep = [](std::chrono::milliseconds d) { return async::sleep_for(d); };
  // Waits between attempts double from 250 ms up to 5 s; only a connection that stayed open 5 s
  // starts them over, so a daemon that closes each connection soon after taking it (a limited
  // mode turning ready, a restart, a daemon that cannot serve) is never tried in a tight loop.
  local_ipc::Backoff backoff(250ms, 5000ms);
  auto wait = [&](local_ipc::Backoff::Duration d) {
    return async::with_cancel(stop_, sleep(std::chrono::duration_cast<std::chrono::milliseconds>(d)));
  };
  // A connection handed over by start is not greeted here; those made by this loop are, since
  // greet is true from the first failure or close onwards.
  bool greet = !pending.has_value();
  for (;;) {
    if (stop_.is_cancelled()) break;
    if (pending) {
      const auto opened = std::chrono::steady_clock::now();
      LocalIpcClient conn = std::move(*pending);
      pending.reset();
      set_slot(conn);
      // Subscribed before anything is queued on the connection, so events that follow those
      // requests are not missed.
      auto rx = conn.subscribe();
      auto closed = conn.closed_flag();
      // A new connection is told the stored foreground state again, ahead of the greeting. With 0
      // nothing was ever stored and nothing is sent.
      uint8_t fg = foreground_.load();
      if (fg == 1 || fg == 2) {
        std::string json = daemon::write_command(core::CoreCommand(core::cmd::SetAppForeground{fg == 2}));
        auto slot = conn.enqueue(local_ipc::fresh_request_id(), local_ipc::operation::set_app_foreground,
                                 base::Bytes(json.begin(), json.end()));
        if (slot) {
          async::spawn(ex_, [](local_ipc::ReplySlot s) -> asio::awaitable<void> {
            co_await local_ipc::await_reply(std::move(s));
          }(std::move(*slot)));
        }
      }
      if (greet) {
        auto slot = conn.enqueue(local_ipc::fresh_request_id(), local_ipc::operation::hello, {});
        if (slot) publish_lifecycle(std::move(*slot));
      }
      // Kept per connection and empty at first, so the first event sets the count whatever its
      // number.
      std::optional<uint64_t> last;
      bool stopped = false;
      for (;;) {
        // Checked on each round because a wake-up from the closed flag says only that the state
        // changed.
        if (conn.is_closed()) break;
        auto r = co_await async::select(stop_, closed, rx);
        if (r.index() == 0) {
          stopped = true;
          break;
        }
        if (r.index() == 1) continue;  // the state changed: looked at above
        auto& item = std::get<2>(r);
        if (!item) {
          if (item.error().kind == async::broadcast::RecvErrorKind::Lagged) {
            // The events skipped by the lag would show up as a gap at the next one; forgetting the
            // last number avoids asking for a second snapshot.
            last.reset();
            request_snapshot(conn);
            continue;
          }
          break;  // the connection's broadcast closed
        }
        const auto& event = *item;
        // After 7, an 8 passes quietly while a 9 asks for a snapshot; the 9 itself is still
        // handled below.
        if (last && event.sequence != *last + 1) request_snapshot(conn);
        // Advanced before decoding, so an event dropped below is not later taken for a gap.
        last = event.sequence;
        auto decoded = decode_daemon_event(
            std::string_view(reinterpret_cast<const char*>(event.payload.data()), event.payload.size()));
        if (!decoded) continue;
        // An event whose content disagrees with the kind in its envelope is dropped.
        if (daemon::event_bridge::event_kind(*decoded) != event.kind) continue;
        // Not passed on, because this client goes on to reconnect; listeners get Stopped from the
        // end of intake.
        if (std::holds_alternative<ev::Stopped>(*decoded)) continue;
        events_.send(std::move(*decoded));
      }
      // From here until the next connection, requests fail with not_initialized instead of going
      // to a closed one.
      set_slot(std::nullopt);
      if (stopped) break;
      if (shutting_down_.load()) {
        // The daemon closed the connection after our shutdown request: no restart to announce,
        // wait for the stop.
        co_await stop_.cancelled();
        break;
      }
      events_.send(ev::LifecycleChanged{core::LifecycleState::starting});
      greet = true;
      auto pause = backoff.after_close(std::chrono::steady_clock::now() - opened);
      if (pause > pause.zero()) {
        auto waited = co_await wait(pause);
        if (!waited) break;
      }
    }
    // Reconnect: an attempt, then waits that double up to 5 s until one connects.
    auto attempt = co_await async::with_cancel(stop_, connect());
    // The outer result is empty when the stop came first; the inner one tells whether the attempt
    // connected.
    if (!attempt) break;
    if (*attempt) {
      pending = std::move(**attempt);
      continue;
    }
    auto waited = co_await wait(backoff.after_failure());
    if (!waited) break;
  }
  // Emptied before Stopped is sent, so a listener reacting to it finds no connection.
  set_slot(std::nullopt);
  events_.send(ev::Stopped{});
}

}  // namespace korvane::bridge
