// The transport and trusted-device interfaces over the real transport handle and storage owner.
#include <korvane/network/network.hpp>

namespace korvane::network {

// Connects the bookkeeping's interfaces to the running transport and the storage owner. Transport
// calls are passed straight to the handle; trusted-device reads copy the stored rows into the
// module's own types and turn storage failures into core error codes. That translation ends in the
// function declared here, whose signature must be kept in step by hand with its definition in
// bridges.cpp.
core::CoreErrorCode storage_error_code_of_kind(uint8_t kind);

// The failure crosses as a bare number, so both storage failure enums must give the same number to
// the same failure.
CoreErrorCode storage_error_code(storage::StorageFailure failure) {
  return storage_error_code_of_kind(static_cast<uint8_t>(failure));
}

// A negative clock reading becomes 0. Cast directly, -5 would turn into 18446744073709551611 and
// every deadline would seem long past.
uint64_t NetworkContext::now_ms() const {
  int64_t ms = clock->now_ms();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

namespace {

class HandleTransport final : public AccountTransport {
 public:
  explicit HandleTransport(tq::TransportHandle handle) : handle_(std::move(handle)) {}
  asio::awaitable<tq::TransportResult<pb::AccountResponse>> service_request(pb::AccountRequest request) override {
    // The body starts only when awaited and then uses handle_, so this object must outlive the
    // call.
    co_return co_await handle_.service_request(std::move(request));
  }
  asio::awaitable<tq::TransportResult<pb::SignInResponse>> sign_in_request(pb::SignInRequest request) override {
    co_return co_await handle_.sign_in_request(std::move(request));
  }
  asio::awaitable<tq::TransportResult<tq::ReachabilityFlags>> reachability_flags() override {
    co_return co_await handle_.reachability_flags();
  }
  uint64_t link_counter() override { return *handle_.relay_changed.borrow(); }
  bool configure_relay(std::optional<tq::RelayConfig> relay) override {
    // True means that the command was queued, not that the relay is in use.
    return handle_.configure_relay(std::move(relay)).has_value();
  }
  bool set_network_preference(std::vector<DeviceId> relay_peers, bool relay_allowed) override {
    return handle_.set_network_preference(std::move(relay_peers), relay_allowed).has_value();
  }
  bool update_network_paths(std::vector<p2p::PeerId> members) override {
    return handle_.update_network_paths(std::move(members)).has_value();
  }

 private:
  tq::TransportHandle handle_;
};

class StoredTrusted final : public TrustedDevices {
 public:
  explicit StoredTrusted(const storage::StorageOwner& owner) : owner_(owner) {}
  asio::awaitable<base::Result<std::vector<TrustedKey>, CoreErrorCode>> identity_keys() override {
    // Includes superseded devices, unlike the listing behind active().
    auto list = co_await storage_owner::list_all_trusted_devices(owner_, storage::kMaxDeviceList);
    if (!list) co_return base::unexpected(storage_error_code(list.error()));
    std::vector<TrustedKey> out;
    // Filled by position: the key comes first here, while ActiveDevice below takes the device id
    // first.
    for (const auto& d : list->devices) out.push_back({d.identity_public_key, d.device_id});
    co_return out;
  }
  asio::awaitable<base::Result<std::vector<ActiveDevice>, CoreErrorCode>> active() override {
    auto list = co_await storage_owner::list_trusted_devices(owner_, storage::kMaxDeviceList);
    if (!list) co_return base::unexpected(storage_error_code(list.error()));
    std::vector<ActiveDevice> out;
    for (const auto& d : list->devices) out.push_back({d.device_id, d.identity_public_key, d.device_label.value_or("")});
    co_return out;
  }
  asio::awaitable<base::Result<std::optional<IdentityKey>, CoreErrorCode>> identity_of(DeviceId device) override {
    auto d = co_await storage_owner::get_trusted_device(owner_, device);
    if (!d) co_return base::unexpected(storage_error_code(d.error()));
    // An untrusted device is a successful read with an empty value, which callers must check
    // separately from an error.
    if (!*d) co_return std::optional<IdentityKey>();
    co_return std::optional<IdentityKey>((*d)->identity_public_key);
  }

 private:
  storage::StorageOwner owner_;
};

}  // namespace

std::unique_ptr<AccountTransport> account_transport(tq::TransportHandle handle) {
  return std::make_unique<HandleTransport>(std::move(handle));
}

std::unique_ptr<TrustedDevices> stored_trusted_devices(const storage::StorageOwner& owner) {
  return std::make_unique<StoredTrusted>(owner);
}

}  // namespace korvane::network
