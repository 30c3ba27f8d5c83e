// The jitter buffer: priming and fades, sequence gaps, trimming, underruns and drift steps.
#include <korvane/audio/jitter.hpp>

#include <gtest/gtest.h>

#include <vector>

using korvane::audio::JitterBuffer;
using korvane::audio::kMicrophoneJitter;
using korvane::audio::kSpeakerJitter;

namespace {

std::vector<int16_t> constant(size_t n, int16_t v) { return std::vector<int16_t>(n, v); }

std::vector<int16_t> read(JitterBuffer& b, size_t n) {
  std::vector<int16_t> out(n, 123);
  b.read(out);
  return out;
}

}  // namespace

TEST(Jitter, SilenceUntilPrimedThenAFadeIn) {
  JitterBuffer b(kMicrophoneJitter, false);
  EXPECT_EQ(b.target(), 1920u);
  b.push(1, constant(1919, 1000));
  EXPECT_EQ(read(b, 480), constant(480, 0));
  EXPECT_EQ(b.length(), 1919u);  // nothing taken while unprimed
  b.push(2, constant(1, 1000));
  auto out = read(b, 480);
  EXPECT_TRUE(b.primed());
  EXPECT_EQ(out[0], 0);                 // gain 0/96
  EXPECT_EQ(out[1], 1000 * 1 / 96);
  EXPECT_EQ(out[95], 1000 * 95 / 96);
  EXPECT_EQ(out[96], 1000);
  EXPECT_EQ(b.length(), 1440u);
}

TEST(Jitter, SequencesGapsAndTrimming) {
  JitterBuffer b(kMicrophoneJitter, false);
  b.push(1, constant(480, 1));
  b.push(2, constant(480, 2));
  b.push(2, constant(480, 3));
  b.push(1, constant(480, 4));
  EXPECT_EQ(b.length(), 960u);
  b.push(10, constant(480, 5));  // 7 frames missing: 5 blocks of silence at most
  EXPECT_EQ(b.counters().lost, 7u);
  EXPECT_EQ(b.length(), 960u + 2400u + 480u);

  JitterBuffer full(kMicrophoneJitter, false);
  full.push(1, constant(9600, 1));
  EXPECT_EQ(full.length(), 9600u);
  full.push(2, constant(10, 1));
  EXPECT_EQ(full.length(), 1920u);  // back to the target
  EXPECT_EQ(full.counters().overflow_dropped, 9610u - 1920u);

  JitterBuffer stereo(kSpeakerJitter, true);
  const int16_t seven[] = {1, 2, 3, 4, 5, 6, 7};
  stereo.push(1, seven);
  EXPECT_EQ(stereo.length(), 3u);
}

TEST(Jitter, AnUnderrunFadesOutAndDeepensTheTarget) {
  JitterBuffer b(kMicrophoneJitter, false);
  b.push(1, constant(1920, 1000));
  read(b, 480);   // primes; 1440 left
  read(b, 1140);  // 300 left, the drift count at 180
  ASSERT_EQ(b.length(), 300u);
  auto out = read(b, 480);
  // One sample frame inserted by the drift step, then the 301 fading out, then zeros.
  EXPECT_EQ(b.counters().drift_inserted, 1u);
  EXPECT_EQ(out[204], 1000);
  EXPECT_EQ(out[205], 1000);  // 96 before the end: still full
  EXPECT_EQ(out[206], 1000 * 95 / 96);
  EXPECT_EQ(out[300], 1000 * 1 / 96);
  EXPECT_EQ(std::vector<int16_t>(out.begin() + 301, out.end()), constant(179, 0));
  EXPECT_EQ(b.counters().underruns, 1u);
  EXPECT_FALSE(b.primed());
  EXPECT_EQ(b.target(), 2400u);
  for (int i = 0; i < 30; ++i) {
    read(b, 480);
    b.push(2 + i, {});
  }
  EXPECT_LE(b.target(), 9600u);
}

TEST(Jitter, DriftDropsOrDoublesOneFramePerBlock) {
  JitterBuffer deep(kMicrophoneJitter, false);
  deep.push(1, constant(4000, 7));
  for (int i = 1; i <= 3; ++i) {
    read(deep, 480);
    EXPECT_EQ(deep.counters().drift_dropped, static_cast<uint64_t>(i));
  }
  EXPECT_EQ(deep.length(), 4000u - 3 * 481);

  JitterBuffer shallow(kMicrophoneJitter, false);
  shallow.push(1, constant(1920, 7));
  read(shallow, 480);
  read(shallow, 440);
  ASSERT_EQ(shallow.length(), 1000u);
  read(shallow, 480);
  EXPECT_EQ(shallow.counters().drift_inserted, 1u);
  EXPECT_EQ(shallow.length(), 521u);
}
