// BlueZ adapter and device access: the object listing, the adapter choice, address <-> device
// path, and the adapter properties the pairing window reads and writes.
#include <korvane/daemon/bluetooth.hpp>

#include <korvane/protocol/application.hpp>

#include <algorithm>

namespace korvane::daemon::bluetooth {

using dbus::Value;

// Fetches all BlueZ objects in one call and flattens the reply into paths with their interfaces. A
// failed call or a reply of another shape gives unavailable; an empty dictionary is a valid, empty
// listing.
asio::awaitable<BluetoothResult<std::vector<ManagedObject>>> managed_objects(dbus::Connection& conn) {
  dbus::MethodCall call{kBluez, "/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", {}};
  auto r = co_await conn.call(std::move(call));
  // This signature check is what permits the unchecked dereferences below: each entry is then a
  // path with a dictionary of interfaces. Loosening it would require checks at each level.
  if (!r || r.value().size() != 1 || r.value()[0].signature() != "a{oa{sa{sv}}}") {
    co_return base::unexpected(BluetoothHostError::unavailable);
  }
  std::vector<ManagedObject> out;
  for (const auto& entry : *r.value()[0].elements()) {
    const auto& kv = *entry.elements();
    ManagedObject obj;
    obj.path = *kv[0].as_path();
    for (const auto& iface : *kv[1].elements()) {
      const auto& ikv = *iface.elements();
      // The interface's a{sv} property dictionary is stored as one Value, to be searched later
      // with dict_find.
      obj.interfaces.emplace(*ikv[0].as_string(), ikv[1]);
    }
    out.push_back(std::move(obj));
  }
  co_return out;
}

// Picks the same adapter on each call as long as the set of adapters is unchanged, whatever order
// the listing has. The order is textual, not numeric: "/org/bluez/hci10" comes before
// "/org/bluez/hci2".
asio::awaitable<BluetoothResult<std::string>> default_adapter_path(dbus::Connection& conn) {
  auto objects = co_await managed_objects(conn);
  if (!objects) co_return base::unexpected(objects.error());
  std::vector<std::string> adapters;
  for (const auto& o : objects.value()) {
    if (o.interfaces.count(kAdapterInterface)) adapters.push_back(o.path);
  }
  if (adapters.empty()) co_return base::unexpected(BluetoothHostError::unavailable);
  // std::string compares bytes as unsigned char: ascending byte order, a prefix first.
  co_return *std::min_element(adapters.begin(), adapters.end());
}

// Builds the path without asking BlueZ, so a result does not prove that the device exists. Address
// "AA:BB:..." under "/org/bluez/hci0" gives "/org/bluez/hci0/dev_AA_BB_...".
std::optional<std::string> device_path(std::string_view adapter_path, std::string_view address) {
  if (!protocol::is_bluetooth_address(address)) return std::nullopt;
  std::string tail(address);
  // A colon is not permitted in a D-Bus object path, an underscore is.
  std::replace(tail.begin(), tail.end(), ':', '_');
  std::string path = std::string(adapter_path) + "/dev_" + tail;
  // The address has been checked already; this also catches an adapter path that does not form a
  // valid object path.
  if (!dbus::is_object_path(path)) return std::nullopt;
  return path;
}

// The reverse of device_path, looking only at the last path element. A child object such as
// ".../dev_X/fd0" gives nullopt, because "fd0" lacks the prefix.
std::optional<std::string> device_address(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last.size() < 4 || last.substr(0, 4) != "dev_") return std::nullopt;
  std::string address(last.substr(4));
  std::replace(address.begin(), address.end(), '_', ':');
  // Checked after the underscores have become colons, so any "dev_" name that is not an address is
  // rejected.
  if (!protocol::is_bluetooth_address(address)) return std::nullopt;
  return address;
}

// Keeps the bus error of a failed read and makes up an invalid-arguments error for a value of the
// wrong type, so callers see one kind of result.
asio::awaitable<dbus::Result<bool>> BluezAdapter::powered() const {
  auto r = co_await conn->get_property(kBluez, path, kAdapterInterface, "Powered");
  if (!r) co_return base::unexpected(r.error());
  auto b = r.value().as_bool();
  if (!b) co_return base::unexpected(dbus::Error{dbus::kErrorInvalidArgs, "Powered is not a boolean"});
  co_return *b;
}

// This setter and the three after it return the bus result untouched: open_window stops at the
// first failure, while the undo ignores them.
asio::awaitable<dbus::Result<void>> BluezAdapter::set_pairable(bool v) const {
  co_return co_await conn->set_property(kBluez, path, kAdapterInterface, "Pairable", Value::boolean(v));
}
asio::awaitable<dbus::Result<void>> BluezAdapter::set_discoverable(bool v) const {
  co_return co_await conn->set_property(kBluez, path, kAdapterInterface, "Discoverable", Value::boolean(v));
}
asio::awaitable<dbus::Result<void>> BluezAdapter::set_pairable_timeout(std::uint32_t seconds) const {
  co_return co_await conn->set_property(kBluez, path, kAdapterInterface, "PairableTimeout", Value::u32(seconds));
}
asio::awaitable<dbus::Result<void>> BluezAdapter::set_discoverable_timeout(std::uint32_t seconds) const {
  co_return co_await conn->set_property(kBluez, path, kAdapterInterface, "DiscoverableTimeout", Value::u32(seconds));
}

asio::awaitable<BluetoothResult<BluezAdapter>> default_adapter(std::shared_ptr<dbus::Connection> conn) {
  auto path = co_await default_adapter_path(*conn);
  if (!path) co_return base::unexpected(path.error());
  // conn may be moved only now, after the lookup above has finished using the connection through
  // *conn.
  BluezAdapter adapter{std::move(conn), std::move(path.value())};
  co_return adapter;
}

// Resolves an address below the default adapter. No adapter gives the lookup's error, a malformed
// address gives failed, and a well-formed but unknown device still succeeds, since its path is
// only computed.
asio::awaitable<BluetoothResult<BluezDevice>> device(std::shared_ptr<dbus::Connection> conn, std::string address) {
  auto adapter = co_await default_adapter_path(*conn);
  if (!adapter) co_return base::unexpected(adapter.error());
  auto path = device_path(adapter.value(), address);
  if (!path) co_return base::unexpected(BluetoothHostError::failed);
  BluezDevice dev{std::move(conn), std::move(*path)};
  co_return dev;
}

}  // namespace korvane::daemon::bluetooth
