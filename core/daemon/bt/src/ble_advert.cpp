// LE advertisements: the served "org.bluez.LEAdvertisement1" object, its registration and its
// expiry. The connection's serving id of each advertisement is its generation: an expiry acts
// only while the path still serves its own advertisement.
#include <korvane/daemon/ble_advert.hpp>

#include "introspection.hpp"

#include <async/async.hpp>

#include <chrono>

namespace korvane::daemon::ble_advert {

using dbus::Value;

namespace {

constexpr const char* kBluez = "org.bluez";

// Built once and shared by all advertisements, as it holds nothing specific to one. The three
// properties listed must agree in name and type with what property() returns.
const std::string& introspection_text() {
  static const std::string text = std::string() +
      kIntrospectionHead +
      "  <interface name=\"org.freedesktop.DBus.Properties\">\n" +
      kPropertiesMethods +
      "  </interface>\n"
      "  <interface name=\"org.bluez.LEAdvertisement1\">\n"
      "    <method name=\"Release\">\n"
      "    </method>\n"
      "    <property name=\"Type\" type=\"s\" access=\"read\"/>\n"
      "    <property name=\"ServiceData\" type=\"a{sv}\" access=\"read\"/>\n"
      "    <property name=\"IncludeTxPower\" type=\"b\" access=\"read\"/>\n"
      "  </interface>\n"
      "</node>\n";
  return text;
}

// The one source of property values for both Get and GetAll; an unknown name gives none, which Get
// reports as an error. ServiceData maps the UUID to the bytes, wrapped in a variant because the
// property's type is a{sv}.
std::optional<Value> property(const std::string& name, const std::string& uuid, const base::Bytes& data) {
  if (name == "Type") return Value::string("broadcast");
  if (name == "ServiceData") {
    return Value::dict("s", "v", {{Value::string(uuid), Value::variant(Value::bytes(data))}});
  }
  if (name == "IncludeTxPower") return Value::boolean(false);
  return std::nullopt;
}

// Answers for one advertisement from its own copies of the UUID and data, so nothing has to
// outlive advertise(). The connection is held weakly because it serves this handler, and a strong
// pointer would form a cycle.
dbus::Connection::Handler advertisement_handler(std::weak_ptr<dbus::Connection> weak, std::string uuid,
                                                base::Bytes data) {
  return [weak, uuid, data](dbus::IncomingCall call) -> asio::awaitable<void> {
    auto conn = weak.lock();
    if (!conn) co_return;
    const std::string& sig = call.signature;
    if (call.interface == dbus::kIntrospectableInterface && call.member == "Introspect" && sig.empty()) {
      conn->reply(call, dbus::values(Value::string(introspection_text())));
    } else if (call.interface == dbus::kPropertiesInterface &&
               ((call.member == "Get" && sig == "ss") || (call.member == "GetAll" && sig == "s") ||
                (call.member == "Set" && sig == "ssv"))) {
      // Each signature accepted above starts with a string, which makes args[0] readable here for
      // Get, GetAll and Set alike.
      if (*call.args[0].as_string() != kAdvertisementInterface) {
        conn->reply_error(call, dbus::kErrorUnknownInterface, "unknown interface");
      } else if (call.member == "GetAll") {
        std::vector<std::pair<Value, Value>> all;
        for (const char* name : {"Type", "ServiceData", "IncludeTxPower"}) {
          // The dereference relies on property() knowing each name in this list; a name added here
          // has to be added there as well.
          all.emplace_back(Value::string(name), Value::variant(*property(name, uuid, data)));
        }
        conn->reply(call, dbus::values(Value::dict("s", "v", std::move(all))));
      } else if (call.member == "Get") {
        auto v = property(*call.args[1].as_string(), uuid, data);
        if (v) {
          conn->reply(call, dbus::values(Value::variant(std::move(*v))));
        } else {
          conn->reply_error(call, dbus::kErrorUnknownProperty, "no such property");
        }
      } else {
        conn->reply_error(call, dbus::kErrorUnknownProperty, "no writable property");
      }
    } else if ((call.interface == kAdvertisementInterface || call.interface.empty()) && call.member == "Release" &&
               sig.empty()) {
      // BlueZ's release does not end the advertisement: its expiry still does.
      conn->reply(call, {});
    } else if (call.member == "Get" || call.member == "GetAll" || call.member == "Set" || call.member == "Release" ||
               call.member == "Introspect") {
      // Reached by a known member that matched no branch above, for example Release called with an
      // argument.
      conn->reply_error(call, dbus::kErrorInvalidArgs, "bad arguments");
    } else {
      conn->reply_error(call, dbus::kErrorUnknownMethod, "unknown method");
    }
  };
}

dbus::MethodCall unregister_call(const std::string& adapter, const std::string& path) {
  return dbus::MethodCall{kBluez, adapter, kAdvertisingManagerInterface, "UnregisterAdvertisement",
                          dbus::values(Value::object_path(path))};
}

// Waits out the advertisement's time, then removes it if it is still the one served. If generation
// 7 was replaced by 8 at the same path, the task for 7 wakes, finds 7 no longer served and ends.
// Zero seconds skips the sleep, so removal begins as soon as the task runs. The task owns the
// connection until it finishes.
asio::awaitable<void> object_task(std::shared_ptr<dbus::Connection> conn, std::string adapter, std::string path,
                                  std::uint64_t generation, std::uint32_t seconds) {
  if (seconds > 0) co_await async::sleep_for(std::chrono::seconds(seconds));
  // A later advertisement at the path has replaced this one: it keeps its own time.
  if (!co_await conn->serves(path, generation)) co_return;
  // BlueZ is told first, while the object is still served. Both results are ignored, so a failed
  // unregistration does not stop the withdrawal, and the generation passed there spares an
  // advertisement that took the path during this call.
  auto unregister = unregister_call(adapter, path);
  (void)co_await conn->call(std::move(unregister));
  (void)co_await conn->withdraw(path, generation);
}

}  // namespace

const std::string& advertisement_introspection() { return introspection_text(); }

// Reads BlueZ's whole object tree in one call and takes the first entry, in reply order, that has
// both the adapter and the advertising manager interface. Only that adapter's power is checked: if
// it is off the result is none, even when a later adapter is on.
asio::awaitable<std::optional<std::string>> find_adapter(dbus::Connection& conn) {
  dbus::MethodCall call{kBluez, "/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", {}};
  auto r = co_await conn.call(std::move(call));
  // The exact signature check is what lets the loop below dereference elements() and as_path()
  // without testing them.
  if (!r || r.value().size() != 1 || r.value()[0].signature() != "a{oa{sa{sv}}}") co_return std::nullopt;
  std::optional<std::string> first;
  for (const auto& entry : *r.value()[0].elements()) {
    const auto& kv = *entry.elements();
    if (dbus::dict_find(kv[1], "org.bluez.Adapter1") && dbus::dict_find(kv[1], kAdvertisingManagerInterface)) {
      first = *kv[0].as_path();
      break;
    }
  }
  if (!first) co_return std::nullopt;
  auto powered = co_await conn.get_property(kBluez, *first, "org.bluez.Adapter1", "Powered");
  // A failed read, a value that is not a boolean and a false all count as not powered.
  if (!powered || !powered.value().as_bool() || !*powered.value().as_bool()) co_return std::nullopt;
  co_return first;
}

// The steps depend on their order: the object is served before it is registered, because BlueZ
// reads its properties during registration, and the expiry starts only after BlueZ accepts.
// Without an adapter or with a malformed path, an earlier advertisement at the path is left
// running; a failure after that comes when it has already been removed.
asio::awaitable<bool> advertise(std::shared_ptr<dbus::Connection> conn, std::string path, std::string service_uuid,
                                base::Bytes service_data, std::uint32_t seconds) {
  auto adapter = co_await find_adapter(*conn);
  if (!adapter) co_return false;
  if (!dbus::is_object_path(path)) co_return false;
  // Clear the path first: the old object goes before its registration is withdrawn.
  if (co_await conn->withdraw(path)) {
    auto unregister = unregister_call(*adapter, path);
    (void)co_await conn->call(std::move(unregister));
  }
  auto served = co_await conn->serve(path, advertisement_handler(conn, std::move(service_uuid), std::move(service_data)));
  if (!served) co_return false;
  dbus::MethodCall reg{kBluez, *adapter, kAdvertisingManagerInterface, "RegisterAdvertisement",
                       dbus::values(Value::object_path(path), Value::empty_options())};
  // When BlueZ refuses, the object just served is withdrawn by its own id and no expiry task is
  // started.
  if (!co_await conn->call(std::move(reg))) {
    (void)co_await conn->withdraw(path, served.value());
    co_return false;
  }
  // The expiry runs as a separate task, so the caller gets true at once instead of after the
  // advertisement's whole duration.
  async::spawn(conn->executor(), object_task(conn, *adapter, path, served.value(), seconds));
  co_return true;
}

}  // namespace korvane::daemon::ble_advert
