/*
 * Starts the MLS worker for a device and offers the calls that reach it. make_context builds the
 * shared context with its clock and sealing thread, and start gives the worker its state and a way
 * to reload it. Each call then passes its request to a handler under its own Kind. Handlers change
 * the Device in place, so memory and store must be kept in step.
 */
#include "steps.hpp"

#include <pthread.h>

#include <chrono>

namespace korvane::mls_service {

using mls_worker::Kind;
using steps::call;

std::shared_ptr<Context> make_context(storage::StorageOwner owner,
                                      std::shared_ptr<const identity::IdentityKeyPair> identity) {
  // Read before the identity is moved into the context, since the moved-from pointer is empty.
  auto self = identity->device_id();
  auto ctx = std::make_shared<Context>(Context{std::move(owner), std::move(identity), self});
  // A single thread, so posted jobs run one at a time in the order they were posted.
  ctx->sealer = std::make_shared<asio::thread_pool>(1);
  // Linux allows 16 bytes for a thread name with its terminator; this one takes 13.
  asio::post(*ctx->sealer, [] { pthread_setname_np(pthread_self(), "korvane-seal"); });
  ctx->now_ms = [] {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
  };
  return ctx;
}

Worker start(const asio::any_io_executor& ex, mls_state::MlsState state, std::shared_ptr<const Context> ctx,
             size_t capacity, std::chrono::steady_clock::duration timeout) {
  // Captures its own copy of ctx, which stays valid when ctx is moved into the Device below.
  mls_worker::Reload<Device> reload = [ctx]() -> asio::awaitable<Result<Device>> {
    auto r = co_await mls_persistence::reload_state(ctx->owner, *ctx->identity, ctx->now_ms(), ctx->reload_delays);
    if (!r) co_return base::unexpected(Failure::State);
    co_return Device{std::move(*r), ctx, {}};
  };
  return mls_worker::spawn_worker<Device>(ex, Device{std::move(state), std::move(ctx), {}}, std::move(reload), capacity,
                                          timeout);
}

namespace {

asio::awaitable<Result<mls_bootstrap::Binding>> handle_pairing_bootstrap(Device& d, const int64_t& now_ms) {
  if (now_ms < 0) co_return base::unexpected(Failure::Invalid);
  auto b = co_await mls_persistence::issue_bootstrap(d.ctx->owner, d.mls, *d.ctx->identity, uint64_t(now_ms));
  // Only a storage failure becomes State; the other bootstrap errors are answered as Refused.
  if (!b) co_return base::unexpected(b.error() == mls_bootstrap::Failure::KeyStore ? Failure::State : Failure::Refused);
  co_return std::move(*b);
}

// Takes back an issued binding. The flag is cleared before saving because the save exports the
// state in memory, and a failed save sets it again so that memory still matches the store. An
// unknown hash, or one already released, answers false without saving.
asio::awaitable<Result<bool>> handle_pairing_release(Device& d, const std::array<uint8_t, 32>& hash) {
  for (auto& record : d.mls.records) {
    if (!record.issued || record.binding.key_package_hash != hash) continue;
    record.issued = false;
    auto saved = co_await mls_persistence::save_state(d.ctx->owner, d.mls);
    if (!saved) {
      record.issued = true;
      co_return base::unexpected(Failure::Storage);
    }
    co_return true;
  }
  co_return false;
}

}  // namespace

asio::awaitable<Result<SetupOutcome>> setup(const Handle& h, const SetupRequest& request) {
  co_return co_await call<SetupOutcome>(h, Kind::Setup, request, handle_setup);
}
asio::awaitable<Result<CompletionOutcome>> complete(const Handle& h, const CompletionRequest& request) {
  co_return co_await call<CompletionOutcome>(h, Kind::Complete, request, handle_complete);
}
asio::awaitable<Result<JoinOutcome>> join(const Handle& h, const JoinRequest& request) {
  co_return co_await call<JoinOutcome>(h, Kind::Join, request, handle_join);
}
asio::awaitable<Result<ForgetOutcome>> forget(const Handle& h, const DeviceId& device) {
  co_return co_await call<ForgetOutcome>(h, Kind::Forget, device, handle_forget);
}
asio::awaitable<Result<KeyRefreshOutcome>> key_refresh(const Handle& h, const KeyRefreshRequest& request) {
  co_return co_await call<KeyRefreshOutcome>(h, Kind::KeyRefresh, request, handle_key_refresh);
}
asio::awaitable<Result<void>> refused(const Handle& h, const RefusedRequest& request) {
  co_return co_await call<void>(h, Kind::Refused, request, handle_refused);
}
asio::awaitable<Result<mls_bootstrap::Binding>> pairing_bootstrap(const Handle& h, int64_t now_ms) {
  co_return co_await call<mls_bootstrap::Binding>(h, Kind::PairingBootstrap, now_ms, handle_pairing_bootstrap);
}
asio::awaitable<Result<bool>> pairing_release(const Handle& h, const std::array<uint8_t, 32>& key_package_hash) {
  co_return co_await call<bool>(h, Kind::PairingRelease, key_package_hash, handle_pairing_release);
}

}  // namespace korvane::mls_service
