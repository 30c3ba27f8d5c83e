// The frame shared by the tray's two served objects: introspection, the properties interface
// with read-only properties (Get, GetAll; every Set refused as an unknown property), and the
// object's own methods matched exactly by member name and body signature. A method's body
// returns its reply values or the text of an InvalidArgs error; calls marked as expecting no
// reply get nothing back either way.
#pragma once

#include <dbus/connection.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::session_agent::tray::detail {

using MethodResult = dbus::Result<dbus::Values>;

struct Method {
  std::string signature;  // of the body
  std::function<MethodResult(const dbus::IncomingCall&)> body;
};

struct ObjectTable {
  std::string interface;
  std::string_view introspection;
  std::vector<std::string> property_names;
  // The value of a property of `property_names`.
  std::function<dbus::Value(std::string_view name)> property;
  std::map<std::string, Method, std::less<>> methods;
};

inline MethodResult refuse(std::string message) {
  return base::unexpected(dbus::Error{dbus::kErrorInvalidArgs, std::move(message)});
}

// An object's introspection text: the document header, the standard Peer, Introspectable and
// Properties interfaces every served object answers, then the object's own interfaces.
std::string introspection_text(std::string_view own_interfaces);

dbus::Connection::Handler serve_frame(std::weak_ptr<dbus::Connection> connection, std::shared_ptr<const ObjectTable> table);

}  // namespace korvane::session_agent::tray::detail
