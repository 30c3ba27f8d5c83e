// SecretServiceVault over the Secret Service's D-Bus interface, with libsecret for the encrypted
// session (opening it, and encoding and decoding secrets for it). Every operation opens a fresh
// service proxy with its own session, reads the collections and searches the unlocked ones, and
// releases everything when it ends. Only the daemon's load asks the service for anything beyond
// that: an unlock of the item or of its collections, or a default collection, each at most once
// per vault object. A prompt is waited on until the user answers it.
#include <korvane/vault/vault.hpp>

// The D-Bus path level of libsecret (sessions, secrets encoded for them) is its "unstable" API.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace korvane::vault {
namespace {

constexpr char kDhAlgorithm[] = "dh-ietf1024-sha256-aes128-cbc-pkcs7";
constexpr char kBusName[] = "org.freedesktop.secrets";
constexpr char kServicePath[] = "/org/freedesktop/secrets";
constexpr char kServiceIf[] = "org.freedesktop.Secret.Service";
constexpr char kCollectionIf[] = "org.freedesktop.Secret.Collection";
constexpr char kItemIf[] = "org.freedesktop.Secret.Item";
constexpr char kPromptIf[] = "org.freedesktop.Secret.Prompt";
constexpr char kNoObject[] = "/";
// Writes of a new secret before its read-back failing counts as the service's fault.
constexpr int kWrites = 3;
// Passes of one load: the three asks, the replacement of an unreadable item, the answer, and room
// for an ask that the service granted without a prompt.
constexpr int kPasses = 8;

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

template <class T>
struct Unref {
  void operator()(T* p) const { g_object_unref(p); }
};
using ServicePtr = std::unique_ptr<SecretService, Unref<SecretService>>;

struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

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
    if (g_dbus_error_is_remote_error(e)) {
      char* name = g_dbus_error_get_remote_error(e);
      std::string n = name ? name : "";
      g_free(name);
      if (n == "org.freedesktop.Secret.Error.IsLocked") return VaultError::Locked;
    }
  }
  if (e->domain == G_IO_ERROR && e->code == G_IO_ERROR_INVALID_ARGUMENT) return VaultError::Protocol;
  return VaultError::Unavailable;
}

base::Unexpected<VaultError> fail(GError* e) {
  ErrorPtr owned(e);
  return base::unexpected(classify(e));
}

// A method call on the bus. reply_type: the reply's D-Bus type, checked by GDBus (a reply of
// another type fails as a protocol fault). timeout_ms -1 is the bus's default.
base::Result<VariantPtr, VaultError> call(GDBusConnection* bus, const char* destination, const std::string& path,
                                          const char* interface, const char* method, GVariant* params,
                                          const char* reply_type, int timeout_ms = -1) {
  GError* e = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, destination, path.c_str(), interface, method, params,
                                                reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms, nullptr, &e);
  if (reply == nullptr) return fail(e);
  return VariantPtr(reply);
}

// The unique name that owns `name` on the bus, "" when none does.
std::string name_owner(GDBusConnection* bus, const char* name) {
  auto reply = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                    g_variant_new("(s)", name), "(s)");
  if (!reply) return "";
  const gchar* owner = nullptr;
  g_variant_get(reply->get(), "(&s)", &owner);
  return owner ? owner : "";
}

// The service of one operation: libsecret's proxy with its encrypted session, and the process that
// serves it, by its unique bus name. Calls go to that process only, so that a service that restarts
// midway fails the operation instead of answering it with objects of another run.
struct Service {
  ServicePtr proxy;
  GDBusConnection* bus = nullptr;  // the proxy's
  std::string owner;
  std::atomic<int>* prompts_running = nullptr;  // the vault's count of prompts being waited on

