// The inbound road's front half: admission buckets, the worker hand-over by content type, the
// action each answer becomes, and the spacing of conversation repairs.
#include <korvane/kernel/inbound.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace korvane::kernel {
namespace {

using core::CoreErrorCode;
using wire::ContentType;

// Every byte holds n, so two devices made from different n differ in each byte and the first byte
// alone tells them apart. The action texts rely on that: "repair 2" is read from byte 0 of
// device(2).
DeviceId device(uint8_t n) {
  DeviceId d{};
  d.fill(n);
  return d;
}

// Drives one coroutine to its end on a private io_context, so a plain test body can call the
// asynchronous code. The result waits in an optional because T need not be default constructible;
// T cannot be void for the same reason.
template <class T>
T run(asio::awaitable<T> aw) {
  asio::io_context io;
  std::optional<T> out;
  // The closure refers to aw and out on this stack frame. That holds because io.run() below
  // returns only when the context has no work left, which is before either goes away.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(aw)); }, asio::detached);
  io.run();
  return std::move(*out);
}

TEST(InboundAdmission, ApplicationBucketReportsOnceThenRefills) {
  AdmissionMap buckets;
  const auto a = device(1);
  const uint64_t t = 1'700'000'000'000;
  // All hundred calls carry the same time, so nothing refills in between and the count is the
  // bucket's full capacity. ASSERT stops at the first miss instead of printing a failure for each
  // remaining turn.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(admit_inbound(buckets, a, ContentType::mls_application, t), Admission::admitted);
  // The first refusal has its own value so that a caller can report it once; the very next call at
  // the same time already gives the plain refusal.
  EXPECT_EQ(admit_inbound(buckets, a, ContentType::mls_application, t), Admission::refused_first);
  EXPECT_EQ(admit_inbound(buckets, a, ContentType::mls_application, t), Admission::refused);
  // One second after the bucket ran empty exactly ten more are admitted: the loop takes ten and
  // the eleventh call below is refused, which pins the refill at 10 per 1000 ms for this type.
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(admit_inbound(buckets, a, ContentType::mls_application, t + 1000), Admission::admitted) << i;
  // The bucket had recovered and run dry a second time, yet the answer is refused and not
  // refused_first: a refill does not arm the report again.
  EXPECT_EQ(admit_inbound(buckets, a, ContentType::mls_application, t + 1000), Admission::refused);
  // The report is once per bucket for good; the clock going back adds nothing.
  EXPECT_EQ(admit_inbound(buckets, a, ContentType::mls_application, t - 5000), Admission::refused);
}

TEST(InboundAdmission, ClassesAndPeersHaveTheirOwnBuckets) {
  struct Case {
    ContentType type;
    int capacity;  // 0: never limited
  };
  const Case cases[] = {
      {ContentType::continuity, 5},       {ContentType::file_manifest, 2000}, {ContentType::mls_application, 100},
      {ContentType::session_control, 100}, {ContentType::mls_handshake, 0},   {ContentType::acknowledgement, 0},
      {ContentType::pairing, 0},
  };
  // One map serves all rows and both peers. If two classes or two peers shared a bucket, the later
  // one would find it partly spent and fail before its own capacity was reached.
  AdmissionMap buckets;
  const uint64_t t = 5'000;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(wire::name(c.type)));
    for (auto peer : {device(1), device(2)}) {
      // Unlimited types are tried 3000 times, more than the largest capacity in the table (2000),
      // so a type that wrongly fell into a limited class would be caught.
      int limit = c.capacity == 0 ? 3000 : c.capacity;
      for (int i = 0; i < limit; ++i) ASSERT_EQ(admit_inbound(buckets, peer, c.type, t), Admission::admitted);
      auto next = admit_inbound(buckets, peer, c.type, t);
      EXPECT_EQ(next, c.capacity == 0 ? Admission::admitted : Admission::refused_first);
    }
  }
  // Four limited classes for two peers; the unlimited types left no bucket.
  EXPECT_EQ(buckets.size(), 8u);
}

