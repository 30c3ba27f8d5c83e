/*
 * Runs one pairing attempt over TCP, from either end. The inviter opens a listening port, gets its
 * bootstrap material, reports an invite carrying its own addresses and waits for a connection
 * whose first frame finishes the handshake. The joiner decodes that invite, checks the inviter
 * against its account's members, has the invite accepted, dials, and then gets its own material.
 * Both ends wrap the socket in a frame channel and pass a start function to run_with_workflow,
 * which exchanges the SAS, the decision and the result with the spawned workflow through
 * one-shots.
 */
#include <korvane/pairing_service/tcp.hpp>

#include <korvane/pairing-transport/endpoints.hpp>
#include <korvane/pairing-transport/frames.hpp>
#include <korvane/transport_quic/peers.hpp>

#include <async/task.hpp>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace korvane::pairing_service {

namespace rq = storage::request;
using namespace asio::experimental::awaitable_operators;
using pairing_transport::CancelSignal;

// ---- the store ----

namespace {

// The expired, used, timed-out and unavailable cases keep a meaning of their own, while invalid
// input and a full or busy store share Refused. A storage failure without a case here comes out as
// DatabaseError.
pairing::StoreFailure store_failure(storage::StorageFailure f) {
  using F = storage::StorageFailure;
  switch (f) {
    case F::Expired: return pairing::StoreFailure::InviteExpired;
    case F::Replayed: return pairing::StoreFailure::InviteUsed;
    case F::TimedOut: return pairing::StoreFailure::TimedOut;
    case F::Unavailable: return pairing::StoreFailure::Gone;
    case F::Invalid:
    case F::WindowFull:
    case F::QueueFull:
    case F::Busy: return pairing::StoreFailure::Refused;
    default: return pairing::StoreFailure::DatabaseError;
  }
}

// Times above INT64_MAX are pinned there instead of wrapping to a negative number, so an expiry of
// UINT64_MAX still compares as far in the future.
int64_t signed_ms(uint64_t ms) { return ms > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(ms); }

}  // namespace

asio::awaitable<base::Result<void, pairing::StoreFailure>> OwnerPairingStore::consume_pairing_invite(
    pairing::ConsumeInviteRequest r) {
  // The lambda reads r by reference, which holds because r is a by-value parameter and lives in
  // this coroutine's frame across the wait.
  auto got = co_await storage_owner::request<void>(owner_, [&](auto reply) {
    return rq::ConsumeInvite{r.invite_id, signed_ms(r.created_at_ms), signed_ms(r.expires_at_ms), signed_ms(r.now_ms),
                             std::move(reply)};
  });
  if (!got) co_return base::unexpected(store_failure(got.error()));
  co_return base::ok<pairing::StoreFailure>();
}

asio::awaitable<base::Result<pairing::CommitOutcome, pairing::StoreFailure>> OwnerPairingStore::commit_pairing(
    pairing::PairingCompletion c) {
  storage::PairingOutcome o;
  o.mls_bootstrap_binding = std::move(c.mls_bootstrap_binding);
  for (const auto& g : c.grants) {
    auto cap = protocol::capability_from_code(g.capability);
    // One unknown capability code refuses the whole pairing, before anything has been sent to the
    // store.
    if (!cap) co_return base::unexpected(pairing::StoreFailure::Refused);
    o.grants.push_back({g.direction, *cap});
  }
  // Orders grants by direction and then by capability code, so the request does not depend on the
  // order in which the completion listed them: (1,2), (0,5), (0,1) becomes (0,1), (0,5), (1,2).
  std::sort(o.grants.begin(), o.grants.end(), [](const auto& a, const auto& b) {
    return std::pair(a.direction, protocol::capability_code(a.capability)) <
           std::pair(b.direction, protocol::capability_code(b.capability));
  });
  o.contact_id = c.contact_id;
  o.identity_public_key = c.identity_public_key;
  o.paired_at_ms = signed_ms(c.paired_at_ms);
  o.transcript_hash = c.transcript_hash;
  o.device_id = c.device_id;
  o.pairing_role = c.pairing_role;
  o.invite_id = c.consumed_invite_id;
  // The lambda moves o into the request, so it can build a complete one just once, and o must not
  // be read after this call.
  auto got = co_await storage_owner::request<bool>(
      owner_, [&](auto reply) { return rq::Trust{rq::CommitPairing{std::move(o), std::move(reply)}}; });
  if (!got) co_return base::unexpected(store_failure(got.error()));
  co_return pairing::CommitOutcome{*got};
}

