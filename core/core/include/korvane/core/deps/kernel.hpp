// Stand-in for the kernel's types that the runtime carries: the outbound service message and the
// panic options handed through to the kernel unchanged.
#pragma once

#include <korvane/core/deps/storage_owner.hpp>

#include <base/bytes.hpp>

#include <memory>
#include <optional>
#include <string>

namespace korvane::core {

// One message a service hands to the kernel for a peer.
struct ServiceOutbound {
  uint8_t kind = 0;
  base::Bytes data;
};

struct PanicVault {
  std::string vault_id;
  std::shared_ptr<storage_owner::PlatformVault> vault;
};

struct PanicOptions {
  std::string marker_path;
  std::optional<PanicVault> vault;
};

}  // namespace korvane::core
