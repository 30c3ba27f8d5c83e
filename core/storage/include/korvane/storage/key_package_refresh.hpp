// A peer's key-package refresh: its new MLS bootstrap binding replaces the stored one when it is
// the same device's, valid at the store's trusted time, and names a key package neither current
// nor retired (the last 64 retired ones are kept per device); and the records with which the core
// tracks the refreshes it sends itself.
#pragma once

#include <korvane/protocol/mls_bootstrap_wire.hpp>
#include <korvane/storage/replay.hpp>
#include <korvane/storage/trust.hpp>

#include <optional>
#include <string>

namespace korvane::storage {

inline constexpr size_t kRetiredPackagesLimit = 64;

struct InboundKeyPackageRefresh {
  mls_bootstrap_wire::MlsBootstrapBinding binding;
  ReplayAdmission admission;
  base::Bytes mls_checkpoint;
  base::Uuid conversation_id{};
  int64_t mls_epoch = 0;
  DeviceId sender_device_id{};
};

enum class RefreshOutcome : uint8_t { Replaced = 0, NotApplied = 1, Duplicate = 2 };

struct KeyPackageRefreshState {
  std::optional<uint64_t> sent_at_ms;
  std::optional<uint64_t> expires_at_ms;
  bool due = false;
  bool operator==(const KeyPackageRefreshState&) const = default;
};

namespace key_package_refresh {
StoreResult<RefreshOutcome> apply_inbound_refresh(Connection& conn, const InboundKeyPackageRefresh& request,
                                                  int64_t now_ms);
StoreResult<void> mark_refresh_due(Connection& conn, const DeviceId& device);
StoreResult<KeyPackageRefreshState> load_refresh_state(Connection& conn, const DeviceId& device);
StoreResult<void> mark_refresh_sent(Connection& conn, const DeviceId& device, uint64_t sent_at_ms,
                                    uint64_t expires_at_ms);
std::string retired_packages_key(const DeviceId& device);
}  // namespace key_package_refresh

}  // namespace korvane::storage
