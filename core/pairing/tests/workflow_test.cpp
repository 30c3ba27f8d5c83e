/*
 * Plays the inviter's and the joiner's pairing workflows against each other and checks their
 * results, the SAS each side shows and what each store was asked to keep. One test uses loopback
 * TCP and the system clock; the others use FakeClockRun, where time moves only when the test
 * advances it. There a test starts one or both sides, settles so that they run until they wait,
 * then sends decisions or advances the clock, and reads the results after settling again.
 * MeddlingChannel sits between workflow and socket to delay or damage a chosen frame.
 */
#include "support.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>

#include <functional>

namespace {

using namespace pairing_test;
using namespace std::chrono_literals;
using pairing_transport::FrameChannel;
using pairing_transport::FrameFailure;
using base::Result;

// Completion handler for the spawned tasks: an exception becomes a test failure instead of
// escaping into the loop that runs io. One not derived from std::exception still leaves this
// handler.
void rethrow(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    ADD_FAILURE() << "task ended by exception: " << x.what();
  }
}

// Wraps a channel to delay or alter chosen writes (counted from 1), as a slow or hostile network.
class MeddlingChannel final : public FrameChannel {
 public:
  // Both arguments are kept by reference and must outlive the wrapper.
  MeddlingChannel(FrameChannel& inner, pairing_transport::Sleeper& sleeper) : inner_(inner), sleeper_(sleeper) {}
  asio::awaitable<Result<Bytes, FrameFailure>> read_frame(std::chrono::milliseconds limit) override {
    return inner_.read_frame(limit);
  }
  // The payload is copied here, before the coroutine starts, so the caller's view need not outlive
  // this call and a flipped bit never reaches the caller's own buffer.
  asio::awaitable<Result<void, FrameFailure>> write_frame(base::ByteView payload, std::chrono::milliseconds limit) override {
    return meddle(this, Bytes(payload.begin(), payload.end()), limit);
  }
  // Number of the write to hold back; 0 matches none, because counting starts at 1. The same holds
  // for flip_write.
  int delay_write = 0;
  std::chrono::milliseconds delay{0};
  int flip_write = 0;

 private:
  static asio::awaitable<Result<void, FrameFailure>> meddle(MeddlingChannel* self, Bytes payload,
                                                            std::chrono::milliseconds limit) {
    // Numbered before any suspension, so a held-back write keeps its place in the count.
    const int n = ++self->writes_;
    // The wait comes before the inner write, so it does not use up that write's own limit.
    if (n == self->delay_write) co_await self->sleeper_.sleep_until(self->sleeper_.now() + self->delay);
    // One bit changes and the length stays the same, so the frame still arrives whole and only its
    // content is wrong.
    if (n == self->flip_write) payload[payload.size() / 2] ^= 0x01;
    co_return co_await self->inner_.write_frame(payload, limit);
  }
  FrameChannel& inner_;
  pairing_transport::Sleeper& sleeper_;
  int writes_ = 0;
};

// One side's link to its pairing service: where the SAS arrives, where the decision goes.
struct Service {
  // The halves are optional so that a test can drop one and play a service that has gone away. The
  // workflow takes sas_tx and decision_rx; sas_rx and decision_tx stay with the test.
  std::optional<async::oneshot::Sender<uint32_t>> sas_tx;
  std::optional<async::oneshot::Receiver<uint32_t>> sas_rx;
  std::optional<async::oneshot::Sender<PairingDecision>> decision_tx;
  std::optional<async::oneshot::Receiver<PairingDecision>> decision_rx;
  std::optional<uint32_t> sas;

  Service() {
    auto [t, r] = async::oneshot::channel<uint32_t>();
    sas_tx.emplace(std::move(t));
    sas_rx.emplace(std::move(r));
    auto [dt, dr] = async::oneshot::channel<PairingDecision>();
    decision_tx.emplace(std::move(dt));
    decision_rx.emplace(std::move(dr));
  }
  // Looks without waiting and keeps the first value in sas, so later calls stay true without
  // receiving again. With sas_rx dropped and nothing kept, the answer is false.
  bool poll_sas() {
    if (!sas && sas_rx) {
      auto got = sas_rx->try_recv();
      if (got) sas = *got;
    }
    return sas.has_value();
  }
  // A failed send is ignored, because the workflow may already have ended. The channel is a
  // oneshot, so a Service carries one decision.
  void decide(PairingDecision d) { (void)decision_tx->send(std::move(d)); }
};

