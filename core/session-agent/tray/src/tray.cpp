// The tray loop: one record, four sources (daemon events, actions, chosen files, the tick), one
// thing at a time; the refresh step on every tick keeps the daemon and session-bus links and the
// published menu and icon current.
#include <korvane/session_agent/tray/dbusmenu.hpp>
#include <korvane/session_agent/tray/item.hpp>
#include <korvane/session_agent/tray/tray.hpp>

#include <korvane/tray_model/menu.hpp>

#include <async/broadcast.hpp>
#include <async/mpsc.hpp>
#include <async/select.hpp>
#include <async/time.hpp>

#include <base/text.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace korvane::session_agent::tray {

namespace fs = std::filesystem;
namespace model = korvane::tray;
using Clock = std::chrono::steady_clock;
using local_ipc::LocalIpcClient;
using model::DeviceId;

namespace {

using FileChoice = std::pair<std::string, DeviceId>;
using FileSender = async::mpsc::Sender<FileChoice>;

// Exists only once both objects are served. While registered is false, refresh_tray keeps asking
// the watcher again on the same connection.
struct Bus {
  std::shared_ptr<dbus::Connection> connection;
  bool registered = false;
};

// The loop's whole state, held in run_tray's coroutine frame. Coroutines that the loop awaits take
// it by reference. Detached ones (send_a_file, watch_watcher_owner) get copies of what they need
// instead, because they may run on while the loop changes or drops these members.
struct Context {
  explicit Context(TrayOptions o)
      : opt(std::move(o)),
        actions(async::mpsc::unbounded_channel<TrayAction>()),
        files(async::mpsc::unbounded_channel<FileChoice>()) {}
  TrayOptions opt;
  model::TrayState state;
  std::optional<fs::path> icons_dir;
  // Shared by the daemon connection, the bus set-up and the registration. Empty means that nothing
  // has been tried yet, so the first tick is due at once.
  std::optional<Clock::time_point> last_attempt;
  std::optional<Bus> bus;
  // Kept when the bus is dropped, so a later connection serves the same layout and continues its
  // revision number.
  std::shared_ptr<SharedMenuState> menu_state = std::make_shared<SharedMenuState>();
  std::shared_ptr<ItemState> item_state = std::make_shared<ItemState>();
  std::pair<ActionSender, async::mpsc::Receiver<TrayAction>> actions;
  std::pair<FileSender, async::mpsc::Receiver<FileChoice>> files;
  // Set together with events at the end of connect_daemon and cleared together with it when the
  // event stream closes, so either both are present or neither is.
  std::optional<LocalIpcClient> client;
  std::optional<async::broadcast::Receiver<local_ipc::LocalIpcEvent>> events;
  // Starts true so that the first tick builds a menu even when no daemon answers.
  bool dirty = true;

