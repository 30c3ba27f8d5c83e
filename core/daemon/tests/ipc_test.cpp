// Request handling, the replay cache, the client hub and the event bridge against a recording
// core (its command queue read back by the test) and an injected monotonic clock.
#include <korvane/daemon/client_hub.hpp>
#include <korvane/daemon/command_json.hpp>
#include <korvane/daemon/event_bridge.hpp>
#include <korvane/daemon/event_json.hpp>
#include <korvane/daemon/replay_cache.hpp>
#include <korvane/daemon/requests.hpp>

#include <base/clock.hpp>

#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane::daemon {
namespace {

using E = LocalIpcResponseError;
namespace op = local_ipc::operation;
namespace ev = core::events;
using local_ipc::LocalIpcEventKind;

base::Bytes bytes(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

// A core whose command queue the test reads.
struct RecordingCore {
  // Both ends must come from one channel, so this constructor makes the pair and hands it to the
  // one below, which splits it. The capacity is the number of commands that fit before a send
  // finds the queue full.
  explicit RecordingCore(size_t capacity = 128) : RecordingCore(async::mpsc::channel<core::CoreCommand>(capacity)) {}
  // The context gets the sending half and `queue` the receiving half. No kernel runs behind the
  // handle, so a command stays queued until names() takes it.
  explicit RecordingCore(std::pair<async::mpsc::Sender<core::CoreCommand>, async::mpsc::Receiver<core::CoreCommand>> ch)
      : context(core::CoreHandle{ch.first, core_events::EventSender{async::broadcast::channel<core::CoreEvent>(512).first},
                                 async::CancelToken{}, async::watch::channel<std::optional<bool>>(std::nullopt).second}) {
    queue.emplace(std::move(ch.second));
  }
  // Drains the queue without waiting, so a second call returns just the commands sent since the
  // first. Don't call it after stop(): it reads through `queue`, which is empty then.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    while (auto c = queue->try_recv()) out.emplace_back(c->name());
    return out;
  }
  // Destroys the receiver, which closes the channel as a core that has ended would; later sends
  // then fail as closed and no longer as full.
  void stop() { queue.reset(); }

  RequestContext context;
  // Optional so that stop() can destroy the receiver while the context and its sender live on.
  std::optional<async::mpsc::Receiver<core::CoreCommand>> queue;
};

std::string command_json(core::CoreCommand c) { return write_command(c); }

core::cmd::DecidePairing decision(core::PairingDecision d) {
  core::cmd::DecidePairing c;
  c.session_id[0] = 1;
  c.decision = d;
  return c;
}

// One request with everything it may cause. An empty `reached` means the request must be turned
// away or answered without the core, and the default `answer` means the response carries no
// payload.
struct Row {
  const char* name;
  LocalIpcOperation operation;
  std::string payload;
  E error;
  std::vector<std::string> reached;  // commands the core sees
  std::string answer = "";
};

// Pins which layer settles a request. An `ok` on a command row means the command was queued, since
// nothing here executes it. Operations that take no payload refuse even "{}", and an operation
// that takes a command refuses JSON naming a different one.
TEST(Requests, NormalModeOperationTable) {
  // Built with the daemon's own command writer, so the rows below also check that what it writes
  // can be read back by the request parser.
  const std::string reject = command_json(decision(core::PairingDecision::reject));
  const std::string confirm = command_json(decision(core::PairingDecision::confirm));
  const std::string list_services = R"({"command":"list_services"})";
  const std::vector<Row> rows = {
      {"hello", op::hello, "", E::ok, {"list_trusted_devices"}, "\"starting\""},
      {"hello with payload", op::hello, "x", E::invalid_request, {}},
      {"subscribe", op::subscribe_events, "", E::ok, {}},
      {"close with payload", op::close, "{}", E::invalid_request, {}},
      {"recover_core", op::recover_core, "", E::invalid_state, {}},
      {"recover_core with payload", op::recover_core, "{}", E::invalid_state, {}},
      {"create_pairing_invite", op::create_pairing_invite, "", E::ok, {"create_pairing_invite"}},
      {"list_groups with payload", op::list_groups, "{}", E::invalid_request, {}},
      {"list_direct_conversations", op::list_direct_conversations, "", E::ok, {"list_direct_conversations"}},
      {"list_services", 34, list_services, E::ok, {"list_services"}},
      {"list_services empty", 34, "", E::invalid_request, {}},
      {"list_services malformed", 34, "{\"command\":", E::invalid_request, {}},
      {"offer_file carrying another command", 29, list_services, E::invalid_request, {}},
      {"confirm_pairing with reject", 4, reject, E::invalid_request, {}},
      {"refuse_pairing with reject", 5, reject, E::ok, {"decide_pairing"}},
      {"confirm_pairing with confirm", 4, confirm, E::ok, {"decide_pairing"}},
      {"mirror_ticket before the mirror socket", op::mirror_ticket,
       R"({"session_id":"00112233-4455-4677-8899-aabbccddeeff"})", E::invalid_state, {}},
      {"mirror_ticket without a UUID", op::mirror_ticket, R"({"session_id":"nope"})", E::invalid_request, {}},
  };
  for (const auto& r : rows) {
    // A new core for each row keeps the commands of one row out of the next row's `reached`.
    RecordingCore core;
    auto a = handle_request_payload(core.context, r.operation, bytes(r.payload));
    EXPECT_EQ(a.error, r.error) << r.name;
    // Compares the whole list in order, so an extra command fails the row just as a missing one
    // does.
    EXPECT_EQ(core.names(), r.reached) << r.name;
    EXPECT_EQ(base::as_text(a.payload), r.answer) << r.name;
  }
}

// The greeting also sends list_trusted_devices, but its answer must not depend on that send. The
// test tries it with a full queue and then with a closed one, next to a plain command that reports
// each condition.
TEST(Requests, GreetingFollowsTheLifecycleCellAndSurvivesAFullQueue) {
  RecordingCore core(1);
  // Takes the single slot of the queue. Nothing reads it before stop(), so later sends meet a full
  // channel.
  ASSERT_TRUE(core::send_command(core.context.core, core::cmd::ListServices{}));  // queue now full
  core.context.lifecycle->set(core::LifecycleState::ready);
  auto a = handle_request_payload(core.context, op::hello, {});
  EXPECT_EQ(a, (Answer{E::ok, bytes("\"ready\"")}));
  EXPECT_EQ(handle_request_payload(core.context, 34, bytes(R"({"command":"list_services"})")).error, E::overloaded);
  // From here the channel is closed, so the same list_services request changes from `overloaded`
  // to `invalid_state`.
  core.stop();
  EXPECT_EQ(handle_request_payload(core.context, 34, bytes(R"({"command":"list_services"})")).error, E::invalid_state);
  EXPECT_EQ(handle_request_payload(core.context, op::hello, {}).error, E::ok);
}

TEST(Requests, CoreErrorKindsMapToResponseErrors) {
  using C = core::CoreErrorCode;
  // The mapping is many to one: seven codes share `invalid_state` and two share `invalid_request`,
  // so a client cannot tell those apart from the response error alone.
  const std::pair<C, E> table[] = {
      {C::backpressure, E::overloaded}, {C::busy, E::busy}, {C::invalid_input, E::invalid_request},
      {C::incompatible_peer, E::invalid_request}, {C::storage, E::recovery_required}, {C::timeout, E::timeout},
      {C::internal, E::internal}, {C::not_initialized, E::invalid_state}, {C::vault_unavailable, E::invalid_state},
      {C::cancelled, E::invalid_state}, {C::permission_denied, E::invalid_state},
      {C::feature_unavailable, E::invalid_state}, {C::discovery_unavailable, E::invalid_state},
      {C::needs_direct_path, E::invalid_state}};
  for (auto [code, error] : table) EXPECT_EQ(response_error(code), error) << core::error_text(code);
}

// Grants by the first byte of the session id, so a test picks the outcome with the first two
// digits of the UUID: "00…" gets a ticket and "10…" gets none.
struct FakeMirror : MirrorTicketHost {
  std::optional<MirrorTicketGrant> grant_ticket(const core::Uuid& id) override {
    if (id[0] != 0x00) return std::nullopt;
    // The path holds a byte that is not valid UTF-8 and the label holds quotes, so the answer is
    // well-formed JSON only if both are treated when it is written.
    return MirrorTicketGrant{std::string(64, 'a'), "/run/user/1/korvane/mirror\xff.sock", "Phone \"A\""};
  }
};

TEST(Requests, MirrorTicket) {
  RecordingCore core;
  // Copied before the host is set, and the requests below go through the copy. They succeed only
  // because copies of a context share the place where the host is kept.
  RequestContext copy = core.context;
  set_mirror_host(core.context, std::make_shared<FakeMirror>());
  // The id is given as a one-element array here and as an object below; the parser accepts both
  // forms.
  auto a = handle_request_payload(copy, op::mirror_ticket, bytes(R"(["00112233-4455-4677-8899-aabbccddeeff"])"));
  EXPECT_EQ(a.error, E::ok);
  // The byte 0xff comes back as EF BF BD, the UTF-8 form of the replacement character U+FFFD, and
  // the quotes of the label come back escaped.
  EXPECT_EQ(base::as_text(a.payload), "{\"ticket\":\"" + std::string(64, 'a') +
                                          "\",\"socket\":\"/run/user/1/korvane/mirror\xef\xbf\xbd.sock\",\"label\":\"Phone \\\"A\\\"\"}");
  // A well-formed id that the host has no ticket for is a matter of state, not of the request,
  // hence `invalid_state`.
  EXPECT_EQ(handle_request_payload(copy, op::mirror_ticket, bytes(R"({"session_id":"10112233-4455-4677-8899-aabbccddeeff"})")).error,
            E::invalid_state);
  // The id alone would be granted; the text after the closing brace makes the whole payload
  // invalid.
  EXPECT_EQ(handle_request_payload(copy, op::mirror_ticket, bytes(R"({"session_id":"00112233-4455-4677-8899-aabbccddeeff"} x)")).error,
            E::invalid_request);
}

// In limited mode the answer follows from the lifecycle state, without a core. In these rows
// recover_core raises the reset flag just when the state is panicked or recovery_required and the
// payload is empty. Operations 29 and 34 are turned away with an error that tells
// recovery_required from the other states.
TEST(Requests, LimitedModeTable) {
  using S = core::LifecycleState;
  struct L {
    S state;
    LocalIpcOperation operation;
    const char* payload;
    E error;
    bool reset;
  };
  const L rows[] = {
      {S::vault_locked, op::recover_core, "", E::invalid_state, false},
      {S::panicked, op::recover_core, "", E::ok, true},
      {S::recovery_required, op::recover_core, "", E::ok, true},
      {S::panicked, op::recover_core, "{}", E::invalid_request, false},
      {S::recovery_required, 29, "", E::recovery_required, false},
      {S::vault_locked, 29, "", E::invalid_state, false},
      {S::vault_unavailable, 34, R"({"command":"list_services"})", E::invalid_state, false},
      {S::panicked, op::subscribe_events, "", E::ok, false},
      {S::panicked, op::close, "x", E::invalid_request, false},
      {S::vault_locked, op::hello, "x", E::invalid_request, false},
  };
  for (const auto& r : rows) {
    // Built anew for each row, so a flag raised by one recover_core row cannot make a later row
    // pass.
    LimitedContext context{r.state};
    auto a = handle_limited_request(context, r.operation, bytes(r.payload));
    EXPECT_EQ(a.error, r.error) << int(r.operation);
    EXPECT_EQ(context.reset->load(), r.reset) << int(r.operation);
  }
  EXPECT_EQ(handle_limited_request(LimitedContext{S::vault_unavailable}, op::hello, {}),
            (Answer{E::ok, bytes("\"vault_unavailable\"")}));
}

// The session's order of work on one request: prune and look up, replay or refuse, else execute
// and store. Returns the response frame's bytes.
struct Session {
  RecordingCore core;
  ReplayCache cache;
  base::FakeClock clock;
  base::Bytes request(const local_ipc::RequestId& id, LocalIpcOperation operation, std::string_view payload) {
    auto p = bytes(payload);
    auto found = cache.lookup(id, operation, p, clock.monotonic());
    Answer answer;
    if (found.verdict == ReplayCache::Verdict::replay) {
      answer = *found.answer;
    } else if (found.verdict == ReplayCache::Verdict::reused_id) {
      // Not stored, so the first answer under this id stays available for a true repeat.
      answer = {E::invalid_request, {}};
    } else {
      answer = handle_request_payload(core.context, operation, p);
      // Stores the answer whatever its error, together with the operation and payload that a later
      // lookup compares. The age of the entry counts from this moment.
      cache.store(id, operation, p, answer, clock.monotonic());
    }
    // Returns the encoded frame, so a test that compares two results checks id, error and payload
    // byte for byte.
    return *local_ipc::encode_frame(local_ipc::LocalIpcResponse{id, answer.error, answer.payload});
  }
};

// The number fills the first four bytes and the fixed byte lies outside them, so different numbers
// give different ids and id_of(0) is not all zeros.
local_ipc::RequestId id_of(uint32_t n) {
  local_ipc::RequestId id{};
  std::memcpy(id.data(), &n, sizeof n);
  id[6] = 0x40;
  return id;
}

TEST(ReplayCache, RepeatsReplayReusesRefuseAndEntriesAge) {
  Session s;
  const std::string list = R"({"command":"list_services"})";
  auto first = s.request(id_of(1), 34, list);
  s.core.context.lifecycle->set(core::LifecycleState::ready);
  auto hello = s.request(id_of(2), op::hello, "");
  // One second short of the 120 s an answer is kept, so both repeats below must still be replayed.
  s.clock.advance(std::chrono::seconds(119));
  EXPECT_EQ(s.request(id_of(1), 34, list), first);
  EXPECT_EQ(s.request(id_of(2), op::hello, ""), hello);  // the earlier answer, "starting" no more
  // Four requests were made but two commands arrived: the replays did not reach the core.
  EXPECT_EQ(s.core.names(), (std::vector<std::string>{"list_services", "list_trusted_devices"}));
  // The same id with another payload or operation is refused, and the first answer stays.
  auto refused = *local_ipc::decode_frame(s.request(id_of(1), 34, R"({"command":"list_services","x":1})"));
  EXPECT_EQ(std::get<local_ipc::LocalIpcResponse>(refused).error, E::invalid_request);
  EXPECT_EQ(std::get<local_ipc::LocalIpcResponse>(*local_ipc::decode_frame(s.request(id_of(1), 41, list))).error,
            E::invalid_request);
  EXPECT_EQ(s.request(id_of(1), 34, list), first);
  EXPECT_TRUE(s.core.names().empty());
  // 120 s after the first answer the request is executed again.
  s.clock.advance(std::chrono::seconds(1));
  // This id was replayed at 119 s and is still executed at 120 s, so a replay does not extend the
  // life of an entry.
  s.request(id_of(1), 34, list);
  EXPECT_EQ(s.core.names(), (std::vector<std::string>{"list_services"}));
}

TEST(ReplayCache, ErrorsAreCachedAndTheOldestIsEvicted) {
  Session s;
  auto bad = s.request(id_of(0), 34, "");
  // subscribe_events sends the core nothing, so these 255 requests fill the cache to 256 entries
  // and leave the command queue empty for the check at the end.
  for (uint32_t i = 1; i < 256; ++i) s.request(id_of(i), op::subscribe_events, "");
  EXPECT_EQ(s.cache.size(), 256u);
  EXPECT_EQ(s.request(id_of(0), 34, ""), bad);  // an error answer is replayed too
  // Id 0 was replayed just above and still goes first, so eviction follows the order of storing
  // and not of last use.
  s.request(id_of(256), op::subscribe_events, "");  // the 257th id evicts id 0
  EXPECT_EQ(s.cache.size(), 256u);
  // Sent with a payload other than the first one. Were the entry still held, this would be refused
  // as a reused id, so the command reaching the core proves the eviction.
  s.request(id_of(0), 34, R"({"command":"list_services"})");  // executed: no longer known
  EXPECT_EQ(s.core.names(), (std::vector<std::string>{"list_services"}));
  // With a capacity of zero, store() keeps nothing, so no request would be replayed.
  ReplayCache off(0);
  off.store(id_of(1), 34, {}, {}, s.clock.monotonic());
  EXPECT_EQ(off.size(), 0u);
}

TEST(ReplayCache, LargeRequestsHoldOnlySmallEntries) {
  ReplayCache cache;
  base::FakeClock clock;
  base::Bytes payload(1u << 20, 'x');
  for (uint32_t i = 0; i < 256; ++i) {
    // The payloads differ in this byte alone, and 256 entries use each of its values once.
    payload[0] = static_cast<uint8_t>(i);
    cache.store(id_of(i), 34, payload, Answer{E::invalid_request, {}}, clock.monotonic());
  }
  EXPECT_EQ(cache.size(), 256u);
  // The bound is 65,536 bytes for the whole cache, while the payloads stored add up to 256 MiB. An
  // entry therefore cannot hold a copy of its payload.
  EXPECT_LT(cache.held_bytes(), 256u * 256u);  // under 256 bytes an entry, not 1 MiB
  // Rebuilds the payload stored under id 5: first byte 5, the rest 'x'.
  payload[0] = 5;
  EXPECT_EQ(cache.lookup(id_of(5), 34, payload, clock.monotonic()).verdict, ReplayCache::Verdict::replay);
  // Same length and same first byte, one later byte changed: the lookup must notice it although
  // the payload itself is not kept.
  payload[1] = 'y';
  EXPECT_EQ(cache.lookup(id_of(5), 34, payload, clock.monotonic()).verdict, ReplayCache::Verdict::reused_id);
}

TEST(ClientHub, NumbersAcrossSubscribersAndCutsOffLaggards) {
  ClientHub hub;
  // Numbers are used up even without a subscriber. These four take 1 to 4, so the first event
  // `late` sees is number 5.
  for (int i = 0; i < 4; ++i) hub.publish(LocalIpcEventKind::device, bytes("{}"));  // nobody listens
  auto late = hub.subscribe();
  hub.publish(LocalIpcEventKind::device, bytes("{\"a\":1}"));
  auto first = late.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->sequence, 5u);
  EXPECT_EQ(first->kind, LocalIpcEventKind::device);
  auto slow = hub.subscribe();
  // `slow` has read nothing since it subscribed, so these 256 events fill the ring exactly and its
  // oldest unread event is still there.
  for (int i = 0; i < 256; ++i) hub.publish(LocalIpcEventKind::messages, {});
  EXPECT_TRUE(slow.try_recv());  // exactly 256 behind: still in the ring
  auto slower = hub.subscribe();
  // One more than the ring holds: the oldest event `slower` has not read is overwritten, and its
  // first receive reports the lag in place of an event.
  for (int i = 0; i < 257; ++i) hub.publish(LocalIpcEventKind::messages, {});
  auto lagged = slower.try_recv();
  ASSERT_FALSE(lagged);
  EXPECT_EQ(lagged.error().kind, async::broadcast::RecvErrorKind::Lagged);
}

