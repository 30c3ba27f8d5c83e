// The set-up decision for one peer's direct conversation, against scripted ports (a table of
// rows, roles and worker answers) and against a real worker on a real encrypted store, on an
// injected clock.
#include <korvane/kernel/conversations.hpp>

#include "../../../mls/tests/harness.hpp"
#include "../../../storage/tests/test_util.hpp"
#include "../../../storage/tests/sqlcipher_cli.hpp"

#include <crypto/crypto.hpp>

#include <base/text.hpp>

#include <gtest/gtest.h>

namespace korvane::kernel {
namespace {

using core::CoreErrorCode;
using Outcome = base::Result<void, CoreErrorCode>;

// Every byte is n, so ids built here sort by n: device(1) comes before device(5), and device(5)
// before device(9). The tie-break cases depend on that order.
DeviceId device(uint8_t n) {
  DeviceId d{};
  d.fill(n);
  return d;
}

// Each port answers from the fields a test sets beforehand. Only close and set-up are logged in
// calls; the two lookups leave no trace there, so an empty list means no change was asked for, not
// that no port was used.
struct ScriptedPorts final : ConversationPorts {
  std::optional<ConversationRow> row;
  std::optional<StoreFailure> find_fails;
  bool trusted = true;
  std::optional<uint8_t> role;
  std::optional<WorkerKind> setup_fails;
  std::vector<std::string> calls;
  std::optional<SetupPlan> plan;

  asio::awaitable<StoreResult<std::optional<ConversationRow>>> find_direct_conversation_by_peer(DeviceId) override {
    if (find_fails) co_return base::unexpected(*find_fails);
    co_return row;
  }
  asio::awaitable<StoreResult<bool>> close_direct_conversation(Id16, uint64_t) override {
    calls.emplace_back("close");
    co_return true;
  }
  // The two optional layers mean different things. An empty outer one says the peer is not
  // trusted; an empty inner one says it is trusted but has no recorded role. The role is wrapped
  // explicitly so that an empty role still arrives as a trusted peer.
  asio::awaitable<StoreResult<std::optional<std::optional<uint8_t>>>> trusted_pairing_role(DeviceId) override {
    if (!trusted) co_return std::optional<std::optional<uint8_t>>{};
    co_return std::optional<std::optional<uint8_t>>{role};
  }
  // The call and its plan are recorded before the scripted failure is returned, so failing cases
  // still list "setup" and still have their plan checked.
  asio::awaitable<WorkerResult<void>> begin_direct_setup(SetupPlan p) override {
    calls.emplace_back("setup");
    plan = p;
    if (setup_fails) co_return base::unexpected(*setup_fails);
    co_return WorkerResult<void>{};
  }
};

// Bytes that never repeat within a test: a counter from a seed.
class CountingRandom final : public base::RandomSource {
 public:
  explicit CountingRandom(uint8_t seed) : next_(seed) {}
  base::Result<void, base::RandomError> fill(std::span<uint8_t> out) override {
    // The counter carries on across fills, so two ids drawn in a row differ. It is one byte wide
    // and starts repeating after 256 bytes.
    for (auto& b : out) b = next_++;
    return {};
  }

