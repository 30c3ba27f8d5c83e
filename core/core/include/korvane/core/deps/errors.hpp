// Stand-in for the core's error kinds and their texts.
#pragma once

#include <cstdint>
#include <string_view>

namespace korvane::core {

enum class CoreErrorCode : uint8_t {
  not_initialized,
  backpressure,
  busy,
  invalid_input,
  vault_unavailable,
  storage,
  timeout,
  cancelled,
  incompatible_peer,
  permission_denied,
  feature_unavailable,
  discovery_unavailable,
  needs_direct_path,
  internal,
};

constexpr std::string_view error_text(CoreErrorCode c) {
  switch (c) {
    case CoreErrorCode::not_initialized: return "not_initialized";
    case CoreErrorCode::backpressure: return "backpressure";
    case CoreErrorCode::busy: return "busy";
    case CoreErrorCode::invalid_input: return "invalid_input";
    case CoreErrorCode::vault_unavailable: return "vault_unavailable";
    case CoreErrorCode::storage: return "storage";
    case CoreErrorCode::timeout: return "timeout";
    case CoreErrorCode::cancelled: return "cancelled";
    case CoreErrorCode::incompatible_peer: return "incompatible_peer";
    case CoreErrorCode::permission_denied: return "permission_denied";
    case CoreErrorCode::feature_unavailable: return "feature_unavailable";
    case CoreErrorCode::discovery_unavailable: return "discovery_unavailable";
    case CoreErrorCode::needs_direct_path: return "needs_direct_path";
    case CoreErrorCode::internal: return "internal";
  }
  return "internal";
}

}  // namespace korvane::core
