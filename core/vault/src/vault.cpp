/*
 * Turns vault failures into text and keeps storage keys in an in-memory list of items. Lookups
 * count the items that carry a vault id: none, one and several lead to different outcomes, and
 * only a single unlocked item has its secret validated and copied out. The setters change the lock
 * and availability flags that later calls check. Public methods hold the same mutex for their
 * whole run, so a lookup and the insert or erase after it act as one step.
 */
#include <korvane/vault/vault.hpp>

namespace korvane::vault {

std::string_view error_text(VaultError e) {
  switch (e) {
    case VaultError::KeyErased: return "the storage key was erased from the platform vault";
    case VaultError::KeyNotFound: return "the storage key was not found in the platform vault";
    case VaultError::Locked: return "the platform vault is locked";
    case VaultError::Ambiguous: return "the platform vault holds more than one storage key";
    case VaultError::MalformedSecret: return "the storage key in the platform vault is malformed";
    case VaultError::Unavailable: return "the platform vault is unavailable";
    case VaultError::Protocol: return "the platform vault answered in an unexpected form";
    case VaultError::NoRandomness: return "secure random generation failed";
  }
  // Reached only for a value outside the cases above, since each of them returns.
  return "the platform vault failed";
}

bool is_retry(VaultError e) { return e == VaultError::Locked || e == VaultError::Unavailable; }

// ---- MemoryVault ----

base::Result<base::SecretBytes, VaultError> MemoryVault::read(const Item& item) {
  // Takes no lock itself: callers already hold the mutex, which also keeps the item reference
  // valid.
  if (item.content_type != kSecretContentType && item.content_type != "text/plain")
    return base::unexpected(VaultError::MalformedSecret);
  if (item.secret.size() != kSecretSize) return base::unexpected(VaultError::MalformedSecret);
  // The caller gets its own copy, so erasing the item later leaves that copy intact.
  return item.secret.clone();
}

base::Result<KeyState, VaultError> MemoryVault::probe_key(std::string_view vault_id) {
  std::lock_guard lock(mutex_);
  if (unavailable_) return base::unexpected(VaultError::Unavailable);
  const Item* found = nullptr;
  size_t n = 0;
  for (const auto& item : items_)
    if (item.vault_id == vault_id) found = &item, ++n;
  if (n == 0) return KeyState::Absent;
  if (n > 1) return KeyState::Ambiguous;
  if (found->locked) return KeyState::LockedKey;
  // The secret is read only to validate it and the copy is dropped; a malformed one makes the
  // probe fail instead of reporting Present.
  auto r = read(*found);
  if (!r) return base::unexpected(r.error());
  return KeyState::Present;
}

base::Result<base::SecretBytes, VaultError> MemoryVault::load_key(std::string_view vault_id) {
  std::lock_guard lock(mutex_);
  if (unavailable_) return base::unexpected(VaultError::Unavailable);
  const Item* found = nullptr;
  size_t n = 0;
  for (const auto& item : items_)
    if (item.vault_id == vault_id) found = &item, ++n;
  if (n == 0) return base::unexpected(VaultError::KeyNotFound);
  if (n > 1) return base::unexpected(VaultError::Ambiguous);
  if (found->locked) return base::unexpected(VaultError::Locked);
  return read(*found);
}

// Creates a key only when no item has the id, the collection is unlocked and may_create is set; an
// existing item that is locked or malformed is reported, never replaced.
base::Result<base::SecretBytes, VaultError> MemoryVault::load_or_create_key(std::string_view vault_id,
                                                                           bool may_create) {
  std::lock_guard lock(mutex_);
  if (unavailable_) return base::unexpected(VaultError::Unavailable);
  const Item* found = nullptr;
  size_t n = 0;
  for (const auto& item : items_)
    if (item.vault_id == vault_id) found = &item, ++n;
  if (n > 1) return base::unexpected(VaultError::Ambiguous);
  if (n == 1) {
    if (found->locked) return base::unexpected(VaultError::Locked);
    return read(*found);
  }
  // A locked collection need not show its items: no item there is not an erased key.
  if (collection_locked_) return base::unexpected(VaultError::Locked);
  if (!may_create) return base::unexpected(VaultError::KeyErased);
  base::SecretBytes secret(kSecretSize);
  // Filling comes before the insert, so a failed draw leaves the list unchanged.
  if (!random_.fill(secret.span())) return base::unexpected(VaultError::NoRandomness);
  items_.push_back(Item{std::string(vault_id), secret.clone(), std::string(kSecretContentType), false});
  return secret;
}

base::Result<void, VaultError> MemoryVault::erase_key(std::string_view vault_id) {
  std::lock_guard lock(mutex_);
  if (unavailable_) return base::unexpected(VaultError::Unavailable);
  // Checked over the whole list before anything is removed: with one locked and one unlocked
  // duplicate, both stay.
  for (const auto& item : items_)
    if (item.vault_id == vault_id && item.locked) return base::unexpected(VaultError::Locked);
  // Removes duplicates together, which also clears an Ambiguous state; an id with no items still
  // counts as success.
  std::erase_if(items_, [&](const Item& item) { return item.vault_id == vault_id; });
  return {};
}

// Skips the checks on size, type and duplicates, so planting one id twice makes load_key return
// Ambiguous.
void MemoryVault::plant(std::string_view vault_id, base::ByteView secret, std::string_view content_type,
                        bool locked) {
  std::lock_guard lock(mutex_);
  items_.push_back(Item{std::string(vault_id), base::SecretBytes(secret), std::string(content_type), locked});
}

void MemoryVault::set_all_locked(bool locked) {
  std::lock_guard lock(mutex_);
  for (auto& item : items_) item.locked = locked;
  collection_locked_ = locked;
}

// Leaves the items' own flags alone, so an unlocked item still loads while a missing one gives
// Locked.
void MemoryVault::set_collection_locked(bool locked) {
  std::lock_guard lock(mutex_);
  collection_locked_ = locked;
}

void MemoryVault::set_unavailable(bool unavailable) {
  std::lock_guard lock(mutex_);
  unavailable_ = unavailable;
}

size_t MemoryVault::item_count(std::string_view vault_id) {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (const auto& item : items_) n += item.vault_id == vault_id;
  return n;
}

}  // namespace korvane::vault
