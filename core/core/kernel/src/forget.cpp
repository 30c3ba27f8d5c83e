// Forgetting a paired device.
#include <korvane/kernel/forget.hpp>

#include <korvane/kernel/inbound_mls.hpp>
#include <korvane/mls/service.hpp>
#include <korvane/storage/owner.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace korvane::kernel {

using core::CoreErrorCode;

bool remove_partial_file(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  std::filesystem::path p(path);
  if (!p.is_absolute()) return false;
  for (const auto& part : p)
    if (part == "..") return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::unlink(path.c_str()) == 0;
}

asio::awaitable<std::optional<std::string>> forget_device(const ErrorReport& report, bool ready, ForgetPorts* ports,
                                                          DeviceId device) {
  if (!ready || !ports) {
    report(CoreErrorCode::not_initialized);
    co_return std::nullopt;
  }
  auto link = co_await ports->speaker_link(device);
  std::optional<std::string> address = link ? std::move(*link) : std::nullopt;
  auto listed = co_await ports->list_partial_paths_from(device);
  std::vector<std::string> partials = listed ? std::move(*listed) : std::vector<std::string>{};
  auto forgotten = co_await ports->forget(device);
  if (!forgotten) {
    report(worker_failure_code(forgotten.error()));
    co_return std::nullopt;
  }
  for (const auto& path : partials) (void)remove_partial_file(path);
  auto refreshed = co_await ports->refresh_transport_peers();
  if (!refreshed) report(refreshed.error());
  co_await ports->publish_trusted_devices();
  co_return address;
}

namespace {

namespace rq = storage::request;
namespace so = storage_owner;

class OwnerForgetPorts final : public ForgetPorts {
 public:
  OwnerForgetPorts(storage::StorageOwner owner, mls_service::Handle worker,
                   std::function<asio::awaitable<base::Result<void, CoreErrorCode>>()> refresh,
                   std::function<asio::awaitable<void>()> publish)
      : owner_(std::move(owner)), worker_(std::move(worker)), refresh_(std::move(refresh)), publish_(std::move(publish)) {}

  asio::awaitable<StoreResult<std::optional<std::string>>> speaker_link(DeviceId device) override {
    auto r = co_await so::request<std::optional<std::string>>(owner_, [&](auto reply) {
      return rq::DeviceLinks{rq::SpeakerLink{rq::SpeakerLinkGet{device, std::move(reply)}}};
    });
    if (!r) co_return base::unexpected(StoreFailure{static_cast<uint8_t>(r.error())});
    co_return std::move(*r);
  }
  asio::awaitable<StoreResult<std::vector<std::string>>> list_partial_paths_from(DeviceId device) override {
    auto r = co_await so::request<std::vector<std::string>>(owner_, [&](auto reply) {
      return rq::Transfer{rq::ListPartialPathsFrom{device, std::move(reply)}};
    });
    if (!r) co_return base::unexpected(StoreFailure{static_cast<uint8_t>(r.error())});
    co_return std::move(*r);
  }
  // Tags 0 and 1 forgot the device (without or with its conversation), 2 found no such device
  // (nothing left to forget), 3 failed with the reply byte in its first data byte.
  asio::awaitable<WorkerResult<void>> forget(DeviceId device) override {
    auto r = co_await mls_service::forget(worker_, device);
    if (!r) co_return base::unexpected(worker_kind(r.error()));
    if (r->tag == 3) {
      auto failure = mls_worker::from_reply_byte(r->data[0]);
      co_return base::unexpected(failure ? worker_kind(*failure) : WorkerKind{3});
    }
    co_return WorkerResult<void>{};
  }
  asio::awaitable<base::Result<void, CoreErrorCode>> refresh_transport_peers() override { co_return co_await refresh_(); }
  asio::awaitable<void> publish_trusted_devices() override { co_await publish_(); }

 private:
  storage::StorageOwner owner_;
  mls_service::Handle worker_;
  std::function<asio::awaitable<base::Result<void, CoreErrorCode>>()> refresh_;
  std::function<asio::awaitable<void>()> publish_;
};

}  // namespace

std::unique_ptr<ForgetPorts> owner_forget_ports(
    storage::StorageOwner owner, mls_service::Handle worker,
    std::function<asio::awaitable<base::Result<void, CoreErrorCode>>()> refresh_transport_peers,
    std::function<asio::awaitable<void>()> publish_trusted_devices) {
  return std::make_unique<OwnerForgetPorts>(std::move(owner), std::move(worker), std::move(refresh_transport_peers),
                                            std::move(publish_trusted_devices));
}

}  // namespace korvane::kernel
