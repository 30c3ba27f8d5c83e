// What the kernel does with an inbound action, and the road of one record as a whole.
#include <korvane/kernel/inbound_actions.hpp>

#include <algorithm>
#include <limits>

namespace korvane::kernel {
namespace ev = core::events;
using core::CoreErrorCode;

uint16_t unavailable_services(const router::Router& router) {
  if (router.routes.empty()) return all_unavailable;
  uint16_t set = 0;
  for (uint8_t id = 0; id <= 14; ++id) {
    auto it = router.routes.find(id);
    if (it == router.routes.end() || it->second.control.borrow()->disabled) set |= unavailable_bit(id);
  }
  return set;
}

void hold_hand_over(HeldHandOvers& held, const DeviceId& peer, const Id16& envelope_id, action::Service message,
                    uint64_t expires_at_ms, uint64_t now_ms) {
  auto erase = [&](auto it) {
    held.bytes -= it->second.message.data.size();
    return held.entries.erase(it);
  };
  for (auto it = held.entries.begin(); it != held.entries.end();)
    it = it->second.expires_at_ms <= now_ms ? erase(it) : std::next(it);
  if (expires_at_ms <= now_ms || message.data.size() > max_held_bytes) return;
  const auto key = std::make_pair(peer, envelope_id);
  if (auto it = held.entries.find(key); it != held.entries.end()) erase(it);
  while (!held.entries.empty() &&
         (held.entries.size() >= max_held_hand_overs || held.bytes + message.data.size() > max_held_bytes)) {
    auto oldest = std::min_element(held.entries.begin(), held.entries.end(),
                                   [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
    erase(oldest);
  }
  held.bytes += message.data.size();
  held.entries.emplace(key, HeldHandOver{std::move(message), expires_at_ms, held.next_order++});
}

std::optional<action::Service> take_held_hand_over(HeldHandOvers& held, const DeviceId& peer,
                                                   const Id16& envelope_id) {
  auto it = held.entries.find(std::make_pair(peer, envelope_id));
  if (it == held.entries.end()) return std::nullopt;
  held.bytes -= it->second.message.data.size();
  auto message = std::move(it->second.message);
  held.entries.erase(it);
  return message;
}

namespace {

uint64_t wall_ms(const core::Time& time) {
  auto ms = time.clock().now_ms();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

core::Instant deadline_after(const core::Time& time, std::chrono::nanoseconds limit) {
  auto now = time.now();
  auto room = core::Instant::max() - now;
  auto step = std::chrono::duration_cast<core::Instant::duration>(limit);
  if (limit.count() < 0) return now;
  if (step >= room) return core::Instant::max();
  return now + step;
}

asio::awaitable<void> repair(InboundInputs& in, InboundMemory& memory, const DeviceId& peer) {
  if (!in.store) co_return;
  auto found = co_await in.store->find_direct_conversation_by_peer(peer);
  if (!found || !*found) co_return;
  const auto& conversation = **found;
  auto now = wall_ms(in.time);
  uint64_t elapsed = now >= conversation.updated_at_ms ? now - conversation.updated_at_ms : 0;
  if (elapsed < repair_backoff_ms(memory.repairs, peer, now)) co_return;
  auto closed = co_await in.store->close_direct_conversation(conversation.conversation_id, now);
  if (!closed) {
    core_events::emit_topic(in.events, storage_code(closed.error()));
    co_return;
  }
  if (!*closed) co_return;
  note_repair_attempt(memory.repairs, peer, now);
  auto begun = co_await in.ports.ensure_conversation(peer);
  if (!begun) core_events::emit_topic(in.events, begun.error());
}

asio::awaitable<void> device_profile(InboundInputs& in, InboundMemory& memory, action::DeviceProfile profile) {
  if (profile.lan_addresses) co_await in.ports.set_lan_candidates(profile.device, std::move(*profile.lan_addresses));
  if (profile.announced && memory.profiles_seen.insert(*profile.announced).second) {
    router::DeviceNote note;
    note.device = *profile.announced;
    router::deliver(in.router, router::route::presence,
                    router::ServiceInbox{router::Notification{notification_profile_announced, note}});
  }
  co_await in.ports.publish_trusted_devices();
  co_await in.ports.send_capability_states();
}

// Carries out an action that is not a service message; the envelope has been accepted.
asio::awaitable<void> act(InboundInputs& in, InboundMemory& memory, InboundAction action) {
  if (std::holds_alternative<action::ConversationReady>(action)) {
    router::broadcast(in.router, {router::route::presence}, router::Notification{notification_conversation_ready, {}});
    co_await in.ports.refresh_key_packages();
    co_await in.ports.send_capability_states();
  } else if (auto* r = std::get_if<action::RepairConversation>(&action)) {
    co_await repair(in, memory, r->peer);
  } else if (std::holds_alternative<action::PeersChanged>(action)) {
    auto refreshed = co_await in.ports.refresh_transport_peers();
    if (!refreshed) core_events::emit_topic(in.events, refreshed.error());
    co_await in.ports.publish_trusted_devices();
  } else if (auto* p = std::get_if<action::DeviceProfile>(&action)) {
    co_await device_profile(in, memory, std::move(*p));
  } else if (auto* a = std::get_if<action::DeliveryAcknowledged>(&action)) {
    in.events.publish(ev::DeliveryChanged{a->message_id, core::DeliveryState{core::DeliveryState::Kind::delivered}});
    router::PeerMessage message;
    message.lane = 1;
    message.body.assign(a->message_id.begin(), a->message_id.end());
    router::deliver(in.router, router::route::messaging, router::ServiceInbox{std::move(message)});
  }
}

}  // namespace

asio::awaitable<void> finish_record(InboundInputs& in, InboundMemory& memory, InboundAction action,
                                    const DeviceId& peer,
                                    const std::optional<router::SourceConnection>& connection,
                                    InboundResponder& responder, std::optional<HandOverKey> key) {
  if (auto* e = std::get_if<action::Error>(&action)) {
    core_events::emit_topic(in.events, e->code);
    co_return;
  }
  auto deadline = deadline_after(in.time, responder.time_limit());
  if (auto* s = std::get_if<action::Service>(&action)) {
    // The service's mailbox takes the message before the sender is told it arrived.
    auto target = service_delivery(s->service);
    router::PeerMessage message;
    message.lane = target.lane;
    message.sender = peer;
    message.transfer_kind = s->transfer_kind;
    message.body = std::move(s->data);
    message.source = connection;
    bool taken = router::offer(in.router, target.route, message);
    if (!taken) {
      // No room now: a copy waits for room, and the message stays here for the resend should the
      // wait fail.
      taken = co_await router::deliver_by(in.router, target.route, router::ServiceInbox{message}, deadline);
    }
    if (!taken) {
      if (key) {
        s->data = std::move(message.body);
        hold_hand_over(memory.held, peer, key->envelope_id, std::move(*s), key->expires_at_ms, wall_ms(in.time));
      }
      responder.refuse();
      co_return;
    }
    co_await responder.accept(deadline);
    co_return;
  }
  co_await responder.accept(deadline);
  co_await act(in, memory, std::move(action));
}

namespace {

// The per-peer admission limit; false drops the record, which the transport refuses when its
// responder goes.
bool admitted(InboundInputs& in, InboundMemory& memory, const InboundEnvelope& record) {
  auto admitted = admit_inbound(memory.admission, record.peer, record.envelope.content_type, wall_ms(in.time));
  if (admitted == Admission::refused_first) core_events::emit_topic(in.events, CoreErrorCode::backpressure);
  return admitted == Admission::admitted;
}

HandOverKey hand_over_key(const wire::EnvelopeV1& envelope) { return {envelope.id, envelope.expires_at_ms}; }

// The envelope's action, or the message held for it when the worker found it received before
// and its hand-over has not yet succeeded.
InboundAction resumed(InboundMemory& memory, const InboundEnvelope& record, InboundAction action) {
  if (!std::holds_alternative<action::None>(action)) return action;
  if (!joins_continuity_batch(record.envelope) && record.envelope.content_type != wire::ContentType::session_control)
    return action;
  if (auto held = take_held_hand_over(memory.held, record.peer, record.envelope.id)) return std::move(*held);
  return action;
}

// Answers the transport for a record and carries out its action; a record whose responder is
// gone is refused, and its service message is held for the resend.
asio::awaitable<void> finish(InboundInputs& in, InboundMemory& memory, InboundEnvelope& record, InboundAction action) {
  action = resumed(memory, record, std::move(action));
  const auto key = hand_over_key(record.envelope);
  if (!record.responder) {
    if (auto* s = std::get_if<action::Service>(&action))
      hold_hand_over(memory.held, record.peer, key.envelope_id, std::move(*s), key.expires_at_ms, wall_ms(in.time));
    co_return;
  }
  co_await finish_record(in, memory, std::move(action), record.peer, record.connection, *record.responder, key);
}

asio::awaitable<void> handle_admitted(InboundInputs& in, InboundMemory& memory, InboundEnvelope record) {
  auto unavailable = unavailable_services(in.router);
  auto action = co_await inbound_envelope(record.envelope, in.worker, in.store, record.peer, unavailable,
                                          wall_ms(in.time));
  co_await finish(in, memory, record, std::move(action));
}

// Admitted continuity envelopes of one peer, through the worker together.
asio::awaitable<void> handle_batch(InboundInputs& in, InboundMemory& memory, std::vector<InboundEnvelope> batch) {
  if (batch.size() == 1) {
    co_await handle_admitted(in, memory, std::move(batch.front()));
    co_return;
  }
  auto unavailable = unavailable_services(in.router);
  std::vector<const wire::EnvelopeV1*> envelopes;
  envelopes.reserve(batch.size());
  for (const auto& r : batch) envelopes.push_back(&r.envelope);
  const DeviceId peer = batch.front().peer;
  auto actions = co_await inbound_continuity_batch(envelopes, in.worker, in.store, peer, unavailable, wall_ms(in.time));
  for (size_t i = 0; i < batch.size() && i < actions.size(); ++i) co_await finish(in, memory, batch[i], std::move(actions[i]));
}

}  // namespace

asio::awaitable<void> handle_record(InboundInputs& in, InboundMemory& memory, InboundEnvelope record) {
  if (!admitted(in, memory, record)) co_return;
  co_await handle_admitted(in, memory, std::move(record));
}

asio::awaitable<void> handle_inbound_records(InboundInputs& in, InboundMemory& memory,
                                             std::vector<InboundRecord> records) {
  std::vector<InboundEnvelope> batch;
  for (auto& record : records) {
    auto* envelope = dynamic_cast<InboundEnvelope*>(record.get());
    if (!envelope) continue;
    auto taken = std::move(*envelope);
    record.reset();
    if (!admitted(in, memory, taken)) continue;
    bool joins = joins_continuity_batch(taken.envelope);
    if (!batch.empty() && (!joins || batch.front().peer != taken.peer)) {
      co_await handle_batch(in, memory, std::exchange(batch, {}));
    }
    if (joins) {
      batch.push_back(std::move(taken));
    } else {
      co_await handle_admitted(in, memory, std::move(taken));
    }
  }
  if (!batch.empty()) co_await handle_batch(in, memory, std::move(batch));
}

asio::awaitable<void> handle_inbound_record(InboundInputs& in, InboundMemory& memory, InboundRecord record) {
  auto* envelope = dynamic_cast<InboundEnvelope*>(record.get());
  if (!envelope) co_return;
  auto taken = std::move(*envelope);
  record.reset();
  co_await handle_record(in, memory, std::move(taken));
}

}  // namespace korvane::kernel