TEST(InboundTables, UnavailableBitsAndServiceLanes) {
  uint16_t all = 0;
  for (uint8_t route = 0; route <= 14; ++route) {
    auto bit = unavailable_bit(route);
    // Only overlap is caught here, since a route without a bit gives 0 and passes. The comparison
    // with all_unavailable after the loop catches a bit that is missing or extra.
    EXPECT_EQ(all & bit, 0) << int(route);  // one bit per route
    all |= bit;
  }
  EXPECT_EQ(all, all_unavailable);
  // The OR is zero only if each of the three is zero: routes 0 and 2 have no bit although they lie
  // inside the loop's range, and 15, just past it, gives none either.
  EXPECT_EQ(unavailable_bit(0) | unavailable_bit(2) | unavailable_bit(15), 0);

  struct Row {
    ServiceAction action;
    uint8_t route, lane;
  };
  // The lane can't be computed from the route: clipboard goes from 3 to 2, transfer from 6 to 7,
  // unlock from 12 to 12 and hotspot from 11 to 13. The groups share route 5 and differ by lane,
  // group_0 on 3 and group_3 on 6.
  const Row rows[] = {
      {ServiceAction::clipboard, 3, 2}, {ServiceAction::group_0, 5, 3},    {ServiceAction::group_3, 5, 6},
      {ServiceAction::transfer, 6, 7},  {ServiceAction::speaker, 7, 8},    {ServiceAction::webcam, 8, 9},
      {ServiceAction::microphone, 9, 10}, {ServiceAction::mirror, 10, 11}, {ServiceAction::unlock, 12, 12},
      {ServiceAction::hotspot, 11, 13}, {ServiceAction::lock, 13, 14},     {ServiceAction::coding, 14, 15},
  };
  for (const auto& r : rows) {
    auto d = service_delivery(r.action);
    EXPECT_EQ(d.route, r.route) << int(r.action);
    EXPECT_EQ(d.lane, r.lane) << int(r.action);
  }

  // Kinds 3, 5 and 6 all end as internal, so the code no longer tells them apart. Whoever must
  // treat 6 as a conversation out of step has to look at the kind before converting it, as the
  // repair rows of the envelope table require.
  const std::pair<WorkerKind, CoreErrorCode> kinds[] = {
      {0, CoreErrorCode::backpressure}, {1, CoreErrorCode::timeout},  {2, CoreErrorCode::invalid_input},
      {3, CoreErrorCode::internal},     {4, CoreErrorCode::storage},  {5, CoreErrorCode::internal},
      {6, CoreErrorCode::internal},     {7, CoreErrorCode::invalid_input},
  };
  for (auto [kind, code] : kinds) EXPECT_EQ(worker_failure_code(kind), code) << int(kind);
}

TEST(InboundTables, WelcomeReplyIsAFixedVersionFourId) {
  Id16 id{}, nonce{};
  // The id runs from 0xF0 to 0xFF and the nonce from 0 to 15, so each byte has a value of its own
  // and one read from the wrong position shows up.
  for (uint8_t i = 0; i < 16; ++i) {
    id[i] = static_cast<uint8_t>(0xF0 + i);
    nonce[i] = i;
  }
  auto [reply, reply_nonce] = welcome_reply(id, nonce);
  // 0xF0 ^ 0xA5 is 0x55. Changing byte 0 keeps the reply's id different from the Welcome's own,
  // while byte 1 below passes through as it was.
  EXPECT_EQ(reply[0], 0xF0 ^ 0xA5);
  // The low nibble 6 survives and only the high nibble is replaced, so 0xF6 becomes 0x46.
  EXPECT_EQ(reply[6], 0x46);  // 0xF6 -> version nibble 4
  // The top two bits become 10 and the low six stay: 0xF8 keeps 0x38, and with 0x80 that makes
  // 0xB8.
  EXPECT_EQ(reply[8], 0xB8);  // 0xF8 -> variant bits 10
  EXPECT_EQ(reply[1], 0xF1);
  EXPECT_EQ(reply_nonce[0], 0x5A);
  EXPECT_EQ(reply_nonce[1], 1);
  // The pair depends on nothing but its inputs. The replay test of the whole road needs this: it
  // computes the pair again from the Welcome to find the joiner's acknowledgement in the outbox.
  EXPECT_EQ(welcome_reply(id, nonce), std::make_pair(reply, reply_nonce));
}

