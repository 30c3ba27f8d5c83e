/*
 * Puts a storage owner behind the storage_owner interface, in an adapter that answers each query
 * with the Unavailable failure. core_storage() moves the owner into the adapter and returns it as
 * a shared pointer to the interface. The queries differ only in their result type, which they pass
 * to one helper that builds the failure.
 */
#include "core_adapters.hpp"

namespace korvane::daemon {
namespace {

namespace so = storage_owner;

// T is named at each call because nothing in the argument list lets it be deduced. The result
// holds the failure and no value of T.
template <class T>
so::StorageResult<T> unavailable() {
  // The interface's failure type carries a number, so the storage enum is cast to its uint8_t
  // value.
  return base::unexpected(so::StorageFailure{static_cast<uint8_t>(storage::StorageFailure::Unavailable)});
}

// Each override is a coroutine that ignores its arguments. An asio awaitable starts when it is
// awaited, so the caller gets the failure from co_await, not from the call itself.
class CoreStorage final : public so::StorageOwner {
 public:
  explicit CoreStorage(storage::StorageOwner owner) : owner_(std::move(owner)) {}

  asio::awaitable<so::StorageResult<so::TrustedDeviceList>> list_trusted_devices(uint32_t) override {
    co_return unavailable<so::TrustedDeviceList>();
  }
  asio::awaitable<so::StorageResult<so::TrustedDeviceList>> list_all_trusted_devices(uint32_t) override {
    co_return unavailable<so::TrustedDeviceList>();
  }
  asio::awaitable<so::StorageResult<std::optional<so::StoredConversation>>> find_direct_conversation_by_peer(
      wire::DeviceId) override {
    co_return unavailable<std::optional<so::StoredConversation>>();
  }
  asio::awaitable<so::StorageResult<std::vector<wire::DeviceId>>> list_round_peers() override {
    co_return unavailable<std::vector<wire::DeviceId>>();
  }
  asio::awaitable<so::StorageResult<std::vector<wire::DeviceId>>> list_relay_peers() override {
    co_return unavailable<std::vector<wire::DeviceId>>();
  }
  asio::awaitable<so::StorageResult<std::optional<so::NetworkAccount>>> load_network_account() override {
    co_return unavailable<std::optional<so::NetworkAccount>>();
  }
  asio::awaitable<so::StorageResult<std::optional<so::NetworkMembers>>> load_network_members() override {
    co_return unavailable<std::optional<so::NetworkMembers>>();
  }
  asio::awaitable<so::StorageResult<std::optional<so::TailnetAddress>>> load_tailnet_address(wire::DeviceId) override {
    co_return unavailable<std::optional<so::TailnetAddress>>();
  }
  asio::awaitable<so::StorageResult<std::optional<wire::PresenceBeaconV1>>> load_presence(wire::DeviceId) override {
    co_return unavailable<std::optional<wire::PresenceBeaconV1>>();
  }

 private:
  // Taken by value and moved in, so the owner lives as long as the last shared pointer to this
  // adapter.
  storage::StorageOwner owner_;
};

}  // namespace

// Callers see the interface alone; the concrete class stays private to this source.
std::shared_ptr<storage_owner::StorageOwner> core_storage(storage::StorageOwner owner) {
  return std::make_shared<CoreStorage>(std::move(owner));
}

}  // namespace korvane::daemon