// ---- shared steps ----

bool members_current(const storage::StoredNetworkMembers& m, uint64_t now_ms) {
  // Addition that stops at UINT64_MAX: a huge stored time then means a record that stays current,
  // where a wrapped sum would make it look long past.
  auto sat = [](uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; };
  if (m.lapsed || m.account_id.empty()) return false;
  // The record holds until the later of server time plus window and verified_for_ms, with the
  // grace added, and the end is exclusive. With a window of 100 and a grace of 10, a server time
  // of 1000 and a verified_for_ms of 1050 give max(1100, 1050) + 10 = 1110, so 1109 is current and
  // 1110 is not.
  return now_ms < sat(std::max(sat(m.server_time_ms, kMembersWindowMs), m.verified_for_ms), kMembersGraceMs);
}

shared::RawSummary summary_of(const storage::StoredTrustedDevice& d) {
  shared::RawSummary s;
  // Direction 0 is inbound and any other value counts as outbound; within each list the stored
  // order of the grants is kept.
  for (const auto& g : d.grants) (g.direction == 0 ? s.inbound_capabilities : s.outbound_capabilities).push_back(g.capability);
  s.contact_id = d.contact_id;
  s.device_id = d.device_id;
  s.device_label = d.device_label.value_or("");
  s.device_platform = static_cast<uint8_t>(d.device_platform);
  // A negative stored time becomes 0, as the bare cast would turn it into an enormous one.
  s.paired_at_ms = d.paired_at_ms < 0 ? 0 : static_cast<uint64_t>(d.paired_at_ms);
  return s;
}

// Worker state and availability failures are reported as storage too, and a failure not listed
// here becomes internal.
Reason reason_for_worker(mls_worker::Failure f) {
  using F = mls_worker::Failure;
  switch (f) {
    case F::Storage:
    case F::State:
    case F::Unavailable: return Reason::storage;
    case F::Busy: return Reason::backpressure;
    case F::TimedOut: return Reason::timeout;
    default: return Reason::internal;
  }
}

namespace {

uint64_t wall_ms(const SessionDeps& d) { return d.clock.now_ms() < 0 ? 0 : uint64_t(d.clock.now_ms()); }

}  // namespace

// The bootstrap material, watching the attempt's signal.
asio::awaitable<base::Result<mls_bootstrap::Binding, Reason>> bootstrap(AttemptContext& ctx, SessionDeps& d) {
  // Checked before the request is made, so an attempt that is already cancelled asks the worker
  // for nothing.
  if (ctx.cancel->raised()) co_return base::unexpected(Reason::cancelled);
  auto request = mls_service::pairing_bootstrap(d.mls, signed_ms(wall_ms(d)));
  // Whichever finishes first ends the wait and asio cancels the other; index 1 means that the
  // signal won, in which case there is no binding to hand back.
  auto r = co_await (std::move(request) || ctx.cancel->wait());
  if (r.index() == 1) co_return base::unexpected(Reason::cancelled);
  auto& got = std::get<0>(r);
  if (!got) co_return base::unexpected(reason_for_worker(got.error()));
  co_return std::move(*got);
}

