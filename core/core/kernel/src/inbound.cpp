// Admission, the worker hand-over by content type, and conversation-repair spacing.
#include <korvane/kernel/inbound.hpp>

#include <korvane/mls/conversation.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace korvane::kernel {

using core::CoreErrorCode;
using wire::ContentType;

std::optional<RateClass> rate_class(ContentType type) {
  switch (type) {
    case ContentType::continuity: return RateClass{0, 5, 1};
    case ContentType::file_manifest: return RateClass{1, 2000, 2000};
    case ContentType::mls_application: return RateClass{2, 100, 10};
    case ContentType::session_control: return RateClass{3, 100, 10};
    default: return std::nullopt;
  }
}

Admission admit_inbound(AdmissionMap& buckets, const DeviceId& peer, ContentType type, uint64_t now_ms) {
  auto cls = rate_class(type);
  if (!cls) return Admission::admitted;
  auto [it, fresh] = buckets.try_emplace({peer, cls->id});
  auto& b = it->second;
  if (fresh) b = AdmissionBucket{cls->capacity, cls->refill_per_second, cls->capacity, now_ms, false};
  double elapsed = now_ms >= b.last_ms ? static_cast<double>(now_ms - b.last_ms) : 0.0;
  double tokens = std::min(b.capacity, b.tokens + elapsed / 1000.0 * b.refill);
  b.tokens = std::isnan(tokens) ? b.capacity : tokens;
  b.last_ms = now_ms;
  if (b.tokens >= 1) {
    b.tokens -= 1;
    return Admission::admitted;
  }
  if (b.reported) return Admission::refused;
  b.reported = true;
  return Admission::refused_first;
}

uint16_t unavailable_bit(uint8_t route) {
  switch (route) {
    case 1: return 0x0001;
    case 3: return 0x0002;
    case 4: return 0x0004;
    case 5: return 0x0008;
    case 6: return 0x0010;
    case 7: return 0x0040;
    case 8: return 0x0080;
    case 9: return 0x2000;
    case 10: return 0x0100;
    case 11: return 0x0200;
    case 12: return 0x0400;
    case 13: return 0x0800;
    case 14: return 0x1000;
    default: return 0;
  }
}

ServiceDelivery service_delivery(ServiceAction action) {
  switch (action) {
    case ServiceAction::clipboard: return {3, 2};
    case ServiceAction::group_0: return {5, 3};
    case ServiceAction::group_1: return {5, 4};
    case ServiceAction::group_2: return {5, 5};
    case ServiceAction::group_3: return {5, 6};
    case ServiceAction::transfer: return {6, 7};
    case ServiceAction::speaker: return {7, 8};
    case ServiceAction::webcam: return {8, 9};
    case ServiceAction::microphone: return {9, 10};
    case ServiceAction::mirror: return {10, 11};
    case ServiceAction::unlock: return {12, 12};
    case ServiceAction::hotspot: return {11, 13};
    case ServiceAction::lock: return {13, 14};
    case ServiceAction::coding: return {14, 15};
  }
  return {0, 0};
}

CoreErrorCode worker_failure_code(WorkerKind kind) {
  switch (kind) {
    case 0: return CoreErrorCode::backpressure;
    case 1: return CoreErrorCode::timeout;
    case 2: return CoreErrorCode::invalid_input;
    case 4: return CoreErrorCode::storage;
    case 7: return CoreErrorCode::invalid_input;
    default: return CoreErrorCode::internal;
  }
}

std::pair<Id16, Id16> welcome_reply(const Id16& message_id, const Id16& replay_nonce) {
  Id16 id = message_id;
  id[0] ^= 0xA5;
  id[6] = static_cast<uint8_t>((id[6] & 0x0F) | 0x40);
  id[8] = static_cast<uint8_t>((id[8] & 0x3F) | 0x80);
  Id16 nonce = replay_nonce;
  nonce[0] ^= 0x5A;
  return {id, nonce};
}

