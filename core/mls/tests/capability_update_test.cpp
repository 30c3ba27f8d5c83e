// Capability updates: the validity rules on both sides, a repeated send answered with the queued
// envelope without sealing again, and a received update applied once and recognised by its
// envelope afterwards.
#include <korvane/mls/capability_update.hpp>

#include "harness.hpp"

namespace korvane::mls_testing {
namespace {

using mls_service::Failure;

// The table starts from one update that passes and changes one property a row, so a failure points
// at a single rule. Only the first row is expected to be valid.
TEST(MlsCapabilityUpdate, ValidityRules) {
  protocol::CapabilityUpdate good;
  good.update_id = uuid(1);
  good.conversation_id = uuid(2);
  good.revision = 1;
  good.created_at_ms = 1000;
  // The lifetime has to be exactly 604800000 ms, seven days. With creation at 1000 the expiry is
  // 604801000, and the rows one millisecond to either side of it are refused.
  good.expires_at_ms = 1000 + 604800000;
  good.grantor[2] = 1;
  good.grantee[2] = 2;
  // Works on a copy of `good`, so a row's change can't leak into the rows after it. The last two
  // rows move creation and expiry together to keep the lifetime exact. They are therefore refused
  // for the times themselves: a creation of 0, or an expiry above INT64_MAX, which an unsigned
  // 64-bit field still holds without wrapping.
  auto with = [&](auto change) {
    auto u = good;
    change(u);
    return u;
  };
  struct Case {
    const char* name;
    protocol::CapabilityUpdate update;
    bool valid;
  } cases[] = {
      {"valid", good, true},
      {"expiry one less", with([](auto& u) { --u.expires_at_ms; }), false},
      {"expiry one more", with([](auto& u) { ++u.expires_at_ms; }), false},
      {"revision 0", with([](auto& u) { u.revision = 0; }), false},
      {"grantor is grantee", with([](auto& u) { u.grantee = u.grantor; }), false},
      {"zero update id", with([](auto& u) { u.update_id = {}; }), false},
      {"zero conversation id", with([](auto& u) { u.conversation_id = {}; }), false},
      {"created at 0", with([](auto& u) { u.created_at_ms = 0, u.expires_at_ms = 604800000; }), false},
      {"expiry past 2^63",
       with([](auto& u) { u.created_at_ms = uint64_t(INT64_MAX), u.expires_at_ms = uint64_t(INT64_MAX) + 604800000; }),
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(mls_service::capability_update_valid(c.update), c.valid) << c.name;
}

TEST(MlsCapabilityUpdate, SentOnceResentUnchangedAndAppliedOnce) {
  Pair p;
  run([&]() -> asio::awaitable<void> {
    co_await p.start();
    auto conversation = co_await establish(p);
    uint64_t now = uint64_t(wall_ms());
    mls_service::SendCapabilityUpdate r;
    r.nonce = uuid(0x31);
    r.update.update_id = uuid(0x30);
    r.update.conversation_id = conversation;
    r.update.revision = 1;
    r.update.created_at_ms = now;
    r.update.expires_at_ms = now + 604800000;
    r.update.grantor = p.a.id;
    r.update.grantee = p.b.id;
    r.update.capability = protocol::Capability::camera;
    r.update.action = protocol::CapabilityAction::grant;

    // Swapping the parties makes a send an update whose grantor is b. This goes first, with the
    // same update id and nonce as the real send below, so that send's success also shows the
    // refusal did not use them up.
    auto foreign = r;
    std::swap(foreign.update.grantor, foreign.update.grantee);
    auto refused = co_await mls_service::send_capability_update(p.a.h(), foreign);
    EXPECT_TRUE(!refused && refused.error() == Failure::Invalid);

    auto sent = co_await mls_service::send_capability_update(p.a.h(), r);
    EXPECT_TRUE(sent);
    // `*sent` is read from here on, so a failed send stops both peers and leaves early.
    if (!sent) co_return co_await p.stop();
    // Taken between the two sends. An equal sequence number after the second one shows that it
    // consumed no sender sequence.
    auto after_send = co_await p.a.conversation(conversation);
    auto again = co_await mls_service::send_capability_update(p.a.h(), r);
    EXPECT_TRUE(again && *again == *sent);  // the queued envelope, nothing sealed again
    auto after_resend = co_await p.a.conversation(conversation);
    EXPECT_EQ(after_resend->next_sender_sequence, after_send->next_sender_sequence);
    // Same update id and nonce but another capability. The repeat is matched on more than its ids,
    // so this is refused as Invalid and not answered with the queued envelope.
    auto changed = r;
    changed.update.capability = protocol::Capability::unlock;
    auto conflict = co_await mls_service::send_capability_update(p.a.h(), changed);
    EXPECT_TRUE(!conflict && conflict.error() == Failure::Invalid);

    mls_service::ReceiveCapabilityUpdate in{*sent, int64_t(now), p.a.id};
    auto applied = co_await mls_service::receive_capability_update(p.b.h(), in);
    EXPECT_TRUE(applied && applied->outcome == 0 && applied->update == r.update);
    // Outcome 0 above means the update was applied by this call. Outcome 1 means the same envelope
    // was recognised as already received.
    auto repeat = co_await mls_service::receive_capability_update(p.b.h(), in);
    EXPECT_TRUE(repeat && repeat->outcome == 1);
    // Reads b's own store, where the grant is held under a's id as inbound.
    auto granted = co_await storage_owner::has_capability_grant(*p.b.owner, p.a.id, storage::kInbound,
                                                                storage::Capability::camera);
    EXPECT_TRUE(granted && *granted);
    // The envelope is one b has already applied, now presented as coming from b itself. It has to
    // fail as Invalid and not return outcome 1, so being known does not excuse an envelope from
    // the sender check.
    mls_service::ReceiveCapabilityUpdate wrong_sender{*sent, int64_t(now), p.b.id};
    auto not_from_b = co_await mls_service::receive_capability_update(p.b.h(), wrong_sender);
    EXPECT_TRUE(!not_from_b && not_from_b.error() == Failure::Invalid);
    co_await p.stop();
  }());
}

}  // namespace
}  // namespace korvane::mls_testing