namespace {

// From the running workflow to the stored device: the SAS reported, the decision taken (in
// advance or from the user) and handed over, the workflow run to its end and the device read back.
struct Exchange {
  async::oneshot::Receiver<pairing::PairingWorkflowResult> done;
  async::oneshot::Receiver<uint32_t> sas;
  // Optional so that the sender can be destroyed without sending, which closes the channel for a
  // workflow still waiting on a decision.
  std::optional<async::oneshot::Sender<pairing::PairingDecision>> decide;
  std::shared_ptr<CancelSignal> channel_cancel;  // ends the workflow's frame waits when abandoned
};

// Completes once the one-shot holds its value or its sender is gone, taking nothing. The races
// below wait on these and then take in their order of precedence: a receiver raced directly
// could take its value in the same turn that another source wins, and that value would be lost.
template <class T>
asio::awaitable<void> filled(async::oneshot::Receiver<T>& rx) {
  co_await rx.async_wait_ready(asio::use_awaitable);
}

// Turns an end that came too early into a reason: a closed one-shot without a result is internal,
// while a reported failure keeps the reason the workflow gave.
asio::awaitable<Outcome> failed_workflow(const base::Result<pairing::PairingWorkflowResult, async::ChannelError>& r) {
  if (!r) co_return Reason::internal;
  if (auto* f = std::get_if<pairing::PairingFailed>(&*r)) co_return reason_for_workflow(*f);
  co_return Reason::internal;  // ended successfully before it was due to
}

// Returns as soon as the outcome is known, even with the workflow still running; stopping and
// awaiting it is left to run_with_workflow.
asio::awaitable<Outcome> run_exchange(AttemptContext& ctx, SessionDeps& d, Exchange& x) {
  // The signal, the workflow's end or the SAS, in that order of precedence.
  if (ctx.cancel->raised()) co_return Reason::cancelled;
  (void)co_await (ctx.cancel->wait() || filled(x.done) || filled(x.sas));
  // The state is read again instead of the race's index, because several sources may be ready in
  // the same turn and the order of these checks then decides.
  if (ctx.cancel->raised()) co_return Reason::cancelled;
  // Both a value and a closed channel mean that the workflow has ended; Empty is the one answer
  // that lets the exchange go on.
  if (auto end = x.done.try_recv(); end || end.error() != async::ChannelError::Empty)
    co_return co_await failed_workflow(end);
  auto sas = x.sas.try_recv();
  if (!sas) {
    // The workflow drops its SAS sender as it ends, a moment before its result is handed over:
    // that result says why it ended.
    (void)co_await (ctx.cancel->wait() || filled(x.done));
    if (ctx.cancel->raised()) co_return Reason::cancelled;
    co_return co_await failed_workflow(x.done.try_recv());
  }
  const uint32_t value = *sas;
  // An empty optional means carry on, and a reason ends the exchange. The other reports in both
  // roles are guarded in the same way.
  if (auto r = reason_for_answer(co_await report_progress(ctx, Phase::sas_ready))) co_return *r;
  auto display = pairing_wire::sas_words(value);
  if (auto r = reason_for_answer(co_await report_sas(ctx, std::move(display)))) co_return *r;

  Decision decision;
  // A decision given in advance confirms at once, but the SAS has already been reported above, so
  // the observer still gets to see it.
  if (ctx.decision_in_advance) {
    decision = Decision{DecisionKind::confirm, *ctx.decision_in_advance};
  } else if (ctx.decision) {
    if (ctx.cancel->raised()) co_return Reason::cancelled;
    (void)co_await (ctx.cancel->wait() || filled(x.done) || filled(*ctx.decision));
    if (ctx.cancel->raised()) co_return Reason::cancelled;
    // The workflow may end while the user is still deciding; its result then goes before a
    // decision that arrives in the same turn.
    if (auto end = x.done.try_recv(); end || end.error() != async::ChannelError::Empty)
      co_return co_await failed_workflow(end);
    auto given = ctx.decision->try_recv();
    // A decision sender dropped without sending counts as a cancellation by the user's side.
    if (!given) co_return Reason::cancelled;
    decision = std::move(*given);
  } else {
    co_return Reason::internal;
  }
  // The committing phase is announced for a confirmation alone; another kind of decision goes to
  // the workflow without it.
  if (decision.kind == DecisionKind::confirm)
    if (auto r = reason_for_answer(co_await report_progress(ctx, Phase::committing))) co_return *r;
  // Moved out and reset before sending, so that the later reset in run_with_workflow finds nothing
  // left to drop.
  auto sender = std::move(*x.decide);
  x.decide.reset();
  if (!sender.send(to_workflow(decision))) co_return Reason::internal;
  // The attempt's cancel signal is no longer raced from here on: once the decision has been sent,
  // the outcome is the one the workflow reports, so a late cancel cannot hide a pairing that was
  // committed.
  auto end = co_await x.done.recv();
  if (!end) co_return Reason::internal;
  auto* completed = std::get_if<pairing::PairingCompleted>(&*end);
  if (!completed) co_return reason_for_workflow(std::get<pairing::PairingFailed>(*end));
  // The summary comes from the stored record and not from the workflow's result, so a completed
  // workflow whose device cannot be read back still ends as a storage failure.
  auto stored = co_await storage_owner::get_trusted_device(d.owner, completed->peer);
  if (!stored || !*stored) co_return Reason::storage;
  auto summary = summary_of(**stored);
  if (protocol::check_capability_lists(summary) != 7) co_return Reason::storage;
  co_return Completed{completed->peer, std::move(summary)};
}

}  // namespace