using LocalSocket = asio::local::stream_protocol::socket;
using LocalChannel = pairing_transport::StreamFrameChannel<LocalSocket>;

// An inviter and a joiner over a local socket pair, on a hand-driven clock.
struct FakeClockRun {
  // Declared first and so destroyed last: the sleeper, the cancel signal and the sockets below are
  // built on it.
  asio::io_context io;
  pairing_transport::ManualSleeper sleeper{io.get_executor()};
  std::shared_ptr<pairing_transport::CancelSignal> cancel =
      std::make_shared<pairing_transport::CancelSignal>(io.get_executor());
  // The meddling wrappers on the next line refer to these channels, so these must be declared
  // before them.
  std::optional<LocalChannel> inviter_raw, joiner_raw;
  std::optional<MeddlingChannel> inviter_ch, joiner_ch;
  FakeStore inviter_store{sleeper}, joiner_store{sleeper};
  Device inviter = make_device(), joiner = make_device();
  OpenInvite open = make_invite(inviter);
  Service inviter_svc, joiner_svc;
  std::optional<PairingWorkflowResult> inviter_result, joiner_result;

  FakeClockRun() {
    LocalSocket a(io), b(io);
    asio::local::connect_pair(a, b);
    inviter_raw.emplace(std::move(a), sleeper, cancel);
    joiner_raw.emplace(std::move(b), sleeper, cancel);
    inviter_ch.emplace(*inviter_raw, sleeper);
    joiner_ch.emplace(*joiner_raw, sleeper);
  }
  ~FakeClockRun() {
    // Let every pending step end before the objects it uses go away.
    cancel->raise();
    // Moves the clock far enough to end the timed waits of these runs; the run below then lets the
    // woken tasks finish while the members they use still exist.
    sleeper.advance(24h);
    io.restart();
    io.run();
  }

  // Moves the workflow's halves out of svc, so each Service can feed one workflow only. The 1000
  // ms at the end is the store's reply limit.
  WorkflowInputs inputs(FrameChannel& ch, Device& d, FakeStore& store, Service& svc, uint64_t now) {
    return WorkflowInputs{ch, d.key, d.binding, Hash32{9}, store, now, std::move(*svc.sas_tx),
                          std::move(*svc.decision_rx), sleeper, base::system_random(), 1000ms};
  }
  // Moves the Noise initiator out of open, so a run can start its inviter once. Passing another
  // now tests the invitation's expiry without touching the sleeper.
  void start_inviter(uint64_t now = kT) {
    asio::co_spawn(io, store_into(run_inviter(inputs(*inviter_ch, inviter, inviter_store, inviter_svc, now),
                                              open.invite, std::move(open.initiator)),
                                  inviter_result),
                   rethrow);
  }
  void start_joiner() {
    // Runs to its end before the workflow is spawned, because run_joiner takes the accepted
    // invitation as an argument.
    auto accepted = run(io, identity::accept_pairing_invite(joiner_store, open.invite, kT, sleeper));
    // A failure here returns from this function only; the calling test goes on without a joiner.
    ASSERT_TRUE(accepted.has_value()) << int(accepted.error().code);
    asio::co_spawn(io, store_into(run_joiner(inputs(*joiner_ch, joiner, joiner_store, joiner_svc, kT), open.invite,
                                             std::move(accepted).value()),
                                  joiner_result),
                   rethrow);
  }
  // The joiner must go first. Its accept step calls io.run, which returns only when no work is
  // left, and an inviter already waiting for message 2 would keep it from returning.
  void start_both() {
    start_joiner();
    start_inviter();
  }
  // Lets both sides go as far as they can without time passing. poll never blocks, and one frame's
  // arrival can ready the next step on the other side, hence the many rounds.
  void settle() {
    io.restart();
    for (int i = 0; i < 50; ++i) io.poll();
  }
  // Timers that come due are acted on before this returns, so a test can check results right after
  // it.
  void advance(std::chrono::milliseconds d) {
    sleeper.advance(d);
    settle();
  }
};