 private:
  uint8_t next_;
};

std::string text(const Outcome& r) { return r ? "ok" : std::string(core::error_text(r.error())); }

TEST(EnsureConversation, DecisionTable) {
  const uint64_t now = 1'700'000'000'000;
  const Id16 old_id{0xAB};
  // Age is unsigned and is subtracted from now, so this helper can only date a row in the past.
  // The future-dated case builds its row by hand.
  auto row = [&](uint8_t state, uint64_t age) { return ConversationRow{old_id, state, now - age}; };
  struct Case {
    const char* name;
    std::optional<ConversationRow> row;
    std::optional<uint8_t> role;
    DeviceId self;
    std::optional<WorkerKind> setup_fails;
    std::vector<std::string> calls;
    std::string outcome;
    // Compared only when a plan was captured; in cases that never reach set-up the value has no
    // effect.
    bool reuses_id;
  };
  const auto smaller = device(1), larger = device(9);  // the peer is device(5)
  // The stale case uses role 2 and the larger id, which would both make a new conversation wait,
  // so its "setup" can only come from the row's age. The limit is inclusive: 299'999 ms is left
  // alone, 300'000 ms is begun again. For the future-dated row, a plain unsigned now minus
  // creation time would wrap to a huge age and look stale.
  const Case cases[] = {
      {"new, this device begins", {}, 1, larger, {}, {"setup"}, "ok", false},
      {"new, the peer begins", {}, 2, smaller, {}, {}, "ok", false},
      {"new, no role, smaller id begins", {}, {}, smaller, {}, {"setup"}, "ok", false},
      {"new, no role, larger id waits", {}, {}, larger, {}, {}, "ok", false},
      {"young set-up", row(1, 299'999), 1, smaller, {}, {}, "ok", false},
      {"stale set-up, whatever the role", row(1, 300'000), 2, larger, {}, {"close", "setup"}, "ok", true},
      {"set-up dated in the future", ConversationRow{old_id, 1, now + 10}, 1, smaller, {}, {}, "ok", false},
      {"closed", row(4, 0), 2, larger, {}, {"setup"}, "ok", true},
      {"established", row(2, 900'000'000), 1, smaller, {}, {}, "ok", false},
      {"queue full", {}, 1, smaller, 0, {"setup"}, "backpressure", false},
      {"slow worker", {}, 1, smaller, 1, {"setup"}, "timeout", false},
      {"worker refuses input", {}, 1, smaller, 2, {"setup"}, "ok", false},
      {"worker storage", {}, 1, smaller, 4, {"setup"}, "storage", false},
      {"worker gone", {}, 1, smaller, 5, {"setup"}, "internal", false},
      {"worker refused", {}, 1, smaller, 7, {"setup"}, "invalid_input", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh ports for each case keep calls and plan from leaking into the next one.
    ScriptedPorts ports;
    ports.row = c.row;
    ports.role = c.role;
    ports.setup_fails = c.setup_fails;
    CountingRandom random(7);
    auto got = mls_testing::run(ensure_conversation(&ports, c.self, device(5), now, random));
    EXPECT_EQ(text(got), c.outcome);
    EXPECT_EQ(ports.calls, c.calls);
    if (ports.plan) {
      EXPECT_EQ(ports.plan->conversation_id == old_id, c.reuses_id);
      EXPECT_EQ(ports.plan->created_at_ms, now);
      // 604'800'000 ms is seven days.
      EXPECT_EQ(ports.plan->expires_at_ms, now + 604'800'000);
      EXPECT_EQ(ports.plan->peer, device(5));
      EXPECT_EQ(ports.plan->setup_message_id[6] >> 4, 4);  // version-4 ids
      EXPECT_NE(ports.plan->setup_message_id, ports.plan->replay_nonce);
    }
  }
}

// One ports object serves all the steps, so settings carry over from one to the next, and the
// final check on calls covers every step.
TEST(EnsureConversation, FailuresBeforeTheWorker) {
  CountingRandom random(7);
  ScriptedPorts ports;
  EXPECT_EQ(text(mls_testing::run(ensure_conversation(nullptr, device(1), device(5), 1, random))), "not_initialized");
  EXPECT_EQ(text(mls_testing::run(ensure_conversation(&ports, std::nullopt, device(5), 1, random))), "not_initialized");
  ports.trusted = false;
  EXPECT_EQ(text(mls_testing::run(ensure_conversation(&ports, device(1), device(5), 1, random))), "invalid_input");
  ports.trusted = true;
  ports.role = 1;
  // Adding the seven-day lifetime to this time gives UINT64_MAX + 1, the smallest sum that
  // overflows. It has to be rejected before the worker is asked, or the expiry would wrap to 0.
  EXPECT_EQ(text(mls_testing::run(ensure_conversation(&ports, device(1), device(5), UINT64_MAX - 604'799'999, random))),
            "internal");
  // Trust and role still allow a set-up here and the time is small again, so the failed row lookup
  // alone decides the result.
  ports.find_fails = StoreFailure{1};
  EXPECT_EQ(text(mls_testing::run(ensure_conversation(&ports, device(1), device(5), 1, random))), "timeout");
  EXPECT_TRUE(ports.calls.empty());
}

// SQL on a harness device's store through the sqlcipher command line.
std::string cli(const std::string& dir, const std::string& sql) {
  return storage::testing::sqlcipher_cli(dir + "/" + std::string(storage::kDatabaseFileName),
                                         mls_testing::store_secret(), sql);
}

asio::awaitable<void> stale_setup_begun_again(mls_testing::Pair& p) {
  co_await p.start();
  auto ports = owner_conversation_ports(*p.a.owner, p.a.h());
  CountingRandom random(3);
  // The clock is read once and later calls pass offsets from it, so five minutes go by without
  // waiting.
  const uint64_t t0 = static_cast<uint64_t>(mls_testing::wall_ms());
  auto first = co_await ensure_conversation(ports.get(), p.a.id, p.b.id, t0, random);
  EXPECT_TRUE(first);
  const std::string rows = "SELECT lower(hex(conversation_id)), setup_state FROM direct_conversations;";
  const std::string outbox = "SELECT lower(hex(message_id)) FROM outbox;";
  auto row = cli(p.a.dir, rows);
  auto queued = cli(p.a.dir, outbox);
  // The command line prints columns split by "|" and one row per line, so this matches a row whose
  // state is 1.
  EXPECT_NE(row.find("|1\n"), std::string::npos) << row;
  EXPECT_EQ(std::count(queued.begin(), queued.end(), '\n'), 1) << queued;

  // Still young just before five minutes: left alone.
  auto young = co_await ensure_conversation(ports.get(), p.a.id, p.b.id, t0 + 299'999, random);
  EXPECT_TRUE(young);
  EXPECT_EQ(cli(p.a.dir, outbox), queued);

  // At five minutes: closed and begun again under the same conversation id; the old set-up
  // envelope is gone from the outbox and a new one waits there.
  auto again = co_await ensure_conversation(ports.get(), p.a.id, p.b.id, t0 + 300'000, random);
  EXPECT_TRUE(again);
  EXPECT_EQ(cli(p.a.dir, rows), row);
  auto requeued = cli(p.a.dir, outbox);
  EXPECT_EQ(std::count(requeued.begin(), requeued.end(), '\n'), 1) << requeued;
  // One row with a different id shows that the old envelope was replaced, not kept or joined by a
  // second.
  EXPECT_NE(requeued, queued);

  // An untrusted peer is refused by the store lookup, not by the worker.
  auto stranger = co_await ensure_conversation(ports.get(), p.a.id, device(0x42), t0, random);
  EXPECT_FALSE(stranger);
  // EXPECT_FALSE does not stop the test, so the error is read only when there is one.
  if (!stranger) EXPECT_EQ(stranger.error(), CoreErrorCode::invalid_input);
  co_await p.stop();
}

TEST(EnsureConversation, StaleSetUpThroughTheRealWorker) {
  mls_testing::Pair p;
  // The coroutine holds the pair by reference, so the pair must live until run returns.
  mls_testing::run(stale_setup_begun_again(p));
}

}  // namespace
}  // namespace korvane::kernel
