// The tray menu on the session bus: the layout tree of com.canonical.dbusmenu built from the
// tray model's menu items, with ids that stay the same across rebuilds while an item is
// unchanged, and the menu object served at "/MenuBar" that answers the host's queries and turns
// clicks into tray actions.
#pragma once

#include <korvane/tray_model/menu.hpp>

#include <dbus/connection.hpp>

#include <async/mpsc.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace korvane::session_agent::tray {

using korvane::tray::TrayAction;
using korvane::tray::TrayMenuItem;
using ActionSender = async::mpsc::Sender<TrayAction>;

inline constexpr const char* kMenuPath = "/MenuBar";
inline constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

// A property value: a string ("s"), a flag ("b") or a number ("i").
using PropertyValue = std::variant<std::string, bool, int32_t>;

struct Entry {
  int32_t id = 0;
  std::vector<std::pair<std::string, PropertyValue>> properties;
  std::vector<Entry> children;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// The served layout, its id-to-action map, the ids of the items by key and the revision.
struct MenuState {
  std::optional<Entry> root;
  std::map<int32_t, TrayAction> actions;
  std::map<std::string, int32_t> item_ids;
  uint32_t revision = 0;
  int32_t last_id = 0;
};

// The menu state with its one lock, shared by the tray loop (the only writer) and the object.
struct SharedMenuState {
  std::mutex mu;
  MenuState state;
};

// Installs the layout of `items`; true when it differs from the installed one (the revision then
// advanced). The caller holds the lock.
bool install_layout(MenuState& state, const std::vector<TrayMenuItem>& items);

// The label with every underscore doubled.
std::string escape_label(std::string_view label);

// The first entry with `id` in a depth-first pre-order walk from `node`.
const Entry* find_entry(const Entry& node, int32_t id);

// The entry's properties as a{sv}: all of them for an empty list, else those named.
dbus::Value filter_properties(const Entry& entry, const std::vector<std::string>& names);

// The (ia{sv}av) layout node of the entry with its children to `depth` levels (negative: all).
dbus::Value layout_node(const Entry& entry, int32_t depth, const std::vector<std::string>& names);

// The introspection text of the menu object.
std::string_view menu_introspection();

// The menu object's call handler, for Connection::serve at kMenuPath.
dbus::Connection::Handler menu_object(std::weak_ptr<dbus::Connection> connection,
                                      std::shared_ptr<SharedMenuState> state, ActionSender actions);

}  // namespace korvane::session_agent::tray
