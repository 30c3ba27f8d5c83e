#include <korvane/session_agent/tray/item.hpp>

#include "object_frame.hpp"

namespace korvane::session_agent::tray {

using dbus::Value;

namespace {

Value no_pixmaps() { return Value::array("(iiay)", {}); }

}  // namespace

std::string tray_icon_name(ItemState& state) { return state.snapshot().waiting ? kWaitingIconName : kIconName; }

Value tooltip_value(ItemState& state) {
  auto s = state.snapshot();
  return Value::structure(
      dbus::values(Value::string(""), no_pixmaps(), Value::string(std::move(s.tooltip)), Value::string("")));
}

std::string_view item_introspection() {
  static const std::string text = detail::introspection_text(R"xml( <interface name="org.kde.StatusNotifierItem">
  <!--
   A primary click where the desktop does not open the menu for it, as
   KDE does: opens the application.
  -->
  <method name="Activate">
   <arg name="_x" type="i" direction="in"/>
   <arg name="_y" type="i" direction="in"/>
  </method>
  <method name="SecondaryActivate">
   <arg name="_x" type="i" direction="in"/>
   <arg name="_y" type="i" direction="in"/>
  </method>
  <!--
   The desktop shows the menu itself, from [`MENU_PATH`].
  -->
  <method name="ContextMenu">
   <arg name="_x" type="i" direction="in"/>
   <arg name="_y" type="i" direction="in"/>
  </method>
  <method name="Scroll">
   <arg name="_delta" type="i" direction="in"/>
   <arg name="_orientation" type="s" direction="in"/>
  </method>
  <signal name="NewIcon">
  </signal>
  <signal name="NewToolTip">
  </signal>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="Category" type="s" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="IconThemePath" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="WindowId" type="i" access="read"/>
 </interface>
)xml");
  return text;
}

dbus::Connection::Handler item_object(std::weak_ptr<dbus::Connection> connection, std::shared_ptr<ItemState> state,
                                      std::string icon_theme_path, ActionSender actions) {
  auto table = std::make_shared<detail::ObjectTable>();
  table->interface = kItemInterface;
  table->introspection = item_introspection();
  table->property_names = {"AttentionIconName", "AttentionIconPixmap", "AttentionMovieName", "Category",
                          "IconName",          "IconPixmap",          "IconThemePath",      "Id",
                          "ItemIsMenu",        "Menu",                "OverlayIconName",    "OverlayIconPixmap",
                          "Status",            "Title",               "ToolTip",            "WindowId"};
  table->property = [state, path = std::move(icon_theme_path)](std::string_view name) -> Value {
    if (name == "Category") return Value::string("ApplicationStatus");
    if (name == "IconName") return Value::string(tray_icon_name(*state));
    if (name == "IconThemePath") return Value::string(path);
    if (name == "Id") return Value::string("korvane");
    if (name == "ItemIsMenu") return Value::boolean(false);
    if (name == "Menu") return Value::object_path(kMenuPath);
    if (name == "Status") return Value::string("Active");
    if (name == "Title") return Value::string("KorVane");
    if (name == "ToolTip") return tooltip_value(*state);
    if (name == "WindowId") return Value::i32(0);
    if (name.ends_with("Pixmap")) return no_pixmaps();
    return Value::string("");
  };
  auto activate = [actions](const dbus::IncomingCall&) mutable -> detail::MethodResult {
    (void)actions.try_send(korvane::tray::act::Open{korvane::tray::TrayPage::home});
    return dbus::Values{};
  };
  auto nothing = [](const dbus::IncomingCall&) -> detail::MethodResult { return dbus::Values{}; };
  table->methods["Activate"] = {"ii", activate};
  table->methods["SecondaryActivate"] = {"ii", activate};
  table->methods["ContextMenu"] = {"ii", nothing};
  table->methods["Scroll"] = {"is", nothing};
  return detail::serve_frame(std::move(connection), std::move(table));
}

void update_item(ItemState& state, ItemSnapshot next, dbus::Connection* connection) {
  ItemSnapshot before;
  {
    std::lock_guard lock(state.mu);
    before = std::exchange(state.value, next);
  }
  if (!connection) return;
  if (before.waiting != next.waiting) connection->emit(kItemPath, kItemInterface, "NewIcon");
  if (before.tooltip != next.tooltip) connection->emit(kItemPath, kItemInterface, "NewToolTip");
}

asio::awaitable<dbus::Result<void>> register_with_watcher(dbus::Connection& connection, std::string service) {
  dbus::MethodCall call{kWatcherName, kWatcherPath, kWatcherInterface, "RegisterStatusNotifierItem",
                        dbus::values(Value::string(std::move(service)))};
  auto pending = connection.call(std::move(call));
  auto r = co_await std::move(pending);
  if (!r) co_return base::unexpected(r.error());
  co_return dbus::Result<void>{};
}

}  // namespace korvane::session_agent::tray
