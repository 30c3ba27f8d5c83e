/*
 * Answers D-Bus method calls on one object from a constant table of its properties and methods.
 * The handler made by serve_frame passes each call to dispatch, which picks introspection,
 * properties or the object's own methods by interface name. Each branch returns either reply
 * values or a D-Bus error, and the handler alone turns that into a message. A call's signature is
 * compared before its arguments are read, so the code that unpacks them needs no checks of its
 * own.
 */
#include "object_frame.hpp"

#include <algorithm>

namespace korvane::session_agent::tray::detail {

std::string introspection_text(std::string_view own_interfaces) {
  static constexpr std::string_view kHeader = R"xml(<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
)xml";
  static constexpr std::string_view kStandard = R"xml( <interface name="org.freedesktop.DBus.Peer">
  <method name="Ping"/>
  <method name="GetMachineId">
   <arg type="s" name="machine_uuid" direction="out"/>
  </method>
 </interface>
 <interface name="org.freedesktop.DBus.Introspectable">
  <method name="Introspect">
   <arg name="data" type="s" direction="out"/>
  </method>
 </interface>
 <interface name="org.freedesktop.DBus.Properties">
  <method name="Get">
   <arg name="interface_name" type="s" direction="in"/>
   <arg name="property_name" type="s" direction="in"/>
   <arg name="value" type="v" direction="out"/>
  </method>
  <method name="GetAll">
   <arg name="interface_name" type="s" direction="in"/>
   <arg name="props" type="a{sv}" direction="out"/>
  </method>
  <method name="Set">
   <arg name="interface_name" type="s" direction="in"/>
   <arg name="property_name" type="s" direction="in"/>
   <arg name="value" type="v" direction="in"/>
  </method>
  <signal name="PropertiesChanged">
   <arg type="s" name="interface_name"/>
   <arg type="a{sv}" name="changed_properties"/>
   <arg type="as" name="invalidated_properties"/>
  </signal>
 </interface>
)xml";
  std::string text;
  // The 8 is the length of the closing "</node>\n", seven characters and a newline, so the appends
  // fit without another allocation. The node is closed here, so own_interfaces must hold complete
  // interface elements and no closing node tag.
  text.reserve(kHeader.size() + kStandard.size() + own_interfaces.size() + 8);
  text.append(kHeader).append(kStandard).append(own_interfaces).append("</node>\n");
  return text;
}

namespace {

MethodResult unknown_property(std::string_view name) {
  return base::unexpected(dbus::Error{dbus::kErrorUnknownProperty, "unknown property " + std::string(name)});
}

MethodResult bad_arguments() { return base::unexpected(dbus::Error{dbus::kErrorInvalidArgs, "invalid arguments"}); }

MethodResult properties_call(const ObjectTable& table, const dbus::IncomingCall& call) {
  auto known = [&](const std::string& name) {
    return std::find(table.property_names.begin(), table.property_names.end(), name) != table.property_names.end();
  };
  if (call.member == "Get") {
    if (call.signature != "ss") return bad_arguments();
    const std::string& iface = *call.args[0].as_string();
    const std::string& name = *call.args[1].as_string();
    // An empty interface name stands for the object's own interface. A foreign interface gives the
    // same error as an unknown name, and table.property is reached only with a listed name.
    if ((!iface.empty() && iface != table.interface) || !known(name)) return unknown_property(name);
    return dbus::values(dbus::Value::variant(table.property(name)));
  }
  if (call.member == "GetAll") {
    if (call.signature != "s") return bad_arguments();
    const std::string& iface = *call.args[0].as_string();
    std::vector<std::pair<dbus::Value, dbus::Value>> entries;
    // Unlike Get, a foreign interface is no error here: the reply is an empty dictionary.
    if (iface.empty() || iface == table.interface)
      for (const auto& name : table.property_names)
        entries.emplace_back(dbus::Value::string(name), dbus::Value::variant(table.property(name)));
    return dbus::values(dbus::Value::dict("s", "v", std::move(entries)));
  }
  if (call.member == "Set") {
    if (call.signature != "ssv") return bad_arguments();
    // The name is not looked up, so setting a property that Get can read is also answered with
    // "unknown property".
    return unknown_property(*call.args[1].as_string());
  }
  return base::unexpected(dbus::Error{dbus::kErrorUnknownMethod, "unknown method " + call.member});
}

MethodResult dispatch(const ObjectTable& table, const dbus::IncomingCall& call) {
  if (call.interface == dbus::kIntrospectableInterface) {
    if (call.member != "Introspect") return base::unexpected(dbus::Error{dbus::kErrorUnknownMethod, "unknown method " + call.member});
    if (!call.signature.empty()) return bad_arguments();
    return dbus::values(dbus::Value::string(std::string(table.introspection)));
  }
  if (call.interface == dbus::kPropertiesInterface) return properties_call(table, call);
  // D-Bus lets a caller leave the interface out. Such a call is looked up among the object's own
  // methods, so "Introspect" without its interface is not answered by the branch above.
  if (!call.interface.empty() && call.interface != table.interface)
    return base::unexpected(dbus::Error{dbus::kErrorUnknownInterface, "unknown interface " + call.interface});
  auto it = table.methods.find(call.member);
  if (it == table.methods.end())
    return base::unexpected(dbus::Error{dbus::kErrorUnknownMethod, "unknown method " + call.member});
  // Method bodies rely on this: once the signature matches, they can read their arguments by
  // position and type.
  if (call.signature != it->second.signature) return bad_arguments();
  return it->second.body(call);
}

}  // namespace

// The handler holds the connection weakly and so does not keep it alive, while it shares ownership
// of the table. The coroutine reads both from the lambda's captures, so the handler must outlive a
// call in progress.
dbus::Connection::Handler serve_frame(std::weak_ptr<dbus::Connection> connection, std::shared_ptr<const ObjectTable> table) {
  return [connection = std::move(connection), table = std::move(table)](dbus::IncomingCall call) -> asio::awaitable<void> {
    // The body runs to its end whether or not a reply is sent.
    MethodResult result = dispatch(*table, call);
    auto c = connection.lock();
    if (!c) co_return;
    if (result)
      c->reply(call, std::move(result.value()));
    else
      c->reply_error(call, result.error().name, result.error().message);
    co_return;
  };
}

}  // namespace korvane::session_agent::tray::detail
