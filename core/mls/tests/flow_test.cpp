// Two devices set up, join, complete, refresh keys and forget each other through their workers and
// stores, with the envelopes moved between them by the test.
#include "harness.hpp"

namespace korvane::mls_testing {
namespace {

using mls_service::Failure;
using storage::SetupRole;
using storage::SetupState;

struct Established {
  base::Uuid conversation{};
  mls_service::SetupOutcome setup;
  mls_service::JoinOutcome joined;
};

// a sets up with b, b joins, a completes.
asio::awaitable<Established> establish(Pair& p, uint8_t conversation) {
  Established out;
  auto request = p.setup_request(p.b, conversation);
  auto setup = co_await mls_service::setup(p.a.h(), request);
  EXPECT_TRUE(setup);
  out.conversation = uuid(conversation);
  out.setup = *setup;
  auto join = Pair::join_request(p.a, setup->setup_envelope, 0x70);
  auto joined = co_await mls_service::join(p.b.h(), join);
  EXPECT_TRUE(joined);
  if (!joined) co_return out;
  out.joined = *joined;
  mls_service::CompletionRequest ack{joined->ack_envelope, wall_ms(), p.b.id};
  auto done = co_await mls_service::complete(p.a.h(), ack);
  EXPECT_TRUE(done);
  EXPECT_FALSE(done->repeated);
  co_return out;
}

TEST(MlsFlow, SetupJoinAndCompleteWithTheirRepeats) {
  Pair p;
  run([&]() -> asio::awaitable<void> {
    co_await p.start();
    auto request = p.setup_request(p.b, 0x10);
    auto setup = co_await mls_service::setup(p.a.h(), request);
    EXPECT_TRUE(setup);
    auto pending = co_await p.a.conversation(uuid(0x10));
    EXPECT_EQ(pending->setup_state, SetupState::SettingUp);
    EXPECT_EQ(pending->next_sender_sequence, 1);
    auto e = wire::decode_envelope(setup->setup_envelope, wall_ms(), wire::kMaxEnvelopeBytes);
    EXPECT_EQ(e->content_type, wire::ContentType::mls_handshake);
    EXPECT_EQ(e->replay.sequence, 0u);
    EXPECT_TRUE(mls_conversation::is_welcome_message(e->ciphertext));
    // The same request again answers the queued envelope; another creation time is refused.
    auto again = co_await mls_service::setup(p.a.h(), request);
    EXPECT_EQ(again->setup_envelope, setup->setup_envelope);
    auto other = request;
    other.created_at_ms += 1;
    EXPECT_EQ((co_await mls_service::setup(p.a.h(), other)).error(), Failure::Invalid);
    auto empty = request;
    empty.expires_at_ms = empty.created_at_ms;
    EXPECT_EQ((co_await mls_service::setup(p.a.h(), empty)).error(), Failure::Invalid);

    // The join: bad envelopes first, then the real one twice.
    auto join = Pair::join_request(p.a, setup->setup_envelope, 0x70);
    auto wrong_sender = join;
    wrong_sender.sender_device_id = p.b.id;
    EXPECT_EQ((co_await mls_service::join(p.b.h(), wrong_sender)).error(), Failure::Invalid);
    auto no_time = join;
    no_time.ack_expires_at_ms = no_time.now_ms;
    EXPECT_EQ((co_await mls_service::join(p.b.h(), no_time)).error(), Failure::Invalid);
    auto joined = co_await mls_service::join(p.b.h(), join);
    EXPECT_TRUE(joined);
    EXPECT_FALSE(joined->repeated);
    auto repeat = co_await mls_service::join(p.b.h(), join);
    EXPECT_TRUE(repeat->repeated);
    EXPECT_EQ(repeat->ack_envelope, joined->ack_envelope);
    auto responder = co_await p.b.conversation(uuid(0x10));
    EXPECT_EQ(responder->setup_role, SetupRole::Responder);
    EXPECT_EQ(responder->setup_state, SetupState::Established);
    EXPECT_EQ(responder->next_sender_sequence, 1);

    // The completion: a wrong sender, then the acknowledgement twice.
    mls_service::CompletionRequest ack{joined->ack_envelope, wall_ms(), p.b.id}, own_ack = ack;
    own_ack.expected_sender = p.a.id;
    EXPECT_EQ((co_await mls_service::complete(p.a.h(), own_ack)).error(),
              Failure::Invalid);
    auto done = co_await mls_service::complete(p.a.h(), ack);
    EXPECT_TRUE(done);
    EXPECT_FALSE(done->repeated);
    auto twice = co_await mls_service::complete(p.a.h(), ack);
    EXPECT_TRUE(twice->repeated);
    auto initiator = co_await p.a.conversation(uuid(0x10));
    EXPECT_EQ(initiator->setup_state, SetupState::Established);
    EXPECT_EQ(initiator->mls_epoch, responder->mls_epoch);

    // After a restart both still hold the group, stored with the records.
    co_await p.a.restart();
    EXPECT_EQ((co_await p.a.groups()).size(), 1u);
    co_await p.stop();
  }());
}

// Both devices start a setup with each other: the smaller device id keeps its own; the other
// closes its pending conversation, deletes its group and joins; the smaller one then completes.
TEST(MlsFlow, SimultaneousSetupsInBothOrders) {
  for (int round = 0; round < 2; ++round) {
    Pair p;
    run([&]() -> asio::awaitable<void> {
      co_await p.start();
      auto ra = p.setup_request(p.b, 0x20), rb = p.setup_request(p.a, 0x30);
      auto sa = co_await mls_service::setup(p.a.h(), ra);
      auto sb = co_await mls_service::setup(p.b.h(), rb);
      EXPECT_TRUE(sa && sb);
      bool a_smaller = p.a.id < p.b.id;
      // Deliver in either order: round 0 to a first, round 1 to b first.
      Peer& small = a_smaller ? p.a : p.b;
      Peer& large = a_smaller ? p.b : p.a;
      const auto& small_setup = a_smaller ? *sa : *sb;
      const auto& large_setup = a_smaller ? *sb : *sa;
      base::Uuid small_id = small_setup.conversation_id, large_id = large_setup.conversation_id;
      std::optional<mls_service::JoinOutcome> joined;
      auto refused_at_small = [&]() -> asio::awaitable<void> {
        auto j = Pair::join_request(large, large_setup.setup_envelope, 0x71);
        auto r = co_await mls_service::join(small.h(), j);
        EXPECT_EQ(r.error(), Failure::Refused);
        EXPECT_EQ((co_await small.conversation(small_id))->setup_state, SetupState::SettingUp);
      };
      auto joined_at_large = [&]() -> asio::awaitable<void> {
        auto j = Pair::join_request(small, small_setup.setup_envelope, 0x72);
        auto r = co_await mls_service::join(large.h(), j);
        EXPECT_TRUE(r);
        if (r) joined = *r;
        EXPECT_FALSE(co_await large.conversation(large_id));  // closed and moved to the new id
        EXPECT_EQ((co_await large.conversation(small_id))->setup_role, SetupRole::Responder);
        EXPECT_FALSE(co_await large.outbox(uuid(uint8_t(large_id[0] + 1))));  // its queued setup went
        auto held = co_await large.groups();
        EXPECT_EQ(held, (std::vector<base::Bytes>{base::Bytes(small_id.begin(), small_id.end())}));
      };
      if (round == 0) {
        co_await refused_at_small();
        co_await joined_at_large();
      } else {
        co_await joined_at_large();
        co_await refused_at_small();
      }
      EXPECT_TRUE(joined);
      if (joined) {
        mls_service::CompletionRequest ack{joined->ack_envelope, wall_ms(), large.id};
        auto done = co_await mls_service::complete(small.h(), ack);
        EXPECT_TRUE(done);
      }
      EXPECT_EQ((co_await small.conversation(small_id))->setup_state, SetupState::Established);
      co_await p.stop();
    }());
  }
}

// A store that fails, delays or times out: every failed request leaves the worker's state equal
// to the stored one, and a pending conversation closed by a refused acceptance stays open.
TEST(MlsFlow, StorageFailuresRebuildTheStateAndLoseNothing) {
  Pair p(400ms);
  run([&]() -> asio::awaitable<void> {
    co_await p.start();
    // b has a pending setup with a; a's Welcome wins (b's id is larger, or refused otherwise).
    bool a_smaller = p.a.id < p.b.id;
    Peer& small = a_smaller ? p.a : p.b;
    Peer& large = a_smaller ? p.b : p.a;
    auto own_request = p.setup_request(small, 0x40), their_request = p.setup_request(large, 0x50);
    auto own = co_await mls_service::setup(large.h(), own_request);
    auto theirs = co_await mls_service::setup(small.h(), their_request);
    EXPECT_TRUE(own && theirs);
    auto join = Pair::join_request(small, theirs->setup_envelope, 0x73);

    large.faults->fail_request = request_index<rq::AcceptDirectSetup>();
    large.faults->fail_times = 1;
    auto failed = co_await mls_service::join(large.h(), join);
    EXPECT_EQ(failed.error(), Failure::Storage);
    // Nothing of the join stayed: the own pending setup and its queued envelope are still there,
    // and the worker holds exactly the stored groups.
    EXPECT_EQ((co_await large.conversation(uuid(0x40)))->setup_state, SetupState::SettingUp);
    EXPECT_TRUE(co_await large.outbox(uuid(0x41)));
    EXPECT_EQ(co_await large.groups(), co_await large.stored_groups());
    EXPECT_EQ((co_await large.groups()).size(), 1u);

    // A slow store still answers in time; one slower than the reply limit times out.
    large.faults->delay_ms = 50;
    auto joined = co_await mls_service::join(large.h(), join);
    EXPECT_TRUE(joined);
    large.faults->delay_ms = 0;
    EXPECT_EQ(co_await large.groups(), co_await large.stored_groups());

    small.faults->slow_request = request_index<rq::CompleteDirectSetup>();
    small.faults->slow_ms = 600;
    mls_service::CompletionRequest ack{joined->ack_envelope, wall_ms(), large.id};
    auto late = co_await mls_service::complete(small.h(), ack);
    EXPECT_EQ(late.error(), Failure::Storage);
    small.faults->slow_request = -1;
    // The late write went through after all: the repeat is recognised and the states agree.
    auto repeat = co_await mls_service::complete(small.h(), ack);
    EXPECT_TRUE(repeat);
    if (repeat) {
      EXPECT_TRUE(repeat->repeated);
    }
    EXPECT_EQ(co_await small.groups(), co_await small.stored_groups());
    co_await p.stop();
  }());
}

TEST(MlsFlow, KeyRefreshStartApplyMergeAndDiscard) {
  Pair p;
  run([&]() -> asio::awaitable<void> {
    co_await p.start();
    auto c = co_await establish(p, 0x60);
    auto id = c.conversation;
    using namespace mls_service::refresh;
    int64_t now = wall_ms();
    // Requests are bound to locals before they are awaited.
    const mls_service::KeyRefreshRequest start = Start{id, now, now + 600000}, query = Query{id},
                                         merge = Merge{id, now}, discard = Discard{id, now},
                                         unknown = Start{uuid(0x99), now, now + 1000};
    auto started = co_await mls_service::key_refresh(p.a.h(), start);
    EXPECT_TRUE(started && started->done);
    auto second = co_await mls_service::key_refresh(p.a.h(), start);
    EXPECT_EQ(second.error(), Failure::MlsFailed);  // one is pending
    EXPECT_TRUE((co_await mls_service::key_refresh(p.a.h(), query))->done);
    auto entry = co_await p.a.outbox(*started->message_id);
    EXPECT_TRUE(entry);
    auto e = wire::decode_envelope(entry->envelope, now, wire::kMaxEnvelopeBytes);
    EXPECT_EQ(e->replay.sequence, 1u);  // the conversation's next sequence
    const mls_service::KeyRefreshRequest apply = Apply{entry->envelope, now, p.a.id};
    EXPECT_EQ((co_await p.a.conversation(id))->next_sender_sequence, 2);

    // The pending commit survives a restart.
    co_await p.a.restart();
    EXPECT_TRUE((co_await mls_service::key_refresh(p.a.h(), query))->done);

    // b applies it (a reflected copy at a is refused), then a merges.
    EXPECT_EQ((co_await mls_service::key_refresh(p.a.h(), apply)).error(),
              Failure::Invalid);
    auto applied = co_await mls_service::key_refresh(p.b.h(), apply);
    EXPECT_TRUE(applied && applied->done);
    auto repeated = co_await mls_service::key_refresh(p.b.h(), apply);
    EXPECT_TRUE(repeated && !repeated->done);  // already received: nothing done
    EXPECT_TRUE((co_await mls_service::key_refresh(p.a.h(), merge))->done);
    EXPECT_FALSE((co_await mls_service::key_refresh(p.a.h(), merge))->done);
    EXPECT_FALSE((co_await mls_service::key_refresh(p.a.h(), query))->done);
    EXPECT_EQ((co_await p.a.conversation(id))->mls_epoch, 2);
    EXPECT_EQ((co_await p.b.conversation(id))->mls_epoch, 2);

    // A commit dropped again leaves the epoch; a merge after the stored epoch moved is refused by
    // the store and the pending commit comes back with the rebuild.
    EXPECT_TRUE((co_await mls_service::key_refresh(p.b.h(), start))->done);
    EXPECT_TRUE((co_await mls_service::key_refresh(p.b.h(), discard))->done);
    EXPECT_FALSE((co_await mls_service::key_refresh(p.b.h(), discard))->done);
    EXPECT_EQ((co_await p.b.conversation(id))->mls_epoch, 2);
    EXPECT_TRUE((co_await mls_service::key_refresh(p.b.h(), start))->done);
    auto stored = co_await storage_owner::load_mls_checkpoint(*p.b.owner);
    auto replayed = mls_state::replay((*stored)->checkpoint.view(), (*stored)->deltas);
    auto cp = mls_state::encode_key_store(replayed->store, replayed->chain.version + 1);  // the same state
    auto moved = co_await storage_owner::commit_conversation_epoch(
        *p.b.owner, id, 2, 3, base::Bytes(cp->view().begin(), cp->view().end()), now);
    EXPECT_TRUE(moved);
    EXPECT_EQ((co_await mls_service::key_refresh(p.b.h(), merge)).error(), Failure::Storage);
    EXPECT_TRUE((co_await mls_service::key_refresh(p.b.h(), query))->done);  // pending again

    // Not established, or no such conversation: refused, nothing queued.
    EXPECT_EQ((co_await mls_service::key_refresh(p.a.h(), unknown)).error(),
              Failure::Invalid);
    co_await p.stop();
  }());
}

// Content sealed into the conversation and consumed by the peer without delivery: the peer's
// ratchet and replay window move past it once.
TEST(MlsFlow, SealedContentIsQueuedAndARefusedEnvelopeIsConsumedOnce) {
  Pair p;
  run([&]() -> asio::awaitable<void> {
    co_await p.start();
    auto c = co_await establish(p, 0x90);
    int64_t now = wall_ms();
    auto seal = [&](uint8_t id, bool skip, int64_t expires) {
      mls_service::ConversationSealRequest r;
      r.conversation_id = c.conversation;
      r.message_id = uuid(id);
      r.nonce = uuid(uint8_t(id + 1));
      r.created_at_ms = now;
      r.expires_at_ms = expires;
      r.content = protocol::Acknowledgement{uuid(0x33), protocol::AcknowledgementState::delivered};
      r.skip_outbox = skip;
      return [r](mls_service::Device& d) { return mls_service::seal_conversation_content(d, r); };
    };
    auto first = co_await p.a.h().call<mls_service::SealedConversationEnvelope>(mls_worker::Kind::Content,
                                                                                 seal(0xa0, false, now + 60000));
    EXPECT_TRUE(first);
    EXPECT_TRUE(co_await p.a.outbox(uuid(0xa0)));
    auto skipped = co_await p.a.h().call<mls_service::SealedConversationEnvelope>(mls_worker::Kind::Content,
                                                                                   seal(0xa2, true, now + 60000));
    EXPECT_TRUE(skipped);
    EXPECT_FALSE(co_await p.a.outbox(uuid(0xa2)));
    EXPECT_EQ((co_await p.a.conversation(c.conversation))->next_sender_sequence, 3);
    auto bad = co_await p.a.h().call<mls_service::SealedConversationEnvelope>(mls_worker::Kind::Content,
                                                                               seal(0xa4, false, now));
    EXPECT_EQ(bad.error(), Failure::Invalid);

    // b consumes both, the second one first; a repeat does nothing.
    mls_service::RefusedRequest later{skipped->envelope, now, p.a.id}, earlier{first->envelope, now, p.a.id};
    EXPECT_TRUE(co_await mls_service::refused(p.b.h(), later));
    EXPECT_TRUE(co_await mls_service::refused(p.b.h(), earlier));
    EXPECT_TRUE(co_await mls_service::refused(p.b.h(), earlier));
    auto received = co_await storage_owner::request<bool>(*p.b.owner, [](auto reply) {
      return rq::Conversation{rq::WasReceived{uuid(0xa0), std::move(reply)}};
    });
    EXPECT_TRUE(received && *received);
    mls_service::RefusedRequest wrong{first->envelope, now, p.b.id};
    EXPECT_EQ((co_await mls_service::refused(p.b.h(), wrong)).error(), Failure::Invalid);
    // After a restart the stored state still opens what follows.
    co_await p.b.restart();
    auto third = co_await p.a.h().call<mls_service::SealedConversationEnvelope>(mls_worker::Kind::Content,
                                                                                 seal(0xa6, false, now + 60000));
    mls_service::RefusedRequest next{third->envelope, now, p.a.id};
    EXPECT_TRUE(co_await mls_service::refused(p.b.h(), next));
    co_await p.stop();
  }());
}

TEST(MlsFlow, ForgetStoresTheCheckpointWithoutTheGroup) {
  Pair p;
  run([&]() -> asio::awaitable<void> {
    co_await p.start();
    auto c = co_await establish(p, 0x80);
    auto gone = co_await mls_service::forget(p.a.h(), p.b.id);
    EXPECT_TRUE(gone);
    EXPECT_EQ(gone->tag, 1);
    EXPECT_EQ(gone->data, c.conversation);
    EXPECT_TRUE((co_await p.a.groups()).empty());
    EXPECT_TRUE((co_await p.a.stored_groups()).empty());
    EXPECT_EQ((co_await mls_service::forget(p.a.h(), p.b.id))->tag, 2);

    // A store that refuses the forget leaves the group in place.
    p.b.faults->fail_request = request_index<rq::Trust>();
    p.b.faults->fail_times = 1;
    auto refused = co_await mls_service::forget(p.b.h(), p.a.id);
    EXPECT_EQ(refused->tag, 3);
    EXPECT_EQ(refused->data[0], 4);
    EXPECT_EQ((co_await p.b.groups()).size(), 1u);
    EXPECT_EQ((co_await mls_service::forget(p.b.h(), p.a.id))->tag, 1);
    co_await p.stop();
  }());
}

}  // namespace
}  // namespace korvane::mls_testing
