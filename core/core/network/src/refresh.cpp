// The network refresh: decides when to ask the account server for the status again, asks it,
// stores the answer, retries undelivered removals, reports the version once, and ends every run
// by pushing the paths and relay settings and publishing the account view when it changed.
#include <korvane/network/network.hpp>

#include <async/time.hpp>

#include <algorithm>
#include <set>

namespace korvane::network {

using namespace std::chrono_literals;

namespace {

// Each run of sync_account gathers reasons to ask the account server in refresh_needed, asks at
// most once for the status, and then pushes the settings. The flag lives in NetworkShared and is
// cleared only when fetch_status starts, so a reason found while no relay is configured waits for
// a later run. Ages of stored members use the wall clock, while the pauses between attempts use
// the monotonic one. push_transport_settings takes the same closing steps without asking the
// server or publishing a view.
constexpr uint64_t kSightingAgeMs = 60'000;
constexpr uint64_t kStaleAgeMs = 72'000'000;  // 20 hours
constexpr uint64_t kUnlistedEarlyAgeMs = 120'000;
constexpr uint64_t kUnlistedLateAgeMs = 3'600'000;
// During the first 30 minutes that a device is unlisted, members two minutes old are asked for
// again; after that they must be an hour old.
constexpr auto kUnlistedEarlyPeriod = 1800s;
constexpr auto kQuietAfterFailure = 300s;

// Without members the fetch time is 0, so they look as old as the clock itself. A fetch time ahead
// of now, as after the clock was set back, gives age 0 rather than a wrapped number.
uint64_t age_ms(uint64_t now, const std::optional<NetworkMembers>& members) {
  uint64_t fetched = members ? members->fetched_at_ms : 0;
  return now > fetched ? now - fetched : 0;
}

// The end is excluded: with 300 s, 299 s is within and 300 s is not. An instant ahead of now
// counts as within.
bool within(std::optional<Instant> since, Instant now, std::chrono::seconds period) {
  return since && (*since > now || now - *since < period);
}

asio::awaitable<void> retry_pending_removals(const NetworkContext& ctx) {
  auto intro = co_await storage_owner::load_circle_introductions(*ctx.storage);
  if (!intro || intro->removed_peers.empty()) co_return;
  std::vector<std::string> still;
  for (const auto& peer : intro->removed_peers) {
    auto outcome = co_await request_device_removal(*ctx.transport, peer);
    // A refusal is an answer too, so the peer is dropped; only those that got no answer stay for
    // the next run.
    if (std::holds_alternative<RemovalUnreachable>(outcome)) still.push_back(peer);
  }
  intro->removed_peers = std::move(still);
  (void)co_await storage_owner::save_circle_introductions(*ctx.storage, std::move(*intro));
}

// Whether some trusted device's peer is missing from a valid account's members.
asio::awaitable<bool> some_device_unlisted(const NetworkContext& ctx, const std::optional<NetworkMembers>& members,
                                           uint64_t now) {
  // Also guards the dereference of members below, since a valid account has a record.
  if (!account_valid(members, now)) co_return false;
  auto keys = co_await ctx.trusted->identity_keys();
  if (!keys) co_return false;
  std::set<std::string> listed;
  for (const auto& m : members->members) listed.insert(m.peer);
  for (const auto& k : *keys) {
    auto peer = peer_text(k.identity_key);
    if (peer && listed.count(*peer) == 0) co_return true;
  }
  co_return false;
}

asio::awaitable<void> fetch_status(NetworkShared& shared, const NetworkContext& ctx, RefreshLimits limits) {
  // Cleared before the answer is known, so a failed request does not repeat on the next run
  // through this flag alone.
  shared.refresh_needed = false;
  pb::AccountRequest request{pb::AccountRequest::Status{}};
  auto call = ctx.transport->service_request(std::move(request));
  auto outcome = co_await async::with_timeout(std::move(call), limits.request_limit);
  const pb::AccountStatus* status = nullptr;
  // Three layers are opened here: the time limit, the transport's result and the kind of answer.
  // The pointer leads into outcome, which must stay untouched while status is used.
  if (outcome && *outcome) status = std::get_if<pb::AccountStatus>(&(*outcome)->value);
  if (status == nullptr) {
    shared.last_status_failure = ctx.clock->monotonic();
    co_return;
  }
  shared.last_status_failure.reset();
  if (!status->linked) {
    // The status answer carries no lapsed flag: an unlinked device's members are deleted.
    (void)co_await storage_owner::save_network_account(*ctx.storage, std::nullopt);
    (void)co_await storage_owner::save_network_members(*ctx.storage, std::nullopt);
    shared.last_status.reset();
    co_return;
  }
  co_await store_account_state(ctx, *status);
  shared.last_status = *status;

  auto version = app_version();
  if (version && version != shared.last_reported_version) {
    // Noted before sending and not undone on failure, so each version is tried once per
    // NetworkShared.
    shared.last_reported_version = version;
    pb::AccountRequest report{pb::AccountRequest::ReportVersion{*version}};
    auto sent = ctx.transport->service_request(std::move(report));
    (void)co_await async::with_timeout(std::move(sent), limits.request_limit);
  }
}

}  // namespace

asio::awaitable<void> sync_account(NetworkShared& shared, const NetworkContext& ctx, RefreshLimits limits) {
  if (!ctx.transport_running()) co_return;
  auto account = co_await storage_owner::load_network_account(*ctx.storage);
  // Ends the whole run: unlike push_transport_settings, nothing is pushed when the account record
  // cannot be read.
  if (!account) {
    ctx.events->error(storage_error_code(account.error()));
    co_return;
  }
  bool signed_in = account->has_value();
  // Comes before the status decision, which requires relay_configured.
  if (signed_in) co_await default_relay(shared, ctx);

  uint64_t counter = ctx.transport->link_counter();
  if (counter != shared.link_counter_seen) {
    shared.link_counter_seen = counter;
    shared.refresh_needed = true;
  }

  auto members = co_await load_members(ctx);
  auto flags = co_await ctx.transport->reachability_flags();
  bool connected = flags && flags->relay_connected;
  uint64_t now = ctx.now_ms();

  if (connected) {
    // Only a change to connected counts. The first connection always asks; after a loss, members
    // fetched 30 s ago are left alone and those fetched 90 s ago are asked for again.
    if (shared.server_presence != ServerPresence::connected &&
        (shared.server_presence == ServerPresence::never_seen || !members || age_ms(now, members) >= kSightingAgeMs))
      shared.refresh_needed = true;
    if (signed_in) co_await retry_pending_removals(ctx);
  }
  // Updated after the test above, which needs the previous value. A server not yet seen stays
  // never_seen, not lost.
  if (connected)
    shared.server_presence = ServerPresence::connected;
  else if (shared.server_presence != ServerPresence::never_seen)
    shared.server_presence = ServerPresence::lost;

  Instant mono = ctx.clock->monotonic();
  bool stale = !members || age_ms(now, members) >= kStaleAgeMs;
  bool recently_failed = within(shared.last_status_failure, mono, kQuietAfterFailure);

  bool unlisted = false;
  if (signed_in && ctx.store_available()) unlisted = co_await some_device_unlisted(ctx, members, now);
  if (unlisted) {
    // Keeps the first sighting across runs, so the early period is not restarted each time.
    if (!shared.unlisted_since) shared.unlisted_since = mono;
    uint64_t age = age_ms(now, members);
    bool early = within(shared.unlisted_since, mono, kUnlistedEarlyPeriod);
    // With members three minutes old, a device unlisted for 10 minutes triggers a request and one
    // unlisted for 40 minutes does not; at 61 minutes old, both do.
    if (!recently_failed && ((age >= kUnlistedEarlyAgeMs && early) || age >= kUnlistedLateAgeMs))
      shared.refresh_needed = true;
  } else {
    shared.unlisted_since.reset();
  }

  // The pause after a failure holds back only the staleness reason here; a changed link counter or
  // a new connection asks at once.
  if (signed_in && shared.relay_configured && (shared.refresh_needed || (stale && !recently_failed)))
    co_await fetch_status(shared, ctx, limits);

  // Follows the fetch so that a new status is already stored, and runs even when nothing was
  // fetched.
  co_await update_transport_paths(shared, ctx);
  co_await apply_relay_settings(ctx);
  co_await publish_account(shared, ctx, false);
}

asio::awaitable<void> push_transport_settings(NetworkShared& shared, const NetworkContext& ctx) {
  if (!ctx.transport_running()) co_return;
  auto account = co_await storage_owner::load_network_account(*ctx.storage);
  if (!account) {
    // Without the record the device counts as signed out: no relay, and the paths and relay
    // settings of a device without an account.
    ctx.events->error(storage_error_code(account.error()));
  } else if (account->has_value()) {
    co_await default_relay(shared, ctx);
  }
  // Reached with an account, without one and after a failed read alike.
  co_await update_transport_paths(shared, ctx);
  co_await apply_relay_settings(ctx);
}

}  // namespace korvane::network