PairingFailed failure_of(const std::optional<PairingWorkflowResult>& r) {
  EXPECT_TRUE(r.has_value());
  EXPECT_TRUE(r && std::holds_alternative<PairingFailed>(*r));
  return r && std::holds_alternative<PairingFailed>(*r) ? std::get<PairingFailed>(*r)
                                                        : PairingFailed{PairingFailureCode::Protocol, FailureReason::Protocol, {}};
}
// False for a workflow that has not ended, as well as for a failed one.
bool completed(const std::optional<PairingWorkflowResult>& r) {
  return r && std::holds_alternative<PairingCompleted>(*r);
}

// The real thing: both workflows over loopback TCP, each with its own store, reach Completed with
// the same transcript hash and the same short authentication string.
TEST(PairingWorkflow, InviterAndJoinerCompleteOverLoopbackTcp) {
  asio::io_context io;
  auto& sleeper = pairing_transport::system_sleeper();
  // Port 0 lets the system pick a free port, which the connect below reads back from the acceptor.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket a(io), b(io);
  // The blocking connect can finish before accept is called, because the acceptor is already
  // listening and the system queues the connection.
  b.connect(acceptor.local_endpoint());
  acceptor.accept(a);
  auto cancel = std::make_shared<pairing_transport::CancelSignal>(io.get_executor());
  pairing_transport::TcpFrameChannel inviter_ch(std::move(a), sleeper, cancel), joiner_ch(std::move(b), sleeper, cancel);

  Device inviter = make_device(), joiner = make_device();
  FakeStore inviter_store(sleeper), joiner_store(sleeper);
  auto open = make_invite(inviter);
  auto accepted = run(io, identity::accept_pairing_invite(joiner_store, open.invite, kT, sleeper)).value();
  // The helper left io stopped; without this, run_for below would do nothing.
  io.restart();

  Service si, sj;
  // Captures nothing, so the coroutine does not depend on the lambda object; the Service is taken
  // by reference and must outlive the task. It confirms only after the SAS has come or its sender
  // is gone.
  auto confirm_when_shown = [](Service& s, std::vector<uint8_t> caps) -> asio::awaitable<void> {
    auto got = co_await s.sas_rx->recv();
    if (got) s.sas = *got;
    s.decide(DecisionConfirm{std::move(caps)});
  };
  asio::co_spawn(io, confirm_when_shown(si, {1, 3}), rethrow);
  asio::co_spawn(io, confirm_when_shown(sj, {2, 16}), rethrow);

  std::optional<PairingWorkflowResult> ri, rj;
  // The last two inputs are left to their defaults here, unlike in FakeClockRun::inputs.
  asio::co_spawn(io, store_into(run_inviter(WorkflowInputs{inviter_ch, inviter.key, inviter.binding, Hash32{9},
                                                           inviter_store, kT, std::move(*si.sas_tx),
                                                           std::move(*si.decision_rx), sleeper},
                                            open.invite, std::move(open.initiator)),
                                ri),
                 rethrow);
  asio::co_spawn(io, store_into(run_joiner(WorkflowInputs{joiner_ch, joiner.key, joiner.binding, Hash32{9},
                                                          joiner_store, kT, std::move(*sj.sas_tx),
                                                          std::move(*sj.decision_rx), sleeper},
                                           open.invite, std::move(accepted)),
                                rj),
                 rethrow);
  // Returns as soon as both sides are done; 20 s is only the cap, after which a stuck workflow
  // fails the assertions below instead of hanging the test.
  io.run_for(20s);

  // Says which side failed and why before the assertion below stops the test.
  if (ri && std::holds_alternative<PairingFailed>(*ri)) ADD_FAILURE() << "inviter " << int(std::get<PairingFailed>(*ri).code) << " " << error_text(std::get<PairingFailed>(*ri).reason);
  if (rj && std::holds_alternative<PairingFailed>(*rj)) ADD_FAILURE() << "joiner " << int(std::get<PairingFailed>(*rj).code) << " " << error_text(std::get<PairingFailed>(*rj).reason);
  ASSERT_TRUE(completed(ri));
  ASSERT_TRUE(completed(rj));
  EXPECT_EQ(std::get<PairingCompleted>(*ri).peer, joiner.key.device_id());
  EXPECT_EQ(std::get<PairingCompleted>(*rj).peer, inviter.key.device_id());
  EXPECT_FALSE(std::get<PairingCompleted>(*ri).replaced);
  ASSERT_TRUE(si.sas && sj.sas);
  EXPECT_EQ(*si.sas, *sj.sas);

  ASSERT_EQ(inviter_store.committed.size(), 1u);
  ASSERT_EQ(joiner_store.committed.size(), 1u);
  const auto& ci = inviter_store.committed[0];
  const auto& cj = joiner_store.committed[0];
  EXPECT_EQ(ci.transcript_hash, cj.transcript_hash);
  EXPECT_EQ(ci.device_id, joiner.key.device_id());
  EXPECT_EQ(ci.identity_public_key, joiner.key.public_key());
  EXPECT_EQ(ci.pairing_role, 0);
  // Only the joiner uses up an invitation, so only its completion names one.
  EXPECT_FALSE(ci.consumed_invite_id.has_value());
  EXPECT_EQ(cj.pairing_role, 1);
  EXPECT_EQ(cj.consumed_invite_id, open.invite.invite_id);
  EXPECT_EQ(ci.paired_at_ms, kT);
  // The peer's grants (direction 0) come before our own (direction 1).
  EXPECT_EQ(ci.grants, (std::vector<CapabilityGrant>{{0, 2}, {0, 16}, {1, 1}, {1, 3}}));
  // The mirror image of the inviter's list: the inviter's 1 and 3 are now the peer's grants, the
  // joiner's 2 and 16 its own.
  EXPECT_EQ(cj.grants, (std::vector<CapabilityGrant>{{0, 1}, {0, 3}, {1, 2}, {1, 16}}));
  EXPECT_TRUE(base::uuid_is_v4(ci.contact_id));
  EXPECT_EQ(wire::encode_binding(ci.mls_bootstrap_binding, true).value(),
            wire::encode_binding(joiner.binding, true).value());
}