  base::Result<VariantPtr, VaultError> call(const std::string& path, const char* interface, const char* method,
                                            GVariant* params, const char* reply_type) const {
    return korvane::vault::call(bus, owner.c_str(), path, interface, method, params, reply_type);
  }
  // One D-Bus property, read from the service itself: a proxy's cached copy may predate an unlock.
  base::Result<VariantPtr, VaultError> property(const std::string& path, const char* interface,
                                                const char* name) const {
    auto reply = BASE_TRY(call(path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, name),
                               "(v)"));
    GVariant* value = nullptr;
    g_variant_get(reply.get(), "(v)", &value);
    return VariantPtr(value);
  }
  base::Result<bool, VaultError> locked(const std::string& path, const char* interface) const {
    auto value = BASE_TRY(property(path, interface, "Locked"));
    if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN)) return base::unexpected(VaultError::Protocol);
    return static_cast<bool>(g_variant_get_boolean(value.get()));
  }
};

base::Result<Service, VaultError> open_service_once(std::atomic<int>& prompts_running) {
  GError* e = nullptr;
  SecretService* s = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &e);
  if (s == nullptr) return fail(e);
  Service service{ServicePtr(s), g_dbus_proxy_get_connection(G_DBUS_PROXY(s)), {}, &prompts_running};
  if (e) g_error_free(e);
  // Secrets travel only in the encrypted session: a service that offers nothing but the plain
  // transfer is refused rather than sent the secret in the clear.
  const char* algorithm = secret_service_get_session_algorithms(service.proxy.get());
  if (algorithm == nullptr || std::strcmp(algorithm, kDhAlgorithm) != 0)
    return base::unexpected(VaultError::Unavailable);
  service.owner = name_owner(service.bus, kBusName);
  if (service.owner.empty()) return base::unexpected(VaultError::Unavailable);
  return service;
}

// A service with its encrypted session, tried on up to three sessions: each draws a new key pair,
// and libsecret sends a public value that begins with a zero byte one byte short, which kwalletd5
// refuses ("Client public key size is invalid") although the next session opens.
base::Result<Service, VaultError> open_service(std::atomic<int>& prompts_running) {
  auto opened = open_service_once(prompts_running);
  for (int attempt = 1; attempt < 3 && !opened && opened.error() == VaultError::Unavailable; ++attempt)
    opened = open_service_once(prompts_running);
  return opened;
}

// How a prompt ended: answered or dismissed by the user, with the result it completed with.
struct PromptEnd {
  bool dismissed = true;
  VariantPtr result;
};

// Waits on one prompt of the service until the service signals that it completed, however long
// that takes. Nothing here dismisses it: a dismissal from a client can bring a service down
// (gnome-keyring aborts on a Dismiss while it unlocks), and a dialog the user still sees must
// still count when answered. The two ends a prompt's Completed never reports do end the wait:
// the service's process leaving the bus, and another process taking the service's name (a
// restart); both are Unavailable.
class PromptWait {
 public:
  // shows_dialog: whether the user sees this prompt; it counts as asking the user while it runs.
  PromptWait(const Service& service, std::string path, bool shows_dialog)
      : service_(service), path_(std::move(path)), shows_dialog_(shows_dialog) {}

