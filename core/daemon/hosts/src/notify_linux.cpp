#include <korvane/daemon/notify_linux.hpp>

#include <async/async.hpp>
#include <async/blocking.hpp>
#include <async/next_event.hpp>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

extern char** environ;

namespace korvane::daemon::notify_linux {

using dbus::Value;

void PendingNotifications::erase_if_locked(const std::function<bool(uint32_t, const Entry&)>& drop) {
  std::erase_if(order_, [&](uint32_t id) {
    auto it = ids_.find(id);
    if (it == ids_.end() || !drop(id, it->second)) return false;
    ids_.erase(it);
    return true;
  });
}

void PendingNotifications::add(uint32_t id, const std::string& server) {
  std::lock_guard lock(mu_);
  erase_if_locked([&](uint32_t, const Entry& e) { return e.server != server; });
  if (ids_.count(id)) return;
  ids_.emplace(id, Entry{server, std::nullopt});
  order_.push_back(id);
  while (order_.size() > kPendingLimit) {
    ids_.erase(order_.front());
    order_.pop_front();
  }
}

void PendingNotifications::set_token(uint32_t id, std::string_view server, std::string token) {
  std::lock_guard lock(mu_);
  auto it = ids_.find(id);
  if (it != ids_.end() && it->second.server == server) it->second.token = std::move(token);
}

std::optional<std::optional<std::string>> PendingNotifications::take(uint32_t id, std::string_view server) {
  std::lock_guard lock(mu_);
  auto it = ids_.find(id);
  if (it == ids_.end() || it->second.server != server) return std::nullopt;
  auto token = std::move(it->second.token);
  erase_if_locked([id](uint32_t other, const Entry&) { return other == id; });
  return token;
}

void PendingNotifications::forget(std::string_view server) {
  std::lock_guard lock(mu_);
  erase_if_locked([&](uint32_t, const Entry& e) { return e.server == server; });
}

size_t PendingNotifications::size() const {
  std::lock_guard lock(mu_);
  return ids_.size();
}

size_t PendingNotifications::tokens() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [id, entry] : ids_) n += entry.token.has_value();
  return n;
}

std::optional<std::string> session_bus_address() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return std::string(a);
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r == '/') return "unix:path=" + std::string(r) + "/bus";
  return std::nullopt;
}

std::string escape_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

bool start_desktop_ui(const std::optional<std::string>& activation_token) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    if (activation_token && std::strncmp(*e, "XDG_ACTIVATION_TOKEN=", 21) == 0) continue;
    env.emplace_back(*e);
  }
  if (activation_token) env.push_back("XDG_ACTIVATION_TOKEN=" + *activation_token);
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  char name[] = "korvane";
  char* argv[] = {name, nullptr};
  pid_t pid = -1;
  if (posix_spawnp(&pid, "korvane", nullptr, nullptr, argv, envp.data()) != 0) return false;
  // The daemon does not wait for the UI; a thread of its own collects its exit status.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

