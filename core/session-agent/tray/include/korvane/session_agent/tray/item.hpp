// The tray icon as the panel sees it: an org.kde.StatusNotifierItem at "/StatusNotifierItem"
// whose icon and tooltip come from a small shared state that the tray loop replaces on every
// rebuild, and the registration of the item with the StatusNotifierWatcher.
#pragma once

#include <korvane/session_agent/tray/dbusmenu.hpp>

#include <dbus/connection.hpp>

#include <memory>
#include <mutex>
#include <string>

namespace korvane::session_agent::tray {

inline constexpr const char* kItemPath = "/StatusNotifierItem";
inline constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
inline constexpr const char* kIconName = "korvane-tray-symbolic";
inline constexpr const char* kWaitingIconName = "korvane-tray-waiting-symbolic";
inline constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
inline constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
inline constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";

struct ItemSnapshot {
  std::string tooltip;
  bool waiting = false;
  friend bool operator==(const ItemSnapshot&, const ItemSnapshot&) = default;
};

// The icon's tooltip and waiting flag with their one lock; the tray loop is the only writer.
struct ItemState {
  std::mutex mu;
  ItemSnapshot value;
  ItemSnapshot snapshot() {
    std::lock_guard lock(mu);
    return value;
  }
};

std::string tray_icon_name(ItemState& state);
// The ToolTip property: (icon name "", no pixmaps, title = tooltip, description "").
dbus::Value tooltip_value(ItemState& state);

// The introspection text of the item.
std::string_view item_introspection();

// The item's call handler, for Connection::serve at kItemPath. `icon_theme_path` is the icons
// folder as text (U+FFFD in place of bytes that are not UTF-8), empty without one.
dbus::Connection::Handler item_object(std::weak_ptr<dbus::Connection> connection, std::shared_ptr<ItemState> state,
                                      std::string icon_theme_path, ActionSender actions);

// Replaces the item state and announces what changed: NewIcon when the waiting flag changed,
// then NewToolTip when the tooltip changed. No connection: only the state is replaced.
void update_item(ItemState& state, ItemSnapshot next, dbus::Connection* connection);

// Registers the item, named by the connection's unique name, with the watcher.
asio::awaitable<dbus::Result<void>> register_with_watcher(dbus::Connection& connection, std::string service);

}  // namespace korvane::session_agent::tray
