/*
 * Carries out the lock service's store lookups and sends its messages through the storage owner
 * and the messaging worker. StorePorts asks its source for a link on each call and forwards to
 * StoreLink, which makes the requests. Storage errors end here: they become false, an empty list
 * or a send status, so the lock steps handle only those answers.
 */
#include <korvane/lock/store_link.hpp>

#include <korvane/mls/session_control.hpp>
#include <korvane/storage/direct.hpp>
#include <korvane/storage/owner.hpp>
#include <korvane/storage/worker.hpp>

#include <algorithm>
#include <set>

namespace korvane::lock {

namespace {

namespace rq = storage::request;

// Tests before adding, because an unsigned sum would wrap and give an expiry earlier than the
// creation time. 100 plus 30 gives 130, while UINT64_MAX - 5 plus 10 gives UINT64_MAX.
uint64_t plus_saturated(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

asio::awaitable<bool> StoreLink::capable(DeviceId peer, Direction direction) const {
  if (!c_.owner) co_return false;
  // The numeric value of Direction goes to the store as it is, so the enum's numbers must keep
  // matching the store's meaning.
  auto granted = co_await storage_owner::has_capability_grant(*c_.owner, peer, static_cast<uint8_t>(direction),
                                                              storage::Capability::lock);
  // The first test is for a failed request, the second for the answer itself. The peer's
  // understanding is asked only once a grant is found.
  if (!granted || !*granted) co_return false;
  auto understands = co_await storage_owner::peer_understands(*c_.owner, peer, storage::Capability::lock);
  co_return understands && *understands;
}

asio::awaitable<std::vector<DeviceId>> StoreLink::conversation_peers() const {
  std::vector<DeviceId> out;
  if (!c_.owner) co_return out;
  auto devices = co_await storage_owner::list_trusted_devices(*c_.owner, storage::kMaxDeviceList);
  if (!devices) co_return out;
  // One listing of the conversations rather than one lookup per device.
  auto conversations = co_await storage_owner::request<std::vector<storage::StoredDirectConversation>>(
      *c_.owner,
      [](auto reply) { return rq::ListDirectConversations{uint64_t(storage::kMaxDeviceList), std::move(reply)}; });
  if (!conversations) co_return out;
  // The set only answers membership. Walking the device list afterwards keeps its order and leaves
  // out conversations with devices that are not on it.
  std::set<DeviceId> ready;
  for (const auto& c : *conversations)
    if (storage::is_established(c.setup_state)) ready.insert(c.peer_device_id);
  for (const auto& d : devices->devices)
    if (ready.count(d.device_id)) out.push_back(d.device_id);
  co_return out;
}

asio::awaitable<std::vector<DeviceId>> StoreLink::capable_peers(Direction direction) const {
  if (!c_.owner) co_return std::vector<DeviceId>{};
  auto peers = co_await storage_owner::granted_conversation_peers(*c_.owner, static_cast<uint8_t>(direction),
                                                                  storage::Capability::lock);
  if (!peers) co_return std::vector<DeviceId>{};
  co_return std::move(*peers);
}

asio::awaitable<SendAnswer> StoreLink::send(DeviceId peer, protocol::Id16 operation_id, protocol::Id16 record_id,
                                            protocol::SessionLockStep step, uint64_t wall_ms) const {
  if (!c_.owner || !c_.worker) co_return SendAnswer::not_ready;
  auto found = co_await storage_owner::find_direct_conversation_by_peer(*c_.owner, peer);
  if (!found) co_return SendAnswer::failed;
  // A missing conversation and one still being set up give the same answer, while a failed lookup
  // was already reported as failed.
  if (!*found || !storage::is_established((*found)->setup_state)) co_return SendAnswer::no_conversation;
  protocol::SessionLock message;
  message.record_id = record_id;
  message.conversation_id = (*found)->conversation_id;
  message.operation_id = operation_id;
  message.origin_device_id = c_.self;
  message.created_at_ms = wall_ms;
  message.expires_at_ms = plus_saturated(wall_ms, kMessageLifetimeMs);
  message.step = std::move(step);
  const mls_service::SessionStep sealed_step{std::move(message)};
  auto sealed = co_await mls_service::send_session_step(*c_.worker, sealed_step);
  // request_lock shows any answer other than sent as unavailable.
  co_return sealed ? SendAnswer::sent : SendAnswer::failed;
}

asio::awaitable<bool> StorePorts::capable(const DeviceId& peer, Direction direction) {
  auto link = link_();
  if (!link) co_return false;
  // Awaiting here, not just returning the inner awaitable, keeps link alive in this frame while
  // the StoreLink coroutine reads its members. The other forwarding methods depend on this too.
  co_return co_await link->capable(peer, direction);
}

asio::awaitable<std::vector<DeviceId>> StorePorts::conversation_peers() {
  auto link = link_();
  if (!link) co_return std::vector<DeviceId>{};
  co_return co_await link->conversation_peers();
}

asio::awaitable<std::vector<DeviceId>> StorePorts::capable_peers(Direction direction) {
  auto link = link_();
  if (!link) co_return std::vector<DeviceId>{};
  co_return co_await link->capable_peers(direction);
}

asio::awaitable<SendAnswer> StorePorts::send(const DeviceId& peer, const protocol::Id16& operation_id,
                                             const protocol::SessionLockStep& step) {
  auto link = link_();
  if (!link) co_return SendAnswer::not_ready;
  // The message carries wall time, unlike the monotonic now of the lock steps. A negative reading
  // becomes 0, since a plain cast would turn it into a huge time.
  const int64_t wall = clock_.now_ms();
  const uint64_t now = wall < 0 ? 0 : uint64_t(wall);
  // Each send gets its own record id, while the operation id comes from the caller so that a
  // result can repeat the id of its request.
  const protocol::Id16 record = fresh_id();
  co_return co_await link->send(peer, operation_id, record, step, now);
}

protocol::Id16 StorePorts::fresh_id() {
  auto id = base::uuid_v4(random_);
  return id ? *id : protocol::Id16{};
}

}  // namespace korvane::lock
