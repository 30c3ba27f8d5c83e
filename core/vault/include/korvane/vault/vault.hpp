// The platform vault: the one place the 32-byte storage secret lives, an item of the desktop's
// Secret Service. The vault finds, reads, creates and erases that item; it keeps no secret, only
// which of its asks to the service the user has already answered.
#pragma once

#include <base/random.hpp>
#include <base/result.hpp>

#include <atomic>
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

// The vault over the Secret Service on the session bus. Each call opens its own service proxy and
// encrypted session; calls block and may run on several threads.
//
// Every call first reads the service's collections (its list and the "default" alias) and whether
// each is locked, from the service itself, and searches only the unlocked ones, collection by
// collection: a search over a locked collection is one a service may answer with a dialog of its
// own (KeePassXC's unlock). With no collection at all the answer is Unavailable. Where a matching
// item may hide in a locked collection, a key that is not in sight counts as locked, not as absent:
// probe_key answers LockedKey, load_key Locked, and erase_key deletes nothing and answers Locked.
// A collection that the Secret Service shows locked while KWallet's own interface shows its wallet
// open is unlocked through the service on the way, which shows no dialog.
//
// load_or_create_key reports KeyErased only when the service shows the key gone: no item matches,
// every collection is unlocked and the "default" alias names one. On the way it asks the service,
// at most once each for the object's lifetime (the daemon keeps one for its run): to unlock a
// matching item that is locked (KeePassXC's access request), to unlock the locked collections when
// no item is in sight, and, when creating is allowed and the alias names no collection, to create
// a default collection. A prompt the service returns is waited on until it completes, for as long
// as the user takes; it is never dismissed from here. Only a completed prompt (answered or
// dismissed) uses its ask up: a service that leaves the bus or restarts while its prompt shows
// ends the call as Unavailable, and the next call asks again. After a dismissal the vault shows no
// new dialog, but an unlock done elsewhere is seen at the next call. The other operations ask for
// no unlock and no collection; a prompt the service returns for a deletion is waited on the same way.
//
// A secret that does not decrypt, or decrypts to another length, is read again on up to two fresh
// sessions before it counts as a protocol fault or a malformed secret. A new secret is read back on
// a fresh session and compared with the one drawn before it is returned; an item that does not
// read back as written is deleted and written again, on a new session, up to three writes in all
// (then the answer is Protocol).
// When creating is allowed (no store uses the key yet), an item of ours that does not read back
// validly is likewise deleted and replaced by a new one; otherwise nothing is ever deleted on a load.
class SecretServiceVault final : public PlatformVault {
 public:
  base::Result<KeyState, VaultError> probe_key(std::string_view vault_id) override;
  base::Result<base::SecretBytes, VaultError> load_key(std::string_view vault_id) override;
  base::Result<base::SecretBytes, VaultError> load_or_create_key(std::string_view vault_id, bool may_create) override;
  base::Result<void, VaultError> erase_key(std::string_view vault_id) override;
  // True exactly while one of this object's calls waits on a prompt of the service that shows
  // the user a dialog (not the no-dialog unlock of a wallet KWallet shows open).
  bool asking_user() const override { return prompts_running_.load() > 0; }

 private:
  // Each ask is free, running, or used up (its prompt completed).
  std::atomic<int> item_unlock_ask_{0};
  std::atomic<int> collection_unlock_ask_{0};
  std::atomic<int> collection_create_ask_{0};
  std::atomic<int> prompts_running_{0};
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