// Checks each limit one millisecond before and at the moment it falls.
TEST(PairingWorkflow, DecisionLimitsOnTheInjectedClock) {
  {  // no decision: both fail with code 4 at 120 s, after the SAS was handed over
    FakeClockRun x;
    x.start_both();
    x.settle();
    ASSERT_TRUE(x.inviter_svc.poll_sas() && x.joiner_svc.poll_sas());
    EXPECT_EQ(*x.inviter_svc.sas, *x.joiner_svc.sas);
    // 119999 ms leaves both sides waiting; the 1 ms below makes it 120000, the limit.
    x.advance(119999ms);
    EXPECT_FALSE(x.inviter_result || x.joiner_result);
    x.advance(1ms);
    for (auto* r : {&x.inviter_result, &x.joiner_result}) {
      auto f = failure_of(*r);
      EXPECT_EQ(f.code, kDecisionTimedOut);
      EXPECT_EQ(f.reason, FailureReason::DecisionTimedOut);
    }
    EXPECT_EQ(x.inviter_store.commit_calls + x.joiner_store.commit_calls, 0);
  }
  // Decided after 119 s: 1 s is left, so the final confirmation may take up to 6 s.
  for (auto late : {5999ms, 6001ms}) {
    SCOPED_TRACE(late.count());
    FakeClockRun x;
    x.joiner_ch->delay_write = 5;  // message 2 and frames 2, 4, 6, then 8
    // 5999 ms falls just inside the 6 s that remain, 6001 ms just outside.
    x.joiner_ch->delay = late;
    x.start_both();
    x.settle();
    x.advance(119000ms);
    x.inviter_svc.decide(DecisionConfirm{{1}});
    x.joiner_svc.decide(DecisionConfirm{{2}});
    x.settle();
    // The inviter's final read ends at 119 s + 6 s: when the frame arrives, or with code 3.
    const auto end = std::min(late, 6000ms);
    // For 5999 ms this advances 5998, and the next 1 ms delivers the frame. For 6001 ms it
    // advances 5999, and the next 1 ms reaches the limit while the frame is still 1 ms away.
    x.advance(end - 1ms);
    EXPECT_FALSE(x.inviter_result);
    x.advance(1ms);
    if (late < 6000ms) {
      EXPECT_TRUE(completed(x.inviter_result));
    } else {
      EXPECT_EQ(failure_of(x.inviter_result).code, PairingFailureCode::ChannelTimedOut);
      EXPECT_EQ(x.inviter_store.commit_calls, 0);
    }
  }
}