// Runs the workflow as a task of its own beside the exchange; whatever the exchange's end, the
// workflow is stopped (its frame waits cancelled, its decision dropped) and awaited, so nothing it
// refers to goes away under it.
asio::awaitable<Outcome> run_with_workflow(AttemptContext& ctx, SessionDeps& d,
                                           std::shared_ptr<CancelSignal> channel_cancel, WorkflowStart start) {
  using Start = WorkflowStart;
  auto done_tx_done_rx = async::oneshot::channel<pairing::PairingWorkflowResult>();
  auto& done_tx = done_tx_done_rx.first;
  auto& done_rx = done_tx_done_rx.second;
  auto sas_tx_sas_rx = async::oneshot::channel<uint32_t>();
  auto& sas_tx = sas_tx_sas_rx.first;
  auto& sas_rx = sas_tx_sas_rx.second;
  auto dec_tx_dec_rx = async::oneshot::channel<pairing::PairingDecision>();
  auto& dec_tx = dec_tx_dec_rx.first;
  auto& dec_rx = dec_tx_dec_rx.second;
  auto ex = co_await asio::this_coro::executor;
  // What the task owns comes in as parameters and so lives in the coroutine's own frame. That
  // includes start, whose closure has to outlast the coroutine it returns, since that coroutine
  // reads its captures.
  auto body = [](Start start, async::oneshot::Sender<uint32_t> sas_tx, async::oneshot::Receiver<pairing::PairingDecision> dec_rx,
                 async::oneshot::Sender<pairing::PairingWorkflowResult> done_tx) -> asio::awaitable<void> {
    // If start throws, done_tx is destroyed unsent, and the exchange sees a closed channel instead
    // of waiting for a result.
    auto result = co_await start(std::move(sas_tx), std::move(dec_rx));
    (void)done_tx.send(std::move(result));
  };
  auto workflow_body = body(std::move(start), std::move(sas_tx), std::move(dec_rx), std::move(done_tx));
  auto task = async::spawn(ex, std::move(workflow_body));
  Exchange x{std::move(done_rx), std::move(sas_rx), std::move(dec_tx), channel_cancel};
  auto outcome = co_await run_exchange(ctx, d, x);
  // The two steps end the two kinds of wait the workflow may be in, for a frame or for a decision;
  // without them the join below could hang. The result can also arrive a moment before the task
  // counts as finished, and stopping it then changes nothing, as its body has no step left.
  if (!task.is_finished()) {
    channel_cancel->raise();
    x.decide.reset();
  }
  (void)co_await task.join();
  co_return outcome;
}

namespace {

// ---- inviting side ----

using FirstFrame = std::array<uint8_t, kJoinerFirstFrame>;

// Waits until the connection shows the joiner's first frame (kept in the socket), up to 5 s.
asio::awaitable<std::optional<FirstFrame>> first_frame(asio::ip::tcp::socket& s, pairing_transport::Sleeper& sleeper) {
  // Set once before the loop, so the limit covers the rounds together and a peer that sends byte
  // by byte does not extend it.
  const auto deadline = sleeper.now() + kFirstFrameLimit;
  FirstFrame peek{};
  // Without this the receive below would block the thread when no data is there, where it should
  // answer would_block.
  s.non_blocking(true);
  for (;;) {
    asio::error_code ec;
    // Peeking leaves the bytes queued in the socket, so the frame channel that later takes over
    // this connection reads the same frame from its first byte.
    const size_t n = s.receive(asio::buffer(peek), asio::socket_base::message_peek, ec);
    if (ec == asio::error::would_block) {
      auto readable = s.async_wait(asio::socket_base::wait_read, asio::experimental::as_tuple(asio::use_awaitable));
      auto r = co_await (std::move(readable) || sleeper.sleep_until(deadline));
      // Besides the timeout, this catches a socket closed by accept_joiner or close_all while the
      // wait was pending.
      if (r.index() == 1 || !s.is_open()) co_return std::nullopt;
      continue;
    }
    if (ec || n == 0) co_return std::nullopt;
    // As soon as four bytes are there they must be 00 00 00 30, and a stranger is dropped without
    // waiting for more. With fewer than four the loop goes on until more arrive.
    if (n >= 4 && !(peek[0] == 0 && peek[1] == 0 && peek[2] == 0 && peek[3] == 0x30)) co_return std::nullopt;
    if (n == kJoinerFirstFrame) co_return peek;
    if (sleeper.now() >= deadline) co_return std::nullopt;
    // A partial frame stays readable because it was only peeked at, so waiting for readability
    // would return at once and spin. The loop sleeps a short interval instead, cut to the
    // deadline.
    co_await sleeper.sleep_until(std::min(deadline, sleeper.now() + kPeekInterval));
  }
}

// The connections examined at once, and the first whose first frame finishes the handshake.
struct Candidates {
  struct Examined {
    // Shared with the examining task, so that this side can close the socket while the task is
    // still waiting on it.
    std::shared_ptr<asio::ip::tcp::socket> socket;
    async::JoinHandle<void> task;
  };
  explicit Candidates(asio::any_io_executor ex) : found(std::make_shared<CancelSignal>(ex)) {}
  std::vector<Examined> examined;
  std::optional<asio::ip::tcp::socket> joiner;
  std::shared_ptr<CancelSignal> found;  // raised once joiner holds a connection

