// SecretServiceVault over libsecret. Every operation opens a fresh (non-shared) service proxy with
// an encrypted Diffie-Hellman session, searches by the item's three attributes, and releases
// everything when it ends. Only the daemon's load asks the service for anything beyond that: an
// unlock of the item or of its collections, or a default collection, each at most once per vault
// object, and each under a time limit.
#include <korvane/vault/vault.hpp>

// The D-Bus path level of libsecret (item creation by path, prompts) is its "unstable" API.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <algorithm>
#include <atomic>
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

// One asynchronous libsecret call run to its end on a private main context, under a time limit.
// Past the limit the call is cancelled: libsecret then dismisses a prompt that is still showing,
// and the call ends with G_IO_ERROR_CANCELLED instead of waiting on the user for ever. Two ends
// libsecret never reports are not waited for either: the service leaving the bus while its prompt
// shows (Unavailable), and a cancelled call that has not ended a few seconds later (Locked). The
// call given up on is never finished: nothing iterates its context again, so its callback cannot run.
class LimitedCall {
 public:
  LimitedCall(SecretService* service, std::chrono::milliseconds limit)
      : context_(g_main_context_new()), cancellable_(g_cancellable_new()), limit_(limit),
        bus_(g_dbus_proxy_get_connection(G_DBUS_PROXY(service))) {}
  ~LimitedCall() {
    if (result_) g_object_unref(result_);
    g_object_unref(cancellable_);
    g_main_context_unref(context_);
  }
  LimitedCall(const LimitedCall&) = delete;
  LimitedCall& operator=(const LimitedCall&) = delete;

  // start(cancellable, callback, user_data) begins the call; returns its result, owned here.
  template <class Start>
  base::Result<GAsyncResult*, VaultError> run(Start start) {
    g_main_context_push_thread_default(context_);
    GSource* timer = g_timeout_source_new(static_cast<guint>(limit_.count()));
    g_source_set_callback(timer, &LimitedCall::expire, this, nullptr);
    g_source_attach(timer, context_);
    const guint watch = g_bus_watch_name_on_connection(bus_, "org.freedesktop.secrets", G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                       nullptr, &LimitedCall::vanished, this, nullptr);
    start(cancellable_, &LimitedCall::done, this);
    while (result_ == nullptr && !gone_ && !stuck_) g_main_context_iteration(context_, TRUE);
    g_bus_unwatch_name(watch);
    g_source_destroy(timer);
    g_source_unref(timer);
    if (grace_ != nullptr) {
      g_source_destroy(grace_);
      g_source_unref(grace_);
    }
    g_main_context_pop_thread_default(context_);
    if (result_ != nullptr) return result_;
    g_cancellable_cancel(cancellable_);
    return base::unexpected(gone_ ? VaultError::Unavailable : VaultError::Locked);
  }

 private:
  static constexpr guint kGraceMs = 5000;

  static void done(GObject*, GAsyncResult* result, gpointer self) {
    static_cast<LimitedCall*>(self)->result_ = G_ASYNC_RESULT(g_object_ref(result));
  }
  static gboolean expire(gpointer data) {
    auto* self = static_cast<LimitedCall*>(data);
    g_cancellable_cancel(self->cancellable_);
    self->grace_ = g_timeout_source_new(kGraceMs);
    g_source_set_callback(self->grace_, &LimitedCall::give_up, self, nullptr);
    g_source_attach(self->grace_, self->context_);
    return G_SOURCE_REMOVE;
  }
  static gboolean give_up(gpointer self) {
    static_cast<LimitedCall*>(self)->stuck_ = true;
    return G_SOURCE_REMOVE;
  }
  static void vanished(GDBusConnection*, const gchar*, gpointer self) { static_cast<LimitedCall*>(self)->gone_ = true; }

  GMainContext* context_;
  GCancellable* cancellable_;
  std::chrono::milliseconds limit_;
  GDBusConnection* bus_;
  GSource* grace_ = nullptr;
  GAsyncResult* result_ = nullptr;
  bool gone_ = false;
  bool stuck_ = false;
};

