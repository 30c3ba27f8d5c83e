// What the core is handed of the store and the vault: the storage thread's owner and the Secret
// Service vault behind the interfaces the core runtime codes against.
#pragma once

#include <korvane/core/core.hpp>
#include <korvane/core/deps/storage_owner.hpp>
#include <korvane/storage/worker.hpp>

#include <korvane/vault/vault.hpp>

#include <memory>

namespace korvane::daemon {

// Keeps the storage thread alive for as long as the core holds it. The requests of the core
// runtime's storage interface that the kernel does not make yet answer Unavailable.
std::shared_ptr<storage_owner::StorageOwner> core_storage(storage::StorageOwner owner);

// The vault as the core's panic flow receives it.
class CoreVault final : public storage_owner::PlatformVault {
 public:
  explicit CoreVault(std::shared_ptr<vault::PlatformVault> vault) : vault_(std::move(vault)) {}
  vault::PlatformVault& vault() { return *vault_; }

 private:
  std::shared_ptr<vault::PlatformVault> vault_;
};

}  // namespace korvane::daemon
