#include <korvane/mls/conversation.hpp>

#include <mls/codec.hpp>
#include <mls/key_store.hpp>

namespace korvane::mls_conversation {
namespace {

// Runs step on the state; on failure the key store goes back to its snapshot (the replaced map's
// values wipe themselves as they are released).
template <class F>
auto on_snapshot(mls_state::MlsState& state, F&& step) -> decltype(step()) {
  ::mls::KeyStore snapshot = state.store.snapshot();
  auto records = state.records;
  auto r = step();
  if (!r) {
    state.store = std::move(snapshot);
    state.records = std::move(records);
  }
  return r;
}

Result<::mls::SignatureKey> signature_key(const mls_state::MlsState& state) {
  auto key = ::mls::load_signature_key(state.store, state.signature_public_key);
  if (!key || !*key) return base::unexpected(Failure::State);
  return std::move(**key);
}

Result<::mls::Group> group_of(const mls_state::MlsState& state, base::ByteView group_id) {
  auto g = ::mls::load_group(state.store, group_id);
  if (!g) return base::unexpected(Failure::Snapshot);
  if (!*g) return base::unexpected(Failure::State);
  return std::move(**g);
}

bool holds_group(const mls_state::MlsState& state, base::ByteView group_id) {
  return state.store.get(::mls::group_entry(group_id)) != nullptr;
}

Failure open_failure(const ::mls::Error& e) {
  switch (::mls::error_class(e.kind)) {
    case ::mls::ErrorClass::ahead: return Failure::Storage;
    case ::mls::ErrorClass::stale: return Failure::State;
    case ::mls::ErrorClass::failed: break;
  }
  return Failure::MlsFailed;
}

}  // namespace

bool is_welcome_message(base::ByteView bytes) {
  auto m = ::mls::decode_from_bytes<::mls::MlsMessage>(bytes);
  return m && std::holds_alternative<::mls::Welcome>(m->body);
}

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
    options.lifetime = {seconds > 3600 ? seconds - 3600 : 0, seconds + 604800};
    // A leaf of its own for the group: the pool's key packages stay for pairings.
    auto own = ::mls::create_key_package(key, options);
    if (!own) return base::unexpected(Failure::MlsFailed);
    auto group = ::mls::Group::create(group_id, *own);
    if (!group) return base::unexpected(Failure::MlsFailed);
    auto out = group->commit_add(key, *kp, {}, seconds);
    if (!out || !out->welcome) return base::unexpected(Failure::MlsFailed);
    if (!group->merge_pending_commit()) return base::unexpected(Failure::MlsFailed);
    if (!::mls::store_group(state.store, *group)) return base::unexpected(Failure::Snapshot);
    auto welcome = ::mls::encode_to_bytes(*out->welcome);
    if (!welcome) return base::unexpected(Failure::MlsFailed);
    return Setup{std::move(*welcome), group->epoch()};
  });
}

Result<base::Bytes> join_group(mls_state::MlsState& state, base::ByteView welcome, uint64_t now_ms) {
  if (welcome.size() > kMaxEnvelope) return base::unexpected(Failure::TooLarge);
  auto m = ::mls::decode_from_bytes<::mls::MlsMessage>(welcome);
  if (!m || !std::holds_alternative<::mls::Welcome>(m->body)) return base::unexpected(Failure::Invalid);
  return on_snapshot(state, [&]() -> Result<base::Bytes> {
    auto group = ::mls::join_with_stored_key_package(state.store, std::get<::mls::Welcome>(m->body), now_ms / 1000);
    if (!group) return base::unexpected(Failure::MlsFailed);
    if (holds_group(state, group->group_id()))
      return base::unexpected(Failure::Invalid);  // a group of that id is already held
    if (!::mls::store_group(state.store, *group)) return base::unexpected(Failure::Snapshot);
    if (!mls_state::prune_consumed(state)) return base::unexpected(Failure::Snapshot);
    return group->group_id();
  });
}

Result<base::Bytes> seal(mls_state::MlsState& state, base::ByteView group_id, base::ByteView data,
                         base::ByteView authenticated_data) {
  if (data.size() > kMaxEnvelope || authenticated_data.size() > kMaxEnvelope)
    return base::unexpected(Failure::TooLarge);
  return on_snapshot(state, [&]() -> Result<base::Bytes> {
    auto key = BASE_TRY(signature_key(state));
    auto group = BASE_TRY(group_of(state, group_id));
    auto m = group.seal(key, data, authenticated_data);
    if (!m) return base::unexpected(Failure::MlsFailed);
    if (!::mls::store_group(state.store, group)) return base::unexpected(Failure::Snapshot);
    auto bytes = ::mls::encode_to_bytes(*m);
    if (!bytes) return base::unexpected(Failure::MlsFailed);
    return std::move(*bytes);
  });
}

Result<Opened> open(mls_state::MlsState& state, base::ByteView group_id, base::ByteView message) {
  if (message.size() > kMaxEnvelope) return base::unexpected(Failure::TooLarge);
  auto m = ::mls::decode_from_bytes<::mls::MlsMessage>(message);
  if (!m || !std::holds_alternative<::mls::PrivateMessage>(m->body)) return base::unexpected(Failure::Invalid);
  return on_snapshot(state, [&]() -> Result<Opened> {
    auto group = BASE_TRY(group_of(state, group_id));
    auto opened = group.open(std::get<::mls::PrivateMessage>(m->body));
    if (!opened) return base::unexpected(open_failure(opened.error()));
    if (!::mls::store_group(state.store, group)) return base::unexpected(Failure::Snapshot);
    return Opened{std::move(opened->data), std::move(opened->authenticated_data), opened->epoch};
  });
}

bool delete_group(mls_state::MlsState& state, base::ByteView group_id) {
  return ::mls::delete_group(state.store, group_id);
}

}  // namespace korvane::mls_conversation
