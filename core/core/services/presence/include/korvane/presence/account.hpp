// The network account commands of the presence service: the Google sign-in begun with a loopback
// redirect (authorization code with PKCE) or for an ID token that the UI obtains itself, its
// finish against the account service, the sign-out and the account's refresh and report.
//
// The pending sign-in (at most one, for 600 s, never stored) and the network marks of the
// account bookkeeping live here, in memory, for one run of the service. Every refusal is the
// event network_account_refused with its reason; no token, code, state or verifier reaches a log
// or an error text.
//
// This header names the store and the transport only by declaration, so that the service unit,
// which sees the core runtime's headers, can include it.
#pragma once

#include <korvane/core/command.hpp>
#include <korvane/core/events.hpp>
#include <korvane/presence/device.hpp>

#include <base/clock.hpp>
#include <base/random.hpp>

#include <asio/awaitable.hpp>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace korvane::network {
class AccountTransport;
struct NetworkShared;
}  // namespace korvane::network
namespace korvane::kernel {
class ServiceComponents;
}

namespace korvane::presence {

// The sign-in settings of this build.
struct SignInSettings {
  std::string authorize_endpoint;  // Google's OAuth 2.0 authorization endpoint (HTTPS)
  std::string desktop_client_id;   // the client named in the loopback flow's authorization URL
  std::string server_client_id;    // the client whose ID tokens the account service accepts
};
const SignInSettings& build_sign_in_settings();

// What the commands reach of the core, found anew for each command.
struct AccountLink {
  std::shared_ptr<const storage::StorageOwner> owner;     // none before the kernel has initialized
  std::optional<std::array<uint8_t, 32>> identity_key;    // this computer's identity public key
  std::shared_ptr<network::AccountTransport> transport;   // none while no transport runs
};
// The link over the kernel's components (the transport's operations while it runs).
AccountLink account_link_of(const std::shared_ptr<const kernel::ServiceComponents>& provider);

struct AccountPorts {
  std::function<AccountLink()> link;
  SignInSettings settings = build_sign_in_settings();
  const base::Clock* clock = &base::system_clock();
  base::RandomSource* random = &base::system_random();
};

class AccountCommands {
 public:
  AccountCommands(AccountPorts ports, core_events::EventSender events);
  ~AccountCommands();
  AccountCommands(const AccountCommands&) = delete;
  AccountCommands& operator=(const AccountCommands&) = delete;

  // network_google_begin, network_google_finish, network_sign_out and get_network_account.
  static bool handles(const core::CoreCommand& command);

  // Carries out one of them on an initialized core; answers whether the relay permission changed
  // on the way, so that a profile pass is due. Any other command is left alone.
  asio::awaitable<bool> handle(const core::CoreCommand& command);

  // The account sync of the presence tick: asks the account service when a refresh is due (with
  // `exchange`, on this call in any case), then hands the paths and relay settings to the
  // transport and publishes a changed account view.
  asio::awaitable<void> sync(bool exchange = false);

  // The relay permission: signed in with a valid account.
  asio::awaitable<bool> relay_allowed();

  bool sign_in_pending() const;
  // The bookkeeping's marks for this run (the relay configured, the refresh due, the status).
  network::NetworkShared& network();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The route-4 command handling: a core that has not initialized answers not_initialized and
// nothing else; the device commands run as DeviceCommands says; an account command runs, then the
// describe step, then a profile pass when the relay permission changed.
asio::awaitable<void> handle_command(DeviceCommands& device, AccountCommands& account,
                                     const core::CoreCommand& command);

}  // namespace korvane::presence