// Runs the bridge over the events given, on a core broadcast of `capacity`, and returns the frames
// the clients get and the status lines.
struct BridgeRun {
  std::vector<local_ipc::LocalIpcEvent> frames;
  std::vector<std::string> lines;
  core::LifecycleState state;
};
// Sends the events first and runs the bridge afterwards on this thread, so the outcome does not
// depend on timing. A `capacity` below the number of events makes the bridge lag by a known
// amount.
BridgeRun bridge(const std::vector<core::CoreEvent>& events, size_t capacity = 512) {
  asio::io_context io;
  auto [tx, first] = async::broadcast::channel<core::CoreEvent>(capacity);
  auto hub = client_hub(256);
  auto cell = std::make_shared<LifecycleCell>();
  // Subscribed before the bridge runs, since a subscriber gets only what is published later. The
  // frames are read after the run, so a run should yield no more than the 256 the hub holds.
  auto client = hub->subscribe();
  BridgeRun out;
  auto sink = [&](std::string_view line) { out.lines.emplace_back(line); };
  // Must exist before the events are sent, or the bridge would miss them.
  auto receiver = tx.subscribe();
  for (const auto& e : events) tx.send(e);
  { auto drop = std::move(tx); }
  { auto drop = std::move(first); }
  async::CancelToken shutdown;
  auto task = event_bridge::spawn(io.get_executor(), std::move(receiver), hub, cell, shutdown.child(), sink);
  // Returns once the bridge has ended. With the sender dropped above, the bridge drains the events
  // left and finds the channel closed; with a live sender this call would wait forever.
  io.run();
  while (auto f = client.try_recv()) out.frames.push_back(*f);
  out.state = cell->get();
  return out;
}