  // Forgets the connections whose examination ended; answers how many are still examined.
  size_t prune() {
    // Erasing keeps the order of arrival, so the front entry remains the one examined longest,
    // which accept_joiner relies on.
    std::erase_if(examined, [](const Examined& e) { return e.task.is_finished(); });
    return examined.size();
  }
  // Closes every connection still examined (which ends its examination) and waits for them all.
  asio::awaitable<void> close_all() {
    // Closing comes in a pass of its own so that the examinations end side by side; joining inside
    // the same loop would leave later connections open while earlier ones wind down.
    for (auto& e : examined) {
      asio::error_code ignored;
      // For the chosen connection this touches just the moved-from object, as its live socket has
      // already gone into joiner.
      e.socket->close(ignored);
    }
    for (auto& e : examined) (void)co_await e.task.join();
    examined.clear();
  }
};

// Examines one connection: the joiner's first frame, which must finish the Noise handshake on a
// copy of the invitation's initiator. Anything else closes the connection and nothing more.
asio::awaitable<void> examine(std::shared_ptr<asio::ip::tcp::socket> socket, Candidates& c,
                              pairing_transport::Sleeper& sleeper, const identity::PairingNoiseInitiator& initiator) {
  auto frame = co_await first_frame(*socket, sleeper);
  // Asked again after the wait, because another connection may have won or this one been closed in
  // the meantime; the first to pass keeps its place. The handshake check gets the bytes after the
  // four-byte prefix.
  if (frame && !c.joiner && socket->is_open() &&
      identity::noise_nn_accepts(initiator, base::ByteView(frame->data() + 4, frame->size() - 4))) {
    // The joiner must be in place before the signal is raised, since whoever wakes on found
    // expects to see it.
    c.joiner.emplace(std::move(*socket));
    c.found->raise();
    co_return;
  }
  asio::error_code ignored;
  socket->close(ignored);
}

// Accepts connections until one shows a first frame that finishes the handshake, examining up to
// kMaxExaminedJoiners at once (a connection past that closes the one examined longest). A
// connection that stays silent, or sends what is not the joiner's frame, is closed and the
// invitation goes on waiting.
asio::awaitable<base::Result<asio::ip::tcp::socket, Reason>> accept_joiner(
    AttemptContext& ctx, SessionDeps& d, asio::ip::tcp::acceptor& acceptor, pairing_transport::Deadline limit,
    const identity::PairingNoiseInitiator& initiator) {
  auto ex = co_await asio::this_coro::executor;
  Candidates c(ex);
  auto phase = [&]() -> asio::awaitable<base::Result<void, Reason>> {
    for (;;) {
      auto r = co_await (acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable)) ||
                         c.found->wait());
      // An accept and a successful examination can land in the same turn. The joiner then takes
      // precedence, and the newly accepted socket is closed as r goes out of scope.
      if (r.index() == 1 || c.joiner) co_return base::ok<Reason>();
      auto [ec, socket] = std::move(std::get<0>(r));
      if (ec) co_return base::unexpected(Reason::unreachable);
      // Finished examinations are dropped first, so a running one is closed just when the places
      // are really taken. The closed entry leaves the list at a later prune or in close_all, once
      // its task has ended.
      if (c.prune() >= kMaxExaminedJoiners) {
        asio::error_code ignored;
        c.examined.front().socket->close(ignored);
      }
      auto shared = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
      c.examined.push_back({shared, async::spawn(ex, examine(shared, c, d.sleeper, initiator))});
    }
  };
  // The outcome is held here rather than returned at once, because the examining tasks refer to c
  // and to the caller's initiator and have to be awaited by close_all before either goes away.
  std::optional<base::Result<asio::ip::tcp::socket, Reason>> out;
  if (ctx.cancel->raised()) {
    out = base::unexpected(Reason::cancelled);
  } else {
    auto accepting = phase();
    auto r = co_await (ctx.cancel->wait() || std::move(accepting) || d.sleeper.sleep_until(limit));
    if (r.index() == 0) out = base::unexpected(Reason::cancelled);
    if (r.index() == 2) out = base::unexpected(Reason::timeout);
    if (r.index() == 1 && !std::get<1>(r)) out = base::unexpected(std::get<1>(r).error());
  }
  co_await c.close_all();
  // A cancel or a timeout prevails even if a joiner was found in the same turn, and that
  // connection closes together with c.
  if (out) co_return std::move(*out);
  if (!c.joiner) co_return base::unexpected(Reason::internal);
  auto socket = std::move(*c.joiner);
  asio::error_code nodelay;
  socket.set_option(asio::ip::tcp::no_delay(true), nodelay);
  if (nodelay) co_return base::unexpected(Reason::unreachable);
  // Undoes the mode set by first_frame, which the socket kept when it was moved.
  socket.non_blocking(false);
  co_return std::move(socket);
}

}  // namespace

