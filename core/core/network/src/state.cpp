// The account state in the store, the account's devices and the account view.
#include <korvane/network/network.hpp>
#include <korvane/protocol/device_id.hpp>

#include <algorithm>
#include <limits>
#include <set>

namespace korvane::network {

namespace rq = storage::request;

// The store keeps the members' two times in its fields "server_time_ms" (the local time the
// answer was fetched at) and "verified_for_ms" (the instant the account is verified until).
storage::StoredNetworkMembers to_stored(const NetworkMembers& members) {
  // `from_stored` is the mirror of this function. A field added to `NetworkMembers` has to be
  // carried in both, or it is lost between a save and the next load.
  storage::StoredNetworkMembers s;
  s.lapsed = members.lapsed;
  s.account_id = members.account_id;
  s.server_time_ms = members.fetched_at_ms;
  s.verified_for_ms = members.verified_until_ms;
  // The values are matched by position, so their order must follow the stored member's fields.
  for (const auto& m : members.members) s.members.push_back({m.peer, m.platform, m.verified_until_ms});
  return s;
}

NetworkMembers from_stored(const storage::StoredNetworkMembers& stored) {
  NetworkMembers m;
  m.lapsed = stored.lapsed;
  m.account_id = stored.account_id;
  m.fetched_at_ms = stored.server_time_ms;
  m.verified_until_ms = stored.verified_for_ms;
  for (const auto& s : stored.members) m.members.push_back({s.peer, s.platform, s.verified_for_ms});
  return m;
}

// No store, a failed read and no saved record all give an empty result; callers cannot tell them
// apart and treat each as having no members.
asio::awaitable<std::optional<NetworkMembers>> load_members(const NetworkContext& ctx) {
  if (ctx.storage == nullptr) co_return std::nullopt;
  auto r = co_await storage_owner::load_network_members(*ctx.storage);
  if (!r || !*r) co_return std::nullopt;
  co_return from_stored(**r);
}

asio::awaitable<void> store_account_state(const NetworkContext& ctx, const pb::AccountStatus& status) {
  if (ctx.storage == nullptr) co_return;
  const auto& owner = *ctx.storage;
  // `wall` is signed and may be negative, which is checked before the offset is computed. `now` is
  // the unsigned time that the members' windows are built on.
  int64_t wall = ctx.clock->now_ms();
  uint64_t now = ctx.now_ms();
  NetworkMembers members = members_from_status(status, now);

  // Peers removed from the account within the last hour stay hidden while the server lists them.
  std::set<std::string> hidden;
  auto intro = co_await storage_owner::load_circle_introductions(owner);
  if (intro) {
    auto& recent = intro->recent_peers;
    size_t before = recent.size();
    // An entry has done its work once the server no longer lists the peer, or once
    // `kRemovalHiddenMs` has passed since its stamp. At exactly that age it is dropped and the
    // peer shows again if still listed.
    std::erase_if(recent, [&](const storage::CircleIntroductions::Recent& r) {
      bool listed = std::any_of(members.members.begin(), members.members.end(),
                                [&](const NetworkMember& m) { return m.peer == r.peer; });
      return !listed || now >= sat_add(r.introduced_at_ms, kRemovalHiddenMs);
    });
    for (const auto& r : recent) hidden.insert(r.peer);
    // The store is written only when entries were dropped; the filter can only shrink the list, so
    // comparing sizes is enough.
    if (recent.size() != before) (void)co_await storage_owner::save_circle_introductions(owner, *intro);
  }
  // This must come after the filter above, which needs the server's full list. Taken out earlier,
  // a hidden peer would seem no longer listed, its entry would be dropped, and the next status
  // would bring it back.
  std::erase_if(members.members, [&](const NetworkMember& m) { return hidden.count(m.peer) > 0; });
  (void)co_await storage_owner::save_network_members(owner, to_stored(members));

  // The clock offset, and the floor lowered towards the later of both clocks; a server time never
  // raises it, so a server far ahead cannot make replay and expiry checks refuse everything.
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // A server time of zero is not used. The other two bounds make the cast exact and keep the
  // subtraction of two non-negative values from overflowing.
  if (status.server_time_ms > 0 && wall >= 0 && status.server_time_ms <= kMax) {
    auto server = static_cast<int64_t>(status.server_time_ms);
    // The offset is what must be added to local time to get server time: server 1000 and wall 400
    // give 600. `server_time_ms` does that addition.
    int64_t offset = server - wall;
    (void)co_await storage_owner::request<void>(
        owner, [&](auto reply) { return rq::Network{rq::SaveServerClock{offset, std::move(reply)}}; });
    (void)co_await storage_owner::request<bool>(
        owner, [&](auto reply) { return rq::Network{rq::LowerClockFloor{server, wall, std::move(reply)}}; });
  }
}

// Estimates the server's present time without asking it, from local time and the offset that
// `store_account_state` saved. It is empty until an offset has been saved.
asio::awaitable<std::optional<uint64_t>> server_time_ms(const NetworkContext& ctx) {
  if (ctx.storage == nullptr) co_return std::nullopt;
  auto r = co_await storage_owner::request<std::optional<int64_t>>(
      *ctx.storage, [&](auto reply) { return rq::Network{rq::LoadServerClock{std::move(reply)}}; });
  if (!r || !*r) co_return std::nullopt;
  int64_t offset = **r;
  int64_t now = static_cast<int64_t>(ctx.now_ms());
  int64_t sum = 0;
  // The offset may be negative: 1000 with -600 gives 400. A sum below zero is refused, since the
  // cast would turn it into a huge time.
  if (__builtin_add_overflow(now, offset, &sum) || sum < 0) co_return std::nullopt;
  co_return static_cast<uint64_t>(sum);
}

namespace {

// The switch has no default, so compilers can warn when a platform is added. The last return
// covers a value outside the enumeration.
core::AccountDevicePlatform view_platform(pb::DevicePlatform p) {
  switch (p) {
    case pb::DevicePlatform::android: return core::AccountDevicePlatform::android;
    case pb::DevicePlatform::linux: return core::AccountDevicePlatform::linux;
    case pb::DevicePlatform::windows: return core::AccountDevicePlatform::windows;
    case pb::DevicePlatform::other: return core::AccountDevicePlatform::other;
  }
  return core::AccountDevicePlatform::other;
}

}  // namespace

// Ends in exactly one event on every path, either a refusal or the device list, so a waiting view
// gets an answer.
asio::awaitable<void> list_account_devices(const NetworkContext& ctx) {
  if (!ctx.transport_running()) {
    ctx.events->refused(AccountRefusalReason::not_configured);
    co_return;
  }
  pb::AccountRequest request{pb::AccountRequest::ListDevices{}};
  auto r = co_await ctx.transport->service_request(std::move(request));
  if (!r) {
    ctx.events->refused(refusal_reason_for_failure(static_cast<uint8_t>(r.error())));
    co_return;
  }
  if (auto* e = std::get_if<pb::AccountResponse::Error>(&r->value)) {
    ctx.events->refused(refusal_reason_for_error(e->code));
    co_return;
  }
  auto* list = std::get_if<pb::AccountResponse::Devices>(&r->value);
  // The server answered, but with some other kind of response, which is reported as unavailable.
  if (list == nullptr) {
    ctx.events->refused(AccountRefusalReason::unavailable);
    co_return;
  }
  // If the trusted devices cannot be read this stays empty, and the account's devices are still
  // reported, only without their pairing.
  std::vector<std::pair<std::string, core::PairedDevice>> paired;
  auto active = co_await ctx.trusted->active();
  if (active)
    for (const auto& d : *active)
      if (auto peer = peer_text(d.identity_key)) paired.emplace_back(*peer, core::PairedDevice{d.device, d.label});
  std::vector<AccountDeviceView> views;
  for (const auto& entry : list->devices) {
    AccountDeviceView v{entry.peer, view_platform(entry.platform), entry.linked_at_ms, entry.this_device, std::nullopt};
    // The account knows devices by peer text, so that is what links an entry to a paired device.
    // The first match is taken.
    for (const auto& [peer, device] : paired)
      if (peer == entry.peer) {
        v.paired = device;
        break;
      }
    views.push_back(std::move(v));
  }
  ctx.events->account_devices(std::move(views));
}

// Turns the answer into one of three outcomes: done, refused by the server, or not reached. The
// transport is held by reference and must outlive the coroutine.
asio::awaitable<RemovalOutcome> request_device_removal(AccountTransport& transport, std::string peer) {
  pb::AccountRequest request{pb::AccountRequest::RemoveDevice{std::move(peer)}};
  auto r = co_await transport.service_request(std::move(request));
  if (!r) co_return RemovalUnreachable{static_cast<uint8_t>(r.error())};
  if (std::holds_alternative<pb::AccountResponse::Done>(r->value)) co_return RemovalDone{};
  if (auto* e = std::get_if<pb::AccountResponse::Error>(&r->value)) {
    // A device the server does not know is already gone, which is the wanted result, so repeating
    // a removal succeeds.
    if (e->code == pb::AccountErrorCode::not_found) co_return RemovalDone{};
    co_return RemovalRefused{e->code};
  }
  co_return RemovalRefused{pb::AccountErrorCode::forbidden};
}

// Meant for the two failed outcomes, each with its own table. `RemovalDone` falls through to
// unavailable, so success must be checked first.
AccountRefusalReason refusal_for(const RemovalOutcome& outcome) {
  if (auto* r = std::get_if<RemovalRefused>(&outcome)) return refusal_reason_for_error(r->code);
  if (auto* u = std::get_if<RemovalUnreachable>(&outcome)) return refusal_reason_for_failure(u->kind);
  return AccountRefusalReason::unavailable;
}

// Gathers the account view from the store, the transport and the last status, and sends it only
// when it differs from the last one sent or `force` is set. A source that fails leaves its part at
// the default, so a view can still be built.
asio::awaitable<void> publish_account(NetworkShared& shared, const NetworkContext& ctx, bool force) {
  bool signed_in = false;
  if (ctx.storage != nullptr) {
    auto account = co_await storage_owner::load_network_account(*ctx.storage);
    signed_in = account && account->has_value();
  }
  tq::ReachabilityFlags flags;
  if (ctx.transport_running()) {
    auto f = co_await ctx.transport->reachability_flags();
    if (f) flags = *f;
  }
  auto members = co_await load_members(ctx);
  uint64_t now = ctx.now_ms();

  std::vector<PausedDevice> paused;
  uint64_t unpaired = 0;
  if (ctx.store_available()) {
    auto keys = co_await ctx.trusted->identity_keys();
    if (keys) {
      paused = paused_devices(*keys, signed_in, members, now);
      std::optional<std::string> own = ctx.own_identity ? peer_text(*ctx.own_identity) : std::nullopt;
      // Unpaired members are counted only for a valid account and a known own identity; otherwise
      // the count stays 0.
      if (account_valid(members, now) && ctx.own_identity) {
        // Holds the own device and all trusted ones. With members self, A, B and C, of which A is
        // trusted, the count is 2.
        std::set<std::string> known;
        if (own) known.insert(*own);
        for (const auto& k : *keys)
          if (auto p = peer_text(k.identity_key)) known.insert(*p);
        for (const auto& m : members->members)
          if (known.count(m.peer) == 0) ++unpaired;
      }
    }
  }

  NetworkAccountView view;
  view.signed_in = signed_in;
  // The address and the device count live only in memory and stay empty until a status has
  // arrived.
  view.email = shared.last_status ? shared.last_status->email : std::nullopt;
  view.relay_allowed = true;
  view.devices = shared.last_status ? std::optional<uint32_t>(shared.last_status->devices) : std::nullopt;
  view.server_connected = flags.relay_connected;
  view.reachable_anywhere = flags.reachable_via_relay;
  // A device without any saved members is not asked to sign in again; the request is for an
  // account that was there and is no longer valid.
  view.needs_sign_in_again = members.has_value() && !account_valid(members, now);
  view.verified_until_ms = members ? std::optional<uint64_t>(members->verified_until_ms) : std::nullopt;
  view.paused = std::move(paused);
  // Clamped before the cast, which would otherwise wrap a larger count to a small one.
  view.unpaired_members = static_cast<uint32_t>(std::min<uint64_t>(unpaired, std::numeric_limits<uint32_t>::max()));
  view.anywhere_allowed = true;

  if (!force && shared.last_view && *shared.last_view == view) co_return;
  shared.last_view = view;
  ctx.events->account(view);
}

}  // namespace korvane::network
