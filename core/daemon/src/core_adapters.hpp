// What the core is handed of the vault: the Secret Service vault behind the interface the core
// runtime's panic flow codes against.
#pragma once

#include <korvane/core/core.hpp>
#include <korvane/core/deps/storage_owner.hpp>
#include <korvane/vault/vault.hpp>

#include <memory>

namespace korvane::daemon {

// The vault as the core's panic flow receives it.
class CoreVault final : public storage_owner::PlatformVault {
 public:
  explicit CoreVault(std::shared_ptr<vault::PlatformVault> vault) : vault_(std::move(vault)) {}
  vault::PlatformVault& vault() { return *vault_; }

 private:
  std::shared_ptr<vault::PlatformVault> vault_;
};

}  // namespace korvane::daemon
