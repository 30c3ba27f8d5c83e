// The Bluetooth speaker host over BlueZ: the adapter and device access, the pairing agent
// served while a pairing window is open, and BluezSpeakerHost itself.
#pragma once

#include <korvane/core/hosts.hpp>

#include <dbus/connection.hpp>

#include <asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::daemon::bluetooth {

using hosts::BluetoothHostError;
using hosts::BluetoothResult;
using hosts::BluetoothSpeakerState;
using hosts::PairingConfirmationRequest;

inline constexpr const char* kBluez = "org.bluez";
inline constexpr const char* kAdapterInterface = "org.bluez.Adapter1";
inline constexpr const char* kDeviceInterface = "org.bluez.Device1";
inline constexpr const char* kTransportInterface = "org.bluez.MediaTransport1";
inline constexpr const char* kAgentManagerInterface = "org.bluez.AgentManager1";
inline constexpr const char* kAgentInterface = "org.bluez.Agent1";
inline constexpr const char* kAgentPath = "/app/korvane/speaker/agent";
inline constexpr const char* kAgentCapability = "DisplayYesNo";
inline constexpr const char* kA2dpSource = "0000110a-0000-1000-8000-00805f9b34fb";
inline constexpr const char* kHandsFreeGateway = "0000111f-0000-1000-8000-00805f9b34fb";
inline constexpr const char* kHeadsetGateway = "00001112-0000-1000-8000-00805f9b34fb";
inline constexpr const char* kRejected = "org.bluez.Error.Rejected";
inline constexpr const char* kRejectedText = "refused by KorVane";

// One object of BlueZ's tree: interface name to its a{sv} of properties.
struct ManagedObject {
  std::string path;
  std::map<std::string, dbus::Value> interfaces;
};

asio::awaitable<BluetoothResult<std::vector<ManagedObject>>> managed_objects(dbus::Connection& conn);
// The adapter with the lowest object path in byte order; powered or not.
asio::awaitable<BluetoothResult<std::string>> default_adapter_path(dbus::Connection& conn);

std::optional<std::string> device_path(std::string_view adapter_path, std::string_view address);
std::optional<std::string> device_address(std::string_view path);

struct BluezAdapter {
  std::shared_ptr<dbus::Connection> conn;
  std::string path;

  asio::awaitable<dbus::Result<bool>> powered() const;
  asio::awaitable<dbus::Result<void>> set_pairable(bool v) const;
  asio::awaitable<dbus::Result<void>> set_discoverable(bool v) const;
  asio::awaitable<dbus::Result<void>> set_pairable_timeout(std::uint32_t seconds) const;
  asio::awaitable<dbus::Result<void>> set_discoverable_timeout(std::uint32_t seconds) const;
};

struct BluezDevice {
  std::shared_ptr<dbus::Connection> conn;
  std::string path;
};

asio::awaitable<BluetoothResult<BluezAdapter>> default_adapter(std::shared_ptr<dbus::Connection> conn);
// A client for the address's device; BlueZ is not asked whether it exists.
asio::awaitable<BluetoothResult<BluezDevice>> device(std::shared_ptr<dbus::Connection> conn, std::string address);

// The agent's introspection document, exactly as served.
const std::string& agent_introspection();

// The served "org.bluez.Agent1": RequestConfirmation goes to the core as a
// PairingConfirmationRequest and waits at most `deadline` for its answer once queued.
dbus::Connection::Handler agent_handler(std::weak_ptr<dbus::Connection> conn,
                                        async::mpsc::Sender<PairingConfirmationRequest> requests,
                                        std::chrono::steady_clock::duration deadline);

// Answers 0 (audible), 1 (silent) or 2 (undetermined); blocking.
using OutputProbe = std::function<std::uint8_t()>;

struct HostOptions {
  // Where the output probe runs: the runtime's pool for blocking work. Without one the probe is
  // not run and output_silent answers none.
  asio::any_io_executor blocking;
  std::optional<OutputProbe> output;
  std::chrono::steady_clock::duration decision_deadline = std::chrono::seconds(40);
};

class BluezSpeakerHost final : public hosts::BluetoothSpeakerHost,
                               public std::enable_shared_from_this<BluezSpeakerHost> {
 public:
  BluezSpeakerHost(std::shared_ptr<dbus::Connection> conn, HostOptions options);

  std::string debug_text() const override;
  asio::awaitable<BluetoothResult<std::pair<std::string, bool>>> adapter_address() override;
  asio::awaitable<BluetoothResult<hosts::BluetoothWindowCloser>> open_window(
      std::uint32_t seconds, async::mpsc::Sender<PairingConfirmationRequest> requests) override;
  asio::awaitable<BluetoothResult<void>> trust_device(std::string address) override;
  asio::awaitable<BluetoothResult<void>> set_audio_profile(std::string address) override;
  asio::awaitable<BluetoothResult<void>> disconnect_device(std::string address) override;
  asio::awaitable<BluetoothResult<void>> remove_device(std::string address) override;
  asio::awaitable<BluetoothResult<BluetoothSpeakerState>> device_state(std::string address) override;
  asio::awaitable<std::optional<bool>> output_silent() override;

  const std::shared_ptr<dbus::Connection>& connection() const { return conn_; }

 private:
  std::shared_ptr<dbus::Connection> conn_;
  HostOptions options_;
  // Set while a window is opening, open or being undone: one window at a time.
  std::shared_ptr<std::atomic<bool>> window_busy_ = std::make_shared<std::atomic<bool>>(false);
};

// A new host on a new system-bus connection; none without a system bus.
std::shared_ptr<BluezSpeakerHost> connect_speaker_host(asio::any_io_executor ex, HostOptions options);

}  // namespace korvane::daemon::bluetooth
