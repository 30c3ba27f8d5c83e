// NetworkManager queries of the hotspot host, the settings parser and the counter reader.
#include <korvane/daemon/hotspot.hpp>

#include <cctype>
#include <fstream>
#include <sstream>

namespace korvane::daemon::hotspot {

using dbus::Value;

// Values 0 to 4 convert directly to the enumerator with that number; 5 and above become unknown,
// so the enum never holds an undeclared number. The order of the enumerators matters for this.
Connectivity connectivity_from(std::uint32_t value) {
  return value <= 4 ? static_cast<Connectivity>(value) : Connectivity::unknown;
}

// Accepts a plain string or a string inside one variant, so the settings parser works with either
// form. A variant within a variant gives nullopt.
std::optional<std::string> string_value(const Value& v) {
  if (const auto* s = v.as_string()) return *s;
  if (const auto* inner = v.as_variant()) {
    if (const auto* s = inner->as_string()) return *s;
  }
  return std::nullopt;
}

// Turns the reply into a map of setting names to their keys. The signature check makes the
// dereferences in the loops valid.
std::optional<SettingsMap> settings_from(const Value& v) {
  if (v.signature() != "a{sa{sv}}") return std::nullopt;
  SettingsMap out;
  for (const auto& setting : *v.elements()) {
    const auto& skv = *setting.elements();
    // Indexing creates the entry even for a setting without keys, so a later find can tell an
    // empty setting from an absent one.
    auto& keys = out[*skv[0].as_string()];
    for (const auto& entry : *skv[1].elements()) {
      const auto& kv = *entry.elements();
      keys.emplace(*kv[0].as_string(), kv[1]);
    }
  }
  return out;
}

// Accepts a connection only if its type is wifi, its mode is infrastructure or not given, and it
// has an ssid, uuid and id of the right types. Callers use nullopt as "not a usable wifi network",
// so any missing part rejects the whole.
std::optional<SavedWifiConnection> parse_wifi_connection(const SettingsMap& settings) {
  auto connection = settings.find("connection");
  if (connection == settings.end()) return std::nullopt;
  auto type = connection->second.find("type");
  if (type == connection->second.end()) return std::nullopt;
  auto type_text = string_value(type->second);
  if (!type_text || *type_text != "802-11-wireless") return std::nullopt;
  auto wifi = settings.find("802-11-wireless");
  if (wifi == settings.end()) return std::nullopt;
  auto mode = wifi->second.find("mode");
  if (mode != wifi->second.end()) {
    auto mode_text = string_value(mode->second);
    // Only a readable mode that differs is rejected; one that is not a string is treated like a
    // missing mode.
    if (mode_text && *mode_text != "infrastructure") return std::nullopt;
  }
  auto ssid = wifi->second.find("ssid");
  if (ssid == wifi->second.end()) return std::nullopt;
  // The ssid is the array of bytes itself, as a{sv} carries it: inside the entry's variant.
  const Value* ssid_value = ssid->second.as_variant() ? ssid->second.as_variant() : &ssid->second;
  // Points into the settings, which is why the bytes are copied into the result at the end.
  const base::Bytes* bytes = ssid_value->as_bytes();
  if (!bytes) return std::nullopt;
  auto uuid = connection->second.find("uuid");
  auto id = connection->second.find("id");
  if (uuid == connection->second.end() || id == connection->second.end()) return std::nullopt;
  auto uuid_text = string_value(uuid->second);
  if (!uuid_text) return std::nullopt;
  auto id_text = string_value(id->second);
  if (!id_text) return std::nullopt;
  return SavedWifiConnection{std::move(*uuid_text), std::move(*id_text), *bytes};
}

// Reads an unsigned decimal number with optional surrounding white space, such as the newline
// ending a counter file, and one leading plus. "+42\n" gives 42, while "", "+", "-1" and "4 2"
// give nullopt.
std::optional<std::uint64_t> parse_counter(std::string_view text) {
  auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Checks before multiplying. For a value of 1844674407370955161, digit 5 gives a bound of
    // 1844674407370955161 and passes, reaching exactly UINT64_MAX; digit 6 gives a bound of
    // 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Reads for example root/wlan0/statistics/rx_bytes. The interface is joined without a check here,
// and an absolute one would replace root, so callers must screen the name as interface_total does.
std::optional<std::uint64_t> read_interface_counter(const std::filesystem::path& root, const std::string& interface,
                                                    const std::string& counter) {
  std::ifstream in(root / interface / "statistics" / counter, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  // An empty file leaves the text empty, which parse_counter then turns into nullopt.
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return parse_counter(text.str());
}

// A failed call and a reply that settings_from cannot read both give nullopt, so callers cannot
// tell them apart.
asio::awaitable<std::optional<SettingsMap>> connection_settings(dbus::Connection& conn, std::string path) {
  dbus::MethodCall call{kNetworkManager, std::move(path), kConnectionInterface, "GetSettings", {}};
  auto r = co_await conn.call(std::move(call));
  if (!r || r.value().size() != 1) co_return std::nullopt;
  co_return settings_from(r.value()[0]);
}

// Finds the settings path for a uuid and confirms that it is a usable wifi network. Any failure on
// the way, even one of the bus, is reported as not_found.
asio::awaitable<HotspotResult<std::string>> saved_wifi_connection(dbus::Connection& conn, std::string uuid) {
  dbus::MethodCall call{kNetworkManager, kSettingsPath, kSettingsInterface, "GetConnectionByUuid",
                        dbus::values(Value::string(std::move(uuid)))};
  auto r = co_await conn.call(std::move(call));
  if (!r || r.value().size() != 1 || !r.value()[0].as_path()) co_return base::unexpected(HotspotHostError::not_found);
  std::string path = *r.value()[0].as_path();
  auto settings = co_await connection_settings(conn, path);
  if (!settings || !parse_wifi_connection(*settings)) co_return base::unexpected(HotspotHostError::not_found);
  co_return path;
}

namespace {

// Turns a failed read or a value of another type into an empty list. The result is taken by
// reference, so the caller must await this while its own variable is alive, as both callers do.
asio::awaitable<std::vector<std::string>> path_list(const dbus::Result<Value>& v) {
  std::vector<std::string> out;
  if (v && v.value().signature() == "ao") {
    for (const auto& p : *v.value().elements()) out.push_back(*p.as_path());
  }
  co_return out;
}

}  // namespace

// Has three outcomes: an error when the list cannot be read, a path when the uuid is active, and
// an empty optional when it is not.
asio::awaitable<HotspotResult<std::optional<std::string>>> find_active_connection(dbus::Connection& conn,
                                                                                  std::string uuid) {
  auto list = co_await conn.get_property(kNetworkManager, kNetworkManagerPath, kNetworkManager, "ActiveConnections");
  // Checked here as well because path_list would hide a failed read as an empty list, and the
  // caller would then take the network for inactive.
  if (!list || list.value().signature() != "ao") co_return base::unexpected(HotspotHostError::unavailable);
  auto paths = co_await path_list(list);
  for (const auto& path : paths) {
    auto id = co_await conn.get_property(kNetworkManager, path, kActiveInterface, "Uuid");
    // A connection whose uuid cannot be read, perhaps because it ended after the listing, is
    // skipped without failing the search.
    if (!id || !id.value().as_string()) continue;
    if (*id.value().as_string() == uuid) co_return std::optional<std::string>(path);
  }
  co_return std::optional<std::string>();
}

// Returns the raw number; join and link_state interpret it. A value of the wrong type becomes an
// error, just as a failed read does.
asio::awaitable<dbus::Result<std::uint32_t>> active_connection_state(dbus::Connection& conn, std::string active) {
  auto r = co_await conn.get_property(kNetworkManager, std::move(active), kActiveInterface, "State");
  if (!r) co_return base::unexpected(r.error());
  auto v = r.value().as_u32();
  if (!v) co_return base::unexpected(dbus::Error{dbus::kErrorInvalidArgs, "State is not a number"});
  co_return *v;
}

// Uses only the first device of the active connection. No devices, a failed read or a name that is
// not a string all give nullopt.
asio::awaitable<std::optional<std::string>> active_connection_interface(dbus::Connection& conn, std::string active) {
  auto devices = co_await conn.get_property(kNetworkManager, std::move(active), kActiveInterface, "Devices");
  auto paths = co_await path_list(devices);
  if (paths.empty()) co_return std::nullopt;
  auto name = co_await conn.get_property(kNetworkManager, paths.front(), kDeviceInterface, "Interface");
  if (!name || !name.value().as_string()) co_return std::nullopt;
  co_return *name.value().as_string();
}

// Asks each device for its type and keeps those with DeviceType 2, in the order listed. A device
// whose type cannot be read is left out.
asio::awaitable<std::optional<std::vector<std::string>>> wifi_devices(dbus::Connection& conn) {
  dbus::MethodCall call{kNetworkManager, kNetworkManagerPath, kNetworkManager, "GetAllDevices", {}};
  auto r = co_await conn.call(std::move(call));
  if (!r || r.value().size() != 1 || r.value()[0].signature() != "ao") co_return std::nullopt;
  std::vector<std::string> out;
  for (const auto& p : *r.value()[0].elements()) {
    auto type = co_await conn.get_property(kNetworkManager, *p.as_path(), kDeviceInterface, "DeviceType");
    if (type && type.value().as_u32() && *type.value().as_u32() == 2) out.push_back(*p.as_path());
  }
  // An empty list is returned as nullopt, so callers holding a value may use front() without a
  // check, as join does.
  if (out.empty()) co_return std::nullopt;
  co_return out;
}

}  // namespace korvane::daemon::hotspot
