// The transfer engines on the real components of two devices: each has its encrypted store, its
// messaging worker and a direct conversation with the other. What the offering side leaves in its
// outbox and what either side hands to the transport are opened by the other side's worker and
// given to its engines, as the inbound road does, until nothing more moves.
#include "../../../../mls/tests/harness.hpp"
#include "support.hpp"

#include <korvane/mls/continuity.hpp>
#include <korvane/protocol/application_wire.hpp>
#include <korvane/transfer/runtime.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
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
  // Copies of the first envelopes handed to the transport, to deliver again later.
  std::shared_ptr<std::vector<base::Bytes>> first_sent = std::make_shared<std::vector<base::Bytes>>();
  // The transport's path kind to the other device (3: through a relay only).
  std::shared_ptr<uint8_t> path = std::make_shared<uint8_t>(2);
  // Whether the transport has a connection to the other device, and whom it was asked to connect to.
  std::shared_ptr<bool> connected = std::make_shared<bool>(true);
  std::shared_ptr<std::vector<protocol::DeviceId>> dialed = std::make_shared<std::vector<protocol::DeviceId>>();
  // The server clock as the transport knows it; unknown unless a test sets it.
  std::shared_ptr<std::optional<uint64_t>> server_clock = std::make_shared<std::optional<uint64_t>>();
  // While set, the transport takes nothing: each send waits until it is cleared. `sending` counts
  // the sends under way, `most_sending` the most at once.
  std::shared_ptr<bool> hold = std::make_shared<bool>(false);
  std::shared_ptr<size_t> sending = std::make_shared<size_t>(0);
  std::shared_ptr<size_t> most_sending = std::make_shared<size_t>(0);
  // Set when a delivery task took a job, so that the runtime is asked to serve what waits.
  std::shared_ptr<std::atomic<bool>> woken = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<TransferRuntime> runtime;
  std::vector<Published> published;
  size_t outboxed = 0;  // envelopes its worker queued in the outbox
  // While set, what its worker queues in the outbox is lost: taken out, never delivered.
  bool lose_outbox = false;
  // The control messages it was handed, as (transfer, action).
  std::vector<std::pair<base::Uuid, protocol::FileTransferControlAction>> controls;

  void start(mls_testing::Peer& p, const protocol::DeviceId& other, asio::any_io_executor io) {
    peer = &p;
    Components c;
    c.owner = std::shared_ptr<const storage::StorageOwner>(&*p.owner, [](const storage::StorageOwner*) {});
    c.worker = std::shared_ptr<const mls_service::Handle>(&p.worker->handle, [](const mls_service::Handle*) {});
    c.self = p.id;
    c.io = io;
    auto kind = path;
    auto up = connected;
    c.connections = [other, kind, up]() -> asio::awaitable<std::optional<std::vector<PeerPath>>> {
      if (!*up) co_return std::vector<PeerPath>{};
      co_return std::vector<PeerPath>{PeerPath{other, *kind}};
    };
    auto asked = dialed;
    c.ensure_connected = [asked](const protocol::DeviceId& peer) -> asio::awaitable<void> {
      asked->push_back(peer);
      co_return;
    };
    auto queue = direct;
    auto sends = direct_sends;
    auto first = first_sent;
    c.send_direct = [queue, sends, first, held = hold, now = sending, most = most_sending](
                        const protocol::DeviceId&, base::Bytes envelope) -> asio::awaitable<bool> {
      *most = std::max(*most, ++*now);
      while (*held) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      --*now;
      queue->push_back(envelope);
      if (first->size() < 4) first->push_back(envelope);
      ++*sends;
      co_return true;
    };
    auto clock = server_clock;
    c.server_time_ms = [clock] { return *clock; };
    c.wake = [w = woken] { *w = true; };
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

using Control = std::pair<base::Uuid, protocol::FileTransferControlAction>;
using Released = std::pair<base::Uuid, std::optional<std::string>>;

// What may come in either order, in one order for comparing.
template <class T>
std::vector<T> sorted(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The offers the side released, as (transfer, source path), in one order.
std::vector<Released> released_by(const Side& side) {
  std::vector<Released> out;
  for (const auto& r : side.all<OfferReleased>()) out.emplace_back(r.transfer_id, r.source_path);
  return sorted(out);
}

// Lets the delivery tasks on the test's context send what they were handed.
asio::awaitable<void> let_deliveries_run() {
  auto io = co_await asio::this_coro::executor;
  for (int i = 0; i < 64; ++i) co_await asio::post(io, asio::use_awaitable);
}

// The direct conversation from a to b set up and joined by b, whose answer has not come back:
// what pairing leaves for a moment. The answer, for complete_set_up to establish it.
asio::awaitable<base::Bytes> set_up_unanswered(mls_testing::Pair& p) {
  // Named, not temporaries inside the co_await: the compiler destroys those twice.
  auto request = p.setup_request(p.b, 0x10);
  auto setup = co_await mls_service::setup(p.a.h(), request);
  EXPECT_TRUE(setup);
  if (!setup) co_return base::Bytes{};
  auto join = mls_testing::Pair::join_request(p.a, setup->setup_envelope, 0x70);
  auto joined = co_await mls_service::join(p.b.h(), join);
  EXPECT_TRUE(joined);
  if (!joined) co_return base::Bytes{};
  co_return joined->ack_envelope;
}

asio::awaitable<void> complete_set_up(mls_testing::Pair& p, const base::Bytes& answer) {
  mls_service::CompletionRequest ack{answer, wall_ms(), p.b.id};
  auto done = co_await mls_service::complete(p.a.h(), ack);
  EXPECT_TRUE(done);
}

// The device restarts: its store and worker stopped and started again, its runtime made anew and
// what it published forgotten.
asio::awaitable<void> restart(Side& side, mls_testing::Peer& peer, const mls_testing::Peer& other) {
  side.runtime.reset();
  co_await peer.restart();
  side.start(peer, other.id, co_await asio::this_coro::executor);
  side.published.clear();
}

// Moves envelopes between the two sides until none is left: the outbox entries each side's
// worker queued, and the envelopes each side handed to the transport; a side whose delivery
// took a job serves its next chunk requests, as its run loop does when woken. Chunk requests a
// side has queued and not yet sent count as envelopes still to come.
asio::awaitable<void> pump(Side& x, Side& y) {
  for (int rounds = 0; rounds < 100000; ++rounds) {
    bool moved = false;
    co_await let_deliveries_run();
    for (auto* side : {&x, &y}) {
      if (side->runtime->unsent_requests() == 0 || *side->hold) continue;
      moved = true;
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
      co_await pause.async_wait(asio::use_awaitable);
    }
    for (auto* side : {&x, &y}) {
      if (!side->woken->exchange(false)) continue;
      moved = true;
      auto out = co_await side->runtime->serve_delivered(uint64_t(wall_ms()));
      side->published.insert(side->published.end(), out.begin(), out.end());
    }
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
      if (from->lose_outbox) envelopes.clear();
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
        if (const auto* c = std::get_if<protocol::FileTransferControl>(&t->content))
          to->controls.emplace_back(c->transfer_id, c->action);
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

// Ticks the receiving side, moving envelopes after each tick, until it completed `completed`
// transfers or `rounds` ticks went by: a file of more than one chunk is pulled a window at a time.
asio::awaitable<void> tick_until_completed(Side& a, Side& b, size_t completed, int rounds) {
  for (int i = 0; i < rounds && b.all<TransferCompleted>().size() < completed; ++i) {
    auto ticked = co_await b.runtime->tick(uint64_t(wall_ms()));
    b.published.insert(b.published.end(), ticked.begin(), ticked.end());
    co_await pump(a, b);
  }
}

// The receiving side accepts the offer into the folder and pulls it as above.
asio::awaitable<void> accept_and_pull(Side& a, Side& b, const base::Uuid& transfer, const std::string& into,
                                      size_t completed, int rounds) {
  auto accepted = co_await b.runtime->accept(transfer, into, uint64_t(wall_ms()));
  b.published.insert(b.published.end(), accepted.begin(), accepted.end());
  co_await pump(a, b);
  co_await tick_until_completed(a, b, completed, rounds);
}

// Both devices grant each other send_file.
asio::awaitable<void> grant_files(mls_testing::Pair& p) {
  for (auto* peer : {&p.a, &p.b})
    co_await peer->edit_store(
        "INSERT OR IGNORE INTO pairing_capability_grants SELECT device_id, 0, 3 FROM trusted_devices;"
        "INSERT OR IGNORE INTO pairing_capability_grants SELECT device_id, 1, 3 FROM trusted_devices;");
}

// Neither device grants the other send_file.
asio::awaitable<void> revoke_files(mls_testing::Pair& p) {
  for (auto* peer : {&p.a, &p.b}) co_await peer->edit_store("DELETE FROM pairing_capability_grants WHERE capability = 3");
}

// Neither device grants the other the clipboard (paired devices start with it).
asio::awaitable<void> revoke_clipboard(mls_testing::Pair& p) {
  for (auto* peer : {&p.a, &p.b}) co_await peer->edit_store("DELETE FROM pairing_capability_grants WHERE capability = 10");
}

// Both devices grant each other the clipboard.
asio::awaitable<void> grant_clipboard(mls_testing::Pair& p) {
  for (auto* peer : {&p.a, &p.b})
    co_await peer->edit_store(
        "INSERT OR IGNORE INTO pairing_capability_grants SELECT device_id, 0, 10 FROM trusted_devices;"
        "INSERT OR IGNORE INTO pairing_capability_grants SELECT device_id, 1, 10 FROM trusted_devices;");
}

// A PNG file: the eight-byte signature, then random bytes.
base::Bytes png_bytes(size_t size, uint32_t seed) {
  auto data = transfer_test::random_bytes(size, seed);
  const uint8_t signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  std::copy(signature, signature + std::min<size_t>(8, size), data.begin());
  return data;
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
      co_await accept_and_pull(a, b, received[0].offer.transfer_id, into, 1, 10);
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

// Refusals: a chosen recipient without the send_file grant is an error and is sent nothing; an
// unknown offer is not accepted; a cancelled pull tells the origin, which releases its offer; and
// an offer that was cancelled, while pending (declined) or midway, cannot be accepted afterwards.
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

    // Without send_file grants the chosen recipient is not eligible: an error, and nothing is sent.
    std::vector<protocol::DeviceId> to{p.b.id};
    const std::string source = folder / "f";
    const std::string into = folder / "in";
    auto ungranted = co_await a.runtime->offer_file(source, to, uint64_t(wall_ms()));
    EXPECT_EQ(ungranted, std::vector<Published>{PublishError{"permission_denied"}});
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
      auto again = co_await b.runtime->accept(id, into, uint64_t(wall_ms()));
      EXPECT_EQ(again, std::vector<Published>{PublishError{"invalid_input"}});
    }

    // Declined: cancelled before it was accepted.
    (void)co_await a.runtime->offer_file(source, to, uint64_t(wall_ms()));
    co_await pump(a, b);
    received = b.all<OfferReceived>();
    EXPECT_EQ(received.size(), 2u);
    if (received.size() == 2) {
      auto id = received[1].offer.transfer_id;
      auto declined = co_await b.runtime->cancel(id, uint64_t(wall_ms()));
      EXPECT_EQ(declined, std::vector<Published>{TransferCancelled{id}});
      auto accepted = co_await b.runtime->accept(id, into, uint64_t(wall_ms()));
      EXPECT_EQ(accepted, std::vector<Published>{PublishError{"invalid_input"}});
      co_await tick_until_completed(a, b, 1, 2);
      EXPECT_TRUE(b.all<TransferCompleted>().empty());
      EXPECT_FALSE(transfer_test::exists(folder / "in/f"));
    }
    a.runtime.reset();
    b.runtime.reset();
    co_await p.stop();
  }());
}

// Right after pairing, the direct conversation is still being set up (set up by the offering
// device and joined by the other, whose answer has not come back): a file offer and a clipboard
// image made then wait, and the first tick after the conversation is established sends both; the
// file is then pulled whole.
TEST(RuntimeOffers, AnOfferMadeWhileTheConversationIsSetUpGoesOutOnceItIsEstablished) {
  transfer_test::TempDir folder;
  auto data = transfer_test::random_bytes(kChunkBytes + 7, 71);
  transfer_test::write_file(folder / "f", data);
  transfer_test::write_file(folder / "shot.png", png_bytes(5000, 72));
  mls_testing::Pair p;
  Side a, b;
  mls_testing::run([&]() -> asio::awaitable<void> {
    co_await p.start();
    co_await grant_files(p);
    auto io = co_await asio::this_coro::executor;
    a.start(p.a, p.b.id, io);
    b.start(p.b, p.a.id, io);
    auto answer = co_await set_up_unanswered(p);

    std::vector<protocol::DeviceId> to{p.b.id};
    const std::string source = folder / "f";
    const std::string shot = folder / "shot.png";
    const std::string into = folder / "in";
    auto offered = co_await a.runtime->offer_file(source, to, uint64_t(wall_ms()));
    EXPECT_TRUE(offered.empty());
    auto posted = co_await a.runtime->post_clipboard_image(shot, uint64_t(wall_ms()));
    EXPECT_TRUE(posted.empty());
    auto ticked = co_await a.runtime->tick(uint64_t(wall_ms()));
    EXPECT_TRUE(ticked.empty());
    co_await pump(a, b);
    EXPECT_TRUE(b.published.empty());

    co_await complete_set_up(p, answer);
    (void)co_await a.runtime->tick(uint64_t(wall_ms()));
    co_await pump(a, b);
    EXPECT_EQ(b.all<ClipboardOfferReceived>().size(), 1u);
    auto received = b.all<OfferReceived>();
    EXPECT_EQ(received.size(), 1u);
    if (received.size() == 1) {
      co_await accept_and_pull(a, b, received[0].offer.transfer_id, into, 1, 10);
      EXPECT_EQ(b.all<TransferCompleted>().size(), 1u);
    }
    // Sent once: later ticks send nothing more.
    (void)co_await a.runtime->tick(uint64_t(wall_ms()));
    co_await pump(a, b);
    EXPECT_EQ(b.all<OfferReceived>().size(), 1u);
    EXPECT_EQ(b.all<ClipboardOfferReceived>().size(), 1u);
    EXPECT_EQ(a.outboxed, 2u);
    a.runtime.reset();
    b.runtime.reset();
    co_await p.stop();
  }());
  EXPECT_EQ(transfer_test::read_file(folder / "in/f"), data);
}

// A clipboard image waits for a conversation that takes longer to come up than its receiver
// admits an image (120 s): past that the offering device settles its recipient instead, so the
// offer is released at once (file_offer_released) and never sent, once the conversation is
// established either.
TEST(RuntimeOffers, AClipboardImageThatWaitedLongerThanItsReceiverAdmitsIsReleasedUnsent) {
  transfer_test::TempDir folder;
  transfer_test::write_file(folder / "shot.png", png_bytes(5000, 74));
  mls_testing::Pair p;
  Side a, b;
  mls_testing::run([&]() -> asio::awaitable<void> {
    co_await p.start();
    auto io = co_await asio::this_coro::executor;
    a.start(p.a, p.b.id, io);
    b.start(p.b, p.a.id, io);
    auto answer = co_await set_up_unanswered(p);

    const std::string shot = folder / "shot.png";
    const uint64_t posted_at = uint64_t(wall_ms());
    auto posted = co_await a.runtime->post_clipboard_image(shot, posted_at);
    EXPECT_TRUE(posted.empty());
    auto ticked = co_await a.runtime->tick(posted_at + 120000);  // as old as the receiver admits
    EXPECT_TRUE(ticked.empty());
    ticked = co_await a.runtime->tick(posted_at + 120001);
    EXPECT_EQ(ticked.size(), 1u);
    auto* released = ticked.empty() ? nullptr : std::get_if<OfferReleased>(&ticked[0]);
    EXPECT_TRUE(released);
    if (released) {
      EXPECT_EQ(released->source_path, std::optional<std::string>(shot));
    }

    co_await complete_set_up(p, answer);
    (void)co_await a.runtime->tick(posted_at + 123000);
    co_await pump(a, b);
    EXPECT_TRUE(b.published.empty());
    EXPECT_EQ(a.outboxed, 0u);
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

// A clipboard image goes to every device holding the clipboard grant, arrives as a clipboard
// offer rather than a file offer, lands when accepted and is left out of the transfer list.
// Files that are not PNG images, or too large, are refused before anything is stored or sent.
TEST(RuntimeClipboardImages, PostedImageArrivesAsAClipboardOfferAndLandsHidden) {
  transfer_test::TempDir folder;
  auto image = png_bytes(kChunkBytes + 100, 21);
  transfer_test::write_file(folder / "shot.png", image);
  auto jpeg = transfer_test::random_bytes(2000, 22);
  transfer_test::write_file(folder / "photo.png", jpeg);  // a PNG name, not a PNG
  auto big = png_bytes(kClipboardImageMaxBytes + 1, 23);
  transfer_test::write_file(folder / "big.png", big);
  mls_testing::Pair p;
  Side a, b;
  mls_testing::run([&]() -> asio::awaitable<void> {
    co_await p.start();
    (void)co_await mls_testing::establish(p);
    auto io = co_await asio::this_coro::executor;
    a.start(p.a, p.b.id, io);
    b.start(p.b, p.a.id, io);
    const std::string shot = folder / "shot.png";
    const std::string photo = folder / "photo.png";
    const std::string large = folder / "big.png";

    // Without the clipboard grant nobody is eligible; the send_file grant does not count.
    co_await revoke_clipboard(p);
    co_await grant_files(p);
    auto ungranted = co_await a.runtime->post_clipboard_image(shot, uint64_t(wall_ms()));
    EXPECT_TRUE(ungranted.empty());
    co_await pump(a, b);
    EXPECT_TRUE(b.published.empty());
    EXPECT_EQ(a.outboxed, 0u);

    // From here on only the clipboard grant: the offer, the requests and the frames travel under it.
    co_await revoke_files(p);
    co_await grant_clipboard(p);
    const std::vector<Published> refused{PublishError{"invalid_input"}};
    auto not_png = co_await a.runtime->post_clipboard_image(photo, uint64_t(wall_ms()));
    EXPECT_EQ(not_png, refused);
    auto too_large = co_await a.runtime->post_clipboard_image(large, uint64_t(wall_ms()));
    EXPECT_EQ(too_large, refused);
    co_await pump(a, b);
    EXPECT_TRUE(b.published.empty());

    auto posted = co_await a.runtime->post_clipboard_image(shot, uint64_t(wall_ms()));
    EXPECT_TRUE(posted.empty());
    co_await pump(a, b);
    EXPECT_TRUE(b.all<OfferReceived>().empty());
    auto offered = b.all<ClipboardOfferReceived>();
    EXPECT_EQ(offered.size(), 1u);
    if (offered.size() == 1) {
      const auto& offer = offered[0].offer;
      EXPECT_TRUE(offer.clipboard);
      EXPECT_EQ(offer.origin_device_id, p.a.id);
      EXPECT_EQ(offer.size_bytes, image.size());
      const std::string into = folder / "clipboard-images";
      co_await accept_and_pull(a, b, offer.transfer_id, into, 1, 10);
      EXPECT_EQ(b.all<TransferCompleted>().size(), 1u);
      EXPECT_TRUE(b.all<PublishError>().empty());
      EXPECT_EQ(a.all<OfferReleased>().size(), 1u);
      // The receipt exists, but the transfer list leaves clipboard images out.
      auto listed = co_await b.runtime->list();
      EXPECT_EQ(listed, std::vector<Published>{ReceiptsListed{}});
    }
    a.runtime.reset();
    b.runtime.reset();
    co_await p.stop();
  }());
  EXPECT_EQ(transfer_test::read_file(folder / "clipboard-images/shot.png"), image);
}

// Which inbound clipboard offers are remembered: the PNG name in any case, the 16 MiB limit, the
// clipboard grant, and the freshness rule on the server clock when both sides have it and on the
// wall clocks otherwise (an age beyond the skew bound means the clocks disagree and is not
// judged). A remembered clipboard offer stays out of the transfer list once accepted.
TEST(RuntimeClipboardImages, InboundClipboardOffersAreCheckedBeforeTheyAreRemembered) {
  struct Case {
    std::string what;
    std::string name;
    uint64_t size;
    uint64_t local_age;                   // now minus offered_at_ms
    std::optional<int64_t> server_age;  // with the receiver's server clock known
    bool remembered;
  };
  const std::vector<Case> cases = {
      {"fresh", "a.png", 1000, 0, std::nullopt, true},
      {"upper-case extension", "B.PNG", 1000, 0, std::nullopt, true},
      {"not a png name", "c.jpg", 1000, 0, std::nullopt, false},
      {"exactly 16 MiB", "d.png", kClipboardImageMaxBytes, 0, std::nullopt, true},
      {"one byte over 16 MiB", "e.png", kClipboardImageMaxBytes + 1, 0, std::nullopt, false},
      {"local age 130 s", "f.png", 1000, 130'000, std::nullopt, false},
      {"local age beyond the skew bound", "g.png", 1000, 7'600'000, std::nullopt, true},
      {"server age 119 s", "h.png", 1000, 7'600'000, 119'000, true},
      {"server age 130 s", "i.png", 1000, 0, 130'000, false},
      {"server clock behind the offer", "j.png", 1000, 0, -5'000, true},
  };
  transfer_test::TempDir folder;
  mls_testing::Pair p;
  Side a, b;
  mls_testing::run([&]() -> asio::awaitable<void> {
    co_await p.start();
    (void)co_await mls_testing::establish(p);
    co_await grant_files(p);
    auto io = co_await asio::this_coro::executor;
    b.start(p.b, p.a.id, io);
    const uint64_t now = uint64_t(wall_ms());
    const uint64_t server_now = 5'000'000'000;

    auto offer_of = [&](const Case& c, uint8_t n) {
      protocol::FileOffer o;
      o.transfer_id = mls_testing::uuid(uint8_t(0x40 + n));
      o.file_name = c.name;
      o.size_bytes = c.size;
      o.chunk_bytes = kChunkBytes;
      o.chunk_hashes.resize(c.size / kChunkBytes + (c.size % kChunkBytes != 0));
      o.wrapped_transfer_key.assign(32, 0);
      o.origin_device_id = p.a.id;
      o.offered_at_ms = now - c.local_age;
      o.expires_at_ms = now + 3'600'000;
      o.clipboard = true;
      if (c.server_age) o.made_at_server_ms = uint64_t(int64_t(server_now) - *c.server_age);
      return o;
    };
    auto deliver = [&](const protocol::FileOffer& o) -> asio::awaitable<std::vector<Published>> {
      auto body = application_wire::encode_content(protocol::ApplicationContent{o});
      EXPECT_TRUE(body);
      if (!body) co_return std::vector<Published>{};
      auto sender = p.a.id;
      co_return co_await b.runtime->peer_message(sender, 0, *body, now);
    };
    // Without the clipboard grant nothing is remembered, however fresh.
    co_await revoke_clipboard(p);
    auto first = offer_of(cases[0], 99);
    auto ungranted = co_await deliver(first);
    EXPECT_TRUE(ungranted.empty());

    co_await grant_clipboard(p);
    for (size_t i = 0; i < cases.size(); ++i) {
      const auto& c = cases[i];
      *b.server_clock = c.server_age ? std::optional<uint64_t>(server_now) : std::nullopt;
      auto offer = offer_of(c, uint8_t(i));
      auto out = co_await deliver(offer);
      if (c.remembered) {
        EXPECT_EQ(out, std::vector<Published>{ClipboardOfferReceived{offer}}) << c.what;
      } else {
        EXPECT_TRUE(out.empty()) << c.what;
      }
      // A repeat is not published again.
      if (c.remembered) {
        auto again = co_await deliver(offer);
        EXPECT_TRUE(again.empty()) << c.what;
      }
    }
    // An accepted clipboard offer is not in the transfer list, wherever it lands.
    const std::string into = folder / "in";
    (void)co_await b.runtime->accept(mls_testing::uuid(0x40), into, now);
    auto listed = co_await b.runtime->list();
    EXPECT_EQ(listed, std::vector<Published>{ReceiptsListed{}});
    b.runtime.reset();
    co_await p.stop();
  }());
}

// More frames than the ratchet looks ahead, then the receiving device restarts: each frame was
// admitted with the conversation's state, so the frames already taken are not handed to the
// engines again and what the origin sends next still opens and lands.
TEST(RuntimeRestart, MoreThanAThousandFramesThenARestartStillOpen) {
  transfer_test::TempDir folder;
  const size_t size = 65 * size_t(kChunkBytes) + 1;  // 1041 frames
  auto data = transfer_test::random_bytes(size, 31);
  auto after = transfer_test::random_bytes(kChunkBytes + 3, 32);
  transfer_test::write_file(folder / "big", data);
  transfer_test::write_file(folder / "after", after);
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
    const std::string big = folder / "big";
    const std::string later = folder / "after";
    const std::string into = folder / "in";

    // Pulls the offer b received last to its end.
    auto pull = [&]() -> asio::awaitable<void> {
      auto received = b.all<OfferReceived>();
      EXPECT_FALSE(received.empty());
      if (received.empty()) co_return;
      co_await accept_and_pull(a, b, received.back().offer.transfer_id, into, received.size(), 100);
    };
    (void)co_await a.runtime->offer_file(big, to, uint64_t(wall_ms()));
    co_await pump(a, b);
    co_await pull();
    EXPECT_EQ(b.all<TransferCompleted>().size(), 1u);
    const size_t frames = size / transfer_io::kFrameBytes + 1;
    EXPECT_GE(*a.direct_sends, frames);

    b.runtime.reset();
    co_await p.b.restart();
    b.start(p.b, p.a.id, io);
    b.published.clear();
    // The first frames again, as a transport might repeat them: recognised, not handed on.
    for (const auto& envelope : *a.first_sent) {
      mls_service::ReceiveContinuity in{envelope, wall_ms(), p.a.id, 0, true};
      auto got = co_await mls_service::receive_continuity(p.b.h(), in);
      EXPECT_TRUE(got && std::holds_alternative<mls_service::continuity::NothingDelivered>(*got));
    }
    (void)co_await a.runtime->offer_file(later, to, uint64_t(wall_ms()));
    co_await pump(a, b);
    EXPECT_EQ(b.all<OfferReceived>().size(), 1u);
    co_await pull();
    EXPECT_EQ(b.all<TransferCompleted>().size(), 1u);
    EXPECT_TRUE(b.all<PublishError>().empty());
    a.runtime.reset();
    b.runtime.reset();
    co_await p.stop();
  }());
  EXPECT_EQ(transfer_test::read_file(folder / "in/big"), data);
  EXPECT_EQ(transfer_test::read_file(folder / "in/after"), after);
}

// A file offered while the direct conversation is still being set up waits for it, and the
// offering device restarts meanwhile (store and worker stopped and started again, the runtime made
// anew). Once the conversation is established the offer goes out all the same, once, and the file
// is pulled whole.
TEST(RuntimeRestart, AnOfferWaitingForItsConversationGoesOutAfterARestart) {
  transfer_test::TempDir folder;
  auto data = transfer_test::random_bytes(kChunkBytes + 9, 73);
  transfer_test::write_file(folder / "f", data);
  mls_testing::Pair p;
  Side a, b;
  mls_testing::run([&]() -> asio::awaitable<void> {
    co_await p.start();
    co_await grant_files(p);
    auto io = co_await asio::this_coro::executor;
    a.start(p.a, p.b.id, io);
    b.start(p.b, p.a.id, io);
    auto answer = co_await set_up_unanswered(p);

    std::vector<protocol::DeviceId> to{p.b.id};
    const std::string source = folder / "f";
    const std::string into = folder / "in";
    auto offered = co_await a.runtime->offer_file(source, to, uint64_t(wall_ms()));
    EXPECT_TRUE(offered.empty());
    (void)co_await a.runtime->tick(uint64_t(wall_ms()));
    co_await pump(a, b);
    EXPECT_TRUE(b.published.empty());

    a.runtime.reset();
    co_await p.a.restart();
    a.start(p.a, p.b.id, io);
    co_await complete_set_up(p, answer);
    for (int i = 0; i < 2; ++i) {
      (void)co_await a.runtime->tick(uint64_t(wall_ms()));
      co_await pump(a, b);
    }
    auto received = b.all<OfferReceived>();
    EXPECT_EQ(received.size(), 1u);
    if (received.size() == 1) {
      co_await accept_and_pull(a, b, received[0].offer.transfer_id, into, 1, 10);
      EXPECT_EQ(b.all<TransferCompleted>().size(), 1u);
      EXPECT_EQ(a.all<OfferReleased>().size(), 1u);
    }
    EXPECT_EQ(a.outboxed, 1u);
    a.runtime.reset();
    b.runtime.reset();
    co_await p.stop();
  }());
  EXPECT_EQ(transfer_test::read_file(folder / "in/f"), data);
}

// After a restart the offering device offers again what its recipients have not settled. A file
// and a clipboard image the receiving side declined are settled already: declining tells the
// origin `stopped`, which releases both offers (naming the image's staged copy) and so never
// offers them again, however often either side restarts. An offer the receiving side accepted is
// offered again, and the receiving side takes that repeat as nothing new: no second
// file_offer_received and no answer (it is still pulling), while its own run loop keeps going or
// after it restarted as well (then only the receipt remembers the transfer); and the accepted one
// is then pulled to its end.
TEST(RuntimeRestart, OffersMadeAgainAfterARestartChangeNothingOnTheReceivingSide) {
  transfer_test::TempDir folder;
  auto data = transfer_test::random_bytes(10 * kChunkBytes + 5, 75);  // more than one window
  transfer_test::write_file(folder / "declined", transfer_test::random_bytes(1000, 76));
  transfer_test::write_file(folder / "shot.png", png_bytes(3000, 77));
  transfer_test::write_file(folder / "pulled", data);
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
    const std::string declined = folder / "declined";
    const std::string shot = folder / "shot.png";
    const std::string pulled = folder / "pulled";
    const std::string into = folder / "in";

    (void)co_await a.runtime->offer_file(declined, to, uint64_t(wall_ms()));
    (void)co_await a.runtime->post_clipboard_image(shot, uint64_t(wall_ms()));
    (void)co_await a.runtime->offer_file(pulled, to, uint64_t(wall_ms()));
    co_await pump(a, b);
    auto received = b.all<OfferReceived>();
    auto images = b.all<ClipboardOfferReceived>();
    EXPECT_EQ(received.size(), 2u);
    EXPECT_EQ(images.size(), 1u);
    if (received.size() != 2 || images.size() != 1) co_return;
    const auto declined_id = received[0].offer.transfer_id, pulled_id = received[1].offer.transfer_id;
    const auto image_id = images[0].offer.transfer_id;
    for (const auto& id : {declined_id, image_id}) {
      auto cancelled = co_await b.runtime->cancel(id, uint64_t(wall_ms()));
      EXPECT_EQ(cancelled, std::vector<Published>{TransferCancelled{id}});
    }
    // Accepted while the origin is out of reach: the receipt is active and waits for it.
    *b.connected = false;
    (void)co_await b.runtime->accept(pulled_id, into, uint64_t(wall_ms()));
    co_await pump(a, b);
    EXPECT_FALSE(b.dialed->empty());
    const auto stops = sorted<Control>({{declined_id, protocol::FileTransferControlAction::stopped},
                                        {image_id, protocol::FileTransferControlAction::stopped}});
    EXPECT_EQ(sorted(a.controls), stops);
    EXPECT_EQ(released_by(a), sorted<Released>({{declined_id, declined}, {image_id, shot}}));

    co_await restart(a, p.a, p.b);
    (void)co_await a.runtime->tick(uint64_t(wall_ms()));
    co_await pump(a, b);
    EXPECT_EQ(a.outboxed, 4u);  // only the accepted one offered again
    EXPECT_EQ(b.all<OfferReceived>().size(), 2u);
    EXPECT_EQ(b.all<ClipboardOfferReceived>().size(), 1u);
    EXPECT_TRUE(b.all<TransferCompleted>().empty());
    EXPECT_EQ(sorted(a.controls), stops);  // the repeat of a receipt still pulling is not answered

    co_await restart(b, p.b, p.a);
    co_await restart(a, p.a, p.b);
    (void)co_await a.runtime->tick(uint64_t(wall_ms()));
    co_await pump(a, b);
    EXPECT_EQ(a.outboxed, 5u);
    EXPECT_TRUE(b.all<OfferReceived>().empty());
    EXPECT_TRUE(b.all<ClipboardOfferReceived>().empty());
    EXPECT_EQ(sorted(a.controls), stops);
    *b.connected = true;
    co_await tick_until_completed(a, b, 1, 10);
    auto completed = b.all<TransferCompleted>();
    EXPECT_EQ(completed.size(), 1u);
    if (!completed.empty()) {
      EXPECT_EQ(completed[0].transfer_id, pulled_id);
    }
    EXPECT_TRUE(b.all<PublishError>().empty());
    const std::vector<OfferReleased> released{OfferReleased{pulled_id, pulled}};
    EXPECT_EQ(a.all<OfferReleased>(), released);
    a.runtime.reset();
    b.runtime.reset();
    co_await p.stop();
  }());
  EXPECT_EQ(transfer_test::read_file(folder / "in/pulled"), data);
}

// The receiving side's answers to the ends of its transfers are lost (what its worker queued in
// the outbox), so the origin, once restarted, offers those transfers again. Each repeat is
// answered once, as its transfer ended: `stopped` for an offer declined and for a pull cancelled,
// `completed` for a file landed, whether the receiving side remembers the end from its run or,
// after a restart of its own, by the landed file's receipt. The origin settles it and releases
// the offers; nothing is prompted again.
TEST(RuntimeRestart, ARepeatedOfferOfATransferThatEndedIsAnsweredAsItEnded) {
  transfer_test::TempDir folder;
  const std::vector<std::string> names{"declined", "cancelled", "landed", "landed later"};
  for (size_t i = 0; i < names.size(); ++i)
    transfer_test::write_file(folder / names[i], transfer_test::random_bytes(kChunkBytes + 3, uint32_t(78 + i)));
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
    const std::string into = folder / "in";
    using Action = protocol::FileTransferControlAction;
    // Offers the file; its id as the receiving side received it.
    auto offer = [&](const std::string& name) -> asio::awaitable<base::Uuid> {
      (void)co_await a.runtime->offer_file(folder / name, to, uint64_t(wall_ms()));
      co_await pump(a, b);
      auto received = b.all<OfferReceived>();
      EXPECT_FALSE(received.empty());
      co_return received.empty() ? base::Uuid{} : received.back().offer.transfer_id;
    };

    b.lose_outbox = true;
    const auto declined = co_await offer(names[0]);
    (void)co_await b.runtime->cancel(declined, uint64_t(wall_ms()));
    const auto cancelled = co_await offer(names[1]);
    *b.connected = false;
    (void)co_await b.runtime->accept(cancelled, into, uint64_t(wall_ms()));
    (void)co_await b.runtime->cancel(cancelled, uint64_t(wall_ms()));
    *b.connected = true;
    const auto landed = co_await offer(names[2]);
    co_await accept_and_pull(a, b, landed, into, 1, 10);
    b.lose_outbox = false;
    EXPECT_EQ(b.all<TransferCompleted>().size(), 1u);
    EXPECT_TRUE(a.controls.empty());
    EXPECT_TRUE(a.all<OfferReleased>().empty());

    co_await restart(a, p.a, p.b);
    (void)co_await a.runtime->tick(uint64_t(wall_ms()));
    co_await pump(a, b);
    EXPECT_EQ(b.all<OfferReceived>().size(), 3u);
    EXPECT_EQ(sorted(a.controls),
              sorted<Control>({{declined, Action::stopped}, {cancelled, Action::stopped}, {landed, Action::completed}}));
    EXPECT_EQ(released_by(a), sorted<Released>({{declined, folder / names[0]},
                                                 {cancelled, folder / names[1]},
                                                 {landed, folder / names[2]}}));

    // Landed with its answer lost, then both sides restart: the receipt remembers the end.
    a.controls.clear();
    b.lose_outbox = true;
    const auto later = co_await offer(names[3]);
    co_await accept_and_pull(a, b, later, into, 2, 10);
    b.lose_outbox = false;
    EXPECT_EQ(b.all<TransferCompleted>().size(), 2u);
    co_await restart(b, p.b, p.a);
    co_await restart(a, p.a, p.b);
    (void)co_await a.runtime->tick(uint64_t(wall_ms()));
    co_await pump(a, b);
    EXPECT_TRUE(b.published.empty());
    EXPECT_EQ(a.controls, (std::vector<Control>{{later, Action::completed}}));
    EXPECT_EQ(released_by(a), (std::vector<Released>{{later, folder / names[3]}}));
    a.runtime.reset();
    b.runtime.reset();
    co_await p.stop();
  }());
}

// Offers wait for their direct conversation while the offering device restarts, and meanwhile a
// file is removed, another is written to, and a clipboard image's staged copy is pruned. Put back
// from the store, those three are checked as serving checks a source: none is offered, their
// recipient is settled and they are released at once (the image's staged copy named). The file
// left as it was goes out and is pulled.
TEST(RuntimeRestart, AnOfferWhoseSourceWasRemovedOrChangedIsNotOfferedAfterARestart) {
  transfer_test::TempDir folder;
  auto data = transfer_test::random_bytes(kChunkBytes + 11, 82);
  transfer_test::write_file(folder / "kept", data);
  transfer_test::write_file(folder / "removed", transfer_test::random_bytes(1000, 83));
  transfer_test::write_file(folder / "changed", transfer_test::random_bytes(1000, 84));
  transfer_test::write_file(folder / "shot.png", png_bytes(3000, 85));
  mls_testing::Pair p;
  Side a, b;
  mls_testing::run([&]() -> asio::awaitable<void> {
    co_await p.start();
    co_await grant_files(p);
    auto io = co_await asio::this_coro::executor;
    a.start(p.a, p.b.id, io);
    b.start(p.b, p.a.id, io);
    auto answer = co_await set_up_unanswered(p);
    std::vector<protocol::DeviceId> to{p.b.id};
    const std::string kept = folder / "kept", removed = folder / "removed", changed = folder / "changed",
                      shot = folder / "shot.png";
    for (const auto& source : {removed, changed, kept}) {
      auto offered = co_await a.runtime->offer_file(source, to, uint64_t(wall_ms()));
      EXPECT_TRUE(offered.empty());
    }
    auto posted = co_await a.runtime->post_clipboard_image(shot, uint64_t(wall_ms()));
    EXPECT_TRUE(posted.empty());
    (void)co_await a.runtime->tick(uint64_t(wall_ms()));
    co_await pump(a, b);
    EXPECT_TRUE(b.published.empty());

    co_await restart(a, p.a, p.b);
    EXPECT_EQ(::unlink(removed.c_str()), 0);
    EXPECT_EQ(::unlink(shot.c_str()), 0);
    transfer_test::write_file(changed, transfer_test::random_bytes(1001, 86));
    co_await complete_set_up(p, answer);
    auto ticked = co_await a.runtime->tick(uint64_t(wall_ms()));
    a.published.insert(a.published.end(), ticked.begin(), ticked.end());
    co_await pump(a, b);
    EXPECT_TRUE(b.all<ClipboardOfferReceived>().empty());
    auto received = b.all<OfferReceived>();
    EXPECT_EQ(received.size(), 1u);
    std::vector<std::optional<std::string>> sources;
    for (const auto& r : released_by(a)) sources.push_back(r.second);
    EXPECT_EQ(sorted(sources), sorted<std::optional<std::string>>({removed, changed, shot}));
    if (received.size() == 1) {
      EXPECT_EQ(received[0].display_name, "kept");
      co_await accept_and_pull(a, b, received[0].offer.transfer_id, folder / "in", 1, 10);
      EXPECT_EQ(b.all<TransferCompleted>().size(), 1u);
      EXPECT_EQ(a.all<OfferReleased>().size(), 4u);
    }
    EXPECT_EQ(a.outboxed, 1u);
    a.runtime.reset();
    b.runtime.reset();
    co_await p.stop();
  }());
  EXPECT_EQ(transfer_test::read_file(folder / "in/kept"), data);
}

// After a restart the offering device offers again an offer its recipient accepted (here: the
// recipient waits for a connection to the origin), and that send fails. The recipient, who may be
// pulling the offer, stays unsettled: nothing is released, and once the connection is up the
// pull is served to its end.
TEST(RuntimeRestart, ARestoredOfferWhoseSendFailsKeepsItsRecipient) {
  transfer_test::TempDir folder;
  auto data = transfer_test::random_bytes(3 * kChunkBytes + 13, 87);
  transfer_test::write_file(folder / "f", data);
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
    const std::string source = folder / "f";
    (void)co_await a.runtime->offer_file(source, to, uint64_t(wall_ms()));
    co_await pump(a, b);
    auto received = b.all<OfferReceived>();
    EXPECT_EQ(received.size(), 1u);
    if (received.size() != 1) co_return;
    const auto id = received[0].offer.transfer_id;
    *b.connected = false;
    (void)co_await b.runtime->accept(id, folder / "in", uint64_t(wall_ms()));
    co_await pump(a, b);

    co_await restart(a, p.a, p.b);
    // The store refuses the next conversation write: the sealed offer's.
    p.a.faults->fail_request = mls_testing::request_index<storage::request::Conversation>();
    p.a.faults->fail_times = 1;
    auto ticked = co_await a.runtime->tick(uint64_t(wall_ms()));
    EXPECT_EQ(p.a.faults->fail_times.load(), 0);
    EXPECT_TRUE(ticked.empty());
    co_await pump(a, b);
    EXPECT_EQ(a.outboxed, 1u);  // the offer did not go again

    *b.connected = true;
    co_await tick_until_completed(a, b, 1, 10);
    EXPECT_EQ(b.all<TransferCompleted>().size(), 1u);
    EXPECT_TRUE(b.all<TransferFailed>().empty());
    EXPECT_EQ(released_by(a), (std::vector<Released>{{id, source}}));
    a.runtime.reset();
    b.runtime.reset();
    co_await p.stop();
  }());
  EXPECT_EQ(transfer_test::read_file(folder / "in/f"), data);
}