  base::Result<PromptEnd, VaultError> run() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GCancellable* cancellable = g_cancellable_new();
    GDBusConnection* bus = service_.bus;
    // Subscribed before anything is asked, so that no end can slip past unseen.
    const guint completed = g_dbus_connection_signal_subscribe(
        bus, service_.owner.c_str(), kPromptIf, "Completed", path_.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        &PromptWait::on_completed, this, &PromptWait::released);
    const guint renamed = g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus", kBusName,
        G_DBUS_SIGNAL_FLAGS_NONE, &PromptWait::on_owner_changed, this, &PromptWait::released);
    const guint left = g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
        service_.owner.c_str(), G_DBUS_SIGNAL_FLAGS_NONE, &PromptWait::on_owner_changed, this, &PromptWait::released);
    subscriptions_ = 3;
    // The subscriptions reach the bus before this question, so a change after its answer is seen.
    if (name_owner(bus, kBusName) != service_.owner) gone_ = true;
    if (!gone_) {
      if (shows_dialog_) service_.prompts_running->fetch_add(1);
      // No reply timeout: a service may answer the call only once its dialog closes.
      g_dbus_connection_call(bus, service_.owner.c_str(), path_.c_str(), kPromptIf, "Prompt", g_variant_new("(s)", ""),
                             nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, G_MAXINT, cancellable, &PromptWait::on_prompted,
                             this);
      calling_ = true;
      while (!done_ && !gone_ && failure_ == nullptr) g_main_context_iteration(context, TRUE);
      if (shows_dialog_) service_.prompts_running->fetch_sub(1);
    }
    // A reply still outstanding is only dropped here: cancelling a D-Bus call sends nothing.
    if (calling_) g_cancellable_cancel(cancellable);
    g_dbus_connection_signal_unsubscribe(bus, completed);
    g_dbus_connection_signal_unsubscribe(bus, renamed);
    g_dbus_connection_signal_unsubscribe(bus, left);
    while (calling_ || subscriptions_ > 0) g_main_context_iteration(context, TRUE);
    g_object_unref(cancellable);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);

    if (done_) {
      if (failure_ != nullptr) g_error_free(failure_);
      return PromptEnd{dismissed_, std::move(result_)};
    }
    if (gone_) {
      if (failure_ != nullptr) g_error_free(failure_);
      return base::unexpected(VaultError::Unavailable);
    }
    return fail(failure_);
  }

 private:
  static void on_completed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                           gpointer data) {
    auto* self = static_cast<PromptWait*>(data);
    if (self->done_) return;
    self->done_ = true;
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(bv)"))) return;  // counts as dismissed
    gboolean dismissed = TRUE;
    GVariant* result = nullptr;
    g_variant_get(params, "(bv)", &dismissed, &result);
    self->dismissed_ = dismissed;
    self->result_.reset(result);
  }
  static void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                               GVariant* params, gpointer data) {
    auto* self = static_cast<PromptWait*>(data);
    const gchar* name = nullptr;
    const gchar* old_owner = nullptr;
    const gchar* new_owner = nullptr;
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(sss)"))) return;
    g_variant_get(params, "(&s&s&s)", &name, &old_owner, &new_owner);
    if (self->service_.owner != new_owner) self->gone_ = true;
  }
  static void on_prompted(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<PromptWait*>(data);
    self->calling_ = false;
    GError* e = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &e);
    if (reply != nullptr) g_variant_unref(reply);
    if (e == nullptr) return;
    // A Prompt call that fails because its service left is the service leaving, seen first here.
    if (g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED) || g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
        g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
        g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
      if (!self->done_) self->gone_ = true;
      g_error_free(e);
      return;
    }
    if (self->failure_ == nullptr && !self->done_)
      self->failure_ = e;
    else
      g_error_free(e);
  }
  static void released(gpointer data) { --static_cast<PromptWait*>(data)->subscriptions_; }

  const Service& service_;
  std::string path_;
  bool shows_dialog_;
  bool done_ = false;
  bool dismissed_ = true;
  VariantPtr result_;
  bool gone_ = false;
  bool calling_ = false;
  int subscriptions_ = 0;
  GError* failure_ = nullptr;
};

// Runs the prompt a call returned, when it returned one ("/" is none): nullopt when the service
// needed no prompt. A prompt known to show no dialog (shows_dialog false) does not count as
// asking the user.
base::Result<std::optional<PromptEnd>, VaultError> run_prompt(const Service& service, const std::string& prompt,
                                                             bool shows_dialog = true) {
  if (prompt.empty() || prompt == kNoObject) return std::optional<PromptEnd>{};
  auto end = BASE_TRY(PromptWait(service, prompt, shows_dialog).run());
  return std::optional<PromptEnd>(std::move(end));
}

