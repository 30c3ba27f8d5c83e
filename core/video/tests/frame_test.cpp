#include <korvane/video/frame.hpp>
#include <korvane/video/live.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

namespace korvane::video {
namespace {

using base::Bytes;

const Bytes kKey(32, 0x17);
constexpr uint32_t kSalt = 0xA1B2C3D4;

VideoFrameHeader header_of(const Bytes& sealed) {
  std::array<uint8_t, kFrameHeaderSize> head{};
  std::memcpy(head.data(), sealed.data(), head.size());
  return parse_frame_header(head).value();
}
base::ByteView body_of(const Bytes& sealed) { return base::ByteView(sealed).subspan(kFrameHeaderSize); }

TEST(VideoFrame, LayoutAndRoundTrip) {
  FrameSealer sealer(kKey, kSalt);
  FrameOpener opener(kKey, kSalt);
  const Bytes au{0, 0, 1, 0x65, 0x88};
  auto sealed = seal_frame(sealer, 0x0102030405060708, FrameFlags{true, false, true, 3}, au);
  ASSERT_TRUE(sealed);
  ASSERT_EQ(sealed->size(), 22u + au.size() + 16u);
  // version, flags (key | rotation 3 << 2 | extra_bit4 << 4), sequence 0, timestamp, length.
  EXPECT_EQ(Bytes(sealed->begin(), sealed->begin() + 22),
            (Bytes{1, 0x1D, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 21}));
  auto opened = open_frame(opener, header_of(*sealed), body_of(*sealed));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->payload, au);
  EXPECT_EQ(opened->sequence, 0u);
  EXPECT_EQ(opened->timestamp_us, 0x0102030405060708u);
  EXPECT_EQ(opened->flags, (FrameFlags{true, false, true, 3}));

  for (uint8_t b = 0; b <= 31; ++b) EXPECT_EQ(FrameFlags::from_byte(b).byte(), b);
  EXPECT_EQ((FrameFlags{false, true, false, 7}).byte(), 0x0E);  // rotation is taken modulo 4
}

TEST(VideoFrame, PayloadSizeLimits) {
  FrameSealer sealer(kKey, kSalt);
  FrameOpener opener(kKey, kSalt);
  auto one = seal_frame(sealer, 0, {}, Bytes{9});
  ASSERT_TRUE(one);
  EXPECT_EQ(header_of(*one).length, 17u);
  auto largest = seal_frame(sealer, 0, {}, Bytes(kMaxPayload, 0x5A));
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->size(), 1'048'614u);
  EXPECT_EQ(header_of(*largest).length, 1'048'592u);
  EXPECT_EQ(open_frame(opener, header_of(*largest), body_of(*largest)).value().payload.size(), kMaxPayload);
  EXPECT_EQ(seal_frame(sealer, 0, {}, Bytes(kMaxPayload + 1)).error(), VideoFrameError::payload_too_large);
  EXPECT_EQ(seal_frame(sealer, 0, {}, Bytes{}).error(), VideoFrameError::invalid_length);
  EXPECT_EQ(sealer.next_sequence, 2u);  // refused payloads use no sequence
  sealer.next_sequence = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(seal_frame(sealer, 0, {}, Bytes{1}).error(), VideoFrameError::sequence_exhausted);
  EXPECT_EQ(sealer.next_sequence, std::numeric_limits<uint64_t>::max());
}

TEST(VideoFrame, HostileHeadersEndTheStreamBeforeAnyBody) {
  struct Case {
    uint8_t version, flags;
    uint32_t length;
    bool ok;
  };
  const Case cases[] = {
      {1, 0, 17, true},          {1, 0, 16, false},         {1, 0, 1'048'592, true}, {1, 0, 1'048'593, false},
      {1, 0, 0, false},          {1, 0, 0xFFFFFFFF, false}, {2, 0, 100, false},      {0, 0, 100, false},
      {1, 31, 100, true},        {1, 32, 100, false},       {1, 0x80, 100, false},
  };
  for (const auto& c : cases) {
    std::array<uint8_t, kFrameHeaderSize> head{};
    head[0] = c.version;
    head[1] = c.flags;
    for (int i = 0; i < 4; ++i) head[18 + i] = static_cast<uint8_t>(c.length >> (8 * (3 - i)));
    EXPECT_EQ(parse_frame_header(head).has_value(), c.ok) << int(c.version) << " " << int(c.flags) << " " << c.length;
  }
}

