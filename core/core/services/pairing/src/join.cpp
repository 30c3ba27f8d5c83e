/*
 * Runs both ends of a pairing over a peer-to-peer stream. StreamChannel turns the stream's
 * callbacks into awaitable reads: the callbacks fill a shared inbox under its mutex and nudge a
 * one-slot channel, and the reads drain the inbox. The inviter opens a stream to one of its
 * candidates and sends an invitation; the joiner reads it, checks it against the stream's peer and
 * accepts it. Both sides report progress, stop unless the answer is proceed, and then hand a start
 * function to run_with_workflow, which shares the channel's cancel signal.
 */
#include <korvane/pairing_service/join.hpp>

#include <korvane/transport_quic/peers.hpp>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

#include <deque>
#include <mutex>

namespace korvane::pairing_service {

using namespace asio::experimental::awaitable_operators;
using pairing_transport::FrameFailure;

// Bytes from the stream's reader (on the host's thread), waited for on the channel's executor.
struct StreamChannel::Inbox {
  // Guards bytes, ended and failed. The callbacks release it before they send the wake, so a woken
  // reader does not meet a lock still held for the same change.
  std::mutex mu;
  base::Bytes bytes;
  bool ended = false;
  // Has meaning only once ended is set: it tells a broken stream from a clean end. read_to_end
  // depends on it, while read_exact treats both ends alike.
  bool failed = false;
  // The number sent carries nothing; it only tells a reader to look at the inbox again.
  async::mpsc::Sender<int> wake;
  async::mpsc::Receiver<int> woken;
  Inbox(std::pair<async::mpsc::Sender<int>, async::mpsc::Receiver<int>> ch)
      : wake(std::move(ch.first)), woken(std::move(ch.second)) {}
};

// One slot is enough for the wake channel. A send that finds it full can be dropped, because the
// wake already waiting makes the reader check everything that has arrived by then.
StreamChannel::StreamChannel(p2p::StreamPtr stream, pairing_transport::Sleeper& sleeper,
                             std::shared_ptr<pairing_transport::CancelSignal> cancel)
    : stream_(std::move(stream)), sleeper_(sleeper), cancel_(std::move(cancel)),
      inbox_(std::make_shared<Inbox>(async::mpsc::channel<int>(1))) {
  // The stream holds these callbacks, so they keep only a weak reference: they do not prolong the
  // inbox's life and do nothing once it is gone.
  std::weak_ptr<Inbox> weak = inbox_;
  stream_->set_reader(
      [weak](base::ByteView data) {
        if (auto in = weak.lock()) {
          {
            std::lock_guard lock(in->mu);
            in->bytes.insert(in->bytes.end(), data.begin(), data.end());
          }
          (void)in->wake.try_send(0);
        }
      },
      [weak](p2p::Result<void> end) {
        if (auto in = weak.lock()) {
          {
            std::lock_guard lock(in->mu);
            in->ended = true;
            in->failed = !end.has_value();
          }
          (void)in->wake.try_send(0);
        }
      });
}

StreamChannel::~StreamChannel() {
  // The reader is replaced before the reset, so an end caused by the reset goes to the empty
  // handlers and not to the inbox.
  stream_->set_reader([](base::ByteView) {}, [](p2p::Result<void>) {});
  stream_->reset();
}

// Takes exactly n bytes or none. Buffered bytes are looked at first, so they win over an end, a
// cancel or a timeout. With 6 bytes buffered and the stream ended, a read of 4 succeeds; a second
// read of 4 finds 2, fails with ReadFailed and leaves them in place.
asio::awaitable<base::Result<base::Bytes, FrameFailure>> StreamChannel::read_exact(size_t n,
                                                                                 std::chrono::milliseconds limit) {
  // Fixed once before the loop, so a peer that sends a byte at a time cannot extend the wait.
  const auto deadline = sleeper_.now() + limit;
  auto in = inbox_;
  for (;;) {
    {
      std::lock_guard lock(in->mu);
      if (in->bytes.size() >= n) {
        base::Bytes out(in->bytes.begin(), in->bytes.begin() + std::ptrdiff_t(n));
        in->bytes.erase(in->bytes.begin(), in->bytes.begin() + std::ptrdiff_t(n));
        co_return out;
      }
      if (in->ended) co_return base::unexpected(FrameFailure::ReadFailed);
    }
    if (cancel_ && cancel_->raised()) co_return base::unexpected(FrameFailure::Cancelled);
    if (sleeper_.now() >= deadline) co_return base::unexpected(FrameFailure::TimedOut);
    // A wake does not promise enough bytes, and the result of the wait is dropped. The next pass
    // works out from the inbox, the signal and the clock why it woke.
    auto woken = in->woken.recv();
    auto sleep = sleeper_.sleep_until(deadline);
    if (cancel_) {
      auto cancelled = cancel_->wait();
      (void)co_await (std::move(woken) || std::move(sleep) || std::move(cancelled));
    } else {
      (void)co_await (std::move(woken) || std::move(sleep));
    }
  }
}

// Waits for the stream to end and returns a copy of what it sent, cut to max. A failed end, a
// cancel or a timeout gives nullopt, even if bytes did arrive.
asio::awaitable<std::optional<base::Bytes>> StreamChannel::read_to_end(size_t max, std::chrono::milliseconds limit) {
  const auto deadline = sleeper_.now() + limit;
  auto in = inbox_;
  for (;;) {
    {
      std::lock_guard lock(in->mu);
      // Cut on every pass, so the excess does not pile up between wakes. With max 10 and 14 bytes
      // buffered, the first 10 stay, and later bytes are appended and cut again.
      if (in->bytes.size() > max) in->bytes.resize(max);
      if (in->ended) {
        if (in->failed) co_return std::nullopt;
        co_return in->bytes;
      }
    }
    if ((cancel_ && cancel_->raised()) || sleeper_.now() >= deadline) co_return std::nullopt;
    auto woken = in->woken.recv();
    auto sleep = sleeper_.sleep_until(deadline);
    (void)co_await (std::move(woken) || std::move(sleep));
  }
}

// Reads a four-byte length, then that many bytes. The length is checked by decode_frame_length
// before the body is awaited. Each of the two reads starts its own deadline, so a whole frame may
// take up to about twice the limit.
asio::awaitable<base::Result<base::Bytes, FrameFailure>> StreamChannel::read_frame(std::chrono::milliseconds limit) {
  auto prefix = co_await read_exact(4, limit);
  if (!prefix) co_return base::unexpected(prefix.error());
  auto length = pairing_transport::decode_frame_length(std::span<const uint8_t, 4>(prefix->data(), 4));
  if (!length) co_return base::unexpected(length.error());
  co_return co_await read_exact(*length, limit);
}

asio::awaitable<base::Result<void, FrameFailure>> StreamChannel::write_frame(base::ByteView payload,
                                                                           std::chrono::milliseconds) {
  if (payload.empty() || payload.size() > pairing_transport::kMaxFramePayload)
    co_return base::unexpected(FrameFailure::BadLength);
  if (cancel_ && cancel_->raised()) co_return base::unexpected(FrameFailure::Cancelled);
  const auto n = static_cast<uint32_t>(payload.size());
  // The length goes first, high byte first: a payload of 300 bytes gets the prefix 0, 0, 1, 44.
  base::Bytes frame = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  frame.insert(frame.end(), payload.begin(), payload.end());
  if (!stream_->write(frame)) co_return base::unexpected(FrameFailure::BadLength);
  co_return base::ok<FrameFailure>();
}

// Puts a two-byte length, high byte first, before the encoded invitation: 300 bytes give 1, 44.
// The joiner applies the same kMaxInviteFrame bound, so an invitation it would refuse for its size
// is not sent.
base::Result<base::Bytes, Reason> invite_frame(const pairing_wire::PairingInvite& invite) {
  auto encoded = pairing_wire::encode_invite(invite);
  if (!encoded || encoded->empty() || encoded->size() > kMaxInviteFrame) return base::unexpected(Reason::internal);
  base::Bytes frame = {uint8_t(encoded->size() >> 8), uint8_t(encoded->size())};
  frame.insert(frame.end(), encoded->begin(), encoded->end());
  return frame;
}

namespace {

bool contains(const std::vector<PeerId>& list, const PeerId& p) {
  return std::find(list.begin(), list.end(), p) != list.end();
}

}  // namespace

asio::awaitable<Outcome> run_join_inviter(AttemptContext ctx, JoinDeps deps, JoinInviterFlow flow) {
  auto& d = deps.session;
  if (auto r = reason_for_answer(co_await report_progress(ctx, Phase::opening))) co_return *r;
  p2p::StreamPtr stream;
  PeerId chosen;
  // Candidates are tried in order, each with a fresh kJoinOpenLimit. In the result, index 0 is the
  // open attempt, 1 the time limit and 2 the cancel. A failed or late open moves on to the next
  // candidate; a cancel ends the attempt.
  for (const auto& candidate : flow.candidates) {
    if (ctx.cancel->raised()) co_return Reason::cancelled;
    auto opening = deps.open_join_stream(candidate);
    auto r = co_await (std::move(opening) || d.sleeper.sleep_until(d.sleeper.now() + kJoinOpenLimit) ||
                       ctx.cancel->wait());
    if (r.index() == 2) co_return Reason::cancelled;
    if (r.index() == 0 && std::get<0>(r)) {
      stream = std::move(*std::get<0>(r));
      chosen = candidate;
      break;
    }
  }
  if (!stream) co_return Reason::timeout;
  // A candidate that was not introduced is confirmed by the user, never by the default list.
  if (!contains(flow.introduced, chosen)) ctx.decision_in_advance.reset();
  // Comes after the search for a stream, so an attempt that reaches no candidate creates no
  // binding.
  auto binding = co_await bootstrap(ctx, d);
  if (!binding) co_return binding.error();
  // A negative clock reading becomes 0, since casting -1 to unsigned would give a time in the far
  // future.
  const uint64_t now = d.clock.now_ms() < 0 ? 0 : uint64_t(d.clock.now_ms());
  auto created = identity::create_pairing_invite(d.identity, now, {}, {});
  if (!created) co_return Reason::internal;
  auto invite = std::move(created->first);
  auto initiator = std::move(created->second);
  auto frame = invite_frame(invite);
  if (!frame) co_return frame.error();
  auto ex = co_await asio::this_coro::executor;
  // Separate from ctx.cancel. The channel and run_with_workflow share this signal, so raising it
  // ends a read_exact that is waiting.
  auto channel_cancel = std::make_shared<pairing_transport::CancelSignal>(ex);
  StreamChannel channel(stream, d.sleeper, channel_cancel);
  if (!channel.write_raw(*frame)) {
    (void)co_await mls_service::pairing_release(d.mls, binding->key_package_hash);
    co_return Reason::authentication_failed;
  }
  if (auto r = reason_for_answer(co_await report_progress(ctx, Phase::channel_established))) co_return *r;
  auto hash = pairing_wire::endpoints_hash(invite.lan_endpoints, invite.relay_preferences);
  if (!hash) co_return Reason::internal;
  OwnerPairingStore store(d.owner);
  auto own_binding = *binding;
  // Captures the locals by reference, which holds because this coroutine stays suspended in
  // run_with_workflow while they are used. It moves initiator out, so it can be run only once.
  WorkflowStart start = [&, hash = *hash](async::oneshot::Sender<uint32_t> sas,
                                          async::oneshot::Receiver<pairing::PairingDecision> dec)
      -> asio::awaitable<pairing::PairingWorkflowResult> {
    pairing::WorkflowInputs in{channel, d.identity, own_binding, hash, store, now, std::move(sas), std::move(dec),
                               d.sleeper};
    co_return co_await pairing::run_inviter(std::move(in), invite, std::move(initiator));
  };
  co_return co_await run_with_workflow(ctx, d, channel_cancel, std::move(start));
}

asio::awaitable<Outcome> run_join_joiner(AttemptContext ctx, JoinDeps deps, p2p::StreamPtr stream, PeerId peer) {
  auto& d = deps.session;
  if (auto r = reason_for_answer(co_await report_progress(ctx, Phase::opening))) co_return *r;
  auto ex = co_await asio::this_coro::executor;
  auto channel_cancel = std::make_shared<pairing_transport::CancelSignal>(ex);
  StreamChannel channel(std::move(stream), d.sleeper, channel_cancel);
  // The channel does not watch ctx.cancel, so each read is raced against it here. A cancel comes
  // back as a FrameFailure, which lets one mapping serve both reads.
  auto read_invite = [&](size_t n) -> asio::awaitable<base::Result<base::Bytes, FrameFailure>> {
    if (ctx.cancel->raised()) co_return base::unexpected(FrameFailure::Cancelled);
    auto reading = channel.read_exact(n, kInviteFrameLimit);
    auto r = co_await (std::move(reading) || ctx.cancel->wait());
    if (r.index() == 1) co_return base::unexpected(FrameFailure::Cancelled);
    co_return std::move(std::get<0>(r));
  };
  // The invitation frame: its length first, refused outside 1..2048 before anything else is read.
  auto length = co_await read_invite(2);
  // Whatever is neither a timeout nor a cancel counts as a bad invitation, including a stream that
  // ends before the frame is complete.
  auto frame_failure = [](FrameFailure f) {
    return f == FrameFailure::TimedOut ? Reason::timeout
           : f == FrameFailure::Cancelled ? Reason::cancelled
                                          : Reason::invalid_invite;
  };
  if (!length) co_return frame_failure(length.error());
  // Undoes the prefix made by invite_frame: bytes 1 and 44 give 256 + 44 = 300.
  const size_t n = (size_t((*length)[0]) << 8) | (*length)[1];
  if (n == 0 || n > kMaxInviteFrame) co_return Reason::invalid_invite;
  auto body = co_await read_invite(n);
  if (!body) co_return frame_failure(body.error());
  auto decoded = pairing_wire::decode_invite(*body);
  if (!decoded) co_return Reason::invalid_invite;
  auto invite = std::move(*decoded);
  // The invitation must be the stream peer's own.
  auto ids = transport_quic::peer_id_from_encoded_key(peer);
  // ids holds the identity key first and the device id second, and both must match. The check
  // comes before accept_pairing_invite, so another device's invitation is refused before the store
  // is handed over.
  if (!ids || invite.inviter_device_id != ids->second || invite.inviter_identity_public_key != ids->first)
    co_return Reason::authentication_failed;
  OwnerPairingStore store(d.owner);
  const uint64_t now = d.clock.now_ms() < 0 ? 0 : uint64_t(d.clock.now_ms());
  if (ctx.cancel->raised()) co_return Reason::cancelled;
  auto accepting = identity::accept_pairing_invite(store, invite, now, d.sleeper);
  auto accepted_or = co_await (std::move(accepting) || ctx.cancel->wait());
  if (accepted_or.index() == 1) co_return Reason::cancelled;
  // A reference into accepted_or, which must stay alive until the workflow has moved the value
  // out.
  auto& accepted = std::get<0>(accepted_or);
  if (!accepted) co_return reason_for_accept(accepted.error().code);
  auto binding = co_await bootstrap(ctx, d);
  if (!binding) co_return binding.error();
  if (auto r = reason_for_answer(co_await report_progress(ctx, Phase::channel_established))) co_return *r;
  // Computed from the same two invitation fields as on the inviter's side, so both workflows start
  // from the same hash input.
  auto hash = pairing_wire::endpoints_hash(invite.lan_endpoints, invite.relay_preferences);
  if (!hash) co_return Reason::internal;
  auto own_binding = *binding;
  WorkflowStart start = [&, hash = *hash](async::oneshot::Sender<uint32_t> sas,
                                          async::oneshot::Receiver<pairing::PairingDecision> dec)
      -> asio::awaitable<pairing::PairingWorkflowResult> {
    pairing::WorkflowInputs in{channel, d.identity, own_binding, hash, store, now, std::move(sas), std::move(dec),
                               d.sleeper};
    co_return co_await pairing::run_joiner(std::move(in), invite, std::move(*accepted));
  };
  co_return co_await run_with_workflow(ctx, d, channel_cancel, std::move(start));
}

}  // namespace korvane::pairing_service
