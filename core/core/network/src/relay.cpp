// The relay handed to the transport, the relay decision and the network paths of the account's
// members, the presence check and the program's version.
#include <korvane/network/network.hpp>

#include <async/oneshot.hpp>
#include <async/time.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <mutex>
#include <set>

#ifndef KORVANE_RELAY_PEER_ID
// Each of these four values can be supplied by the build; a definition given there wins over the
// one here.
#define KORVANE_RELAY_PEER_ID ""
#endif
#ifndef KORVANE_RELAY_HOST
#define KORVANE_RELAY_HOST ""
#endif
#ifndef KORVANE_RELAY_IPV4
#define KORVANE_RELAY_IPV4 ""
#endif
#ifndef KORVANE_RELAY_IPV6
#define KORVANE_RELAY_IPV6 ""
#endif

namespace korvane::network {

using namespace std::chrono_literals;

// The static is built on the first call, which C++ makes thread-safe, and the returned reference
// stays valid until the program ends.
const RelaySettings& default_relay_settings() {
  static const RelaySettings settings{KORVANE_RELAY_PEER_ID, KORVANE_RELAY_HOST, KORVANE_RELAY_IPV4,
                                      KORVANE_RELAY_IPV6};
  return settings;
}

// Reports a failed lookup as an empty list instead of throwing, so `default_relay` needs one check
// to know that it must turn to the fallback addresses.
Resolver system_resolver() {
  return [](std::string host) -> asio::awaitable<std::vector<asio::ip::address>> {
    std::vector<asio::ip::address> out;
    if (host.empty()) co_return out;
    asio::ip::udp::resolver resolver(co_await asio::this_coro::executor);
    std::error_code ec;
    // The error goes into `ec` because `use_awaitable` alone would throw. The port is only needed
    // to form the query: just the address is kept, and `relay_config_from_addresses` adds the port
    // again.
    auto results = co_await resolver.async_resolve(host, "443", asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return out;
    for (const auto& entry : results) out.push_back(entry.endpoint().address());
    co_return out;
  };
}

namespace {

// Runs the resolver on its own and waits for it at most `limit`: a resolver that does not answer
// (getaddrinfo cannot be interrupted) is left to finish on its own.
asio::awaitable<std::vector<asio::ip::address>> resolve_within(const Resolver& resolver, std::string host,
                                                               std::chrono::milliseconds limit) {
  auto [tx, rx] = async::oneshot::channel<std::vector<asio::ip::address>>();
  // The lambda captures nothing and takes all its inputs by value. The coroutine may still be
  // running after the timeout has ended `resolve_within`, and a captured or referenced local would
  // then dangle.
  auto run = [](Resolver r, std::string h,
                async::oneshot::Sender<std::vector<asio::ip::address>> done) -> asio::awaitable<void> {
    auto found = co_await r(std::move(h));
    (void)done.send(std::move(found));
  };
  asio::co_spawn(co_await asio::this_coro::executor, run(resolver, std::move(host), std::move(tx)), asio::detached);
  auto wait = rx.recv();
  auto got = co_await async::with_timeout(std::move(wait), limit);
  // There are two layers to check: the outer one is empty when the limit passed, the inner one
  // when the channel gave no value. Both look like a failed lookup to the caller.
  if (!got || !*got) co_return std::vector<asio::ip::address>{};
  co_return std::move(**got);
}

// Writes the address bytes in network order. An IPv4 address fills only the first four bytes of
// `ip`, so `v6` must be read to know how many of them count.
p2p::IpPort ip_port(const asio::ip::address& a, uint16_t port) {
  p2p::IpPort out;
  out.port = port;
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), out.ip.begin());
  } else {
    out.v6 = true;
    auto b = a.to_v6().to_bytes();
    std::copy(b.begin(), b.end(), out.ip.begin());
  }
  return out;
}

}  // namespace

// Keeps the order of the addresses and drops repeats, since a resolver may return one address
// several times: A, B, A gives two entries.
tq::RelayConfig relay_config_from_addresses(const std::vector<asio::ip::address>& addresses, const p2p::PeerId& peer) {
  tq::RelayConfig config;
  config.peer = peer;
  for (const auto& a : addresses) {
    auto m = p2p::Multiaddr::quic(ip_port(a, 443));
    if (std::find(config.addresses.begin(), config.addresses.end(), m) == config.addresses.end())
      config.addresses.push_back(std::move(m));
  }
  return config;
}

