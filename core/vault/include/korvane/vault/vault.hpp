// The platform vault: the one place the 32-byte storage secret lives, an item of the desktop's
// Secret Service. The vault finds, reads, creates and erases that item; it keeps no secret, only
// which of its asks to the service it has already made.
#pragma once

#include <base/random.hpp>
#include <base/result.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::vault {

inline constexpr std::string_view kPrimaryVaultId = "primary";
inline constexpr std::string_view kApplication = "io.korvane.app";
inline constexpr std::string_view kSchemaVersion = "1";
inline constexpr std::string_view kItemLabel = "KorVane encrypted storage key";
inline constexpr std::string_view kSecretContentType = "application/octet-stream";
inline constexpr size_t kSecretSize = 32;

enum class KeyState : uint8_t { Absent, Present, LockedKey, Ambiguous };

enum class VaultError : uint8_t {
  KeyErased,        // the service shows the key gone although the database exists (load_or_create_key only)
  KeyNotFound,      // no item (load_key only)
  Locked,           // the item or collection is locked, or a prompt was dismissed
  Ambiguous,        // more than one item, or the new item cannot be found again as the only one
  MalformedSecret,  // wrong content type, or not 32 bytes
  Unavailable,      // no session bus or service, a failed call, a missing object
  Protocol,         // an undecodable reply or a secret that cannot be decrypted
  NoRandomness,     // the random source failed while drawing a new secret
};
std::string_view error_text(VaultError e);

// True for the kinds after which the daemon retries later (Locked, Unavailable); every other
// kind sends it to recovery.
bool is_retry(VaultError e);

class PlatformVault {
 public:
  virtual ~PlatformVault() = default;
  virtual base::Result<KeyState, VaultError> probe_key(std::string_view vault_id) = 0;
  virtual base::Result<base::SecretBytes, VaultError> load_key(std::string_view vault_id) = 0;
  // may_create: the caller found no database file, so a new secret may be drawn.
  virtual base::Result<base::SecretBytes, VaultError> load_or_create_key(std::string_view vault_id,
                                                                         bool may_create) = 0;
  virtual base::Result<void, VaultError> erase_key(std::string_view vault_id) = 0;
  // True while one of this vault's calls waits on a dialog that the provider shows the user (an
  // unlock, an access request, a new collection): the caller can tell the user what the wait is.
  virtual bool asking_user() const { return false; }
};

// The vault over the Secret Service on the session bus (through libsecret). Each call opens its
// own service connection and encrypted session; calls block and may run on several threads.
//
// load_or_create_key reports KeyErased only when the service shows the key gone: no item matches,
// every collection is unlocked and the "default" alias names one. When no item is in sight and a
// collection is locked, or no default collection exists, it answers Locked or Unavailable. On the
// way it asks the service, at most once each for the object's lifetime (the daemon keeps one for
// its run): to unlock a matching item that is locked, to unlock the locked collections when no
// item is in sight, and, when creating is allowed and the alias names no collection, to create a
// default collection. Each ask runs the prompt the service returns, for at most prompt_limit; a
// prompt dismissed or left unanswered leaves the object locked, and a service that leaves the bus
// while its prompt shows is unavailable. The other operations ask nothing. A secret that does not
// decrypt, or decrypts to another length, is read again on up to two fresh sessions before it
// counts as a protocol fault or a malformed secret.
class SecretServiceVault final : public PlatformVault {
 public:
  static constexpr std::chrono::milliseconds kPromptLimit{120'000};
  explicit SecretServiceVault(std::chrono::milliseconds prompt_limit = kPromptLimit) : prompt_limit_(prompt_limit) {}

  base::Result<KeyState, VaultError> probe_key(std::string_view vault_id) override;
  base::Result<base::SecretBytes, VaultError> load_key(std::string_view vault_id) override;
  base::Result<base::SecretBytes, VaultError> load_or_create_key(std::string_view vault_id, bool may_create) override;
  base::Result<void, VaultError> erase_key(std::string_view vault_id) override;

 private:
  std::chrono::milliseconds prompt_limit_;
  std::atomic<bool> item_unlock_asked_{false};
  std::atomic<bool> collection_unlock_asked_{false};
  std::atomic<bool> collection_create_asked_{false};
};

// An in-memory vault with the same rules, for the tests of components that use a vault. Items
// can be planted, locked and made unreachable.
class MemoryVault final : public PlatformVault {
 public:
  explicit MemoryVault(base::RandomSource& random = base::system_random()) : random_(random) {}

  base::Result<KeyState, VaultError> probe_key(std::string_view vault_id) override;
  base::Result<base::SecretBytes, VaultError> load_key(std::string_view vault_id) override;
  base::Result<base::SecretBytes, VaultError> load_or_create_key(std::string_view vault_id, bool may_create) override;
  base::Result<void, VaultError> erase_key(std::string_view vault_id) override;

  // Adds an item for vault_id (several may exist for one id).
  void plant(std::string_view vault_id, base::ByteView secret,
             std::string_view content_type = kSecretContentType, bool locked = false);
  void set_all_locked(bool locked);
  // Locks the collection new items would go into.
  void set_collection_locked(bool locked);
  void set_unavailable(bool unavailable);
  // What asking_user answers, for tests of callers that show the wait.
  void set_asking_user(bool asking) { asking_.store(asking); }
  bool asking_user() const override { return asking_.load(); }
  size_t item_count(std::string_view vault_id);

 private:
  struct Item {
    std::string vault_id;
    base::SecretBytes secret;
    std::string content_type;
    bool locked = false;
  };
  base::Result<base::SecretBytes, VaultError> read(const Item& item);

  base::RandomSource& random_;
  std::mutex mutex_;
  std::vector<Item> items_;
  bool collection_locked_ = false;
  bool unavailable_ = false;
  std::atomic<bool> asking_{false};
};

}  // namespace korvane::vault