asio::awaitable<Outcome> run_tcp_inviter(AttemptContext ctx, SessionDeps d) {
  if (ctx.cancel->raised()) co_return Reason::cancelled;
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acceptor(ex);
  asio::error_code ec;
  acceptor.open(asio::ip::tcp::v4(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  // Port 0 lets the system pick a free one, which is read back below and put into the advertised
  // endpoints.
  if (!ec) acceptor.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::any(), 0), ec);
  // Listening starts before the invite is reported, so a joiner that reads it at once already
  // finds the port open.
  if (!ec) acceptor.listen(128, ec);
  if (ec) co_return Reason::internal;
  const auto port = acceptor.local_endpoint(ec).port();
  if (ec) co_return Reason::internal;
  auto candidates = pairing_transport::local_candidates(port);
  if (!candidates) co_return Reason::internal;
  // With no address to advertise no joiner could connect, and stopping here comes before any
  // bootstrap material has been taken.
  if (candidates->empty()) co_return Reason::unreachable;
  auto binding = co_await bootstrap(ctx, d);
  if (!binding) co_return binding.error();
  std::vector<std::string> endpoints;
  for (const auto& e : *candidates) endpoints.push_back(e.fmt());
  auto created = identity::create_pairing_invite(d.identity, wall_ms(d), endpoints, {});
  if (!created) co_return Reason::internal;
  auto invite = std::move(created->first);
  auto initiator = std::move(created->second);
  auto text = pairing_wire::invite_to_text(invite);
  // The text is decoded once more before it is shown, so an invite that the joiner's own decoder
  // would refuse is never reported.
  if (!text || text->empty() || text->size() > kMaxInviteText || !pairing_wire::invite_from_text(*text))
    co_return Reason::internal;
  if (auto r = reason_for_answer(co_await report_invite_ready(ctx, *text, invite.expires_at_ms))) co_return *r;

  // From here on a failure returns the bootstrap material before it ends the session.
  auto release = [&]() -> asio::awaitable<void> {
    (void)co_await mls_service::pairing_release(d.mls, binding->key_package_hash);
  };
  const uint64_t now = wall_ms(d);
  // This also guards the subtraction below: the times are unsigned, and an expiry of 1000 at time
  // 1001 would wrap into an immense wait.
  if (invite.expires_at_ms <= now) {
    co_await release();
    co_return Reason::expired;
  }
  // The shorter of the invite's remaining life and the fixed limit: with 30 s left and a longer
  // limit, the wait is 30 s.
  const auto wait = std::min<std::chrono::milliseconds>(std::chrono::milliseconds(invite.expires_at_ms - now),
                                                       kJoinerWaitLimit);
  auto joiner = co_await accept_joiner(ctx, d, acceptor, d.sleeper.now() + wait, initiator);
  if (!joiner) {
    co_await release();
    co_return joiner.error();
  }
  // One connection is enough for an invitation, so the port stops accepting before the channel is
  // used.
  acceptor.close(ec);
  if (auto r = reason_for_answer(co_await report_progress(ctx, Phase::channel_established))) co_return *r;
  // Both ends compute this hash from the same fields of the invite, so their workflows are given
  // the same value.
  auto hash = pairing_wire::endpoints_hash(invite.lan_endpoints, invite.relay_preferences);
  if (!hash) co_return Reason::internal;

  auto channel_cancel = std::make_shared<CancelSignal>(ex);
  pairing_transport::TcpFrameChannel channel(std::move(*joiner), d.sleeper, channel_cancel);
  OwnerPairingStore store(d.owner);
  auto own_binding = *binding;
  // Refers to locals of this frame, among them channel, store and invite, which works because
  // run_with_workflow awaits the task before it returns. It moves initiator away, so it can be
  // called once.
  auto start = [&, hash = *hash](async::oneshot::Sender<uint32_t> sas, async::oneshot::Receiver<pairing::PairingDecision> dec)
      -> asio::awaitable<pairing::PairingWorkflowResult> {
    pairing::WorkflowInputs in{channel, d.identity, own_binding, hash, store, wall_ms(d), std::move(sas), std::move(dec),
                               d.sleeper};
    co_return co_await pairing::run_inviter(std::move(in), invite, std::move(initiator));
  };
  co_return co_await run_with_workflow(ctx, d, channel_cancel, std::move(start));
}

