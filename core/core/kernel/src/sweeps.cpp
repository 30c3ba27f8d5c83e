// The key-package refresh and capability-state sweeps, and their ports onto the store and worker.
#include <korvane/kernel/sweeps.hpp>

#include <korvane/kernel/inbound_mls.hpp>
#include <korvane/mls/session_control.hpp>
#include <korvane/protocol/device_id.hpp>
#include <korvane/storage/owner.hpp>

#include <base/text.hpp>

#include <algorithm>
#include <limits>

namespace korvane::kernel {

// A refresh is needed if none was ever sent, if the record is marked due, if the last one has
// reached the refresh age, or if its validity ends within the margin. With a margin of 10, a time
// of 90 and validity until 100, the horizon is 100 and the answer is yes, because the limit itself
// counts.
bool key_package_refresh_needed(const KeyPackageRecord& record, uint64_t now_ms) {
  if (!record.sent_at_ms || record.due) return true;
  // A send time in the future, as after the clock is set back, gives age 0. Subtracting would wrap
  // to a huge age and force a refresh.
  uint64_t age = now_ms >= *record.sent_at_ms ? now_ms - *record.sent_at_ms : 0;
  if (age >= key_package_refresh_age_ms) return true;
  if (record.valid_until_ms) {
    // Saturates for the same reason: a wrapped horizon would be small and hide an approaching
    // expiry.
    uint64_t horizon = now_ms > std::numeric_limits<uint64_t>::max() - key_package_refresh_margin_ms
                           ? std::numeric_limits<uint64_t>::max()
                           : now_ms + key_package_refresh_margin_ms;
    if (horizon >= *record.valid_until_ms) return true;
  }
  return false;
}

// The order is part of the stored fingerprint in send_capability_states. Reordering, adding or
// removing an entry makes the stored fingerprints differ, and each conversation is then sent its
// state again.
const std::array<protocol::Capability, 9>& negotiated_capabilities() {
  using C = protocol::Capability;
  static const std::array<C, 9> list = {C::audio_output, C::camera, C::screen_share, C::remote_control, C::hotspot,
                                        C::unlock,       C::lock,   C::coding_sessions, C::microphone};
  return list;
}

// One record per conversation. With a changed prefix the old records would no longer be found, and
// every state would count as unsent.
std::string capability_state_key(const Id16& conversation_id) {
  return "capability/state-sent/" + base::uuid_text(conversation_id);
}

namespace {

// The active trusted devices with an established conversation, in list order; a device whose
// conversation cannot be read is left out.
asio::awaitable<std::vector<std::pair<DeviceId, SweepConversation>>> sweep_targets(SweepPorts* ports, bool ready) {
  // The list is complete before either sweep sends anything, so a conversation that changes during
  // the sweep is still handled as it was read here. Missing ports, a core that is not ready or an
  // unreadable device list all give an empty list.
  std::vector<std::pair<DeviceId, SweepConversation>> out;
  if (!ports || !ready) co_return out;
  auto devices = co_await ports->active_devices(sweep_device_limit);
  if (!devices) co_return out;
  for (const auto& peer : *devices) {
    auto conversation = co_await ports->conversation_with(peer);
    // Three checks in order: the read succeeded, a conversation exists, and its set-up is
    // finished.
    if (conversation && *conversation && (*conversation)->established) out.emplace_back(peer, **conversation);
  }
  co_return out;
}

}  // namespace

// Sends a refresh to each target that needs one, then records the send together with the expiry
// the worker returned, which the next sweep tests. If that write fails, the record keeps its old
// values and the next sweep sends again. The ports are borrowed across every await, so they must
// outlive the sweep.
asio::awaitable<void> refresh_key_packages(SweepPorts* ports, bool ready, uint64_t now_ms) {
  auto targets = co_await sweep_targets(ports, ready);
  for (const auto& [peer, conversation] : targets) {
    auto record = co_await ports->refresh_record(peer);
    // An unreadable record skips the peer; it does not count as "never sent", which would send on
    // every sweep while storage fails.
    if (!record || !key_package_refresh_needed(*record, now_ms)) continue;
    auto valid_until = co_await ports->key_package_refresh(conversation.conversation_id, now_ms);
    if (!valid_until) continue;
    (void)co_await ports->record_refresh_sent(peer, now_ms, *valid_until);
  }
}

// Sends the capability state when it differs from what was last sent. The fingerprint is 25 bytes,
// 16 for the set-up id and 9 for the capabilities, and it is compared with the stored one byte for
// byte.
asio::awaitable<void> send_capability_states(SweepPorts* ports, bool ready, uint64_t now_ms) {
  auto targets = co_await sweep_targets(ports, ready);
  for (const auto& [peer, c] : targets) {
    // The set-up's message id (zeros without one), then one byte per negotiated capability.
    base::Bytes fingerprint(16, 0);
    // A new set-up changes these bytes, so the state is sent again even if no capability has
    // changed.
    if (c.setup_message_id) std::copy(c.setup_message_id->begin(), c.setup_message_id->end(), fingerprint.begin());
    // One failed read leaves the conversation for a later sweep. A shortened fingerprint would
    // match no stored one and cause a needless send.
    bool read_all = true;
    for (auto capability : negotiated_capabilities()) {
      auto understood = co_await ports->peer_understands(peer, capability);
      if (!understood) {
        read_all = false;
        break;
      }
      fingerprint.push_back(*understood ? 1 : 0);
    }
    if (!read_all) continue;
    auto key = capability_state_key(c.conversation_id);
    auto sent = co_await ports->get_record(key);
    // A failed read stops here, while a missing record goes on to the send, since nothing was sent
    // before.
    if (!sent || (*sent && **sent == fingerprint)) continue;
    auto done = co_await ports->send_capability_state(c.conversation_id, now_ms);
    // The fingerprint is stored after a successful send and not before, so a failed send is tried
    // again by the next sweep.
    if (!done) continue;
    (void)co_await ports->put_record(std::move(key), std::move(fingerprint));
  }
}

namespace {

namespace rq = storage::request;
namespace so = storage_owner;

StoreFailure failure_of(storage::StorageFailure f) { return StoreFailure{static_cast<uint8_t>(f)}; }
// Values above INT64_MAX are held at that limit, since a cast would make them negative.
int64_t signed_ms(uint64_t ms) { return static_cast<int64_t>(std::min<uint64_t>(ms, INT64_MAX)); }

// Serves the sweeps from two sides: records and trust data come from the storage owner, while the
// messages themselves are sent by the MLS worker. Failures are returned in both cases, as
// StoreFailure from storage and through worker_kind from the worker, and the sweeps skip the
// device concerned.
class OwnerSweepPorts final : public SweepPorts {
 public:
  OwnerSweepPorts(storage::StorageOwner owner, mls_service::Handle worker)
      : owner_(std::move(owner)), worker_(std::move(worker)) {}