// Does its work at most once an hour after a success. Configured at 0 s, a call at 3599 s returns
// at once and one at 3600 s resolves again. A stamp later than `now` also counts as recent.
// Without a usable peer id `relay_configured` stays false, so the next call tries again.
asio::awaitable<void> default_relay(NetworkShared& shared, const NetworkContext& ctx) {
  Instant now = ctx.clock->monotonic();
  if (shared.relay_configured && shared.relay_configured_at &&
      (*shared.relay_configured_at > now || now - *shared.relay_configured_at < 3600s))
    co_return;
  const auto& settings = shared.relay.settings;
  std::optional<tq::RelayConfig> config;
  if (auto peer = p2p::PeerId::parse(settings.peer_id)) {
    auto addresses = co_await resolve_within(shared.relay.resolver, settings.host, shared.relay.resolve_limit);
    // The fixed addresses are used only when the lookup gave nothing. A text that does not parse
    // sets `ec` and is skipped, so one unusable fallback does not lose the other.
    if (addresses.empty()) {
      std::error_code ec;
      for (const auto& text : {settings.ipv4_fallback, settings.ipv6_fallback}) {
        auto a = asio::ip::make_address(text, ec);
        if (!ec) addresses.push_back(a);
      }
    }
    config = relay_config_from_addresses(addresses, *peer);
  }
  shared.relay_configured = config.has_value();
  // The clock is read again because the lookup may have taken up to `resolve_limit`; the hour
  // counts from the end of the work.
  shared.relay_configured_at = ctx.clock->monotonic();
  if (ctx.transport != nullptr) (void)ctx.transport->configure_relay(std::move(config));
}

// A store that is not available, a failed read and a missing account all answer false, so the
// relay is allowed only on a positive proof of a valid account.
asio::awaitable<bool> relay_allowed(const NetworkContext& ctx) {
  if (!ctx.store_available()) co_return false;
  auto account = co_await storage_owner::load_network_account(*ctx.storage);
  if (!account || !*account) co_return false;
  auto members = co_await load_members(ctx);
  co_return account_valid(members, ctx.now_ms());
}

// Hands the transport the union of two sources: the devices recorded as relay peers, and the
// trusted devices whose identity key belongs to a listed member. A source that cannot be read adds
// nothing and does not stop the other.
asio::awaitable<void> apply_relay_settings(const NetworkContext& ctx) {
  if (!ctx.transport_running()) co_return;
  bool allowed = co_await relay_allowed(ctx);
  std::vector<DeviceId> peers;
  auto recorded = co_await storage_owner::list_relay_peers(*ctx.storage);
  if (recorded)
    for (const auto& d : *recorded)
      if (std::find(peers.begin(), peers.end(), d) == peers.end()) peers.push_back(d);
  auto members = co_await load_members(ctx);
  if (members) {
    auto keys = co_await ctx.trusted->identity_keys();
    if (keys)
      for (const auto& k : *keys) {
        auto peer = peer_text(k.identity_key);
        if (!peer) continue;
        // Members are known by peer text and trusted devices by key, so the key is first turned
        // into its peer text. Only the listing counts here, not the member's time window;
        // `allowed` carries the validity of the account.
        bool member = std::any_of(members->members.begin(), members->members.end(),
                                  [&](const NetworkMember& m) { return m.peer == *peer; });
        if (member && std::find(peers.begin(), peers.end(), k.device) == peers.end()) peers.push_back(k.device);
      }
  }
  (void)ctx.transport->set_network_preference(std::move(peers), allowed);
}

namespace {

// Finds the earliest instant after `now` at which a time window of the account or a member may
// open or close. With `now` at 100 and instants 90, 150 and 120 the result is 120. It is empty
// when nothing lies ahead.
std::optional<uint64_t> next_window_change(const std::optional<NetworkMembers>& members, uint64_t now) {
  if (!members || members->members.empty()) return std::nullopt;
  // Saturating sums keep a very large stored time at the maximum; a wrapped sum would look like an
  // instant long past.
  std::vector<uint64_t> instants = {sat_add(members->verified_until_ms, kGraceMs),
                                    sat_add(members->fetched_at_ms, kMemberListedUntilMs),
                                    sat_add(members->fetched_at_ms, kMemberListedFromMs)};
  for (const auto& m : members->members) instants.push_back(sat_add(m.verified_until_ms, kGraceMs));
  std::optional<uint64_t> best;
  for (uint64_t t : instants)
    if (t > now && (!best || t < *best)) best = t;
  return best;
}

}  // namespace