namespace {

// A Welcome's reply lives a week; the time it expires must fit.
constexpr uint64_t week_ms = 604'800'000;

InboundAction failed(WorkerKind kind) { return action::Error{worker_failure_code(kind)}; }

// A failure kind 6 means the conversation with the peer is out of step.
InboundAction failed_or_repair(WorkerKind kind, const DeviceId& peer) {
  if (kind == 6) return action::RepairConversation{peer};
  return failed(kind);
}

InboundAction session_action(SessionControlResult r) {
  using K = SessionControlResult::Kind;
  switch (r.kind) {
    case K::peers_changed: return action::PeersChanged{};
    case K::nothing: return action::None{};
    case K::peers_changed_unless_flag:
      if (r.flag) return action::None{};
      return action::PeersChanged{};
    case K::service: return action::Service{r.service, std::move(r.data), 0};
  }
  return action::None{};
}

InboundAction continuity_action(ContinuityResult r) {
  using K = ContinuityResult::Kind;
  switch (r.kind) {
    case K::clipboard: return action::Service{ServiceAction::clipboard, std::move(r.data), 0};
    case K::device_profile: return std::move(r.profile);
    case K::group: {
      auto kind = static_cast<uint8_t>(std::min<uint8_t>(r.group_kind, 3));
      auto service = static_cast<ServiceAction>(static_cast<uint8_t>(ServiceAction::group_0) + kind);
      return action::Service{service, std::move(r.data), 0};
    }
    case K::transfer: return action::Service{ServiceAction::transfer, std::move(r.data), r.transfer_kind};
    case K::nothing: return action::None{};
  }
  return action::None{};
}

asio::awaitable<InboundAction> acknowledgement(const wire::EnvelopeV1& envelope, InboundWorker& worker,
                                               InboundStore& store, base::Bytes encoded, const DeviceId& peer,
                                               uint64_t now_ms) {
  if (envelope.recipient.kind != protocol::Recipient::Kind::conversation)
    co_return action::Error{CoreErrorCode::invalid_input};
  auto conversation = co_await store.get_direct_conversation(envelope.recipient.id);
  if (!conversation) co_return action::Error{storage_code(conversation.error())};
  if (!*conversation) co_return action::Error{CoreErrorCode::invalid_input};
  const auto& facts = **conversation;
  if (facts.peer != peer) co_return action::Error{CoreErrorCode::invalid_input};
  if (facts.initiated_here && envelope.replay.sequence == 0) {
    auto repeated = co_await worker.complete_setup(std::move(encoded), now_ms, peer);
    if (!repeated) co_return failed(repeated.error());
    if (*repeated) co_return action::None{};  // completed before: nothing more to do
    co_return action::ConversationReady{};
  }
  if (facts.established) {
    auto applied = co_await worker.apply_acknowledgement(std::move(encoded), now_ms, peer);
    if (!applied) co_return failed(applied.error());
    co_return action::DeliveryAcknowledged{*applied};
  }
  co_return action::Error{CoreErrorCode::invalid_input};
}

}  // namespace

asio::awaitable<InboundAction> inbound_envelope(const wire::EnvelopeV1& envelope, InboundWorker* worker,
                                                InboundStore* store, const DeviceId& peer, uint16_t unavailable,
                                                uint64_t now_ms) {
  if (!worker || !store) co_return action::Error{CoreErrorCode::not_initialized};
  auto encoded = wire::encode_envelope_parts(envelope, envelope.ciphertext);
  if (!encoded) co_return action::Error{CoreErrorCode::invalid_input};
  if (now_ms > std::numeric_limits<uint64_t>::max() - week_ms) co_return action::Error{CoreErrorCode::internal};
  const uint64_t expiry = now_ms + week_ms;
  auto bytes = std::move(*encoded);
  switch (envelope.content_type) {
    case ContentType::mls_application: {
      auto r = co_await worker->refuse_application(std::move(bytes), now_ms, peer);
      if (!r) co_return failed(r.error());
      co_return action::None{};
    }
    case ContentType::mls_handshake: {
      if (mls_conversation::is_welcome_message(envelope.ciphertext)) {
        auto [reply_id, reply_nonce] = welcome_reply(envelope.id, envelope.replay.nonce);
        auto joined = co_await worker->join_welcome(std::move(bytes), reply_id, reply_nonce, now_ms, expiry, peer);
        if (!joined) {
          if (joined.error() == 7) co_return action::None{};
          co_return failed(joined.error());
        }
        // A Welcome joined before (a replay, or the peer's resend) changes nothing: the work a
        // ready conversation calls for was done when it was first joined.
        if (*joined) co_return action::None{};
        (void)co_await store->mark_refresh_due(peer);
        co_return action::ConversationReady{};
      }
      auto r = co_await worker->key_refresh(std::move(bytes), now_ms, peer);
      if (!r) co_return failed_or_repair(r.error(), peer);
      co_return action::None{};
    }
    case ContentType::acknowledgement:
      co_return co_await acknowledgement(envelope, *worker, *store, std::move(bytes), peer, now_ms);
    case ContentType::session_control: {
      auto r = co_await worker->receive_session_control(std::move(bytes), now_ms, peer, unavailable);
      if (!r) co_return failed(r.error());
      co_return session_action(std::move(*r));
    }
    case ContentType::file_manifest:
    case ContentType::continuity: {
      bool manifest = envelope.content_type == ContentType::file_manifest;
      auto r = co_await worker->receive_continuity(std::move(bytes), now_ms, peer, unavailable, manifest);
      if (!r) co_return failed_or_repair(r.error(), peer);
      co_return continuity_action(std::move(*r));
    }
    case ContentType::document_update:
    case ContentType::pairing:
    case ContentType::revocation: break;
  }
  co_return action::Error{CoreErrorCode::invalid_input};
}

