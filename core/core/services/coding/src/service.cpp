#include <korvane/coding_service/service.hpp>

#include <korvane/coding-tools/text.hpp>
#include <korvane/protocol/statements.hpp>

#include <crypto/crypto.hpp>

#include <algorithm>

namespace korvane::coding {

namespace {

// The position of an arm in the coding step.
template <class T, size_t I = 0>
constexpr size_t variant_index() {
  if constexpr (std::is_same_v<std::variant_alternative_t<I, protocol::CodingStep>, T>)
    return I;
  else
    return variant_index<T, I + 1>();
}

// The first `limit` characters of the text, never cut inside one.
std::string cut_chars(std::string_view text, size_t limit) {
  size_t chars = 0, end = 0;
  for_each_char(text, [&](char32_t, size_t pos, size_t n) {
    if (chars < limit) {
      ++chars;
      end = pos + n;
    }
  });
  return std::string(text.substr(0, end));
}

const CodingKey* find_viewer_key(const std::vector<CodingKey>& keys, const DeviceId& peer) {
  return unlock::find_key(keys, peer, KeyRole::verifier);
}

}  // namespace

protocol::Digest32 stream_key_digest(const protocol::Digest32& stream_key) {
  return crypto::sha256(base::ByteView(stream_key.data(), stream_key.size()));
}

protocol::CodingSessionEntry session_entry(const hosts::CodingHostSession& session) {
  const auto& m = session.meta;
  protocol::CodingSessionEntry e;
  e.session_id = cut_chars(m.session, 64);
  e.tool = cut_chars(m.tool, 32);
  e.tool_name = cut_chars(m.tool_name, 64);
  e.tool_version = cut_chars(m.tool_version.value_or(""), 32);
  e.folder = cut_chars(m.folder, 128);
  e.started_at_ms = m.started_at_ms;
  switch (session.activity.kind) {
    case hosts::CodingActivityKind::working: e.state = protocol::CodingSessionState::working; break;
    case hosts::CodingActivityKind::needs_you:
      e.state = protocol::CodingSessionState::needs_you;
      e.attention = cut_chars(session.activity.text, kAttentionChars);
      break;
    case hosts::CodingActivityKind::idle: e.state = protocol::CodingSessionState::idle; break;
  }
  e.alerts_full = m.alerts == Alerts::full;
  e.cols = m.cols;
  e.rows = m.rows;
  return e;
}

// ---- Shared operations ----

asio::awaitable<SendResult> CodingService::send_step(DeviceId peer, protocol::CodingStep step,
                                                     protocol::Id16 operation_id) {
  if (!ports_.self()) co_return base::unexpected(SendFailure::not_initialized);
  co_return co_await ports_.send(peer, operation_id, std::move(step));
}

asio::awaitable<void> CodingService::send_fresh(DeviceId peer, protocol::CodingStep step) {
  auto id = ports_.fresh_id();
  if (!id) co_return;
  (void)co_await send_step(peer, std::move(step), *id);
}

asio::awaitable<bool> CodingService::load() {
  auto rows = co_await ports_.list_keys();
  std::optional<std::vector<CodingKey>> keys;
  if (rows) {
    if (auto parsed = unlock::load_keys(*rows)) keys = std::move(*parsed);
  }
  loaded_ = keys.has_value();
  if (keys) keys_ = std::move(*keys);
  // The viewing role's baseline: a peer's first list after the start differs from it and is
  // published.
  publish_sessions(false);
  co_return loaded_;
}

asio::awaitable<bool> CodingService::keys_ready() {
  if (loaded_) co_return true;
  co_return co_await load();
}

asio::awaitable<bool> CodingService::store_key(const CodingKey& key) {
  if (!co_await ports_.put_key(unlock::to_stored(key))) co_return false;
  std::erase_if(keys_, [&](const CodingKey& k) { return k.device_id == key.device_id; });
  keys_.push_back(key);
  co_return true;
}

asio::awaitable<void> CodingService::forget_enrolment(DeviceId peer, bool notify) {
  const bool held = std::any_of(keys_.begin(), keys_.end(), [&](const CodingKey& k) { return k.device_id == peer; });
  std::erase_if(keys_, [&](const CodingKey& k) { return k.device_id == peer; });
  (void)co_await ports_.delete_key(peer);
  if (held) ports_.enrolled(peer, false);
  if (notify) {
    protocol::CodingStep forget = protocol::CodingEmpty{};
    co_await send_fresh(peer, std::move(forget));
  }
}

asio::awaitable<std::vector<DeviceId>> CodingService::list_viewers() {
  std::vector<DeviceId> out;
  for (const auto& peer : co_await ports_.conversation_peers())
    if (co_await ports_.peer_allowed(peer, Direction::to_peer)) out.push_back(peer);
  co_return out;
}

// ---- Inbound messages ----

asio::awaitable<void> CodingService::handle_message(DeviceId sender, protocol::Coding message) {
  const protocol::Id16 op = message.operation_id;
  // The list, attention, attached, challenge and result arms are the viewing role's.
  switch (message.step.index()) {
    case variant_index<protocol::CodingList>():
      if (co_await ports_.peer_allowed(sender, Direction::from_peer))
        on_session_list(sender, std::get<protocol::CodingList>(std::move(message.step)).sessions);
      break;
    case variant_index<protocol::CodingAttention>():
      if (co_await ports_.peer_allowed(sender, Direction::from_peer))
        on_attention(sender, std::get<protocol::CodingAttention>(message.step));
      break;
    case variant_index<protocol::CodingAttached>():
      on_attached(sender, op, std::get<protocol::CodingAttached>(message.step));
      break;
    case variant_index<protocol::CodingLeaseChallenge>():
      on_lease_challenge(sender, op, std::get<protocol::CodingLeaseChallenge>(message.step));
      break;
    case variant_index<protocol::CodingLeaseResult>():
      on_lease_result(sender, op, std::get<protocol::CodingLeaseResult>(message.step));
      break;
    case variant_index<protocol::CodingAttach>():
      co_await on_attach(sender, op, std::get<protocol::CodingAttach>(std::move(message.step)));
      break;
    case variant_index<protocol::CodingDetach>(): on_detach(sender, std::get<protocol::CodingDetach>(message.step)); break;
    case variant_index<protocol::CodingLeaseRequest>():
      co_await on_lease_request(sender, op, std::get<protocol::CodingLeaseRequest>(std::move(message.step)));
      break;
    case variant_index<protocol::CodingLeaseProof>():
      co_await on_lease_proof(sender, op, std::get<protocol::CodingLeaseProof>(std::move(message.step)));
      break;
    case variant_index<protocol::CodingEnrol>():
      co_await on_enrol(sender, op, std::get<protocol::CodingEnrol>(std::move(message.step)));
      break;
    case variant_index<protocol::CodingEnrolled>():
      co_await on_enrolled(sender, std::get<protocol::CodingEnrolled>(message.step));
      break;
    case variant_index<protocol::CodingEmpty>(): co_await forget_enrolment(sender, false); break;
    default: break;
  }
}

// ---- Hosting role: attachments ----

asio::awaitable<void> CodingService::on_attach(DeviceId sender, protocol::Id16 op, protocol::CodingAttach attach) {
  auto refuse = [&](CodingOutcome outcome) -> asio::awaitable<void> {
    protocol::CodingStep refusal = protocol::CodingAttached{attach.session_id, {}, outcome};
    (void)co_await send_step(sender, std::move(refusal), op);
  };
  if (!co_await ports_.peer_allowed(sender, Direction::to_peer)) co_return co_await refuse(CodingOutcome::not_granted);
  const bool listed = ports_.host() && std::any_of(host_sessions_.begin(), host_sessions_.end(), [&](const auto& s) {
                        return s.meta.session == attach.session_id;
                      });
  if (!listed) co_return co_await refuse(CodingOutcome::gone);
  if (!co_await ports_.on_local_network(sender) && !ports_.relay_allowed())
    co_return co_await refuse(CodingOutcome::needs_direct_path);
  auto key = ports_.random32();
  if (!key) co_return;
  CodingAttachment a;
  a.viewer = sender;
  a.generation = ++generation_counter_;
  a.stream_key = *key;
  a.accepted_at = ports_.now();
  attachments_.insert_or_assign(attach.session_id, std::move(a));
  challenges_.erase(sender);
  protocol::CodingStep accepted = protocol::CodingAttached{attach.session_id, *key, CodingOutcome::ok};
  (void)co_await send_step(sender, std::move(accepted), op);
}

void CodingService::on_detach(DeviceId sender, const protocol::CodingDetach& detach) {
  auto it = attachments_.find(detach.session_id);
  if (it != attachments_.end() && it->second.viewer == sender) attachments_.erase(it);
}

const CodingAttachment* CodingService::find_attachment(const std::string& session_id, const DeviceId& viewer) const {
  auto it = attachments_.find(session_id);
  if (it == attachments_.end() || it->second.viewer != viewer) return nullptr;
  return &it->second;
}

void CodingService::drop_peer_hosting(const DeviceId& peer) {
  std::erase_if(attachments_, [&](const auto& entry) { return entry.second.viewer == peer; });
  challenges_.erase(peer);
}

void CodingService::reset() {
  attachments_.clear();
  challenges_.clear();
  views_.clear();
}

void CodingService::refresh() {
  changed_at_ = ports_.now();
  last_offered_.reset();
}

asio::awaitable<void> CodingService::capability_changed(DeviceId peer) {
  drop_peer_hosting(peer);
  forget_peer_views(peer);
  co_await forget_enrolment(peer, true);
}

// ---- Hosting role: the host's events ----

void CodingService::take_sessions(std::vector<hosts::CodingHostSession> sessions) {
  host_sessions_ = std::move(sessions);
  std::erase_if(attachments_, [&](const auto& entry) {
    return std::none_of(host_sessions_.begin(), host_sessions_.end(),
                        [&](const auto& s) { return s.meta.session == entry.first; });
  });
  changed_at_ = ports_.now();
}

void CodingService::forward(const std::string& session_id, WireMessage message) {
  auto it = attachments_.find(session_id);
  if (it == attachments_.end() || !it->second.queue) return;
  CodingAttachment& a = it->second;
  if (const auto* snapshot = std::get_if<coding::Snapshot>(&message)) {
    // Output goes on from the snapshot's offset, whatever was asked before.
    const uint64_t at = snapshot->offset;
    a.resend_from.reset();
    a.resend_asked = false;
    a.next_output.reset();
    if (a.queue->try_send(std::move(message))) a.next_output = at;
    return;
  }
  (void)a.queue->try_send(std::move(message));
}

namespace {

// Whether a resend would find room in the stream's queue. Asked for while the queue is still
// full, the resent chunks would arrive to a full queue and be lost again, and the session would
// be asked once more for the same bytes.
bool resend_fits(const CodingAttachment& a) {
  return a.queue && a.queue->queued() <= coding_stream::kOutgoingQueue / 2;
}

}  // namespace

bool CodingService::ask_put_off_resends() {
  bool waiting = false;
  for (auto& [session_id, a] : attachments_) {
    if (!a.resend_from || a.resend_asked) continue;
    (void)ask_resend(session_id, a, *a.resend_from, a.last_held_back);
    waiting = waiting || (a.resend_from && !a.resend_asked);
  }
  return waiting;
}

bool CodingService::ask_resend(const std::string& session_id, CodingAttachment& a, uint64_t from, uint64_t held_back) {
  a.resend_from = from;
  a.last_held_back = held_back;
  if (!resend_fits(a)) {
    // Asked for by a later chunk or the tick, once the stream has taken half the queue.
    a.resend_asked = false;
    return true;
  }
  auto host = ports_.host();
  if (a.resends >= kMaxOutputResends || !host || !host->resume_output(session_id, from)) {
    a.resend_from.reset();
    a.resend_asked = false;
    return false;
  }
  ++a.resends;
  a.resend_asked = true;
  return true;
}

void CodingService::forward_output(const std::string& session_id, uint64_t offset, std::string bytes) {
  auto it = attachments_.find(session_id);
  if (it == attachments_.end() || !it->second.queue) return;
  CodingAttachment& a = it->second;
  const uint64_t end = offset + bytes.size();
  if (a.resend_from) {
    const uint64_t from = *a.resend_from;
    if (offset == from || (offset < from && from < end)) {
      a.resend_from.reset();
      a.resend_asked = false;
    } else if (!a.resend_asked) {
      // Not asked yet: the queue had no room. Held back like the chunks on their way.
      if (ask_resend(session_id, a, from, std::max(a.last_held_back, offset))) return;
    } else if (offset > a.last_held_back) {
      // Still the chunks that were on their way before the host was asked again.
      a.last_held_back = offset;
      return;
    } else if (ask_resend(session_id, a, from, offset)) {
      // The resend lost its own first chunk on the way here.
      return;
    }
  } else if (a.next_output && offset > *a.next_output) {
    // Output between the last chunk queued and this one never reached this side.
    if (ask_resend(session_id, a, *a.next_output, offset)) return;
  }
  if (a.queue->try_send(coding::Output{offset, std::move(bytes)})) {
    a.next_output = end;
    a.resends = 0;
    return;
  }
  // The queue is full: the chunk is dropped and asked for again. When asking is over (or the
  // host cannot take the request), the gap reaches the viewer, which asks for itself.
  (void)ask_resend(session_id, a, offset, offset);
}

asio::awaitable<void> CodingService::on_host_event(hosts::CodingHostEvent host_event) {
  namespace he = hosts::coding_host_event;
  if (auto* s = std::get_if<he::Sessions>(&host_event)) {
    take_sessions(std::move(s->sessions));
  } else if (auto* a = std::get_if<he::Attention>(&host_event)) {
    protocol::CodingAttention attention{a->session, {}, false};
    if (auto* n = std::get_if<event::NeedsYou>(&a->event)) {
      attention.text = cut_chars(n->text, kAttentionChars);
      attention.urgent = true;
    } else if (auto* d = std::get_if<event::Done>(&a->event)) {
      attention.text = cut_chars(d->text, kAttentionChars);
    } else {
      co_return;
    }
    const std::vector<DeviceId> viewers = co_await list_viewers();
    for (const auto& peer : viewers) {
      protocol::CodingStep step = attention;
      co_await send_fresh(peer, std::move(step));
    }
  } else if (auto* o = std::get_if<he::Output>(&host_event)) {
    forward_output(o->session, o->offset, std::move(o->bytes));
  } else if (auto* sc = std::get_if<he::Screen>(&host_event)) {
    forward(sc->session, coding::Snapshot{sc->offset, std::move(sc->bytes)});
  } else if (auto* ack = std::get_if<he::Ack>(&host_event)) {
    forward(ack->session, ack->ack);
  } else if (auto* h = std::get_if<he::Held>(&host_event)) {
    forward(h->session, coding::Event{event::Held{std::move(h->seqs)}});
  } else if (auto* e = std::get_if<he::Ended>(&host_event)) {
    forward(e->session, coding::Exit{e->value});
    attachments_.erase(e->session);
  }
}

// ---- Hosting role: the terminal streams ----

void CodingService::on_stream_event(coding_stream::CodingStreamEvent event) {
  if (event.role == coding_stream::kHostingRole)
    laptop_stream_event(std::move(event));
  else
    phone_stream_event(std::move(event));
}

void CodingService::laptop_stream_event(coding_stream::CodingStreamEvent event) {
  if (auto* incoming = std::get_if<coding_stream::StreamIncoming>(&event.kind)) {
    std::vector<coding_stream::Candidate> candidates;
    for (const auto& [session_id, a] : attachments_) {
      if (a.viewer != event.peer || a.queue) continue;
      candidates.push_back({session_id, a.generation,
                            base::SecretBytes(base::ByteView(a.stream_key.data(), a.stream_key.size()))});
    }
    if (candidates.empty() || !listening_) return;
    ports_.serve_stream(std::move(candidates), std::move(incoming->stream), event.peer);
    return;
  }
  auto it = attachments_.find(event.session_id);
  if (it == attachments_.end() || it->second.viewer != event.peer || it->second.generation != event.generation) return;
  CodingAttachment& a = it->second;
  if (auto* attached = std::get_if<coding_stream::StreamAttached>(&event.kind)) {
    a.queue = std::move(attached->queue);
  } else if (auto* message = std::get_if<coding_stream::StreamMessage>(&event.kind)) {
    if (auto* input = std::get_if<Input>(&message->message)) {
      const bool leased = a.lease && a.lease->until_ms > ports_.wall_ms();
      auto host = ports_.host();
      if (leased && host && host->send_input(event.session_id, *input)) return;
      if (a.queue) (void)a.queue->try_send(Ack{input->lease, input->seq, AckOutcome::refused});
    } else if (auto* resume = std::get_if<Resume>(&message->message)) {
      // The viewer's own request decides where output goes on from.
      a.resend_from.reset();
      a.resend_asked = false;
      a.next_output.reset();
      if (auto host = ports_.host()) (void)host->resume_output(event.session_id, resume->offset);
    }
  } else if (std::holds_alternative<coding_stream::StreamEnded>(event.kind)) {
    attachments_.erase(it);
  }
}

// ---- Enrolment ----

asio::awaitable<std::optional<ServiceError>> CodingService::enrol_with(DeviceId self, DeviceId peer,
                                                                      base::Bytes public_key, base::Bytes proof) {
  const base::Bytes statement = coding_wire::signing_payload(peer, self, public_key);
  if (!co_await ports_.peer_allowed(peer, Direction::from_peer)) co_return ServiceError::permission_denied;
  if (!unlock::verify_signature(public_key, statement, proof)) co_return ServiceError::permission_denied;
  CodingKey key{peer, KeyRole::signer, public_key, ports_.wall_ms(), 0, 0};
  if (!co_await store_key(key)) co_return ServiceError::internal;
  auto id = ports_.fresh_id();
  if (!id) co_return ServiceError::timeout;
  protocol::CodingStep step = protocol::CodingEnrol{std::move(public_key), std::move(proof)};
  auto sent = co_await send_step(peer, std::move(step), *id);
  if (!sent) co_return ServiceError::timeout;
  co_return std::nullopt;
}

asio::awaitable<void> CodingService::enrol_coding(DeviceId peer, base::Bytes public_key, base::Bytes proof) {
  // Without a loaded identity the command is dropped.
  auto self = ports_.self();
  if (!self) co_return;
  const std::optional<ServiceError> failed = co_await enrol_with(*self, peer, std::move(public_key), std::move(proof));
  if (failed) ports_.error(*failed);
}

asio::awaitable<void> CodingService::forget_coding(DeviceId peer) { co_await forget_enrolment(peer, true); }

asio::awaitable<CodingOutcome> CodingService::enrol_outcome(DeviceId sender, const protocol::CodingEnrol& enrol) {
  auto self = ports_.self();
  if (!self) co_return CodingOutcome::unavailable;
  if (!co_await ports_.peer_allowed(sender, Direction::to_peer)) co_return CodingOutcome::not_granted;
  // A table that cannot be read answers unavailable rather than letting a second key in.
  if (!co_await keys_ready()) co_return CodingOutcome::unavailable;
  const base::Bytes statement = coding_wire::signing_payload(*self, sender, enrol.public_key);
  const CodingKey* held = find_viewer_key(keys_, sender);
  if (held && held->public_key != enrol.public_key) co_return CodingOutcome::bad_signature;
  if (!unlock::verify_signature(enrol.public_key, statement, enrol.proof)) co_return CodingOutcome::bad_signature;
  CodingKey key{sender, KeyRole::verifier, enrol.public_key, ports_.wall_ms(), 0, 0};
  const bool stored = co_await store_key(key);
  co_return stored ? CodingOutcome::ok : CodingOutcome::unavailable;
}

asio::awaitable<void> CodingService::on_enrol(DeviceId sender, protocol::Id16 op, protocol::CodingEnrol enrol) {
  const CodingOutcome outcome = co_await enrol_outcome(sender, enrol);
  protocol::CodingStep answer = protocol::CodingEnrolled{outcome};
  (void)co_await send_step(sender, std::move(answer), op);
}

asio::awaitable<void> CodingService::on_enrolled(DeviceId sender, protocol::CodingEnrolled enrolled) {
  const bool ready = co_await keys_ready();
  const bool held = ready && unlock::find_key(keys_, sender, KeyRole::signer) != nullptr;
  if (held && enrolled.outcome == CodingOutcome::ok) ports_.enrolled(sender, true);
  if (held && enrolled.outcome != CodingOutcome::ok) co_await forget_enrolment(sender, false);
}

// ---- Control leases ----

asio::awaitable<void> CodingService::lease_result(DeviceId sender, protocol::Id16 op, std::string session_id,
                                                  CodingOutcome outcome, protocol::Id16 lease_id, uint64_t until_ms) {
  protocol::CodingStep result = protocol::CodingLeaseResult{std::move(session_id), lease_id, until_ms, outcome};
  (void)co_await send_step(sender, std::move(result), op);
}

asio::awaitable<void> CodingService::on_lease_request(DeviceId sender, protocol::Id16 op,
                                                      protocol::CodingLeaseRequest request) {
  if (!co_await ports_.peer_allowed(sender, Direction::to_peer))
    co_return co_await lease_result(sender, op, request.session_id, CodingOutcome::not_granted);
  const CodingAttachment* a = find_attachment(request.session_id, sender);
  if (!a || !a->queue) co_return co_await lease_result(sender, op, request.session_id, CodingOutcome::gone);
  if (!co_await keys_ready()) co_return co_await lease_result(sender, op, request.session_id, CodingOutcome::unavailable);
  const CodingKey* key = find_viewer_key(keys_, sender);
  if (!key) co_return co_await lease_result(sender, op, request.session_id, CodingOutcome::not_enrolled);
  const uint64_t now_ms = ports_.wall_ms();
  if (now_ms < key->paused_until_ms)
    co_return co_await lease_result(sender, op, request.session_id, CodingOutcome::paused);
  auto nonce = ports_.random32();
  if (!nonce) co_return;
  // The attachment may have gone while the store was asked; look it up again.
  a = find_attachment(request.session_id, sender);
  if (!a) co_return co_await lease_result(sender, op, request.session_id, CodingOutcome::gone);
  const uint64_t until_ms = unlock::saturating_add_ms(now_ms, kLeaseMs);
  challenges_.insert_or_assign(
      sender, CodingChallenge{request.session_id, *nonce, until_ms, ports_.now() + kChallengeLifetime, a->generation});
  protocol::CodingStep challenge = protocol::CodingLeaseChallenge{request.session_id, *nonce, until_ms};
  (void)co_await send_step(sender, std::move(challenge), op);
}

asio::awaitable<void> CodingService::on_lease_proof(DeviceId sender, protocol::Id16 op, protocol::CodingLeaseProof proof) {
  std::optional<CodingChallenge> challenge;
  if (auto it = challenges_.find(sender); it != challenges_.end()) {
    challenge = std::move(it->second);
    challenges_.erase(it);
  }
  auto self = ports_.self();
  const CodingAttachment* a = find_attachment(proof.session_id, sender);
  const bool live = challenge && challenge->nonce == proof.nonce && challenge->session_id == proof.session_id &&
                    ports_.now() < challenge->deadline && a && a->generation == challenge->generation && self;
  if (!live) co_return co_await lease_result(sender, op, proof.session_id, CodingOutcome::bad_signature);
  if (!co_await keys_ready()) co_return co_await lease_result(sender, op, proof.session_id, CodingOutcome::unavailable);
  const CodingKey* held = find_viewer_key(keys_, sender);
  if (!held) co_return co_await lease_result(sender, op, proof.session_id, CodingOutcome::not_enrolled);
  const uint64_t now_ms = ports_.wall_ms();
  if (now_ms < held->paused_until_ms)
    co_return co_await lease_result(sender, op, proof.session_id, CodingOutcome::paused);
  const base::Bytes statement =
      coding_wire::lease_signing_payload(*self, sender, base::as_bytes(proof.session_id), stream_key_digest(a->stream_key),
                                         proof.nonce, challenge->until_ms);
  CodingKey key = *held;
  if (!unlock::verify_signature(key.public_key, statement, proof.signature)) {
    if (key.failures < 255) ++key.failures;
    if (key.failures >= kFailuresToPause) {
      key.failures = 0;
      key.paused_until_ms = unlock::saturating_add_ms(now_ms, kPauseMs);
    }
    (void)co_await store_key(key);
    co_return co_await lease_result(sender, op, proof.session_id, CodingOutcome::bad_signature);
  }
  if (key.failures != 0) {
    key.failures = 0;
    (void)co_await store_key(key);
  }
  auto lease_id = ports_.random16();
  // A grant without a lease id is no grant: the viewer is told to ask again later.
  if (!lease_id) co_return co_await lease_result(sender, op, proof.session_id, CodingOutcome::unavailable);
  auto it = attachments_.find(proof.session_id);
  if (it == attachments_.end() || it->second.viewer != sender || it->second.generation != challenge->generation)
    co_return co_await lease_result(sender, op, proof.session_id, CodingOutcome::gone);
  it->second.lease = ControlLease{*lease_id, challenge->until_ms};
  ports_.control_taken(sender, proof.session_id);
  co_await lease_result(sender, op, proof.session_id, CodingOutcome::ok, *lease_id, challenge->until_ms);
}

// ---- The tick ----

asio::awaitable<void> CodingService::subscribe() {
  if (subscribed_) {
    // A host installed before the transport ran leaves the listener to a later tick: without it
    // no viewer's stream could ever be accepted.
    if (!listening_) listening_ = ports_.listen_streams();
    co_return;
  }
  auto host = ports_.host();
  if (!host) co_return;
  auto events = host->attach();
  if (!events) co_return;
  subscribed_ = true;
  ports_.host_subscribed(std::move(*events));
  if (!listening_) listening_ = ports_.listen_streams();
  take_sessions(host->list_sessions());
}

asio::awaitable<void> CodingService::offer() {
  std::vector<protocol::CodingSessionEntry> candidate;
  for (size_t i = 0; i < host_sessions_.size() && i < kOfferedSessions; ++i)
    candidate.push_back(session_entry(host_sessions_[i]));
  const auto now = ports_.now();
  const bool settled = changed_at_ && now - *changed_at_ >= kChangeSettle;
  bool full = false, newcomers = false;
  if (!last_offered_) {
    full = settled || !candidate.empty();
  } else if (settled && candidate != *last_offered_) {
    full = true;
  } else if (now - last_offered_at_ >= kFullReoffer) {
    full = true;
  } else {
    newcomers = !candidate.empty();
  }
  if (!full && !newcomers) co_return;
  const std::vector<DeviceId> viewers = co_await list_viewers();
  std::vector<DeviceId> targets;
  for (const auto& v : viewers)
    if (full || std::find(recipients_.begin(), recipients_.end(), v) == recipients_.end()) targets.push_back(v);
  if (full) {
    changed_at_.reset();
    last_offered_ = candidate;
    last_offered_at_ = now;
  }
  // An offer to newcomers without any changes nothing.
  if (full || !targets.empty()) recipients_ = viewers;
  for (const auto& peer : targets) {
    protocol::CodingStep list = protocol::CodingList{candidate};
    co_await send_fresh(peer, std::move(list));
  }
}

asio::awaitable<void> CodingService::tick() {
  co_await subscribe();
  const auto now = ports_.now();
  std::erase_if(challenges_, [&](const auto& entry) { return entry.second.deadline <= now; });
  std::erase_if(attachments_, [&](const auto& entry) {
    return !entry.second.queue && now - entry.second.accepted_at >= kAttachWithoutStream;
  });
  // A resend put off while the queue was full, with no later output to ask it.
  (void)ask_put_off_resends();
  co_await offer();
  co_await view_tick();
}

}  // namespace korvane::coding
