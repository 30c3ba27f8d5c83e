// The session lock and unlock host over logind: a watched picture of the user's graphical
// session, locking and unlocking it, the check that the phone is reached over a local link and
// the nearby-unlock beacon.
#pragma once

#include <korvane/core/hosts.hpp>

#include <dbus/connection.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvane::daemon::unlock {

using hosts::UnlockHostState;

inline constexpr const char* kLogind = "org.freedesktop.login1";
inline constexpr const char* kBeaconPath = "/app/korvane/unlock/nearby";
inline constexpr const char* kBeaconUuid = "11931dc2-eba4-448c-9b71-bd2ebedc887d";

// Where `ip` is looked up, in order.
std::vector<std::string> default_ip_folders();

// Addresses never checked: loopback, unspecified, multicast and the mesh network's ranges. An
// unparsable text counts as refused. Otherwise the address's standard text form.
std::optional<std::string> checkable_address(const std::string& address);

// Whether the output of `ip -j route get` names exactly one direct route of a unicast kind; its
// interface name.
std::optional<std::string> direct_route_interface(std::string_view ip_output);

// The route check: the phone's address reached directly over an activated Ethernet or Wi-Fi
// device that NetworkManager manages. The `ip` child is killed when the await is abandoned.
asio::awaitable<bool> route_check(dbus::Connection& conn, std::string address, std::vector<std::string> ip_folders);

// The outcome of a session read: an error, no usable session, or the state.
struct SessionRead {
  bool failed = false;
  std::optional<UnlockHostState> state;  // none without error: no usable session
};

struct Options {
  uint32_t uid = 0;  // whose session; the effective user id by default
  bool uid_given = false;
  std::vector<std::string> ip_folders = default_ip_folders();
  std::chrono::milliseconds tick{250};
};

class LogindUnlockHost final : public hosts::SessionLockHost,
                               public hosts::UnlockHost,
                               public std::enable_shared_from_this<LogindUnlockHost> {
 public:
  struct Inner;
  // None when the system bus or logind's subscription cannot be had.
  static asio::awaitable<std::shared_ptr<LogindUnlockHost>> start(asio::any_io_executor ex, Options options);
  // On a connection already open.
  static asio::awaitable<std::shared_ptr<LogindUnlockHost>> start_on(std::shared_ptr<dbus::Connection> conn,
                                                                     Options options);

  explicit LogindUnlockHost(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

  std::string debug_text() const override;
  async::watch::Receiver<UnlockHostState> watch_state() override;
  asio::awaitable<hosts::SessionLockOutcome> lock_session() override;
  asio::awaitable<bool> check_route(std::string address) override;
  asio::awaitable<bool> unlock_session(UnlockHostState expected) override;
  asio::awaitable<bool> advertise_nearby(std::array<uint8_t, 8> identifier, uint32_t seconds) override;

  asio::awaitable<SessionRead> read_session();

 private:
  std::shared_ptr<Inner> inner_;
};

std::string debug_text(const UnlockHostState& state);

}  // namespace korvane::daemon::unlock