// An object path out of a prompt's result (CreateCollection's and CreateItem's), "" for none.
std::string path_result(const PromptEnd& end) {
  if (end.dismissed || !end.result || !g_variant_is_of_type(end.result.get(), G_VARIANT_TYPE_OBJECT_PATH)) return "";
  std::string path = g_variant_get_string(end.result.get(), nullptr);
  return path == kNoObject ? "" : path;
}

// Asks the service to unlock the objects; returns the prompt to run ("/" when none is needed).
base::Result<std::string, VaultError> request_unlock(const Service& service, const std::vector<std::string>& paths) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("ao"));
  for (const auto& p : paths) g_variant_builder_add(&list, "o", p.c_str());
  auto reply = BASE_TRY(service.call(kServicePath, kServiceIf, "Unlock", g_variant_new("(ao)", &list), "(aoo)"));
  const gchar* prompt = nullptr;
  g_variant_get(reply.get(), "(@ao&o)", nullptr, &prompt);
  return std::string(prompt ? prompt : kNoObject);
}

// Unlocks the objects through the service, whose prompt shows no dialog where the user already
// unlocked them another way. Whether they are unlocked shows in the next reading, not here.
base::Result<void, VaultError> unlock_quietly(const Service& service, const std::vector<std::string>& paths) {
  auto prompt = BASE_TRY(request_unlock(service, paths));
  BASE_TRY(run_prompt(service, prompt, false));
  return {};
}

// Whether the wallet behind a collection is open, asked of KWallet itself where KWallet serves the
// Secret Service: kwalletd shows its collection locked to a Secret Service client until that
// client asks to unlock it, even while the wallet is open (opened at login, or the KDE way). The
// collection's label is the wallet's name. A question that shows no dialog.
bool wallet_open(const Service& service, const std::string& collection) {
  struct Daemon {
    const char* name;
    const char* path;
  };
  for (const Daemon d : {Daemon{"org.kde.kwalletd5", "/modules/kwalletd5"}, Daemon{"org.kde.kwalletd6", "/modules/kwalletd6"}}) {
    if (name_owner(service.bus, d.name) != service.owner) continue;
    auto label = service.property(collection, kCollectionIf, "Label");
    if (!label || !g_variant_is_of_type(label->get(), G_VARIANT_TYPE_STRING)) return false;
    auto open = call(service.bus, service.owner.c_str(), d.path, "org.kde.KWallet", "isOpen",
                     g_variant_new("(s)", g_variant_get_string(label->get(), nullptr)), "(b)");
    if (!open) return false;
    gboolean is_open = FALSE;
    g_variant_get(open->get(), "(b)", &is_open);
    return is_open;
  }
  return false;
}

// What the service shows of its collections, each one's state read from the service itself.
struct Shown {
  std::vector<std::string> unlocked;
  std::vector<std::string> locked;
  std::string named_default;  // empty when the alias names no collection
  bool none() const { return unlocked.empty() && locked.empty(); }
};

base::Result<Shown, VaultError> collections(const Service& service) {
  auto list = BASE_TRY(service.property(kServicePath, kServiceIf, "Collections"));
  if (!g_variant_is_of_type(list.get(), G_VARIANT_TYPE("ao"))) return base::unexpected(VaultError::Protocol);
  std::vector<std::string> paths;
  GVariantIter it;
  g_variant_iter_init(&it, list.get());
  const gchar* path = nullptr;
  while (g_variant_iter_next(&it, "&o", &path)) paths.emplace_back(path);
  Shown out;
  auto alias = BASE_TRY(service.call(kServicePath, kServiceIf, "ReadAlias", g_variant_new("(s)", "default"), "(o)"));
  const gchar* named = nullptr;
  g_variant_get(alias.get(), "(&o)", &named);
  out.named_default = named && std::string_view(named) != kNoObject ? named : "";
  // The default collection counts even where the service leaves it out of its list.
  if (!out.named_default.empty() && std::find(paths.begin(), paths.end(), out.named_default) == paths.end())
    paths.push_back(out.named_default);
  for (const auto& p : paths) {
    bool is_locked = BASE_TRY(service.locked(p, kCollectionIf));
    if (is_locked && wallet_open(service, p)) {
      BASE_TRY(unlock_quietly(service, {p}));
      is_locked = BASE_TRY(service.locked(p, kCollectionIf));
    }
    (is_locked ? out.locked : out.unlocked).push_back(p);
  }
  return out;
}

