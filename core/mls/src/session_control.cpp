// Session-control steps over a direct conversation.
#include <korvane/mls/session_control.hpp>

#include "steps.hpp"

#include <korvane/mls/bootstrap.hpp>

#include <base/random.hpp>

#include <algorithm>

namespace korvane::mls_service {

using namespace steps;
namespace rq = storage::request;

namespace {

// The first capability a peer must say it understands before it is announced (audio_output);
// message to presence are always announced.
constexpr int32_t kFirstNegotiatedCapability = 16;

bool zero(const std::array<uint8_t, 16>& id) {
  return std::all_of(id.begin(), id.end(), [](uint8_t b) { return b == 0; });
}
bool zero_key(const std::array<uint8_t, 32>& key) {
  return std::all_of(key.begin(), key.end(), [](uint8_t b) { return b == 0; });
}

// The common window: created at 1 or later, valid for exactly `lifetime`, below 2^63.
template <class S>
bool window_ok(const S& s, uint64_t lifetime = protocol::kSessionLifetimeMs) {
  // The upper bound on the creation time is tested before the sum, so the addition cannot wrap and
  // the expiry still fits a signed 64-bit value. With a lifetime of 1000, a step created at 5 must
  // expire at exactly 1005; 1004 and 1006 are refused, and so is a creation time of 0.
  return s.created_at_ms >= 1 && s.created_at_ms <= uint64_t(INT64_MAX) - lifetime &&
         s.expires_at_ms == s.created_at_ms + lifetime;
}

// The fields every step carries, whatever its family.
struct Header {
  const std::array<uint8_t, 16>* message_id;
  const std::array<uint8_t, 16>* conversation_id;
  const DeviceId* sender;
  uint64_t expires_at_ms;
};
template <class S>
Header header_of(const S& s) {
  // The ids and the sender are pointers into the step, not copies, so the step must outlive the
  // header and must not be moved from while the header is still read.
  return {&s.record_id, &s.conversation_id, &s.origin_device_id, s.expires_at_ms};
}

// One overload per family, picked at compile time by step_passes_family_check. Five families hand
// the decision to the protocol validators; microphone, hotspot and session lock steps are checked
// right here. A new family needs an overload here and also an entry in step_of, which would
// otherwise answer nullopt for it without stopping the build.
bool family_check(const protocol::AudioSession& s) { return protocol::validate_bluetooth_step(s); }
bool family_check(const protocol::WebcamSession& s) { return protocol::validate_webcam_session(s); }
bool family_check(const protocol::MirrorSession& s) { return protocol::validate_mirror_session(s); }
bool family_check(const protocol::Unlock& s) { return protocol::validate_unlock_step(s) == protocol::UnlockCheck::valid; }
bool family_check(const protocol::Coding& s) { return protocol::validate_coding_step(s) == protocol::CodingCheck::valid; }
bool family_check(const protocol::MicrophoneSession& s) {
  // An offer also carries a key and two salts. A zero key, or the same salt for media and
  // feedback, refuses it before the id and window tests that apply to the other microphone steps
  // too.
  if (const auto* o = std::get_if<protocol::MicrophoneOffer>(&s.step))
    if (zero_key(o->key) || o->media_salt == o->feedback_salt) return false;
  return !zero(s.record_id) && !zero(s.conversation_id) && !zero(s.session_id) && window_ok(s);
}
bool family_check(const protocol::Hotspot& s) {
  // The key test applies to a link alone; the other hotspot steps are judged by their ids and
  // window.
  if (const auto* link = std::get_if<protocol::HotspotLink>(&s.step))
    if (zero_key(link->announce_key)) return false;
  return !zero(s.record_id) && !zero(s.conversation_id) && window_ok(s);
}
bool family_check(const protocol::SessionLock& s) {
  return !zero(s.record_id) && !zero(s.conversation_id) && !zero(s.operation_id) && window_ok(s);
}

// The step of a decoded content, when it is one of the families.
std::optional<SessionStep> step_of(const protocol::ApplicationContent& c) {
  // The listed families are copied into a SessionStep, which leaves the decoded content intact.
  // Any other content gives nullopt, which handle_receive turns into Invalid.
  return std::visit(
      [](const auto& v) -> std::optional<SessionStep> {
        using T = std::decay_t<decltype(v)>;
        if constexpr ((std::is_same_v<T, protocol::AudioSession> || std::is_same_v<T, protocol::WebcamSession> ||
                       std::is_same_v<T, protocol::MicrophoneSession> || std::is_same_v<T, protocol::MirrorSession> ||
                       std::is_same_v<T, protocol::Hotspot> || std::is_same_v<T, protocol::Unlock> ||
                       std::is_same_v<T, protocol::SessionLock> || std::is_same_v<T, protocol::Coding>))
          return SessionStep{v};
        else
          return std::nullopt;
      },
      c);
}

// Seals a step made elsewhere on this device and returns the envelope bytes. The step itself
// supplies the message id, the conversation and the times; the worker adds a fresh nonce.
asio::awaitable<Result<base::Bytes>> handle_send(Device& d, const SessionStep& step) {
  auto h = std::visit([](const auto& s) { return header_of(s); }, step);
  // A step naming another device as its origin is refused before anything is sealed. The receiving
  // side makes the matching test, comparing the origin with the envelope's sender.
  if (*h.sender != d.ctx->self || !step_passes_family_check(step)) co_return base::unexpected(Failure::Invalid);
  auto nonce = base::uuid_v4();
  if (!nonce) co_return base::unexpected(Failure::Invalid);
  ConversationSealRequest r;
  r.conversation_id = *h.conversation_id;
  r.message_id = *h.message_id;
  r.nonce = *nonce;
  std::visit(
      [&](const auto& s) {
        // The envelope gets the same times as the step inside it, so the two layers cannot
        // disagree about the window.
        r.created_at_ms = int64_t(s.created_at_ms);
        r.expires_at_ms = int64_t(s.expires_at_ms);
        r.content = protocol::ApplicationContent{s};
      },
      step);
  r.content_type = wire::ContentType::session_control;
  // Set for unlock steps alone, which are then handed back without an outbox entry; the other
  // families keep theirs.
  r.skip_outbox = std::holds_alternative<protocol::Unlock>(step);
  auto sealed = co_await seal_conversation_content(d, r);
  if (!sealed) co_return base::unexpected(sealed.error());
  co_return std::move(sealed->envelope);
}

// A content the worker builds, sealed in its conversation as a session_control envelope and
// queued in the outbox.
asio::awaitable<Result<base::Bytes>> seal_own(Device& d, const base::Uuid& conversation, const base::Uuid& id,
                                              uint64_t created, uint64_t expires, protocol::ApplicationContent content) {
  auto nonce = base::uuid_v4();
  if (!nonce) co_return base::unexpected(Failure::Invalid);
  ConversationSealRequest r;
  // The caller must pass the same conversation and id that it wrote into the content: a receiver
  // compares both with the envelope and does not apply a capability state or key package refresh
  // when they differ.
  r.conversation_id = conversation;
  r.message_id = id;
  r.nonce = *nonce;
  r.created_at_ms = int64_t(created);
  r.expires_at_ms = int64_t(expires);
  r.content = std::move(content);
  r.content_type = wire::ContentType::session_control;
  auto sealed = co_await seal_conversation_content(d, r);
  if (!sealed) co_return base::unexpected(sealed.error());
  co_return std::move(sealed->envelope);
}

// Announces to the peer what this device grants it. The grants are read from the store, reduced to
// those the peer can understand, put in code order and sealed as a new message in the established
// conversation.
asio::awaitable<Result<base::Bytes>> handle_capability_state(Device& d, const ConversationContentRequest& r) {
  const Context& ctx = *d.ctx;
  if (r.now_ms < 0) co_return base::unexpected(Failure::Invalid);
  auto c = co_await established_conversation(ctx, r.conversation_id);
  if (!c) co_return base::unexpected(c.error());
  const DeviceId peer = c->peer_device_id;
  auto state = co_await ask<std::optional<storage::StoredCapabilityState>>(
      ctx, [&](auto reply) { return rq::CapabilityGroup{rq::LoadCapabilityState{peer, std::move(reply)}}; });
  if (!state) co_return base::unexpected(state.error());
  // A peer with no stored state is refused, which differs from a stored state without grants: that
  // one is announced with an empty list.
  if (!*state) co_return base::unexpected(Failure::Invalid);
  std::vector<protocol::Capability> granted;
  for (auto capability : (*state)->outbound_grants) {
    // Codes below 16 are taken without asking. From 16 up the store is asked whether this peer
    // understands the capability; a no leaves it out silently, while a failed query ends the whole
    // announcement, so a partial list is not sent as if it were complete.
    if (protocol::capability_code(capability) >= kFirstNegotiatedCapability) {
      auto understood = co_await ask<bool>(
          ctx, [&](auto reply) { return rq::Trust{rq::PeerUnderstands{peer, capability, std::move(reply)}}; });
      if (!understood) co_return base::unexpected(understood.error());
      if (!*understood) continue;
    }
    granted.push_back(capability);
  }
  // Sorting has to come before unique, which removes adjacent repeats only. Grants with codes 18,
  // 3, 18 become 3, 18, 18 and then 3, 18, provided the peer understands 18.
  auto by_code = [](auto a, auto b) { return protocol::capability_code(a) < protocol::capability_code(b); };
  std::sort(granted.begin(), granted.end(), by_code);
  granted.erase(std::unique(granted.begin(), granted.end()), granted.end());
  uint64_t now = uint64_t(r.now_ms);
  // Times travel as signed 64-bit values in the store; an expiry beyond them is refused.
  if (now > uint64_t(INT64_MAX) - kSessionContentLifetimeMs) co_return base::unexpected(Failure::Invalid);
  // This id serves both as the state id and as the envelope's message id; receive_capability_state
  // relies on the two being equal.
  auto id = base::uuid_v4();
  if (!id) co_return base::unexpected(Failure::Invalid);
  protocol::CapabilityState content;
  content.state_id = *id;
  content.conversation_id = r.conversation_id;
  content.grantor = ctx.self;
  content.grantee = peer;
  // A negative stored revision is sent as 0. Converted directly, -1 would become 2^64 - 1 and look
  // like the highest revision possible.
  content.revision = (*state)->outbound_revision < 0 ? 0 : uint64_t((*state)->outbound_revision);
  content.granted = std::move(granted);
  content.created_at_ms = now;
  content.expires_at_ms = now + kSessionContentLifetimeMs;
  co_return co_await seal_own(d, r.conversation_id, *id, content.created_at_ms, content.expires_at_ms,
                              protocol::ApplicationContent{std::move(content)});
}

// Issues a new bootstrap binding and sends it to the peer. The result is the expiry of the
// binding, not the bytes or the expiry of the message, so the caller learns how long the new key
// package lasts.
asio::awaitable<Result<uint64_t>> handle_key_package_refresh(Device& d, const ConversationContentRequest& r) {
  const Context& ctx = *d.ctx;
  if (r.now_ms < 0) co_return base::unexpected(Failure::Invalid);
  auto c = co_await established_conversation(ctx, r.conversation_id);
  if (!c) co_return base::unexpected(c.error());
  uint64_t now = uint64_t(r.now_ms);
  // The conversation is looked up first, so no binding is issued for a request that names a
  // conversation not yet established.
  auto binding = co_await mls_persistence::issue_bootstrap(ctx.owner, d.mls, *ctx.identity, now);
  if (!binding) co_return base::unexpected(Failure::Storage);
  auto id = base::uuid_v4();
  if (!id) co_return base::unexpected(Failure::Invalid);
  // The sum is capped at the largest value instead of wrapping to a small one, which would make
  // the message expire at once.
  uint64_t latest = now > UINT64_MAX - kSessionContentLifetimeMs ? UINT64_MAX : now + kSessionContentLifetimeMs;
  // Read before the binding is moved into the content below; it is needed again for the message's
  // expiry and for the result.
  uint64_t valid_until = binding->expires_at_ms;
  protocol::MlsKeyPackageRefresh content;
  content.refresh_id = *id;
  content.conversation_id = r.conversation_id;
  content.binding = std::move(*binding);
  content.created_at_ms = now;
  // The message never outlives the binding it carries. If the binding ends 5000 ms from now and
  // the content lifetime would allow 8000, the message expires after 5000.
  content.expires_at_ms = std::min(valid_until, latest);
  auto sealed = co_await seal_own(d, r.conversation_id, *id, content.created_at_ms, content.expires_at_ms,
                                  protocol::ApplicationContent{std::move(content)});
  if (!sealed) co_return base::unexpected(sealed.error());
  co_return valid_until;
}

// What the admission alone gave, for a content that is not applied.
SessionControlOutcome admitted_only(bool fresh) {
  // An envelope admitted before is a Duplicate. A fresh one is now recorded but its content had no
  // effect, hence NotDelivered.
  if (!fresh) return session_control::Duplicate{};
  return session_control::NotDelivered{};
}

asio::awaitable<Result<SessionControlOutcome>> receive_capability_state(const Context& ctx, const OpenedEnvelope& opened,
                                                                        OpenedContent& content,
                                                                        const protocol::CapabilityState& state,
                                                                        const ReceiveSessionControl& r) {
  const auto& e = opened.envelope;
  // The ids inside the content must repeat those of the envelope. On a mismatch the state is not
  // applied, but the envelope is still admitted along with the content's checkpoint, because the
  // message has already been opened and a repeat must be recognised.
  if (state.state_id != e.id || state.conversation_id != e.recipient.id) {
    auto fresh = co_await admit_envelope(ctx, e, &content, r.now_ms);
    if (!fresh) co_return base::unexpected(fresh.error());
    co_return admitted_only(*fresh);
  }
  // The state, the admission and the checkpoint go to the store in one request, so this path makes
  // no separate call to admit_envelope.
  storage::InboundCapabilityState in{state, admission_of(e), content.checkpoint.copy(), int64_t(content.epoch),
                                     ctx.self, r.sender};
  // The request holds its own copy by now, so this one is erased before the coroutine suspends on
  // the store.
  content.checkpoint.wipe();
  auto applied = co_await ask<storage::CapabilityOutcome>(
      ctx, [&](auto reply) { return rq::CapabilityGroup{rq::ApplyInboundState{std::move(in), r.now_ms, std::move(reply)}}; });
  if (!applied) co_return base::unexpected(applied.error());
  // Outcome 0 means the state was applied, and it is returned to the caller. Outcome 2 is a repeat
  // and becomes Duplicate; any other value becomes NotDelivered.
  if (*applied == 0) co_return SessionControlOutcome{session_control::CapabilityStateApplied{state}};
  co_return admitted_only(*applied != 2);
}

asio::awaitable<Result<SessionControlOutcome>> receive_key_package_refresh(const Context& ctx,
                                                                           const OpenedEnvelope& opened,
                                                                           OpenedContent& content,
                                                                           const protocol::MlsKeyPackageRefresh& refresh,
                                                                           const ReceiveSessionControl& r) {
  const auto& e = opened.envelope;
  bool matches = refresh.refresh_id == e.id && refresh.conversation_id == e.recipient.id;
  // The binding is verified at the receiver's time, and only if the ids match. A refresh that
  // fails either test leaves the stored binding as it was, yet its envelope is admitted, as for a
  // capability state.
  if (!matches || !mls_bootstrap::verify_binding(refresh.binding, uint64_t(r.now_ms))) {
    auto fresh = co_await admit_envelope(ctx, e, &content, r.now_ms);
    if (!fresh) co_return base::unexpected(fresh.error());
    co_return admitted_only(*fresh);
  }
  storage::InboundKeyPackageRefresh in{refresh.binding, admission_of(e), content.checkpoint.copy(),
                                       refresh.conversation_id, int64_t(content.epoch), r.sender};
  content.checkpoint.wipe();
  auto applied = co_await ask<storage::RefreshOutcome>(
      ctx, [&](auto reply) { return rq::Trust{rq::ApplyKeyPackageRefresh{std::move(in), r.now_ms, std::move(reply)}}; });
  if (!applied) co_return base::unexpected(applied.error());
  // Replaced alone reports success. Of the other outcomes, Duplicate keeps its name and the rest
  // become NotDelivered.
  if (*applied == storage::RefreshOutcome::Replaced)
    co_return SessionControlOutcome{session_control::KeyPackageRefreshApplied{}};
  co_return admitted_only(*applied != storage::RefreshOutcome::Duplicate);
}

// Takes an envelope from raw bytes to an outcome: decode, look for a stored update, verify, check
// for a repeat, open, then branch on the content. The cheap and repeatable steps come first
// because opening a message cannot be done twice.
asio::awaitable<Result<SessionControlOutcome>> handle_receive(Device& d, const ReceiveSessionControl& r) {
  const Context& ctx = *d.ctx;
  if (r.now_ms < 0) co_return base::unexpected(Failure::Invalid);
  auto decoded = wire::decode_envelope(r.envelope, uint64_t(r.now_ms), wire::kMaxEnvelopeBytes);
  if (!decoded) co_return base::unexpected(Failure::Invalid);
  // An update stored under this id goes to the capability-update path, which recognises the
  // envelope that brought it without opening it again.
  auto stored = co_await stored_update(ctx, decoded->id);
  if (!stored) co_return base::unexpected(stored.error());
  if (*stored) {
    ReceiveCapabilityUpdate again{r.envelope, r.now_ms, r.sender};
    auto received = co_await receive_capability(d, again);
    if (!received) co_return base::unexpected(received.error());
    co_return SessionControlOutcome{session_control::CapabilityUpdateReceived{std::move(*received)}};
  }
  // Both routes are let through to the opening, but an interactive_reliable envelope can end only
  // as a duplicate, as NotDelivered when stale or suppressed, or as an error; the stricter test
  // after the opening refuses the rest.
  auto route = decoded->route_class;
  if (route != wire::RouteClass::interactive_reliable && route != wire::RouteClass::async_small)
    co_return base::unexpected(Failure::Invalid);
  auto opened = co_await verify_conversation(ctx, r.envelope, r.now_ms, r.sender, route,
                                             wire::ContentType::session_control);
  if (!opened) co_return base::unexpected(opened.error());
  const auto& e = opened->envelope;
  // Asked after verification, so an envelope that fails it gets an error and not Duplicate, and
  // before the opening, which a repeat would not survive.
  auto received = co_await was_received(ctx, e.id);
  if (!received) co_return base::unexpected(received.error());
  if (*received) co_return SessionControlOutcome{session_control::Duplicate{}};
  auto content = open_update(d.mls, *opened);
  if (!content) co_return base::unexpected(content.error());
  // Stale content, or a kind the caller's drop mask suppresses, is admitted without being acted
  // on, so that the same envelope is known when it comes again.
  if (content->stale || arm_suppressed(r.drop_mask, *content->content)) {
    bool stale = content->stale;
    auto fresh = co_await admit_envelope(ctx, e, &*content, r.now_ms);
    if (!fresh) co_return base::unexpected(fresh.error());
    // A stale content reports NotDelivered whether or not it is fresh; a suppressed one that was
    // admitted earlier reports Duplicate.
    if (!stale && !*fresh) co_return SessionControlOutcome{session_control::Duplicate{}};
    co_return SessionControlOutcome{session_control::NotDelivered{}};
  }
  // Every content handled here travels async_small; contents of other kinds are refused.
  if (route != wire::RouteClass::async_small) co_return base::unexpected(Failure::Invalid);
  // The pointer refers into the opened content, which therefore has to stay in place until the
  // awaited call ends.
  if (const auto* state = std::get_if<protocol::CapabilityState>(&*content->content))
    co_return co_await receive_capability_state(ctx, *opened, *content, *state, r);
  if (const auto* refresh = std::get_if<protocol::MlsKeyPackageRefresh>(&*content->content))
    co_return co_await receive_key_package_refresh(ctx, *opened, *content, *refresh, r);
  // A capability update seen for the first time is checked and applied here: its message cannot
  // be opened a second time by the capability-update path.
  if (std::holds_alternative<protocol::CapabilityUpdate>(*content->content)) {
    auto applied = co_await apply_opened_update(ctx, *opened, *content, r.sender, r.now_ms);
    if (!applied) co_return base::unexpected(applied.error());
    co_return SessionControlOutcome{session_control::CapabilityUpdateReceived{std::move(*applied)}};
  }
  auto step = step_of(*content->content);
  if (route != wire::RouteClass::async_small || !step) co_return base::unexpected(Failure::Invalid);
  auto h = std::visit([](const auto& s) { return header_of(s); }, *step);
  // A step is still accepted for kStepGraceMs after its expiry, up to and including the last
  // millisecond. The sum is capped, since a wrapped value would make a step with a very late
  // expiry look long past.
  uint64_t latest = h.expires_at_ms > UINT64_MAX - kStepGraceMs ? UINT64_MAX : h.expires_at_ms + kStepGraceMs;
  // The step's own sender, id and conversation must equal those of the verified envelope, so a
  // step cannot speak for another device or be carried over into another conversation.
  if (*h.sender != r.sender || *h.message_id != e.id || *h.conversation_id != e.recipient.id ||
      latest < uint64_t(r.now_ms))
    co_return base::unexpected(Failure::Invalid);
  // Admission comes after these checks and decides between Step and Duplicate, so a given envelope
  // hands out its step at most once.
  auto fresh = co_await admit_envelope(ctx, e, &*content, r.now_ms);
  if (!fresh) co_return base::unexpected(fresh.error());
  if (!*fresh) co_return SessionControlOutcome{session_control::Duplicate{}};
  // The header points into this step, so the move has to follow its last use.
  co_return SessionControlOutcome{session_control::Step{std::move(*step)}};
}

}  // namespace

// Public so that callers can test a step without sending it; handle_send applies the same test.
bool step_passes_family_check(const SessionStep& step) {
  return std::visit([](const auto& s) { return family_check(s); }, step);
}

// This and the functions below pass a handler to the worker through call, and the handler then
// works on the worker's Device.
asio::awaitable<Result<base::Bytes>> send_session_step(const Handle& h, const SessionStep& step) {
  co_return co_await call<base::Bytes>(h, mls_worker::Kind::SessionControl, step, handle_send);
}
asio::awaitable<Result<SessionControlOutcome>> receive_session_control(const Handle& h,
                                                                       const ReceiveSessionControl& r) {
  // Receiving is submitted under the Content kind, whereas the three sending calls use
  // SessionControl.
  co_return co_await call<SessionControlOutcome>(h, mls_worker::Kind::Content, r, handle_receive);
}
asio::awaitable<Result<base::Bytes>> send_capability_state(const Handle& h, const ConversationContentRequest& r) {
  co_return co_await call<base::Bytes>(h, mls_worker::Kind::SessionControl, r, handle_capability_state);
}
asio::awaitable<Result<uint64_t>> key_package_refresh(const Handle& h, const ConversationContentRequest& r) {
  co_return co_await call<uint64_t>(h, mls_worker::Kind::SessionControl, r, handle_key_package_refresh);
}

}  // namespace korvane::mls_service