TEST(PairingWorkflow, DecisionsOtherThanConfirm) {
  struct Case {
    std::function<void(Service&)> act;
    PairingFailureCode code;
    FailureReason reason;
  };
  // Dropping the sender gives the same code as running out of time; only the reason tells the two
  // apart.
  const Case cases[] = {
      {[](Service& s) { s.decide(DecisionReject{}); }, PairingFailureCode::Rejected, FailureReason::Rejected},
      {[](Service& s) { s.decide(DecisionMismatch{}); }, PairingFailureCode::SasMismatch, FailureReason::SasMismatch},
      {[](Service& s) { s.decision_tx.reset(); }, kDecisionTimedOut, FailureReason::DecisionDropped},
  };
  for (const auto& c : cases) {
    FakeClockRun x;
    x.start_both();
    x.settle();
    ASSERT_TRUE(x.inviter_svc.poll_sas());
    // Only the inviter's side acts, and the clock stands still, so the failure must come from the
    // decision and not from a limit.
    c.act(x.inviter_svc);
    x.settle();
    auto f = failure_of(x.inviter_result);
    EXPECT_EQ(f.code, c.code);
    EXPECT_EQ(f.reason, c.reason);
    EXPECT_EQ(x.inviter_store.commit_calls, 0);
  }
  {  // a pairing service that no longer listens for the SAS: code 4 right after the reveals
    FakeClockRun x;
    // Dropped before the start, so the inviter finds no receiver when it hands over the SAS.
    x.inviter_svc.sas_rx.reset();
    x.start_both();
    x.settle();
    auto f = failure_of(x.inviter_result);
    EXPECT_EQ(f.code, kDecisionTimedOut);
    EXPECT_EQ(f.reason, FailureReason::SasReceiverGone);
    // The joiner still gets its SAS, so the inviter got as far as the reveals before failing.
    EXPECT_TRUE(x.joiner_svc.poll_sas());
  }
}

TEST(PairingWorkflow, ChannelAndInvitationFailures) {
  {  // the inviter's clock is past the invitation's expiry: Protocol at once
    FakeClockRun x;
    // The expiry time itself already counts as expired, so this is the earliest refused moment.
    x.start_inviter(x.open.invite.expires_at_ms);
    x.settle();
    EXPECT_EQ(failure_of(x.inviter_result).code, PairingFailureCode::Protocol);
  }
  {  // a joiner that never sends message 2: code 3 after 5 s
    FakeClockRun x;
    // No joiner is started, so the inviter's wait for message 2 runs its full 4999 + 1 = 5000 ms.
    x.start_inviter();
    x.settle();
    x.advance(4999ms);
    EXPECT_FALSE(x.inviter_result);
    x.advance(1ms);
    EXPECT_EQ(failure_of(x.inviter_result).code, PairingFailureCode::ChannelTimedOut);
  }
  // A frame altered on the way (the joiner's identity binding, its commitment, its reveal) is
  // refused; nothing is stored on the inviter's side.
  for (int which : {2, 3, 4}) {
    SCOPED_TRACE(which);
    FakeClockRun x;
    // Write 1 is message 2, so writes 2 to 4 are the joiner's first three frames after it.
    x.joiner_ch->flip_write = which;
    x.start_both();
    x.settle();
    auto f = failure_of(x.inviter_result);
    EXPECT_EQ(f.code, PairingFailureCode::Protocol);
    EXPECT_EQ(x.inviter_store.commit_calls, 0);
    // The failure comes before the SAS is handed over, so the user is never asked to compare one.
    EXPECT_FALSE(x.inviter_svc.poll_sas());
  }
  {  // message 2 altered: the Noise handshake fails
    FakeClockRun x;
    x.joiner_ch->flip_write = 1;
    x.start_both();
    x.settle();
    EXPECT_EQ(failure_of(x.inviter_result).code, PairingFailureCode::Protocol);
  }
  {  // cancellation ends both sides with code 4
    FakeClockRun x;
    x.start_both();
    x.settle();
    // Raised before the decisions are sent and with no settle between, so the cancellation has to
    // win although a confirmation is there as well.
    x.cancel->raise();
    x.inviter_svc.decide(DecisionConfirm{{}});
    x.joiner_svc.decide(DecisionConfirm{{}});
    x.settle();
    EXPECT_EQ(failure_of(x.inviter_result).code, PairingFailureCode::ChannelCancelled);
    EXPECT_EQ(failure_of(x.inviter_result).reason, FailureReason::Channel);
  }
}