std::string text(const local_ipc::LocalIpcEvent& e) { return std::string(base::as_text(e.payload)); }

// Nine events give nine frames but six status lines: the stopped service, the device profile
// change and Ready print nothing, yet clients still receive them.
TEST(EventBridge, StatusLinesLifecycleAndKinds) {
  using supervisor::ServiceKind;
  using State = supervisor::StatusView::State;
  auto run = bridge({ev::LifecycleChanged{core::LifecycleState::ready},
                     ev::ServiceChanged{{ServiceKind::clipboard, {State::restarting, 3}, true}},
                     ev::ServiceChanged{{ServiceKind::clipboard, {State::stopped, 0}, true}},
                     ev::ServiceChanged{{ServiceKind::coding_sessions, {State::running, 0}, true}},
                     ev::ServiceChanged{{ServiceKind::mirror, {State::failed, 0}, true}},
                     ev::ServiceChanged{{ServiceKind::lock, {State::disabled, 0}, false}},
                     ev::LifecycleChanged{core::LifecycleState::vault_unavailable},
                     ev::DeviceProfileChanged{}, ev::Ready{}});
  EXPECT_EQ(run.lines, (std::vector<std::string>{"core Ready", "service clipboard restarting after failure 3",
                                                 "service coding_sessions running",
                                                 "service mirror failed and was given up on", "service lock switched off",
                                                 "core VaultUnavailable"}));
  // The last LifecycleChanged carried vault_unavailable, but the Ready event that closes the list
  // comes after it and the cell ends at ready.
  EXPECT_EQ(run.state, core::LifecycleState::ready);
  ASSERT_EQ(run.frames.size(), 9u);
  // Numbering starts at 1 and has no gaps, including for events that print no line.
  for (size_t i = 0; i < run.frames.size(); ++i) EXPECT_EQ(run.frames[i].sequence, i + 1);
  EXPECT_EQ(run.frames[0].kind, LocalIpcEventKind::core_status);
  EXPECT_EQ(text(run.frames[0]), R"({"event":"lifecycle_changed","state":"ready"})");
  EXPECT_EQ(run.frames[7].kind, LocalIpcEventKind::device);
  // Stopped sets the cell by itself, without a LifecycleChanged event.
  EXPECT_EQ(bridge({ev::Stopped{}}).state, core::LifecycleState::stopped);

  // The kind of every variant follows the event's class.
  const std::pair<core::CoreEvent, LocalIpcEventKind> kinds[] = {
      {ev::FileChunkServed{}, LocalIpcEventKind::transfers}, {ev::ClipboardReceived{}, LocalIpcEventKind::features},
      {ev::HotspotAnnounceKeys{}, LocalIpcEventKind::features}, {ev::SpeakerChanged{}, LocalIpcEventKind::features},
      {ev::CapabilityChanged{}, LocalIpcEventKind::peer_network}, {ev::PairingFailed{}, LocalIpcEventKind::peer_network},
      {ev::TrustedDevicesSnapshot{}, LocalIpcEventKind::peer_network}, {ev::GroupsSnapshot{}, LocalIpcEventKind::messages},
      {ev::DirectMessageChanged{}, LocalIpcEventKind::messages}, {ev::InboundChanged{}, LocalIpcEventKind::messages},
      {ev::OutboxRecovered{}, LocalIpcEventKind::core_status}, {ev::PathSwitchesSnapshot{}, LocalIpcEventKind::core_status},
      {ev::PanicActionRequired{}, LocalIpcEventKind::core_status}};
  // The events are default-constructed, so the kind can depend on the type alone and not on the
  // contents.
  for (const auto& [e, k] : kinds) EXPECT_EQ(event_bridge::event_kind(e), k) << event_name(e);
}

