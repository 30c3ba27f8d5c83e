// Our audio frames and heartbeats against an independent sealer and opener on Node's crypto
// (tests/peers/audio/audio_seal.mjs): for the same key, salt, sequence, position and payload both
// sides produce the same bytes, each opens the other's, and a tampered frame opens on neither.
#include <korvane/audio/frame.hpp>
#include <korvane/audio/heartbeat.hpp>

#include <gtest/gtest.h>

#include "node_lines.hpp"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace korvane::audio {
namespace {

// Sends the requests to the node script, one a line, and answers its lines.
std::vector<std::string> run_node(const std::vector<std::string>& requests) {
  return testing::run_node_lines(AUDIO_SEAL_SCRIPT, requests);
}

std::string hex(base::ByteView b) { return base::hex_encode(b); }

struct Keys {
  base::Bytes key = base::Bytes(32);
  Salt frame_salt{}, heartbeat_salt{};
};

Keys keys(uint32_t seed) {
  std::mt19937 rng(seed);
  Keys k;
  for (auto& b : k.key) b = static_cast<uint8_t>(rng());
  for (auto& b : k.frame_salt) b = static_cast<uint8_t>(rng());
  for (auto& b : k.heartbeat_salt) b = static_cast<uint8_t>(rng());
  return k;
}

TEST(AudioNodeInterop, FramesMatchBothWays) {
  struct Case {
    uint64_t sequence, position;
    size_t payload;
  };
  const Case cases[] = {{0, 0, 4},         {1, 10'000, 960},       {77, 123'456'789, 1920},
                        {1ull << 40, 1, 4080}, {UINT64_MAX - 1, UINT64_MAX, 960}};
  const Keys k = keys(29);
  std::mt19937 rng(101);
  std::vector<base::Bytes> ours, payloads;
  std::vector<std::string> requests;
  for (const auto& c : cases) {
    base::Bytes payload(c.payload);
    for (auto& b : payload) b = static_cast<uint8_t>(rng());
    AudioFrameSealer sealer(k.key, k.frame_salt);
    sealer.next_sequence = c.sequence;
    ours.push_back(seal_frame(sealer, c.position, payload).value());
    requests.push_back("seal-frame " + hex(k.key) + " " + hex(k.frame_salt) + " " + std::to_string(c.sequence) + " " +
                       std::to_string(c.position) + " " + hex(payload));
    payloads.push_back(payload);
  }
  const auto sealed_by_node = run_node(requests);
  ASSERT_EQ(sealed_by_node.size(), std::size(cases));

  requests.clear();
  for (size_t i = 0; i < ours.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sealed_by_node[i], hex(ours[i]));
    // Node's frame opens here, through the receive loop's header check.
    auto node_frame = base::hex_decode(sealed_by_node[i]).value();
    auto header = parse_frame_header(std::span<const uint8_t, kAudioHeaderSize>(node_frame.data(), kAudioHeaderSize));
    ASSERT_TRUE(header);
    AudioFrameOpener opener(k.key, k.frame_salt);
    auto opened = open_frame(opener, *header, base::ByteView(node_frame).subspan(kAudioHeaderSize)).value();
    EXPECT_EQ(opened.payload, payloads[i]);
    EXPECT_EQ(opened.sequence, cases[i].sequence);
    EXPECT_EQ(opened.position_us, cases[i].position);
    // Ours opens there; with one position bit changed it opens on neither side.
    auto tampered = ours[i];
    tampered[17] ^= 1;
    requests.push_back("open-frame " + hex(k.key) + " " + hex(k.frame_salt) + " " + hex(ours[i]));
    requests.push_back("open-frame " + hex(k.key) + " " + hex(k.frame_salt) + " " + hex(tampered));
    AudioFrameOpener fresh(k.key, k.frame_salt);
    EXPECT_EQ(open_frame(fresh, decode_header(std::span<const uint8_t, kAudioHeaderSize>(tampered.data(), kAudioHeaderSize)),
                         base::ByteView(tampered).subspan(kAudioHeaderSize))
                  .error(),
              AudioFrameError::authentication_failed);
  }
  const auto opened_by_node = run_node(requests);
  ASSERT_EQ(opened_by_node.size(), 2 * ours.size());
  for (size_t i = 0; i < ours.size(); ++i) {
    EXPECT_EQ(opened_by_node[2 * i], "ok " + std::to_string(cases[i].sequence) + " " + std::to_string(cases[i].position) +
                                         " " + hex(payloads[i]));
    EXPECT_EQ(opened_by_node[2 * i + 1], "refused");
  }
}

TEST(AudioNodeInterop, HeartbeatsMatchBothWays) {
  struct Case {
    uint64_t sequence;
    uint32_t frames;
    uint16_t depth;
  };
  const Case cases[] = {{0, 0, 0}, {1, 50, 40}, {9'999, 4'294'967'295u, 65'535}, {UINT64_MAX - 1, 123'456, 200}};
  const Keys k = keys(30);
  std::vector<HeartbeatFrame> ours;
  std::vector<std::string> requests;
  for (const auto& c : cases) {
    HeartbeatSealer sealer(k.key, k.heartbeat_salt);
    sealer.next_sequence = c.sequence;
    ours.push_back(seal_heartbeat(sealer, c.frames, c.depth).value());
    requests.push_back("seal-heartbeat " + hex(k.key) + " " + hex(k.heartbeat_salt) + " " + std::to_string(c.sequence) +
                       " " + std::to_string(c.frames) + " " + std::to_string(c.depth));
  }
  const auto sealed_by_node = run_node(requests);
  ASSERT_EQ(sealed_by_node.size(), std::size(cases));
  requests.clear();
  for (size_t i = 0; i < ours.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sealed_by_node[i], hex(ours[i]));
    auto node_frame = base::hex_decode(sealed_by_node[i]).value();
    ASSERT_EQ(node_frame.size(), kHeartbeatSize);
    HeartbeatOpener opener(k.key, k.heartbeat_salt);
    EXPECT_EQ(open_heartbeat(opener, 0, std::span<const uint8_t, kHeartbeatSize>(node_frame.data(), kHeartbeatSize)).value(),
              (HeartbeatReport{cases[i].frames, cases[i].depth}));
    requests.push_back("open-heartbeat " + hex(k.key) + " " + hex(k.heartbeat_salt) + " " + hex(ours[i]));
    // Under the frame salt it is not the same heartbeat.
    requests.push_back("open-heartbeat " + hex(k.key) + " " + hex(k.frame_salt) + " " + hex(ours[i]));
  }
  const auto opened_by_node = run_node(requests);
  ASSERT_EQ(opened_by_node.size(), 2 * ours.size());
  for (size_t i = 0; i < ours.size(); ++i) {
    EXPECT_EQ(opened_by_node[2 * i], "ok " + std::to_string(cases[i].frames) + " " + std::to_string(cases[i].depth));
    EXPECT_EQ(opened_by_node[2 * i + 1], "refused");
  }
}

}  // namespace
}  // namespace korvane::audio
