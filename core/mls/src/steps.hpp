// Steps the request handlers share: storage requests as worker failures, envelope headers and
// replay facts, the checks of a received conversation envelope, opening its MLS message and
// admitting it with the new MLS state, and the drop mask.
#pragma once

#include <korvane/mls/capability_update.hpp>
#include <korvane/mls/service.hpp>
#include <korvane/protocol/application_wire.hpp>
#include <korvane/protocol/device_id.hpp>
#include <korvane/storage/owner.hpp>

#include <algorithm>

namespace korvane::mls_service::steps {

// A storage request offered now and awaited later, so that the handler can work while the store
// executes it; the owner's time limit counts from the offer.
template <class T>
struct StartedRequest {
  storage::FailureResult<void> offered;
  storage::ReplyReceiver<T> reply;
  storage_owner::Deadline deadline;
};
template <class T, class Build>
StartedRequest<T> start_request(const Context& ctx, Build build) {
  auto [sender, receiver] = storage::make_reply<T>();
  auto offered = ctx.owner.send_request(build(std::move(sender)));
  return StartedRequest<T>{std::move(offered), std::move(receiver), ctx.owner.deadline_from_now()};
}
// Its answer; every failure of the request path is Storage.
template <class T>
asio::awaitable<Result<T>> finish_request(StartedRequest<T> started) {
  if (!started.offered) co_return base::unexpected(Failure::Storage);
  auto r = co_await storage_owner::await_reply<T>(std::move(started.reply), started.deadline);
  if (!r) co_return base::unexpected(Failure::Storage);
  if constexpr (std::is_void_v<T>) {
    co_return Result<void>{};
  } else {
    co_return std::move(*r);
  }
}

// A storage request; every failure of the request path is Storage.
template <class T, class Build>
asio::awaitable<Result<T>> ask(const Context& ctx, Build build) {
  co_return co_await finish_request<T>(start_request<T>(ctx, std::move(build)));
}

// A client operation: the request, copied once (or moved, when the caller gives it up), is owned
// by its handler for the call.
template <class T, class Req, class Fn>
asio::awaitable<Result<T>> call(const Handle& h, mls_worker::Kind kind, Req&& request, Fn fn,
                                std::optional<mls_worker::Rebuild> rule = std::nullopt) {
  auto shared = std::make_shared<std::decay_t<Req>>(std::forward<Req>(request));
  const auto applied = rule.value_or(mls_worker::rebuild_rule(kind));
  auto handler = [shared, fn, applied](Device& d) -> asio::awaitable<Result<T>> {
    const uint64_t version = d.mls.chain.version;
    auto r = co_await fn(d, *shared);
    // A failure the worker does not rebuild after leaves an export whose write may or may not
    // have reached the store: the next write is a full checkpoint.
    if (!r && d.mls.chain.version != version && !mls_worker::rebuilds(applied, r.error()))
      d.mls.chain.extendable = false;
    co_return r;
  };
  co_return co_await h.call<T>(kind, std::move(handler), true, applied);
}

// Bytes that are wiped when released.
struct WipedBytes {
  base::Bytes bytes;
  WipedBytes() = default;
  explicit WipedBytes(base::Bytes b) : bytes(std::move(b)) {}
  WipedBytes(WipedBytes&&) = default;
  WipedBytes& operator=(WipedBytes&& o) noexcept {
    wipe();
    bytes = std::move(o.bytes);
    return *this;
  }
  ~WipedBytes() { wipe(); }
  void wipe() { std::fill(bytes.begin(), bytes.end(), 0); }
  // A copy for a storage request.
  base::Bytes copy() const { return bytes; }
};

struct Exported {
  WipedBytes checkpoint;
  base::Bytes metadata;
};
// The state's checkpoint and metadata; failure is `on_failure`.
Result<Exported> export_state(mls_state::MlsState& state, Failure on_failure);

base::ByteView id_view(const base::Uuid& id);

// The stored direct conversation, none when there is no row.
asio::awaitable<Result<std::optional<storage::StoredDirectConversation>>> stored_conversation(const Context& ctx,
                                                                                            const base::Uuid& id);
// The lookup of the stored direct conversation, offered now and awaited later.
StartedRequest<std::optional<storage::StoredDirectConversation>> start_conversation_lookup(const Context& ctx,
                                                                                          const base::Uuid& id);
// The looked-up conversation when it is established (and with `peer`, when one is given); Invalid
// when it is absent or not.
Result<storage::StoredDirectConversation> established(Result<std::optional<storage::StoredDirectConversation>> c,
                                                      const DeviceId* peer = nullptr);
// The stored conversation when it is established (and with `peer`, when one is given); Invalid
// when it is absent or not.
asio::awaitable<Result<storage::StoredDirectConversation>> established_conversation(const Context& ctx,
                                                                                   const base::Uuid& id,
                                                                                   const DeviceId* peer = nullptr);
asio::awaitable<Result<std::optional<storage::StoredOutboxEntry>>> stored_outbox_entry(const Context& ctx,
                                                                                     const base::Uuid& id);

base::Uuid to_uuid(const std::array<uint8_t, 16>& a);
bool same_id(const std::array<uint8_t, 16>& a, base::ByteView b);

// An envelope of this device to a conversation, version 1.3, async_small, without ciphertext.
wire::EnvelopeV1 header(const Context& ctx, const base::Uuid& id, const base::Uuid& conversation,
                        wire::ContentType type, int64_t created_at_ms, int64_t expires_at_ms,
                        const base::Uuid& nonce, uint64_t sequence);
// Puts the ciphertext in and checks and encodes the envelope at its creation time; Invalid.
Result<base::Bytes> finish_envelope(wire::EnvelopeV1& envelope, base::Bytes ciphertext);

// The content sealed into the envelope's header at the conversation's epoch: the encoded envelope
// and the exported checkpoint.
struct SealedEnvelope {
  base::Bytes bytes;
  WipedBytes checkpoint;
};
// Seals `content` into `envelope` (a header to a conversation, without ciphertext) with the
// conversation's group, which must be at `epoch`, and exports the state that sealing moved on.
// The header's checks come first, so that a refused envelope leaves the ratchet unmoved.
Result<SealedEnvelope> seal_into(Device& d, wire::EnvelopeV1& envelope, const protocol::ApplicationContent& content,
                                 int64_t epoch);

struct OpenedMessage {
  protocol::ApplicationContent content;
  uint64_t epoch = 0;
};
// Opens the envelope's MLS message in its conversation's group and decodes the content; Invalid
// for an envelope or content that does not decode, MlsFailed when the message does not open.
Result<OpenedMessage> open_message(Device& d, const wire::EnvelopeV1& envelope);

storage::ReplayAdmission admission_of(const wire::EnvelopeV1& envelope);
std::array<uint8_t, 32> digest(base::ByteView bytes);

struct OpenedEnvelope {
  wire::EnvelopeV1 envelope;
  storage::StoredDirectConversation conversation;
  std::array<uint8_t, 32> digest{};
};
// Decodes a received envelope and checks its header: to a conversation, from the sender, of the
// route and content type, without optional fields; Invalid otherwise.
Result<wire::EnvelopeV1> decode_conversation_envelope(base::ByteView bytes, int64_t now_ms, const DeviceId& sender,
                                                      wire::RouteClass route, wire::ContentType type);
// Decodes and checks a received envelope against an established conversation with the sender.
asio::awaitable<Result<OpenedEnvelope>> verify_conversation(const Context& ctx, base::ByteView bytes, int64_t now_ms,
                                                            const DeviceId& sender, wire::RouteClass route,
                                                            wire::ContentType type);
asio::awaitable<Result<bool>> was_received(const Context& ctx, const base::Uuid& message_id);

struct OpenedContent {
  bool stale = false;  // behind the kept window or a key already used: nothing opened
  std::optional<protocol::ApplicationContent> content;
  uint64_t epoch = 0;
  WipedBytes checkpoint;
};
// Opens the envelope's MLS message under its conversation and decodes the content; with
// `exported` false the state that opening moved on is left for the caller to export.
Result<OpenedContent> open_update(mls_state::MlsState& state, const OpenedEnvelope& opened, bool exported = true);

// Admits the envelope: with the opened message's epoch and checkpoint in one transaction, or
// (stale, nothing opened) the replay admission alone. True when fresh.
asio::awaitable<Result<bool>> admit_envelope(const Context& ctx, const wire::EnvelopeV1& envelope,
                                             OpenedContent* opened, int64_t now_ms);

// The capability update stored under a message id, if any.
asio::awaitable<Result<std::optional<storage::StoredCapabilityUpdate>>> stored_update(const Context& ctx,
                                                                                    const base::Uuid& id);
// A received capability update: when one is stored under the envelope's id, the envelope that
// brought it is recognised by its digest (outcome 1) without opening anything; otherwise it is
// opened, checked against its envelope and applied.
asio::awaitable<Result<ReceivedCapabilityUpdate>> receive_capability(Device& d, const ReceiveCapabilityUpdate& r);
// An opened content that must be a capability update matching its envelope and the
// conversation's epoch, applied with the envelope's admission and the new checkpoint in one
// transaction.
asio::awaitable<Result<ReceivedCapabilityUpdate>> apply_opened_update(const Context& ctx, const OpenedEnvelope& opened,
                                                                      OpenedContent& content, const DeviceId& sender,
                                                                      int64_t now_ms);

// The content's family bit is set in the mask.
bool arm_suppressed(uint16_t drop_mask, const protocol::ApplicationContent& content);

}  // namespace korvane::mls_service::steps
