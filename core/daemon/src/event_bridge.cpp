/*
 * Carries the core's events to the connected clients. run() waits for the next event or for
 * shutdown and gives each event to forward(), which first updates the shared lifecycle cell, then
 * reports a status line if the event has one, then encodes the event as JSON and publishes it to
 * the hub under its kind. Events that were missed or that are too large are replaced by a
 * backpressure error, so clients learn that something is lacking. The name and kind tables are
 * indexed by enum value or variant index and must keep that order.
 */
#include <korvane/daemon/event_bridge.hpp>

#include <korvane/daemon/event_json.hpp>

#include <async/select.hpp>

#include <cstdio>
#include <cstdlib>

namespace korvane::daemon::event_bridge {
namespace {

using local_ipc::LocalIpcEventKind;
using K = LocalIpcEventKind;

// The kind of each CoreEvent alternative, by index.
constexpr K kKinds[] = {
    K::transfers, K::transfers, K::transfers, K::transfers, K::transfers, K::transfers, K::transfers, K::transfers,
    K::core_status, K::core_status, K::core_status,
    K::features, K::features, K::features, K::features, K::features, K::features, K::features, K::features, K::features,
    K::features, K::features, K::features, K::features, K::features, K::features, K::features, K::features, K::features,
    K::features, K::features, K::features, K::features, K::features, K::features, K::features, K::features, K::features,
    K::core_status, K::core_status, K::core_status,
    K::messages, K::messages,
    K::peer_network, K::peer_network, K::peer_network, K::peer_network, K::peer_network, K::peer_network,
    K::peer_network, K::peer_network, K::peer_network, K::peer_network, K::peer_network, K::peer_network,
    K::messages, K::messages,
    K::peer_network,
    K::features, K::features, K::features,
    K::device,
    K::messages, K::messages, K::messages,
    K::core_status, K::core_status, K::core_status, K::core_status};
// Catches an event added without a kind. It compares counts only, so a reordered CoreEvent still
// builds and needs the table checked by hand.
static_assert(std::size(kKinds) == core::kCoreEventVariants);

// Indexed by the number of a LifecycleState, without a range check, so a new state needs its word
// here in the same position.
constexpr std::string_view kStateWords[] = {"Starting", "Ready",     "VaultLocked", "VaultUnavailable", "RecoveryRequired",
                                            "Panicking", "Panicked", "Stopping",    "Stopped"};
// Indexed by the number of the service, with the same need to follow the enum's order.
constexpr std::string_view kServices[] = {"messaging", "clipboard", "presence", "transfer", "groups",
                                          "pairing", "speaker", "webcam", "microphone", "mirror",
                                          "hotspot", "unlock", "lock", "coding_sessions"};

}  // namespace

// Builds the whole line first and writes it in one call, so that lines from other threads are less
// likely to be mixed into it.
void write_to_stderr(std::string_view line) {
  std::string text = "korvaned: ";
  text.append(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stderr);
}

LocalIpcEventKind event_kind(const core::CoreEvent& event) { return kKinds[event.index()]; }

// Three events move the state: LifecycleChanged brings its own, while Ready and Stopped stand for
// a fixed one. All others leave the cell as it is.
void record_lifecycle(LifecycleCell& cell, const core::CoreEvent& event) {
  if (auto* l = std::get_if<core::events::LifecycleChanged>(&event)) cell.set(l->state);
  else if (std::holds_alternative<core::events::Ready>(event)) cell.set(core::LifecycleState::ready);
  else if (std::holds_alternative<core::events::Stopped>(event)) cell.set(core::LifecycleState::stopped);
}

// Gives text for lifecycle and service changes only. A third failure of the clipboard, for
// example, reads "service clipboard restarting after failure 3" when `attempt` is 3.
std::optional<std::string> print_status(const core::CoreEvent& event) {
  if (auto* l = std::get_if<core::events::LifecycleChanged>(&event))
    return "core " + std::string(kStateWords[static_cast<size_t>(l->state)]);
  auto* s = std::get_if<core::events::ServiceChanged>(&event);
  if (!s) return std::nullopt;
  std::string line = "service " + std::string(kServices[static_cast<size_t>(s->service.service)]);
  using State = supervisor::StatusView::State;
  switch (s->service.status.state) {
    case State::running: return line + " running";
    case State::restarting: return line + " restarting after failure " + std::to_string(s->service.status.attempt);
    case State::failed: return line + " failed and was given up on";
    case State::disabled: return line + " switched off";
    // These two states give no line; clients still get the event itself.
    case State::unavailable:
    case State::stopped: return std::nullopt;
  }
  return std::nullopt;
}

void fixed_error_json(ClientHub& hub) {
  std::string json;
  encode_event(core::events::Error{core::CoreErrorCode::backpressure}, json);
  // If even this small event did not fit, there would be nothing left to send, so the process ends
  // instead of trying again.
  if (json.empty() || json.size() > kMaxEventJson) {
    std::fputs("korvaned: fixed core error serializes\n", stderr);
    std::abort();
  }
  hub.publish(LocalIpcEventKind::core_status, base::Bytes(json.begin(), json.end()));
}

void forward(const core::CoreEvent& event, ClientHub& hub, LifecycleCell& cell, const StatusSink& status) {
  // Before the publish, so a client that reacts to the event finds the new state already in the
  // cell.
  record_lifecycle(cell, event);
  if (auto line = print_status(event)) status(*line);
  auto kind = event_kind(event);
  std::string json;
  json.reserve(128);
  encode_event(event, json);
  // The limit is checked on the finished text, because escaping and number arrays make the size
  // hard to know in advance. A text of exactly kMaxEventJson bytes still goes out.
  if (json.size() > kMaxEventJson) return fixed_error_json(hub);
  hub.publish(kind, base::Bytes(json.begin(), json.end()));
}

// The parameters are taken by value so that they live in the coroutine's frame, which outlasts the
// call that started it.
asio::awaitable<void> run(async::broadcast::Receiver<core::CoreEvent> events, std::shared_ptr<ClientHub> hub,
                          std::shared_ptr<LifecycleCell> cell, async::CancelToken shutdown, StatusSink status) {
  for (;;) {
    auto next = co_await async::select_fair(events, shutdown);
    // Index 1 is the shutdown token, the second argument of the select. Events still waiting in
    // the receiver are not forwarded.
    if (next.index() == 1) co_return;
    auto& got = std::get<0>(next);
    if (got) {
      forward(*got, *hub, *cell, status);
      continue;
    }
    if (got.error().kind == async::broadcast::RecvErrorKind::Lagged) {
      // The receiver fell behind and events were dropped. One error stands for the whole gap, and
      // the loop goes on with the events that are left.
      forward(core::events::Error{core::CoreErrorCode::backpressure}, *hub, *cell, status);
      continue;
    }
    co_return;  // the core's broadcast is gone
  }
}

// Returns at once; the handle is how the caller waits for the task to end after cancelling
// `shutdown`.
async::JoinHandle<void> spawn(asio::any_io_executor executor, async::broadcast::Receiver<core::CoreEvent> events,
                              std::shared_ptr<ClientHub> hub, std::shared_ptr<LifecycleCell> cell,
                              async::CancelToken shutdown, StatusSink status) {
  return async::spawn(executor, run(std::move(events), std::move(hub), std::move(cell), std::move(shutdown),
                                    std::move(status)));
}

}  // namespace korvane::daemon::event_bridge
