/*
 * Keeps secrets in a map keyed by bytes, and stores signature seeds, key package bundles and
 * groups in it under separate prefixes. put and erase first save the earlier value in the newest
 * undo frame, if one is open, and note the key in changed_. commit_undo folds a frame into the one
 * beneath it, and rollback_undo writes the saved values back. The free functions write through put
 * and erase, so their changes can be undone too.
 */
#include <mls/key_store.hpp>

namespace mls {

namespace {

Bytes prefixed(std::string_view prefix, ByteView id) {
  Bytes k(prefix.begin(), prefix.end());
  k.insert(k.end(), id.begin(), id.end());
  return k;
}

constexpr std::string_view kKeyPackagePrefix = "mls/key-package/";

// Reads the three fields in the order store_key_package writes them and rejects trailing bytes.
// The reference is recomputed from the encoding, not stored.
Result<KeyPackageBundle> decode_bundle(ByteView bytes) {
  Reader r(bytes);
  KeyPackageBundle b;
  b.encoded = r.opaque();
  b.init_private_key = r.opaque_secret();
  b.encryption_private_key = r.opaque_secret();
  if (!r.ok() || !r.empty()) return base::unexpected(Error(ErrorKind::malformed, "stored key package"));
  b.key_package = BASE_TRY(decode_from_bytes<KeyPackage>(b.encoded));
  b.ref = make_key_package_ref(b.encoded);
  return b;
}

}  // namespace

// Saves a key's value the first time the frame sees it; nullopt records that the key was absent.
// The value is moved out of the map, so the caller has to overwrite or erase that entry right
// afterwards.
void KeyStore::remember(const Bytes& key, Map::iterator at) {
  if (undo_.empty() || undo_.back().count(key)) return;
  if (at == entries_.end())
    undo_.back().emplace(key, std::nullopt);
  else
    undo_.back().emplace(key, std::move(at->second));
}

void KeyStore::put(Bytes key, SecretBytes value) {
  auto it = entries_.find(key);
  remember(key, it);
  // Has to come before the emplace below, which moves key away.
  changed_.insert(key);
  if (it != entries_.end())
    it->second = std::move(value);
  else
    entries_.emplace(std::move(key), std::move(value));
}

bool KeyStore::erase(const Bytes& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  remember(key, it);
  changed_.insert(key);
  entries_.erase(it);
  return true;
}

void KeyStore::commit_undo() {
  if (undo_.empty()) return;
  auto frame = std::move(undo_.back());
  undo_.pop_back();
  if (undo_.empty()) return;  // the earlier values go with the frame
  // emplace does not overwrite. If the outer frame holds A for a key and this one holds B, A
  // stays, since it is the value from before the outer frame's changes.
  for (auto& [key, earlier] : frame) undo_.back().emplace(key, std::move(earlier));  // an older one stays
}

// Undoes the newest frame only. changed_ is not cut back, so it can name keys whose value is the
// same as before.
void KeyStore::rollback_undo() {
  if (undo_.empty()) return;
  auto frame = std::move(undo_.back());
  undo_.pop_back();
  for (auto& [key, earlier] : frame) {
    if (earlier)
      entries_[key] = std::move(*earlier);
    else
      entries_.erase(key);
  }
}

const SecretBytes* KeyStore::get(const Bytes& key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

// Clones each value and copies changed_, but the snapshot starts without undo frames.
KeyStore KeyStore::snapshot() const {
  KeyStore s;
  for (const auto& [k, v] : entries_) s.entries_.emplace(k, v.clone());
  s.changed_ = changed_;
  return s;
}

Bytes signature_key_entry(ByteView public_key) { return prefixed("mls/signature/", public_key); }
Bytes key_package_entry(ByteView ref) { return prefixed(kKeyPackagePrefix, ref); }
Bytes group_entry(ByteView group_id) { return prefixed("mls/group/", group_id); }

void store_signature_key(KeyStore& store, ByteView seed, const SignatureKey& key) {
  store.put(signature_key_entry(key.public_key), SecretBytes(seed));
}

Result<std::optional<SignatureKey>> load_signature_key(const KeyStore& store, ByteView public_key) {
  const SecretBytes* seed = store.get(signature_key_entry(public_key));
  if (!seed) return std::optional<SignatureKey>{};
  SignatureKey k = BASE_TRY(signature_key_from_seed(seed->view()));
  // Guards against a seed filed under the wrong public key, which would sign with a key the caller
  // did not ask for.
  if (!std::equal(k.public_key.begin(), k.public_key.end(), public_key.begin(), public_key.end()))
    return base::unexpected(Error(ErrorKind::malformed, "stored signature key does not match its entry"));
  return std::optional<SignatureKey>(std::move(k));
}

Result<void> store_key_package(KeyStore& store, const KeyPackageBundle& b) {
  SecretBytes v = BASE_TRY(encode_secret([&](Writer& w) {
    w.opaque(b.encoded);
    w.opaque(b.init_private_key.view());
    w.opaque(b.encryption_private_key.view());
  }));
  store.put(key_package_entry(b.ref), std::move(v));
  return {};
}

// A missing entry is a success holding an empty optional; an entry that does not decode is an
// error.
Result<std::optional<KeyPackageBundle>> load_key_package(const KeyStore& store, ByteView ref) {
  const SecretBytes* v = store.get(key_package_entry(ref));
  if (!v) return std::optional<KeyPackageBundle>{};
  return std::optional<KeyPackageBundle>(BASE_TRY(decode_bundle(v->view())));
}

bool delete_key_package(KeyStore& store, ByteView ref) { return store.erase(key_package_entry(ref)); }

// Keys are collected first and erased afterwards, because erasing inside the loop would invalidate
// its iterator. An entry that fails to decode ends the call before anything is erased.
Result<size_t> prune_expired_key_packages(KeyStore& store, uint64_t now) {
  std::vector<Bytes> expired;
  for (const auto& [k, v] : store.entries()) {
    if (k.size() < kKeyPackagePrefix.size() ||
        !std::equal(kKeyPackagePrefix.begin(), kKeyPackagePrefix.end(), k.begin()))
      continue;
    KeyPackageBundle b = BASE_TRY(decode_bundle(v.view()));
    // A package whose not_after equals now is kept.
    if (b.key_package.leaf_node.lifetime.not_after < now) expired.push_back(k);
  }
  for (const auto& k : expired) store.erase(k);
  return expired.size();
}

Result<void> store_group(KeyStore& store, const Group& group) {
  store.put(group_entry(group.group_id()), BASE_TRY(group.encode()));
  return {};
}

Result<std::optional<Group>> load_group(const KeyStore& store, ByteView group_id) {
  const SecretBytes* v = store.get(group_entry(group_id));
  if (!v) return std::optional<Group>{};
  return std::optional<Group>(BASE_TRY(Group::decode(v->view())));
}

bool delete_group(KeyStore& store, ByteView group_id) { return store.erase(group_entry(group_id)); }

// Tries the Welcome's entries in order and joins with the first one whose key package is stored.
// If that join fails, its error is returned and later entries are not tried.
Result<Group> join_with_stored_key_package(KeyStore& store, const Welcome& welcome, std::optional<uint64_t> now,
                                           const GroupConfig& config) {
  for (const auto& s : welcome.secrets) {
    auto bundle = BASE_TRY(load_key_package(store, s.new_member));
    if (!bundle) continue;
    Group g = BASE_TRY(Group::join(welcome, *bundle, std::nullopt, now, config));
    // Deleted only after the join succeeds, so a failed join leaves the package in the store and a
    // used init key is not used again.
    delete_key_package(store, bundle->ref);
    return g;
  }
  return base::unexpected(Error(ErrorKind::invalid_message, "Welcome names none of our key packages"));
}

}  // namespace mls
