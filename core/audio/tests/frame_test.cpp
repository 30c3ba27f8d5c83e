// Audio frames and heartbeats: sizes, sequence rules, tampering, the expected payload, the
// admission windows (including a wall clock stepped back) and the key generator.
#include <korvane/audio/frame.hpp>
#include <korvane/audio/heartbeat.hpp>
#include <korvane/audio/jitter.hpp>

#include <crypto/crypto.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <limits>
#include <vector>

namespace korvane::audio {
namespace {

base::Bytes test_key() {
  base::Bytes k(32);
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i);
  return k;
}
constexpr Salt kFrameSalt{0xA1, 0xB2, 0xC3, 0xD4};
constexpr Salt kHeartbeatSalt{0x0F, 0x1E, 0x2D, 0x3C};

base::Bytes pcm(size_t n) {
  base::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
  return b;
}

AudioFrameHeader header_of(const base::Bytes& frame) {
  return decode_header(std::span<const uint8_t, kAudioHeaderSize>(frame.data(), kAudioHeaderSize));
}
base::ByteView sealed_of(const base::Bytes& frame) { return base::ByteView(frame).subspan(kAudioHeaderSize); }

// Opens a frame as the receive loop does: the header as it stands, then the sealed part.
base::Result<OpenedAudioFrame, AudioFrameError> open(AudioFrameOpener& opener, const base::Bytes& frame) {
  return open_frame(opener, header_of(frame), sealed_of(frame));
}

// The exact bytes of the first 8-byte frame (sequence 0, position 1000 us) under the test key,
// as Node's crypto seals them (the interop test checks the same independently).
TEST(AudioFrame, KnownAnswer) {
  AudioFrameSealer sealer(test_key(), kFrameSalt);
  const base::Bytes payload{1, 0, 2, 0, 0xFF, 0x7F, 0x00, 0x80};
  auto frame = seal_frame(sealer, 1000, payload).value();
  ASSERT_EQ(frame.size(), 44u);
  const base::Bytes head{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x03, 0xE8, 0, 24};
  EXPECT_EQ(base::Bytes(frame.begin(), frame.begin() + 20), head);
  EXPECT_EQ(base::hex_encode(base::ByteView(frame).subspan(20)), "e496c50eb49b4e53becb1e127a90d50184ceb5b747376e2b");
}

TEST(AudioFrame, SealSizes) {
  struct Case {
    size_t payload;
    std::optional<size_t> frame;  // none: invalid_length
    uint16_t length;
  };
  const Case cases[] = {{4, 40, 20}, {960, 996, 976}, {1920, 1956, 1936}, {4080, 4116, 4096},
                        {0, {}, 0},  {2, {}, 0},      {6, {}, 0},         {4084, {}, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    AudioFrameSealer sealer(test_key(), kFrameSalt);
    auto frame = seal_frame(sealer, 0, pcm(c.payload));
    if (!c.frame) {
      EXPECT_EQ(frame.error(), AudioFrameError::invalid_length);
      EXPECT_EQ(sealer.next_sequence, 0u);  // a refused payload uses no number
      continue;
    }
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->size(), *c.frame);
    EXPECT_EQ(header_of(*frame), (AudioFrameHeader{1, 0, 0, 0, c.length}));
    AudioFrameOpener opener(test_key(), kFrameSalt);
    EXPECT_EQ(open(opener, *frame).value().payload, pcm(c.payload));
  }
}

TEST(AudioFrame, SequencesRiseAndTheLastNumberIsNeverSent) {
  AudioFrameSealer sealer(test_key(), kFrameSalt);
  auto a = seal_frame(sealer, 10, pcm(960)).value();
  auto b = seal_frame(sealer, 10'010, pcm(960)).value();
  EXPECT_EQ(header_of(a).sequence, 0u);
  EXPECT_EQ(header_of(b).sequence, 1u);
  EXPECT_LE(header_of(a).position_us, header_of(b).position_us);

  sealer.next_sequence = std::numeric_limits<uint64_t>::max() - 1;
  auto last = seal_frame(sealer, 0, pcm(4)).value();
  EXPECT_EQ(header_of(last).sequence, std::numeric_limits<uint64_t>::max() - 1);
  EXPECT_EQ(seal_frame(sealer, 0, pcm(4)).error(), AudioFrameError::sequence_exhausted);
  EXPECT_EQ(sealer.next_sequence, std::numeric_limits<uint64_t>::max());
}

TEST(AudioFrame, SequencesMustOnlyRise) {
  struct Step {
    uint64_t sequence;
    bool opens;
  };
  const std::vector<std::vector<Step>> runs = {
      {{0, true}, {0, false}},                                   // the same frame again
      {{3, true}, {7, true}, {5, false}, {7, false}, {8, true}},  // gaps are fine, going back is not
  };
  for (const auto& run : runs) {
    AudioFrameSealer sealer(test_key(), kFrameSalt);
    AudioFrameOpener opener(test_key(), kFrameSalt);
    for (const auto& step : run) {
      SCOPED_TRACE(step.sequence);
      sealer.next_sequence = step.sequence;
      auto frame = seal_frame(sealer, 0, pcm(960)).value();
      auto opened = open(opener, frame);
      if (step.opens) {
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened->sequence, step.sequence);
      } else {
        EXPECT_EQ(opened.error(), AudioFrameError::replayed);
      }
    }
  }
}

TEST(AudioFrame, TamperingIsRefusedAndChangesNothing) {
  struct Case {
    const char* name;
    size_t offset;  // byte to change in the whole frame
    uint8_t xor_mask;
    AudioFrameError error;
  };
  const Case cases[] = {
      {"version", 0, 0x02, AudioFrameError::authentication_failed},
      {"kind", 1, 0x01, AudioFrameError::authentication_failed},
      {"sequence raised", 9, 0x01, AudioFrameError::authentication_failed},
      {"position", 15, 0x40, AudioFrameError::authentication_failed},
      {"length field", 19, 0x04, AudioFrameError::invalid_length},
      {"ciphertext", 20, 0x01, AudioFrameError::authentication_failed},
      {"tag", 20 + 960 + 15, 0x80, AudioFrameError::authentication_failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AudioFrameSealer sealer(test_key(), kFrameSalt);
    AudioFrameOpener opener(test_key(), kFrameSalt);
    auto frame = seal_frame(sealer, 123'456, pcm(960)).value();
    auto bad = frame;
    bad[c.offset] ^= c.xor_mask;
    EXPECT_EQ(open(opener, bad).error(), c.error);
    EXPECT_FALSE(opener.last_accepted);
    EXPECT_TRUE(open(opener, frame));  // the genuine frame still opens
  }
  // A frame sealed under the other salt or key does not open either.
  AudioFrameSealer sealer(test_key(), kHeartbeatSalt);
  AudioFrameOpener opener(test_key(), kFrameSalt);
  EXPECT_EQ(open(opener, seal_frame(sealer, 0, pcm(960)).value()).error(), AudioFrameError::authentication_failed);
}

TEST(AudioFrame, TheMicrophoneReceiverWantsTenMillisecondsOfMono) {
  AudioFrameSealer sealer(test_key(), kFrameSalt);
  AudioFrameOpener opener(test_key(), kFrameSalt, kMicrophonePayload);
  EXPECT_EQ(open(opener, seal_frame(sealer, 0, pcm(1920)).value()).error(), AudioFrameError::invalid_length);
  EXPECT_EQ(open(opener, seal_frame(sealer, 0, pcm(4)).value()).error(), AudioFrameError::invalid_length);
  EXPECT_EQ(open(opener, seal_frame(sealer, 0, pcm(960)).value()).value().sequence, 2u);
}

// A peer holding the key can seal a plaintext the format forbids; it opens to invalid_length and
// the last accepted sequence stays where it was.
TEST(AudioFrame, AnAuthenticButForbiddenPlaintextIsRefused) {
  const auto key = test_key();
  for (size_t size : {size_t{1}, size_t{6}}) {
    SCOPED_TRACE(size);
    const AudioFrameHeader header{1, 0, 4, 0, static_cast<uint16_t>(size + 16)};
    const auto head = header_bytes(header);
    ASSERT_TRUE(parse_frame_header(head));
    auto sealed = crypto::aead_seal(key, audio_nonce(kFrameSalt, 4), head, pcm(size)).value();
    AudioFrameOpener opener(key, kFrameSalt);
    EXPECT_EQ(open_frame(opener, header, sealed).error(), AudioFrameError::invalid_length);
    EXPECT_FALSE(opener.last_accepted);
  }
}

TEST(AudioFrame, HeaderCheckBeforeTheBodyIsRead) {
  struct Case {
    uint8_t version, kind;
    uint16_t length;
    bool accepted;
  };
  const Case cases[] = {{1, 0, 17, true},     {1, 0, 976, true},  {1, 0, 4096, true}, {1, 0, 16, false},
                        {1, 0, 4097, false},  {1, 0, 0, false},   {1, 0, 65535, false}, {2, 0, 976, false},
                        {0, 0, 976, false},   {1, 1, 976, false}, {1, 2, 976, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.version) << "/" << int(c.kind) << "/" << c.length);
    const auto head = header_bytes({c.version, c.kind, 9, 99, c.length});
    auto parsed = parse_frame_header(head);
    EXPECT_EQ(parsed.has_value(), c.accepted);
    if (parsed) EXPECT_EQ(*parsed, (AudioFrameHeader{1, 0, 9, 99, c.length}));
  }
}

// now_ms offsets from a start at 1,700,000,000,000 ms; each run is one opener's history.
TEST(Admission, WindowsOfOneSecond) {
  constexpr uint64_t t0 = 1'700'000'000'000;
  struct Run {
    const char* name;
    uint32_t limit;
    std::vector<std::pair<int64_t, uint32_t>> bursts;  // (offset ms, frames at that moment)
    std::vector<bool> last_admitted;                   // whether each burst's last frame got in
  };
  const Run runs[] = {
      {"150 in a second", kFramesPerWindow, {{0, 150}}, {true}},
      {"the 151st ends it", kFramesPerWindow, {{0, 150}, {999, 1}}, {true, false}},
      {"a new second", kFramesPerWindow, {{0, 150}, {1000, 150}}, {true, true}},
      {"one full second later", kFramesPerWindow, {{0, 149}, {500, 1}, {1000, 150}, {1999, 1}}, {true, true, true, false}},
      // The clock stepped back an hour: the window starts again at the new reading.
      {"clock stepped back", kFramesPerWindow, {{0, 150}, {-3'600'000, 150}, {-3'599'001, 1}}, {true, true, false}},
      {"10 heartbeats", kHeartbeatsPerWindow, {{0, 10}, {10, 1}, {1010, 10}}, {true, false, true}},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.name);
    AdmissionWindow window;
    for (size_t i = 0; i < run.bursts.size(); ++i) {
      const auto [offset, n] = run.bursts[i];
      bool admitted = false;
      for (uint32_t k = 0; k < n; ++k) {
        admitted = window.admit(static_cast<uint64_t>(static_cast<int64_t>(t0) + offset), run.limit);
        if (k + 1 < n) ASSERT_TRUE(admitted) << "burst " << i << " frame " << k;
      }
      EXPECT_EQ(admitted, run.last_admitted[i]) << "burst " << i;
    }
  }
  // The opener's own window uses the frame limit.
  AudioFrameOpener opener(test_key(), kFrameSalt);
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(admit_frame(opener, t0));
  EXPECT_FALSE(admit_frame(opener, t0 + 1));
  EXPECT_TRUE(admit_frame(opener, t0 - 1));
}

TEST(Heartbeat, SealAndOpen) {
  HeartbeatSealer sealer(test_key(), kHeartbeatSalt);
  HeartbeatOpener opener(test_key(), kHeartbeatSalt);
  auto first = seal_heartbeat(sealer, 4'294'967'295u, 65'535).value();
  auto second = seal_heartbeat(sealer, 3, 40).value();
  EXPECT_EQ(base::Bytes(first.begin(), first.begin() + 10), (base::Bytes{1, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(second[9], 1);
  EXPECT_EQ(open_heartbeat(opener, 0, first).value(), (HeartbeatReport{4'294'967'295u, 65'535}));
  EXPECT_EQ(open_heartbeat(opener, 0, second).value(), (HeartbeatReport{3, 40}));
  EXPECT_EQ(open_heartbeat(opener, 0, second).error(), HeartbeatError::replayed);
  EXPECT_EQ(open_heartbeat(opener, 0, first).error(), HeartbeatError::replayed);

  sealer.next_sequence = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(seal_heartbeat(sealer, 0, 0).error(), HeartbeatError::sequence_exhausted);
}

TEST(Heartbeat, RefusedHeartbeats) {
  struct Case {
    const char* name;
    size_t offset;
    uint8_t xor_mask;
    HeartbeatError error;
  };
  const Case cases[] = {
      {"byte 1 is 0", 1, 0x01, HeartbeatError::malformed},
      {"version 0", 0, 0x01, HeartbeatError::malformed},
      {"sequence raised", 9, 0x01, HeartbeatError::authentication_failed},
      {"report", 12, 0x20, HeartbeatError::authentication_failed},
      {"tag", 31, 0x01, HeartbeatError::authentication_failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeartbeatSealer sealer(test_key(), kHeartbeatSalt);
    HeartbeatOpener opener(test_key(), kHeartbeatSalt);
    auto frame = seal_heartbeat(sealer, 10, 20).value();
    auto bad = frame;
    bad[c.offset] ^= c.xor_mask;
    EXPECT_EQ(open_heartbeat(opener, 0, bad).error(), c.error);
    EXPECT_FALSE(opener.last_accepted);
    EXPECT_TRUE(open_heartbeat(opener, 0, frame));
  }
  // Sealed with the frame salt instead of the heartbeat salt.
  HeartbeatSealer wrong(test_key(), kFrameSalt);
  HeartbeatOpener opener(test_key(), kHeartbeatSalt);
  EXPECT_EQ(open_heartbeat(opener, 0, seal_heartbeat(wrong, 1, 1).value()).error(), HeartbeatError::authentication_failed);
}

TEST(Heartbeat, TheEleventhInOneSecondIsRateLimitedWhateverItHolds) {
  constexpr uint64_t t0 = 1'700'000'000'000;
  HeartbeatSealer sealer(test_key(), kHeartbeatSalt);
  HeartbeatOpener opener(test_key(), kHeartbeatSalt);
  HeartbeatFrame junk{};  // counted too, though malformed
  EXPECT_EQ(open_heartbeat(opener, t0, junk).error(), HeartbeatError::malformed);
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(open_heartbeat(opener, t0 + 100, seal_heartbeat(sealer, 1, 1).value()));
  EXPECT_EQ(open_heartbeat(opener, t0 + 999, seal_heartbeat(sealer, 1, 1).value()).error(), HeartbeatError::rate_limited);
  EXPECT_TRUE(open_heartbeat(opener, t0 + 1000, seal_heartbeat(sealer, 1, 1).value()));
  // An hour back on the wall clock: a fresh window, not a stream that dies.
  EXPECT_TRUE(open_heartbeat(opener, t0 - 3'600'000, seal_heartbeat(sealer, 1, 1).value()));
}

class FixedSource : public base::RandomSource {
 public:
  explicit FixedSource(std::deque<base::Bytes> chunks, bool fail_last = false)
      : chunks_(std::move(chunks)), fail_last_(fail_last) {}
  base::Result<void, base::RandomError> fill(std::span<uint8_t> out) override {
    if (chunks_.empty() || (fail_last_ && chunks_.size() == 1)) return base::unexpected(base::RandomError::unavailable);
    EXPECT_EQ(chunks_.front().size(), out.size());
    std::memcpy(out.data(), chunks_.front().data(), out.size());
    chunks_.pop_front();
    return {};
  }

 private:
  std::deque<base::Bytes> chunks_;
  bool fail_last_;
};

TEST(LiveAudioKey, KeyThenSaltsAndTheHeartbeatSaltDiffers) {
  const base::Bytes key(32, 0x42), salt{1, 2, 3, 4}, other{4, 3, 2, 1};
  FixedSource source({key, salt, salt, salt, other});
  auto generated = LiveAudioKey::generate(source).value();
  EXPECT_EQ(base::Bytes(generated.key.view().begin(), generated.key.view().end()), key);
  EXPECT_EQ(generated.frame_salt, (Salt{1, 2, 3, 4}));
  EXPECT_EQ(generated.heartbeat_salt, (Salt{4, 3, 2, 1}));

  for (size_t fail_at : {1, 2, 3}) {  // the key, the frame salt or the heartbeat salt
    std::deque<base::Bytes> chunks{key, salt, other};
    chunks.resize(fail_at);
    FixedSource failing(chunks, true);
    EXPECT_FALSE(LiveAudioKey::generate(failing)) << fail_at;
  }
  auto real = LiveAudioKey::generate().value();
  EXPECT_EQ(real.key.size(), 32u);
  EXPECT_NE(real.frame_salt, real.heartbeat_salt);
}

// Opened microphone frames go into the jitter buffer as little-endian samples under their
// sequence; a gap in the sequence becomes silence there.
TEST(AudioFrame, OpenedFramesFeedTheJitterBuffer) {
  AudioFrameSealer sealer(test_key(), kFrameSalt);
  AudioFrameOpener opener(test_key(), kFrameSalt, kMicrophonePayload);
  JitterBuffer buffer(kMicrophoneJitter, false);
  base::Bytes payload(960);
  for (size_t i = 0; i < 480; ++i) {
    const auto v = static_cast<uint16_t>(static_cast<int16_t>(i) - 240);
    payload[2 * i] = static_cast<uint8_t>(v);
    payload[2 * i + 1] = static_cast<uint8_t>(v >> 8);
  }
  for (int i = 0; i < 3; ++i) push_opened(buffer, open(opener, seal_frame(sealer, 0, payload).value()).value());
  sealer.next_sequence = 5;  // frames 3 and 4 lost
  push_opened(buffer, open(opener, seal_frame(sealer, 0, payload).value()).value());
  EXPECT_EQ(buffer.length(), 4 * 480u + 2 * 480u);
  EXPECT_EQ(buffer.counters().lost, 2u);
  std::vector<int16_t> out(480);
  // Primed: the first block fades in over 96 samples, and with 2880 buffered against a target of
  // 1920 the drift step first folds the two oldest samples into one, so the block is shifted by one.
  buffer.read(out);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[200], -39);
  EXPECT_EQ(out[479], -240);  // the first sample of the second frame
  EXPECT_EQ(buffer.counters().drift_dropped, 1u);
}

}  // namespace
}  // namespace korvane::audio
