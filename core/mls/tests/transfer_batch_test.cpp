// Transfer batches: the frames of one chunk sealed under consecutive sequences and queued in one
// store transaction, refused whole, and opened by the receiver in order, across restarts of both
// devices after more frames than the ratchet looks ahead.
#include <korvane/mls/continuity.hpp>
#include <korvane/mls/group_send.hpp>

#include "harness.hpp"

namespace korvane::mls_testing {
namespace {

using mls_service::Failure;
namespace continuity = mls_service::continuity;

// Frame i of a batch: envelope ids 0xa0.., nonces 0xb0.., counted in the last two bytes.
mls_service::TransferBatch batch(const base::Uuid& conversation, uint32_t first, uint32_t count, int64_t now) {
  mls_service::TransferBatch b;
  b.conversation_id = conversation;
  b.created_at_ms = now;
  b.expires_at_ms = now + 600000;
  for (uint32_t i = first; i < first + count; ++i) {
    mls_service::TransferFrame f;
    f.chunk = protocol::FileChunk{uuid(0x77), i / 4, i % 4, 4, base::Bytes(64, uint8_t(i))};
    f.message_id = uuid(0xa0);
    f.nonce = uuid(0xb0);
    for (auto* id : {&f.message_id, &f.nonce}) {
      (*id)[12] = uint8_t(i >> 8);
      (*id)[13] = uint8_t(i);
    }
    b.frames.push_back(std::move(f));
  }
  return b;
}

// Sets the conversation up; before the peer joins, a batch for it is refused and queues nothing.
asio::awaitable<base::Uuid> establish(Pair& p, uint8_t conversation) {
  auto request = p.setup_request(p.b, conversation);
  auto setup = co_await mls_service::setup(p.a.h(), request);
  auto early = batch(uuid(conversation), 0, 2, wall_ms());
  auto refused = co_await mls_service::transfer_batch(p.a.h(), early);
  EXPECT_TRUE(!refused && refused.error() == Failure::Invalid);
  auto queued = co_await p.a.outbox(early.frames[0].message_id);
  EXPECT_FALSE(queued);
  auto join = Pair::join_request(p.a, setup->setup_envelope, 0x70);
  auto joined = co_await mls_service::join(p.b.h(), join);
  mls_service::CompletionRequest ack{joined->ack_envelope, wall_ms(), p.b.id};
  EXPECT_TRUE(co_await mls_service::complete(p.a.h(), ack));
  co_return uuid(conversation);
}

asio::awaitable<bool> opens(Pair& p, const base::Bytes& envelope, uint32_t frame, int64_t now) {
  mls_service::ReceiveContinuity in{envelope, now, p.a.id, 0, true};
  auto got = co_await mls_service::receive_continuity(p.b.h(), in);
  auto* t = got ? std::get_if<continuity::Transfer>(&*got) : nullptr;
  const auto* chunk = t ? std::get_if<protocol::FileChunk>(&t->content) : nullptr;
  co_return chunk && t->kind == 2 && chunk->frame_index == frame % 4 && chunk->bytes == base::Bytes(64, uint8_t(frame));
}

TEST(MlsTransferBatch, FramesTakeConsecutiveSequencesInOneTransaction) {
  Pair p;
  run([&]() -> asio::awaitable<void> {
    co_await p.start();
    auto conversation = co_await establish(p, 0x10);
    int64_t now = wall_ms();
    auto before = co_await p.a.conversation(conversation);
    int64_t first_sequence = before->next_sender_sequence;

    auto three = batch(conversation, 0, 3, now);
    auto sealed = co_await mls_service::transfer_batch(p.a.h(), three);
    EXPECT_TRUE(sealed && sealed->size() == 3u);
    if (!sealed || sealed->size() != 3) co_return co_await p.stop();
    for (size_t i = 0; i < 3; ++i) {
      auto e = wire::decode_envelope((*sealed)[i], uint64_t(now), wire::kMaxEnvelopeBytes);
      EXPECT_TRUE(e && e->replay.sequence == uint64_t(first_sequence) + i && e->created_at_ms == uint64_t(now) &&
                  e->expires_at_ms == uint64_t(now + 600000) && e->content_type == wire::ContentType::file_manifest &&
                  e->id == three.frames[i].message_id && e->replay.nonce == three.frames[i].nonce);
      auto queued = co_await p.a.outbox(three.frames[i].message_id);
      EXPECT_TRUE(queued && queued->envelope == (*sealed)[i]);
    }
    auto after = co_await p.a.conversation(conversation);
    EXPECT_EQ(after->next_sender_sequence, first_sequence + 3);
    for (uint32_t i = 0; i < 3; ++i) EXPECT_TRUE(co_await opens(p, (*sealed)[i], i, now)) << i;

    // Refused batches queue nothing and leave the sequence where it was.
    auto empty = batch(conversation, 10, 0, now);
    auto expired = batch(conversation, 10, 2, now);
    expired.expires_at_ms = now;
    auto unknown = batch(uuid(0x31), 10, 2, now);
    auto reused = batch(conversation, 10, 2, now);
    reused.frames[1].message_id = three.frames[0].message_id;  // already in the outbox
    auto oversized = batch(conversation, 10, 2, now);
    oversized.frames[1].chunk.bytes.assign(protocol::kMaxFrameBytes + 1, 1);
    struct Case {
      const char* name;
      mls_service::TransferBatch* request;
      Failure failure;
    } cases[] = {
        {"no frames", &empty, Failure::Invalid},
        {"expiry not after creation", &expired, Failure::Invalid},
        {"no such conversation", &unknown, Failure::Invalid},
        {"an envelope id already queued", &reused, Failure::Storage},
        {"a frame above the frame limit", &oversized, Failure::Invalid},
    };
    for (auto& c : cases) {
      auto r = co_await mls_service::transfer_batch(p.a.h(), *c.request);
      EXPECT_TRUE(!r && r.error() == c.failure) << c.name;
      base::Uuid first = c.request->frames.empty() ? uuid(0) : c.request->frames[0].message_id;
      auto none = co_await p.a.outbox(first);
      EXPECT_FALSE(none) << c.name;
    }
    EXPECT_EQ((co_await p.a.conversation(conversation))->next_sender_sequence, first_sequence + 3);

    // After the refusals (one of them rebuilt the sender's state) the next batch still opens.
    auto next = batch(conversation, 3, 2, now);
    auto more = co_await mls_service::transfer_batch(p.a.h(), next);
    EXPECT_TRUE(more && more->size() == 2u);
    if (more && more->size() == 2)
      for (uint32_t i = 3; i < 5; ++i) EXPECT_TRUE(co_await opens(p, (*more)[i - 3], i, now)) << i;
    co_await p.stop();
  }());
}

// The worker seals every batch with the buffers of the batches before it: each frame opens to its
// own bytes and nothing else, when batches shrink in frame count and frame size, for the outbox and
// for the transport alike.
TEST(MlsTransferBatch, EachFrameOpensToItsOwnBytesAfterLargerBatches) {
  Pair p;
  run([&]() -> asio::awaitable<void> {
    co_await p.start();
    auto conversation = co_await establish(p, 0x10);
    int64_t now = wall_ms();
    uint32_t frame = 0;
    struct Round {
      std::vector<size_t> sizes;
      bool skip_outbox;
    } rounds[] = {
        {{protocol::kMaxFrameBytes, 3000, 700}, false},
        {{40, 2}, true},
        {{1}, false},
        {{900, protocol::kMaxFrameBytes, 5, 0}, true},
    };
    for (const auto& round : rounds) {
      auto request = batch(conversation, frame, uint32_t(round.sizes.size()), now);
      request.skip_outbox = round.skip_outbox;
      std::vector<base::Bytes> sent;
      for (size_t i = 0; i < round.sizes.size(); ++i) {
        base::Bytes bytes(round.sizes[i]);
        for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = uint8_t(frame + i + k * 7);
        request.frames[i].chunk.bytes = bytes;
        sent.push_back(std::move(bytes));
      }
      auto sealed = co_await mls_service::transfer_batch(p.a.h(), std::move(request));
      EXPECT_TRUE(sealed && sealed->size() == sent.size()) << frame;
      if (!sealed || sealed->size() != sent.size()) break;
      for (size_t i = 0; i < sent.size(); ++i, ++frame) {
        mls_service::ReceiveContinuity in{(*sealed)[i], now, p.a.id, 0, true};
        auto got = co_await mls_service::receive_continuity(p.b.h(), in);
        auto* t = got ? std::get_if<continuity::Transfer>(&*got) : nullptr;
        const auto* chunk = t ? std::get_if<protocol::FileChunk>(&t->content) : nullptr;
        EXPECT_TRUE(chunk && chunk->bytes == sent[i]) << "frame " << frame << " of " << sent[i].size() << " bytes";
      }
    }
    co_await p.stop();
  }());
}

// Frames handed to the transport: none is queued, and they come back only with the transaction
// that stores their sequence and the sender's state; when it fails the batch answers Storage, and
// the frames after it continue from the stored state, also after restarts. A batch whose request
// the worker's shutdown abandons while its frames are being sealed gives none back, and the
// frames after the restart open past whatever keys it took.
TEST(MlsTransferBatch, FramesForTheTransportComeBackOnlyOnceTheirStateIsStored) {
  Pair p;
  run([&]() -> asio::awaitable<void> {
    co_await p.start();
    auto conversation = co_await establish(p, 0x10);
    int64_t now = wall_ms();
    int64_t first_sequence = (co_await p.a.conversation(conversation))->next_sender_sequence;
    uint32_t frame = 0;
    // Seals frames [frame, frame + n) for the transport; false when they do not all open.
    auto send = [&](uint32_t n, int64_t sequence) -> asio::awaitable<bool> {
      auto request = batch(conversation, frame, n, now);
      request.skip_outbox = true;
      auto sealed = co_await mls_service::transfer_batch(p.a.h(), request);
      if (!sealed || sealed->size() != n) co_return false;
      for (uint32_t i = 0; i < n; ++i, ++frame) {
        auto e = wire::decode_envelope((*sealed)[i], uint64_t(now), wire::kMaxEnvelopeBytes);
        if (!e || e->replay.sequence != uint64_t(sequence) + i) co_return false;
        if (co_await p.a.outbox(request.frames[i].message_id)) co_return false;
        if (!co_await opens(p, (*sealed)[i], frame, now)) co_return false;
      }
      co_return (co_await p.a.conversation(conversation))->next_sender_sequence == sequence + n;
    };
    EXPECT_TRUE(co_await send(3, first_sequence));

    p.a.faults->fail_request = request_index<rq::Conversation>();
    p.a.faults->fail_times = 1;
    auto failing = batch(conversation, frame, 2, now);
    failing.skip_outbox = true;
    auto failed = co_await mls_service::transfer_batch(p.a.h(), failing);
    EXPECT_TRUE(!failed && failed.error() == Failure::Storage);
    EXPECT_EQ((co_await p.a.conversation(conversation))->next_sender_sequence, first_sequence + 3);

    EXPECT_TRUE(co_await send(2, first_sequence + 3));
    co_await p.a.restart();
    co_await p.b.restart();
    EXPECT_TRUE(co_await send(2, first_sequence + 5));

    auto big = batch(conversation, frame, 48, now);
    for (auto& f : big.frames) f.chunk.bytes = base::Bytes(65536, 0x5a);
    big.skip_outbox = true;
    auto io = co_await asio::this_coro::executor;
    auto pending = async::spawn(io, mls_service::transfer_batch(p.a.h(), std::move(big)));
    co_await async::sleep_for(5ms);
    p.a.worker->shutdown.cancel();
    (void)co_await p.a.worker->task.join();
    auto abandoned = co_await pending.join();
    EXPECT_TRUE(abandoned && !*abandoned);
    p.a.worker.reset();
    co_await p.a.start();
    EXPECT_TRUE(co_await send(2, (co_await p.a.conversation(conversation))->next_sender_sequence));
    co_await p.stop();
  }());
}

// Every received frame is admitted with the conversation's state and every batch stores the
// sender's: past the ratchet's window and a restart of both devices, frames still open, and an old
// frame delivered again is recognised.
TEST(MlsTransferBatch, MoreThanTheRatchetWindowOfFramesStillOpensAfterRestarts) {
  Pair p;
  run([&]() -> asio::awaitable<void> {
    co_await p.start();
    auto conversation = co_await establish(p, 0x10);
    int64_t now = wall_ms();
    base::Bytes oldest;
    uint32_t frame = 0;
    for (int round = 0; round < 11; ++round) {
      auto request = batch(conversation, frame, 100, now);
      auto sealed = co_await mls_service::transfer_batch(p.a.h(), request);
      EXPECT_TRUE(sealed) << round;
      if (!sealed) break;
      if (oldest.empty()) oldest = sealed->front();
      for (const auto& e : *sealed) {
        bool ok = co_await opens(p, e, frame, now);
        EXPECT_TRUE(ok) << frame;
        if (!ok) co_return co_await p.stop();
        ++frame;
      }
    }
    co_await p.a.restart();
    co_await p.b.restart();
    mls_service::ReceiveContinuity old{oldest, now, p.a.id, 0, true};
    auto repeat = co_await mls_service::receive_continuity(p.b.h(), old);
    EXPECT_TRUE(repeat && std::holds_alternative<continuity::NothingDelivered>(*repeat));
    auto last = batch(conversation, frame, 2, now);
    auto sealed = co_await mls_service::transfer_batch(p.a.h(), last);
    EXPECT_TRUE(sealed && sealed->size() == 2u);
    if (sealed && sealed->size() == 2)
      for (uint32_t i = 0; i < 2; ++i, ++frame) EXPECT_TRUE(co_await opens(p, (*sealed)[i], frame, now)) << i;
    co_await p.stop();
  }());
}

// Frames received together: each answers as it would alone, in order (a copy within the batch
// and one admitted before deliver nothing); their admissions and the state after them are stored,
// so a restart of the receiver neither delivers them again nor loses the keys they used. A batch
// whose admission fails, or that holds other content, is received frame by frame instead.
TEST(MlsTransferBatch, FramesReceivedTogetherAnswerAsAloneAndAreStoredWithTheirState) {
  Pair p;
  run([&]() -> asio::awaitable<void> {
    co_await p.start();
    auto conversation = co_await establish(p, 0x10);
    int64_t now = wall_ms();
    auto sealed = co_await mls_service::transfer_batch(p.a.h(), batch(conversation, 0, 12, now));
    EXPECT_TRUE(sealed && sealed->size() == 12u);
    if (!sealed || sealed->size() != 12) co_return co_await p.stop();
    auto in = [&](size_t frame) { return mls_service::ReceiveContinuity{(*sealed)[frame], now, p.a.id, 0, true}; };
    // The frames each answer delivered, by index into the answers; -1 for nothing delivered.
    auto frames_of = [](const std::vector<mls_service::Result<mls_service::ContinuityOutcome>>& got) {
      std::vector<int> out;
      for (const auto& r : got) {
        const auto* t = r ? std::get_if<continuity::Transfer>(&*r) : nullptr;
        const auto* c = t ? std::get_if<protocol::FileChunk>(&t->content) : nullptr;
        if (!r) {
          out.push_back(-2);
        } else if (!c) {
          out.push_back(-1);
        } else {
          out.push_back(int(c->chunk_index * 4 + c->frame_index));
          EXPECT_EQ(c->bytes, base::Bytes(64, uint8_t(out.back())));
        }
      }
      return out;
    };

    // Frame 0 alone first, then 1 to 4 with a copy of 2 and of 0 among them.
    EXPECT_TRUE(co_await opens(p, (*sealed)[0], 0, now));
    std::vector<mls_service::ReceiveContinuity> first_in{in(1), in(2), in(2), in(0), in(3), in(4)};
    auto first = co_await mls_service::receive_continuity_batch(p.b.h(), std::move(first_in));
    EXPECT_EQ(frames_of(first), (std::vector<int>{1, 2, -1, -1, 3, 4}));

    // The receiver restarts: what the batch admitted stays admitted, and the next frames open.
    co_await p.b.restart();
    std::vector<mls_service::ReceiveContinuity> repeated_in{in(3), in(1)};
    auto repeated = co_await mls_service::receive_continuity_batch(p.b.h(), std::move(repeated_in));
    EXPECT_EQ(frames_of(repeated), (std::vector<int>{-1, -1}));
    std::vector<mls_service::ReceiveContinuity> second_in{in(5), in(6)};
    auto second = co_await mls_service::receive_continuity_batch(p.b.h(), std::move(second_in));
    EXPECT_EQ(frames_of(second), (std::vector<int>{5, 6}));

    // The batch's admission fails once: the frames are received one by one, and all delivered.
    p.b.faults->fail_request = request_index<rq::Conversation>();
    p.b.faults->fail_times = 1;
    std::vector<mls_service::ReceiveContinuity> retried_in{in(7), in(8)};
    auto retried = co_await mls_service::receive_continuity_batch(p.b.h(), std::move(retried_in));
    EXPECT_EQ(frames_of(retried), (std::vector<int>{7, 8}));

    // A clipboard post among the frames: each is received on its own and answers as it would.
    mls_service::PostClipboardEntry post;
    post.conversation_id = conversation;
    post.nonce = uuid(0x61);
    post.post.post_id = uuid(0x60);
    post.post.origin_device_id = p.a.id;
    post.post.created_at_ms = uint64_t(wall_ms());
    post.post.expires_at_ms = post.post.created_at_ms + 7200000;
    post.post.text = "between the frames";
    auto posted = co_await mls_service::post_clipboard_entry(p.a.h(), post);
    EXPECT_TRUE(posted);
    if (!posted) co_return co_await p.stop();
    mls_service::ReceiveContinuity clip{posted->envelope, now, p.a.id, 0, false};
    std::vector<mls_service::ReceiveContinuity> mixed_in{in(9), clip, in(10)};
    auto mixed = co_await mls_service::receive_continuity_batch(p.b.h(), std::move(mixed_in));
    EXPECT_EQ(frames_of(mixed), (std::vector<int>{9, -1, 10}));
    EXPECT_TRUE(mixed.size() == 3 && mixed[1] && std::holds_alternative<continuity::Applied>(*mixed[1]));

    // A frame that is not the sender's, and one that does not decode, fail alone.
    mls_service::ReceiveContinuity stranger = in(11);
    stranger.sender = p.b.id;
    mls_service::ReceiveContinuity garbage{base::Bytes(40, 0x5a), now, p.a.id, 0, true};
    std::vector<mls_service::ReceiveContinuity> last_in{stranger, garbage, in(11)};
    auto last = co_await mls_service::receive_continuity_batch(p.b.h(), std::move(last_in));
    EXPECT_EQ(frames_of(last), (std::vector<int>{-2, -2, 11}));
    EXPECT_TRUE(last.size() == 3 && !last[0] && last[0].error() == Failure::Invalid);
    co_await p.b.restart();
    std::vector<mls_service::ReceiveContinuity> after_in{in(9), in(10), in(11)};
    auto after = co_await mls_service::receive_continuity_batch(p.b.h(), std::move(after_in));
    EXPECT_EQ(frames_of(after), (std::vector<int>{-1, -1, -1}));
    co_await p.stop();
  }());
}

}  // namespace
}  // namespace korvane::mls_testing