GVariant* attributes(std::string_view vault_id) {
  GVariantBuilder attrs;
  g_variant_builder_init(&attrs, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&attrs, "{ss}", "application", std::string(kApplication).c_str());
  g_variant_builder_add(&attrs, "{ss}", "vault-id", std::string(vault_id).c_str());
  g_variant_builder_add(&attrs, "{ss}", "schema", std::string(kSchemaVersion).c_str());
  return g_variant_builder_end(&attrs);
}

// The matching items of the unlocked collections, by whether each is locked itself (KeePassXC
// keeps an item locked for each client until it is allowed access).
struct Found {
  std::vector<std::string> unlocked;
  std::vector<std::string> locked;
  size_t total() const { return unlocked.size() + locked.size(); }
};

// What one operation sees: the collections, and the matching items of the unlocked ones.
struct View {
  Shown shown;
  Found found;
  // No item in sight, but one may hide in a locked collection.
  bool hidden() const { return found.total() == 0 && !shown.locked.empty(); }
};

base::Result<View, VaultError> look(const Service& service, std::string_view vault_id) {
  View view;
  view.shown = BASE_TRY(collections(service));
  std::vector<std::string> seen;
  for (const auto& collection : view.shown.unlocked) {
    auto reply = BASE_TRY(service.call(collection, kCollectionIf, "SearchItems",
                                       g_variant_new("(@a{ss})", attributes(vault_id)), "(ao)"));
    GVariantIter* it = nullptr;
    g_variant_get(reply.get(), "(ao)", &it);
    const gchar* path = nullptr;
    while (g_variant_iter_next(it, "&o", &path)) seen.emplace_back(path);
    g_variant_iter_free(it);
  }
  std::sort(seen.begin(), seen.end());
  seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  for (auto& item : seen) {
    const bool is_locked = BASE_TRY(service.locked(item, kItemIf));
    (is_locked ? view.found.locked : view.found.unlocked).push_back(std::move(item));
  }
  return view;
}