  void print(const std::string& line) const {
    if (opt.print) opt.print(line);
  }
};

// Offer expiry and the menu use wall time, whereas retries and ticks use the steady clock. A clock
// set before 1970 gives 0 rather than wrapping to a huge unsigned value.
uint64_t wall_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

asio::awaitable<void> send_tray_command(Context& c, const model::OutgoingCommand& command) {
  // Without a daemon link the command is dropped, not queued for the next connection.
  if (!c.client) co_return;
  LocalIpcClient client = *c.client;
  base::Bytes payload = model::encode_tray_command(command.command);
  auto request = client.request(command.operation, std::move(payload));
  auto r = co_await std::move(request);
  if (!r) c.print("the tray's request was refused: " + r.error().message());
}

// ---- the portal ----

std::atomic<uint32_t> request_counter{0};

// The order must match kTexts in send_a_file, which is indexed by these values. no_chooser covers
// failures up to the opening of the dialog and leads to the app's own page; nothing_chosen covers
// a dismissal and failures after that, and leads to nothing.
enum class PickOutcome : uint8_t { chosen, nothing_chosen, no_chooser };

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";

std::string response_rule(const std::string& sender, const std::string& path) {
  return "type='signal',sender='" + sender + "',path='" + path + "',interface='" + kRequestInterface +
         "',member='Response'";
}

asio::awaitable<std::string> portal_owner(dbus::Connection& conn) {
  dbus::MethodCall call{"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                        dbus::values(dbus::Value::string(kPortalName))};
  auto pending = conn.call(std::move(call));
  auto r = co_await std::move(pending);
  if (!r || r.value().empty() || !r.value()[0].as_string()) co_return std::string();
  co_return *r.value()[0].as_string();
}

// One exchange with the file chooser. A Response counts only from the unique name that owns the
// portal's name (asked before the call, or right after it when the call started the portal), so
// another client cannot make the tray offer a file of its choosing.
asio::awaitable<std::pair<PickOutcome, std::string>> pick_file(std::shared_ptr<dbus::Connection> conn,
                                                                std::string title, Printer print) {
  using R = std::pair<PickOutcome, std::string>;
  uint32_t n = request_counter.fetch_add(1);
  std::string token = "korvane" + std::to_string(::getpid()) + "_" + std::to_string(n);
  std::string unique = conn->unique_name();
  if (unique.empty()) co_return R{PickOutcome::no_chooser, {}};
  // Predicts the request path the portal will use: the unique name without its colon and with dots
  // turned into underscores, then the token. For ":1.42", process 4321 and a counter of 0 it ends
  // in "/1_42/korvane4321_0".
  std::string sender_part = unique.substr(unique.find_first_not_of(':') == std::string::npos ? unique.size()
                                                                                               : unique.find_first_not_of(':'));
  for (char& ch : sender_part)
    if (ch == '.') ch = '_';
  std::string path = "/org/freedesktop/portal/desktop/request/" + sender_part + "/" + token;
  if (!dbus::is_object_path(path)) co_return R{PickOutcome::no_chooser, {}};

  std::string owner = co_await portal_owner(*conn);
  std::string first_rule = response_rule(owner.empty() ? kPortalName : owner, path);
  // The subscription must be in place before OpenFile is called, or a quick Response could be sent
  // before anyone listens for it.
  auto first_sub = conn->subscribe(std::move(first_rule));
  auto first = co_await std::move(first_sub);
  if (!first) co_return R{PickOutcome::no_chooser, {}};
  std::optional<dbus::SignalStream> stream(std::move(first).value());

  std::vector<std::pair<dbus::Value, dbus::Value>> entries;
  // The portal takes the last element of the request path from this token, so it has to be the one
  // used in path above.
  entries.emplace_back(dbus::Value::string("handle_token"), dbus::Value::variant(dbus::Value::string(token)));
  entries.emplace_back(dbus::Value::string("modal"), dbus::Value::variant(dbus::Value::boolean(false)));
  dbus::MethodCall call{kPortalName, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.FileChooser", "OpenFile",
                        dbus::values(dbus::Value::string(""), dbus::Value::string(std::move(title)),
                                     dbus::Value::dict("s", "v", std::move(entries)))};
  auto pending = conn->call(std::move(call));
  auto reply = co_await std::move(pending);
  if (!reply) {
    if (print) print("the file chooser would not open: " + reply.error().text());
    co_return R{PickOutcome::no_chooser, {}};
  }
  if (owner.empty()) owner = co_await portal_owner(*conn);
  // With no known owner a Response could not be matched to its sender, so the exchange ends here.
  if (owner.empty()) co_return R{PickOutcome::nothing_chosen, {}};
  const std::string* handle = reply.value().empty() ? nullptr : reply.value()[0].as_path();
  // The portal may return a handle other than the predicted one. The handle is then the true path,
  // and the new stream replaces the one listening on the guess.
  if (handle && *handle != path) {
    if (print) print("portal: answered elsewhere");
    path = *handle;
    std::string other_rule = response_rule(owner, path);
    auto other_sub = conn->subscribe(std::move(other_rule));
    auto other = co_await std::move(other_sub);
    if (!other) co_return R{PickOutcome::nothing_chosen, {}};
    stream.emplace(std::move(other).value());
  }
  for (;;) {
    auto sig = co_await stream->next();
    if (!sig) co_return R{PickOutcome::nothing_chosen, {}};
    // Others may send a Response for this path too; only the portal's counts.
    if (sig->sender != owner || sig->path != path || sig->member != "Response") continue;
    const auto& args = sig->args;
    // These checks come before the values are read, since the lines below dereference the results
    // of as_u32 and dict_find's input by type. A malformed Response ends the exchange instead of
    // waiting for another.
    if (args.size() != 2 || args[0].signature() != "u" || args[1].signature() != "a{sv}")
      co_return R{PickOutcome::nothing_chosen, {}};
    // In the portal protocol 0 means that the user confirmed; other codes mean that the dialog was
    // cancelled or ended in another way.
    if (*args[0].as_u32() != 0) co_return R{PickOutcome::nothing_chosen, {}};
    const dbus::Value* uris = dbus::dict_find(args[1], "uris");
    const dbus::Value* inner = uris ? uris->as_variant() : nullptr;
    if (!inner || inner->signature() != "as" || inner->elements()->empty()) co_return R{PickOutcome::nothing_chosen, {}};
    // The first URI is the one used, even if the array holds more. A URI that gives no local path
    // counts as nothing chosen.
    auto local = file_uri_to_path(*inner->elements()->front().as_string());
    if (!local) co_return R{PickOutcome::nothing_chosen, {}};
    co_return R{PickOutcome::chosen, *local};
  }
}

// Runs detached beside the loop, so it never touches the Context. Its result goes back through the
// channels: a chosen file to the file channel, a missing chooser as an Open action for the files
// page.
asio::awaitable<void> send_a_file(std::shared_ptr<dbus::Connection> conn, DeviceId device, FileSender files,
                                  ActionSender actions, Printer print) {
  auto pick = pick_file(std::move(conn), std::string("Send a file"), print);
  auto [outcome, path] = co_await std::move(pick);
  static constexpr std::string_view kTexts[] = {"chosen", "nothing chosen", "no file chooser"};
  if (print) print("send a file: " + std::string(kTexts[static_cast<int>(outcome)]));
  if (outcome == PickOutcome::chosen) (void)files.try_send(FileChoice{path, device});
  if (outcome == PickOutcome::no_chooser) (void)actions.try_send(model::act::Open{model::TrayPage::files});
}

// ---- the watcher ----

asio::awaitable<void> watch_watcher_owner(std::weak_ptr<dbus::Connection> weak) {
  std::optional<dbus::SignalStream> stream;
  {
    // The strong reference lives only in this block, and in the loop below only for one iteration.
    // While waiting for a signal the task holds just the weak pointer, so it does not keep the
    // connection alive after the loop has dropped the bus.
    auto conn = weak.lock();
    if (!conn) co_return;
    std::string rule =
        "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',interface='org.freedesktop.DBus',"
        "member='NameOwnerChanged',arg0='" + std::string(kWatcherName) + "'";
    auto subscribing = conn->subscribe(std::move(rule));
    auto s = co_await std::move(subscribing);
    if (!s) co_return;
    stream.emplace(std::move(s).value());
  }
  for (;;) {
    auto sig = co_await stream->next();
    if (!sig) co_return;
    if (sig->sender != "org.freedesktop.DBus" || dbus::body_signature(sig->args) != "sss") continue;
    // The arguments are the name, its old owner and its new owner. An empty new owner means that
    // the watcher left, which needs no action; a new one such as ":1.90" knows nothing of this
    // item, so the item registers again.
    if (*sig->args[0].as_string() != kWatcherName || sig->args[2].as_string()->empty()) continue;
    auto conn = weak.lock();
    if (!conn || conn->unique_name().empty()) co_return;
    std::string name = conn->unique_name();
    auto registration = register_with_watcher(*conn, std::move(name));
    (void)co_await std::move(registration);
  }
}

asio::awaitable<void> register_item(Context& c) {
  if (!c.bus || c.bus->connection->unique_name().empty()) co_return;
  auto conn = c.bus->connection;
  std::string name = conn->unique_name();
  auto registration = register_with_watcher(*conn, std::move(name));
  auto r = co_await std::move(registration);
  // The call suspended this coroutine, so the result is applied only if the context still holds
  // the connection it was made on.
  if (!c.bus || c.bus->connection != conn) co_return;
  c.bus->registered = static_cast<bool>(r);
  // Started only after a success, and refresh_tray calls this function again only while registered
  // is false, so a connection gets one such task. After a failure the retries on the tick take its
  // place.
  if (r) asio::co_spawn(conn->executor(), watch_watcher_owner(conn), asio::detached);
  write_tray_status(c.opt.runtime_dir, r ? TrayStatus::shown : TrayStatus::no_host);
}

// Both objects are served before the item registers, because a panel may read them as soon as it
// hears of the item. c.bus is assigned only when both are in place; an earlier return drops the
// connection, and a later due tick starts afresh.
asio::awaitable<void> set_up_bus(Context& c) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address) co_return;
  auto executor = co_await asio::this_coro::executor;
  auto opened = dbus::Connection::open_address(executor, address);
  if (!opened) co_return;
  std::shared_ptr<dbus::Connection> conn = opened.value();
  // D-Bus strings must be valid UTF-8, which a path need not be. Without written icons the theme
  // path is empty.
  std::string theme = c.icons_dir ? base::utf8_lossy(c.icons_dir->native()) : std::string();
  auto item_serving = conn->serve(kItemPath, item_object(conn, c.item_state, theme, c.actions.first));
  auto item = co_await std::move(item_serving);
  if (!item) co_return;
  auto menu_serving = conn->serve(kMenuPath, menu_object(conn, c.menu_state, c.actions.first));
  auto menu = co_await std::move(menu_serving);
  if (!menu) co_return;
  c.bus = Bus{conn, false};
  co_await register_item(c);
  c.dirty = true;
}