TEST(EventBridge, StatusLinesGoToStandardErrorWithTheProgramName) {
  using supervisor::ServiceKind;
  using State = supervisor::StatusView::State;
  // forward() handles one event at once on the calling thread, so this test needs no task or
  // io_context and the captured output is complete when it is read.
  ClientHub hub;
  LifecycleCell cell;
  ::testing::internal::CaptureStderr();
  event_bridge::forward(ev::ServiceChanged{{ServiceKind::clipboard, {State::restarting, 3}, true}}, hub, cell,
                        event_bridge::write_to_stderr);
  event_bridge::forward(ev::ServiceChanged{{ServiceKind::clipboard, {State::stopped, 0}, true}}, hub, cell,
                        event_bridge::write_to_stderr);
  event_bridge::forward(ev::LifecycleChanged{core::LifecycleState::ready}, hub, cell, event_bridge::write_to_stderr);
  // The program name and the newline come from write_to_stderr; the sink in bridge() receives the
  // bare line. The stopped service in between adds nothing.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "korvaned: service clipboard restarting after failure 3\nkorvaned: core Ready\n");
  // A new context has a lifecycle cell of its own, which the events forwarded to `cell` leave at
  // starting.
  EXPECT_EQ(handle_request_payload(RecordingCore().context, op::hello, {}).payload, bytes("\"starting\""));
  EXPECT_EQ(cell.get(), core::LifecycleState::ready);
}