base::Result<base::SecretBytes, VaultError> read_secret(const Service& service, const std::string& item) {
  const char* session = secret_service_get_session_dbus_path(service.proxy.get());
  if (session == nullptr) return base::unexpected(VaultError::Unavailable);
  auto reply = BASE_TRY(service.call(item, kItemIf, "GetSecret", g_variant_new("(o)", session), "((oayays))"));
  VariantPtr encoded(g_variant_get_child_value(reply.get(), 0));
  ValuePtr value(secret_service_decode_dbus_secret(service.proxy.get(), encoded.get()));
  if (!value) return base::unexpected(VaultError::Protocol);  // does not decrypt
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

// Whether a read that failed so may be the session's fault rather than the item's. A session key
// that the service derived otherwise than libsecret (kwalletd5 does, for about one session in 256)
// mostly gives bytes that do not decrypt, but now and then they end in valid padding and decrypt to
// a value of another length, which reads as a malformed secret.
bool may_be_the_session(VaultError e) { return e == VaultError::Protocol || e == VaultError::MalformedSecret; }

// Reads the secret of the one matching item. A read that may have failed through its session is
// tried again on up to two fresh sessions, with the item found anew in each; a session that cannot
// be opened counts as one of them. An item whose secret really is malformed reads so every time.
base::Result<base::SecretBytes, VaultError> read_one(const Service& service, const std::string& item,
                                                     std::string_view vault_id) {
  auto read = read_secret(service, item);
  for (int attempt = 0; attempt < 2 && !read && may_be_the_session(read.error()); ++attempt) {
    auto fresh = open_service(*service.prompts_running);
    if (!fresh) continue;
    auto view = look(*fresh, vault_id);
    if (!view) continue;
    if (view->found.unlocked.size() != 1 || !view->found.locked.empty()) break;  // no longer the one item read
    read = read_secret(*fresh, view->found.unlocked.front());
  }
  return read;
}

// Deletes one item, running the confirmation prompt the service may ask for (dismissed: Locked).
base::Result<void, VaultError> delete_item(const Service& service, const std::string& item) {
  auto reply = BASE_TRY(service.call(item, kItemIf, "Delete", nullptr, "(o)"));
  const gchar* prompt = nullptr;
  g_variant_get(reply.get(), "(&o)", &prompt);
  auto end = BASE_TRY(run_prompt(service, prompt ? prompt : kNoObject));
  if (end && end->dismissed) return base::unexpected(VaultError::Locked);
  return {};
}

void wipe_and_free(gpointer p) {
  if (p != nullptr) {
    base::secure_wipe(p, kSecretSize);
    g_free(p);
  }
}

// Stores the secret as a new item of the collection; returns the item's path.
base::Result<std::string, VaultError> write_item(const Service& service, const std::string& collection,
                                                 std::string_view vault_id, const base::SecretBytes& secret) {
  auto* copy = static_cast<gchar*>(g_malloc(kSecretSize));
  std::memcpy(copy, secret.data(), kSecretSize);
  ValuePtr value(secret_value_new_full(copy, kSecretSize, std::string(kSecretContentType).c_str(), wipe_and_free));
  GVariant* encoded = secret_service_encode_dbus_secret(service.proxy.get(), value.get());
  if (encoded == nullptr) return base::unexpected(VaultError::Protocol);
  // The item's D-Bus properties: its label and exactly our three attributes (no schema name).
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "org.freedesktop.Secret.Item.Label",
                        g_variant_new_string(std::string(kItemLabel).c_str()));
  g_variant_builder_add(&props, "{sv}", "org.freedesktop.Secret.Item.Attributes", attributes(vault_id));
  auto reply = BASE_TRY(service.call(collection, kCollectionIf, "CreateItem",
                                     g_variant_new("(a{sv}@(oayays)b)", &props, encoded, FALSE), "(oo)"));
  const gchar* item = nullptr;
  const gchar* prompt = nullptr;
  g_variant_get(reply.get(), "(&o&o)", &item, &prompt);
  std::string created = item ? item : kNoObject;
  auto end = BASE_TRY(run_prompt(service, prompt ? prompt : kNoObject));
  if (end) {
    if (end->dismissed) return base::unexpected(VaultError::Locked);
    created = path_result(*end);
  }
  if (created.empty() || created == kNoObject) return base::unexpected(VaultError::Locked);
  return created;
}

// Reads the one matching item back on a fresh session and compares it with what was written.
// Ok(true): it reads back as written; Ok(false) or a read error that may be the write's
// (Protocol, MalformedSecret): it does not. Anything else is the error to report.
base::Result<bool, VaultError> reads_back(std::atomic<int>& prompts_running, std::string_view vault_id,
                                          const base::SecretBytes& written) {
  auto fresh = BASE_TRY(open_service(prompts_running));
  auto view = BASE_TRY(look(fresh, vault_id));
  if (view.found.unlocked.size() != 1 || !view.found.locked.empty()) return base::unexpected(VaultError::Ambiguous);
  auto read = read_one(fresh, view.found.unlocked.front(), vault_id);
  if (!read) {
    if (may_be_the_session(read.error())) return false;
    return base::unexpected(read.error());
  }
  return base::constant_time_equal(read->view(), written.view());
}

