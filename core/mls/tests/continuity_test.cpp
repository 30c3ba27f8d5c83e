// Clipboard and presence records between two devices, the drop mask, and transfer content that is
// admitted with the conversation's state: more than the ratchet's window of frames followed by a
// restart still opens.
#include <korvane/mls/continuity.hpp>
#include <korvane/mls/group_send.hpp>

#include "harness.hpp"

namespace korvane::mls_testing {
namespace {

using mls_service::Failure;
using protocol::DeviceId;
using mls_service::ContinuityOutcome;
namespace continuity = mls_service::continuity;

// Builds a post that is valid unless the arguments make it otherwise. The nonce is derived as `id
// + 1`, so callers step their ids by two to keep every post id and nonce distinct.
mls_service::PostClipboardEntry post(const Peer& from, const base::Uuid& conversation, uint8_t id, std::string text,
                                     bool sensitive, uint64_t lifetime) {
  mls_service::PostClipboardEntry r;
  r.conversation_id = conversation;
  r.nonce = uuid(uint8_t(id + 1));
  r.post.post_id = uuid(id);
  r.post.origin_device_id = from.id;
  r.post.created_at_ms = uint64_t(wall_ms());
  // Relative to the creation time set just above, so `lifetime` is exactly the span the validity
  // check sees.
  r.post.expires_at_ms = r.post.created_at_ms + lifetime;
  r.post.text = std::move(text);
  r.post.sensitive = sensitive;
  return r;
}

// The lifetime allowed depends on the sensitive flag: 60000 ms is sealed for a sensitive post and
// refused for a plain one, and 7200000 ms the other way round. The two envelopes that result are
// then delivered to b, one normally and one with a drop mask.
TEST(MlsContinuity, ClipboardLifetimesDuplicatesAndTheDropMask) {
  Pair p;
  run([&]() -> asio::awaitable<void> {
    co_await p.start();
    auto conversation = co_await establish(p);
    struct Case {
      const char* name;
      mls_service::PostClipboardEntry request;
      bool sealed;
    } cases[] = {
        {"sensitive, one minute", post(p.a, conversation, 0x20, "s", true, 60000), true},
        {"sensitive, two hours", post(p.a, conversation, 0x22, "s", true, 7200000), false},
        {"plain, one minute", post(p.a, conversation, 0x24, "p", false, 60000), false},
        // The content codec caps the whole post at 32768 bytes, so the longest text is a little
        // shorter than the text limit.
        {"long text", post(p.a, conversation, 0x26, std::string(32000, 't'), false, 7200000), true},
        {"text too long", post(p.a, conversation, 0x28, std::string(32769, 't'), false, 7200000), false},
        {"empty text", post(p.a, conversation, 0x2a, "", false, 7200000), false},
        {"another origin", post(p.b, conversation, 0x2c, "o", false, 7200000), false},
    };
    std::vector<base::Bytes> envelopes;
    for (auto& c : cases) {
      auto r = co_await mls_service::post_clipboard_entry(p.a.h(), c.request);
      EXPECT_EQ(bool(r), c.sealed) << c.name;
      // A refused row has to fail as Invalid, so that a storage failure, for instance, can't pass
      // for a validity check.
      if (!c.sealed && !r) {
        EXPECT_EQ(r.error(), Failure::Invalid) << c.name;
      }
      if (r) envelopes.push_back(r->envelope);
    }
    EXPECT_EQ(envelopes.size(), 2u);
    // Both envelopes are indexed below. In table order, 0 is the sensitive post and 1 is the long
    // text.
    if (envelopes.size() != 2) {
      co_await p.stop();
      co_return;
    }

    // The second envelope sealed is delivered first, so b also has to open the other one out of
    // order later. The drop mask of 0 leaves this post to be applied.
    mls_service::ReceiveContinuity in{envelopes[1], wall_ms(), p.a.id, 0, false};
    auto applied = co_await mls_service::receive_continuity(p.b.h(), in);
    EXPECT_TRUE(applied && std::holds_alternative<continuity::Applied>(*applied));
    // The very same request again: it succeeds but delivers nothing, so a repeat is not an error.
    auto again = co_await mls_service::receive_continuity(p.b.h(), in);
    EXPECT_TRUE(again && std::holds_alternative<continuity::NothingDelivered>(*again));

    // Dropped by the mask: admitted, not applied, and recognised when it comes again.
    mls_service::ReceiveContinuity dropped{envelopes[0], wall_ms(), p.a.id, 0x0002, false};
    auto none = co_await mls_service::receive_continuity(p.b.h(), dropped);
    EXPECT_TRUE(none && std::holds_alternative<continuity::NothingDelivered>(*none));
    // With the mask cleared, the envelope would be applied if b had not admitted it while it was
    // masked. That nothing is delivered shows the drop is final.
    dropped.drop_mask = 0;
    auto later = co_await mls_service::receive_continuity(p.b.h(), dropped);
    EXPECT_TRUE(later && std::holds_alternative<continuity::NothingDelivered>(*later));
    auto posts = co_await storage_owner::request<std::vector<storage::StoredClipboardPost>>(
        *p.b.owner, [](auto reply) {
          return rq::Conversation{rq::ListClipboardPosts{10, uint64_t(wall_ms()), std::move(reply)}};
        });
    // Only the long text was stored. The masked post never reached the clipboard records, even
    // after it was delivered without a mask.
    EXPECT_EQ(posts->size(), 1u);
    co_await p.stop();
  }());
}

// A profile is refused when its origin is not the sender, when its lifetime is 7200001 ms, one
// more than the accepted 7200000, or when its label is empty. The two valid ones then reach b
// newest first, to show that arrival order does not decide which label is kept.
TEST(MlsContinuity, DeviceProfilesAreCheckedSentAndAppliedOnce) {
  Pair p;
  run([&]() -> asio::awaitable<void> {
    co_await p.start();
    auto conversation = co_await establish(p);
    // One base time for the whole test, so the newer profile is exactly 1000 ms after the older
    // one however long the calls take.
    uint64_t now = uint64_t(wall_ms());
    auto profile = [&](uint8_t id, const DeviceId& origin, std::string label, uint64_t created, uint64_t lifetime) {
      mls_service::SendDeviceProfile r;
      r.conversation_id = conversation;
      // Ids go up by two from row to row, because the nonce takes the value after the profile id.
      r.nonce = uuid(uint8_t(id + 1));
      r.profile.profile_id = uuid(id);
      r.profile.origin = origin;
      r.profile.label = std::move(label);
      r.profile.platform = protocol::DevicePlatform::Linux;
      r.profile.hardware_key.fill(0x42);
      r.profile.created_at_ms = created;
      r.profile.expires_at_ms = created + lifetime;
      return r;
    };
    struct Case {
      const char* name;
      mls_service::SendDeviceProfile request;
      bool sealed;
    } cases[] = {
        {"newer", profile(0x20, p.a.id, "desk", now + 1000, 7200000), true},
        {"older", profile(0x22, p.a.id, "old", now, 7200000), true},
        {"another origin", profile(0x24, p.b.id, "desk", now, 7200000), false},
        {"lifetime one more", profile(0x26, p.a.id, "desk", now, 7200001), false},
        {"empty label", profile(0x28, p.a.id, "", now, 7200000), false},
    };
    // Filled in table order, so index 0 is the newer profile and index 1 the older. The loop below
    // relies on that.
    std::vector<base::Bytes> envelopes;
    for (auto& c : cases) {
      auto r = co_await mls_service::send_device_profile(p.a.h(), c.request);
      EXPECT_EQ(bool(r), c.sealed) << c.name;
      if (!r) {
        EXPECT_EQ(r.error(), Failure::Invalid) << c.name;
      } else {
        envelopes.push_back(r->envelope);
      }
    }
    if (envelopes.size() != 2) co_return co_await p.stop();

    // The newer profile changes the stored one; the older one, after it, is applied without
    // changing it; a repeat is received before.
    for (auto [index, changed] : {std::pair{0, 1}, std::pair{1, 0}}) {
      // The receive time is `now`, so the newer profile, created at `now + 1000`, arrives one
      // second ahead of b's clock and still has to be applied.
      mls_service::ReceiveContinuity in{envelopes[size_t(index)], int64_t(now), p.a.id, 0, false};
      auto got = co_await mls_service::receive_continuity(p.b.h(), in);
      // Null when the call failed or gave another outcome, so the check below fails cleanly
      // without reading a missing value.
      auto* applied = got ? std::get_if<continuity::Applied>(&*got) : nullptr;
      // Both profiles count as applied; the store's answer tells them apart, 1 when the record
      // changed and 0 when a newer one was already there.
      EXPECT_TRUE(applied && applied->store_answer == changed) << index;
      auto again = co_await mls_service::receive_continuity(p.b.h(), in);
      EXPECT_TRUE(again && std::holds_alternative<continuity::NothingDelivered>(*again)) << index;
    }
    // The label is still `desk`, although the profile labelled `old` was the last to be applied.
    auto device = co_await storage_owner::get_trusted_device(*p.b.owner, p.a.id);
    EXPECT_TRUE(device && *device && (*device)->device_label == std::optional<std::string>("desk"));
    co_await p.stop();
  }());
}

// Group and transfer content sent on the bulk lane: each kind's checks, and the receiver gets the
// message of a group it does not hold refused by its store.
TEST(MlsContinuity, GroupSendsAreCheckedAndAMessageOfAnUnknownGroupIsRefused) {
  Pair p;
  run([&]() -> asio::awaitable<void> {
    co_await p.start();
    auto conversation = co_await establish(p);
    int64_t now = wall_ms();
    // Each send takes two values from the counter, first the message id and then the nonce. Ten
    // rows use 0x20 to 0x33, which stays clear of the group ids at 0x55 and 0x56.
    uint8_t next = 0x20;
    auto send = [&](protocol::ApplicationContent content) {
      mls_service::GroupSend r;
      r.conversation_id = conversation;
      r.message_id = uuid(next++);
      r.nonce = uuid(next++);
      r.created_at_ms = now;
      r.expires_at_ms = now + 600000;
      r.content = std::move(content);
      return r;
    };
    // `size` is the length of the body, and `sender` is the author named inside the message, which
    // has to match the device that sends it.
    auto message = [&](size_t size, const DeviceId& sender) {
      return protocol::GroupMessage{uuid(0x55), uuid(0x56), sender, uint64_t(now), std::string(size, 'g')};
    };
    protocol::GroupRecord crowded{uuid(0x55), "g", uint64_t(now), p.a.id, uint64_t(now), p.a.id, {}};
    // The members differ in their last varied byte, 1 to 33, so the record is refused with 33
    // distinct members and not because one is repeated.
    for (int i = 0; i < 33; ++i) {
      DeviceId d{};
      d[0] = 0x12;
      d[1] = 0x20;
      d[33] = uint8_t(i + 1);
      crowded.members.push_back({d, protocol::GroupMemberState::joined, uint64_t(now), p.a.id});
    }
    protocol::FileOffer foreign;
    // The offer names b as its origin while a sends it, the same mismatch as in the row with
    // another sender.
    foreign.origin_device_id = p.b.id;
    struct Case {
      const char* name;
      mls_service::GroupSend request;
      bool sealed;
    } cases[] = {
        // The content codec caps the whole message at 65536 bytes.
        {"long body", send(message(65000, p.a.id)), true},
        {"body too large", send(message(65537, p.a.id)), false},
        {"empty body", send(message(0, p.a.id)), false},
        {"another sender", send(message(5, p.b.id)), false},
        {"history limit 100", send(protocol::GroupHistoryRequest{uuid(0x55), uint64_t(now), 100}), true},
        {"history limit 0", send(protocol::GroupHistoryRequest{uuid(0x55), uint64_t(now), 0}), false},
        {"history limit 101", send(protocol::GroupHistoryRequest{uuid(0x55), uint64_t(now), 101}), false},
        {"33 members", send(crowded), false},
        {"offer of another origin", send(foreign), false},
        {"chat message", send(protocol::ChatMessage{}), false},
    };
    base::Bytes first;
    for (auto& c : cases) {
      auto r = co_await mls_service::group_send(p.a.h(), c.request);
      EXPECT_EQ(bool(r), c.sealed) << c.name;
      // Keeps only the first envelope sealed, the long group message. The history request is
      // sealed later and must not replace it, since the check below is about a message.
      if (r && first.empty()) first = r->envelope;
    }
    // The receiver holds no such group: the store refuses the message, and the envelope is not
    // admitted, so it is refused the same way when it comes again.
    mls_service::ReceiveContinuity in{first, now, p.a.id, 0, false};
    // The second pass must fail with Storage again. Had the first attempt admitted the envelope,
    // the repeat would be recognised and give NothingDelivered.
    for (int i = 0; i < 2; ++i) {
      auto got = co_await mls_service::receive_continuity(p.b.h(), in);
      EXPECT_TRUE(!got && got.error() == Failure::Storage) << i;
    }
    co_await p.stop();
  }());
}

// Every transfer frame is admitted with the conversation's epoch and checkpoint, so after more
// frames than the ratchet looks ahead, a restart still opens the next one and a frame delivered
// again is recognised.
TEST(MlsContinuity, TransferFramesPastTheRatchetWindowStillOpenAfterARestart) {
  // Seals and delivers 1002 frames one at a time, restarting b just before it opens the last.
  Pair p;
  run([&]() -> asio::awaitable<void> {
    co_await p.start();
    auto conversation = co_await establish(p);
    int64_t now = wall_ms();
    auto frame = [&](uint32_t i) {
      mls_service::ConversationSealRequest r;
      r.conversation_id = conversation;
      r.message_id = uuid(0x40);
      // The index is split over two bytes because it passes 255: frame 1001 is 0x03E9, so bytes 12
      // and 13 become 0x03 and 0xE9. One byte alone would repeat message ids after 256 frames.
      r.message_id[12] = uint8_t(i >> 8);
      r.message_id[13] = uint8_t(i);
      // Copying the id carries the frame index into the nonce as well, so every frame has its own;
      // the next line gives nonces a first byte of their own.
      r.nonce = r.message_id;
      r.nonce[0] = 0x41;
      r.created_at_ms = now;
      r.expires_at_ms = now + 600000;
      r.content = protocol::FileChunkRequest{uuid(0x77), i};
      r.content_type = wire::ContentType::file_manifest;
      r.skip_outbox = true;
      // The closure holds its own copy of the request, so it does not depend on this lambda's
      // locals when the worker runs it.
      return [r](mls_service::Device& d) { return mls_service::seal_conversation_content(d, r); };
    };
    base::Bytes first;
    for (uint32_t i = 0; i < 1002; ++i) {
      auto sealed = co_await p.a.h().call<mls_service::SealedConversationEnvelope>(mls_worker::Kind::Content, frame(i));
      EXPECT_TRUE(sealed);
      // Leaves the loop and not the test, so the peers are still stopped at the end.
      if (!sealed) break;
      if (i == 0) first = sealed->envelope;
      if (i == 1001) {
        // By now b has opened frames 0 to 1000, and only its stored state survives the restart. If
        // that state had stayed at the start of the conversation, frame 1001 would lie too far
        // ahead to open. Only b restarts; a has already sealed the frame.
        co_await p.b.restart();
        // Frame 0 was opened before the restart, so recognising it now depends on what b stored
        // and not on what it held in memory.
        mls_service::ReceiveContinuity old{first, now, p.a.id, 0, true};
        auto repeat = co_await mls_service::receive_continuity(p.b.h(), old);
        EXPECT_TRUE(repeat && std::holds_alternative<continuity::NothingDelivered>(*repeat));
      }
      mls_service::ReceiveContinuity in{sealed->envelope, now, p.a.id, 0, true};
      auto got = co_await mls_service::receive_continuity(p.b.h(), in);
      EXPECT_TRUE(got) << i;
      if (!got) break;
      // Opening is not enough: the content has to come back as a transfer, and the chunk requests
      // sent here are reported as kind 1.
      auto* t = std::get_if<continuity::Transfer>(&*got);
      EXPECT_TRUE(t) << i;
      if (t) {
        EXPECT_EQ(t->kind, 1);
      }
    }
    co_await p.stop();
  }());
}

}  // namespace
}  // namespace korvane::mls_testing
