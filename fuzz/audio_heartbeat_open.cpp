// Fuzz target: the sender's heartbeat reader. The input is cut into 32-byte heartbeats, each
// opened as it arrives (byte 0 of the input spaces their arrival times in milliseconds) until
// one is refused. An opened heartbeat must seal again, under its sequence, to the same bytes.
#include "audio_fuzz_keys.hpp"

#include <korvane/audio/heartbeat.hpp>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvane;
  if (size == 0) return 0;
  const uint64_t step = data[0];
  const auto key = audio_fuzz::key();
  audio::HeartbeatOpener opener(key, audio_fuzz::kHeartbeatSalt);
  uint64_t now_ms = 1'700'000'000'000;
  for (size_t at = 1; at + audio::kHeartbeatSize <= size; at += audio::kHeartbeatSize) {
    const std::span<const uint8_t, audio::kHeartbeatSize> frame(data + at, audio::kHeartbeatSize);
    auto report = audio::open_heartbeat(opener, now_ms += step, frame);
    if (!report) return 0;
    audio::HeartbeatSealer again(key, audio_fuzz::kHeartbeatSalt);
    again.next_sequence = *opener.last_accepted;
    auto sealed = audio::seal_heartbeat(again, report->frames_received, report->depth_ms);
    if (!sealed || !std::equal(sealed->begin(), sealed->end(), frame.begin())) std::abort();
  }
  return 0;
}