// A new secret in the collection, returned only once it reads back on a fresh session as drawn.
// A write that does not read back (a session key that the service derived otherwise stores the
// secret garbled) is deleted and made again on a new session, up to kWrites writes in all. So is
// the item of a write that failed but left one behind: kwalletd5 answers a secret that does not
// decrypt with an error ("Can't find session"), yet keeps the item it made for it, without the
// secret. create() runs only while the collection holds no item of ours, so the one item found
// after such a failure is that write's.
base::Result<base::SecretBytes, VaultError> create(const Service& service, const std::string& collection,
                                                   std::string_view vault_id) {
  for (int write = 0;; ++write) {
    base::SecretBytes secret(kSecretSize);
    if (!base::random_fill(secret.span())) return base::unexpected(VaultError::NoRandomness);
    std::optional<Service> fresh;
    if (write > 0) fresh.emplace(BASE_TRY(open_service(*service.prompts_running)));
    const Service& writer = fresh ? *fresh : service;
    auto written = write_item(writer, collection, vault_id, secret);
    if (!written) {
      if (written.error() == VaultError::Locked) return base::unexpected(written.error());
      auto left = look(writer, vault_id);
      if (!left || left->found.unlocked.size() != 1 || !left->found.locked.empty())
        return base::unexpected(written.error());
      written = left->found.unlocked.front();
    }
    const std::string item = *written;
    const bool good = BASE_TRY(reads_back(*service.prompts_running, vault_id, secret));
    if (good) return secret;
    if (write + 1 >= kWrites) return base::unexpected(VaultError::Protocol);
    BASE_TRY(delete_item(writer, item));
  }
}

// The state of one ask: free, running, or used up by the user's answer.
enum : int { kAskFree = 0, kAskRunning = 1, kAskUsed = 2 };

// Takes an ask when it is free: true the first time only, until given back.
bool take(std::atomic<int>& ask) {
  int free = kAskFree;
  return ask.compare_exchange_strong(free, kAskRunning);
}

// Runs an ask whose call (an unlock, a new collection) returned `prompt`. The ask is used up only
// when the prompt completed: a service that needed no prompt showed the user nothing, and one that
// left the bus while its prompt showed never heard the answer.
base::Result<std::optional<PromptEnd>, VaultError> run_ask(std::atomic<int>& ask, const Service& service,
                                                           base::Result<std::string, VaultError> prompt) {
  if (!prompt) {
    ask.store(kAskFree);
    return base::unexpected(prompt.error());
  }
  auto end = run_prompt(service, *prompt);
  ask.store(end && *end ? kAskUsed : kAskFree);
  return end;
}

base::Result<std::string, VaultError> request_collection(const Service& service) {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "org.freedesktop.Secret.Collection.Label",
                        g_variant_new_string("Default keyring"));
  auto reply = BASE_TRY(service.call(kServicePath, kServiceIf, "CreateCollection",
                                     g_variant_new("(a{sv}s)", &props, "default"), "(oo)"));
  const gchar* collection = nullptr;
  const gchar* prompt = nullptr;
  g_variant_get(reply.get(), "(&o&o)", &collection, &prompt);
  return std::string(prompt ? prompt : kNoObject);
}

}  // namespace

base::Result<KeyState, VaultError> SecretServiceVault::probe_key(std::string_view vault_id) {
  auto service = BASE_TRY(open_service(prompts_running_));
  auto view = BASE_TRY(look(service, vault_id));
  if (view.shown.none()) return base::unexpected(VaultError::Unavailable);
  if (view.hidden()) return KeyState::LockedKey;
  if (view.found.total() == 0) return KeyState::Absent;
  if (view.found.total() > 1) return KeyState::Ambiguous;
  if (!view.found.locked.empty()) return KeyState::LockedKey;
  auto secret = BASE_TRY(read_one(service, view.found.unlocked.front(), vault_id));
  secret.clear();
  return KeyState::Present;
}