// A call that ran out of time waited on a prompt nobody answered: the object stays locked.
base::Unexpected<VaultError> fail_limited(GError* e) {
  ErrorPtr owned(e);
  if (e != nullptr && g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return base::unexpected(VaultError::Locked);
  return base::unexpected(classify(e));
}

// Asks the service to unlock the objects (items or collections) and runs the prompt it returns.
// Whether the prompt was answered or dismissed shows in the next search, not here.
base::Result<void, VaultError> unlock(SecretService* service, const std::vector<std::string>& paths,
                                      std::chrono::milliseconds limit) {
  std::vector<const gchar*> list;
  for (const auto& p : paths) list.push_back(p.c_str());
  list.push_back(nullptr);
  LimitedCall call(service, limit);
  GAsyncResult* result = BASE_TRY(call.run([&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
    secret_service_unlock_dbus_paths(service, list.data(), c, cb, data);
  }));
  gchar** unlocked = nullptr;
  GError* e = nullptr;
  (void)secret_service_unlock_dbus_paths_finish(service, result, &unlocked, &e);
  g_strfreev(unlocked);
  if (e != nullptr) return fail_limited(e);
  return {};
}

// One D-Bus property of a service object, read from the service itself: a proxy's cached copy may
// predate an unlock or a new collection.
base::Result<GVariant*, VaultError> read_property(SecretService* service, const std::string& path,
                                                  const char* interface, const char* name) {
  GError* e = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(g_dbus_proxy_get_connection(G_DBUS_PROXY(service)),
                                                "org.freedesktop.secrets", path.c_str(), "org.freedesktop.DBus.Properties",
                                                "Get", g_variant_new("(ss)", interface, name), G_VARIANT_TYPE("(v)"),
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &e);
  if (reply == nullptr) return fail(e);
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

// What the service shows of its collections: the locked ones, and the one the "default" alias names.
struct Collections {
  std::vector<std::string> locked;
  std::string named_default;  // empty when the alias names no collection
};

base::Result<Collections, VaultError> collections(SecretService* service) {
  Collections out;
  GVariant* list = BASE_TRY(read_property(service, g_dbus_proxy_get_object_path(G_DBUS_PROXY(service)),
                                          "org.freedesktop.Secret.Service", "Collections"));
  std::vector<std::string> paths;
  const bool typed = g_variant_is_of_type(list, G_VARIANT_TYPE("ao"));
  if (typed) {
    GVariantIter it;
    g_variant_iter_init(&it, list);
    const gchar* path = nullptr;
    while (g_variant_iter_next(&it, "&o", &path)) paths.emplace_back(path);
  }
  g_variant_unref(list);
  if (!typed) return base::unexpected(VaultError::Protocol);
  GError* e = nullptr;
  gchar* alias = secret_service_read_alias_dbus_path_sync(service, "default", nullptr, &e);
  if (e != nullptr) return fail(e);
  out.named_default = alias ? alias : "";
  g_free(alias);
  if (out.named_default == "/") out.named_default.clear();
  // The default collection counts even where the service leaves it out of its list.
  if (!out.named_default.empty() && std::find(paths.begin(), paths.end(), out.named_default) == paths.end())
    paths.push_back(out.named_default);
  for (const auto& path : paths) {
    GVariant* locked = BASE_TRY(read_property(service, path, "org.freedesktop.Secret.Collection", "Locked"));
    const bool is_bool = g_variant_is_of_type(locked, G_VARIANT_TYPE_BOOLEAN);
    const bool is_locked = is_bool && g_variant_get_boolean(locked);
    g_variant_unref(locked);
    if (!is_bool) return base::unexpected(VaultError::Protocol);
    if (is_locked) out.locked.push_back(path);
  }
  return out;
}

// A new collection under the "default" alias, as libsecret's own store makes one when the alias
// names none; the service asks the user through its prompt (a new wallet or database).
base::Result<void, VaultError> create_default_collection(SecretService* service, std::chrono::milliseconds limit) {
  GHashTable* props = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, reinterpret_cast<GDestroyNotify>(g_variant_unref));
  g_hash_table_insert(props, const_cast<char*>("org.freedesktop.Secret.Collection.Label"),
                      g_variant_ref_sink(g_variant_new_string("Default keyring")));
  LimitedCall call(service, limit);
  auto result = call.run([&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
    secret_service_create_collection_dbus_path(service, props, "default", SECRET_COLLECTION_CREATE_NONE, c, cb, data);
  });
  g_hash_table_unref(props);
  if (!result) return base::unexpected(result.error());
  GError* e = nullptr;
  gchar* path = secret_service_create_collection_dbus_path_finish(service, *result, &e);
  std::string created = path ? path : "";
  g_free(path);
  if (e != nullptr) return fail_limited(e);
  if (created.empty() || created == "/") return base::unexpected(VaultError::Locked);  // a dismissed prompt
  return {};
}

base::Result<base::SecretBytes, VaultError> create(SecretService* service, const std::string& collection,
                                                   std::string_view vault_id, std::chrono::milliseconds limit) {
  base::SecretBytes secret(kSecretSize);
  if (!base::random_fill(secret.span())) return base::unexpected(VaultError::NoRandomness);
  auto* copy = static_cast<gchar*>(g_malloc(kSecretSize));
  std::memcpy(copy, secret.data(), kSecretSize);
  ValuePtr value(secret_value_new_full(copy, kSecretSize, std::string(kSecretContentType).c_str(), wipe_and_free));
  // The item's D-Bus properties: its label and exactly our three attributes (no schema name).
  GHashTable* props = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, reinterpret_cast<GDestroyNotify>(g_variant_unref));
  GVariantBuilder attrs;
  g_variant_builder_init(&attrs, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&attrs, "{ss}", "application", std::string(kApplication).c_str());
  g_variant_builder_add(&attrs, "{ss}", "vault-id", std::string(vault_id).c_str());
  g_variant_builder_add(&attrs, "{ss}", "schema", std::string(kSchemaVersion).c_str());
  g_hash_table_insert(props, const_cast<char*>("org.freedesktop.Secret.Item.Label"),
                      g_variant_ref_sink(g_variant_new_string(std::string(kItemLabel).c_str())));
  g_hash_table_insert(props, const_cast<char*>("org.freedesktop.Secret.Item.Attributes"),
                      g_variant_ref_sink(g_variant_builder_end(&attrs)));
  LimitedCall call(service, limit);
  auto result = call.run([&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
    secret_service_create_item_dbus_path(service, collection.c_str(), props, value.get(), SECRET_ITEM_CREATE_NONE, c, cb,
                                         data);
  });
  g_hash_table_unref(props);
  if (!result) return base::unexpected(result.error());
  GError* e = nullptr;
  gchar* path = secret_service_create_item_dbus_path_finish(service, *result, &e);
  std::string created = path ? path : "";
  g_free(path);
  if (e != nullptr) return fail_limited(e);
  if (created.empty() || created == "/") return base::unexpected(VaultError::Locked);  // a dismissed prompt

  auto again = search(service, vault_id);
  if (!again) return base::unexpected(again.error());
  if (again->unlocked.size() != 1 || !again->locked.empty()) return base::unexpected(VaultError::Ambiguous);
  return secret;
}