asio::awaitable<std::vector<WorkerResult<ContinuityResult>>> InboundWorker::receive_continuity_batch(
    std::vector<ContinuityInput> envelopes, uint64_t now_ms, DeviceId peer, uint16_t unavailable) {
  std::vector<WorkerResult<ContinuityResult>> out;
  out.reserve(envelopes.size());
  for (auto& e : envelopes) {
    auto r = co_await receive_continuity(std::move(e.envelope), now_ms, peer, unavailable, e.file_manifest);
    out.push_back(std::move(r));
  }
  co_return out;
}

bool joins_continuity_batch(const wire::EnvelopeV1& envelope) {
  return envelope.content_type == ContentType::continuity || envelope.content_type == ContentType::file_manifest;
}

asio::awaitable<std::vector<InboundAction>> inbound_continuity_batch(
    const std::vector<const wire::EnvelopeV1*>& envelopes, InboundWorker* worker, InboundStore* store,
    const DeviceId& peer, uint16_t unavailable, uint64_t now_ms) {
  std::vector<InboundAction> out(envelopes.size(), InboundAction{action::None{}});
  if (!worker || !store) {
    std::fill(out.begin(), out.end(), InboundAction{action::Error{CoreErrorCode::not_initialized}});
    co_return out;
  }
  if (now_ms > std::numeric_limits<uint64_t>::max() - week_ms) {
    std::fill(out.begin(), out.end(), InboundAction{action::Error{CoreErrorCode::internal}});
    co_return out;
  }
  // The envelopes the worker is given, and the place of each in the answer.
  std::vector<ContinuityInput> inputs;
  std::vector<size_t> places;
  for (size_t i = 0; i < envelopes.size(); ++i) {
    const auto& e = *envelopes[i];
    auto encoded = wire::encode_envelope_parts(e, e.ciphertext);
    if (!encoded || !joins_continuity_batch(e)) {
      out[i] = action::Error{CoreErrorCode::invalid_input};
      continue;
    }
    inputs.push_back(ContinuityInput{std::move(*encoded), e.content_type == ContentType::file_manifest});
    places.push_back(i);
  }
  if (inputs.empty()) co_return out;
  auto results = co_await worker->receive_continuity_batch(std::move(inputs), now_ms, peer, unavailable);
  for (size_t k = 0; k < places.size(); ++k) {
    if (k >= results.size()) {
      out[places[k]] = action::Error{CoreErrorCode::internal};
    } else if (!results[k]) {
      out[places[k]] = failed_or_repair(results[k].error(), peer);
    } else {
      out[places[k]] = continuity_action(std::move(*results[k]));
    }
  }
  co_return out;
}

namespace {
// now − then, or 0 when `then` lies in the future.
uint64_t since(uint64_t now_ms, uint64_t then_ms) { return now_ms >= then_ms ? now_ms - then_ms : 0; }
}  // namespace

uint64_t repair_backoff_ms(const RepairLedger& ledger, const DeviceId& peer, uint64_t now_ms) {
  auto it = ledger.find(peer);
  if (it == ledger.end() || since(now_ms, it->second.last_attempt_ms) > repair_memory_ms) return repair_base_ms;
  return repair_base_ms << std::min<uint32_t>(it->second.attempts, 7);
}

void note_repair_attempt(RepairLedger& ledger, const DeviceId& peer, uint64_t now_ms) {
  uint32_t attempts = 1;
  if (auto it = ledger.find(peer); it != ledger.end() && since(now_ms, it->second.last_attempt_ms) <= repair_memory_ms)
    attempts = it->second.attempts == std::numeric_limits<uint32_t>::max() ? it->second.attempts
                                                                            : it->second.attempts + 1;
  std::erase_if(ledger, [&](const auto& e) { return since(now_ms, e.second.last_attempt_ms) > repair_memory_ms; });
  ledger[peer] = RepairEntry{attempts, now_ms};
}

}  // namespace korvane::kernel