base::Result<base::SecretBytes, VaultError> SecretServiceVault::load_key(std::string_view vault_id) {
  auto service = BASE_TRY(open_service(prompts_running_));
  auto view = BASE_TRY(look(service, vault_id));
  if (view.shown.none()) return base::unexpected(VaultError::Unavailable);
  if (view.hidden()) return base::unexpected(VaultError::Locked);
  if (view.found.total() == 0) return base::unexpected(VaultError::KeyNotFound);
  if (view.found.total() > 1) return base::unexpected(VaultError::Ambiguous);
  if (!view.found.locked.empty()) return base::unexpected(VaultError::Locked);
  return read_one(service, view.found.unlocked.front(), vault_id);
}

base::Result<base::SecretBytes, VaultError> SecretServiceVault::load_or_create_key(std::string_view vault_id,
                                                                                  bool may_create) {
  auto service = BASE_TRY(open_service(prompts_running_));
  bool replaced = false;  // an unreadable item of ours was deleted in this call
  // Each pass answers, runs one of the three asks, or deletes the one unreadable item. An ask the
  // service granted with no prompt stays free, so a service that grants it without unlocking
  // anything is bounded by the number of passes.
  for (int pass = 0; pass < kPasses; ++pass) {
    auto view = BASE_TRY(look(service, vault_id));
    const Found& found = view.found;
    if (found.total() > 1) return base::unexpected(VaultError::Ambiguous);
    if (!found.unlocked.empty()) {
      auto read = read_one(service, found.unlocked.front(), vault_id);
      // With no store yet the key keys nothing: one that does not read back validly is replaced.
      if (read || !may_create || replaced || !may_be_the_session(read.error())) return read;
      BASE_TRY(delete_item(service, found.unlocked.front()));
      replaced = true;
      continue;
    }
    if (!found.locked.empty()) {
      // Some services (KeePassXC) keep an item locked for each client until that client asks.
      if (!take(item_unlock_ask_)) return base::unexpected(VaultError::Locked);
      BASE_TRY(run_ask(item_unlock_ask_, service, request_unlock(service, {found.locked.front()})));
      continue;
    }
    // No item in sight. A service need not list the items of a locked collection, nor show a
    // closed one at all, so the key counts as gone only when every collection is unlocked and
    // the default one exists.
    if (!view.shown.locked.empty()) {
      if (!take(collection_unlock_ask_)) return base::unexpected(VaultError::Locked);
      BASE_TRY(run_ask(collection_unlock_ask_, service, request_unlock(service, view.shown.locked)));
      continue;
    }
    if (view.shown.named_default.empty()) {
      if (!may_create || !take(collection_create_ask_)) return base::unexpected(VaultError::Unavailable);
      auto end = BASE_TRY(run_ask(collection_create_ask_, service, request_collection(service)));
      if (end && end->dismissed) return base::unexpected(VaultError::Locked);
      continue;
    }
    if (!may_create) return base::unexpected(VaultError::KeyErased);
    return create(service, view.shown.named_default, vault_id);
  }
  return base::unexpected(VaultError::Locked);
}

base::Result<void, VaultError> SecretServiceVault::erase_key(std::string_view vault_id) {
  auto service = BASE_TRY(open_service(prompts_running_));
  auto view = BASE_TRY(look(service, vault_id));
  if (view.shown.none()) return base::unexpected(VaultError::Unavailable);
  if (view.hidden() || !view.found.locked.empty()) return base::unexpected(VaultError::Locked);
  for (const auto& item : view.found.unlocked) BASE_TRY(delete_item(service, item));
  // A prompt the service completed without deleting leaves the item: one still found was not deleted.
  auto after = BASE_TRY(look(service, vault_id));
  if (after.found.total() != 0) return base::unexpected(VaultError::Locked);
  return {};
}

}  // namespace korvane::vault
