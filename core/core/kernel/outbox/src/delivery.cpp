// The delivery task of one direct conversation: each due entry in order is checked again, sent to
// the conversation's peer through the transport and, once the peer has acknowledged exactly its
// id, marked sent in the store.
#include <korvane/kernel/outbox.hpp>

#include <korvane/protocol/application.hpp>

#include <variant>

namespace korvane::kernel {

namespace {

using transport_quic::TransportError;

struct Sent {};
struct FailEntry {
  CoreErrorCode code;
};
struct BackOffGroup {};
struct Fatal {
  CoreErrorCode code;
};
struct StorageFailed {
  storage::StorageFailure failure;
};
using Disposition = std::variant<Sent, FailEntry, BackOffGroup, Fatal, StorageFailed>;

Disposition transport_disposition(TransportError error) {
  switch (error) {
    case TransportError::UnknownPeer:
    case TransportError::InvalidEnvelope:
      return FailEntry{CoreErrorCode::invalid_input};
    case TransportError::Busy:
    case TransportError::Failed:
    case TransportError::TimedOut:
      return BackOffGroup{};
    case TransportError::Unsupported:
      return FailEntry{CoreErrorCode::internal};
    case TransportError::Stopped:
      return Fatal{CoreErrorCode::not_initialized};
    case TransportError::Config:
    case TransportError::SecuritySetup:
    case TransportError::ListenFailed:
      break;
  }
  return Fatal{CoreErrorCode::internal};
}

asio::awaitable<Disposition> attempt_delivery(const OutboxContext& ctx, int64_t now_ms,
                                              const StoredOutboxEntry& entry) {
  auto envelope = wire::decode_envelope(entry.envelope, static_cast<uint64_t>(now_ms), wire::kMaxCiphertextKernel);
  if (!envelope) co_return FailEntry{CoreErrorCode::storage};
  if (envelope->recipient.kind != wire::Recipient::Kind::conversation) co_return FailEntry{CoreErrorCode::invalid_input};

  auto conversation = co_await storage_owner::get_direct_conversation(ctx.storage, envelope->recipient.id);
  // Unlike a failed pass, a stopped storage thread only fails this entry here.
  if (!conversation) co_return FailEntry{storage_error_code(conversation.error())};
  // A closed conversation has no peer to send to any more.
  if (!*conversation || (*conversation)->setup_state == storage::SetupState::Closed)
    co_return FailEntry{CoreErrorCode::storage};
  const auto peer = (*conversation)->peer_device_id;

  std::optional<p2p::Multiaddr> hint;
  if (auto stored = co_await storage_owner::load_tailnet_address(ctx.storage, peer); stored && *stored)
    hint = dial_hint(**stored);

  auto transport = ctx.transport;
  base::Bytes bytes = entry.envelope;
  auto acknowledged = co_await transport.send_envelope(std::move(bytes), std::move(hint),
                                                       static_cast<uint64_t>(now_ms), peer);
  if (!acknowledged) co_return transport_disposition(acknowledged.error());
  if (*acknowledged != envelope->id || *acknowledged != entry.message_id)
    co_return FailEntry{CoreErrorCode::invalid_input};

  auto marked = co_await storage_owner::mark_outbox_entry_sent(ctx.storage, entry.message_id);
  if (!marked) co_return StorageFailed{marked.error()};
  co_return Sent{};
}

// Carries out one attempt's disposition; false ends the task.
asio::awaitable<bool> carry_out(const OutboxContext& ctx, int64_t now_ms, const DeliveryGroup& group, size_t index,
                                Disposition disposition) {
  const auto& entry = group.entries[index];
  if (std::holds_alternative<Sent>(disposition)) {
    auto outcome = DeliveryOutcome::sent_of(entry.message_id);
    co_return co_await outbox_report(ctx, outcome);
  }
  if (auto* fail = std::get_if<FailEntry>(&disposition)) {
    // What a failed back-off had to report it has reported.
    (void)co_await outbox_back_off(ctx, now_ms, entry, fail->code);
    co_return true;
  }
  if (std::holds_alternative<BackOffGroup>(disposition)) {
    for (size_t i = index; i < group.entries.size(); ++i)
      (void)co_await outbox_back_off(ctx, now_ms, group.entries[i], std::nullopt);
    co_return false;
  }
  if (auto* fatal = std::get_if<Fatal>(&disposition)) {
    auto outcome = DeliveryOutcome::failure_of(DeliveryOutcome::Kind::fatal_failure, fatal->code);
    (void)co_await outbox_report(ctx, outcome);
    co_return false;
  }
  (void)co_await outbox_storage_failure(ctx, std::get<StorageFailed>(disposition).failure);
  co_return false;
}

}  // namespace

std::optional<p2p::Multiaddr> dial_hint(const storage::TailnetAddress& stored) {
  auto ip = protocol::parse_ip(stored.address);
  if (!ip || stored.port == 0) return std::nullopt;
  return p2p::Multiaddr::quic(p2p::IpPort{ip->v6, ip->bytes, stored.port});
}

asio::awaitable<void> outbox_delivery(OutboxContext ctx, DeliveryGroup group) {
  for (size_t i = 0; i < group.entries.size(); ++i) {
    const int64_t now = ctx.now_ms();
    if (ctx.stop.is_cancelled()) break;
    auto attempt = attempt_delivery(ctx, now, group.entries[i]);
    auto disposition = co_await async::with_cancel(ctx.stop, std::move(attempt));
    if (!disposition) break;  // stopped
    if (!co_await carry_out(ctx, now, group, i, std::move(*disposition))) break;
  }
  // Whatever ended the task: free the conversation and make the entries that waited behind this
  // delivery due, so that the next pass finds them. The group's unsent entries keep their lease.
  auto waiters = ctx.in_flight->release(group.conversation_id);
  if (!waiters.empty()) (void)co_await storage_owner::reschedule_outbox_entry(ctx.storage, std::move(waiters), ctx.now_ms());
}

}  // namespace korvane::kernel