TEST(PairingWorkflow, StoreFailureAtTheEnd) {
  struct Case {
    StoreAnswer answer;
    std::optional<StoreFailure> reason;
  };
  // A hanging store gives no reason of its own; TimedOut is what the workflow reports once its
  // reply limit has passed.
  const Case cases[] = {
      {{StoreAnswer::Fail, StoreFailure::DatabaseError}, StoreFailure::DatabaseError},
      {{StoreAnswer::Hang}, StoreFailure::TimedOut},
  };
  for (const auto& c : cases) {
    FakeClockRun x;
    // Only the inviter's commit is scripted to go wrong; the joiner's store keeps its normal
    // answers.
    x.inviter_store.commit_answer = c.answer;
    x.start_both();
    x.settle();
    x.inviter_svc.decide(DecisionConfirm{{}});
    x.joiner_svc.decide(DecisionConfirm{{}});
    x.settle();
    // Needed by the hanging store, whose commit is given up only when this limit runs out.
    x.advance(1000ms);  // the store's reply limit in these runs
    auto f = failure_of(x.inviter_result);
    EXPECT_EQ(f.code, kStoreFailed);
    EXPECT_EQ(f.reason, FailureReason::StoreFailed);
    EXPECT_EQ(f.store_reason, c.reason);
    EXPECT_TRUE(completed(x.joiner_result));  // the other side stored its pairing
  }
}

}  // namespace

namespace {

// A peer that sends an impossible length, or closes in the middle of a frame, ends the inviter
// with the frame layer's code; nothing is stored.
TEST(PairingWorkflow, HostilePeerBytesEndTheInviter) {
  struct Case {
    const char* name;
    Bytes bytes;
    PairingFailureCode code;
  };
  // A length is four bytes, most significant first: 00 00 40 01 is 0x4001 = 16385, and 00 00 00 30
  // is 48. The last case resizes to 52 = 4 + 48 bytes, a whole frame, so it passes the frame layer
  // and is refused as Protocol.
  const Case cases[] = {
      {"length 16385", {0x00, 0x00, 0x40, 0x01, 1, 2, 3}, PairingFailureCode::ChannelBadLength},
      {"length 0", {0x00, 0x00, 0x00, 0x00}, PairingFailureCode::ChannelBadLength},
      {"closed after 10 of 48 bytes", {0x00, 0x00, 0x00, 0x30, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, PairingFailureCode::ChannelReadFailed},
      {"closed inside the length", {0x00, 0x00, 0x00}, PairingFailureCode::ChannelReadFailed},
      {"48 bytes of noise", [] { Bytes b = {0, 0, 0, 48}; b.resize(52, 0x77); return b; }(), PairingFailureCode::Protocol},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClockRun x;
    // Written straight to the socket, past the framing, with no joiner running. The bytes are
    // already waiting when the inviter starts, so no clock advance is needed.
    asio::write(x.joiner_raw->stream(), asio::buffer(c.bytes));
    // Ends the stream after these bytes, so a cut-off frame shows up as a failed read and not as a
    // timeout.
    x.joiner_raw->stream().shutdown(asio::socket_base::shutdown_send);
    x.start_inviter();
    x.settle();
    EXPECT_EQ(failure_of(x.inviter_result).code, c.code);
    EXPECT_EQ(x.inviter_store.commit_calls, 0);
  }
}

}  // namespace