asio::awaitable<void> update_transport_paths(NetworkShared& shared, const NetworkContext& ctx) {
  if (!ctx.transport_running()) co_return;
  uint64_t now = ctx.now_ms();
  auto account = co_await storage_owner::load_network_account(*ctx.storage);
  bool signed_in = account && account->has_value();
  auto members = co_await load_members(ctx);

  // The ordered sets give both lists a fixed order without repeats, so the comparison with
  // `last_paths` sees real changes and not a different order.
  std::set<std::string> trusted_peers;
  auto keys = co_await ctx.trusted->identity_keys();
  if (keys)
    for (const auto& k : *keys)
      if (auto p = peer_text(k.identity_key)) trusted_peers.insert(*p);

  std::vector<std::string> list_a;
  for (const auto& p : trusted_peers)
    if (current_member(signed_in, members, p, now)) list_a.push_back(p);

  std::optional<std::string> own = ctx.own_identity ? peer_text(*ctx.own_identity) : std::nullopt;
  std::vector<std::string> list_b;
  if (signed_in && account_valid(members, now)) {
    std::set<std::string> unpaired;
    // `own` is optional: when the own identity is unknown it equals no peer, and nobody is left
    // out on its account.
    for (const auto& m : members->members)
      if (member_verified(m, now) && m.peer != own && trusted_peers.count(m.peer) == 0) unpaired.insert(m.peer);
    list_b.assign(unpaired.begin(), unpaired.end());
  }
  auto deadline = next_window_change(members, now);

  // Equal lists are not enough to stop here: once the stored deadline is reached, a window may
  // have changed, so the paths are sent again.
  if (shared.last_paths && shared.last_paths->members == list_a && shared.last_paths->unpaired == list_b &&
      (!shared.last_paths->deadline_ms || now < *shared.last_paths->deadline_ms))
    co_return;

  std::vector<p2p::PeerId> parsed;
  // A text that does not parse is left out for the transport but stays in `list_b`, so it does not
  // look like a change on the next call.
  for (const auto& text : list_b)
    if (auto p = p2p::PeerId::parse(text)) parsed.push_back(std::move(*p));
  (void)ctx.transport->update_network_paths(std::move(parsed));
  bool confirmed = true;
  if (ctx.reload_peers) {
    auto reload = ctx.reload_peers();
    confirmed = co_await std::move(reload);
  }
  // The state is remembered only after a confirmed reload. Otherwise the next call finds a
  // difference and repeats both steps.
  if (confirmed) shared.last_paths = LastPaths{std::move(list_a), std::move(list_b), deadline};
}

// Contact 4 s ago counts and contact exactly 10 s ago does not. An `attended` later than `now`
// counts as recent.
bool recent_contact_or_flag(bool foreground, std::optional<Instant> attended, Instant now) {
  if (foreground) return true;
  if (!attended) return false;
  return *attended > now || now - *attended < 10s;
}

namespace {
// Guards `version_text`, which is read and written only with this lock held.
std::mutex version_mutex;
std::optional<std::string> version_text;
}  // namespace

// The first version that is not blank stays; later calls change nothing. A blank text returns
// early and leaves the place free for a real one.
void set_app_version(std::string_view version) {
  auto first = version.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return;
  auto last = version.find_last_not_of(" \t\r\n\f\v");
  std::lock_guard lock(version_mutex);
  // Both positions are inclusive, hence the + 1: in " 1.2 " they are 1 and 3, which gives the
  // three characters "1.2".
  if (!version_text) version_text = std::string(version.substr(first, last - first + 1));
}

// Returns a copy made under the lock, so the caller holds no reference to the guarded text.
std::optional<std::string> app_version() {
  std::lock_guard lock(version_mutex);
  return version_text;
}

}  // namespace korvane::network