asio::awaitable<void> connect_daemon(Context& c) {
  std::string socket = c.opt.runtime_dir + "/korvane/core.sock";
  auto connecting = LocalIpcClient::connect(std::move(socket), c.opt.client);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return;
  LocalIpcClient client = std::move(connected).value();
  // Subscribing locally before the daemon is asked to send events means that those arriving during
  // the requests below wait in this receiver. A return before the end drops both the receiver and
  // the client, leaving the context unchanged.
  auto events = client.subscribe();
  auto start_request = client.request(local_ipc::operation::subscribe_events, {});
  auto start = co_await std::move(start_request);
  if (!start) co_return;
  auto hello_request = client.request(local_ipc::operation::hello, {});
  (void)co_await std::move(hello_request);
  const model::TrayCommand queries[] = {korvane::core::cmd::GetSpeaker{},    korvane::core::cmd::GetWebcam{},
                                        korvane::core::cmd::GetMicrophone{}, korvane::core::cmd::GetMirror{},
                                        korvane::core::cmd::GetHotspot{},    korvane::core::cmd::ListTransfers{}};
  // The replies are discarded, including errors: daemon data enters the tray's state through the
  // event stream, in fold_daemon_event.
  for (const auto& q : queries) {
    auto oc = model::outgoing(q);
    auto request = client.request(oc.operation, model::encode_tray_command(oc.command));
    (void)co_await std::move(request);
  }
  c.client = std::move(client);
  c.events.emplace(std::move(events));
  c.dirty = true;
}