TEST(VideoFrame, ReplaysAndChangedHeadersAreRefused) {
  FrameSealer sealer(kKey, kSalt);
  FrameOpener opener(kKey, kSalt);
  std::vector<Bytes> frames;
  for (int i = 0; i < 6; ++i) frames.push_back(seal_frame(sealer, 1000 * i, {i == 0}, Bytes(64, uint8_t(i))).value());
  auto open = [&](const Bytes& f) { return open_frame(opener, header_of(f), body_of(f)); };

  // A changed timestamp or flags byte fails the tag; the failure leaves the mark, so the genuine
  // frame with that number still opens.
  Bytes retimed = frames[3];
  retimed[17] ^= 1;
  EXPECT_EQ(open(retimed).error(), VideoFrameError::not_authentic);
  Bytes reflagged = frames[3];
  reflagged[1] ^= 1;
  EXPECT_EQ(open(reflagged).error(), VideoFrameError::not_authentic);
  FrameSealer other_direction(kKey, kSalt + 1);
  Bytes other_salt = seal_frame(other_direction, 0, {}, Bytes(64)).value();
  other_salt[9] = 9;  // a fresh sequence, so only the tag can refuse it
  EXPECT_EQ(open(other_salt).error(), VideoFrameError::not_authentic);
  // An opener without history takes any sequence; gaps are allowed.
  EXPECT_TRUE(open(frames[3]));
  EXPECT_EQ(open(frames[3]).error(), VideoFrameError::replayed);  // a valid tag does not help
  EXPECT_EQ(open(frames[1]).error(), VideoFrameError::replayed);
  EXPECT_TRUE(open(frames[5]));
  // A body that does not match the length field.
  EXPECT_EQ(open_frame(opener, header_of(frames[4]), body_of(frames[4]).first(79)).error(),
            VideoFrameError::invalid_length);
}

TEST(VideoFrame, AResumedStreamContinuesItsCounters) {
  // The viewer's stream state outlives each stream of the session: frames and feedback sealed
  // after a resume continue the same sequences and are accepted, and a sender that had started
  // again at 0 would be refused as a replay (it would also reuse nonces under the same key).
  auto state = LiveStreamState::create(kKey, kSalt, kSalt + 1);
  FrameSealer sender(kKey, kSalt);
  FeedbackOpener feedback_opener(kKey, kSalt + 1);
  uint64_t now = 0;
  for (int stream = 0; stream < 2; ++stream) {
    for (int i = 0; i < 3; ++i) {
      auto f = seal_frame(sender, 0, {i == 0}, Bytes(32, 1)).value();
      ASSERT_TRUE(state->admit(now, header_of(f).length));
      ASSERT_TRUE(state->open(header_of(f), body_of(f))) << stream << " " << i;
      auto fb = state->seal_feedback(ReceiverReport{uint32_t(i), 0, 0, 0}).value();
      ASSERT_TRUE(open_feedback(feedback_opener, fb, now += 100)) << stream << " " << i;
    }
  }
  EXPECT_EQ(sender.next_sequence, 6u);
  FrameSealer restarted(kKey, kSalt);
  auto again = seal_frame(restarted, 0, {true}, Bytes(32, 1)).value();
  EXPECT_EQ(state->open(header_of(again), body_of(again)).error(), VideoFrameError::replayed);
}

TEST(VideoFrame, StreamAdmissionFramesThenBytes) {
  struct Case {
    const char* name;
    uint32_t length;
    int admitted;
  };
  // 450 frames at once; 15 MiB at once (14 of the largest frames), charged only after the frames
  // bucket admitted.
  const Case cases[] = {{"small", 17, 450}, {"large", 1'048'592, 14}};
  for (const auto& c : cases) {
    auto state = LiveStreamState::create(kKey, 1, 2);
    int admitted = 0;
    while (state->admit(7, c.length)) ++admitted;
    EXPECT_EQ(admitted, c.admitted) << c.name;
  }
  // 90 frames a second refill: 1000 units after 12 ms (90 a ms).
  auto state = LiveStreamState::create(kKey, 1, 2);
  while (state->admit(0, 17)) {
  }
  EXPECT_FALSE(state->admit(11, 17));
  EXPECT_TRUE(state->admit(12, 17));
}

}  // namespace
}  // namespace korvane::video