  asio::awaitable<StoreResult<std::vector<DeviceId>>> active_devices(uint32_t limit) override {
    auto r = co_await so::list_trusted_devices(owner_, limit);
    if (!r) co_return base::unexpected(failure_of(r.error()));
    std::vector<DeviceId> out;
    out.reserve(r->devices.size());
    for (const auto& d : r->devices) out.push_back(d.device_id);
    co_return out;
  }
  asio::awaitable<StoreResult<std::optional<SweepConversation>>> conversation_with(DeviceId peer) override {
    auto r = co_await so::find_direct_conversation_by_peer(owner_, peer);
    if (!r) co_return base::unexpected(failure_of(r.error()));
    if (!*r) co_return std::optional<SweepConversation>{};
    const auto& c = **r;
    // Reduces the set-up state to one flag: any state other than Established keeps the
    // conversation out of the sweeps.
    co_return SweepConversation{c.conversation_id, c.setup_state == storage::SetupState::Established,
                                c.setup_message_id};
  }
  asio::awaitable<StoreResult<KeyPackageRecord>> refresh_record(DeviceId peer) override {
    auto r = co_await so::request<storage::KeyPackageRefreshState>(
        owner_, [&](auto reply) { return rq::Trust{rq::LoadRefreshState{peer, std::move(reply)}}; });
    if (!r) co_return base::unexpected(failure_of(r.error()));
    // Filled by position, so the order must match KeyPackageRecord: due, sent time, expiry. Both
    // times may be absent, and key_package_refresh_needed handles each case.
    co_return KeyPackageRecord{r->due, r->sent_at_ms, r->expires_at_ms};
  }
  // Returns the expiry of the new key package, which refresh_key_packages passes on to
  // record_refresh_sent.
  asio::awaitable<WorkerResult<uint64_t>> key_package_refresh(Id16 conversation, uint64_t now_ms) override {
    auto r = co_await mls_service::key_package_refresh(worker_, {conversation, signed_ms(now_ms)});
    if (!r) co_return base::unexpected(worker_kind(r.error()));
    co_return *r;
  }
  asio::awaitable<StoreResult<void>> record_refresh_sent(DeviceId peer, uint64_t sent_at_ms,
                                                         uint64_t valid_until_ms) override {
    auto r = co_await so::request<void>(owner_, [&](auto reply) {
      return rq::Trust{rq::MarkRefreshSent{peer, sent_at_ms, valid_until_ms, std::move(reply)}};
    });
    if (!r) co_return base::unexpected(failure_of(r.error()));
    co_return StoreResult<void>{};
  }
  asio::awaitable<StoreResult<bool>> peer_understands(DeviceId peer, protocol::Capability capability) override {
    auto r = co_await so::peer_understands(owner_, peer, capability);
    if (!r) co_return base::unexpected(failure_of(r.error()));
    co_return *r;
  }
  asio::awaitable<StoreResult<std::optional<base::Bytes>>> get_record(std::string key) override {
    auto r = co_await so::request<std::optional<base::Bytes>>(
        owner_, [&](auto reply) { return rq::LoadRecord{std::move(key), std::move(reply)}; });
    if (!r) co_return base::unexpected(failure_of(r.error()));
    co_return std::move(*r);
  }
  asio::awaitable<StoreResult<void>> put_record(std::string key, base::Bytes value) override {
    auto r = co_await so::request<void>(
        owner_, [&](auto reply) { return rq::PutRecord{std::move(key), std::move(value), std::move(reply)}; });
    if (!r) co_return base::unexpected(failure_of(r.error()));
    co_return StoreResult<void>{};
  }
  asio::awaitable<WorkerResult<void>> send_capability_state(Id16 conversation, uint64_t now_ms) override {
    auto r = co_await mls_service::send_capability_state(worker_, {conversation, signed_ms(now_ms)});
    if (!r) co_return base::unexpected(worker_kind(r.error()));
    co_return WorkerResult<void>{};
  }

 private:
  storage::StorageOwner owner_;
  mls_service::Handle worker_;
};

}  // namespace

// The caller becomes the sole owner. The sweeps take a raw pointer, so the result must be kept
// until a running sweep has ended.
std::unique_ptr<SweepPorts> owner_sweep_ports(storage::StorageOwner owner, mls_service::Handle worker) {
  return std::make_unique<OwnerSweepPorts>(std::move(owner), std::move(worker));
}

}  // namespace korvane::kernel
