// The transfer engines on the real components of two devices: each has its encrypted store, its
// messaging worker and a direct conversation with the other. What the offering side leaves in its
// outbox and what either side hands to the transport are opened by the other side's worker and
// given to its engines, as the inbound road does, until nothing more moves.
#include "../../../../mls/tests/harness.hpp"
#include "support.hpp"

#include <korvane/mls/continuity.hpp>
#include <korvane/protocol/application_wire.hpp>
#include <korvane/transfer/runtime.hpp>

#include <deque>

namespace korvane::transfer {
namespace {

using mls_testing::wall_ms;
using transfer_io::kChunkBytes;

// One device's runtime, with the envelopes it handed to the transport.
struct Side {
  mls_testing::Peer* peer = nullptr;
  std::shared_ptr<std::deque<base::Bytes>> direct = std::make_shared<std::deque<base::Bytes>>();
  std::shared_ptr<size_t> direct_sends = std::make_shared<size_t>(0);
  // The transport's path kind to the other device (3: through a relay only).
  std::shared_ptr<uint8_t> path = std::make_shared<uint8_t>(2);
  std::unique_ptr<TransferRuntime> runtime;
  std::vector<Published> published;
  size_t outboxed = 0;  // envelopes its worker queued in the outbox

  void start(mls_testing::Peer& p, const protocol::DeviceId& other, asio::any_io_executor io) {
    peer = &p;
    Components c;
    c.owner = std::shared_ptr<const storage::StorageOwner>(&*p.owner, [](const storage::StorageOwner*) {});
    c.worker = std::shared_ptr<const mls_service::Handle>(&p.worker->handle, [](const mls_service::Handle*) {});
    c.self = p.id;
    c.io = io;
    auto kind = path;
    c.connections = [other, kind]() -> asio::awaitable<std::optional<std::vector<PeerPath>>> {
      co_return std::vector<PeerPath>{PeerPath{other, *kind}};
    };
    auto queue = direct;
    auto sends = direct_sends;
    c.send_direct = [queue, sends](const protocol::DeviceId&, const base::Bytes& envelope) -> asio::awaitable<bool> {
      queue->push_back(envelope);
      ++*sends;
      co_return true;
    };
    runtime = std::make_unique<TransferRuntime>(std::move(c));
  }

