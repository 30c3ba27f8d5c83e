// Opening the store for a core, and the real kernel's component options.
#include <korvane/daemon/store_open.hpp>

#include "core_adapters.hpp"

#include <korvane/daemon/daemon.hpp>
#include <korvane/daemon/panic_marker.hpp>
#include <korvane/storage/store.hpp>

#include <chrono>
#include <system_error>

namespace korvane::daemon {
namespace fs = std::filesystem;
using ESE = EncryptedStorageError;

base::Result<storage::StorageOwner, ESE> open_core_store(const fs::path& data_directory, vault::PlatformVault& vault) {
  if (!create_private_dir(data_directory)) return base::unexpected(ESE::initialization_failed);
  const fs::path store_path = data_directory / kStoreName;
  const fs::path marker_path = data_directory / panic_marker::kFileName;
  // Any file at the marker path costs the key.
  auto marker = panic_marker::read(marker_path);
  if (!marker && marker.error() == panic_marker::PanicMarkerError::io) return base::unexpected(ESE::needs_recovery);
  if (!marker || *marker) {
    if (!vault.erase_key(vault::kPrimaryVaultId)) return base::unexpected(ESE::vault_not_available);
    return base::unexpected(ESE::erased);
  }
  std::error_code ec;
  bool exists = fs::exists(store_path, ec);
  if (ec) return base::unexpected(ESE::initialization_failed);
  auto secret = vault.load_or_create_key(vault::kPrimaryVaultId, !exists);
  if (!secret) {
    if (secret.error() == vault::VaultError::Locked) return base::unexpected(ESE::vault_locked);
    if (secret.error() == vault::VaultError::Unavailable) return base::unexpected(ESE::vault_not_available);
    // Before the first store there is nothing to recover: a key that the service will not store
    // so that it reads back is the service's passing fault, tried again at the next attempt.
    const bool unreadable =
        secret.error() == vault::VaultError::Protocol || secret.error() == vault::VaultError::MalformedSecret;
    if (!exists && unreadable) return base::unexpected(ESE::vault_not_available);
    return base::unexpected(ESE::needs_recovery);
  }
  auto store = storage::open_store(data_directory.native(), *secret);
  if (!store) {
    auto e = store.error();
    if (e == storage::StorageError::Corrupt || e == storage::StorageError::Integrity)
      return base::unexpected(ESE::needs_recovery);
    return base::unexpected(ESE::initialization_failed);
  }
  auto owner = storage::spawn_worker(std::move(*store), std::move(*secret), 128, std::chrono::seconds(5));
  if (!owner) return base::unexpected(ESE::initialization_failed);
  return std::move(*owner);
}

kernel::ComponentOptions kernel_options(asio::io_context& io, asio::any_io_executor blocking) {
  kernel::ComponentOptions o;
  o.io = &io;
  o.blocking = std::move(blocking);
  o.platform.write_marker = [](const std::string& path) { return panic_marker::write(path).has_value(); };
  o.platform.erase_key = [](storage_owner::PlatformVault& vault, const std::string& vault_id) {
    auto* held = dynamic_cast<CoreVault*>(&vault);
    return held != nullptr && held->vault().erase_key(vault_id).has_value();
  };
  return o;
}

}  // namespace korvane::daemon
