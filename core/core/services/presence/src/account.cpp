#include <korvane/presence/account.hpp>

#include <korvane/identity/identity.hpp>
#include <korvane/kernel/service_components.hpp>
#include <korvane/network/network.hpp>
#include <korvane/protocol/sign_in.hpp>
#include <korvane/storage/owner.hpp>
#include <korvane/transport_quic/peers.hpp>
#include <korvane/transport_quic/transport.hpp>

#include <base/bytes.hpp>

#ifndef KORVANE_GOOGLE_AUTHORIZE_ENDPOINT
#define KORVANE_GOOGLE_AUTHORIZE_ENDPOINT "https://accounts.google.com/o/oauth2/v2/auth"
#endif
#ifndef KORVANE_GOOGLE_DESKTOP_CLIENT_ID
#define KORVANE_GOOGLE_DESKTOP_CLIENT_ID ""
#endif
#ifndef KORVANE_GOOGLE_SERVER_CLIENT_ID
#define KORVANE_GOOGLE_SERVER_CLIENT_ID ""
#endif

namespace korvane::presence {

namespace {

namespace cmd = core::cmd;
namespace ev = core::events;
namespace pb = peer_bodies;
using namespace std::chrono_literals;
using R = core::AccountRefusalReason;

constexpr auto kSignInLifetime = 600s;
constexpr uint64_t kMembersFreshMs = 119'999;
constexpr size_t kStateBytes = 32;
constexpr size_t kVerifierBytes = 48;

// A text that must not outlive its use in memory: wiped when dropped.
struct Secret {
  std::string text;
  Secret() = default;
  explicit Secret(std::string t) : text(std::move(t)) {}
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  Secret(Secret&& o) noexcept : text(std::move(o.text)) { o.wipe(); }
  Secret& operator=(Secret&& o) noexcept {
    wipe();
    text = std::move(o.text);
    o.wipe();
    return *this;
  }
  ~Secret() { wipe(); }
  void wipe() {
    if (!text.empty()) base::secure_wipe(text.data(), text.size());
    text.clear();
  }
};

struct LoopbackFlow {
  std::string redirect_uri;
  Secret state;
  Secret code_verifier;
};

struct PendingSignIn {
  network::Instant deadline;
  std::array<uint8_t, 16> nonce_salt{};
  std::optional<LoopbackFlow> loopback;  // none: the ID-token flow
  ~PendingSignIn() { base::secure_wipe(nonce_salt.data(), nonce_salt.size()); }
  PendingSignIn() = default;
  PendingSignIn(PendingSignIn&&) = default;
  PendingSignIn& operator=(PendingSignIn&&) = default;
};

// The bookkeeping's inputs for one command, over the link found for it.
struct Inputs {
  AccountLink link;
  std::unique_ptr<network::TrustedDevices> trusted;
  std::unique_ptr<network::NetworkEvents> events;
  network::NetworkContext ctx;
};

pb::DevicePlatform account_platform(protocol::DevicePlatform p) {
  switch (p) {
    case protocol::DevicePlatform::Android: return pb::DevicePlatform::android;
    case protocol::DevicePlatform::Linux: return pb::DevicePlatform::linux;
    case protocol::DevicePlatform::Windows: return pb::DevicePlatform::windows;
    case protocol::DevicePlatform::Unspecified: break;
  }
  return pb::DevicePlatform::other;
}

bool all_zero(const std::array<uint8_t, 32>& key) {
  for (uint8_t b : key)
    if (b != 0) return false;
  return true;
}

}  // namespace

const SignInSettings& build_sign_in_settings() {
  static const SignInSettings settings{KORVANE_GOOGLE_AUTHORIZE_ENDPOINT, KORVANE_GOOGLE_DESKTOP_CLIENT_ID,
                                       KORVANE_GOOGLE_SERVER_CLIENT_ID};
  return settings;
}

AccountLink account_link_of(const std::shared_ptr<const kernel::ServiceComponents>& provider) {
  AccountLink link;
  if (!provider) return link;
  if (const auto* store = provider->store())
    // The owner lives as long as the provider, which the aliasing pointer keeps.
    link.owner = std::shared_ptr<const storage::StorageOwner>(provider, store);
  if (auto identity = provider->identity()) link.identity_key = identity->public_key();
  if (auto transport = provider->transport()) {
    // Holding the handle's copy keeps nothing of the runtime alive past this command.
    link.transport = network::account_transport(transport->handle);
  }
  return link;
}

struct AccountCommands::State {
  AccountPorts ports;
  core_events::EventSender events;
  std::optional<PendingSignIn> pending;
  network::NetworkShared shared;

