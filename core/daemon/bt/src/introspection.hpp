// Pieces shared by the introspection documents of the objects the daemon serves over D-Bus.
#pragma once

namespace korvane::daemon {

// The document's opening: its DOCTYPE, the node and org.freedesktop.DBus.Introspectable.
inline constexpr const char* kIntrospectionHead =
      "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
      "<node>\n"
      "  <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
      "    <method name=\"Introspect\">\n"
      "      <arg type=\"s\" direction=\"out\"/>\n"
      "    </method>\n"
      "  </interface>\n";

// The methods of org.freedesktop.DBus.Properties, without their interface element.
inline constexpr const char* kPropertiesMethods =
      "    <method name=\"Get\">\n"
      "      <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
      "      <arg name=\"property_name\" type=\"s\" direction=\"in\"/>\n"
      "      <arg type=\"v\" direction=\"out\"/>\n"
      "    </method>\n"
      "    <method name=\"GetAll\">\n"
      "      <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
      "      <arg type=\"a{sv}\" direction=\"out\"/>\n"
      "    </method>\n"
      "    <method name=\"Set\">\n"
      "      <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
      "      <arg name=\"property_name\" type=\"s\" direction=\"in\"/>\n"
      "      <arg name=\"value\" type=\"v\" direction=\"in\"/>\n"
      "    </method>\n";

}  // namespace korvane::daemon
