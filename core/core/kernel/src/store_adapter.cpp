// The kernel's store requests onto the storage thread's owner: each builds one request, offers it
// without waiting and awaits the reply within the owner's time limit.
#include <korvane/kernel/store.hpp>

#include <korvane/storage/owner.hpp>

namespace korvane::kernel {
namespace {

namespace rq = storage::request;
namespace so = storage_owner;

// Turns a storage result into the kernel's own type, keeping the failure as its number. The void
// case needs its own branch because there is no value to move out.
template <class T>
StoreResult<T> converted(storage::FailureResult<T> r) {
  if (!r) return base::unexpected(StoreFailure{static_cast<uint8_t>(r.error())});
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// Gives the kernel its store interface without showing it storage types. Where the request lambdas
// move a captured argument into the request, that argument is empty afterwards and must not be
// read again.
class OwnerStore final : public KernelStore {
 public:
  explicit OwnerStore(storage::StorageOwner owner) : owner_(std::move(owner)) {}

  asio::awaitable<StoreResult<std::optional<std::vector<std::string>>>> load_network_paths() override {
    auto r = co_await so::request<std::vector<std::string>>(owner_, [](auto reply) {
      return rq::Network{rq::LoadPathSwitches{std::move(reply)}};
    });
    if (!r) co_return base::unexpected(StoreFailure{static_cast<uint8_t>(r.error())});
    // An empty list is reported as no value, so a caller cannot tell "nothing stored" from "stored
    // with no names".
    if (r->empty()) co_return std::optional<std::vector<std::string>>{};
    co_return std::optional{std::move(*r)};
  }
  asio::awaitable<StoreResult<void>> save_network_paths(std::vector<std::string> names) override {
    co_return converted(co_await so::request<void>(owner_, [&](auto reply) {
      return rq::Network{rq::SavePathSwitches{std::move(names), std::move(reply)}};
    }));
  }
  asio::awaitable<StoreResult<std::vector<supervisor::ServiceKind>>> list_disabled_services() override {
    auto r = co_await so::request<std::vector<storage::ServiceKind>>(owner_, [](auto reply) {
      return rq::DeviceLinks{rq::ListDisabledServices{std::move(reply)}};
    });
    if (!r) co_return base::unexpected(StoreFailure{static_cast<uint8_t>(r.error())});
    std::vector<supervisor::ServiceKind> out;
    // Converts by number, here and in save_service_switch, so both ServiceKind enumerations must
    // stay in step. Reordering one of them would apply a stored switch to a different service.
    for (auto kind : *r) out.push_back(static_cast<supervisor::ServiceKind>(static_cast<uint8_t>(kind)));
    co_return out;
  }
  asio::awaitable<StoreResult<void>> save_service_switch(supervisor::ServiceKind service, bool enabled) override {
    auto kind = static_cast<storage::ServiceKind>(static_cast<uint8_t>(service));
    co_return converted(co_await so::request<void>(owner_, [&](auto reply) {
      return rq::DeviceLinks{rq::SetServiceEnabled{kind, enabled, std::move(reply)}};
    }));
  }
  asio::awaitable<StoreResult<uint64_t>> count_pending_outbox(uint64_t now_ms) override {
    // Storage takes signed milliseconds; the cap stops a very large time from turning negative.
    auto now = static_cast<int64_t>(std::min<uint64_t>(now_ms, INT64_MAX));
    co_return converted(co_await so::request<uint64_t>(owner_, [&](auto reply) {
      return rq::Outbox{rq::OutboxCountPending{now, std::move(reply)}};
    }));
  }
  asio::awaitable<StoreResult<void>> insert_outbox_entry(base::Bytes envelope, StoreUuid message_id,
                                                         uint64_t created_at_ms, uint64_t expires_at_ms,
                                                         uint64_t now_ms) override {
    storage::StoredOutboxEntry entry;
    entry.message_id = message_id;
    entry.envelope = std::move(envelope);
    entry.created_at_ms = clamp(created_at_ms);
    entry.expires_at_ms = clamp(expires_at_ms);
    // The first attempt is set to the time of insertion, so the entry does not have to wait before
    // it is due.
    entry.next_attempt_ms = clamp(now_ms);
    auto now = clamp(now_ms);
    // The reply's bool is not passed on: callers see an error for a storage failure and success
    // for either answer.
    auto r = co_await so::request<bool>(owner_, [&](auto reply) {
      return rq::Outbox{rq::OutboxInsert{std::move(entry), now, std::move(reply)}};
    });
    if (!r) co_return base::unexpected(StoreFailure{static_cast<uint8_t>(r.error())});
    co_return StoreResult<void>{};
  }
  // The replay facts and the records travel in one request, so there is no await between them at
  // which this caller could stop with half the work handed over. The bool in the reply goes back
  // to the caller unchanged.
  asio::awaitable<StoreResult<bool>> admit_inbound_envelope(ReplayFacts facts,
                                                            std::vector<std::pair<std::string, base::Bytes>> records,
                                                            uint64_t now_ms) override {
    storage::ReplayAdmission admission;
    admission.sender_device_id = std::move(facts.sender);
    admission.recipient_scope = std::move(facts.recipient);
    admission.message_id = facts.message_id;
    // The sequence is unsigned here and signed in storage, so it gets the same cap as the times.
    admission.sequence = clamp(facts.sequence);
    admission.nonce = facts.nonce;
    admission.expires_at_ms = clamp(facts.expires_at_ms);
    auto now = clamp(now_ms);
    co_return converted(co_await so::request<bool>(owner_, [&](auto reply) {
      return rq::AdmitEnvelope{std::move(admission), std::move(records), now, std::move(reply)};
    }));
  }
  asio::awaitable<StoreResult<std::optional<base::SecretBytes>>> load_identity_record(std::string key) override {
    co_return converted(co_await so::load_identity_record(owner_, std::move(key)));
  }
  // The secret is moved through the lambda into the request, so this method leaves no second copy
  // of its own behind.
  asio::awaitable<StoreResult<void>> insert_secret_record(std::string key, base::SecretBytes value) override {
    co_return converted(co_await so::request<void>(owner_, [&](auto reply) {
      return rq::InsertSecretRecord{std::move(key), std::move(value), std::move(reply)};
    }));
  }
  asio::awaitable<StoreResult<std::vector<protocol::DeviceId>>> list_trusted_devices(uint32_t limit) override {
    auto r = co_await so::list_trusted_devices(owner_, limit);
    if (!r) co_return base::unexpected(StoreFailure{static_cast<uint8_t>(r.error())});
    std::vector<protocol::DeviceId> out;
    // Only the ids leave this method; the rest of each stored device is dropped.
    for (const auto& d : r->devices) out.push_back(d.device_id);
    co_return out;
  }
  asio::awaitable<StoreResult<std::optional<StoreUuid>>> find_direct_conversation_by_peer(
      protocol::DeviceId peer) override {
    auto r = co_await so::find_direct_conversation_by_peer(owner_, peer);
    if (!r) co_return base::unexpected(StoreFailure{static_cast<uint8_t>(r.error())});
    // Three outcomes must stay distinct: a storage failure, no conversation with this peer (a
    // success holding nothing), and the conversation's id.
    if (!*r) co_return std::optional<StoreUuid>{};
    co_return std::optional{(*r)->conversation_id};
  }
  asio::awaitable<StoreResult<bool>> close_direct_conversation(StoreUuid conversation_id, uint64_t now_ms) override {
    co_return converted(co_await so::close_direct_conversation(owner_, conversation_id, clamp(now_ms)));
  }
  asio::awaitable<StoreResult<bool>> network_account_stored() override {
    auto r = co_await so::load_network_account(owner_);
    if (!r) co_return base::unexpected(StoreFailure{static_cast<uint8_t>(r.error())});
    // Tells whether an account exists without handing the account itself to the caller.
    co_return r->has_value();
  }
  // Asks the storage owner to stop but does not wait for it to finish; shutdown is the method that
  // joins. A stop already under way is reported as Unavailable, so a caller can tell that its own
  // request did not begin the stop.
  asio::awaitable<StoreResult<void>> request_stop() override {
    auto r = co_await so::stop(owner_);
    if (!r) co_return base::unexpected(StoreFailure{static_cast<uint8_t>(r.error())});
    if (*r == storage::StopOutcome::AlreadyStopping)
      co_return base::unexpected(StoreFailure{static_cast<uint8_t>(storage::StorageFailure::Unavailable)});
    co_return StoreResult<void>{};
  }
  asio::awaitable<void> shutdown() override {
    if (shut_) co_return;
    // Set before the first await, so a second call that arrives while this one is suspended
    // returns at once. That second call does not wait for the stop to complete.
    shut_ = true;
    auto r = co_await so::stop(owner_);
    // Joins only if this call's own stop was answered with Stopped. After a failure or
    // AlreadyStopping it returns without waiting.
    if (r && *r == storage::StopOutcome::Stopped) co_await so::join(owner_);
  }

 private:
  // Caps at INT64_MAX, so the largest uint64_t, often used for "no limit", does not become -1 in
  // the signed column.
  static int64_t clamp(uint64_t v) { return static_cast<int64_t>(std::min<uint64_t>(v, INT64_MAX)); }
  storage::StorageOwner owner_;
  // A plain bool without a lock, so calls to shutdown must not run on two threads at once.
  bool shut_ = false;
};

}  // namespace

// The store takes over this owner handle, and every holder of the returned pointer shares the same
// shut_ flag.
std::shared_ptr<KernelStore> owner_store(storage::StorageOwner owner) {
  return std::make_shared<OwnerStore>(std::move(owner));
}

}  // namespace korvane::kernel
