/*
 * Seals test messages synchronously: the entry point opens the store, starts its storage worker
 * and drives one coroutine on a private io_context. The coroutine loads the identity and MLS state
 * through that worker, starts an MLS worker on them and sends the messages one by one. Errors come
 * back as short strings naming the failed step.
 */
#include "direct_seal.hpp"

#include <korvane/mls/direct.hpp>
#include <korvane/mls/persistence.hpp>
#include <korvane/mls/service.hpp>
#include <korvane/storage/owner.hpp>
#include <korvane/storage/worker.hpp>

#include "../../../storage/tests/test_util.hpp"

#include <async/task.hpp>

#include <asio/io_context.hpp>

#include <memory>
#include <optional>

namespace korvane::kernel::testing {
namespace {

namespace rq = storage::request;

asio::awaitable<std::string> seal(const storage::StorageOwner& owner, const base::Uuid& conversation, size_t count,
                                  std::vector<SealedMessage>& out) {
  auto record = co_await storage_owner::request<std::optional<base::SecretBytes>>(
      owner, [&](auto reply) { return rq::LoadSecretRecord{"identity/device-v1", std::move(reply)}; });
  // The request itself can fail, or succeed with no record under that key; both give the same
  // text.
  if (!record || !*record) co_return "identity record";
  auto identity = identity::decode_identity_record((*record)->view());
  if (!identity) co_return "identity";
  auto own = std::make_shared<identity::IdentityKeyPair>(std::move(*identity));
  auto now = base::system_clock().now_ms();
  auto state = co_await mls_persistence::load_or_create(owner, *own, uint64_t(now));
  if (!state) co_return "MLS state";
  auto ex = co_await asio::this_coro::executor;
  auto worker = mls_service::start(ex, std::move(*state), mls_service::make_context(owner, own));
  std::string failed;
  // A failure leaves the loop instead of returning, so the worker is still stopped below; messages
  // sealed before it stay in `out`.
  for (size_t i = 0; i < count && failed.empty(); ++i) {
    auto id = base::uuid_v4();
    auto nonce = base::uuid_v4();
    if (!id || !nonce) {
      failed = "random ids";
      break;
    }
    mls_service::SendDirectMessage m;
    m.body = "message " + std::to_string(i);
    m.conversation_id = conversation;
    m.message_id = *id;
    m.nonce = *nonce;
    // The clock was read once, so the whole batch shares one creation time and one expiry.
    m.created_at_ms = now;
    m.expires_at_ms = now + 3'600'000;
    auto sent = co_await mls_service::send_direct_message(worker.handle, m);
    if (!sent) {
      failed = "send_direct_message";
      break;
    }
    out.push_back(SealedMessage{*id, std::vector<uint8_t>(sent->envelope.begin(), sent->envelope.end())});
  }
  co_await mls_worker::stop(worker);
  co_return failed;
}

}  // namespace

std::string seal_direct_messages(const std::string& dir, const std::array<uint8_t, 16>& conversation, size_t count,
                                 std::vector<SealedMessage>& out) {
  auto store = storage::open_store(dir, storage::testing::test_secret());
  if (!store) return "open store";
  auto owner = storage::spawn_worker(std::move(*store), storage::testing::test_secret());
  if (!owner) return "storage thread";
  asio::io_context io;
  auto task = async::spawn(io, seal(*owner, conversation, count, out));
  // Blocks until the context has no work left, which also keeps the references given to the
  // coroutine valid while it runs.
  io.run();
  auto done = task.try_join();
  std::string failed = done && done->has_value() ? **done : "sealing did not finish";
  (void)owner->halt_blocking();
  return failed;
}

}  // namespace korvane::kernel::testing