// ---- joining side ----

namespace {

asio::awaitable<base::Result<asio::ip::tcp::socket, Reason>> dial(AttemptContext& ctx, SessionDeps& d,
                                                                 const std::vector<pairing_transport::PairingEndpoint>& list) {
  if (list.empty() || list.size() > pairing_transport::kMaxEndpoints) co_return base::unexpected(Reason::internal);
  // Requires strictly ascending formatted text, which rules out duplicates as well as a wrong
  // order. The comparison is of text, not of numeric addresses.
  for (size_t i = 1; i < list.size(); ++i)
    if (!(list[i - 1].fmt() < list[i].fmt())) co_return base::unexpected(Reason::internal);
  auto ex = co_await asio::this_coro::executor;
  // One connect within the attempt's time; the socket is left closed when it fails.
  auto connect = [&](asio::ip::tcp::socket& s, const asio::ip::tcp::endpoint& to,
                     pairing_transport::Deadline until) -> asio::awaitable<bool> {
    auto connecting = s.async_connect(to, asio::experimental::as_tuple(asio::use_awaitable));
    auto r = co_await (std::move(connecting) || d.sleeper.sleep_until(until));
    // The outer get picks the connect's side of the race and the inner one its error code, so an
    // error and a timeout both count as not connected.
    const bool connected = r.index() == 0 && !std::get<0>(std::get<0>(r));
    if (!connected) {
      asio::error_code ignored;
      s.close(ignored);
    }
    co_return connected;
  };
  auto each = [&]() -> asio::awaitable<base::Result<asio::ip::tcp::socket, Reason>> {
    for (const auto& e : list) {
      // Fixed once per address: time spent on the prepared socket is taken from the plain connect
      // that may follow.
      const auto until = d.sleeper.now() + kDialAttemptLimit;
      asio::ip::tcp::endpoint to(asio::ip::address_v4(e.address), e.port);
      asio::ip::tcp::socket s(ex);
      bool connected = false;
      if (pairing_transport::address_allowed(e.address)) {
        // An allowed address first gets a socket the platform's hook prepares; a declined or
        // failed one falls back to the plain connect within the same attempt.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        // This block owns fd until assign succeeds, so it closes it when the hook declines or
        // assign fails; after that s closes it.
        if (fd >= 0 && pairing_transport::apply_socket_hook(fd) == pairing_transport::HookAnswer::declined) {
          ::close(fd);
        } else if (fd >= 0) {
          asio::error_code ec;
          s.assign(asio::ip::tcp::v4(), fd, ec);
          if (ec) {
            ::close(fd);
          } else {
            connected = co_await connect(s, to, until);
          }
        }
      }
      if (!connected) {
        // Starts again from an unopened socket, which async_connect opens itself, so no setting of
        // the prepared one carries over.
        s = asio::ip::tcp::socket(ex);
        connected = co_await connect(s, to, until);
      }
      if (!connected) continue;
      asio::error_code ec;
      s.set_option(asio::ip::tcp::no_delay(true), ec);
      // A failure here ends the dialling altogether; the remaining addresses are tried just when a
      // connect fails.
      if (ec) co_return base::unexpected(Reason::unreachable);
      co_return std::move(s);
    }
    co_return base::unexpected(Reason::unreachable);
  };
  if (ctx.cancel->raised()) co_return base::unexpected(Reason::cancelled);
  auto dialing = each();
  // Two limits apply: kDialAttemptLimit moves on to the next address, while kDialLimit ends the
  // whole list with timeout. A list that runs out before that gives unreachable.
  auto r = co_await (ctx.cancel->wait() || std::move(dialing) || d.sleeper.sleep_until(d.sleeper.now() + kDialLimit));
  if (r.index() == 0) co_return base::unexpected(Reason::cancelled);
  if (r.index() == 2) co_return base::unexpected(Reason::timeout);
  co_return std::move(std::get<1>(r));
}

}  // namespace

