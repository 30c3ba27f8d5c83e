// Grant changes between the stores and messaging workers of two devices with a direct
// conversation: what the granting side's worker queues is opened by the other side's worker,
// which applies it to its store as the inbound road does.
#include "../../transfer/tests/worker_peer.hpp"

#include <korvane/capabilities/change.hpp>
#include <korvane/mls/session_control.hpp>
#include <korvane/protocol/device_id.hpp>

#include <base/clock.hpp>

namespace korvane::capabilities {
namespace {

using mls_testing::wall_ms;
namespace rq = storage::request;
namespace sc = mls_service::session_control;

using transfer_testing::components_of;

// A coroutine cannot use the ASSERT macros, which return with a plain return. A failed load is
// therefore recorded with EXPECT and a default state goes back, so the caller's comparisons still
// run.
asio::awaitable<storage::StoredCapabilityState> state_of(const mls_testing::Peer& at, const protocol::DeviceId& peer) {
  auto state = co_await storage_owner::request<std::optional<storage::StoredCapabilityState>>(
      *at.owner, [&](auto reply) { return rq::CapabilityGroup{rq::LoadCapabilityState{peer, std::move(reply)}}; });
  EXPECT_TRUE(state && *state);
  co_return state && *state ? **state : storage::StoredCapabilityState{};
}

// Moves what a's worker queued to b's worker; counts the updates b applied.
asio::awaitable<int> pump(mls_testing::Pair& p) {
  int applied = 0;
  // Looks 1000000 ms, nearly 17 minutes, past the present, so entries scheduled for a little later
  // are delivered in this round too. At most 64 are taken.
  auto due = co_await storage_owner::list_due_outbox_entries(*p.a.owner, wall_ms() + 1000000, 64);
  EXPECT_TRUE(due);
  if (!due) co_return 0;
  // Each entry is marked sent before it is handed over, so the next pump does not deliver it
  // again.
  for (auto& e : *due) {
    (void)co_await storage_owner::mark_outbox_entry_sent(*p.a.owner, e.message_id);
    mls_service::ReceiveSessionControl in{e.envelope, wall_ms(), p.a.id, 0};
    auto got = co_await mls_service::receive_session_control(p.b.h(), in);
    EXPECT_TRUE(got) << (got ? 0 : int(got.error()));
    if (!got) continue;
    // Only capability updates with outcome 0 are counted. Other session control messages, such as
    // the state that finish_change sends, are delivered but add nothing.
    if (const auto* u = std::get_if<sc::CapabilityUpdateReceived>(&*got)) applied += u->received.outcome == 0;
  }
  co_return applied;
}

bool holds(const std::vector<protocol::Capability>& list, protocol::Capability c) {
  return std::find(list.begin(), list.end(), c) != list.end();
}

// Runs one capability through its whole life in order: refused, made understood, granted, granted
// again in vain, revoked. Each stage builds on the store left by the one before, so the stages
// cannot be reordered.
asio::awaitable<void> grant_and_revoke(mls_testing::Pair& p, const transfer::Components& a, base::FakeClock& clock) {
  using protocol::Capability;
  using protocol::CapabilityAction;
  auto& random = base::system_random();
  const std::string b_text = protocol::device_id_text(p.b.id);
  const ChangeRequest grant_lock{p.b.id, Capability::lock, CapabilityAction::grant};

  // The peer has not announced that it understands lock.
  auto refused = co_await apply_change(a, grant_lock, clock, random);
  EXPECT_FALSE(refused);
  if (!refused) {
    EXPECT_EQ(refused.error(), CoreErrorCode::incompatible_peer);
  }
  // Sets bit 22 alone, the value 4194304. From here on lock passes the check for what the peer
  // understands, while camera still fails it.
  co_await p.a.edit_store("UPDATE trusted_devices SET understood_capabilities = " + std::to_string(1 << 22) +
                          " WHERE device_id = '" + b_text + "'");

  // Refusals that build no update and leave the store as it was.
  const auto before = co_await state_of(p.a, p.b.id);
  // One flipped bit gives a well-formed id that differs from the paired device's.
  protocol::DeviceId stranger = p.b.id;
  stranger[5] ^= 1;
  struct Case {
    const char* name;
    ChangeRequest request;
    CoreErrorCode code;
  };
  const Case cases[] = {
      {"grant of a held capability", {p.b.id, Capability::message, CapabilityAction::grant}, CoreErrorCode::invalid_input},
      {"revoke of an absent one", {p.b.id, Capability::lock, CapabilityAction::revoke}, CoreErrorCode::invalid_input},
      {"not a trusted device", {stranger, Capability::lock, CapabilityAction::grant}, CoreErrorCode::invalid_input},
      {"not understood even when held", {p.b.id, Capability::camera, CapabilityAction::revoke},
       CoreErrorCode::incompatible_peer},
  };
  // Code 17 is camera. With this row the last case shows that the check for understanding decides,
  // not the one for a held capability. The row is deleted again before the states are compared.
  co_await p.a.edit_store("INSERT INTO pairing_capability_grants (device_id, direction, capability) VALUES ('" + b_text +
                          "', 1, 17)");
  for (const auto& c : cases) {
    auto r = co_await apply_change(a, c.request, clock, random);
    EXPECT_FALSE(r) << c.name;
    if (!r) {
      EXPECT_EQ(r.error(), c.code) << c.name;
    }
  }
  co_await p.a.edit_store("DELETE FROM pairing_capability_grants WHERE capability = 17");
  // Compares the whole stored state, revision included, so a refusal that used up a revision would
  // show here.
  EXPECT_EQ(co_await state_of(p.a, p.b.id), before);

  // The grant: the next revision, seven days of validity, queued with the state for the peer.
  auto sent = co_await apply_change(a, grant_lock, clock, random);
  EXPECT_TRUE(sent) << (sent ? "" : core::error_text(sent.error()));
  if (!sent) co_return;
  EXPECT_EQ(sent->revision, uint64_t(before.outbound_revision) + 1);
  // The update takes its time from the fake clock, which allows an exact comparison, and 604800000
  // ms is 7 times 86400000.
  EXPECT_EQ(sent->created_at_ms, uint64_t(clock.now_ms()));
  EXPECT_EQ(sent->expires_at_ms, sent->created_at_ms + 604800000);
  EXPECT_EQ(sent->grantor, p.a.id);
  EXPECT_EQ(sent->grantee, p.b.id);
  // The update reaches the peer first (two envelopes of one millisecond would leave their order to
  // their ids), then the fresh state.
  EXPECT_EQ(co_await pump(p), 1);
  auto summary = co_await finish_change(a, *sent, clock);
  EXPECT_TRUE(summary);
  if (summary) {
    EXPECT_EQ(summary->device_id, p.b.id);
    EXPECT_TRUE(holds(summary->outbound_capabilities, Capability::lock));
  }
  auto mine = co_await state_of(p.a, p.b.id);
  // The granting side's own store must show the grant as well, not just the summary built from it.
  EXPECT_TRUE(holds(mine.outbound_grants, Capability::lock));
  EXPECT_EQ(mine.outbound_revision, before.outbound_revision + 1);
  // The state message is delivered here, but as it is not an update the count stays 0.
  EXPECT_EQ(co_await pump(p), 0);
  auto theirs = co_await state_of(p.b, p.a.id);
  EXPECT_TRUE(holds(theirs.inbound_grants, Capability::lock));
  EXPECT_EQ(theirs.inbound_revision, before.outbound_revision + 1);
  auto stored = co_await storage_owner::get_capability_update(*p.b.owner, sent->update_id);
  EXPECT_TRUE(stored && *stored);
  if (stored && *stored) {
    // The peer keeps the update unchanged, with its ids, times and revision equal to what
    // apply_change returned.
    EXPECT_EQ((*stored)->update, *sent);
  }

  // Granted twice is refused; the revoke takes it away on both sides.
  auto twice = co_await apply_change(a, grant_lock, clock, random);
  EXPECT_FALSE(twice);
  // The fake clock stands still by itself. Setting it again gives the revoke a creation time close
  // to the wall time that pump passes to the receiver.
  clock.set_wall_ms(wall_ms());
  auto revoked = co_await apply_change(a, {p.b.id, Capability::lock, CapabilityAction::revoke}, clock, random);
  EXPECT_TRUE(revoked);
  if (!revoked) co_return;
  // The refused second grant used no revision: starting from n, the grant is n + 1 and the revoke
  // n + 2.
  EXPECT_EQ(revoked->revision, sent->revision + 1);
  EXPECT_EQ(co_await pump(p), 1);
  (void)co_await finish_change(a, *revoked, clock);
  EXPECT_EQ(co_await pump(p), 0);
  theirs = co_await state_of(p.b, p.a.id);
  EXPECT_FALSE(holds(theirs.inbound_grants, Capability::lock));
  EXPECT_EQ(theirs.inbound_revision, before.outbound_revision + 2);
}

// Pairs two devices, opens the conversation between them and then runs the grant and revoke
// sequence on it.
TEST(CapabilityChange, AGrantReachesThePeersStoreAndARevokeRemovesIt) {
  mls_testing::Pair p;
  base::FakeClock clock(wall_ms());
  mls_testing::run([&]() -> asio::awaitable<void> {
    co_await p.start();
    auto io = co_await asio::this_coro::executor;
    auto a = components_of(p.a, io);
    // Without a direct conversation there is nothing to carry the change.
    auto early = co_await apply_change(a, {p.b.id, protocol::Capability::lock, protocol::CapabilityAction::grant}, clock,
                                       base::system_random());
    EXPECT_FALSE(early);
    (void)co_await mls_testing::establish(p);
    // Establishing the conversation took real time, so the clock is brought up to date before
    // updates are stamped with it.
    clock.set_wall_ms(wall_ms());
    co_await grant_and_revoke(p, a, clock);
    co_await p.stop();
  }());
}

// Pins both sides of the numeric boundary in session_capability and the byte layout of the notice,
// without any store or worker.
TEST(CapabilityChange, SessionCapabilitiesAndTheRevokedNotice) {
  using protocol::Capability;
  for (auto c : {Capability::audio_output, Capability::camera, Capability::screen_share, Capability::remote_control,
                 Capability::hotspot, Capability::unlock, Capability::lock, Capability::coding_sessions,
                 Capability::microphone})
    EXPECT_TRUE(session_capability(c)) << int(c);
  for (auto c : {Capability::message, Capability::send_file, Capability::clipboard, Capability::presence})
    EXPECT_FALSE(session_capability(c)) << int(c);
  protocol::DeviceId peer{};
  peer[0] = 0x12;
  peer[1] = 0x20;
  // Index 33 is the last byte of the id, so the comparison below covers the id from end to end.
  peer[33] = 7;
  auto notice = revoked_notice(peer, Capability::camera);
  ASSERT_EQ(notice.size(), 35u);
  EXPECT_TRUE(std::equal(peer.begin(), peer.end(), notice.begin()));
  // The capability code follows the 34 id bytes, which puts it at index 34; camera's code is 17.
  EXPECT_EQ(notice[34], 17);
}

}  // namespace
}  // namespace korvane::capabilities
