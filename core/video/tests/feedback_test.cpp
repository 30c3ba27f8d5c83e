/*
 * Checks the feedback packets, send queue, access unit scan and bit-rate rule against exact bytes,
 * counts and targets, then feeds random bytes to the three parsers. The time is passed in or comes
 * from a fake clock, so no test waits. Several tests build on state left by earlier lines, such as
 * the last accepted sequence or the units left in a bucket, so their steps cannot be reordered
 * freely.
 */
#include <korvane/video/annexb.hpp>
#include <korvane/video/feedback.hpp>
#include <korvane/video/live.hpp>
#include <korvane/video/queue.hpp>

#include <base/clock.hpp>
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>

namespace korvane::video {
namespace {

using base::Bytes;

const Bytes kKey(32, 0x33);

TEST(Feedback, RoundTripLayoutAndChecks) {
  FeedbackSealer sealer(kKey, 77);
  FeedbackOpener opener(kKey, 77);
  auto request = seal_feedback(sealer, std::nullopt).value();
  // The largest values in the first and last field show that each keeps its full width and does
  // not spill into its neighbour.
  auto report = seal_feedback(sealer, ReceiverReport{0xFFFFFFFF, 3, 0, 65535}).value();
  // The last eight bytes are the sequence, 0 for the first packet and 1 for the second, which
  // shows that both kinds share one counter.
  EXPECT_EQ(Bytes(request.begin(), request.begin() + 10), (Bytes{1, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Bytes(report.begin(), report.begin() + 10), (Bytes{1, 2, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(open_feedback(opener, request, 0).value(), Feedback(KeyFrameRequest{}));
  EXPECT_EQ(open_feedback(opener, report, 0).value(), Feedback(ReceiverReport{0xFFFFFFFF, 3, 0, 65535}));
  // The same packet again is a replay; a changed header byte fails the tag and leaves the mark.
  EXPECT_EQ(open_feedback(opener, report, 0).error(), FeedbackError::replayed);
  auto next = seal_feedback(sealer, ReceiverReport{1, 1, 1, 1}).value();
  auto changed = next;
  // Turns kind 2 into kind 1, which is still a valid kind, so the packet passes the format check
  // and only the tag can refuse it.
  changed[1] = 1;
  EXPECT_EQ(open_feedback(opener, changed, 0).error(), FeedbackError::not_authentic);
  EXPECT_TRUE(open_feedback(opener, next, 0));
  // Kind 3, version 2 or a short packet are malformed.
  auto bad_kind = next;
  // The sequence of this copy was accepted just above, so the malformed result also shows that the
  // format is checked before the replay.
  bad_kind[1] = 3;
  EXPECT_EQ(open_feedback(opener, bad_kind, 0).error(), FeedbackError::malformed);
  auto bad_version = next;
  bad_version[0] = 2;
  EXPECT_EQ(open_feedback(opener, bad_version, 0).error(), FeedbackError::malformed);
  EXPECT_EQ(open_feedback(opener, base::ByteView(next).first(37), 0).error(), FeedbackError::malformed);
  // The largest sequence is never handed out, so the sealer stops here instead of wrapping to 0
  // and repeating nonces.
  sealer.next_sequence = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(seal_feedback(sealer, std::nullopt).error(), FeedbackError::sequence_exhausted);
}

TEST(Feedback, TheBucketIsChargedBeforeThePacketIsLookedAt) {
  FeedbackSealer sealer(kKey, 5);
  FeedbackOpener opener(kKey, 5);
  auto good = seal_feedback(sealer, std::nullopt).value();
  auto junk = good;
  junk[1] = 3;
  // 100 packets at once, valid or not; then 20 a second (one per 50 ms).
  for (int i = 0; i < 100; ++i) ASSERT_EQ(open_feedback(opener, junk, 1000).error(), FeedbackError::malformed) << i;
  // A valid packet is refused too, because the junk used up all 100,000 units at 1,000 each.
  EXPECT_EQ(open_feedback(opener, good, 1000).error(), FeedbackError::rate_limited);
  // The bucket gains 20 units a millisecond: 49 ms give 980, too few for a packet, and 50 ms give
  // exactly 1,000. The same packet then opens, so being rate limited did not mark its sequence as
  // seen.
  EXPECT_EQ(open_feedback(opener, good, 1049).error(), FeedbackError::rate_limited);
  EXPECT_TRUE(open_feedback(opener, good, 1050));
}

TEST(SendQueue, OverflowDropsEverythingAndWaitsForAKeyFrame) {
  // The braces set only key_frame, the first flag. The queue goes by that flag and the size and
  // does not read the bytes, so the filling has no effect.
  auto frame = [](bool key, size_t size = 100) { return QueuedFrame{Bytes(size, 1), 0, FrameFlags{key}}; };
  VideoSendQueue q;
  EXPECT_FALSE(queue_push(q, frame(true)));
  EXPECT_FALSE(queue_push(q, frame(false)));
  EXPECT_FALSE(queue_push(q, frame(false)));
  // A fourth non-key frame empties the queue and is dropped itself: 4 drops, both flags set.
  EXPECT_TRUE(queue_push(q, frame(false)));
  EXPECT_EQ(q.dropped, 4u);
  EXPECT_TRUE(q.frames.empty());
  EXPECT_EQ(q.bytes, 0u);
  EXPECT_TRUE(q.waiting_for_key_frame);
  EXPECT_TRUE(q.key_frame_requested);
  // The queue is empty and has room, but a non-key frame is still refused during the wait.
  EXPECT_TRUE(queue_push(q, frame(false)));
  EXPECT_EQ(q.dropped, 5u);
  EXPECT_FALSE(queue_push(q, frame(true)));
  EXPECT_FALSE(q.waiting_for_key_frame);
  EXPECT_EQ(q.frames.size(), 1u);

  // A key frame that overflows the queue replaces it; one larger than the byte limit is dropped
  // even into an empty queue.
  VideoSendQueue b;
  EXPECT_FALSE(queue_push(b, frame(false, 600'000)));
  // Together the two would be 1,200,000 bytes, over the limit of 1,048,576. The first is dropped
  // and counted; the key frame fits alone and takes its place.
  EXPECT_FALSE(queue_push(b, frame(true, 600'000)));
  EXPECT_EQ(b.dropped, 1u);
  EXPECT_EQ(b.frames.size(), 1u);
  EXPECT_EQ(b.bytes, 600'000u);
  EXPECT_FALSE(b.waiting_for_key_frame);
  VideoSendQueue big;
  EXPECT_TRUE(queue_push(big, frame(true, 1'048'577)));
  EXPECT_EQ(big.dropped, 1u);
  EXPECT_TRUE(big.waiting_for_key_frame);
  // Exactly the limit is allowed, and this key frame also ends the wait that the one above
  // started.
  EXPECT_FALSE(queue_push(big, frame(true, 1'048'576)));
}

// Each row gives an input and either the expected info or the expected error; the field that does
// not apply is left at its default and not compared.
TEST(AnnexB, ScanTable) {
  struct Case {
    const char* name;
    Bytes au;
    bool ok;
    AccessUnitInfo info;
    AnnexBError error;
  };
  // The low five bits of a header byte give the type: 0x67 is 7, 0x68 is 8, 0x65 is 5 and 0x41 is
  // 1. In the emulation prevention row 00 00 03 01 is no start code, as its third byte is 3. The
  // zero unit row has one zero between its start codes, which trimming removes; the empty unit row
  // has nothing there at all. In 0x85 the top bit is refused before the type 5 is looked at.
  const Case cases[] = {
      {"idr", {0, 0, 1, 0x65, 0x88}, true, {1, true, false}, {}},
      {"sps pps idr", {0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2, 0, 0, 0, 1, 0x65, 3}, true, {3, true, true}, {}},
      {"aud sei slice", {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x06, 5, 0, 0, 1, 0x41, 9}, true, {3, false, false}, {}},
      {"trailing zeros", {0, 0, 1, 0x41, 7, 0, 0, 0, 0, 0, 1, 0x41, 8}, true, {2, false, false}, {}},
      {"emulation prevention", {0, 0, 1, 0x41, 0, 0, 3, 1}, true, {1, false, false}, {}},
      {"starts 00 01", {0, 1, 0x65}, false, {}, AnnexBError::malformed},
      {"no start code", {0x65, 0, 0, 1, 0x65}, false, {}, AnnexBError::malformed},
      {"empty", {}, false, {}, AnnexBError::malformed},
      {"start code alone", {0, 0, 1}, false, {}, AnnexBError::malformed},
      {"zero unit", {0, 0, 1, 0, 0, 0, 1, 0x65}, false, {}, AnnexBError::malformed},
      {"empty unit between", {0, 0, 1, 0x65, 0, 0, 1, 0, 0, 1, 0x65}, false, {}, AnnexBError::malformed},
      {"type 2", {0, 0, 1, 0x42, 1}, false, {}, AnnexBError::unsupported_nal},
      {"type 20 after a slice", {0, 0, 1, 0x65, 1, 0, 0, 1, 0x14}, false, {}, AnnexBError::unsupported_nal},
      {"forbidden bit", {0, 0, 1, 0x85, 1}, false, {}, AnnexBError::forbidden_bit},
      {"parameter sets only", {0, 0, 1, 0x67, 1, 0, 0, 1, 0x68, 1}, false, {}, AnnexBError::no_slice},
  };
  for (const auto& c : cases) {
    auto r = scan_annexb(c.au);
    ASSERT_EQ(r.has_value(), c.ok) << c.name;
    if (r) {
      EXPECT_EQ(*r, c.info) << c.name;
    } else {
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
}

// Runs the rule through whole series of reports, since each result depends on the target, the time
// of the last change and the dropped count left by the step before.
TEST(BitrateRule, ScriptedReports) {
  // Each step: advance the clock, apply a report (or a key-frame request), expect the target.
  struct Step {
    int64_t after_ms;
    std::optional<ReceiverReport> report;
    uint32_t target;
  };
  struct Script {
    const char* name;
    uint32_t start;
    std::vector<Step> steps;
  };
  // Worked values: 2,744,000 less 30 % would be 1,920,800, so the floor of 2,000,000 applies, and
  // 15,000,000 plus 10 % would be 16,500,000, so the ceiling of 16,000,000 applies. In the row
  // with fewer drops the counts run 2, 2, 1, 2: the first and last are growth and lower the
  // target, while the two between change nothing because 5 s have not passed.
  const Script scripts[] = {
      {"150 never lowers", 8'000'000, {{10, ReceiverReport{1, 0, 150, 150}, 8'000'000}}},
      {"151 lowers even 10 ms after a change",
       8'000'000,
       {{10, ReceiverReport{1, 0, 0, 151}, 5'600'000}, {10, ReceiverReport{1, 0, 151, 0}, 3'920'000}}},
      {"a lag of 151 lowers on every report down to the floor",
       8'000'000,
       {{500, ReceiverReport{1, 0, 0, 400}, 5'600'000},
        {500, ReceiverReport{1, 0, 0, 400}, 3'920'000},
        {500, ReceiverReport{1, 0, 0, 400}, 2'744'000},
        {500, ReceiverReport{1, 0, 0, 400}, 2'000'000},
        {500, ReceiverReport{1, 0, 0, 400}, 2'000'000}}},
      {"raised only 5000 ms after the last change",
       8'000'000,
       {{4999, ReceiverReport{1, 0, 0, 0}, 8'000'000}, {1, ReceiverReport{1, 0, 0, 0}, 8'800'000},
        {4999, ReceiverReport{1, 0, 0, 0}, 8'800'000}, {1, ReceiverReport{1, 0, 0, 0}, 9'680'000}}},
      {"at the ceiling it stays", 16'000'000, {{6000, ReceiverReport{1, 0, 0, 0}, 16'000'000}}},
      {"near the ceiling it stops there", 15'000'000, {{6000, ReceiverReport{1, 0, 0, 0}, 16'000'000}}},
      {"the first report with drops lowers", 8'000'000, {{10, ReceiverReport{1, 2, 0, 0}, 5'600'000}}},
      {"unchanged drops do not lower, fewer are stored",
       8'000'000,
       {{10, ReceiverReport{1, 2, 0, 0}, 5'600'000}, {10, ReceiverReport{1, 2, 0, 0}, 5'600'000},
        {10, ReceiverReport{1, 1, 0, 0}, 5'600'000}, {10, ReceiverReport{1, 2, 0, 0}, 3'920'000}}},
      {"a key-frame request changes no rate", 8'000'000, {{6000, std::nullopt, 8'000'000}}},
  };
  for (const auto& s : scripts) {
    base::FakeClock clock;
    LiveVideoStats stats;
    // Starting from the clock's present time makes the 5 s before a raise count from the start of
    // the script.
    BitrateController c{input::monotonic_ms(clock), 2'000'000, 16'000'000, s.start};
    uint32_t last_dropped = 0;
    bool key_request = false;
    int n = 0;
    for (const auto& step : s.steps) {
      clock.advance(std::chrono::milliseconds(step.after_ms));
      Feedback f = step.report ? Feedback(*step.report) : Feedback(KeyFrameRequest{});
      apply_feedback(f, stats, key_request, c, last_dropped, clock);
      EXPECT_EQ(c.target, step.target) << s.name << " step " << n;
      EXPECT_EQ(stats.last_feedback_ms.load(), static_cast<uint64_t>(clock.now_ms())) << s.name;
      if (step.report) {
        EXPECT_EQ(stats.lag_ms.load(), step.report->lag_ms) << s.name;
      }
      // Nothing clears key_request between steps, so a script that sends a request and then a
      // report would fail here; the one request script has a single step.
      EXPECT_EQ(key_request, !step.report.has_value()) << s.name;
      ++n;
    }
  }
}

TEST(BitrateRule, AWallClockSetBackDoesNotHoldTheRateDown) {
  base::FakeClock clock;
  LiveVideoStats stats;
  BitrateController c{input::monotonic_ms(clock), 2'000'000, 16'000'000, 8'000'000};
  uint32_t dropped = 0;
  bool key = false;
  // Sets the wall clock back an hour. Measured on it, the time since the last change would count
  // as 0 and the target would stay at 8,000,000; the monotonic clock sees the full 5,000 ms.
  clock.set_wall_ms(clock.now_ms() - 3'600'000);
  clock.advance(std::chrono::milliseconds(5000));
  apply_feedback(ReceiverReport{1, 0, 0, 0}, stats, key, c, dropped, clock);
  EXPECT_EQ(c.target, 8'800'000u);
}

TEST(HostileBytes, RandomInputIsRefusedWithinBounds) {
  // Bytes drawn mostly from 00, 01 and NAL header values, so that start codes and units of every
  // kind turn up; under AddressSanitizer this also shows every read stays inside the input.
  std::mt19937 rng(20240601);
  const uint8_t alphabet[] = {0, 0, 0, 1, 0x65, 0x41, 0x67, 0x68, 0x06, 0x09, 0x85, 0x42, 0xFF};
  // A billion units pay for a million packets, far more than the 20,000 sent, so a refusal below
  // never comes from the bucket.
  FeedbackOpener opener(kKey, 1, input::TokenBucket::full(1'000'000, 1'000'000'000));
  for (int i = 0; i < 20'000; ++i) {
    Bytes b(rng() % 48);
    for (auto& x : b) x = alphabet[rng() % sizeof alphabet];
    if (auto info = scan_annexb(b)) {
      EXPECT_GE(info->nal_units, 1u);
      // Both accepted openings, 00 00 01 and 00 00 00 01, begin with a zero byte.
      EXPECT_EQ(b[0], 0);
    }
    Bytes packet(kFeedbackSize);
    for (auto& x : packet) x = static_cast<uint8_t>(rng());
    // A valid version and kind bring every packet past the format check, so that the random rest
    // is tried against the tag.
    packet[0] = 1;
    packet[1] = static_cast<uint8_t>(1 + rng() % 2);
    EXPECT_FALSE(open_feedback(opener, packet, static_cast<uint64_t>(i)));
    std::array<uint8_t, kFrameHeaderSize> head{};
    // About three quarters of the bytes are zero. With fully random bytes the length would nearly
    // always be over its limit, and the checks below would hardly run.
    for (auto& x : head) x = static_cast<uint8_t>(rng() % 4 == 0 ? rng() : 0);
    head[0] = 1;
    if (auto h = parse_frame_header(head)) {
      EXPECT_GE(h->length, kMinLength);
      EXPECT_LE(h->length, kMaxLength);
      EXPECT_LE(h->flags, 31);
    }
  }
}

}  // namespace
}  // namespace korvane::video