asio::awaitable<Outcome> run_tcp_joiner(AttemptContext ctx, SessionDeps d, std::string qr_token) {
  auto decoded = pairing_wire::invite_from_text(qr_token);
  if (!decoded) co_return Reason::invalid_invite;
  auto invite = std::move(*decoded);
  // Only a device of this device's own account is paired with.
  auto account = co_await storage_owner::load_network_account(d.owner);
  if (!account || !*account) co_return Reason::not_signed_in;
  // The account's current state first, when the account service can be asked; whatever comes
  // of it, the check goes on with the members record as the store then holds it.
  if (d.refresh_account) {
    auto refreshing = d.refresh_account(d.sleeper.now() + kAccountRequestLimit);
    co_await std::move(refreshing);
  }
  auto members = co_await storage_owner::load_network_members(d.owner);
  // A failed load, a missing record and one that is no longer current all end as not signed in, so
  // an old member list cannot vouch for the inviter.
  if (!members || !*members || !members_current(**members, wall_ms(d))) co_return Reason::not_signed_in;
  auto inviter = transport_quic::peer_id_from_identity_key(invite.inviter_identity_public_key);
  if (!inviter) co_return Reason::authentication_failed;
  const auto inviter_text = inviter->to_string();
  const auto& listed = (**members).members;
  // Members are stored as text, so the peer id derived from the invite's identity key is compared
  // in that form and has to match exactly.
  if (std::none_of(listed.begin(), listed.end(), [&](const auto& m) { return m.peer == inviter_text; }))
    co_return Reason::different_account;
  // Parsed before the invite is accepted, so one with malformed endpoints ends here without having
  // been handed to the store.
  auto endpoints = pairing_transport::parse_endpoints(invite.lan_endpoints);
  if (!endpoints) co_return Reason::invalid_invite;

  OwnerPairingStore store(d.owner);
  if (ctx.cancel->raised()) co_return Reason::cancelled;
  auto accepting = identity::accept_pairing_invite(store, invite, wall_ms(d), d.sleeper);
  auto accepted_or = co_await (std::move(accepting) || ctx.cancel->wait());
  if (accepted_or.index() == 1) co_return Reason::cancelled;
  // A reference into accepted_or, which therefore has to stay in this frame until the workflow
  // moves the value out.
  auto& accepted = std::get<0>(accepted_or);
  if (!accepted) co_return reason_for_accept(accepted.error().code);
  if (auto r = reason_for_answer(co_await report_progress(ctx, Phase::opening))) co_return *r;
  // Dialling comes before the bootstrap request, so an inviter that cannot be reached costs no
  // bootstrap material.
  auto socket = co_await dial(ctx, d, *endpoints);
  if (!socket) co_return socket.error();
  auto binding = co_await bootstrap(ctx, d);
  if (!binding) co_return binding.error();
  if (auto r = reason_for_answer(co_await report_progress(ctx, Phase::channel_established))) co_return *r;
  auto hash = pairing_wire::endpoints_hash(invite.lan_endpoints, invite.relay_preferences);
  if (!hash) co_return Reason::internal;

  auto ex = co_await asio::this_coro::executor;
  auto channel_cancel = std::make_shared<CancelSignal>(ex);
  pairing_transport::TcpFrameChannel channel(std::move(*socket), d.sleeper, channel_cancel);
  auto own_binding = *binding;
  // As on the inviting side, the captured locals live until run_with_workflow has awaited the
  // task, and accepted is moved out, which allows a single call.
  auto start = [&, hash = *hash](async::oneshot::Sender<uint32_t> sas, async::oneshot::Receiver<pairing::PairingDecision> dec)
      -> asio::awaitable<pairing::PairingWorkflowResult> {
    pairing::WorkflowInputs in{channel, d.identity, own_binding, hash, store, wall_ms(d), std::move(sas), std::move(dec),
                               d.sleeper};
    co_return co_await pairing::run_joiner(std::move(in), invite, std::move(*accepted));
  };
  co_return co_await run_with_workflow(ctx, d, channel_cancel, std::move(start));
}

}  // namespace korvane::pairing_service