asio::awaitable<void> refresh_tray(Context& c) {
  auto now = Clock::now();
  // Whole seconds are compared: with a retry of 5 s, 4.9 s counts as 4 and is not due. The value
  // is fixed before anything is tried, so a daemon attempt that sets last_attempt does not keep
  // the bus from being tried in the same tick.
  bool due = !c.last_attempt || std::chrono::floor<std::chrono::seconds>(now - *c.last_attempt) >= c.opt.retry;
  if (due && !c.client) {
    c.last_attempt = now;
    co_await connect_daemon(c);
  }
  // Read on each tick, so a change of the saved setting takes effect without a restart. Hiding
  // drops the bus but leaves the daemon link and the state running, and the menu stays current for
  // when the icon returns.
  bool hidden = read_tray_hidden();
  if (!c.bus) {
    if (!hidden && due) {
      c.last_attempt = now;
      co_await set_up_bus(c);
    }
  } else if (hidden) {
    c.bus.reset();
    write_tray_status(c.opt.runtime_dir, TrayStatus::hidden);
  } else if (!c.bus->registered && due) {
    c.last_attempt = now;
    co_await register_item(c);
  }

  uint64_t wall = wall_ms();
  if (model::drop_expired_offers(c.state, wall)) c.dirty = true;
  if (!c.dirty) co_return;
  // There is no suspension from here to the end, so no change can slip in between clearing the
  // flag and building the menu.
  c.dirty = false;
  auto menu = model::build_menu(c.state, wall);
  bool changed;
  uint32_t revision;
  {
    // The served menu object shares this state. The lock covers just the installation, and the
    // revision is copied out so that the signal below is sent without holding it.
    std::lock_guard lock(c.menu_state->mu);
    changed = install_layout(c.menu_state->state, menu.items);
    revision = c.menu_state->state.revision;
  }
  // Without a bus the layout and the item snapshot are still stored, with no signal, and are what
  // the next connection serves. In LayoutUpdated the parent 0 is the root, so panels fetch the
  // whole menu again.
  dbus::Connection* conn = c.bus ? c.bus->connection.get() : nullptr;
  if (conn && changed)
    conn->emit(kMenuPath, kMenuInterface, "LayoutUpdated", dbus::values(dbus::Value::u32(revision), dbus::Value::i32(0)));
  update_item(*c.item_state, ItemSnapshot{menu.tooltip, menu.offer_pending}, conn);
}