// Whether a read that failed so may be the session's fault rather than the item's. A session key
// that the service derived otherwise than libsecret (kwalletd5 does, for about one session in 256)
// mostly gives bytes that do not decrypt, but now and then they end in valid padding and decrypt to
// a value of another length, which reads as a malformed secret.
bool may_be_the_session(VaultError e) { return e == VaultError::Protocol || e == VaultError::MalformedSecret; }

// Reads the secret of the one matching item. A read that may have failed through its session is
// tried again on up to two fresh sessions, with the item found anew in each; a session that cannot
// be opened counts as one of them. An item whose secret really is malformed reads so every time.
base::Result<base::SecretBytes, VaultError> read_one(SecretItem* item, std::string_view vault_id) {
  auto read = read_secret(item);
  for (int attempt = 0; attempt < 2 && !read && may_be_the_session(read.error()); ++attempt) {
    auto service = open_service();
    if (!service) continue;
    auto found = search(service->get(), vault_id);
    if (!found) continue;
    if (found->unlocked.size() != 1 || !found->locked.empty()) break;  // no longer the one item read
    read = read_secret(found->unlocked.front().get());
  }
  return read;
}

// Takes the one ask a flag stands for: true the first time only.
bool claim(std::atomic<bool>& asked) { return !asked.exchange(true); }

}  // namespace

