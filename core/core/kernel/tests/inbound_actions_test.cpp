// The inbound road's back half against a real router on a fake clock: service messages reach the
// mailbox before the envelope is accepted, and are refused when the mailbox stays full past the
// record's time limit; the kernel's own actions, repairs and device profiles.
#include <korvane/kernel/inbound_actions.hpp>
#include <korvane/kernel/inbound_transport.hpp>
#include <korvane/transport_quic/transport.hpp>

#include "../../tests/runtime_support.hpp"

#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <algorithm>

namespace korvane::kernel {
namespace {

using namespace std::chrono_literals;
using core::CoreErrorCode;
using router::ServiceInbox;
using supervisor::ServiceStatus;

// Fills the whole id with one byte, so device(2) and device(5) differ throughout and the first
// byte alone is enough to name a device in the call logs below.
DeviceId device(uint8_t n) {
  DeviceId d{};
  d.fill(n);
  return d;
}

// Plays the sender's side: it notes each answer in the order given and finishes accept without
// suspending. The limit is measured on the fixture's fake clock, so ten seconds pass only when a
// test advances it.
struct ScriptedResponder final : InboundResponder {
  std::chrono::nanoseconds limit = 10s;
  std::vector<std::string> answers;
  std::chrono::nanoseconds time_limit() const override { return limit; }
  asio::awaitable<void> accept(core::Instant) override {
    answers.emplace_back("accept");
    co_return;
  }
  void refuse() override { answers.emplace_back("refuse"); }
};

// Logs each call as text with the first byte of the device id, so a test can compare names,
// arguments and order in a single vector.
struct ScriptedPorts final : ActionPorts {
  std::vector<std::string> calls;
  // Empty means the call succeeds. The call is logged before the failure is returned, so a failing
  // step still shows up in calls.
  std::optional<CoreErrorCode> ensure_fails, refresh_fails;
  asio::awaitable<CoreResult<void>> ensure_conversation(DeviceId peer) override {
    calls.push_back("ensure " + std::to_string(peer[0]));
    if (ensure_fails) co_return base::unexpected(*ensure_fails);
    co_return CoreResult<void>{};
  }
  asio::awaitable<void> refresh_key_packages() override {
    calls.emplace_back("refresh_key_packages");
    co_return;
  }
  asio::awaitable<void> send_capability_states() override {
    calls.emplace_back("send_capability_states");
    co_return;
  }
  asio::awaitable<void> set_lan_candidates(DeviceId device, std::vector<std::string> addresses) override {
    calls.push_back("lan " + std::to_string(device[0]) + " " + std::to_string(addresses.size()));
    co_return;
  }
  asio::awaitable<CoreResult<void>> refresh_transport_peers() override {
    calls.emplace_back("refresh_transport_peers");
    if (refresh_fails) co_return base::unexpected(*refresh_fails);
    co_return CoreResult<void>{};
  }
  asio::awaitable<void> publish_trusted_devices() override {
    calls.emplace_back("publish_trusted_devices");
    co_return;
  }
};

// Both look-ups return the same conversation whatever id or peer they are asked for, so a test
// decides what the kernel finds by setting one field.
struct RepairStore final : InboundStore {
  std::optional<ConversationFacts> conversation;
  std::vector<uint64_t> closed_at;
  asio::awaitable<StoreResult<std::optional<ConversationFacts>>> get_direct_conversation(Id16) override {
    co_return conversation;
  }
  asio::awaitable<StoreResult<std::optional<ConversationFacts>>> find_direct_conversation_by_peer(DeviceId) override {
    co_return conversation;
  }
  // Notes the time and reports success but leaves conversation as it was, so a later look-up still
  // finds it until the test replaces or resets it.
  asio::awaitable<StoreResult<bool>> close_direct_conversation(Id16, uint64_t now_ms) override {
    closed_at.push_back(now_ms);
    co_return true;
  }
  asio::awaitable<StoreResult<void>> mark_refresh_due(DeviceId) override { co_return StoreResult<void>{}; }
};

// Stands in for a running service task: it stays suspended until the router's token is cancelled.
// The token is taken by value so that the coroutine frame holds its own copy while it waits.
asio::awaitable<void> wait_for(async::CancelToken token) { co_await token.cancelled(); }

// Members are built in the order declared and destroyed in reverse, and later ones are built from
// earlier ones: the router needs io, sender and time, and the inputs need the router, store and
// ports. Keep io first, so that it outlives whatever was spawned on it.
struct Fixture {
  asio::io_context io;
  core::FakeTime time;
  async::broadcast::Sender<core::CoreEvent> event_tx = async::broadcast::channel<core::CoreEvent>(256).first;
  // Subscribed while the fixture is being built, so events published by any later step are seen.
  async::broadcast::Receiver<core::CoreEvent> events = event_tx.subscribe();
  core_events::EventSender sender{event_tx};
  // Built with the fake clock, so waits on the router's time end when a test advances it and not
  // with real time.
  router::Router r{io.get_executor(), sender, async::CancelToken{}, &time};
  ScriptedPorts ports;
  RepairStore store;
  InboundMemory memory;
  // The worker starts as null. A test that needs one sets in.worker itself; the admission test
  // relies on it being absent.
  InboundInputs in{r, sender, time, nullptr, &store, ports};
  // The receiving ends stay here so that a test can act as the service, taking messages out to
  // make room or to inspect them.
  std::map<router::RouteId, async::mpsc::Receiver<ServiceInbox>> mailboxes;

