// A Bluetooth LE broadcast of one piece of service data for a number of seconds: an
// "org.bluez.LEAdvertisement1" object served on the caller's connection and registered with a
// powered adapter's "org.bluez.LEAdvertisingManager1"; an expiry task withdraws it.
#pragma once

#include <dbus/connection.hpp>

#include <base/bytes.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace korvane::daemon::ble_advert {

inline constexpr const char* kAdvertisementInterface = "org.bluez.LEAdvertisement1";
inline constexpr const char* kAdvertisingManagerInterface = "org.bluez.LEAdvertisingManager1";

// The first adapter offering LE advertising, when it is powered; none otherwise.
asio::awaitable<std::optional<std::string>> find_adapter(dbus::Connection& conn);

// Serves and registers the advertisement; true once BlueZ took it. Each advertisement lasts its
// own duration: a later call for the same path replaces it, and the earlier call's expiry then
// leaves the later one alone.
asio::awaitable<bool> advertise(std::shared_ptr<dbus::Connection> conn, std::string path, std::string service_uuid,
                                base::Bytes service_data, std::uint32_t seconds);

// The served object's introspection document.
const std::string& advertisement_introspection();

}  // namespace korvane::daemon::ble_advert