base::Result<KeyState, VaultError> SecretServiceVault::probe_key(std::string_view vault_id) {
  auto service = BASE_TRY(open_service());
  auto found = BASE_TRY(search(service.get(), vault_id));
  if (found.total() == 0) return KeyState::Absent;
  if (found.total() > 1) return KeyState::Ambiguous;
  if (!found.locked.empty()) return KeyState::LockedKey;
  auto secret = BASE_TRY(read_one(found.unlocked.front().get(), vault_id));
  secret.clear();
  return KeyState::Present;
}

base::Result<base::SecretBytes, VaultError> SecretServiceVault::load_key(std::string_view vault_id) {
  auto service = BASE_TRY(open_service());
  auto found = BASE_TRY(search(service.get(), vault_id));
  if (found.total() == 0) return base::unexpected(VaultError::KeyNotFound);
  if (found.total() > 1) return base::unexpected(VaultError::Ambiguous);
  if (!found.locked.empty()) return base::unexpected(VaultError::Locked);
  return read_one(found.unlocked.front().get(), vault_id);
}

base::Result<base::SecretBytes, VaultError> SecretServiceVault::load_or_create_key(std::string_view vault_id,
                                                                                  bool may_create) {
  auto service = BASE_TRY(open_service());
  // Each pass either answers or takes one of the asks, so this ends after at most four passes.
  for (;;) {
    auto found = BASE_TRY(search(service.get(), vault_id));
    if (found.total() > 1) return base::unexpected(VaultError::Ambiguous);
    if (!found.unlocked.empty()) return read_one(found.unlocked.front().get(), vault_id);
    if (!found.locked.empty()) {
      // Some services (KeePassXC) keep an item locked for each client until that client asks.
      if (!claim(item_unlock_asked_)) return base::unexpected(VaultError::Locked);
      BASE_TRY(unlock(service.get(), {g_dbus_proxy_get_object_path(G_DBUS_PROXY(found.locked.front().get()))},
                      prompt_limit_));
      continue;
    }
    // No item in sight. A service need not list the items of a locked collection, nor show a
    // closed one at all, so the key counts as gone only when every collection is unlocked and
    // the default one exists.
    auto shown = BASE_TRY(collections(service.get()));
    if (!shown.locked.empty()) {
      if (!claim(collection_unlock_asked_)) return base::unexpected(VaultError::Locked);
      BASE_TRY(unlock(service.get(), shown.locked, prompt_limit_));
      continue;
    }
    if (shown.named_default.empty()) {
      if (!may_create || !claim(collection_create_asked_)) return base::unexpected(VaultError::Unavailable);
      BASE_TRY(create_default_collection(service.get(), prompt_limit_));
      continue;
    }
    if (!may_create) return base::unexpected(VaultError::KeyErased);
    return create(service.get(), shown.named_default, vault_id, prompt_limit_);
  }
}

base::Result<void, VaultError> SecretServiceVault::erase_key(std::string_view vault_id) {
  auto service = BASE_TRY(open_service());
  auto found = BASE_TRY(search(service.get(), vault_id));
  if (!found.locked.empty()) return base::unexpected(VaultError::Locked);
  GDBusConnection* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(service.get()));
  for (auto& item : found.unlocked) {
    GError* e = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets",
                                                  g_dbus_proxy_get_object_path(G_DBUS_PROXY(item.get())),
                                                  "org.freedesktop.Secret.Item", "Delete", nullptr, G_VARIANT_TYPE("(o)"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &e);
    if (reply == nullptr) return fail(e);
    const gchar* prompt = nullptr;
    g_variant_get(reply, "(&o)", &prompt);
    std::string prompt_path = prompt ? prompt : "/";
    g_variant_unref(reply);
    if (prompt_path == "/") continue;
    // The service wants confirmation: run its prompt (a dismissed one leaves the item in place).
    GVariant* result = secret_service_prompt_at_dbus_path_sync(service.get(), prompt_path.c_str(), nullptr, nullptr, &e);
    if (e != nullptr) {
      if (result) g_variant_unref(result);
      return fail(e);
    }
    if (result) g_variant_unref(result);
  }
  // libsecret does not tell a dismissed prompt from a completed one: an item that is still found
  // was not deleted.
  auto after = BASE_TRY(search(service.get(), vault_id));
  if (after.total() != 0) return base::unexpected(VaultError::Locked);
  return {};
}

}  // namespace korvane::vault
