// What the account commands' tests run on: a real encrypted store, the device and account commands
// on it with an injected clock and random source, every event they publish in a comparable text
// form, and the Python and Node checks of the authorization URL.
#pragma once

#include "../../../network/tests/fixture.hpp"

#include <korvane/presence/account.hpp>
#include <korvane/protocol/sign_in.hpp>
#include <korvane/storage/worker.hpp>
#include <korvane/transport_quic/peers.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane::presence::testing {

namespace cmd = core::cmd;
namespace ev = core::events;
namespace pb = peer_bodies;
namespace rq = storage::request;
using R = core::AccountRefusalReason;
using json = nlohmann::json;
using network::testing::kStart;

// Fills each request with consecutive byte values (so the salt, state and verifier are known), or
// fails from a given request on.
class CountingRandom final : public base::RandomSource {
 public:
  base::Result<void, base::RandomError> fill(std::span<uint8_t> out) override {
    if (fail_from && calls >= *fail_from) return base::unexpected(base::RandomError{});
    ++calls;
    for (auto& b : out) b = next++;
    return {};
  }
  uint8_t next = 1;
  size_t calls = 0;
  std::optional<size_t> fail_from;
};

inline std::string reason_name(R r) {
  static constexpr const char* kNames[] = {"invalid_proof", "email_not_verified", "email_in_use", "cancelled",
                                           "no_google_account", "expired", "suspended", "rate_limited",
                                           "unreachable", "unavailable", "not_configured", "removed"};
  return kNames[static_cast<size_t>(r)];
}

// Events in text form: a refusal's reason, an error's code, whether a start carries a URL or the
// server client, the account view's signed-in state and email, the profile report.
inline std::string text(const core::CoreEvent& e) {
  if (const auto* r = std::get_if<ev::NetworkAccountRefused>(&e)) return "refused " + reason_name(r->reason);
  if (const auto* err = std::get_if<ev::Error>(&e)) return "error " + std::string(core::error_text(err->code));
  if (const auto* s = std::get_if<ev::NetworkGoogleStarted>(&e)) {
    std::string out = "started";
    if (s->authorize_url) out += " url";
    if (s->server_client_id) out += " server " + *s->server_client_id;
    return out;
  }
  if (const auto* a = std::get_if<ev::NetworkAccount>(&e))
    return std::string("account ") + (a->account.signed_in ? "in" : "out") +
           (a->account.email ? " " + *a->account.email : "");
  if (std::get_if<ev::DeviceProfileChanged>(&e)) return "profile";
  return "event " + std::to_string(e.index());
}

inline const SignInSettings kSettings{"https://accounts.example.test/o/oauth2/v2/auth",
                                      std::string(60, 'd') + ".example.test",
                                      std::string(60, 's') + ".example.test"};

class Commands {
 public:
  explicit Commands(std::shared_ptr<network::AccountTransport> t = nullptr, SignInSettings settings = kSettings)
      : transport(std::move(t)) {
    owner = std::shared_ptr<const storage::StorageOwner>(std::shared_ptr<void>(), &store.owner());
    DevicePorts ports;
    ports.initialized = [this] { return initialized; };
    ports.link = [this]() -> std::optional<DeviceLink> {
      if (!identity) return std::nullopt;
      return DeviceLink{owner, key.device_id()};
    };
    ports.profile_pass = [this]() -> asio::awaitable<void> {
      ++passes;
      co_return;
    };
    device.emplace(std::move(ports), core_events::EventSender(tx));
    AccountPorts a;
    a.link = [this] {
      AccountLink link;
      link.owner = owner;
      if (identity) link.identity_key = key.public_key();
      if (transport_running) link.transport = transport;
      return link;
    };
    a.settings = std::move(settings);
    a.clock = &clock;
    a.random = &random;
    account.emplace(std::move(a), core_events::EventSender(tx));
  }

  template <class T>
  T run(asio::awaitable<T> aw) {
    return loop.run(std::move(aw));
  }

  // Runs one command through the route's handling and returns what it published.
  std::vector<std::string> send(core::CoreCommand c) {
    run([&]() -> asio::awaitable<void> { co_await handle_command(*device, *account, c); }());
    std::vector<std::string> out;
    while (auto e = rx.try_recv()) {
      if (const auto* s = std::get_if<ev::NetworkGoogleStarted>(&*e)) started = *s;
      if (const auto* a = std::get_if<ev::NetworkAccount>(&*e)) view = a->account;
      out.push_back(text(*e));
    }
    return out;
  }