void fold_daemon_event(Context& c, base::Result<local_ipc::LocalIpcEvent, async::broadcast::RecvError> item) {
  if (!item) {
    // An error other than Closed leaves the link and the state as they are. Closed clears
    // everything learned from the daemon, the chosen device included, and refresh_tray reconnects
    // when a retry is due.
    if (item.error().kind != async::broadcast::RecvErrorKind::Closed) return;
    c.client.reset();
    c.events.reset();
    c.state = model::TrayState{};
    c.dirty = true;
    return;
  }
  const auto& e = item.value();
  std::string_view payload(reinterpret_cast<const char*>(e.payload.data()), e.payload.size());
  if (model::fold_event_frame(c.state, e.kind, payload)) c.dirty = true;
}

asio::awaitable<void> offer_chosen_file(Context& c, const std::string& path, const DeviceId& device) {
  // The daemon takes the path as text; a path that text cannot carry would name another file.
  if (!base::utf8_valid(path)) {
    c.print("send a file: the file's name cannot be sent");
    co_return;
  }
  struct stat st {};
  // A file that cannot be examined is recorded with size 0 and still offered; the daemon's answer
  // decides.
  uint64_t size = ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  fs::path p(path);
  std::string name = p.filename().string();
  // A path ending in "/.." has ".." as its last component, which is no file name, so the record
  // gets an empty one.
  if (name == "..") name.clear();
  // Recorded before the command goes out, so the entry is in place when the loop folds the next
  // daemon event.
  model::record_pending_send(c.state, model::PendingSend{name, size});
  korvane::core::cmd::OfferFile offer;
  offer.source_path = path;
  offer.recipients = {device};
  auto command = model::outgoing(std::move(offer));
  co_await send_tray_command(c, command);
}

asio::awaitable<void> handle_action(Context& c, TrayAction action) {
  c.print("tray: " + std::string(model::action_description(action)));
  if (auto* f = std::get_if<model::act::Focus>(&action)) c.state.chosen_device = f->device;
  auto step = model::action_to_commands(action);
  if (auto* s = std::get_if<model::step::Commands>(&step)) {
    for (const auto& command : s->commands) co_await send_tray_command(c, command);
  } else if (auto* s = std::get_if<model::step::OpenApp>(&step)) {
    open_app(s->page);
  } else if (std::holds_alternative<model::step::Hide>(step)) {
    // The setting is saved before the bus is dropped. refresh_tray reads it on the next tick and
    // would otherwise bring the icon back.
    save_tray_hidden(c.opt.print);
    c.bus.reset();
    write_tray_status(c.opt.runtime_dir, TrayStatus::hidden);
  } else if (auto* s = std::get_if<model::step::SendFile>(&step)) {
    if (c.bus) {
      auto conn = c.bus->connection;
      // Spawned rather than awaited: the dialog can stay open for minutes, and awaiting it would
      // stop events, clicks and ticks. The task's own reference keeps the connection alive even if
      // the icon is hidden meanwhile.
      asio::co_spawn(conn->executor(), send_a_file(conn, s->device, c.files.first, c.actions.first, c.opt.print),
                     asio::detached);
    }
  } else if (auto* s = std::get_if<model::step::SaveOffer>(&step)) {
    auto folder = downloads_dir();
    // Without a downloads folder the offer is not accepted here; the app's files page opens so
    // that it can be dealt with there.
    if (!folder) {
      open_app(model::TrayPage::files);
    } else {
      korvane::core::cmd::AcceptFileOffer accept;
      accept.transfer_id = s->transfer;
      accept.destination_directory = folder->string();
      auto command = model::outgoing(std::move(accept));
      co_await send_tray_command(c, command);
    }
  }
  c.dirty = true;
}

}  // namespace

