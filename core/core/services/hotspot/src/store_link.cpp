/*
 * Carries the hotspot service's storage and messaging calls to the storage owner and the session
 * worker. Each method first takes what link_() returns and gives up at once if it has no owner,
 * then awaits the storage request and turns a failure into the service's own error type. Sending
 * goes further: it looks up the direct conversation with the peer, fills in a dated record for it
 * and hands that to the worker.
 */
#include <korvane/hotspot/store_link.hpp>

#include <korvane/mls/session_control.hpp>
#include <korvane/storage/direct.hpp>
#include <korvane/storage/owner.hpp>
#include <korvane/storage/worker.hpp>

namespace korvane::hotspot {

namespace {

namespace rq = storage::request;

// Added to the creation time in send: a step created at 1,000 ms expires at 31,000 ms.
inline constexpr uint64_t kMessageLifetimeMs = 30'000;

// Call it only after the result has tested false, since it reads r.error(). The storage code is
// kept as one byte.
template <class T>
Error store_error(const storage_owner::FailureResult<T>& r) {
  return StoreFailure{static_cast<uint8_t>(r.error())};
}

// Runs one hotspot link action: make receives the reply handler and returns the action, which is
// wrapped twice before it goes to the owner. T must be the type that action replies with. make
// lives in this coroutine's frame, so the by-reference capture holds until the reply arrives.
template <class T, class Action>
asio::awaitable<storage_owner::FailureResult<T>> links_request(const storage::StorageOwner& owner, Action make) {
  co_return co_await storage_owner::request<T>(
      owner, [&](auto reply) { return rq::DeviceLinks{rq::HotspotLinks{make(std::move(reply))}}; });
}

Error not_ready() { return Code::not_initialized; }

}  // namespace

asio::awaitable<Result<std::vector<StoredHotspotLink>>> StorePorts::list_links() {
  auto c = link_();
  if (!c || !c->owner) co_return base::unexpected(not_ready());
  auto rows = co_await links_request<std::vector<StoredHotspotLink>>(
      *c->owner, [](auto reply) { return rq::HotspotLinkList{std::move(reply)}; });
  if (!rows) co_return base::unexpected(store_error(rows));
  co_return std::move(*rows);
}

asio::awaitable<Result<void>> StorePorts::put_link(StoredHotspotLink link) {
  auto c = link_();
  if (!c || !c->owner) co_return base::unexpected(not_ready());
  auto put = co_await storage_owner::hotspot_links(*c->owner, std::move(link));
  if (!put) co_return base::unexpected(store_error(put));
  co_return Result<void>{};
}

// The bool in the reply is dropped, so the caller hears of a storage failure but not of a false
// answer.
asio::awaitable<Result<void>> StorePorts::delete_link(DeviceId peer) {
  auto c = link_();
  if (!c || !c->owner) co_return base::unexpected(not_ready());
  auto deleted = co_await links_request<bool>(
      *c->owner, [&](auto reply) { return rq::HotspotLinkDelete{peer, std::move(reply)}; });
  if (!deleted) co_return base::unexpected(store_error(deleted));
  co_return Result<void>{};
}

asio::awaitable<Result<bool>> StorePorts::has_grant(DeviceId peer, uint8_t direction) {
  auto c = link_();
  if (!c || !c->owner) co_return base::unexpected(not_ready());
  auto granted = co_await storage_owner::has_capability_grant(*c->owner, peer, direction, storage::Capability::hotspot);
  if (!granted) co_return base::unexpected(store_error(granted));
  co_return *granted;
}

asio::awaitable<Result<bool>> StorePorts::understands(DeviceId peer) {
  auto c = link_();
  if (!c || !c->owner) co_return base::unexpected(not_ready());
  auto understood = co_await storage_owner::peer_understands(*c->owner, peer, storage::Capability::hotspot);
  if (!understood) co_return base::unexpected(store_error(understood));
  co_return *understood;
}

// A missing owner, a failed query and an unlisted peer all give nullopt, so callers can't tell
// them apart. The search covers at most kMaxDeviceList devices.
asio::awaitable<std::optional<std::string>> StorePorts::label(DeviceId peer) {
  auto c = link_();
  if (!c || !c->owner) co_return std::nullopt;
  auto devices = co_await storage_owner::list_trusted_devices(*c->owner, storage::kMaxDeviceList);
  if (!devices) co_return std::nullopt;
  for (const auto& d : devices->devices)
    if (d.device_id == peer) co_return d.device_label;
  co_return std::nullopt;
}

asio::awaitable<Result<void>> StorePorts::send(DeviceId peer, protocol::HotspotStep step) {
  auto c = link_();
  if (!c || !c->owner || !c->worker) co_return base::unexpected(not_ready());
  auto found = co_await storage_owner::find_direct_conversation_by_peer(*c->owner, peer);
  if (!found) co_return base::unexpected(store_error(found));
  // Without an established conversation there is no session to carry the step, so this stops
  // before a record id is drawn.
  if (!*found || !storage::is_established((*found)->setup_state)) co_return base::unexpected(Error{Code::invalid_input});
  auto id = record_id();
  if (!id) co_return base::unexpected(Error{Code::internal});
  protocol::Hotspot message;
  message.record_id = *id;
  message.conversation_id = (*found)->conversation_id;
  message.origin_device_id = c->self;
  message.created_at_ms = wall_ms();
  message.expires_at_ms = message.created_at_ms + kMessageLifetimeMs;
  message.step = std::move(step);
  const mls_service::SessionStep sealed_step{std::move(message)};
  auto sealed = co_await mls_service::send_session_step(*c->worker, sealed_step);
  // A worker failure has its own type, which keeps its code apart from a storage code with the
  // same number.
  if (!sealed) co_return base::unexpected(Error{WorkerFailure{static_cast<uint8_t>(sealed.error())}});
  co_return Result<void>{};
}

}  // namespace korvane::hotspot
