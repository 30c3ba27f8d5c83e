// The worker's answers in the inbound road's terms. Service messages travel on as the canonical
// encoding of the content the worker decrypted.
#include <korvane/kernel/inbound_mls.hpp>

#include <korvane/mls/continuity.hpp>
#include <korvane/mls/direct.hpp>
#include <korvane/mls/service.hpp>
#include <korvane/mls/session_control.hpp>
#include <korvane/protocol/application_wire.hpp>
#include <korvane/storage/clipboard.hpp>

namespace korvane::kernel {

using mls_worker::Failure;

// Asks the MLS worker to handle envelopes from a peer and turns its answers into the inbound
// road's own types. Each call packs its arguments into a request, clamps times to signed
// milliseconds, awaits the matching mls_service function, then maps a failure to a number through
// this switch or reshapes the answer. Session steps, clipboard changes, groups and transfers come
// out as a kind with re-encoded content; other calls yield a flag, an id or nothing. The numbers
// are a contract with the readers of WorkerKind, and a value outside the enum gives 3, as
// MlsFailed does.
WorkerKind worker_kind(Failure failure) {
  switch (failure) {
    case Failure::Busy: return 0;
    case Failure::TimedOut: return 1;
    case Failure::Invalid:
    case Failure::TooLarge: return 2;
    case Failure::MlsFailed:
    case Failure::Snapshot: return 3;
    case Failure::Storage: return 4;
    case Failure::Unavailable: return 5;
    case Failure::State: return 6;
    case Failure::Refused: return 7;
  }
  return 3;
}

namespace {

// A plain cast would turn a time above INT64_MAX negative, so the value is held at that ceiling
// first: 1000 stays 1000, while 2^63 becomes 2^63 - 1.
int64_t signed_ms(uint64_t ms) { return static_cast<int64_t>(std::min<uint64_t>(ms, INT64_MAX)); }

// Call it only with a failed result, since it reads error(). It returns the bare unexpected
// instead of a WorkerResult, so one helper serves coroutines with different value types.
template <class T>
auto kind_of(const mls_worker::Result<T>& r) {
  return base::unexpected(worker_kind(r.error()));
}

// The content's canonical encoding; content that does not encode travels as nothing.
base::Bytes encoded(const protocol::ApplicationContent& content) {
  auto bytes = application_wire::encode_content(content);
  return bytes ? std::move(*bytes) : base::Bytes{};
}

// Picks the service by position: index() is the place of the held alternative in SessionStep, so
// the table has to follow the order in which that variant declares its alternatives. Index 2, for
// example, gives microphone. Adding or moving an alternative without changing the table would pick
// the wrong service or read past the eighth entry.
ServiceAction step_service(const mls_service::SessionStep& step) {
  static constexpr ServiceAction order[] = {ServiceAction::speaker, ServiceAction::webcam, ServiceAction::microphone,
                                            ServiceAction::mirror,  ServiceAction::hotspot, ServiceAction::unlock,
                                            ServiceAction::lock,    ServiceAction::coding};
  return order[step.index()];
}

// Whether the store took a clipboard post or removal, so that the clipboard service may act on
// it: a post the store refused (no grant, its id taken by another text, or seen before) goes no
// further, nor does a removal that changed nothing. A sensitive post is taken although the
// history never keeps it.
bool clipboard_taken(const mls_service::continuity::Applied& applied) {
  using storage::ClipboardPostOutcome;
  // For a removal the store's answer is compared as a plain number, so 1 passes and 0 stops here;
  // for a post the same field is read as a ClipboardPostOutcome below.
  if (std::holds_alternative<protocol::ClipboardRemoval>(applied.content)) return applied.store_answer == 1;
  // Content that is neither a removal nor a post, such as a presence beacon, has to leave here,
  // before its answer could be mistaken for a post outcome.
  if (!std::holds_alternative<protocol::ClipboardPost>(applied.content)) return false;
  switch (static_cast<ClipboardPostOutcome>(applied.store_answer)) {
    case ClipboardPostOutcome::Inserted:
    case ClipboardPostOutcome::Refreshed:
    case ClipboardPostOutcome::NotStoredSensitive: return true;
    case ClipboardPostOutcome::AlreadySeen:
    case ClipboardPostOutcome::NotGranted:
    case ClipboardPostOutcome::PostIdInUse: return false;
  }
  return false;
}

// Flattens the worker's variant into one struct, where kind tells the reader which fields were
// filled. Applied content that matches no branch keeps the default-constructed result, and so does
// a clipboard post the store refused.
ContinuityResult continuity_result(const mls_service::ContinuityOutcome& outcome) {
  namespace c = mls_service::continuity;
  ContinuityResult r;
  if (const auto* applied = std::get_if<c::Applied>(&outcome)) {
    if (const auto* profile = std::get_if<protocol::DeviceProfile>(&applied->content)) {
      r.kind = ContinuityResult::Kind::device_profile;
      r.profile.device = profile->origin;
      // An empty endpoint list leaves lan_addresses at its default instead of assigning an empty
      // list.
      if (!profile->lan_endpoints.empty()) {
        std::vector<std::string> lan;
        for (const auto& a : profile->lan_endpoints) lan.push_back(protocol::socket_address_text(a));
        r.profile.lan_addresses = std::move(lan);
      }
      r.profile.announced = profile->origin;
    } else if (clipboard_taken(*applied)) {
      r.kind = ContinuityResult::Kind::clipboard;
      // If the content does not encode, data is empty while kind still says clipboard, so a reader
      // has to cope with an empty payload. The same holds for groups and transfers below.
      r.data = encoded(applied->content);
    }
    // A presence beacon is applied to the store by the worker; nothing goes further.
  } else if (const auto* group = std::get_if<c::Group>(&outcome)) {
    r.kind = ContinuityResult::Kind::group;
    // Only the enum's number travels on, so reordering its values changes what readers of
    // group_kind see.
    r.group_kind = static_cast<uint8_t>(group->what);
    r.data = encoded(group->content);
  } else if (const auto* transfer = std::get_if<c::Transfer>(&outcome)) {
    r.kind = ContinuityResult::Kind::transfer;
    r.transfer_kind = transfer->kind;
    r.data = encoded(transfer->content);
  }
  return r;
}

// The methods are coroutines that reach the worker through this object, so the caller has to keep
// it alive until an awaited call has finished. Each request is a local of its coroutine and
// therefore lasts across the await.
class MlsInboundWorker final : public InboundWorker {
 public:
  explicit MlsInboundWorker(mls_service::Handle h) : h_(std::move(h)) {}

