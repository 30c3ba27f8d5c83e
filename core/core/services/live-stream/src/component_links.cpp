/*
 * Carries each request of a live service to the component that does the work, fetched anew on
 * every call, so one that is absent gives an error code, none or a fallback value. Sending a step
 * takes two stages: address fills in the message's ids and creation time, then seal hands it to
 * the MLS worker. Grants, labels and the direct conversation come from the store, while paths and
 * streams go through the transport's handle.
 */
#include <korvane/live_stream/component_links.hpp>

#include <korvane/identity/identity.hpp>
#include <korvane/storage/owner.hpp>

#include <base/random.hpp>

namespace korvane::live_stream {

namespace {

constexpr int64_t kTrustedRead = 4096;

// Invalid and Refused share one code, so a caller cannot tell them apart; a failure without its
// own case becomes "internal".
std::string mls_code(mls_service::Failure f) {
  using F = mls_service::Failure;
  switch (f) {
    case F::Busy: return "backpressure";
    case F::TimedOut: return "timeout";
    case F::Invalid:
    case F::Refused: return "invalid_input";
    case F::Storage: return "storage";
    default: return "internal";
  }
}

}  // namespace

DeviceId ComponentLinks::self() const {
  // Without an identity the answer is an all-zero id rather than an error, so callers need ready()
  // to tell the two apart.
  auto id = c_->identity();
  return id ? id->device_id() : DeviceId{};
}

bool ComponentLinks::ready() const { return c_->store() && c_->mls() && c_->transport() && c_->identity(); }

asio::awaitable<std::optional<std::string>> ComponentLinks::address(DeviceId peer, protocol::Id16& record,
                                                                    protocol::Id16& conversation,
                                                                    uint64_t& created_ms, DeviceId& origin) {
  const auto* store = c_->store();
  auto identity = c_->identity();
  // The MLS worker is not used here, but checking it now spares a store read for a step that could
  // not be sealed; seal checks again because the read suspends.
  if (!store || !c_->mls() || !identity) co_return std::string("not_initialized");
  auto found = co_await storage_owner::find_direct_conversation_by_peer(*store, peer);
  if (!found) co_return std::string("storage");
  // The outer result was the read itself; the inner one is empty when no conversation with the
  // peer exists. A closed or half set up conversation is refused like a missing one.
  if (!*found || (*found)->setup_state == storage::SetupState::Closed ||
      (*found)->setup_state == storage::SetupState::SettingUp)
    co_return std::string("invalid_input");
  auto id = base::uuid_v4();
  if (!id) co_return std::string("internal");
  // The outputs are written only after the last check that can fail, so an error leaves the
  // caller's message as it was.
  record = *id;
  conversation = (*found)->conversation_id;
  const int64_t now = clock_.now_ms();
  // A negative time cast to unsigned would wrap: -1 would become the largest value, and adding the
  // 30,000 ms lifetime would give an expiry of 29,999, before the creation time.
  created_ms = now < 0 ? 0 : uint64_t(now);
  origin = identity->device_id();
  co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> ComponentLinks::seal(mls_service::SessionStep step) {
  auto mls = c_->mls();
  if (!mls) co_return std::string("not_initialized");
  auto sealed = co_await mls_service::send_session_step(*mls, step);
  if (!sealed) co_return mls_code(sealed.error());
  co_return std::nullopt;
}

asio::awaitable<std::optional<bool>> ComponentLinks::has_grant(DeviceId peer, uint8_t direction,
                                                                protocol::Capability capability) {
  const auto* store = c_->store();
  if (!store) co_return std::nullopt;
  auto granted = co_await storage_owner::has_capability_grant(*store, peer, direction, capability);
  // None means the read failed, which differs from a stored "no": callers must test the optional
  // and then its value.
  if (!granted) co_return std::nullopt;
  co_return *granted;
}

asio::awaitable<std::optional<std::string>> ComponentLinks::check_grant(DeviceId peer, uint8_t direction,
                                                                        protocol::Capability capability) {
  const auto* store = c_->store();
  if (!store) co_return std::string("not_initialized");
  auto granted = co_await storage_owner::has_capability_grant(*store, peer, direction, capability);
  if (!granted) co_return std::string("storage");
  // The grant is judged before understanding, so a peer lacking both gets "permission_denied".
  if (!*granted) co_return std::string("permission_denied");
  auto understands = co_await storage_owner::peer_understands(*store, peer, capability);
  if (!understands) co_return std::string("storage");
  if (!*understands) co_return std::string("incompatible_peer");
  co_return std::nullopt;
}

asio::awaitable<uint8_t> ComponentLinks::path_kind(DeviceId peer) {
  auto t = c_->transport();
  if (!t) co_return 4;
  co_return co_await peer_path_kind(t->handle, peer);
}

asio::awaitable<std::string> ComponentLinks::peer_label(DeviceId peer) {
  std::string label = "KorVane device";
  if (const auto* store = c_->store()) {
    auto devices = co_await storage_owner::list_trusted_devices(*store, kTrustedRead);
    if (devices)
      for (const auto& d : devices->devices)
        if (d.device_id == peer && d.device_label && !d.device_label->empty()) label = *d.device_label;
  }
  co_return label;
}

asio::awaitable<std::optional<p2p::StreamPtr>> ComponentLinks::open_live(DeviceId peer, std::string protocol) {
  auto t = c_->transport();
  if (!t) co_return std::nullopt;
  co_return co_await open_live_stream(t->handle, peer, std::move(protocol));
}

// The outcome is dropped, so a caller learns of a failed connection only from its next step, such
// as open_live giving no stream.
asio::awaitable<void> ComponentLinks::ensure_connected(DeviceId peer) {
  auto t = c_->transport();
  if (!t) co_return;
  (void)co_await t->handle.ensure_connected(peer, std::nullopt);
}

std::optional<Acceptor> ComponentLinks::listen_live(std::string protocol) {
  auto t = c_->transport();
  if (!t) return std::nullopt;
  return listen_live_streams(t->handle, std::move(protocol));
}

}  // namespace korvane::live_stream
