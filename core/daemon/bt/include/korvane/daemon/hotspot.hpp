// The hotspot host over NetworkManager: its start, the NetworkManager queries it is built from,
// the interface counter reader, and NetworkManagerHotspotHost itself.
#pragma once

#include <korvane/core/hosts.hpp>

#include <dbus/connection.hpp>

#include <base/bytes.hpp>

#include <asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvane::daemon::hotspot {

using hosts::Connectivity;
using hosts::HotspotHostError;
using hosts::HotspotResult;

inline constexpr const char* kNetworkManager = "org.freedesktop.NetworkManager";
inline constexpr const char* kNetworkManagerPath = "/org/freedesktop/NetworkManager";
inline constexpr const char* kSettingsPath = "/org/freedesktop/NetworkManager/Settings";
inline constexpr const char* kSettingsInterface = "org.freedesktop.NetworkManager.Settings";
inline constexpr const char* kConnectionInterface = "org.freedesktop.NetworkManager.Settings.Connection";
inline constexpr const char* kDeviceInterface = "org.freedesktop.NetworkManager.Device";
inline constexpr const char* kWirelessInterface = "org.freedesktop.NetworkManager.Device.Wireless";
inline constexpr const char* kAccessPointInterface = "org.freedesktop.NetworkManager.AccessPoint";
inline constexpr const char* kActiveInterface = "org.freedesktop.NetworkManager.Connection.Active";
inline constexpr const char* kAnnouncementPath = "/app/korvane/hotspot/announcement";
inline constexpr const char* kAnnouncementUuid = "11931dc1-eba4-448c-9b71-bd2ebedc887d";

// Setting name to key to value, as "GetSettings" answers it.
using SettingsMap = std::map<std::string, std::map<std::string, dbus::Value>>;

struct SavedWifiConnection {
  std::string uuid;
  std::string id;
  base::Bytes ssid;
};

struct UsageBaseline {
  std::string network_id;
  std::string interface;
  std::uint64_t total = 0;
};

Connectivity connectivity_from(std::uint32_t value);

// The text of a value, looking through one variant.
std::optional<std::string> string_value(const dbus::Value& v);
// An a{sa{sv}} body into a settings map; none when it is not one.
std::optional<SettingsMap> settings_from(const dbus::Value& v);
std::optional<SavedWifiConnection> parse_wifi_connection(const SettingsMap& settings);

// A counter file's value: optional "+", digits, white space around; none otherwise.
std::optional<std::uint64_t> parse_counter(std::string_view text);
// Reads <root>/<interface>/statistics/<counter>; `root` is "/sys/class/net" in the daemon.
std::optional<std::uint64_t> read_interface_counter(const std::filesystem::path& root, const std::string& interface,
                                                    const std::string& counter);

asio::awaitable<std::optional<SettingsMap>> connection_settings(dbus::Connection& conn, std::string path);
asio::awaitable<HotspotResult<std::string>> saved_wifi_connection(dbus::Connection& conn, std::string uuid);
// The path of the first active connection with the uuid, or none.
asio::awaitable<HotspotResult<std::optional<std::string>>> find_active_connection(dbus::Connection& conn,
                                                                                  std::string uuid);
asio::awaitable<dbus::Result<std::uint32_t>> active_connection_state(dbus::Connection& conn, std::string active);
asio::awaitable<std::optional<std::string>> active_connection_interface(dbus::Connection& conn, std::string active);
// The Wi-Fi devices in NetworkManager's order; none when there is none or the list fails.
asio::awaitable<std::optional<std::vector<std::string>>> wifi_devices(dbus::Connection& conn);

struct HostOptions {
  // Where the system-bus connection is opened (its greeting awaited): the runtime's pool for
  // blocking work; without one, on the thread of the coroutine that connects.
  asio::any_io_executor blocking;
  std::filesystem::path counters_root = "/sys/class/net";
  std::chrono::steady_clock::duration join_limit = std::chrono::seconds(45);
  std::chrono::steady_clock::duration join_poll = std::chrono::milliseconds(500);
};

class NetworkManagerHotspotHost final : public hosts::HotspotHost {
 public:
  NetworkManagerHotspotHost(std::shared_ptr<dbus::Connection> conn, async::watch::Receiver<Connectivity> connectivity,
                            HostOptions options);

  std::string debug_text() const override;
  async::watch::Receiver<Connectivity> watch_state() override;
  asio::awaitable<std::optional<std::vector<hosts::HotspotNetwork>>> list_networks() override;
  asio::awaitable<HotspotResult<bool>> scan_networks(std::string network_id) override;
  asio::awaitable<HotspotResult<void>> join(std::string network_id) override;
  asio::awaitable<HotspotResult<bool>> link_state(std::string network_id) override;
  asio::awaitable<HotspotResult<std::uint64_t>> usage(std::string network_id) override;
  asio::awaitable<HotspotResult<void>> announce(std::array<std::uint8_t, 10> service_data,
                                                std::uint32_t seconds) override;
  asio::awaitable<bool> can_announce() override;

  const std::shared_ptr<dbus::Connection>& connection() const { return conn_; }

 private:
  std::optional<std::uint64_t> interface_total(const std::string& interface) const;

  std::shared_ptr<dbus::Connection> conn_;
  async::watch::Receiver<Connectivity> connectivity_;
  HostOptions options_;
  std::mutex baseline_mu_;
  std::optional<UsageBaseline> baseline_;
};

// Connects to the system bus and NetworkManager, reads "Connectivity" and starts the task that
// follows it. None when any of that fails or takes longer than `limit`.
asio::awaitable<std::shared_ptr<NetworkManagerHotspotHost>> connect_host(asio::any_io_executor ex, HostOptions options,
                                                                         std::chrono::steady_clock::duration limit);
// Runs connect_host on `io` from the start-up thread (outside the runtime's tasks), blocking it
// until the host has connected or the start gave up.
std::shared_ptr<hosts::HotspotHost> run_host(asio::io_context& io, HostOptions options = {},
                                             std::chrono::steady_clock::duration limit = std::chrono::seconds(5));

}  // namespace korvane::daemon::hotspot
