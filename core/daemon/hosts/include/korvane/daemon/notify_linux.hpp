// The daemon's client of the desktop notification service on the session bus: shows each
// notification with Notify, learns the service's capabilities once per connection and, when the
// service offers actions, starts the desktop UI ("korvane") when one of our notifications is
// activated. The daemon's notification task feeds it the core's events.
#pragma once

#include <korvane/daemon/notify.hpp>

#include <dbus/connection.hpp>

#include <async/broadcast.hpp>
#include <async/cancel.hpp>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::daemon::notify_linux {

inline constexpr const char* kService = "org.freedesktop.Notifications";
inline constexpr const char* kPath = "/org/freedesktop/Notifications";
inline constexpr const char* kInterface = "org.freedesktop.Notifications";
inline constexpr const char* kPictureFolder = "/usr/share/korvane/notify";

// The ids the service gave our notifications, newest last, each with the unique bus name of the
// server that gave it and the last activation token that server sent for it. A server numbers
// its notifications itself, and one that restarts numbers from 1 again, so an id means ours only
// in a signal from the server that gave it. Only the newest kPendingLimit are kept; an id leaves
// with its token when it is handled or pushed out, and all of a server's ids leave once it has
// gone or been replaced.
class PendingNotifications {
 public:
  static constexpr size_t kPendingLimit = 256;
  // The server answered Notify for the service's name, so it owns the name now: the ids of any
  // other server are forgotten.
  void add(uint32_t id, const std::string& server);
  // Stores the token only for an id pending from that server.
  void set_token(uint32_t id, std::string_view server, std::string token);
  // Takes out an id pending from that server; its token, or an empty optional inside when it had
  // none. None when the id was not pending from that server.
  std::optional<std::optional<std::string>> take(uint32_t id, std::string_view server);
  // The server has left the bus or given up the service's name.
  void forget(std::string_view server);
  size_t size() const;
  size_t tokens() const;

 private:
  struct Entry {
    std::string server;
    std::optional<std::string> token;
  };
  void erase_if_locked(const std::function<bool(uint32_t, const Entry&)>& drop);
  mutable std::mutex mu_;
  std::deque<uint32_t> order_;
  std::map<uint32_t, Entry> ids_;
};

// Whether the service lists a capability: undecided until it was asked on this connection.
enum class Capability : uint8_t { absent = 0, present = 1, undecided = 2 };

struct NotificationClient {
  NotificationClient(asio::any_io_executor ex, asio::any_io_executor pool)
      : executor(std::move(ex)), blocking(std::move(pool)) {}
  asio::any_io_executor executor;  // where signal tasks and the session-bus connection run
  asio::any_io_executor blocking;  // the pool for blocking work, where a connection is opened
  std::shared_ptr<PendingNotifications> pending = std::make_shared<PendingNotifications>();
  std::shared_ptr<dbus::Connection> connection;
  Capability actions = Capability::undecided;
  // Whether the body is rendered as markup: escaped unless the service was asked and lacks it.
  Capability markup = Capability::undecided;
  // The session-bus address; the standard one of the user when empty.
  std::string address;
  // Where the notifications' pictures are looked for: the installed folder, or a test's own.
  std::string picture_folder = kPictureFolder;
};

// The D-Bus address of the user's session bus: DBUS_SESSION_BUS_ADDRESS, else the "bus" socket
// in XDG_RUNTIME_DIR.
std::optional<std::string> session_bus_address();

// "&", "<" and ">" as entities.
std::string escape_markup(std::string_view text);

// Shows one notification on the client's connection; fails at once without one.
asio::awaitable<dbus::Result<uint32_t>> notify_call(NotificationClient& client,
                                                    const notify::DesktopNotification& notification);

// Connects first when the client has none, on the client's pool for blocking work (the caller's
// thread stays free while the bus greets, or fails to within the connection's limit); drops the
// connection after a failure. True when the notification was shown.
asio::awaitable<bool> send_notification(NotificationClient& client, notify::DesktopNotification notification);

// Starts "korvane" (found through PATH) with the daemon's environment plus the activation token,
// and reaps it when it ends. False when it could not be started.
bool start_desktop_ui(const std::optional<std::string>& activation_token);

// The daemon's notification task: reads the core's events until the token is cancelled or the
// broadcast closes (a lag is skipped), turns each into its notifications and sends them in turn,
// each awaited before the next, through the client it owns. Failed sends are dropped silently.
asio::awaitable<void> run_notifications(async::broadcast::Receiver<core::CoreEvent> events, async::CancelToken token,
                                        NotificationClient client);

}  // namespace korvane::daemon::notify_linux