// A receiver without a connection to the origin asks for no chunk: each time it would, it asks
// the transport to connect instead, and once the connection is up the next tick pulls the file.
TEST(RuntimeConnecting, AnUnconnectedOriginIsConnectedBeforeAnyChunkIsRequested) {
  transfer_test::TempDir folder;
  auto data = transfer_test::random_bytes(2 * kChunkBytes + 5, 51);
  transfer_test::write_file(folder / "f", data);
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
    const std::string source = folder / "f";
    const std::string into = folder / "in";
    (void)co_await a.runtime->offer_file(source, to, uint64_t(wall_ms()));
    co_await pump(a, b);
    auto received = b.all<OfferReceived>();
    EXPECT_EQ(received.size(), 1u);
    if (received.size() == 1) {
      *b.connected = false;
      auto accepted = co_await b.runtime->accept(received[0].offer.transfer_id, into, uint64_t(wall_ms()));
      EXPECT_TRUE(accepted.empty());
      auto ticked = co_await b.runtime->tick(uint64_t(wall_ms()));
      EXPECT_TRUE(ticked.empty());
      EXPECT_EQ(*b.direct_sends, 0u);
      EXPECT_EQ(*b.dialed, (std::vector<protocol::DeviceId>{p.a.id, p.a.id}));

      *b.connected = true;
      co_await tick_until_completed(a, b, 1, 10);
      EXPECT_EQ(b.all<TransferCompleted>().size(), 1u);
      EXPECT_EQ(b.dialed->size(), 2u);
    }
    a.runtime.reset();
    b.runtime.reset();
    co_await p.stop();
  }());
  EXPECT_EQ(transfer_test::read_file(folder / "in/f"), data);
}

