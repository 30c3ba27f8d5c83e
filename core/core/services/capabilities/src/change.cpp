/*
 * Turns a requested grant or revoke into a capability update for the peer, and afterwards reads
 * back what the peer now holds. apply_change does all its checks against the storage owner first
 * and hands the update to the messaging worker last, so a refusal leaves nothing sent.
 * finish_change takes the update that apply_change returned, so it has to run second. Failures of
 * the owner and of the worker are mapped to core error codes on the way out.
 */
#include <korvane/capabilities/change.hpp>

#include <korvane/mls/capability_update.hpp>
#include <korvane/mls/session_control.hpp>
#include <korvane/storage/direct.hpp>
#include <korvane/storage/owner.hpp>
#include <korvane/storage/worker.hpp>

#include <algorithm>

namespace korvane::capabilities {

namespace {

namespace rq = storage::request;

// The core's kind for a storage owner failure, matched by its fixed text.
CoreErrorCode storage_code(storage::StorageFailure f) {
  const auto text = storage::core_error_code(f);
  // The search covers the codes from 0 up to internal, so a code numbered above internal would not
  // be found and would come back as storage.
  for (uint8_t i = 0; i <= uint8_t(CoreErrorCode::internal); ++i)
    if (core::error_text(CoreErrorCode(i)) == text) return CoreErrorCode(i);
  return CoreErrorCode::storage;
}

// The core's kind for a failed send through the messaging worker.
CoreErrorCode worker_code(mls_worker::Failure f) {
  using F = mls_worker::Failure;
  switch (f) {
    case F::Busy: return CoreErrorCode::backpressure;
    case F::TimedOut: return CoreErrorCode::timeout;
    case F::Unavailable: return CoreErrorCode::internal;
    case F::Invalid:
    case F::TooLarge:
    case F::Refused: return CoreErrorCode::invalid_input;
    case F::Storage:
    case F::State: return CoreErrorCode::storage;
    default: return CoreErrorCode::internal;
  }
}

// Splits the stored grants by direction: kInbound goes to the inbound list and any other value to
// the outbound one. A missing label becomes an empty string and a negative pairing time becomes 0,
// since the summary's time is unsigned.
shared::RawSummary summary_of(const storage::StoredTrustedDevice& d) {
  shared::RawSummary s;
  for (const auto& g : d.grants)
    (g.direction == storage::kInbound ? s.inbound_capabilities : s.outbound_capabilities).push_back(g.capability);
  s.contact_id = d.contact_id;
  s.device_id = d.device_id;
  s.device_label = d.device_label.value_or("");
  s.device_platform = static_cast<uint8_t>(d.device_platform);
  s.paired_at_ms = d.paired_at_ms < 0 ? 0 : static_cast<uint64_t>(d.paired_at_ms);
  return s;
}

}  // namespace

// Relies on the numbering of the capabilities: audio_output is the lowest session code, so a new
// capability numbered above it counts as a session capability without a change here.
bool session_capability(protocol::Capability capability) {
  return protocol::capability_code(capability) >= protocol::capability_code(protocol::Capability::audio_output);
}

// The device id's bytes come first and the capability code is the last byte, so a 34-byte id gives
// a notice of 35 bytes.
base::Bytes revoked_notice(const protocol::DeviceId& peer, protocol::Capability capability) {
  base::Bytes out(peer.begin(), peer.end());
  out.push_back(static_cast<uint8_t>(protocol::capability_code(capability)));
  return out;
}

asio::awaitable<ChangeResult<protocol::CapabilityUpdate>> apply_change(const transfer::Components& c,
                                                                       const ChangeRequest& request,
                                                                       const base::Clock& clock,
                                                                       base::RandomSource& random) {
  if (!c.owner || !c.worker) co_return base::unexpected(CoreErrorCode::not_initialized);
  const auto& owner = *c.owner;
  // Copied before the first suspension. The components, clock and random source are still used
  // through their references afterwards and must outlive the call.
  const ChangeRequest r = request;

  auto state = co_await storage_owner::request<std::optional<storage::StoredCapabilityState>>(
      owner, [&](auto reply) { return rq::CapabilityGroup{rq::LoadCapabilityState{r.peer, std::move(reply)}}; });
  if (!state) co_return base::unexpected(storage_code(state.error()));
  if (!*state) co_return base::unexpected(CoreErrorCode::invalid_input);  // not a trusted device

  // Asked before the held check, so a capability the peer does not understand gives
  // incompatible_peer even when it is held and the request is a revoke.
  auto understands = co_await storage_owner::peer_understands(owner, r.peer, r.capability);
  if (!understands) co_return base::unexpected(storage_code(understands.error()));
  if (!*understands) co_return base::unexpected(CoreErrorCode::incompatible_peer);

  const auto& given = (*state)->outbound_grants;
  const bool held = std::find(given.begin(), given.end(), r.capability) != given.end();
  // A revoke needs a held capability and a grant needs one that is not held. Granting a held one
  // compares true with false and is refused; granting an absent one compares false with false and
  // goes on.
  if (held != (r.action == protocol::CapabilityAction::revoke)) co_return base::unexpected(CoreErrorCode::invalid_input);

  auto conversation = co_await storage_owner::find_direct_conversation_by_peer(owner, r.peer);
  if (!conversation) co_return base::unexpected(storage_code(conversation.error()));
  if (!*conversation || !storage::is_established((*conversation)->setup_state))
    co_return base::unexpected(CoreErrorCode::invalid_input);

  CapabilityChange change;
  change.conversation_id = (*conversation)->conversation_id;
  change.grantee = r.peer;
  change.capability = r.capability;
  change.action = r.action;
  const int64_t revision = (*state)->outbound_revision;
  // The stored outbound revision is the base for the new update, with a negative value counted as
  // 0.
  auto update = new_update(change, c.self, uint64_t(std::max<int64_t>(0, revision)), clock, random);
  auto nonce = base::uuid_v4(random);
  if (!update || !nonce) co_return base::unexpected(CoreErrorCode::invalid_input);

  mls_service::SendCapabilityUpdate send{*nonce, *update};
  auto sealed = co_await mls_service::send_capability_update(*c.worker, send);
  if (!sealed) co_return base::unexpected(worker_code(sealed.error()));
  co_return *update;
}

asio::awaitable<ChangeResult<shared::RawSummary>> finish_change(const transfer::Components& c,
                                                                const protocol::CapabilityUpdate& sent,
                                                                const base::Clock& clock) {
  if (!c.owner || !c.worker) co_return base::unexpected(CoreErrorCode::not_initialized);
  const protocol::CapabilityUpdate u = sent;
  // The result of this send is ignored: the update itself went out earlier, and the summary below
  // does not depend on it.
  mls_service::ConversationContentRequest state{u.conversation_id, std::max<int64_t>(0, clock.now_ms())};
  (void)co_await mls_service::send_capability_state(*c.worker, state);

  auto listed = co_await storage_owner::list_all_trusted_devices(*c.owner, storage::kMaxDeviceList);
  if (!listed) co_return base::unexpected(storage_code(listed.error()));
  for (const auto& d : listed->devices)
    if (d.device_id == u.grantee) co_return summary_of(d);
  // The grantee was not in the list that was read, so there is no summary to give.
  co_return base::unexpected(CoreErrorCode::storage);
}

}  // namespace korvane::capabilities