  asio::awaitable<WorkerResult<void>> refuse_application(base::Bytes envelope, uint64_t now_ms,
                                                         DeviceId peer) override {
    mls_service::RefusedRequest request{std::move(envelope), signed_ms(now_ms), peer};
    auto r = co_await mls_service::refused(h_, request);
    if (!r) co_return kind_of(r);
    co_return WorkerResult<void>{};
  }
  // The flag is set when the Welcome had been joined before.
  asio::awaitable<WorkerResult<bool>> join_welcome(base::Bytes envelope, Id16 reply_id, Id16 reply_nonce,
                                                   uint64_t now_ms, uint64_t expires_at_ms, DeviceId peer) override {
    // The fields are filled by position. The reply id and nonce share a type, as do the two times,
    // so swapping either pair would still compile.
    mls_service::JoinRequest request{std::move(envelope), reply_id, reply_nonce, signed_ms(now_ms),
                                     signed_ms(expires_at_ms), peer};
    auto r = co_await mls_service::join(h_, request);
    if (!r) co_return kind_of(r);
    co_return r->repeated;
  }
  asio::awaitable<WorkerResult<void>> key_refresh(base::Bytes envelope, uint64_t now_ms, DeviceId peer) override {
    mls_service::KeyRefreshRequest request{mls_service::refresh::Apply{std::move(envelope), signed_ms(now_ms), peer}};
    auto r = co_await mls_service::key_refresh(h_, request);
    if (!r) co_return kind_of(r);
    co_return WorkerResult<void>{};
  }
  asio::awaitable<WorkerResult<SessionControlResult>> receive_session_control(base::Bytes envelope, uint64_t now_ms,
                                                                              DeviceId peer,
                                                                              uint16_t unavailable) override {
    mls_service::ReceiveSessionControl request{std::move(envelope), signed_ms(now_ms), peer, unavailable};
    auto r = co_await mls_service::receive_session_control(h_, request);
    if (!r) co_return kind_of(r);
    SessionControlResult out;
    // Three answers are told apart: a step for a service, a change in the peer's grants, and an
    // update that may have changed them. Any other answer comes back as a default-constructed
    // result, which is a success and not an error.
    if (const auto* step = std::get_if<mls_service::session_control::Step>(&*r)) {
      out.kind = SessionControlResult::Kind::service;
      out.service = step_service(step->step);
      // Each alternative is wrapped again as ApplicationContent, so a step passes through the same
      // encoder as the rest of the content.
      out.data = std::visit([](const auto& s) { return encoded(protocol::ApplicationContent{s}); }, step->step);
    } else if (std::holds_alternative<mls_service::session_control::CapabilityStateApplied>(*r)) {
      // The peer's grants to this device changed: the transport's peers and the trusted-device
      // view follow.
      out.kind = SessionControlResult::Kind::peers_changed;
    } else if (const auto* update = std::get_if<mls_service::session_control::CapabilityUpdateReceived>(&*r)) {
      // Only an update applied now changes the peer's grants; one applied before or not applied
      // (the flag) changes nothing.
      out.kind = SessionControlResult::Kind::peers_changed_unless_flag;
      out.flag = update->received.outcome != 0;
    }
    co_return out;
  }
  asio::awaitable<WorkerResult<ContinuityResult>> receive_continuity(base::Bytes envelope, uint64_t now_ms,
                                                                     DeviceId peer, uint16_t unavailable,
                                                                     bool file_manifest) override {
    mls_service::ReceiveContinuity request{std::move(envelope), signed_ms(now_ms), peer, unavailable, file_manifest};
    auto r = co_await mls_service::receive_continuity(h_, request);
    if (!r) co_return kind_of(r);
    co_return continuity_result(*r);
  }
  asio::awaitable<std::vector<WorkerResult<ContinuityResult>>> receive_continuity_batch(
      std::vector<ContinuityInput> envelopes, uint64_t now_ms, DeviceId peer, uint16_t unavailable) override {
    std::vector<mls_service::ReceiveContinuity> batch;
    batch.reserve(envelopes.size());
    // All envelopes share one time, peer and unavailable value, while file_manifest is taken per
    // envelope. The vector is owned by this coroutine, so its bytes can be moved out.
    for (auto& e : envelopes)
      batch.push_back(mls_service::ReceiveContinuity{std::move(e.envelope), signed_ms(now_ms), peer, unavailable,
                                                     e.file_manifest});
    auto answers = co_await mls_service::receive_continuity_batch(h_, std::move(batch));
    std::vector<WorkerResult<ContinuityResult>> out;
    out.reserve(answers.size());
    // Results keep the order of the worker's answers, and a failed one takes its own place in the
    // list, so one bad envelope does not discard the others.
    for (auto& r : answers) {
      if (!r) {
        out.push_back(kind_of(r));
      } else {
        out.push_back(continuity_result(*r));
      }
    }
    co_return out;
  }
  // A completion the worker has seen before is a success with the flag set, not a failure.
  asio::awaitable<WorkerResult<bool>> complete_setup(base::Bytes envelope, uint64_t now_ms, DeviceId peer) override {
    mls_service::CompletionRequest request{std::move(envelope), signed_ms(now_ms), peer};
    auto r = co_await mls_service::complete(h_, request);
    if (!r) co_return kind_of(r);
    co_return r->repeated;
  }
  // Returns the message id from the worker's answer, because the envelope has been moved into the
  // request and can no longer be read here.
  asio::awaitable<WorkerResult<Id16>> apply_acknowledgement(base::Bytes envelope, uint64_t now_ms,
                                                            DeviceId peer) override {
    mls_service::ApplyDeliveryAck request{std::move(envelope), signed_ms(now_ms), peer};
    auto r = co_await mls_service::apply_delivery_ack(h_, request);
    if (!r) co_return kind_of(r);
    co_return r->message_id;
  }

 private:
  mls_service::Handle h_;
};

}  // namespace

std::shared_ptr<InboundWorker> mls_inbound_worker(mls_worker::Handle<mls_service::Device> handle) {
  return std::make_shared<MlsInboundWorker>(std::move(handle));
}

}  // namespace korvane::kernel