namespace {

// Waits for our notifications' activation tokens and actions until the bus ends the stream. Only
// the server that gave an id speaks for it: the match on the service's name lets through whoever
// owns the name when the signal is sent, such as a restarted server whose ids are new.
asio::awaitable<void> signal_task(dbus::SignalStream stream, std::shared_ptr<PendingNotifications> pending) {
  for (;;) {
    auto signal = co_await stream.next();
    if (!signal) co_return;
    if (signal->args.size() != 2) continue;
    auto id = signal->args[0].as_u32();
    const std::string* text = signal->args[1].as_string();
    if (!id || !text) continue;
    if (signal->member == "ActivationToken") {
      pending->set_token(*id, signal->sender, *text);
    } else if (signal->member == "ActionInvoked") {
      if (auto token = pending->take(*id, signal->sender)) start_desktop_ui(*token);
    }
  }
}

// Forgets the ids of a server once it no longer owns the service's name: it has left the bus or
// another server took the name over. A server that answered Notify owned the name then, so it
// cannot leave the bus without this change being announced first.
asio::awaitable<void> owner_task(dbus::SignalStream stream, std::shared_ptr<PendingNotifications> pending) {
  for (;;) {
    auto signal = co_await stream.next();
    if (!signal) co_return;
    if (signal->args.size() != 3) continue;
    const std::string* name = signal->args[0].as_string();
    const std::string* old_owner = signal->args[1].as_string();
    const std::string* new_owner = signal->args[2].as_string();
    if (!name || !old_owner || !new_owner || *name != kService) continue;
    if (!old_owner->empty() && *old_owner != *new_owner) pending->forget(*old_owner);
  }
}

asio::awaitable<void> start_signal_task(NotificationClient& client) {
  // The owner watch is in place before the first Notify, so no change of owner after a reply
  // goes unseen. Without it the ids stay until the next reply of another server or until they
  // are pushed out; they are never acted on for another server either way.
  std::string owners = std::string("type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                                   "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='") +
                       kService + "'";
  if (auto watch = co_await client.connection->subscribe(std::move(owners))) {
    async::spawn(client.executor, owner_task(std::move(*watch), client.pending));
  }
  std::string rule = std::string("type='signal',sender='") + kService + "',path='" + kPath + "',interface='" +
                     kInterface + "'";
  auto stream = co_await client.connection->subscribe(std::move(rule));
  if (!stream) co_return;
  auto task = signal_task(std::move(*stream), client.pending);
  async::spawn(client.executor, std::move(task));
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

asio::awaitable<dbus::Result<uint32_t>> notify_call(NotificationClient& client,
                                                    const notify::DesktopNotification& n) {
  if (!client.connection) co_return base::unexpected(dbus::Error{dbus::kErrorDisconnected, "no session bus"});
  auto& conn = *client.connection;
  if (client.actions == Capability::undecided) {
    dbus::MethodCall caps{kService, kPath, kInterface, "GetCapabilities", {}};
    auto reply = co_await conn.call(std::move(caps));
    client.actions = Capability::absent;
    if (reply && reply->size() == 1 && reply->front().elements()) {
      client.markup = Capability::absent;
      for (const auto& c : *reply->front().elements()) {
        const std::string* s = c.as_string();
        if (!s) continue;
        if (*s == "actions") client.actions = Capability::present;
        if (*s == "body-markup") client.markup = Capability::present;
      }
    }
    if (client.actions == Capability::present) co_await start_signal_task(client);
  }
  dbus::Values actions;
  if (client.actions == Capability::present) {
    actions.push_back(Value::string("default"));
    actions.push_back(Value::string("Open KorVane"));
    if (n.action) {
      actions.push_back(Value::string("open"));
      actions.push_back(Value::string(*n.action));
    }
  }
  std::vector<std::pair<Value, Value>> hints;
  hints.emplace_back(Value::string("desktop-entry"), Value::variant(Value::string("app.korvane.client")));
  std::string picture = client.picture_folder + "/" + std::string(n.kind) + ".svg";
  if (is_regular_file(picture)) {
    hints.emplace_back(Value::string("image-path"), Value::variant(Value::string(picture)));
  }
  // The peer's label is in the body: a service that renders markup must not see it as markup.
  std::string body = client.markup == Capability::absent ? n.body : escape_markup(n.body);
  dbus::MethodCall call{kService, kPath, kInterface, "Notify",
                        dbus::values(Value::string("KorVane"), Value::u32(0), Value::string("app.korvane.client"),
                                     Value::string(n.summary), Value::string(std::move(body)),
                                     Value::array("s", std::move(actions)), Value::dict("s", "v", std::move(hints)),
                                     Value::i32(-1))};
  // The server that answered gave the id; only its signals speak for it.
  auto reply = co_await conn.call_with_sender(std::move(call));
  if (!reply) co_return base::unexpected(reply.error());
  if (reply->args.size() != 1 || !reply->args.front().as_u32()) {
    co_return base::unexpected(dbus::Error{dbus::kErrorInvalidArgs, "Notify answered no id"});
  }
  uint32_t id = *reply->args.front().as_u32();
  client.pending->add(id, reply->sender);
  co_return id;
}

asio::awaitable<bool> send_notification(NotificationClient& client, notify::DesktopNotification notification) {
  if (!client.connection) {
    auto address = client.address.empty() ? session_bus_address() : std::optional<std::string>(client.address);
    if (address) {
      // Opening waits for the bus's greeting, up to the connection's limit; that wait holds a
      // thread of the pool for blocking work, never the runtime's.
      auto open = [ex = client.executor, address = *address] { return dbus::Connection::open_address(ex, address); };
      auto conn = co_await async::run_blocking(client.blocking, std::move(open));
      if (conn) client.connection = std::move(*conn);
    }
    client.actions = Capability::undecided;
    client.markup = Capability::undecided;
  }
  auto r = co_await notify_call(client, notification);
  if (!r) {
    client.connection.reset();
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> run_notifications(async::broadcast::Receiver<core::CoreEvent> events, async::CancelToken token,
                                        NotificationClient client) {
  notify::NotifyState state;
  while (auto event = co_await async::next_event(token, events)) {
    // Events arriving meanwhile wait in the subscription.
    for (auto& notification : notify::notify_event(state, *event))
      (void)co_await send_notification(client, std::move(notification));
  }
}

}  // namespace korvane::daemon::notify_linux