  void store_profile(std::array<uint8_t, 32> hardware_key) {
    auto done = run(storage_owner::request<void>(store.owner(), [&](auto reply) {
      return rq::Network{rq::SaveDeviceDefaults{"desk", uint8_t(protocol::DevicePlatform::Linux), hardware_key,
                                                std::move(reply)}};
    }));
    ASSERT_TRUE(done);
  }
  void store_account(std::string email) {
    ASSERT_TRUE(run(storage_owner::save_network_account(store.owner(), storage::StoredNetworkAccount{1, email})));
  }
  std::optional<storage::StoredNetworkAccount> stored_account() {
    return run(storage_owner::load_network_account(store.owner())).value();
  }
  bool members_stored() { return run(storage_owner::load_network_members(store.owner())).value().has_value(); }

  // The peer identity bytes the nonce is computed over.
  base::Bytes peer_bytes() const { return transport_quic::peer_id_from_identity_key(key.public_key())->bytes(); }

  // The relay counts as configured, so that the build's default relay is not resolved.
  void relay_configured() {
    account->network().relay_configured = true;
    account->network().relay_configured_at = clock.monotonic();
  }

  transport_quic::test::Loop loop;
  base::FakeClock clock{kStart};
  network::testing::Store store;
  std::shared_ptr<const storage::StorageOwner> owner;
  std::shared_ptr<network::AccountTransport> transport;
  identity::IdentityKeyPair key = *identity::generate_secret();
  bool initialized = true;
  bool identity = true;
  bool transport_running = true;
  int passes = 0;
  CountingRandom random;
  async::broadcast::Sender<core::CoreEvent> tx{async::broadcast::channel<core::CoreEvent>(64).first};
  async::broadcast::Receiver<core::CoreEvent> rx{tx.subscribe()};
  std::optional<DeviceCommands> device;
  std::optional<AccountCommands> account;
  std::optional<ev::NetworkGoogleStarted> started;
  std::optional<core::NetworkAccountView> view;
};

// The authorization URL as Python's urllib.parse reads it: scheme, host and path, then the query
// parameters in order.
inline json parse_url(const std::string& url) {
  auto py = storage::testing::run_command(
      {"python3", "-c",
       "import sys,json,urllib.parse\n"
       "u=urllib.parse.urlsplit(sys.argv[1])\n"
       "print(json.dumps({'base':u.scheme+'://'+u.netloc+u.path,"
       "'query':urllib.parse.parse_qsl(u.query,keep_blank_values=True,strict_parsing=True)}))",
       url});
  EXPECT_EQ(py.status, 0) << py.err;
  return py.status == 0 ? json::parse(py.out) : json{{"base", ""}, {"query", json::array()}};
}

// The PKCE S256 challenge of a verifier as Node's crypto computes it.
inline std::string node_challenge(const std::string& verifier) {
  auto node = storage::testing::run_command(
      {KORVANE_NODE, "-e",
       "process.stdout.write(require('crypto').createHash('sha256').update(process.argv[1]).digest('base64url'))",
       verifier});
  EXPECT_EQ(node.status, 0) << node.err;
  return node.out;
}

// The sign-in nonce as Python's hashlib computes it from the peer identity bytes and the salt.
inline std::string python_nonce(base::ByteView peer, std::string_view salt_hex) {
  auto py = storage::testing::run_command(
      {"python3", "-c",
       "import sys,hashlib,base64\n"
       "p=bytes.fromhex(sys.argv[1]); s=bytes.fromhex(sys.argv[2])\n"
       "d=hashlib.sha256(b'korvane/sign-in/1'+b'\\x00'+bytes([min(len(p),255)])+p+s).digest()\n"
       "print(base64.urlsafe_b64encode(d).decode().rstrip('='),end='')",
       base::hex_encode(peer), std::string(salt_hex)});
  EXPECT_EQ(py.status, 0) << py.err;
  return py.out;
}

// The query parameters' names in order, and the value of one.
inline std::vector<std::string> names_of(const json& parsed) {
  std::vector<std::string> out;
  for (const auto& kv : parsed["query"]) out.push_back(kv[0].get<std::string>());
  return out;
}
inline std::string param(const json& parsed, std::string_view name) {
  for (const auto& kv : parsed["query"])
    if (kv[0].get<std::string>() == name) return kv[1].get<std::string>();
  return {};
}

}  // namespace korvane::presence::testing
