/*
 * Connects the coding service to the device's storage and to its encrypted messaging. Methods that
 * need the store call link_() afresh and give up with an empty or false result, or a SendFailure,
 * when it yields nothing. Key operations go to the storage owner as nested requests and wait for
 * its reply. Sending looks up the direct conversation, builds a message around the step and passes
 * it to the worker, then reports the resulting envelope through sealed().
 */
#include <korvane/coding_service/store_link.hpp>

#include <korvane/lock/store_link.hpp>
#include <korvane/mls/session_control.hpp>
#include <korvane/storage/direct.hpp>
#include <korvane/storage/owner.hpp>
#include <korvane/storage/worker.hpp>

#include <base/random.hpp>

namespace korvane::coding {

namespace {

namespace rq = storage::request;

// make receives the reply handle and returns one key request, which is wrapped in CodingKeys and
// then DeviceLinks. T is what the reply carries on success.
template <class T, class Action>
asio::awaitable<storage_owner::FailureResult<T>> keys_request(const storage::StorageOwner& owner, Action make) {
  co_return co_await storage_owner::request<T>(
      owner, [&](auto reply) { return rq::DeviceLinks{rq::CodingKeys{make(std::move(reply))}}; });
}

}  // namespace

std::optional<DeviceId> StorePorts::self() {
  auto link = link_();
  if (!link) return std::nullopt;
  return link->self;
}

// nullopt means there was no store or the request failed, so callers can tell that from a store
// that answered with an empty list.
asio::awaitable<std::optional<std::vector<storage::StoredCodingKey>>> StorePorts::list_keys() {
  auto link = link_();
  if (!link || !link->owner) co_return std::nullopt;
  auto rows = co_await keys_request<std::vector<storage::StoredCodingKey>>(
      *link->owner, [](auto reply) { return rq::KeyList{std::move(reply)}; });
  if (!rows) co_return std::nullopt;
  co_return std::move(*rows);
}

asio::awaitable<bool> StorePorts::put_key(storage::StoredCodingKey key) {
  auto link = link_();
  if (!link || !link->owner) co_return false;
  // The lambda moves from key by reference. That holds because key lives in this coroutine's frame
  // until the awaited request finishes.
  auto put = co_await keys_request<void>(*link->owner,
                                         [&](auto reply) { return rq::KeyPut{std::move(key), std::move(reply)}; });
  co_return put.has_value();
}

asio::awaitable<bool> StorePorts::delete_key(DeviceId peer) {
  auto link = link_();
  if (!link || !link->owner) co_return false;
  auto deleted =
      co_await keys_request<bool>(*link->owner, [&](auto reply) { return rq::KeyDelete{peer, std::move(reply)}; });
  // Only the request's success is reported. The bool inside the reply is not read, so a reply of
  // false still returns true here.
  co_return deleted.has_value();
}

// Denies by default: a missing store, a failed query or a negative answer all give false. The
// second query runs only once the grant for this direction is confirmed.
asio::awaitable<bool> StorePorts::peer_allowed(DeviceId peer, Direction direction) {
  auto link = link_();
  if (!link || !link->owner) co_return false;
  auto granted = co_await storage_owner::has_capability_grant(*link->owner, peer, static_cast<uint8_t>(direction),
                                                              storage::Capability::coding_sessions);
  if (!granted || !*granted) co_return false;
  auto understood = co_await storage_owner::peer_understands(*link->owner, peer, storage::Capability::coding_sessions);
  co_return understood && *understood;
}

asio::awaitable<std::vector<DeviceId>> StorePorts::conversation_peers() {
  auto link = link_();
  if (!link) co_return std::vector<DeviceId>{};
  co_return co_await lock::StoreLink(std::move(*link)).conversation_peers();
}

asio::awaitable<SendResult> StorePorts::send(DeviceId peer, protocol::Id16 operation_id, protocol::CodingStep step) {
  auto link = link_();
  if (!link || !link->owner || !link->worker) co_return base::unexpected(SendFailure::not_initialized);
  auto found = co_await storage_owner::find_direct_conversation_by_peer(*link->owner, peer);
  if (!found) co_return base::unexpected(SendFailure::internal);
  // A peer with no conversation, or one whose setup is unfinished, counts as the caller's invalid
  // input, while a failed lookup is internal.
  if (!*found || !storage::is_established((*found)->setup_state)) co_return base::unexpected(SendFailure::invalid_input);
  auto record_id = fresh_id();
  if (!record_id) co_return base::unexpected(SendFailure::internal);
  protocol::Coding message;
  message.record_id = *record_id;
  message.conversation_id = (*found)->conversation_id;
  message.operation_id = operation_id;
  message.origin_device_id = link->self;
  message.created_at_ms = wall_ms();
  // The lifetime depends on which alternative step holds, so it is chosen before step is moved
  // into the message.
  const uint64_t lifetime =
      std::holds_alternative<protocol::CodingAttention>(step) ? kAttentionLifetimeMs : kMessageLifetimeMs;
  // The addition saturates, so a huge clock value cannot wrap round to an expiry in the past.
  message.expires_at_ms = unlock::saturating_add_ms(message.created_at_ms, lifetime);
  message.step = std::move(step);
  const mls_service::SessionStep sealed_step{std::move(message)};
  auto envelope = co_await mls_service::send_session_step(*link->worker, sealed_step);
  if (!envelope) co_return base::unexpected(SendFailure::internal);
  // Runs only after the worker has returned an envelope, so no failed send is reported.
  sealed(peer, *envelope);
  co_return SendResult{};
}

std::optional<protocol::Id16> StorePorts::fresh_id() {
  auto id = base::uuid_v4();
  if (!id) return std::nullopt;
  return *id;
}

std::optional<protocol::Id16> StorePorts::random16() {
  protocol::Id16 out{};
  // A failed fill returns nullopt, so the zeroed array never passes for random bytes.
  if (!base::system_random().fill(out)) return std::nullopt;
  return out;
}

std::optional<protocol::Digest32> StorePorts::random32() {
  protocol::Digest32 out{};
  if (!base::system_random().fill(out)) return std::nullopt;
  return out;
}

}  // namespace korvane::coding
