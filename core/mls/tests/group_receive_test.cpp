// Group content received from a paired device: applied to the store only when this device grants
// the sender `message`, with the record merge rules, the sender check of messages and the history
// marker; every applied or dropped envelope is recognised when it comes again.
#include <korvane/mls/continuity.hpp>
#include <korvane/mls/group_send.hpp>

#include "harness.hpp"

namespace korvane::mls_testing {
namespace {

using mls_service::ContinuityOutcome;
using mls_service::Failure;
using protocol::DeviceId;
namespace continuity = mls_service::continuity;
using What = continuity::Group::What;

// Seals content from a into the conversation without the group send's checks, the way a peer
// that does not keep them would.
struct Sender {
  Pair& p;
  base::Uuid conversation;
  int64_t now = wall_ms();
  uint8_t next = 0x20;
  // Takes the content by reference to a named value: a temporary argument of a co_await
  // expression is destroyed twice by this compiler.
  template <class T>
  asio::awaitable<base::Bytes> seal(const T& content) {
    mls_service::ConversationSealRequest r;
    r.conversation_id = conversation;
    r.message_id = uuid(next++);
    r.nonce = uuid(next++);
    r.created_at_ms = now;
    r.expires_at_ms = now + 600000;
    r.content = protocol::ApplicationContent{content};
    r.skip_outbox = true;
    auto handler = [r](mls_service::Device& d) { return mls_service::seal_conversation_content(d, r); };
    auto sealed = co_await p.a.h().call<mls_service::SealedConversationEnvelope>(mls_worker::Kind::Content, handler);
    EXPECT_TRUE(sealed);
    co_return sealed ? sealed->envelope : base::Bytes{};
  }
  asio::awaitable<mls_service::Result<ContinuityOutcome>> deliver(const base::Bytes& envelope, uint16_t mask = 0) {
    mls_service::ReceiveContinuity in{envelope, now, p.a.id, mask, false};
    co_return co_await mls_service::receive_continuity(p.b.h(), in);
  }
  // Seals the content and delivers the envelope once.
  template <class T>
  asio::awaitable<mls_service::Result<ContinuityOutcome>> send(const T& content) {
    auto envelope = co_await seal(content);
    co_return co_await deliver(envelope);
  }
};

const continuity::Group* group_of(const mls_service::Result<ContinuityOutcome>& r) {
  return r ? std::get_if<continuity::Group>(&*r) : nullptr;
}
bool nothing(const mls_service::Result<ContinuityOutcome>& r) {
  return r && std::holds_alternative<continuity::NothingDelivered>(*r);
}

protocol::GroupRecord record(const Pair& p, uint64_t now, std::string name) {
  protocol::GroupRecord g{uuid(0x55), std::move(name), now, p.a.id, now, p.a.id, {}};
  for (const auto* d : {&p.a.id, &p.b.id}) g.members.push_back({*d, protocol::GroupMemberState::joined, now, p.a.id});
  std::sort(g.members.begin(), g.members.end(), [](const auto& x, const auto& y) { return x.device < y.device; });
  return g;
}

asio::awaitable<std::vector<storage::StoredGroupMessage>> messages(const Peer& peer) {
  auto r = co_await storage_owner::request<std::vector<storage::StoredGroupMessage>>(*peer.owner, [](auto reply) {
    return rq::Group{rq::ListMessagesBefore{uuid(0x55), uint64_t(INT64_MAX), 100, std::move(reply)}};
  });
  EXPECT_TRUE(r);
  co_return r ? std::move(*r) : std::vector<storage::StoredGroupMessage>{};
}

TEST(MlsGroupReceive, RecordsMessagesAndHistoryAreAppliedThroughTheStore) {
  Pair p;
  run([&]() -> asio::awaitable<void> {
    co_await p.start();
    Sender s{p, co_await establish(p)};
    uint64_t now = uint64_t(s.now);

    // A record creates the group; the same envelope again is received before.
    protocol::ApplicationContent team = record(p, now, "team");
    auto first = co_await s.seal(team);
    auto created = co_await s.deliver(first);
    auto* g = group_of(created);
    EXPECT_TRUE(g && g->what == What::RecordMerged && g->store_answer == uint64_t(storage::GroupMergeOutcome::Created));
    auto repeat = co_await s.deliver(first);
    EXPECT_TRUE(nothing(repeat));

    // A newer name is merged; a record of another creation is refused by the store.
    auto renamed = record(p, now, "crew");
    renamed.name_at_ms = now + 1;
    auto updated = co_await s.send(renamed);
    auto* u = group_of(updated);
    EXPECT_TRUE(u && u->store_answer == uint64_t(storage::GroupMergeOutcome::Updated));
    auto other = record(p, now + 5, "team");
    auto conflict = co_await s.send(other);
    EXPECT_TRUE(!conflict && conflict.error() == Failure::Storage);
    auto stored = co_await storage_owner::request<std::optional<storage::StoredGroup>>(*p.b.owner, [](auto reply) {
      return rq::Group{rq::LoadGroup{uuid(0x55), std::move(reply)}};
    });
    EXPECT_TRUE(stored && *stored && (*stored)->name == "crew" && (*stored)->created_at_ms == now);

    // Messages: the sender's own is stored once; one naming the receiver as its sender is refused
    // and nothing is stored; with the group bit in the drop mask one is admitted, not stored.
    protocol::GroupMessage own{uuid(0x55), uuid(0x60), p.a.id, now, "hello"};
    auto kept = co_await s.send(own);
    auto* m = group_of(kept);
    EXPECT_TRUE(m && m->what == What::MessageStored &&
                m->store_answer == uint64_t(storage::GroupMessageOutcome::Stored));
    auto again = co_await s.send(own);  // a new envelope, the same message id
    auto* dup = group_of(again);
    EXPECT_TRUE(dup && dup->store_answer == uint64_t(storage::GroupMessageOutcome::Duplicate));
    protocol::GroupMessage forged{uuid(0x55), uuid(0x61), p.b.id, now, "forged"};
    auto refused = co_await s.send(forged);
    EXPECT_TRUE(!refused && refused.error() == Failure::Invalid);
    protocol::GroupMessage masked{uuid(0x55), uuid(0x62), p.a.id, now, "masked"};
    auto dropped = co_await s.seal(masked);
    auto hidden = co_await s.deliver(dropped, 0x0008);
    EXPECT_TRUE(nothing(hidden));
    auto unmasked = co_await s.deliver(dropped);
    EXPECT_TRUE(nothing(unmasked));
    EXPECT_EQ((co_await messages(p.b)).size(), 1u);

    // A history request is handed to the caller and changes nothing.
    protocol::GroupHistoryRequest ask{uuid(0x55), now, 50};
    auto asked = co_await s.send(ask);
    auto* q = group_of(asked);
    EXPECT_TRUE(q && q->what == What::HistoryRequested && q->content == protocol::ApplicationContent{ask});

    // A history response is applied only after this device asked the sender for it, once.
    protocol::GroupHistoryResponse history{uuid(0x55), {{uuid(0x55), uuid(0x63), p.a.id, now - 10, "old"}}, true};
    auto unasked = co_await s.send(history);
    EXPECT_TRUE(!unasked && unasked.error() == Failure::Storage);
    auto marked = co_await storage_owner::request<void>(*p.b.owner, [&](auto reply) {
      return rq::Group{rq::MarkHistoryAsked{uuid(0x55), p.a.id, now + 600000, std::move(reply)}};
    });
    EXPECT_TRUE(marked);
    auto answered = co_await s.send(history);
    auto* h = group_of(answered);
    EXPECT_TRUE(h && h->what == What::HistoryApplied && h->store_answer == 1u);
    auto second = co_await s.send(history);
    EXPECT_TRUE(!second && second.error() == Failure::Storage);
    EXPECT_EQ((co_await messages(p.b)).size(), 2u);

    // Applied envelopes were admitted with the conversation's state: after a restart a new one
    // opens and an applied one is still recognised.
    co_await p.b.restart();
    auto replayed = co_await s.deliver(first);
    EXPECT_TRUE(nothing(replayed));
    protocol::GroupMessage later{uuid(0x55), uuid(0x64), p.a.id, now + 1, "after"};
    auto after = co_await s.send(later);
    EXPECT_TRUE(group_of(after));
    co_await p.stop();
  }());
}

TEST(MlsGroupReceive, ContentFromADeviceWithoutTheMessageGrantIsAdmittedAndDropped) {
  Pair p;
  run([&]() -> asio::awaitable<void> {
    co_await p.start();
    Sender s{p, co_await establish(p)};
    co_await p.b.edit_store("DELETE FROM pairing_capability_grants WHERE direction = 1 AND capability = " +
                            std::to_string(protocol::capability_code(storage::Capability::message)));
    protocol::ApplicationContent team = record(p, uint64_t(s.now), "team");
    auto envelope = co_await s.seal(team);
    auto dropped = co_await s.deliver(envelope);
    EXPECT_TRUE(nothing(dropped));
    auto again = co_await s.deliver(envelope);  // received before: not opened again
    EXPECT_TRUE(nothing(again));
    auto stored = co_await storage_owner::request<std::optional<storage::StoredGroup>>(*p.b.owner, [](auto reply) {
      return rq::Group{rq::LoadGroup{uuid(0x55), std::move(reply)}};
    });
    EXPECT_TRUE(stored && !*stored);
    co_await p.stop();
  }());
}

}  // namespace
}  // namespace korvane::mls_testing
