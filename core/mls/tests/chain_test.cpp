// The stored checkpoint chain through two workers: each message writes a delta in its own
// transaction, a restart replays the full checkpoint and the deltas to exactly the live state,
// compaction, a delta on a stale base refused with the worker rebuilding, a failed write between
// deltas, a failed write the worker does not rebuild after, and a store holding the older
// unversioned checkpoint.
#include "harness.hpp"

#include <korvane/mls/conversation.hpp>

#include <map>

namespace korvane::mls_testing {
namespace {

using mls_worker::Failure;
using Entries = std::map<base::Bytes, base::Bytes>;

Entries entries_of(const ::mls::KeyStore& store) {
  Entries out;
  for (const auto& [k, v] : store.entries()) out.emplace(k, base::Bytes(v.view().begin(), v.view().end()));
  return out;
}

// The worker's key store now.
asio::awaitable<Entries> live(const Peer& p) {
  auto r = co_await p.h().call<Entries>(
      mls_worker::Kind::Content,
      [](mls_service::Device& d) -> asio::awaitable<mls_worker::Result<Entries>> { co_return entries_of(d.mls.store); },
      false);
  EXPECT_TRUE(r);
  co_return r.value_or(Entries{});
}

// Runs `edit` on the worker's state (a test's stand-in for a worker whose idea of the store is stale).
asio::awaitable<void> edit_state(const Peer& p, std::function<void(mls_state::MlsState&)> edit) {
  auto r = co_await p.h().call<bool>(
      mls_worker::Kind::Content,
      [edit](mls_service::Device& d) -> asio::awaitable<mls_worker::Result<bool>> {
        edit(d.mls);
        co_return true;
      },
      false);
  EXPECT_TRUE(r);
}

struct Stored {
  Entries entries;
  size_t deltas = 0;
  bool versioned = false;
};

// What the store holds, replayed.
asio::awaitable<Stored> stored(const Peer& p) {
  auto loaded = co_await storage_owner::load_mls_checkpoint(*p.owner);
  EXPECT_TRUE(loaded && *loaded);
  if (!loaded || !*loaded) co_return Stored{};
  auto replayed = mls_state::replay((*loaded)->checkpoint.view(), (*loaded)->deltas);
  EXPECT_TRUE(replayed);
  if (!replayed) co_return Stored{};
  co_return Stored{entries_of(replayed->store), (*loaded)->deltas.size(), replayed->chain.extendable};
}

// Conversation content from a to b: sealed and queued by a, consumed by b.
struct Talk {
  Pair& p;
  base::Uuid conversation;
  uint8_t next = 0x20;

