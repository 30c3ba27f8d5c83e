// The byte-string map that holds every persistent MLS entity of one device: its signature key,
// its key packages with their private keys, and its groups. The caller owns the map (exports
// it, snapshots it before risky steps, restores the snapshot on failure); values hold key
// material and are wiped when released.
//
// Keys this library writes: "mls/signature/" + public key, "mls/key-package/" + reference,
// "mls/group/" + group id.
#pragma once

#include <mls/group.hpp>

#include <map>
#include <optional>
#include <set>
#include <vector>

namespace mls {

class KeyStore {
 public:
  using Map = std::map<Bytes, SecretBytes>;

  const Map& entries() const { return entries_; }
  size_t size() const { return entries_.size(); }
  void put(Bytes key, SecretBytes value);
  const SecretBytes* get(const Bytes& key) const;
  bool erase(const Bytes& key);
  // A deep copy, with the changed keys.
  KeyStore snapshot() const;

  // The keys put or erased (rolled-back steps included) since the last forget_changes: what an
  // incremental export of the store has to write.
  const std::set<Bytes>& changed() const { return changed_; }
  void forget_changes() { changed_.clear(); }

  // All-or-nothing steps without copying the store: from begin_undo to the matching commit_undo
  // or rollback_undo the store keeps the first earlier value (or the absence) of every key the
  // step changes. rollback_undo puts them back; commit_undo keeps the changes and hands the kept
  // values to the step around it, if any. The values given up wipe themselves when released.
  void begin_undo() { undo_.emplace_back(); }
  void commit_undo();
  void rollback_undo();

 private:
  void remember(const Bytes& key, Map::iterator at);

  Map entries_;
  std::set<Bytes> changed_;
  std::vector<std::map<Bytes, std::optional<SecretBytes>>> undo_;  // one frame per open step
};

Bytes signature_key_entry(ByteView public_key);
Bytes key_package_entry(ByteView ref);
Bytes group_entry(ByteView group_id);

void store_signature_key(KeyStore& store, ByteView seed, const SignatureKey& key);
// The key pair whose public half is public_key; nullopt when absent.
Result<std::optional<SignatureKey>> load_signature_key(const KeyStore& store, ByteView public_key);

Result<void> store_key_package(KeyStore& store, const KeyPackageBundle& bundle);
Result<std::optional<KeyPackageBundle>> load_key_package(const KeyStore& store, ByteView ref);
bool delete_key_package(KeyStore& store, ByteView ref);
// Deletes the key packages whose lifetime ended before now (seconds); returns how many.
Result<size_t> prune_expired_key_packages(KeyStore& store, uint64_t now);

Result<void> store_group(KeyStore& store, const Group& group);
Result<std::optional<Group>> load_group(const KeyStore& store, ByteView group_id);
bool delete_group(KeyStore& store, ByteView group_id);

// Joins from a Welcome with whichever stored key package it names, and deletes that package.
Result<Group> join_with_stored_key_package(KeyStore& store, const Welcome& welcome,
                                           std::optional<uint64_t> now = std::nullopt,
                                           const GroupConfig& config = {});

}  // namespace mls
