// SecretServiceVault over libsecret. Every operation opens a fresh (non-shared) service proxy with
// an encrypted Diffie-Hellman session, searches by the item's three attributes without asking the
// service to unlock anything, and releases everything when it ends.
#include <korvane/vault/vault.hpp>

#include <libsecret/secret.h>

#include <cstring>
#include <memory>
#include <string>

namespace korvane::vault {
namespace {

constexpr char kDhAlgorithm[] = "dh-ietf1024-sha256-aes128-cbc-pkcs7";

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

template <class T>
struct Unref {
  void operator()(T* p) const { g_object_unref(p); }
};
using ServicePtr = std::unique_ptr<SecretService, Unref<SecretService>>;
using CollectionPtr = std::unique_ptr<SecretCollection, Unref<SecretCollection>>;
using ItemPtr = std::unique_ptr<SecretItem, Unref<SecretItem>>;

struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

struct HashUnref {
  void operator()(GHashTable* h) const { g_hash_table_unref(h); }
};
using AttributesPtr = std::unique_ptr<GHashTable, HashUnref>;

VaultError classify(const GError* e) {
  if (e == nullptr) return VaultError::Unavailable;
  if (e->domain == SECRET_ERROR) {
    switch (e->code) {
      case SECRET_ERROR_IS_LOCKED: return VaultError::Locked;
      case SECRET_ERROR_PROTOCOL: return VaultError::Protocol;
      default: return VaultError::Unavailable;  // no such object, and the rest
    }
  }
  if (e->domain == G_DBUS_ERROR) {
    if (e->code == G_DBUS_ERROR_INVALID_SIGNATURE) return VaultError::Protocol;
    // Remote errors libsecret does not translate, by their D-Bus name.
    if (g_dbus_error_is_remote_error(e)) {
      char* name = g_dbus_error_get_remote_error(e);
      std::string n = name ? name : "";
      g_free(name);
      if (n == "org.freedesktop.Secret.Error.IsLocked") return VaultError::Locked;
    }
  }
  return VaultError::Unavailable;
}

base::Unexpected<VaultError> fail(GError* e) {
  ErrorPtr owned(e);
  return base::unexpected(classify(e));
}

AttributesPtr attributes(std::string_view vault_id) {
  AttributesPtr h(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  g_hash_table_insert(h.get(), g_strdup("application"), g_strndup(kApplication.data(), kApplication.size()));
  g_hash_table_insert(h.get(), g_strdup("vault-id"), g_strndup(vault_id.data(), vault_id.size()));
  g_hash_table_insert(h.get(), g_strdup("schema"), g_strndup(kSchemaVersion.data(), kSchemaVersion.size()));
  return h;
}

base::Result<ServicePtr, VaultError> open_service() {
  GError* e = nullptr;
  SecretService* s = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &e);
  if (s == nullptr) return fail(e);
  ServicePtr service(s);
  if (e) g_error_free(e);
  // Secrets travel only in the encrypted session: a service that offers nothing but the plain
  // transfer is refused rather than sent the secret in the clear.
  const char* algorithm = secret_service_get_session_algorithms(service.get());
  if (algorithm == nullptr || std::strcmp(algorithm, kDhAlgorithm) != 0)
    return base::unexpected(VaultError::Unavailable);
  return service;
}

struct Search {
  std::vector<ItemPtr> unlocked;
  std::vector<ItemPtr> locked;
  size_t total() const { return unlocked.size() + locked.size(); }
};

base::Result<Search, VaultError> search(SecretService* service, std::string_view vault_id) {
  auto attrs = attributes(vault_id);
  GError* e = nullptr;
  GList* list = secret_service_search_sync(service, nullptr, attrs.get(), SECRET_SEARCH_ALL, nullptr, &e);
  if (e != nullptr) {
    g_list_free_full(list, g_object_unref);
    return fail(e);
  }
  Search out;
  for (GList* l = list; l != nullptr; l = l->next) {
    ItemPtr item(SECRET_ITEM(l->data));
    if (secret_item_get_locked(item.get()))
      out.locked.push_back(std::move(item));
    else
      out.unlocked.push_back(std::move(item));
  }
  g_list_free(list);
  return out;
}

base::Result<base::SecretBytes, VaultError> read_secret(SecretItem* item) {
  GError* e = nullptr;
  if (!secret_item_load_secret_sync(item, nullptr, &e)) return e ? fail(e) : base::unexpected(VaultError::Locked);
  ValuePtr value(secret_item_get_secret(item));
  if (!value) return base::unexpected(VaultError::Protocol);
  const char* type = secret_value_get_content_type(value.get());
  std::string_view content_type = type ? type : "";
  if (content_type != kSecretContentType && content_type != "text/plain")
    return base::unexpected(VaultError::MalformedSecret);
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  if (bytes == nullptr || length != kSecretSize) return base::unexpected(VaultError::MalformedSecret);
  // The value's own buffer is libsecret's secure memory, wiped when the value is released.
  return base::SecretBytes(base::ByteView(reinterpret_cast<const uint8_t*>(bytes), length));
}

void wipe_and_free(gpointer p) {
  if (p != nullptr) {
    base::secure_wipe(p, kSecretSize);
    g_free(p);
  }
}

base::Result<base::SecretBytes, VaultError> create(SecretService* service, std::string_view vault_id) {
  GError* e = nullptr;
  CollectionPtr collection(
      secret_collection_for_alias_sync(service, "default", SECRET_COLLECTION_NONE, nullptr, &e));
  if (e != nullptr) return fail(e);
  if (!collection) return base::unexpected(VaultError::Unavailable);  // no default collection
  if (secret_collection_get_locked(collection.get())) return base::unexpected(VaultError::Locked);

  base::SecretBytes secret(kSecretSize);
  if (!base::random_fill(secret.span())) return base::unexpected(VaultError::NoRandomness);
  auto* copy = static_cast<gchar*>(g_malloc(kSecretSize));
  std::memcpy(copy, secret.data(), kSecretSize);
  ValuePtr value(secret_value_new_full(copy, kSecretSize, std::string(kSecretContentType).c_str(), wipe_and_free));
  auto attrs = attributes(vault_id);
  ItemPtr item(secret_item_create_sync(collection.get(), nullptr, attrs.get(), std::string(kItemLabel).c_str(),
                                       value.get(), SECRET_ITEM_CREATE_NONE, nullptr, &e));
  if (e != nullptr) return fail(e);
  if (!item) return base::unexpected(VaultError::Locked);  // a dismissed prompt

  auto again = search(service, vault_id);
  if (!again) return base::unexpected(again.error());
  if (again->unlocked.size() != 1 || !again->locked.empty()) return base::unexpected(VaultError::Ambiguous);
  return secret;
}

}  // namespace

base::Result<KeyState, VaultError> SecretServiceVault::probe_key(std::string_view vault_id) {
  auto service = BASE_TRY(open_service());
  auto found = BASE_TRY(search(service.get(), vault_id));
  if (found.total() == 0) return KeyState::Absent;
  if (found.total() > 1) return KeyState::Ambiguous;
  if (!found.locked.empty()) return KeyState::LockedKey;
  auto secret = BASE_TRY(read_secret(found.unlocked.front().get()));
  secret.clear();
  return KeyState::Present;
}

base::Result<base::SecretBytes, VaultError> SecretServiceVault::load_key(std::string_view vault_id) {
  auto service = BASE_TRY(open_service());
  auto found = BASE_TRY(search(service.get(), vault_id));
  if (found.total() == 0) return base::unexpected(VaultError::KeyNotFound);
  if (found.total() > 1) return base::unexpected(VaultError::Ambiguous);
  if (!found.locked.empty()) return base::unexpected(VaultError::Locked);
  return read_secret(found.unlocked.front().get());
}

base::Result<base::SecretBytes, VaultError> SecretServiceVault::load_or_create_key(std::string_view vault_id,
                                                                                  bool may_create) {
  auto service = BASE_TRY(open_service());
  auto found = BASE_TRY(search(service.get(), vault_id));
  if (found.total() > 1) return base::unexpected(VaultError::Ambiguous);
  if (!found.locked.empty()) return base::unexpected(VaultError::Locked);
  if (!found.unlocked.empty()) return read_secret(found.unlocked.front().get());
  if (!may_create) return base::unexpected(VaultError::KeyErased);
  return create(service.get(), vault_id);
}

base::Result<void, VaultError> SecretServiceVault::erase_key(std::string_view vault_id) {
  auto service = BASE_TRY(open_service());
  auto found = BASE_TRY(search(service.get(), vault_id));
  if (!found.locked.empty()) return base::unexpected(VaultError::Locked);
  for (auto& item : found.unlocked) {
    GError* e = nullptr;
    if (!secret_item_delete_sync(item.get(), nullptr, &e)) return e ? fail(e) : base::unexpected(VaultError::Locked);
  }
  return {};
}

}  // namespace korvane::vault