  Inputs inputs() {
    Inputs in;
    in.link = ports.link ? ports.link() : AccountLink{};
    in.events = network::broadcast_events(events);
    if (in.link.owner) {
      in.trusted = network::stored_trusted_devices(*in.link.owner);
      in.ctx.storage = in.link.owner.get();
      in.ctx.trusted = in.trusted.get();
    }
    in.ctx.transport = in.link.transport.get();
    in.ctx.own_identity = in.link.identity_key;
    in.ctx.clock = ports.clock;
    in.ctx.events = in.events.get();
    return in;
  }

  void refuse(R reason) { events.publish(ev::NetworkAccountRefused{reason}); }

  asio::awaitable<void> begin(const cmd::NetworkGoogleBegin& c);
  asio::awaitable<bool> finish(const cmd::NetworkGoogleFinish& c);
  asio::awaitable<bool> sign_out();
  asio::awaitable<void> get_account();
  // Runs the proof past the account service and keeps what it answers.
  asio::awaitable<bool> request_sign_in(Inputs& in, pb::SignInProof proof, const std::array<uint8_t, 16>& salt);
  // The paths and relay settings from the stored account, and the account view published.
  asio::awaitable<void> settle(Inputs& in) {
    co_await network::update_transport_paths(shared, in.ctx);
    co_await network::apply_relay_settings(in.ctx);
    co_await network::publish_account(shared, in.ctx, true);
  }
};

asio::awaitable<void> AccountCommands::State::begin(const cmd::NetworkGoogleBegin& c) {
  pending.reset();
  const bool loopback = c.redirect_uri.has_value();
  if (loopback && !sign_in::is_loopback_redirect_uri(*c.redirect_uri)) co_return refuse(R::invalid_proof);
  // Each flow names a client of this build; a build without it cannot sign in that way.
  const auto& client = loopback ? ports.settings.desktop_client_id : ports.settings.server_client_id;
  if (client.empty()) co_return refuse(R::not_configured);

  Inputs in = inputs();
  if (!in.link.identity_key) co_return refuse(R::not_configured);
  auto peer = transport_quic::peer_id_from_identity_key(*in.link.identity_key);
  if (!peer) co_return refuse(R::not_configured);

  PendingSignIn next;
  if (!ports.random->fill(next.nonce_salt)) co_return refuse(R::unavailable);
  const std::string nonce = sign_in::nonce_digest(peer->bytes(), next.nonce_salt);

  if (loopback) {
    auto state = network::random_token(kStateBytes, *ports.random);
    auto verifier = network::random_token(kVerifierBytes, *ports.random);
    if (!state || !verifier) co_return refuse(R::unavailable);
    next.loopback = LoopbackFlow{*c.redirect_uri, Secret(std::move(*state)), Secret(std::move(*verifier))};
  }

  // The stored account's email is the hint; a failed read only means no hint.
  std::optional<std::string> hint;
  if (in.link.owner) {
    auto account = co_await storage_owner::load_network_account(*in.link.owner);
    if (account && *account) hint = (*account)->email;
  }

  ev::NetworkGoogleStarted started;
  started.nonce = nonce;
  if (next.loopback) {
    network::AuthorizeParams params{ports.settings.authorize_endpoint,
                                    ports.settings.desktop_client_id,
                                    next.loopback->redirect_uri,
                                    next.loopback->state.text,
                                    next.loopback->code_verifier.text,
                                    nonce,
                                    hint ? std::optional<std::string_view>(*hint) : std::nullopt};
    started.authorize_url = network::oauth_authorize_url(params);
  } else {
    started.server_client_id = ports.settings.server_client_id;
  }
  next.deadline = ports.clock->monotonic() + kSignInLifetime;
  pending = std::move(next);
  events.publish(std::move(started));
}

asio::awaitable<bool> AccountCommands::State::finish(const cmd::NetworkGoogleFinish& c) {
  std::optional<PendingSignIn> taken = std::move(pending);
  pending.reset();
  if (!taken || ports.clock->monotonic() >= taken->deadline) {
    refuse(R::expired);
    co_return false;
  }

  pb::SignInProof proof;
  if (const auto* ended = std::get_if<cmd::SignInEnded>(&c.result)) {
    refuse(network::refusal_reason_for_sign_in_end(core::enum_name(ended->reason)));
    co_return false;
  }
  if (const auto* token = std::get_if<cmd::SignInIdToken>(&c.result)) {
    if (taken->loopback) {
      refuse(R::invalid_proof);
      co_return false;
    }
    proof.value = pb::SignInProof::GoogleIdToken{token->id_token};
  } else {
    const auto& code = std::get<cmd::SignInCode>(c.result);
    if (!taken->loopback || code.state != taken->loopback->state.text) {
      refuse(R::invalid_proof);
      co_return false;
    }
    proof.value = pb::SignInProof::GoogleCode{code.code, taken->loopback->code_verifier.text,
                                              taken->loopback->redirect_uri};
  }

  Inputs in = inputs();
  if (!in.ctx.transport_running()) {
    refuse(R::not_configured);
    co_return false;
  }
  co_return co_await request_sign_in(in, std::move(proof), taken->nonce_salt);
}

asio::awaitable<bool> AccountCommands::State::request_sign_in(Inputs& in, pb::SignInProof proof,
                                                              const std::array<uint8_t, 16>& salt) {
  const bool before = co_await network::relay_allowed(in.ctx);
  co_await network::default_relay(shared, in.ctx);

  pb::SignInRequest request;
  request.proof = std::move(proof);
  request.nonce_salt = sign_in::hex_16(salt);
  auto profile = co_await storage_owner::load_device_profile(*in.ctx.storage);
  if (profile && *profile) {
    request.platform = account_platform((*profile)->platform);
    if (!all_zero((*profile)->hardware_key)) request.device_key = sign_in::device_key_digest((*profile)->hardware_key);
  }

  // The transport queues the request without waiting for room and waits at most 35 s for the
  // answer from the moment it was queued.
  auto answer = co_await in.ctx.transport->sign_in_request(std::move(request));
  if (!answer) {
    refuse(network::refusal_reason_for_sign_in_failure(static_cast<uint8_t>(answer.error())));
    co_return false;
  }
  if (const auto* error = std::get_if<pb::SignInResponse::Error>(&answer->value)) {
    refuse(network::refusal_reason_from_code(error->code));
    co_return false;
  }
  const auto& status = std::get<pb::AccountStatus>(answer->value);
  if (!status.linked) {
    refuse(R::unavailable);
    co_return false;
  }

  storage::StoredNetworkAccount account{in.ctx.now_ms(), status.email.value_or("")};
  auto saved = co_await storage_owner::save_network_account(*in.ctx.storage, std::move(account));
  if (!saved) {
    in.ctx.events->error(network::storage_error_code(saved.error()));
    co_return false;
  }
  co_await network::store_account_state(in.ctx, status);
  shared.last_status = status;
  shared.last_status_failure.reset();
  co_await settle(in);
  co_return co_await network::relay_allowed(in.ctx) != before;
}

asio::awaitable<bool> AccountCommands::State::sign_out() {
  Inputs in = inputs();
  if (!in.ctx.transport_running()) {
    refuse(R::not_configured);
    co_return false;
  }
  const bool before = co_await network::relay_allowed(in.ctx);
  co_await network::default_relay(shared, in.ctx);
  // The answer is not examined: signing out here never depends on the service.
  pb::AccountRequest request{pb::AccountRequest::SignOut{}};
  (void)co_await in.ctx.transport->service_request(std::move(request));
  auto removed = co_await storage_owner::save_network_account(*in.ctx.storage, std::nullopt);
  if (!removed) in.ctx.events->error(network::storage_error_code(removed.error()));
  (void)co_await storage_owner::save_network_members(*in.ctx.storage, std::nullopt);
  shared.last_status.reset();
  pending.reset();
  co_await settle(in);
  co_return co_await network::relay_allowed(in.ctx) != before;
}

asio::awaitable<void> AccountCommands::State::get_account() {
  Inputs in = inputs();
  if (in.ctx.storage) {
    // A member list older than two minutes (none, or one that cannot be read, counts as fetched
    // at 0) has the next account sync ask the service.
    auto members = co_await storage_owner::load_network_members(*in.ctx.storage);
    uint64_t fetched = members && *members ? (*members)->server_time_ms : 0;
    uint64_t now = in.ctx.now_ms();
    if (now > fetched && now - fetched > kMembersFreshMs) shared.refresh_needed = true;
  }
  co_await network::sync_account(shared, in.ctx);
  co_await network::publish_account(shared, in.ctx, true);
}

AccountCommands::AccountCommands(AccountPorts ports, core_events::EventSender events)
    : state_(std::make_unique<State>(State{std::move(ports), std::move(events), std::nullopt, {}})) {}
AccountCommands::~AccountCommands() = default;

bool AccountCommands::handles(const core::CoreCommand& command) {
  return command.get_if<cmd::NetworkGoogleBegin>() || command.get_if<cmd::NetworkGoogleFinish>() ||
         command.get_if<cmd::NetworkSignOut>() || command.get_if<cmd::GetNetworkAccount>();
}

asio::awaitable<bool> AccountCommands::handle(const core::CoreCommand& command) {
  if (const auto* begin = command.get_if<cmd::NetworkGoogleBegin>()) {
    co_await state_->begin(*begin);
    co_return false;
  }
  if (const auto* finish = command.get_if<cmd::NetworkGoogleFinish>()) co_return co_await state_->finish(*finish);
  if (command.get_if<cmd::NetworkSignOut>()) co_return co_await state_->sign_out();
  if (command.get_if<cmd::GetNetworkAccount>()) co_await state_->get_account();
  co_return false;
}

asio::awaitable<void> AccountCommands::sync(bool exchange) {
  if (exchange) state_->shared.refresh_needed = true;
  Inputs in = state_->inputs();
  co_await network::sync_account(state_->shared, in.ctx);
}

asio::awaitable<bool> AccountCommands::relay_allowed() {
  Inputs in = state_->inputs();
  co_return co_await network::relay_allowed(in.ctx);
}

bool AccountCommands::sign_in_pending() const { return state_->pending.has_value(); }

network::NetworkShared& AccountCommands::network() { return state_->shared; }

asio::awaitable<void> handle_command(DeviceCommands& device, AccountCommands& account,
                                     const core::CoreCommand& command) {
  if (!AccountCommands::handles(command)) co_return co_await device.handle(command);
  if (!device.initialized()) co_return device.fail(core::CoreErrorCode::not_initialized);
  const bool relay_changed = co_await account.handle(command);
  co_await device.report();
  if (relay_changed) co_await device.profile_pass();
}

}  // namespace korvane::presence