TEST(InboundRepair, BackoffGrowsWithAttemptsAndIsForgottenAfterSixHours) {
  RepairLedger ledger;
  const auto a = device(1), b = device(2);
  uint64_t t = 100'000'000;
  EXPECT_EQ(repair_backoff_ms(ledger, a, t), 30'000u);
  // The wait is 30,000 ms doubled once per attempt: one attempt gives 60,000 and seven give 30,000
  // * 128 = 3,840,000. The eighth and ninth stay there, so the doubling stops at seven.
  const uint64_t expected[] = {60'000, 120'000, 240'000, 480'000, 960'000, 1'920'000, 3'840'000, 3'840'000, 3'840'000};
  for (size_t i = 0; i < std::size(expected); ++i) {
    note_repair_attempt(ledger, a, t);
    EXPECT_EQ(ledger[a].attempts, i + 1);
    EXPECT_EQ(repair_backoff_ms(ledger, a, t + 1), expected[i]) << i;
    // The attempts lie one second apart, far inside the ledger's memory, so none of them is
    // forgotten while the count climbs.
    t += 1000;
  }
  // A clock that went back counts as no time passed.
  EXPECT_EQ(repair_backoff_ms(ledger, a, t - 50'000), 3'840'000u);
  // Another peer's attempt long after drops the stale entry; the peer starts again at one.
  auto later = t + repair_memory_ms + 1;
  // The last attempt was noted at t - 1000, so its age is now repair_memory_ms + 1001. The query
  // gives the first wait again before any new attempt has touched the ledger.
  EXPECT_EQ(repair_backoff_ms(ledger, a, later), 30'000u);
  note_repair_attempt(ledger, b, later);
  // count() is used because ledger[a] would insert an empty entry for the peer and hide whether
  // the old one had been dropped.
  EXPECT_EQ(ledger.count(a), 0u);
  note_repair_attempt(ledger, a, later);
  EXPECT_EQ(ledger[a].attempts, 1u);
  // Exactly at the memory's edge the count carries on.
  note_repair_attempt(ledger, a, later + repair_memory_ms);
  EXPECT_EQ(ledger[a].attempts, 2u);
  // The counter stops at its maximum. If it wrapped to 0, the peer with the most failed repairs
  // would be back at the shortest wait.
  ledger[a].attempts = UINT32_MAX;
  note_repair_attempt(ledger, a, later + repair_memory_ms);
  EXPECT_EQ(ledger[a].attempts, UINT32_MAX);
}

// ---- The hand-over ----

struct ScriptedWorker final : InboundWorker {
  std::vector<std::string> calls;
  // One setting fails whichever method is called next and stays until it is changed. Kind 0 is a
  // real failure, so "no failure" has to be the empty optional.
  std::optional<WorkerKind> fail;
  bool join_flag = true;
  SessionControlResult session;
  ContinuityResult continuity;
  Id16 acked{};
  uint16_t last_unavailable = 0;
  bool last_manifest = false;
  std::pair<Id16, Id16> last_reply{};
  uint64_t last_expiry = 0;

  // The name is recorded before the failure is looked at, so calls shows that a request reached
  // the worker even when it was answered with an error.
  template <class T>
  WorkerResult<T> answer(const char* name, T value) {
    calls.emplace_back(name);
    if (fail) return base::unexpected(*fail);
    return value;
  }
  // A separate overload, because a successful WorkerResult<void> carries no value to pass in.
  WorkerResult<void> answer(const char* name) {
    calls.emplace_back(name);
    if (fail) return base::unexpected(*fail);
    return {};
  }
  // An asio awaitable starts suspended, so here and in the methods below the name is recorded when
  // the result is awaited; a request that is made but never awaited leaves no entry in calls.
  asio::awaitable<WorkerResult<void>> refuse_application(base::Bytes, uint64_t, DeviceId) override {
    co_return answer("refuse_application");
  }
  asio::awaitable<WorkerResult<bool>> join_welcome(base::Bytes, Id16 id, Id16 nonce, uint64_t, uint64_t expiry,
                                                   DeviceId) override {
    last_reply = {id, nonce};
    last_expiry = expiry;
    co_return answer("join_welcome", join_flag);
  }
  asio::awaitable<WorkerResult<void>> key_refresh(base::Bytes, uint64_t, DeviceId) override {
    co_return answer("key_refresh");
  }
  asio::awaitable<WorkerResult<SessionControlResult>> receive_session_control(base::Bytes, uint64_t, DeviceId,
                                                                              uint16_t unavailable) override {
    last_unavailable = unavailable;
    co_return answer("receive_session_control", session);
  }
  // Serves both continuity and file manifest envelopes; the manifest flag is what tells them
  // apart, so it is kept for the test to check.
  asio::awaitable<WorkerResult<ContinuityResult>> receive_continuity(base::Bytes, uint64_t, DeviceId,
                                                                     uint16_t unavailable, bool manifest) override {
    last_unavailable = unavailable;
    last_manifest = manifest;
    co_return answer("receive_continuity", continuity);
  }
  // The successful answer is false, and the set-up row of the acknowledgement table still expects
  // conversation_ready from it.
  asio::awaitable<WorkerResult<bool>> complete_setup(base::Bytes, uint64_t, DeviceId) override {
    co_return answer("complete_setup", false);
  }
  asio::awaitable<WorkerResult<Id16>> apply_acknowledgement(base::Bytes, uint64_t, DeviceId) override {
    co_return answer("apply_acknowledgement", acked);
  }
};

struct ScriptedStore final : InboundStore {
  std::optional<ConversationFacts> conversation;
  // Only the lookup by conversation id obeys this; the store's other methods answer the same
  // whether it is set or not.
  std::optional<StoreFailure> fail;
  std::vector<DeviceId> refresh_due;
  // The id must match as well, so a test sees its conversation only if the envelope is addressed
  // to it. A miss is a success with an empty optional, which callers must keep apart from a store
  // failure.
  asio::awaitable<StoreResult<std::optional<ConversationFacts>>> get_direct_conversation(Id16 id) override {
    if (fail) co_return base::unexpected(*fail);
    if (conversation && conversation->conversation_id == id) co_return conversation;
    co_return std::optional<ConversationFacts>{};
  }
  asio::awaitable<StoreResult<std::optional<ConversationFacts>>> find_direct_conversation_by_peer(DeviceId) override {
    co_return conversation;
  }
  asio::awaitable<StoreResult<bool>> close_direct_conversation(Id16, uint64_t) override { co_return true; }
  asio::awaitable<StoreResult<void>> mark_refresh_due(DeviceId peer) override {
    refresh_due.push_back(peer);
    co_return base::unexpected(StoreFailure{4});  // its failure changes nothing
  }
};

// The defaults fit together: the sender is the peer the tests pass in, and conversation 7 is the
// one the acknowledgement test stores. The sequence is 4 because 0 has a meaning of its own,
// marking a set-up acknowledgement on a conversation started here.
wire::EnvelopeV1 envelope(ContentType type) {
  wire::EnvelopeV1 e;
  e.id.fill(0x11);
  e.sender = device(2);
  e.recipient = protocol::Recipient::to_conversation(Id16{7});
  e.content_type = type;
  e.ciphertext = {1, 2, 3};
  e.replay.sequence = 4;
  e.created_at_ms = 1'700'000'000'000;
  e.expires_at_ms = e.created_at_ms + 60'000;
  return e;
}

// Turns an action into a short text so that the tables can compare unlike types in one column and
// a mismatch can be read at once. Message bodies are left out, so a wrong body would not show
// here.
std::string describe(const InboundAction& a) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, action::None>) return "none";
        if constexpr (std::is_same_v<T, action::Error>) return "error " + std::string(core::error_text(v.code));
        if constexpr (std::is_same_v<T, action::ConversationReady>) return "conversation_ready";
        if constexpr (std::is_same_v<T, action::RepairConversation>) return "repair " + std::to_string(v.peer[0]);
        if constexpr (std::is_same_v<T, action::PeersChanged>) return "peers_changed";
        if constexpr (std::is_same_v<T, action::DeviceProfile>) return "device_profile";
        // The service appears as its enum number: lock is 12, transfer 5, and group index 2 is 3.
        // Reordering ServiceAction therefore changes the expected texts.
        if constexpr (std::is_same_v<T, action::Service>)
          return "service " + std::to_string(int(v.service)) + " kind " + std::to_string(v.transfer_kind);
        if constexpr (std::is_same_v<T, action::DeliveryAcknowledged>)
          return "acknowledged " + std::to_string(v.message_id[0]);
      },
      a);
}

TEST(InboundEnvelope, EachContentTypeGoesToItsRequest) {
  using SK = SessionControlResult::Kind;
  using CK = ContinuityResult::Kind;
  struct Case {
    const char* name;
    ContentType type;
    std::optional<WorkerKind> fail;
    SessionControlResult session;
    ContinuityResult continuity;
    std::vector<std::string> calls;
    std::string action;
  };
  // The second field is the group index and the third the transfer kind. Each sample sets just the
  // one that belongs to its kind, so mixing them up would change the service number or the kind in
  // the text.
  ContinuityResult transfer{CK::transfer, 0, 2, {9}, {}};
  ContinuityResult group{CK::group, 2, 0, {9}, {}};
  // In the failure column {} means success while 0 is the kind that becomes backpressure. Kind 6
  // asks for a repair only for handshake and continuity envelopes; for session control it is an
  // ordinary internal error. Rows with no calls are refused by type before the worker is asked.
  const Case cases[] = {
      {"application", ContentType::mls_application, {}, {}, {}, {"refuse_application"}, "none"},
      {"application failing", ContentType::mls_application, 0, {}, {}, {"refuse_application"}, "error backpressure"},
      {"commit", ContentType::mls_handshake, {}, {}, {}, {"key_refresh"}, "none"},
      {"commit out of step", ContentType::mls_handshake, 6, {}, {}, {"key_refresh"}, "repair 2"},
      {"commit slow", ContentType::mls_handshake, 1, {}, {}, {"key_refresh"}, "error timeout"},
      {"session peers", ContentType::session_control, {}, {SK::peers_changed}, {}, {"receive_session_control"},
       "peers_changed"},
      {"session flagged", ContentType::session_control, {}, {SK::peers_changed_unless_flag, true}, {},
       {"receive_session_control"}, "none"},
      {"session unflagged", ContentType::session_control, {}, {SK::peers_changed_unless_flag, false}, {},
       {"receive_session_control"}, "peers_changed"},
      {"session service", ContentType::session_control, {}, {SK::service, false, ServiceAction::lock, {5}}, {},
       {"receive_session_control"}, "service 12 kind 0"},
      {"session out of step is no repair", ContentType::session_control, 6, {}, {}, {"receive_session_control"},
       "error internal"},
      {"manifest", ContentType::file_manifest, {}, {}, transfer, {"receive_continuity"}, "service 5 kind 2"},
      {"group", ContentType::continuity, {}, {}, group, {"receive_continuity"}, "service 3 kind 0"},
      {"profile", ContentType::continuity, {}, {}, {CK::device_profile}, {"receive_continuity"}, "device_profile"},
      {"continuity out of step", ContentType::continuity, 6, {}, {}, {"receive_continuity"}, "repair 2"},
      {"storage", ContentType::continuity, 4, {}, {}, {"receive_continuity"}, "error storage"},
      {"document", ContentType::document_update, {}, {}, {}, {}, "error invalid_input"},
      {"pairing", ContentType::pairing, {}, {}, {}, {}, "error invalid_input"},
      {"revocation", ContentType::revocation, {}, {}, {}, {}, "error invalid_input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedWorker worker;
    ScriptedStore store;
    worker.fail = c.fail;
    worker.session = c.session;
    worker.continuity = c.continuity;
    auto got = run(inbound_envelope(envelope(c.type), &worker, &store, device(2), 0x0101, 1'700'000'000'000));
    EXPECT_EQ(describe(got), c.action);
    EXPECT_EQ(worker.calls, c.calls);
    // 0x0101 is the mask passed in above; it has to arrive unchanged at the requests that take
    // one.
    if (c.type == ContentType::session_control || c.type == ContentType::continuity) EXPECT_EQ(worker.last_unavailable, 0x0101);
    if (c.type == ContentType::file_manifest) EXPECT_TRUE(worker.last_manifest);
  }
}

// Envelopes handed over together: each gets the action it would get alone (a worker without a
// batch of its own answers them one by one), and one that continuity batches do not take is
// refused without reaching the worker.
TEST(InboundEnvelope, ContinuityBatchesAnswerEachEnvelopeAsAlone) {
  ContinuityResult transfer{ContinuityResult::Kind::transfer, 0, 2, {9}, {}};
  auto manifest = envelope(ContentType::file_manifest);
  auto control = envelope(ContentType::session_control);
  auto continuity = envelope(ContentType::continuity);
  // The batch holds bare pointers, so the three envelopes must outlive the run. The one that is
  // not taken stands in the middle, which shows that its refusal keeps its place and the answer
  // after it doesn't move up.
  std::vector<const wire::EnvelopeV1*> batch{&manifest, &control, &continuity};
  auto describe_all = [](const std::vector<InboundAction>& actions) {
    std::vector<std::string> out;
    for (const auto& a : actions) out.push_back(describe(a));
    return out;
  };
  struct Case {
    const char* name;
    std::optional<WorkerKind> fail;
    bool worker;
    std::vector<std::string> actions;
  };
  // Without a worker the middle envelope also gets not_initialized instead of invalid_input, so
  // the missing worker is noticed before the types are looked at.
  const Case cases[] = {
      {"delivered", {}, true, {"service 5 kind 2", "error invalid_input", "service 5 kind 2"}},
      {"out of step", 6, true, {"repair 2", "error invalid_input", "repair 2"}},
      {"no worker", {}, false, {"error not_initialized", "error not_initialized", "error not_initialized"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedWorker worker;
    ScriptedStore store;
    worker.fail = c.fail;
    worker.continuity = transfer;
    auto got = run(inbound_continuity_batch(batch, c.worker ? &worker : nullptr, &store, device(2), 0x0101,
                                            1'700'000'000'000));
    EXPECT_EQ(describe_all(got), c.actions);
    // Two calls for three envelopes: the session control one never gets to the worker, even when
    // the worker is set to fail.
    EXPECT_EQ(worker.calls.size(), c.worker ? 2u : 0u);
    if (c.worker) EXPECT_EQ(worker.last_unavailable, 0x0101);
  }
}

TEST(InboundEnvelope, AcknowledgementsAreCheckedAgainstTheConversation) {
  ConversationFacts mine{Id16{7}, device(2), true, true, 0};
  struct Case {
    const char* name;
    protocol::Recipient recipient;
    std::optional<ConversationFacts> conversation;
    std::optional<StoreFailure> store_fails;
    uint64_t sequence;
    std::vector<std::string> calls;
    std::string action;
  };
  auto responder = mine;
  responder.initiated_here = false;
  // Copied from responder, so this conversation is both joined and not yet established.
  auto setting_up = responder;
  setting_up.established = false;
  auto foreign = mine;
  foreign.peer = device(3);
  const auto conv = protocol::Recipient::to_conversation(Id16{7});
  // Sequence 0 completes the set-up only where the conversation was initiated here; on a joined
  // one the same 0 is an ordinary delivery. The rows that end in an error have no calls, so
  // recipient, store answer, peer and readiness are all checked before the worker is asked. The 66
  // is the byte that fills acked.
  const Case cases[] = {
      {"to a device", protocol::Recipient::to_device(device(1)), mine, {}, 4, {}, "error invalid_input"},
      {"unknown conversation", conv, {}, {}, 4, {}, "error invalid_input"},
      {"store failing", conv, mine, StoreFailure{1}, 4, {}, "error timeout"},
      {"another peer's conversation", conv, foreign, {}, 4, {}, "error invalid_input"},
      {"set-up acknowledgement", conv, mine, {}, 0, {"complete_setup"}, "conversation_ready"},
      {"delivery on an initiated one", conv, mine, {}, 4, {"apply_acknowledgement"}, "acknowledged 66"},
      {"delivery on a joined one", conv, responder, {}, 0, {"apply_acknowledgement"}, "acknowledged 66"},
      {"not ready yet", conv, setting_up, {}, 4, {}, "error invalid_input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedWorker worker;
    worker.acked.fill(66);
    ScriptedStore store;
    store.conversation = c.conversation;
    store.fail = c.store_fails;
    auto e = envelope(ContentType::acknowledgement);
    e.recipient = c.recipient;
    e.replay.sequence = c.sequence;
    auto got = run(inbound_envelope(e, &worker, &store, device(2), 0, 1'700'000'000'000));
    EXPECT_EQ(describe(got), c.action);
    EXPECT_EQ(worker.calls, c.calls);
  }
}

TEST(InboundEnvelope, WithoutWorkerOrStoreOrRoomInTheClockNothingIsAsked) {
  ScriptedWorker worker;
  ScriptedStore store;
  auto e = envelope(ContentType::mls_application);
  EXPECT_EQ(describe(run(inbound_envelope(e, nullptr, &store, device(2), 0, 1))), "error not_initialized");
  EXPECT_EQ(describe(run(inbound_envelope(e, &worker, nullptr, device(2), 0, 1))), "error not_initialized");
  // Adding 604,800,000 to this time gives one more than a uint64_t can hold, and the envelope is
  // refused instead of letting the sum wrap to a small number.
  EXPECT_EQ(describe(run(inbound_envelope(e, &worker, &store, device(2), 0, UINT64_MAX - 604'799'999))),
            "error internal");
  auto big = e;
  // The ciphertext alone takes up the whole allowance, so with its other fields the envelope is
  // over the limit.
  big.ciphertext.assign(wire::kMaxEnvelopeBytes, 0);
  EXPECT_EQ(describe(run(inbound_envelope(big, &worker, &store, device(2), 0, 1))), "error invalid_input");
  // Must stand before the last call, which does reach the worker and would leave an entry.
  EXPECT_TRUE(worker.calls.empty());
  // One millisecond earlier the sum is exactly UINT64_MAX and still fits, so the same envelope
  // goes through.
  EXPECT_EQ(describe(run(inbound_envelope(e, &worker, &store, device(2), 0, UINT64_MAX - 604'800'000))), "none");
}

}  // namespace
}  // namespace korvane::kernel