TEST(EventBridge, OversizedEventsAndLagBecomeTheFixedError) {
  const std::string fixed = R"({"event":"error","code":"backpressure"})";
  // A coding output whose JSON is exactly `size` bytes.
  auto output_of = [](size_t size) {
    ev::CodingOutput out{};
    out.session_id = "s";
    std::string empty;
    encode_event(out, empty);
    // The bytes are written as a JSON array of decimal numbers, so n zeros add n digits and n - 1
    // commas. If the empty form took 40 characters and `size` were 51, n would be 6 and 40 + 11 =
    // 51.
    size_t n = (size - empty.size() + 1) / 2;
    out.bytes.assign(n, 0);
    // Those additions are odd in number, so an even difference ends one character short. With 40
    // and 50, n is 5 and gives 49; turning one 0 into 10 supplies the missing character.
    if (empty.size() + 2 * n - 1 < size) out.bytes[0] = 10;
    std::string check;
    encode_event(out, check);
    EXPECT_EQ(check.size(), size);
    return out;
  };
  auto run = bridge({output_of(event_bridge::kMaxEventJson), output_of(event_bridge::kMaxEventJson + 1), ev::Ready{}});
  // The event one byte over the limit is replaced and not dropped, so there are still three
  // frames.
  ASSERT_EQ(run.frames.size(), 3u);
  EXPECT_EQ(run.frames[0].payload.size(), event_bridge::kMaxEventJson);
  EXPECT_EQ(run.frames[0].kind, LocalIpcEventKind::features);
  EXPECT_EQ(text(run.frames[1]), fixed);
  // The replacement takes the kind of the error, core_status, and not the features kind of the
  // coding output it stands for.
  EXPECT_EQ(run.frames[1].kind, LocalIpcEventKind::core_status);
  EXPECT_TRUE(local_ipc::encode_frame(run.frames[0]));  // the largest event still fits a frame

  // A core broadcast of 4 that overwrote 6 events: one fixed error, then the following events.
  std::vector<core::CoreEvent> many;
  // The count labels each event with its position, which shows below which ones survived.
  for (uint32_t i = 0; i < 10; ++i) many.push_back(ev::OutboxRecovered{i});
  auto lagged = bridge(many, 4);
  // Of the counts 0 to 9 the channel still holds the last four, 6 to 9. The six lost ones together
  // give one error frame, so frame i carries count 5 + i.
  ASSERT_EQ(lagged.frames.size(), 5u);
  EXPECT_EQ(text(lagged.frames[0]), fixed);
  for (size_t i = 1; i < 5; ++i)
    EXPECT_EQ(text(lagged.frames[i]), R"({"event":"outbox_recovered","count":)" + std::to_string(5 + i) + "}");
}

TEST(EventBridge, ShutdownEndsTheTask) {
  asio::io_context io;
  // `tx` stays alive to the end of the test, so the channel never closes and cancellation is the
  // one thing that can end the task.
  auto [tx, rx] = async::broadcast::channel<core::CoreEvent>(8);
  auto hub = client_hub(256);
  auto cell = std::make_shared<LifecycleCell>();
  async::CancelToken shutdown;
  auto task = event_bridge::spawn(io.get_executor(), std::move(rx), hub, cell, shutdown.child());
  io.run_for(std::chrono::milliseconds(20));
  // The waiting task keeps the io_context supplied with work; had the task ended early, run_for
  // would have stopped the context.
  EXPECT_FALSE(io.stopped());
  // The task holds a child token, so this also checks that cancelling the parent reaches it.
  shutdown.cancel();
  // Returns only if the task has ended, so a bridge that ignored the token would hang here.
  io.run();
  tx.send(ev::Ready{});
  // The next number is still the first one: the event sent after shutdown was not forwarded, and
  // the shutdown itself published nothing.
  EXPECT_EQ(hub->next_sequence(), 1u);
}

}  // namespace
}  // namespace korvane::daemon