  mls_service::ConversationSealRequest request() {
    mls_service::ConversationSealRequest r;
    r.conversation_id = conversation;
    r.message_id = uuid(next);
    r.nonce = uuid(uint8_t(next + 1));
    next = uint8_t(next + 2);
    r.created_at_ms = wall_ms();
    r.expires_at_ms = r.created_at_ms + 600000;
    r.content = protocol::Acknowledgement{uuid(0x33), protocol::AcknowledgementState::delivered};
    return r;
  }
  asio::awaitable<mls_worker::Result<mls_service::SealedConversationEnvelope>> seal() {
    auto r = request();
    co_return co_await p.a.h().call<mls_service::SealedConversationEnvelope>(
        mls_worker::Kind::Content, [r](mls_service::Device& d) { return mls_service::seal_conversation_content(d, r); });
  }
  // Sealed at a and opened at b; false when either side failed.
  asio::awaitable<bool> exchange() {
    auto sealed = co_await seal();
    if (!sealed) co_return false;
    mls_service::RefusedRequest in{sealed->envelope, wall_ms(), p.a.id};
    auto opened = co_await mls_service::refused(p.b.h(), in);
    co_return opened.has_value();
  }
};

// Both sides' stores replay to their live states.
asio::awaitable<void> expect_stored_is_live(Pair& p) {
  for (Peer* peer : {&p.a, &p.b}) {
    auto s = co_await stored(*peer);
    EXPECT_EQ(s.entries, co_await live(*peer));
  }
}

TEST(MlsChain, MessagesWriteDeltasThatReplayToTheLiveStateAndCompact) {
  Pair p;
  run([&]() -> asio::awaitable<void> {
    co_await p.start();
    auto conversation = co_await establish(p);
    Talk talk{p, conversation};
    std::vector<size_t> deltas;
    for (int i = 0; i < 24; ++i) {
      EXPECT_TRUE(co_await talk.exchange()) << i;
      auto s = co_await stored(p.a);
      EXPECT_TRUE(s.versioned);
      EXPECT_EQ(s.entries, co_await live(p.a)) << i;
      deltas.push_back(s.deltas);
    }
    co_await expect_stored_is_live(p);
    // The chain grows by one delta a message and is compacted back into a full checkpoint.
    EXPECT_GT(*std::max_element(deltas.begin(), deltas.end()), 1u);
    bool grew = false, compacted = false;
    for (size_t i = 1; i < deltas.size(); ++i) {
      grew |= deltas[i] == deltas[i - 1] + 1;
      compacted |= deltas[i] == 0;
      EXPECT_TRUE(deltas[i] == deltas[i - 1] + 1 || deltas[i] == 0) << i;
    }
    EXPECT_TRUE(grew && compacted);

    // A restart replays the chain: the state is the one before it and still seals and opens.
    auto before_a = co_await live(p.a);
    auto before_b = co_await live(p.b);
    co_await p.a.restart();
    co_await p.b.restart();
    EXPECT_EQ(co_await live(p.a), before_a);  // no pool top-up or pruning was due
    EXPECT_EQ(co_await live(p.b), before_b);
    EXPECT_TRUE(co_await talk.exchange());
    co_await expect_stored_is_live(p);
    co_await p.stop();
  }());
}

TEST(MlsChain, ADeltaOnAStaleBaseIsRefusedAndTheWorkerRebuilds) {
  Pair p;
  run([&]() -> asio::awaitable<void> {
    co_await p.start();
    auto conversation = co_await establish(p);
    Talk talk{p, conversation};
    EXPECT_TRUE(co_await talk.exchange());
    auto before = co_await stored(p.a);
    auto sequence = (co_await p.a.conversation(conversation))->next_sender_sequence;

    // The worker believes the store one version further than it is.
    co_await edit_state(p.a, [](mls_state::MlsState& s) { s.chain.version += 1; });
    auto r = talk.request();
    auto refused = co_await p.a.h().call<mls_service::SealedConversationEnvelope>(
        mls_worker::Kind::Content, [r](mls_service::Device& d) { return mls_service::seal_conversation_content(d, r); });
    EXPECT_FALSE(refused);
    if (refused) co_return co_await p.stop();
    EXPECT_EQ(refused.error(), Failure::Storage);
    // Nothing of the message was stored, and the worker was rebuilt to what the store holds.
    EXPECT_FALSE(co_await p.a.outbox(r.message_id));
    EXPECT_EQ((co_await p.a.conversation(conversation))->next_sender_sequence, sequence);
    EXPECT_EQ((co_await stored(p.a)).entries, before.entries);
    EXPECT_EQ(co_await live(p.a), before.entries);

    EXPECT_TRUE(co_await talk.exchange());
    co_await p.a.restart();
    EXPECT_TRUE(co_await talk.exchange());
    co_await expect_stored_is_live(p);
    co_await p.stop();
  }());
}

TEST(MlsChain, AFailedWriteBetweenDeltasLeavesTheChainWhole) {
  Pair p;
  run([&]() -> asio::awaitable<void> {
    co_await p.start();
    auto conversation = co_await establish(p);
    Talk talk{p, conversation};
    EXPECT_TRUE(co_await talk.exchange());
    EXPECT_TRUE(co_await talk.exchange());
    // The opening side's next admission fails to write: its worker rebuilds from the chain.
    auto sealed = co_await talk.seal();
    EXPECT_TRUE(sealed);
    if (!sealed) co_return co_await p.stop();
    auto b_before = co_await stored(p.b);
    // Every conversation request of the call runs read-only: the reads pass, the admission fails.
    p.b.faults->fail_request = request_index<rq::Conversation>();
    p.b.faults->fail_times = 1000;
    mls_service::RefusedRequest in{sealed->envelope, wall_ms(), p.a.id};
    auto failed = co_await mls_service::refused(p.b.h(), in);
    p.b.faults->fail_times = 0;
    EXPECT_FALSE(failed);
    if (failed) co_return co_await p.stop();
    EXPECT_EQ(failed.error(), Failure::Storage);
    auto b_after = co_await stored(p.b);
    EXPECT_EQ(b_after.entries, b_before.entries);  // the rebuild saved the state it restored
    EXPECT_EQ(co_await live(p.b), b_before.entries);
    // The same envelope opens once the store writes again, and the chain goes on from there.
    EXPECT_TRUE(co_await mls_service::refused(p.b.h(), in));
    EXPECT_TRUE(co_await talk.exchange());
    co_await p.b.restart();
    EXPECT_TRUE(co_await talk.exchange());
    co_await expect_stored_is_live(p);
    co_await p.stop();
  }());
}

TEST(MlsChain, AFailedWriteTheWorkerDoesNotRebuildAfterIsFollowedByAFullCheckpoint) {
  Pair p;
  run([&]() -> asio::awaitable<void> {
    co_await p.start();
    auto conversation = co_await establish(p);
    Talk talk{p, conversation};
    EXPECT_TRUE(co_await talk.exchange());
    // A pairing release puts its own change back on a failed write, with no rebuild.
    p.a.faults->fail_request = request_index<rq::SaveMlsState>();
    p.a.faults->fail_times = 1;
    auto released = co_await mls_service::pairing_release(p.a.h(), p.binding_of_a.key_package_hash);
    EXPECT_FALSE(released);
    if (released) co_return co_await p.stop();
    EXPECT_EQ(released.error(), Failure::Storage);
    // Whether the store took that write is not assumed: the next one replaces the chain.
    EXPECT_TRUE(co_await talk.exchange());
    auto s = co_await stored(p.a);
    EXPECT_EQ(s.deltas, 0u);
    EXPECT_EQ(s.entries, co_await live(p.a));
    EXPECT_TRUE(co_await talk.exchange());
    EXPECT_EQ((co_await stored(p.a)).deltas, 1u);
    co_await p.a.restart();
    EXPECT_TRUE(co_await talk.exchange());
    co_await expect_stored_is_live(p);
    co_await p.stop();
  }());
}

TEST(MlsChain, AStoreWithTheOlderUnversionedCheckpointOpensAndGoesOn) {
  Pair p;
  run([&]() -> asio::awaitable<void> {
    co_await p.start();
    auto conversation = co_await establish(p);
    Talk talk{p, conversation};
    EXPECT_TRUE(co_await talk.exchange());
    co_await p.b.stop();

    // b's store as an earlier version wrote it: one full checkpoint in the older form, no chain.
    auto held = co_await stored(p.b);
    base::Bytes old = {'K', 'O', 'R', 'M', 'L', 'S', '2', 0};
    auto u32 = [&](uint32_t v) {
      for (int s = 24; s >= 0; s -= 8) old.push_back(uint8_t(v >> s));
    };
    u32(uint32_t(held.entries.size()));
    for (const auto& [k, v] : held.entries) {
      u32(uint32_t(k.size()));
      old.insert(old.end(), k.begin(), k.end());
      u32(uint32_t(v.size()));
      old.insert(old.end(), v.begin(), v.end());
    }
    std::string hex;
    for (uint8_t x : old) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      hex += kHex[x >> 4];
      hex += kHex[x & 15];
    }
    co_await p.b.edit_store("DELETE FROM records WHERE id LIKE 'mls/provider-checkpoint-%';"
                            "UPDATE records SET value = X'" + hex + "' WHERE id = 'mls/provider-checkpoint/v1';");
    auto as_old = co_await stored(p.b);
    EXPECT_FALSE(as_old.versioned);
    EXPECT_EQ(as_old.deltas, 0u);
    EXPECT_EQ(as_old.entries, held.entries);

    co_await p.b.start();
    EXPECT_EQ(co_await live(p.b), held.entries);
    EXPECT_TRUE(co_await talk.exchange());
    EXPECT_TRUE(co_await talk.exchange());
    auto now = co_await stored(p.b);
    EXPECT_TRUE(now.versioned);
    EXPECT_EQ(now.entries, co_await live(p.b));
    co_await p.b.restart();
    EXPECT_TRUE(co_await talk.exchange());
    co_await expect_stored_is_live(p);
    co_await p.stop();
  }());
}

}  // namespace
}  // namespace korvane::mls_testing
