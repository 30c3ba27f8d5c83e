// The account device commands and the sign-out of an emergency wipe.
#include <korvane/network/network.hpp>
#include <korvane/protocol/device_id.hpp>

#include <async/time.hpp>

#include <algorithm>

namespace korvane::network {

namespace {

// Removes devices from the account and signs the account out, with the server asked before
// anything local changes. For a trusted device the server's answer steers the rest: a refusal ends
// the command, while an unreachable server still allows local removal if the circle switch is on.
// In that case the peer is stored as pending, and the network refresh asks the server again later.
// Outcomes the user should see go to the event sink, not to the caller.
constexpr uint64_t kRemovalNoticeLifetimeMs = 604'800'000;  // 7 days
constexpr size_t kMaxRemovalNotices = 64;

// Tells the remaining trusted devices about the removal and, when the server was not reached,
// keeps the peer for a later removal request. Failures are not reported; an unreadable record is
// left alone rather than replaced by one holding only the new entries.
asio::awaitable<void> record_circle_removal(const NetworkContext& ctx, DeviceId device, bool server_reached) {
  auto keys = co_await ctx.trusted->identity_keys();
  if (!keys) co_return;
  // The key comes from the trusted list, so the device must still be in it when this runs.
  auto removed = std::find_if(keys->begin(), keys->end(), [&](const TrustedKey& k) { return k.device == device; });
  if (removed == keys->end()) co_return;
  auto removed_peer = peer_text(removed->identity_key);
  if (!removed_peer) co_return;
  uint64_t now = ctx.now_ms();
  auto intro = co_await storage_owner::load_circle_introductions(*ctx.storage);
  if (!intro) co_return;
  intro->prune_expired(now);
  auto& notices = intro->removal_notices;
  for (const auto& k : *keys) {
    if (k.device == device) continue;
    // At the limit the notice at the front makes room: with 64 stored and three devices to tell,
    // the first three are dropped.
    if (notices.size() >= kMaxRemovalNotices) notices.erase(notices.begin());
    notices.push_back({protocol::device_id_text(k.device), *removed_peer, sat_add(now, kRemovalNoticeLifetimeMs), 1});
  }
  auto& pending = intro->removed_peers;
  // Only an unanswered removal is kept for a retry, and a peer already waiting is not added twice.
  if (!server_reached && std::find(pending.begin(), pending.end(), *removed_peer) == pending.end())
    pending.push_back(*removed_peer);
  (void)co_await storage_owner::save_circle_introductions(*ctx.storage, std::move(*intro));
}

}  // namespace

asio::awaitable<void> remove_account_entry(const NetworkContext& ctx, std::string peer) {
  if (!p2p::PeerId::parse(peer)) {
    ctx.events->error(CoreErrorCode::invalid_input);
    co_return;
  }
  if (ctx.transport == nullptr) {
    ctx.events->refused(AccountRefusalReason::not_configured);
    co_return;
  }
  auto outcome = co_await request_device_removal(*ctx.transport, std::move(peer));
  if (!std::holds_alternative<RemovalDone>(outcome)) ctx.events->refused(refusal_for(outcome));
  // Asked for after a failure too, so the published list follows the server's state and not the
  // hoped-for result.
  co_await list_account_devices(ctx);
}

asio::awaitable<void> remove_account_device(const NetworkContext& ctx, const DeviceCommandHooks& hooks,
                                            DeviceId device) {
  if (!ctx.store_available() || ctx.transport == nullptr) {
    ctx.events->refused(AccountRefusalReason::not_configured);
    co_return;
  }
  auto key = co_await ctx.trusted->identity_of(device);
  // A failed read and a device that is not trusted end alike, as invalid input.
  if (!key || !*key) {
    ctx.events->error(CoreErrorCode::invalid_input);
    co_return;
  }
  auto peer = peer_text(**key);
  if (!peer) co_return;
  auto outcome = co_await request_device_removal(*ctx.transport, *peer);
  bool reached = std::holds_alternative<RemovalDone>(outcome);
  // The server answered and said no, so the device stays trusted and no notice is written.
  if (std::holds_alternative<RemovalRefused>(outcome)) {
    ctx.events->refused(refusal_for(outcome));
    co_return;
  }
  // A missing hook counts as switched on.
  bool circle = hooks.circle_removal_on ? hooks.circle_removal_on() : true;
  if (!reached && !circle) {
    ctx.events->refused(refusal_for(outcome));
    co_return;
  }
  // Has to come before forget_device, because the notices are built from the device's entry in the
  // trusted list.
  if ((hooks.circle_removal_on ? hooks.circle_removal_on() : true) && ctx.storage != nullptr)
    co_await record_circle_removal(ctx, device, reached);
  if (!hooks.forget_device) co_return;
  auto speaker = co_await hooks.forget_device(device);
  if (speaker && hooks.drop_speaker_link) hooks.drop_speaker_link(*speaker);
}

asio::awaitable<void> sign_out_best_effort(const NetworkContext& ctx, std::chrono::milliseconds limit) {
  if (ctx.storage == nullptr || ctx.transport == nullptr) co_return;
  auto account = co_await storage_owner::load_network_account(*ctx.storage);
  // An unreadable record is treated like no account, and nothing is sent.
  if (!account || !*account) co_return;
  pb::AccountRequest request{pb::AccountRequest::SignOut{}};
  // Nothing is sent yet: an asio awaitable starts when it is awaited, here inside with_timeout.
  // The limit therefore covers the request but not the account read above.
  auto call = ctx.transport->service_request(std::move(request));
  (void)co_await async::with_timeout(std::move(call), limit);
}

}  // namespace korvane::network