// Loops without an exit, handling one item to its end before taking the next, so the functions
// called here see the context change only through their own awaits.
asio::awaitable<void> run_tray(TrayOptions options) {
  Context c(std::move(options));
  c.icons_dir = write_icons(c.opt.runtime_dir);
  auto next_tick = Clock::now();
  for (;;) {
    // 0: events, 1: actions, 2: chosen files, 3: the tick.
    std::variant<std::monostate, base::Result<local_ipc::LocalIpcEvent, async::broadcast::RecvError>,
                 std::optional<TrayAction>, std::optional<FileChoice>, bool>
        got;
    // Built again each round from the same next_tick, so a busy stream of events or clicks does
    // not push the tick back.
    async::Deadline tick{next_tick};
    // The events take part only while a daemon link exists, which shifts the index of each source
    // by one between the two selects. Both are mapped onto the same positions in got, and the
    // handling below need not know which one ran.
    if (c.events) {
      auto r = co_await async::select_fair(*c.events, c.actions.second, c.files.second, tick);
      switch (r.index()) {
        case 0: got.emplace<1>(std::move(std::get<0>(r))); break;
        case 1: got.emplace<2>(std::move(std::get<1>(r))); break;
        case 2: got.emplace<3>(std::move(std::get<2>(r))); break;
        default: got.emplace<4>(true); break;
      }
    } else {
      auto r = co_await async::select_fair(c.actions.second, c.files.second, tick);
      switch (r.index()) {
        case 0: got.emplace<2>(std::move(std::get<0>(r))); break;
        case 1: got.emplace<3>(std::move(std::get<1>(r))); break;
        default: got.emplace<4>(true); break;
      }
    }
    if (auto* e = std::get_if<1>(&got)) {
      fold_daemon_event(c, std::move(*e));
    } else if (auto* a = std::get_if<2>(&got)) {
      if (*a) {
        auto handling = handle_action(c, std::move(**a));
        co_await std::move(handling);
      }
    } else if (auto* f = std::get_if<3>(&got)) {
      if (*f) {
        auto offering = offer_chosen_file(c, (*f)->first, (*f)->second);
        co_await std::move(offering);
      }
    } else {
      co_await refresh_tray(c);
      // A late tick is not caught up: the next one is a period after this one.
      next_tick = Clock::now() + c.opt.tick;
    }
  }
}

// The thread is detached, and exceptions are swallowed at both levels: inside, because one leaving
// a thread function would terminate the process; outside, so that a thread that cannot be started
// leaves the caller running without a tray.
void start_tray_thread(std::string runtime_dir, Printer print) {
  try {
    std::thread([runtime_dir = std::move(runtime_dir), print = std::move(print)]() mutable {
      pthread_setname_np(pthread_self(), "tray");
      try {
        // This thread alone runs the context, so the tray's coroutines interleave at their awaits
        // but never run at the same moment.
        asio::io_context io(1);
        TrayOptions options;
        options.runtime_dir = std::move(runtime_dir);
        options.print = std::move(print);
        asio::co_spawn(io, run_tray(std::move(options)), asio::detached);
        io.run();
      } catch (...) {
      }
    }).detach();
  } catch (...) {
  }
}

}  // namespace korvane::session_agent::tray