// The receiving run loop does not wait for its chunk requests to reach the origin: with the
// transport holding every send, accepting an offer returns while its requests wait, and they go
// one after another (never two sends at once). Once the transport takes them the file lands.
TEST(RuntimeChunkRequests, TheRunLoopGoesOnWhileItsRequestsAreSentOneAfterAnother) {
  transfer_test::TempDir folder;
  auto data = transfer_test::random_bytes(3 * kChunkBytes + 5, 61);
  transfer_test::write_file(folder / "f", data);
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
    (void)co_await a.runtime->offer_file(folder / "f", to, uint64_t(wall_ms()));
    co_await pump(a, b);
    auto received = b.all<OfferReceived>();
    EXPECT_EQ(received.size(), 1u);
    if (received.size() == 1) {
      *b.hold = true;
      // The transport is let go once the test has looked, or after 10 s should accepting wait for
      // the requests.
      auto released = std::make_shared<bool>(false);
      auto looked = std::make_shared<bool>(false);
      asio::co_spawn(io, [hold = b.hold, released, looked]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < 1000 && !*looked; ++i) {
          asio::steady_timer t(ex, std::chrono::milliseconds(10));
          co_await t.async_wait(asio::use_awaitable);
        }
        *released = true;
        *hold = false;
      }, asio::detached);
      auto accepted = co_await b.runtime->accept(received[0].offer.transfer_id, folder / "in", uint64_t(wall_ms()));
      EXPECT_TRUE(accepted.empty());
      EXPECT_FALSE(*released);
      // The first request reaches the transport and waits there; the others wait behind it.
      while (*b.sending == 0 && !*released) co_await let_deliveries_run();
      for (int i = 0; i < 10; ++i) co_await let_deliveries_run();
      EXPECT_EQ(*b.sending, 1u);
      EXPECT_EQ(*b.direct_sends, 0u);
      *looked = true;
      while (!*released) co_await let_deliveries_run();
      co_await pump(a, b);
      co_await tick_until_completed(a, b, 1, 10);
      EXPECT_EQ(b.all<TransferCompleted>().size(), 1u);
      EXPECT_EQ(*b.most_sending, 1u);
      EXPECT_GE(*b.direct_sends, 4u);
    }
    a.runtime.reset();
    b.runtime.reset();
    co_await p.stop();
  }());
  EXPECT_EQ(transfer_test::read_file(folder / "in/f"), data);
}

}  // namespace
}  // namespace korvane::transfer