  // Registers a route whose service already reports running. The router gets the sending end of
  // the mailbox and the test keeps the receiving end. A capacity of 1 lets a single filler make
  // the mailbox full.
  void add(router::RouteId id, size_t capacity = router::mailbox_capacity) {
    auto [mb_tx, mb_rx] = async::mpsc::channel<ServiceInbox>(capacity);
    auto [st_tx, st_rx] = async::watch::channel(ServiceStatus::of(ServiceStatus::running));
    auto [ct_tx, ct_rx] = async::watch::channel(supervisor::ServiceControl{});
    router::add_route(r, id, std::move(mb_tx), std::move(st_rx), std::move(ct_tx), async::spawn(io, wait_for(r.token)));
    mailboxes.emplace(id, std::move(mb_rx));
  }
  // Runs what is ready without blocking. An io_context that ran out of work stays stopped, and
  // without the restart a later poll would return at once and run nothing.
  void poll() {
    io.restart();
    io.poll();
  }
  // The record's sender and connection outlive the task, as the inbound record's own do.
  const DeviceId peer = device(2);
  const std::optional<router::SourceConnection> no_connection;
  // Starts one record's action and runs it as far as it can go without time passing; the returned
  // handle may still be unfinished. The responder is passed on by reference and must outlive the
  // task. Calls on one fixture share memory, so what earlier records left there affects later
  // ones.
  async::JoinHandle<void> finish(InboundAction action, InboundResponder& responder) {
    auto task = async::spawn(io, finish_record(in, memory, std::move(action), peer, no_connection, responder));
    poll();
    return task;
  }
  // Empties the event queue, so each call reports what came since the last one. Events of other
  // kinds are taken out too; a test that wants those drains the queue itself.
  std::vector<CoreErrorCode> errors() { return testing::error_codes(testing::drain(events)); }
  // Runs before any member is destroyed, while router, clock and io still exist. The first poll
  // starts the shutdown, and the two seconds let waits on the fake clock run out before the second
  // poll.
  ~Fixture() {
    auto done = async::spawn(io, router::shutdown(r));
    poll();
    time.advance(2s);
    poll();
  }
};

// Takes up a place in a mailbox. Its lane is the same as that of the clipboard messages the tests
// send, so the body of a single zero byte is what tells them apart.
router::PeerMessage filler() {
  router::PeerMessage m;
  m.lane = 2;
  m.body = {0};
  return m;
}

TEST(InboundActions, ServiceMessageWaitsForRoomWithinTheTimeLimit) {
  struct Case {
    const char* name;
    std::chrono::milliseconds drained_after;  // when the service takes its first message; 0: never
    std::vector<std::string> answers;
  };
  const Case cases[] = {
      {"room at once", 1ms, {"accept"}},
      {"drained just in time", 9'999ms, {"accept"}},
      {"held full past the limit", 0ms, {"refuse"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.add(router::route::clipboard, 1);
    auto& mailbox = f.mailboxes.at(router::route::clipboard);
    // Here 1 ms is a mark and not a delay: that case leaves the mailbox empty, while the other two
    // fill its single place before the record arrives.
    if (c.drained_after != 1ms) ASSERT_TRUE(f.r.routes.at(router::route::clipboard).mailbox.try_send(ServiceInbox{filler()}));
    ScriptedResponder responder;
    auto task = f.finish(action::Service{ServiceAction::clipboard, {7, 7}, 0}, responder);
    if (c.drained_after > 1ms) {
      f.time.advance(c.drained_after);
      f.poll();
      EXPECT_TRUE(responder.answers.empty());  // still waiting: nothing told to the sender yet
      ASSERT_TRUE(mailbox.try_recv());          // the service takes the filler
      f.poll();
    } else if (c.drained_after == 0ms) {
      // With a limit of 10 s the record is still unanswered at 9,999 ms. One more millisecond
      // makes exactly 10,000 and brings the refusal, so reaching the limit already counts as too
      // late.
      f.time.advance(9'999ms);
      f.poll();
      EXPECT_TRUE(responder.answers.empty());
      f.time.advance(1ms);
      f.poll();
    }
    EXPECT_TRUE(task.is_finished());
    EXPECT_EQ(responder.answers, c.answers);
    auto got = mailbox.try_recv();
    if (c.answers == std::vector<std::string>{"accept"}) {
      ASSERT_TRUE(got);
      auto* m = std::get_if<router::PeerMessage>(&*got);
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->lane, 2);
      // The sender is the peer the record came in with, since the action itself carries no device.
      EXPECT_EQ(m->sender, device(2));
      EXPECT_EQ(m->body, (base::Bytes{7, 7}));
    } else {
      // Only the filler is there, and nothing was published about the refusal.
      ASSERT_TRUE(got);
      EXPECT_EQ(std::get<router::PeerMessage>(*got).body, base::Bytes{0});
      // A second empty read shows that the refused message did not slip into the mailbox behind
      // the filler.
      EXPECT_FALSE(mailbox.try_recv());
    }
    EXPECT_TRUE(f.errors().empty());
  }
}

TEST(InboundActions, ServiceWithoutARouteIsRefusedAndErrorsAreNotAccepted) {
  Fixture f;
  ScriptedResponder responder;
  // No route was added, so the refusal comes within the first poll, without the clock moving: a
  // missing route is not waited for as a full mailbox is.
  auto a = f.finish(action::Service{ServiceAction::group_0, {1}, 0}, responder);
  EXPECT_TRUE(a.is_finished());
  EXPECT_EQ(responder.answers, std::vector<std::string>{"refuse"});
  ScriptedResponder second;
  // An error action publishes its code and leaves the responder without either answer.
  auto b = f.finish(action::Error{CoreErrorCode::timeout}, second);
  EXPECT_TRUE(second.answers.empty());
  EXPECT_EQ(f.errors(), std::vector<CoreErrorCode>{CoreErrorCode::timeout});
}

TEST(InboundActions, UnavailableServicesFollowRoutesAndSwitches) {
  Fixture f;
  // With no routes the mask has its full value; a service that can be reached clears its bit.
  EXPECT_EQ(unavailable_services(f.r), all_unavailable);
  f.add(router::route::clipboard);
  f.add(router::route::presence);
  f.add(router::route::pairing);
  // Clipboard and presence clear 0x0002 and 0x0004, together 0x0006. The pairing route changes
  // nothing in the mask.
  EXPECT_EQ(unavailable_services(f.r), all_unavailable & ~0x0006);
  // The route stays registered, yet switching it off sets presence's bit 0x0004 again, which
  // leaves 0x0002 for clipboard as the only cleared bit.
  ASSERT_TRUE(set_service_switch(f.r, router::route::presence, false));
  EXPECT_EQ(unavailable_services(f.r), all_unavailable & ~0x0002);
}

TEST(InboundActions, KernelActionsAreAcceptedThenCarriedOut) {
  Fixture f;
  f.add(router::route::presence);
  f.add(router::route::messaging);
  auto& presence = f.mailboxes.at(router::route::presence);

  ScriptedResponder ready;
  // One action reaches two places: the ports, in the order checked below, and the presence mailbox
  // as a notification.
  f.finish(action::ConversationReady{}, ready);
  EXPECT_EQ(ready.answers, std::vector<std::string>{"accept"});
  EXPECT_EQ(f.ports.calls, (std::vector<std::string>{"refresh_key_packages", "send_capability_states"}));
  auto note = presence.try_recv();
  ASSERT_TRUE(note);
  EXPECT_EQ(std::get<router::Notification>(*note).kind, notification_conversation_ready);

  f.ports.calls.clear();
  // A failing peer refresh must not stop the step after it: the trusted devices are still
  // published and the failure appears as a busy event.
  f.ports.refresh_fails = CoreErrorCode::busy;
  ScriptedResponder peers;
  f.finish(action::PeersChanged{}, peers);
  EXPECT_EQ(f.ports.calls, (std::vector<std::string>{"refresh_transport_peers", "publish_trusted_devices"}));
  EXPECT_EQ(f.errors(), std::vector<CoreErrorCode>{CoreErrorCode::busy});

  ScriptedResponder acked;
  Id16 id{};
  id.fill(9);
  // An acknowledged delivery is told twice, as a published event for listeners and as a lane 1
  // message to the messaging service with the bare id bytes as its body.
  f.finish(action::DeliveryAcknowledged{id}, acked);
  EXPECT_EQ(acked.answers, std::vector<std::string>{"accept"});
  // The errors call above already emptied the queue, so the single event counted here belongs to
  // this action.
  auto published = testing::drain(f.events);
  ASSERT_EQ(published.size(), 1u);
  auto* changed = std::get_if<core::events::DeliveryChanged>(&published[0]);
  ASSERT_NE(changed, nullptr);
  EXPECT_EQ(changed->message_id, id);
  EXPECT_EQ(changed->state.kind, core::DeliveryState::Kind::delivered);
  auto to_messaging = f.mailboxes.at(router::route::messaging).try_recv();
  ASSERT_TRUE(to_messaging);
  EXPECT_EQ(std::get<router::PeerMessage>(*to_messaging).lane, 1);
  EXPECT_EQ(std::get<router::PeerMessage>(*to_messaging).body, base::Bytes(id.begin(), id.end()));
}

TEST(InboundActions, DeviceProfileNotifiesPresenceOncePerAnnouncedDevice) {
  Fixture f;
  f.add(router::route::presence);
  auto& presence = f.mailboxes.at(router::route::presence);
  // The profile comes from device 2 with one address and announces device 5, so the two ids cannot
  // be mixed up without the checks noticing.
  action::DeviceProfile profile{device(2), std::vector<std::string>{"192.168.1.4:45817"}, device(5)};
  // Both rounds use the same fixture, so the second sees what the first left behind: the port
  // calls are repeated, the notification to presence is not.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    f.ports.calls.clear();
    ScriptedResponder responder;
    f.finish(profile, responder);
    EXPECT_EQ(f.ports.calls,
              (std::vector<std::string>{"lan 2 1", "publish_trusted_devices", "send_capability_states"}));
    auto note = presence.try_recv();
    EXPECT_EQ(bool(note), round == 0);
    if (note) {
      const auto& n = std::get<router::Notification>(*note);
      EXPECT_EQ(n.kind, notification_profile_announced);
      EXPECT_EQ(std::get<router::DeviceNote>(n.payload).device, device(5));
    }
  }
  f.ports.calls.clear();
  ScriptedResponder bare;
  // Without addresses the LAN step is skipped, while the other two port calls still happen.
  f.finish(action::DeviceProfile{device(2), std::nullopt, std::nullopt}, bare);
  EXPECT_EQ(f.ports.calls, (std::vector<std::string>{"publish_trusted_devices", "send_capability_states"}));
}

TEST(InboundActions, RepairIsSpacedByTheLedger) {
  Fixture f;
  // Read once and valid for the whole test, because the clock is never advanced; ages are made by
  // moving the conversation's update time back. The value is unsigned, so it must be larger than
  // the greatest age subtracted from it or the result wraps.
  const uint64_t now = static_cast<uint64_t>(f.time.clock().now_ms());
  struct Step {
    uint64_t age_ms;  // how long ago the conversation was last updated
    bool repaired;
    uint32_t attempts_after;
  };
  // Three repairs within six hours: the fourth needs the conversation 240 s old.
  const Step steps[] = {
      {29'999, false, 0}, {30'000, true, 1}, {59'999, false, 1}, {60'000, true, 2},
      {120'000, true, 3}, {239'999, false, 3}, {240'000, true, 4},
  };
  // The steps build on each other through the shared memory, so their order matters. The age
  // needed doubles with each counted repair: 30,000 ms at none, 60,000 at one, 120,000 at two and
  // 240,000 at three. One millisecond less leaves both the store and the count untouched.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.age_ms);
    f.store.conversation = ConversationFacts{Id16{3}, device(2), true, true, now - s.age_ms};
    f.store.closed_at.clear();
    f.ports.calls.clear();
    ScriptedResponder responder;
    f.finish(action::RepairConversation{device(2)}, responder);
    // The record is accepted whether or not a repair was due, so the sender cannot tell the two
    // cases apart from the answer.
    EXPECT_EQ(responder.answers, std::vector<std::string>{"accept"});
    EXPECT_EQ(f.store.closed_at.size(), s.repaired ? 1u : 0u);
    EXPECT_EQ(f.ports.calls, s.repaired ? std::vector<std::string>{"ensure 2"} : std::vector<std::string>{});
    EXPECT_EQ(f.memory.repairs[device(2)].attempts, s.attempts_after);
  }
  // A failing set-up is reported and the attempt stays counted.
  f.ports.ensure_fails = CoreErrorCode::storage;
  // This is 30,000 ms doubled seven times, far more than the 240,000 the previous repair needed,
  // so spacing does not hold this attempt back.
  f.store.conversation->updated_at_ms = now - 3'840'000;
  ScriptedResponder responder;
  f.finish(action::RepairConversation{device(2)}, responder);
  EXPECT_EQ(f.memory.repairs[device(2)].attempts, 5u);
  EXPECT_EQ(f.errors(), std::vector<CoreErrorCode>{CoreErrorCode::storage});
  // No conversation: nothing, no event.
  f.store.conversation.reset();
  f.finish(action::RepairConversation{device(2)}, responder);
  // The set-up is still scripted to fail, so the empty error list that follows also shows it was
  // not tried without a conversation.
  EXPECT_EQ(f.memory.repairs[device(2)].attempts, 5u);
  EXPECT_TRUE(f.errors().empty());
}

TEST(InboundActions, AdmissionDropsRecordsBeyondTheBucket) {
  Fixture f;
  int answered = 0;
  // Builds a fresh record with its own responder each time, because handling a record takes
  // ownership of it.
  auto record = [&] {
    auto r = std::make_unique<InboundEnvelope>();
    r->envelope.content_type = wire::ContentType::mls_application;
    r->peer = device(2);
    r->responder = std::make_unique<ScriptedResponder>();
    return r;
  };
  // Without a worker every admitted record ends in error {not_initialized}; the record past the
  // bucket publishes backpressure once, the next one nothing.
  for (int i = 0; i < 102; ++i) {
    InboundRecord item = record();
    auto task = async::spawn(f.io, handle_inbound_record(f.in, f.memory, std::move(item)));
    f.poll();
    // Counts tasks that ended, whatever answer their responder got; a dropped record must end its
    // task as well.
    answered += task.is_finished();
  }
  EXPECT_EQ(answered, 102);
  auto codes = f.errors();
  // Of 102 records 100 are admitted and give one code each, the 101st adds backpressure and the
  // 102nd adds nothing, which makes 101. The clock stands still throughout, so no time passes in
  // which the bucket could refill.
  ASSERT_EQ(codes.size(), 101u);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), CoreErrorCode::not_initialized), 100);
  EXPECT_EQ(codes.back(), CoreErrorCode::backpressure);
  // Something that is not an envelope record is dropped without a word.
  struct Other final : InboundPayload {};
  auto task = async::spawn(f.io, handle_inbound_record(f.in, f.memory, std::make_unique<Other>()));
  f.poll();
  EXPECT_TRUE(task.is_finished());
  EXPECT_TRUE(f.errors().empty());
}

// A worker that answers continuity envelopes as transfer frames numbered in the order it saw
// them, except those whose ciphertext is ee 02 03, and records how it was called.
struct BatchingWorker final : InboundWorker {
  std::vector<std::string> calls;
  // Shared by the single and the batch call, so the numbers show the order across both.
  uint8_t next = 0;
  // The number is taken before the check, so a failing envelope uses one up and leaves a gap that
  // the test can see. The bytes are searched for anywhere in the input because the worker is
  // handed the encoded envelope and not just its ciphertext.
  WorkerResult<ContinuityResult> frame(const base::Bytes& encoded) {
    const uint8_t failing[] = {0xee, 2, 3};
    uint8_t n = next++;
    if (std::search(encoded.begin(), encoded.end(), std::begin(failing), std::end(failing)) != encoded.end())
      return base::unexpected(WorkerKind{4});
    return ContinuityResult{ContinuityResult::Kind::transfer, 0, 2, {n}, {}};
  }
  // Takes no number, so an application message between two transfer frames does not shift their
  // count.
  asio::awaitable<WorkerResult<void>> refuse_application(base::Bytes, uint64_t, DeviceId) override {
    calls.emplace_back("application");
    co_return WorkerResult<void>{};
  }
  // This and the other calls the test does not expect return a failure, so reaching one by mistake
  // would change the errors checked at the end.
  asio::awaitable<WorkerResult<bool>> join_welcome(base::Bytes, Id16, Id16, uint64_t, uint64_t, DeviceId) override {
    co_return base::unexpected(WorkerKind{4});
  }
  asio::awaitable<WorkerResult<void>> key_refresh(base::Bytes, uint64_t, DeviceId) override {
    co_return base::unexpected(WorkerKind{4});
  }
  asio::awaitable<WorkerResult<SessionControlResult>> receive_session_control(base::Bytes, uint64_t, DeviceId,
                                                                              uint16_t) override {
    co_return base::unexpected(WorkerKind{4});
  }
  asio::awaitable<WorkerResult<ContinuityResult>> receive_continuity(base::Bytes envelope, uint64_t, DeviceId peer,
                                                                     uint16_t, bool) override {
    calls.push_back("one from " + std::to_string(peer[0]));
    co_return frame(envelope);
  }
  // Gives back one result per input in the same order, failures included, so that each result can
  // be matched to its record by position.
  asio::awaitable<std::vector<WorkerResult<ContinuityResult>>> receive_continuity_batch(
      std::vector<ContinuityInput> envelopes, uint64_t, DeviceId peer, uint16_t) override {
    calls.push_back(std::to_string(envelopes.size()) + " from " + std::to_string(peer[0]));
    std::vector<WorkerResult<ContinuityResult>> out;
    for (const auto& e : envelopes) out.push_back(frame(e.envelope));
    co_return out;
  }
  asio::awaitable<WorkerResult<bool>> complete_setup(base::Bytes, uint64_t, DeviceId) override {
    co_return base::unexpected(WorkerKind{4});
  }
  asio::awaitable<WorkerResult<Id16>> apply_acknowledgement(base::Bytes, uint64_t, DeviceId) override {
    co_return base::unexpected(WorkerKind{4});
  }
};

// Records taken together: consecutive continuity and file-manifest envelopes of one peer go to the
// worker as one batch, anything else (another peer, another content type) goes on its own between
// them, and every record is answered in its order with its own answer.
TEST(InboundActions, ConsecutiveContinuityEnvelopesOfOnePeerGoTogether) {
  Fixture f;
  f.add(router::route::transfer);
  BatchingWorker worker;
  f.in.worker = &worker;
  // Rows 0 to 2 form one batch although their types differ, and row 1 is the one that fails. Row 3
  // has another content type and breaks the run, so row 4 goes alone. Row 5 has the same type as
  // row 4 but another peer, so it starts a new batch with row 6.
  struct In {
    wire::ContentType type;
    uint8_t peer;
    uint8_t first_byte;
  } ins[] = {
      {wire::ContentType::file_manifest, 2, 1},   {wire::ContentType::file_manifest, 2, 0xee},
      {wire::ContentType::continuity, 2, 1},      {wire::ContentType::mls_application, 2, 1},
      {wire::ContentType::file_manifest, 2, 1},   {wire::ContentType::file_manifest, 3, 1},
      {wire::ContentType::file_manifest, 3, 1},
  };
  // Each responder notes its answer in one log, so the order of the answers shows.
  struct Logged final : InboundResponder {
    std::vector<std::string>* log;
    size_t index;
    Logged(std::vector<std::string>* l, size_t i) : log(l), index(i) {}
    std::chrono::nanoseconds time_limit() const override { return 10s; }
    asio::awaitable<void> accept(core::Instant) override {
      log->push_back("accept " + std::to_string(index));
      co_return;
    }
    void refuse() override { log->push_back("refuse " + std::to_string(index)); }
  };
  std::vector<std::string> log;
  std::vector<InboundRecord> records;
  for (const auto& in : ins) {
    auto r = std::make_unique<InboundEnvelope>();
    // The size is read before the record is added, so the ids run from 1 to 7 and no two envelopes
    // share one.
    r->envelope.id.fill(uint8_t(records.size() + 1));
    r->envelope.sender = device(in.peer);
    r->envelope.recipient = protocol::Recipient::to_conversation(Id16{7});
    r->envelope.content_type = in.type;
    r->envelope.ciphertext = {in.first_byte, 2, 3};
    r->envelope.created_at_ms = 1'700'000'000'000;
    r->envelope.expires_at_ms = r->envelope.created_at_ms + 60'000;
    r->peer = device(in.peer);
    r->responder = std::make_unique<Logged>(&log, records.size());
    records.push_back(std::move(r));
  }
  auto task = async::spawn(f.io, handle_inbound_records(f.in, f.memory, std::move(records)));
  f.poll();
  EXPECT_TRUE(task.is_finished());
  EXPECT_EQ(worker.calls, (std::vector<std::string>{"3 from 2", "application", "one from 2", "2 from 3"}));
  // Row 1 is missing from the log: a record the worker fails on is neither accepted nor refused,
  // and the rest of its batch is still accepted.
  EXPECT_EQ(log, (std::vector<std::string>{"accept 0", "accept 2", "accept 3", "accept 4", "accept 5", "accept 6"}));
  // The frames reached the transfer service in their order, the failing one excepted.
  std::vector<int> bodies;
  auto& mailbox = f.mailboxes.at(router::route::transfer);
  while (auto m = mailbox.try_recv()) {
    auto* message = std::get_if<router::PeerMessage>(&*m);
    if (message && message->body.size() == 1) bodies.push_back(message->body[0]);
  }
  // Row 1 used up number 1 and row 3 took none, so rows 0, 2, 4, 5 and 6 arrive as 0, 2, 3, 4 and
  // 5.
  EXPECT_EQ(bodies, (std::vector<int>{0, 2, 3, 4, 5}));
  EXPECT_EQ(f.errors(), (std::vector<CoreErrorCode>{CoreErrorCode::storage}));
}

// The transport's own acknowledgement behind the responder: a message the full mailbox never takes
// refuses the envelope (the reject command), one it takes is acknowledged with the envelope's id.
TEST(InboundActions, TransportAcknowledgementFollowsTheMailbox) {
  using transport_quic::TransportCommand;
  namespace tc = transport_quic::command;
  Fixture f;
  f.add(router::route::clipboard, 1);
  auto [tx, rx] = async::mpsc::channel<TransportCommand>(4);
  // The lambda keeps its own sender and gives a copy to each acknowledgement, since it builds two
  // records. The id repeats the low byte of the inbound number, so 41 and 42 can be recognised in
  // either field.
  auto record = [&, tx = tx](uint64_t inbound_id) mutable {
    transport_quic::MessageId id{};
    id.fill(static_cast<uint8_t>(inbound_id));
    wire::EnvelopeV1 envelope;
    envelope.id = id;
    return from_transport(transport_quic::InboundEnvelopeRecord{
        std::move(envelope), transport_quic::InboundAck(std::chrono::milliseconds(200), tx, inbound_id, id),
        std::nullopt, device(2)});
  };
  ASSERT_TRUE(f.r.routes.at(router::route::clipboard).mailbox.try_send(ServiceInbox{filler()}));
  auto held = record(41);
  EXPECT_EQ(held.peer, device(2));
  // The responder belongs to the record, so held must keep it until the task has finished; it is
  // reset only after that has been checked.
  auto refused = f.finish(action::Service{ServiceAction::clipboard, {1}, 0}, *held.responder);
  EXPECT_EQ(held.responder->time_limit(), std::chrono::milliseconds(200));
  // The wait is bounded by the 200 ms given to the acknowledgement, and reaching exactly that is
  // enough for the refusal.
  f.time.advance(200ms);
  f.poll();
  EXPECT_TRUE(refused.is_finished());
  auto reject = rx.try_recv();
  ASSERT_TRUE(reject);
  // In the command variant index 1 is the rejection and index 0 the acknowledgement, so a wrong
  // kind fails here before std::get would throw.
  ASSERT_EQ(reject->index(), 1u);
  EXPECT_EQ(std::get<tc::RejectInbound>(*reject).inbound_id, 41u);
  held.responder.reset();  // answered already: dropping it sends nothing more
  EXPECT_FALSE(rx.try_recv());

  ASSERT_TRUE(f.mailboxes.at(router::route::clipboard).try_recv());  // the service drains the filler
  auto taken = record(42);
  auto accepted = f.finish(action::Service{ServiceAction::clipboard, {2}, 0}, *taken.responder);
  // The mailbox has room now, so the acknowledgement is already queued after the first poll, with
  // no time passing.
  auto ack = rx.try_recv();
  ASSERT_TRUE(ack);
  ASSERT_EQ(ack->index(), 0u);
  auto& a = std::get<tc::AckInbound>(*ack);
  EXPECT_EQ(a.inbound_id, 42u);
  EXPECT_EQ(a.message_id[0], 42);
  (void)a.reply.send(transport_quic::TransportResult<void>{});
  // The test has just replied in the transport's place; this poll lets the waiting coroutines see
  // that reply before the task is checked.
  f.poll();
  EXPECT_TRUE(accepted.is_finished());
  // The message itself is in the mailbox as well, so the envelope was not acknowledged without
  // being delivered.
  EXPECT_TRUE(f.mailboxes.at(router::route::clipboard).try_recv());
}

}  // namespace
}  // namespace korvane::kernel
