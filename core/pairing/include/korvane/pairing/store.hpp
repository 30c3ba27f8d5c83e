// What pairing asks of the store: recording an invitation as used, and committing a completed
// pairing. The store is reached through this interface; every request is awaited within a time
// limit by the caller as well, so a store that never answers ends the request as a failure.
#pragma once

#include <korvane/identity/identity.hpp>
#include <korvane/pairing/wire.hpp>

#include <base/result.hpp>
#include <base/text.hpp>

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::pairing {

enum class StoreFailure {
  InviteExpired,   // consume: the store's clock says the invitation has expired (or is far ahead)
  InviteUsed,      // consume: the invitation is already recorded as used
  Refused,         // the request was refused (malformed, store full, a check failed)
  DatabaseError,   // the database failed
  TimedOut,        // no answer within the time limit
  Gone,            // the store's owner is gone (the reply was dropped)
};
std::string_view error_text(StoreFailure f);

struct ConsumeInviteRequest {
  base::Uuid invite_id{};
  uint64_t created_at_ms = 0;
  uint64_t expires_at_ms = 0;
  uint64_t now_ms = 0;
};

struct CapabilityGrant {
  uint8_t direction = 0;  // 0 granted by the peer to us, 1 granted by us to the peer
  uint8_t capability = 0;
  friend bool operator==(const CapabilityGrant&, const CapabilityGrant&) = default;
};

struct PairingCompletion {
  wire::MlsBootstrapBinding mls_bootstrap_binding;
  std::vector<CapabilityGrant> grants;
  base::Uuid contact_id{};
  identity::PublicKey identity_public_key{};
  uint64_t paired_at_ms = 0;
  wire::Hash32 transcript_hash{};
  identity::DeviceId device_id{};
  uint8_t pairing_role = 0;  // 0 inviter, 1 joiner (stored as role + 1)
  std::optional<base::Uuid> consumed_invite_id;
};

struct CommitOutcome {
  bool replaced = false;  // the peer was already trusted and its binding was replaced
};

class PairingStore {
 public:
  virtual ~PairingStore() = default;
  virtual asio::awaitable<base::Result<void, StoreFailure>> consume_pairing_invite(ConsumeInviteRequest request) = 0;
  virtual asio::awaitable<base::Result<CommitOutcome, StoreFailure>> commit_pairing(PairingCompletion completion) = 0;
};

// How long pairing waits for any store answer.
constexpr std::chrono::milliseconds kStoreReplyLimit{10000};

}  // namespace korvane::pairing