  template <class T>
  std::vector<T> all() const {
    std::vector<T> out;
    for (const auto& p : published)
      if (const auto* v = std::get_if<T>(&p)) out.push_back(*v);
    return out;
  }
};

// Moves envelopes between the two sides until none is left: the outbox entries each side's
// worker queued, and the envelopes each side handed to the transport.
asio::awaitable<void> pump(Side& x, Side& y) {
  for (int rounds = 0; rounds < 100000; ++rounds) {
    bool moved = false;
    for (auto [from, to] : {std::pair{&x, &y}, std::pair{&y, &x}}) {
      std::vector<base::Bytes> envelopes;
      auto due = co_await storage_owner::list_due_outbox_entries(*from->peer->owner, wall_ms() + 1000000, 64);
      EXPECT_TRUE(due);
      if (due) {
        for (auto& e : *due) {
          envelopes.push_back(e.envelope);
          ++from->outboxed;
          auto sent = co_await storage_owner::mark_outbox_entry_sent(*from->peer->owner, e.message_id);
          EXPECT_TRUE(sent);
        }
      }
      while (!from->direct->empty()) {
        envelopes.push_back(std::move(from->direct->front()));
        from->direct->pop_front();
      }
      for (auto& envelope : envelopes) {
        moved = true;
        mls_service::ReceiveContinuity in{envelope, wall_ms(), from->peer->id, 0, true};
        auto got = co_await mls_service::receive_continuity(to->peer->h(), in);
        auto* t = got ? std::get_if<mls_service::continuity::Transfer>(&*got) : nullptr;
        if (!t) continue;
        auto body = application_wire::encode_content(t->content);
        EXPECT_TRUE(body);
        if (!body) continue;
        auto sender = t->sender;
        auto kind = t->kind;
        auto now = uint64_t(wall_ms());
        auto out = co_await to->runtime->peer_message(sender, kind, *body, now);
        to->published.insert(to->published.end(), out.begin(), out.end());
      }
    }
    if (!moved) co_return;
  }
}

// Both devices grant each other send_file.
asio::awaitable<void> grant_files(mls_testing::Pair& p) {
  for (auto* peer : {&p.a, &p.b})
    co_await peer->edit_store(
        "INSERT OR IGNORE INTO pairing_capability_grants SELECT device_id, 0, 3 FROM trusted_devices;"
        "INSERT OR IGNORE INTO pairing_capability_grants SELECT device_id, 1, 3 FROM trusted_devices;");
}

class RuntimeTest : public ::testing::TestWithParam<size_t> {};

TEST_P(RuntimeTest, OfferedFileLandsByteIdenticalAndTheOfferIsReleased) {
  const size_t size = GetParam();
  transfer_test::TempDir folder;
  auto data = transfer_test::random_bytes(size, uint32_t(size + 7));
  transfer_test::write_file(folder / "source.bin", data);
  mls_testing::Pair p;
  Side a, b;
  mls_testing::run([&]() -> asio::awaitable<void> {
    co_await p.start();
    (void)co_await mls_testing::establish(p);
    co_await grant_files(p);
    auto io = co_await asio::this_coro::executor;
    a.start(p.a, p.b.id, io);
    b.start(p.b, p.a.id, io);

    std::vector<protocol::DeviceId> to{p.b.id};
    const std::string source = folder / "source.bin";
    const std::string into = folder / "in";
    auto offered = co_await a.runtime->offer_file(source, to, uint64_t(wall_ms()));
    EXPECT_TRUE(offered.empty());
    co_await pump(a, b);
    auto received = b.all<OfferReceived>();
    EXPECT_EQ(received.size(), 1u);
    if (received.size() == 1) {
      EXPECT_EQ(received[0].offer.size_bytes, size);
      EXPECT_EQ(received[0].display_name, "source.bin");
      EXPECT_EQ(received[0].offer.origin_device_id, p.a.id);
      auto accepted = co_await b.runtime->accept(received[0].offer.transfer_id, into, uint64_t(wall_ms()));
      b.published.insert(b.published.end(), accepted.begin(), accepted.end());
      co_await pump(a, b);
      // A file of more than one chunk is pulled a window at a time.
      for (int i = 0; i < 10 && b.all<TransferCompleted>().empty(); ++i) {
        auto ticked = co_await b.runtime->tick(uint64_t(wall_ms()));
        b.published.insert(b.published.end(), ticked.begin(), ticked.end());
        co_await pump(a, b);
      }
      auto done = b.all<TransferCompleted>();
      EXPECT_EQ(done.size(), 1u);
      if (!done.empty()) EXPECT_EQ(done[0].path, std::string(folder / "in/source.bin"));
      EXPECT_TRUE(b.all<PublishError>().empty());
      // The recipient's completion settles it, and the offering side releases the offer.
      auto released = a.all<OfferReleased>();
      EXPECT_EQ(released.size(), 1u);
      if (!released.empty()) EXPECT_EQ(released[0].transfer_id, received[0].offer.transfer_id);
      // Only the offer went through the offering side's outbox; its frames went to the transport.
      EXPECT_EQ(a.outboxed, 1u);
    }
    a.runtime.reset();
    b.runtime.reset();
    co_await p.stop();
  }());
  EXPECT_EQ(transfer_test::read_file(folder / "in/source.bin"), data);
}

INSTANTIATE_TEST_SUITE_P(Sizes, RuntimeTest, ::testing::Values(size_t(0), size_t(kChunkBytes) + 1, size_t(2500000)));

// Refusals on the receiving side: an unknown offer is not accepted; an offer without the
// origin's send_file grant is never remembered; a cancelled pull tells the origin, which releases
// its offer.
TEST(RuntimeRefusals, UngrantedOffersUnknownIdsAndCancellation) {
  transfer_test::TempDir folder;
  auto data = transfer_test::random_bytes(3 * kChunkBytes, 5);
  transfer_test::write_file(folder / "f", data);
  mls_testing::Pair p;
  Side a, b;
  mls_testing::run([&]() -> asio::awaitable<void> {
    co_await p.start();
    (void)co_await mls_testing::establish(p);
    auto io = co_await asio::this_coro::executor;
    a.start(p.a, p.b.id, io);
    b.start(p.b, p.a.id, io);

    // Without send_file grants no recipient is eligible: nothing is sent.
    std::vector<protocol::DeviceId> to{p.b.id};
    const std::string source = folder / "f";
    const std::string into = folder / "in";
    (void)co_await a.runtime->offer_file(source, to, uint64_t(wall_ms()));
    co_await pump(a, b);
    EXPECT_TRUE(b.all<OfferReceived>().empty());

    co_await grant_files(p);
    auto unknown = co_await b.runtime->accept(mls_testing::uuid(0x33), into, uint64_t(wall_ms()));
    EXPECT_EQ(unknown, std::vector<Published>{PublishError{"invalid_input"}});

    (void)co_await a.runtime->offer_file(source, to, uint64_t(wall_ms()));
    co_await pump(a, b);
    auto received = b.all<OfferReceived>();
    EXPECT_EQ(received.size(), 1u);
    if (!received.empty()) {
      auto id = received[0].offer.transfer_id;
      (void)co_await b.runtime->accept(id, into, uint64_t(wall_ms()));
      auto cancelled = co_await b.runtime->cancel(id, uint64_t(wall_ms()));
      EXPECT_EQ(cancelled, std::vector<Published>{TransferCancelled{id}});
      co_await pump(a, b);
      EXPECT_TRUE(b.all<TransferCompleted>().empty());
      EXPECT_FALSE(transfer_test::exists(folder / "in/f"));
      auto released = a.all<OfferReleased>();
      EXPECT_EQ(released.size(), 1u);
    }
    a.runtime.reset();
    b.runtime.reset();
    co_await p.stop();
  }());
}

// Over a relayed path a file above 8 MiB is offered and accepted with a needs_direct_path warning
// and none of its bytes leave the offering device, while a smaller file is served as usual.
TEST(RuntimeRelayed, LargeFilesAreServedOnlyOverADirectPath) {
  transfer_test::TempDir folder;
  auto large = transfer_test::random_bytes(kDirectOnlyBytes + 1, 9);
  auto small = transfer_test::random_bytes(kChunkBytes + 1, 10);
  transfer_test::write_file(folder / "large", large);
  transfer_test::write_file(folder / "small", small);
  mls_testing::Pair p;
  Side a, b;
  mls_testing::run([&]() -> asio::awaitable<void> {
    co_await p.start();
    (void)co_await mls_testing::establish(p);
    co_await grant_files(p);
    auto io = co_await asio::this_coro::executor;
    a.start(p.a, p.b.id, io);
    b.start(p.b, p.a.id, io);
    *a.path = *b.path = kRelayedPath;
    std::vector<protocol::DeviceId> to{p.b.id};
    const std::string large_path = folder / "large";
    const std::string small_path = folder / "small";
    const std::string into = folder / "in";

    auto offered = co_await a.runtime->offer_file(large_path, to, uint64_t(wall_ms()));
    EXPECT_EQ(offered, std::vector<Published>{PublishError{"needs_direct_path"}});
    co_await pump(a, b);
    auto received = b.all<OfferReceived>();
    EXPECT_EQ(received.size(), 1u);
    if (received.size() == 1) {
      auto accepted = co_await b.runtime->accept(received[0].offer.transfer_id, into, uint64_t(wall_ms()));
      EXPECT_EQ(accepted, std::vector<Published>{PublishError{"needs_direct_path"}});
      co_await pump(a, b);
      EXPECT_EQ(*a.direct_sends, 0u);  // no frame left the offering side
      EXPECT_TRUE(a.all<ChunkServed>().empty());
      EXPECT_FALSE(transfer_test::exists(folder / "in/large"));
    }

    auto small_offered = co_await a.runtime->offer_file(small_path, to, uint64_t(wall_ms()));
    EXPECT_TRUE(small_offered.empty());
    co_await pump(a, b);
    received = b.all<OfferReceived>();
    EXPECT_EQ(received.size(), 2u);
    if (received.size() == 2) {
      auto accepted = co_await b.runtime->accept(received[1].offer.transfer_id, into, uint64_t(wall_ms()));
      EXPECT_TRUE(accepted.empty());
      co_await pump(a, b);
      EXPECT_EQ(b.all<TransferCompleted>().size(), 1u);
    }
    a.runtime.reset();
    b.runtime.reset();
    co_await p.stop();
  }());
  EXPECT_EQ(transfer_test::read_file(folder / "in/small"), small);
}

}  // namespace
}  // namespace korvane::transfer
