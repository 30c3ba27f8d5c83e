/*
 * Keeps the MLS groups behind conversations inside a caller-owned MlsState: creating and joining
 * them, sealing and opening messages, and moving them from epoch to epoch. Each operation that
 * changes the state first checks its input, then runs inside on_snapshot, where it loads the group
 * from the key store, works on that in-memory copy and writes it back with put_group. A group that
 * is not written back leaves the stored one as it was. Own commits take two steps:
 * create_refresh_commit stores the group with the commit pending, and a later merge, discard or
 * opened message settles it. Sealing can also be split, with reserve_sends storing the advanced
 * state first and ReservedSends sealing afterwards.
 */
#include <korvane/mls/conversation.hpp>

#include <mls/codec.hpp>
#include <mls/key_store.hpp>

#include <algorithm>
#include <set>

namespace korvane::mls_conversation {
namespace {

// The store key of a group with an empty id. group_ids relies on a group's key being this prefix
// followed by the group id.
const base::Bytes kGroupPrefix = ::mls::group_entry({});

// Runs step on the state; on failure the key store goes back to what it held before (the values
// the step wrote wipe themselves as they are released). The store keeps only the earlier values
// of the entries the step changes, so a step costs the same whatever the number of groups. A
// store above the snapshot limit is Snapshot.
template <class F>
auto on_snapshot(mls_state::MlsState& state, F&& step) -> decltype(step()) {
  // Checked before the undo log starts, so an oversized store is refused without running the step.
  // A store exactly at the limit still passes.
  if (state.store.size() > kMaxSnapshotEntries) return base::unexpected(Failure::Snapshot);
  struct Undo {
    ::mls::KeyStore& store;
    // Starts as false so that leaving the scope early, for example by an exception from the step,
    // rolls the store back.
    bool keep = false;
    explicit Undo(::mls::KeyStore& s) : store(s) { store.begin_undo(); }
    ~Undo() { keep ? store.commit_undo() : store.rollback_undo(); }
  };
  // The undo log covers only the key store, so the records need a copy of their own to restore on
  // failure.
  auto records = state.records;
  Undo undo(state.store);
  auto r = step();
  // Must be set before the scope ends, because the Undo destructor reads it to choose between
  // commit and rollback.
  undo.keep = r.has_value();
  if (!r) state.records = std::move(records);
  return r;
}

// Looks the private key up by the public key held in the state. A failed read and an absent key
// both count as Snapshot, since a state without its own signing key cannot be used.
Result<::mls::SignatureKey> signature_key(const mls_state::MlsState& state) {
  auto key = ::mls::load_signature_key(state.store, state.signature_public_key);
  if (!key || !*key) return base::unexpected(Failure::Snapshot);
  return std::move(**key);
}

// No such group is Invalid; an unreadable one Snapshot.
Result<::mls::Group> group_of(const mls_state::MlsState& state, base::ByteView group_id) {
  auto g = ::mls::load_group(state.store, group_id);
  if (!g) return base::unexpected(Failure::Snapshot);
  if (!*g) return base::unexpected(Failure::Invalid);
  return std::move(**g);
}

// Writes the in-memory group over its stored entry. Callers run it inside on_snapshot, so a later
// failure in the same step takes the write back.
Result<void> put_group(mls_state::MlsState& state, const ::mls::Group& group) {
  if (!::mls::store_group(state.store, group)) return base::unexpected(Failure::Snapshot);
  return {};
}

// Tests only that the entry exists and does not decode it, so an unreadable group still counts as
// held and blocks a create or join under its id.
bool holds_group(const mls_state::MlsState& state, base::ByteView group_id) {
  return state.store.get(::mls::group_entry(group_id)) != nullptr;
}

// Separates messages the group cannot open yet (Storage) from those it has moved past (State);
// other errors become MlsFailed. Storage is also what open returns itself for a message from a
// later epoch.
Failure open_failure(const ::mls::Error& e) {
  switch (::mls::error_class(e.kind)) {
    case ::mls::ErrorClass::ahead: return Failure::Storage;
    case ::mls::ErrorClass::stale: return Failure::State;
    case ::mls::ErrorClass::failed: break;
  }
  return Failure::MlsFailed;
}

// Accepts 1 to kMaxEnvelope bytes inclusive; empty input is refused.
bool bounded(base::ByteView b) { return !b.empty() && b.size() <= kMaxEnvelope; }

std::optional<protocol::DeviceId> device_of(const ::mls::Member& m) {
  auto c = mls_bootstrap_wire::decode_credential(m.credential.identity);
  if (!c) return std::nullopt;
  return c->device_id;
}

// The members' device ids, or nothing when a credential does not decode.
std::optional<std::set<protocol::DeviceId>> member_devices(const ::mls::Group& g) {
  // A set makes later comparisons independent of the order in which the group lists its members.
  std::set<protocol::DeviceId> out;
  for (const auto& m : g.members()) {
    auto d = device_of(m);
    if (!d) return std::nullopt;
    out.insert(*d);
  }
  return out;
}

// Gives nothing both when the bytes do not decode and when they hold another kind of MLS message,
// so callers cannot tell the two apart.
std::optional<::mls::PrivateMessage> private_message(base::ByteView bytes) {
  auto m = ::mls::decode_from_bytes<::mls::MlsMessage>(bytes);
  if (!m || !std::holds_alternative<::mls::PrivateMessage>(m->body)) return std::nullopt;
  return std::get<::mls::PrivateMessage>(std::move(m->body));
}

// The size is known only after encoding. Callers encode inside on_snapshot, so an oversized
// message also undoes the group change that produced it.
Result<base::Bytes> encode_bounded(const ::mls::MlsMessage& m) {
  auto bytes = ::mls::encode_to_bytes(m);
  if (!bytes || bytes->size() > kMaxEnvelope) return base::unexpected(Failure::MlsFailed);
  return std::move(*bytes);
}

}  // namespace

bool is_welcome_message(base::ByteView bytes) {
  auto m = ::mls::decode_from_bytes<::mls::MlsMessage>(bytes);
  return m && std::holds_alternative<::mls::Welcome>(m->body);
}

// Builds a group holding only this device, adds the peer from its key package and returns the
// welcome for the peer with the epoch reached. The binding is verified before the state is
// touched, and an id already in the store is refused rather than overwritten.
Result<Setup> create_group(mls_state::MlsState& state, base::ByteView group_id, const mls_bootstrap::Binding& peer,
                           uint64_t now_ms) {
  if (!mls_bootstrap::verify_binding(peer, now_ms)) return base::unexpected(Failure::Invalid);
  if (group_id.empty()) return base::unexpected(Failure::Invalid);
  return on_snapshot(state, [&]() -> Result<Setup> {
    if (holds_group(state, group_id)) return base::unexpected(Failure::Invalid);
    auto key = BASE_TRY(signature_key(state));
    auto kp = ::mls::decode_from_bytes<::mls::KeyPackage>(peer.key_package);
    if (!kp) return base::unexpected(Failure::Invalid);
    ::mls::KeyPackageOptions options;
    options.credential.identity = state.credential;
    uint64_t seconds = now_ms / 1000;
    // The start is set 3600 seconds back but held at 0, because the unsigned subtraction would
    // wrap. With now_ms = 10000000, seconds is 10000 and the lifetime runs from 6400 to 614800;
    // with seconds = 100 it starts at 0.
    options.lifetime = {seconds > 3600 ? seconds - 3600 : 0, seconds + 604800};
    // A leaf of its own for the group: the pool's key packages stay for pairings.
    auto own = ::mls::create_key_package(key, options);
    if (!own) return base::unexpected(Failure::MlsFailed);
    auto group = ::mls::Group::create(group_id, *own);
    if (!group) return base::unexpected(Failure::MlsFailed);
    auto out = group->commit_add(key, *kp, {}, seconds);
    if (!out || !out->welcome) return base::unexpected(Failure::MlsFailed);
    // Merged at once, as there is no other member who has to accept the commit. The stored group
    // and the returned epoch are then those after the add, which is the epoch the welcome lets the
    // peer join.
    if (!group->merge_pending_commit()) return base::unexpected(Failure::MlsFailed);
    BASE_TRY(put_group(state, *group));
    auto welcome = ::mls::encode_to_bytes(*out->welcome);
    if (!welcome) return base::unexpected(Failure::MlsFailed);
    return Setup{std::move(*welcome), group->epoch()};
  });
}

// Joins from a welcome and accepts the result only if the group is the expected conversation
// between exactly this device and the given peer. The checks come after the join because the group
// id and members are known only then; a failed check rolls back what the join did to the store.
Result<Joined> join_group(mls_state::MlsState& state, base::ByteView conversation_id, base::ByteView peer_credential,
                          base::ByteView welcome, bool replace_existing, uint64_t now_ms) {
  if (welcome.size() > kMaxEnvelope) return base::unexpected(Failure::TooLarge);
  auto m = ::mls::decode_from_bytes<::mls::MlsMessage>(welcome);
  if (!m || !std::holds_alternative<::mls::Welcome>(m->body)) return base::unexpected(Failure::MlsFailed);
  auto peer = mls_bootstrap_wire::decode_credential(peer_credential);
  auto own = mls_bootstrap_wire::decode_credential(state.credential);
  if (!peer || !own) return base::unexpected(Failure::MlsFailed);
  return on_snapshot(state, [&]() -> Result<Joined> {
    // Has to come before the holds_group check below, which would otherwise refuse the join. As it
    // runs inside the undo scope, a failed join brings the old group back.
    if (replace_existing) ::mls::delete_group(state.store, conversation_id);
    auto group = ::mls::join_with_stored_key_package(state.store, std::get<::mls::Welcome>(m->body), now_ms / 1000);
    if (!group) return base::unexpected(Failure::MlsFailed);
    const auto& id = group->group_id();
    // The id comes from the welcome, so it is compared with the conversation the caller asked for;
    // it must also be 16 bytes long.
    if (id.size() != 16 || !std::equal(id.begin(), id.end(), conversation_id.begin(), conversation_id.end()))
      return base::unexpected(Failure::MlsFailed);
    if (holds_group(state, id)) return base::unexpected(Failure::MlsFailed);
    auto devices = member_devices(*group);
    // Equal device ids need their own test: for own = peer = A the expected set shrinks to {A},
    // which a group of A alone would match.
    if (!devices || *devices != std::set<protocol::DeviceId>{own->device_id, peer->device_id} ||
        own->device_id == peer->device_id)
      return base::unexpected(Failure::MlsFailed);
    // A matching device id is not enough. The member's whole credential and its signature key must
    // also equal those in the peer credential, or a leaf with the same device id but another key
    // would be accepted.
    bool bound = false;
    for (const auto& member : group->members()) {
      auto d = device_of(member);
      if (!d || *d != peer->device_id) continue;
      bound = std::equal(member.credential.identity.begin(), member.credential.identity.end(),
                         peer_credential.begin(), peer_credential.end()) &&
              std::equal(member.signature_key.begin(), member.signature_key.end(),
                         peer->mls_signature_public_key.begin(), peer->mls_signature_public_key.end());
    }
    if (!bound) return base::unexpected(Failure::MlsFailed);
    BASE_TRY(put_group(state, *group));
    return Joined{id, group->epoch()};
  });
}

// Seals one message by way of seal_all, so the bounds, the undo and the storing of the group are
// the same as for a batch. The caller's data is copied because sealing empties the buffer it is
// given.
Result<Sealed> seal(mls_state::MlsState& state, base::ByteView group_id, base::ByteView data,
                    base::ByteView authenticated_data) {
  std::vector<std::pair<base::Bytes, base::Bytes>> one;
  if (!bounded(data) || !bounded(authenticated_data)) return base::unexpected(Failure::MlsFailed);
  one.emplace_back(base::Bytes(authenticated_data.begin(), authenticated_data.end()),
                   base::Bytes(data.begin(), data.end()));
  // The copy is taken over by sealing; one that sealing never reached is wiped here.
  struct WipeOne {
    base::Bytes& data;
    // The guard is declared after the vector and so destroyed before it, while the bytes it refers
    // to still exist.
    ~WipeOne() { base::secure_wipe(data.data(), data.size()); }
  } wipe{one[0].second};
  uint64_t epoch = 0;
  auto sealed = BASE_TRY(seal_all(state, group_id, one, epoch));
  return Sealed{std::move(sealed[0]), epoch};
}

namespace {

// Seals the messages in order with the group as it is, each bounded like an envelope, handing
// each to `take` as soon as it is sealed.
Result<void> seal_each(::mls::Group& group, const ::mls::SignatureKey& key,
                       std::vector<std::pair<base::Bytes, base::Bytes>>& aad_and_data, const SealedSink& take) {
  for (size_t i = 0; i < aad_and_data.size(); ++i) {
    auto& [aad, data] = aad_and_data[i];
    // The message is encoded as it is sealed: the plaintext goes into it once, and its buffer
    // comes back wiped and empty.
    auto m = group.seal_encoded(key, data, aad);
    // The limit applies to the sealed form, which is known only now: data within the bound can
    // still end up too large.
    if (!m || m->size() > kMaxEnvelope) return base::unexpected(Failure::MlsFailed);
    // An error from take stops the loop, but messages already handed over stay with the sink.
    BASE_TRY(take(i, std::move(*m)));
  }
  return {};
}

// Collects the sealed messages in input order, so out[i] belongs to aad_and_data[i].
Result<std::vector<base::Bytes>> seal_each(::mls::Group& group, const ::mls::SignatureKey& key,
                                           std::vector<std::pair<base::Bytes, base::Bytes>>& aad_and_data) {
  std::vector<base::Bytes> out;
  out.reserve(aad_and_data.size());
  BASE_TRY(seal_each(group, key, aad_and_data, [&](size_t, base::Bytes m) -> Result<void> {
    out.push_back(std::move(m));
    return {};
  }));
  return out;
}

// Checks the whole batch before the first message is sealed, so one bad entry does not leave
// earlier buffers emptied. An empty batch is refused, which also lets seal read sealed[0].
bool sealable(const std::vector<std::pair<base::Bytes, base::Bytes>>& aad_and_data) {
  if (aad_and_data.empty()) return false;
  for (const auto& [aad, data] : aad_and_data)
    if (!bounded(aad) || !bounded(data)) return false;
  return true;
}

}  // namespace

// Seals all messages or returns none. The data buffers are consumed on the way, so after a failure
// part way through the caller cannot pass the same vector again.
Result<std::vector<base::Bytes>> seal_all(mls_state::MlsState& state, base::ByteView group_id,
                                          std::vector<std::pair<base::Bytes, base::Bytes>>& aad_and_data,
                                          uint64_t& epoch) {
  if (!sealable(aad_and_data)) return base::unexpected(Failure::MlsFailed);
  return on_snapshot(state, [&]() -> Result<std::vector<base::Bytes>> {
    auto key = BASE_TRY(signature_key(state));
    auto group = BASE_TRY(group_of(state, group_id));
    auto out = BASE_TRY(seal_each(group, key, aad_and_data));
    // Stores the group with its used sending keys advanced. Without this the next load would start
    // from the old position and seal other messages with the same keys.
    BASE_TRY(put_group(state, group));
    // Written only on success; after a failure the caller's variable keeps its earlier value.
    epoch = group.epoch();
    return out;
  });
}

// What a reservation needs to seal later without reading the state again.
struct ReservedSends::Held {
  ::mls::Group group;  // as it was before the reservation
  ::mls::SignatureKey key;
  // The number of keys skipped in the stored group; seal accepts exactly this many messages.
  size_t count = 0;
};

ReservedSends::ReservedSends(std::unique_ptr<Held> held, uint64_t epoch) : held_(std::move(held)), epoch_(epoch) {}
// The move operations and the destructor are defaulted here because unique_ptr needs the complete
// Held to destroy it.
ReservedSends::ReservedSends(ReservedSends&&) noexcept = default;
ReservedSends& ReservedSends::operator=(ReservedSends&&) noexcept = default;
ReservedSends::~ReservedSends() = default;

Result<std::vector<base::Bytes>> ReservedSends::seal(std::vector<std::pair<base::Bytes, base::Bytes>>& aad_and_data) {
  std::vector<base::Bytes> out;
  out.reserve(aad_and_data.size());
  BASE_TRY(seal(aad_and_data, [&](size_t, base::Bytes m) -> Result<void> {
    out.push_back(std::move(m));
    return {};
  }));
  return out;
}

Result<void> ReservedSends::seal(std::vector<std::pair<base::Bytes, base::Bytes>>& aad_and_data,
                                 const SealedSink& take) {
  // Sealing a different number of messages, or twice, would leave keys that the stored state
  // already counts as used (or use keys past it).
  if (!held_ || aad_and_data.size() != held_->count || !sealable(aad_and_data))
    return base::unexpected(Failure::MlsFailed);
  // Emptying held_ before sealing makes the reservation single use even when sealing fails: a
  // second call finds null and is refused.
  auto held = std::move(held_);
  return seal_each(held->group, held->key, aad_and_data, take);
}

// Stores the group as if count messages had been sent, and keeps the earlier group to seal them
// later. With count = 3 the stored group continues at the fourth key, while the held one uses the
// first three, so sends made meanwhile from the stored state do not share keys with the reserved
// ones.
Result<ReservedSends> reserve_sends(mls_state::MlsState& state, base::ByteView group_id, size_t count) {
  if (count == 0 || count > UINT32_MAX) return base::unexpected(Failure::MlsFailed);
  return on_snapshot(state, [&]() -> Result<ReservedSends> {
    auto held = std::make_unique<ReservedSends::Held>();
    held->key = BASE_TRY(signature_key(state));
    held->group = BASE_TRY(group_of(state, group_id));
    held->count = count;
    // The skip must act on a clone; on held->group itself it would use up the very keys being
    // reserved.
    auto advanced = held->group.clone();
    if (!advanced) return base::unexpected(Failure::Snapshot);
    // The cast loses nothing, as count was limited to UINT32_MAX above.
    if (!advanced->skip_sent_keys(uint32_t(count))) return base::unexpected(Failure::MlsFailed);
    BASE_TRY(put_group(state, *advanced));
    const uint64_t epoch = advanced->epoch();
    return ReservedSends(std::move(held), epoch);
  });
}

// Opens one message and stores the advanced group only if the authenticated data matches as well.
// On any failure the loaded group is dropped, including a commit merged on the way.
Result<Opened> open(mls_state::MlsState& state, base::ByteView group_id, base::ByteView authenticated_data,
                    base::ByteView message) {
  if (!bounded(authenticated_data) || !bounded(message)) return base::unexpected(Failure::MlsFailed);
  return on_snapshot(state, [&]() -> Result<Opened> {
    auto pm = private_message(message);
    if (!pm) return base::unexpected(Failure::MlsFailed);
    auto group = BASE_TRY(group_of(state, group_id));
    // A message one epoch ahead while an own commit is pending is taken as a sign that the commit
    // took effect. At epoch 4 with a pending commit, a message of epoch 5 merges it and is then
    // opened; one of epoch 6 merges nothing and ends as Storage below.
    if (group.has_pending_commit() && pm->epoch == group.epoch() + 1 && !group.merge_pending_commit())
      return base::unexpected(Failure::Snapshot);
    if (pm->epoch > group.epoch()) return base::unexpected(Failure::Storage);
    auto opened = group.open(*pm);
    if (!opened) return base::unexpected(open_failure(opened.error()));
    const auto& aad = opened->authenticated_data;
    // The message must carry the same authenticated data that the caller expects, which ties it to
    // its surroundings.
    if (!std::equal(aad.begin(), aad.end(), authenticated_data.begin(), authenticated_data.end()))
      return base::unexpected(Failure::MlsFailed);
    BASE_TRY(put_group(state, group));
    base::SecretBytes data(opened->data);
    std::fill(opened->data.begin(), opened->data.end(), 0);
    return Opened{std::move(data), opened->epoch};
  });
}

Result<void> delete_group(mls_state::MlsState& state, base::ByteView group_id) {
  return on_snapshot(state, [&]() -> Result<void> {
    // Loaded first so that an unreadable group gives Snapshot instead of being removed. A missing
    // group is a success, so deleting twice is harmless.
    auto g = ::mls::load_group(state.store, group_id);
    if (!g) return base::unexpected(Failure::Snapshot);
    if (*g) ::mls::delete_group(state.store, group_id);
    return {};
  });
}

std::vector<base::Bytes> group_ids(const mls_state::MlsState& state) {
  std::vector<base::Bytes> out;
  // The entries are sorted by key, so all groups lie together from the prefix onward and the scan
  // can stop at the first key without it.
  for (auto it = state.store.entries().lower_bound(kGroupPrefix); it != state.store.entries().end(); ++it) {
    const auto& k = it->first;
    if (k.size() < kGroupPrefix.size() || !std::equal(kGroupPrefix.begin(), kGroupPrefix.end(), k.begin())) break;
    out.emplace_back(k.begin() + kGroupPrefix.size(), k.end());
  }
  return out;
}

// Makes a commit that renews this device's own keys and leaves it pending; the group stays in its
// epoch until the commit is merged. A missing group is an empty result, not an error.
Result<std::optional<Commit>> create_refresh_commit(mls_state::MlsState& state, base::ByteView group_id,
                                                    base::ByteView authenticated_data) {
  if (!bounded(authenticated_data)) return base::unexpected(Failure::MlsFailed);
  return on_snapshot(state, [&]() -> Result<std::optional<Commit>> {
    auto g = ::mls::load_group(state.store, group_id);
    if (!g) return base::unexpected(Failure::Snapshot);
    if (!*g) return std::optional<Commit>{};
    auto& group = **g;
    // Only a group with the default configuration and no unsettled commit may be refreshed, so a
    // second call before merge or discard fails.
    if (!(group.config() == ::mls::GroupConfig{}) || group.has_pending_commit())
      return base::unexpected(Failure::MlsFailed);
    auto key = BASE_TRY(signature_key(state));
    uint64_t epoch = group.epoch();
    auto out = group.commit_update(key, authenticated_data);
    if (!out) return base::unexpected(Failure::MlsFailed);
    auto bytes = BASE_TRY(encode_bounded(out->commit));
    // Stores the pending commit with the group, because the later merge or discard loads the group
    // afresh.
    BASE_TRY(put_group(state, group));
    return std::optional<Commit>{Commit{std::move(bytes), epoch}};
  });
}

// Moves the group to the epoch of its own pending commit and reports the epochs before and after.
// With nothing pending the result is empty and nothing is written.
Result<std::optional<Merged>> merge_pending_commit(mls_state::MlsState& state, base::ByteView group_id) {
  return on_snapshot(state, [&]() -> Result<std::optional<Merged>> {
    auto group = BASE_TRY(group_of(state, group_id));
    if (!group.has_pending_commit()) return std::optional<Merged>{};
    uint64_t before = group.epoch();
    if (!group.merge_pending_commit()) return base::unexpected(Failure::Snapshot);
    BASE_TRY(put_group(state, group));
    return std::optional<Merged>{Merged{before, group.epoch()}};
  });
}

// Drops the pending commit so that a new one can be made. The result tells whether there was one.
Result<bool> discard_pending_commit(mls_state::MlsState& state, base::ByteView group_id) {
  return on_snapshot(state, [&]() -> Result<bool> {
    auto group = BASE_TRY(group_of(state, group_id));
    if (!group.has_pending_commit()) return false;
    group.discard_pending_commit();
    BASE_TRY(put_group(state, group));
    return true;
  });
}

// Only reads, so it needs no undo scope.
Result<std::pair<bool, uint64_t>> pending_commit(const mls_state::MlsState& state, base::ByteView group_id) {
  auto group = BASE_TRY(group_of(state, group_id));
  return std::pair<bool, uint64_t>{group.has_pending_commit(), group.epoch()};
}

// Applies a commit from the peer that may renew keys but must not change who is in the group. The
// new state is stored only after the authenticated data and the members have been checked.
Result<uint64_t> apply_peer_commit(mls_state::MlsState& state, base::ByteView group_id,
                                   base::ByteView authenticated_data, base::ByteView message) {
  if (!bounded(authenticated_data) || !bounded(message)) return base::unexpected(Failure::Invalid);
  return on_snapshot(state, [&]() -> Result<uint64_t> {
    auto pm = private_message(message);
    if (!pm || pm->content_type != ::mls::ContentType::commit) return base::unexpected(Failure::Invalid);
    auto g = ::mls::load_group(state.store, group_id);
    if (!g) return base::unexpected(Failure::Snapshot);
    if (!*g) return base::unexpected(Failure::Invalid);
    auto& group = **g;
    // Has to be read before process_commit, which changes the group in place.
    auto before = member_devices(group);
    auto aad = group.process_commit(*pm);
    if (!aad || !before) return base::unexpected(Failure::Invalid);
    if (!std::equal(aad->begin(), aad->end(), authenticated_data.begin(), authenticated_data.end()))
      return base::unexpected(Failure::Invalid);
    // Compares optionals: if a credential no longer decodes after the commit, the left side is
    // empty and differs from the earlier set, so the commit is refused.
    if (member_devices(group) != before) return base::unexpected(Failure::Invalid);
    BASE_TRY(put_group(state, group));
    return group.epoch();
  });
}

}  // namespace korvane::mls_conversation
