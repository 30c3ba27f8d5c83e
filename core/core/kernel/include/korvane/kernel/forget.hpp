// Forgetting a paired device: the worker drops its group state and every stored trace of it, its
// partially received files go from disk, and the transport and local clients learn the new set of
// trusted devices. Explicit inputs, light headers, so it runs without the kernel.
#pragma once

#include <korvane/kernel/component_fwd.hpp>
#include <korvane/kernel/inbound.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvane::kernel {

class ForgetPorts {
 public:
  virtual ~ForgetPorts() = default;
  virtual asio::awaitable<StoreResult<std::optional<std::string>>> speaker_link(DeviceId device) = 0;
  // The partial paths of the device's receipts still being received.
  virtual asio::awaitable<StoreResult<std::vector<std::string>>> list_partial_paths_from(DeviceId device) = 0;
  virtual asio::awaitable<WorkerResult<void>> forget(DeviceId device) = 0;
  virtual asio::awaitable<base::Result<void, core::CoreErrorCode>> refresh_transport_peers() = 0;
  virtual asio::awaitable<void> publish_trusted_devices() = 0;
};

using ErrorReport = std::function<void(core::CoreErrorCode)>;

// Answers the Bluetooth speaker address that was linked to the device. `ports` is none, or
// `ready` false, when the kernel is not initialized.
asio::awaitable<std::optional<std::string>> forget_device(const ErrorReport& report, bool ready, ForgetPorts* ports,
                                                          DeviceId device);

// Removes one stored partial file. Only what the store could have built is touched: an absolute
// path without NUL bytes or ".." parts that names a regular file (a link is never followed or
// removed). False when the path was skipped or the removal failed.
bool remove_partial_file(const std::string& path);

// The store and worker requests of forgetting, onto the real storage owner and MLS worker; the
// two peer refreshes come from the caller.
std::unique_ptr<ForgetPorts> owner_forget_ports(
    storage::StorageOwner owner, mls_worker::Handle<mls_service::Device> worker,
    std::function<asio::awaitable<base::Result<void, core::CoreErrorCode>>()> refresh_transport_peers,
    std::function<asio::awaitable<void>()> publish_trusted_devices);

}  // namespace korvane::kernel
