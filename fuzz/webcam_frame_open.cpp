// Fuzz target: the webcam viewer's frame path after the session id. Byte 0 is the time between
// frames in ms (the admission buckets run on it), byte 1 the sink's answers (low nibble: the push
// answered "needs a key frame", high nibble: the push from which it fails for good; 15 never);
// the rest is the stream: header, admission, body, opening, the access-unit check and the wait
// for a key frame, until the stream ends. Checked on the way: no body outside 17 to 1,048,592
// bytes is asked for; every unit the sink gets seals again, under its header, to exactly the bytes
// it came from; each wait hands the sink a key frame with both parameter sets first and asks the
// sender at most once; the flags word carries only the header's bits; the counters add up.
#include "webcam_fuzz_keys.hpp"

#include <korvane/video/annexb.hpp>
#include <korvane/video/frame.hpp>
#include <korvane/webcam_service/live.hpp>

#include <cstdlib>
#include <cstring>

namespace {

using namespace korvane;

class CheckingSink final : public hosts::VideoSink {
 public:
  CheckingSink(uint8_t drop_at, uint8_t fail_from) : drop_at_(drop_at), fail_from_(fail_from) {}
  uint8_t push_frame(uint32_t flags, base::Bytes unit) override {
    if (flags & ~(1u | 2u | 16u | (3u << 24))) std::abort();
    if (waiting) {
      auto info = video::scan_annexb(unit);
      if (!info || !info->is_idr || !info->has_parameter_sets) std::abort();
    }
    last_flags = flags;
    last_unit = std::move(unit);
    pushed = true;
    const size_t n = pushes++;
    if (fail_from_ != 15 && n >= fail_from_) return 2;
    if (drop_at_ != 15 && n == drop_at_) {
      waiting = true;
      ++answered_drop;
      return 1;
    }
    waiting = false;
    ++taken;
    return 0;
  }
  void close() override {}

  bool waiting = true;
  bool pushed = false;
  uint32_t last_flags = 0;
  base::Bytes last_unit;
  size_t pushes = 0, taken = 0, answered_drop = 0;

 private:
  size_t drop_at_, fail_from_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const auto spacing = std::chrono::milliseconds(data[0]);
  auto sink = std::make_shared<CheckingSink>(data[1] & 15, data[1] >> 4);
  auto stats = std::make_shared<video::LiveVideoStats>();
  const auto key = webcam_fuzz::key();
  base::FakeClock clock;
  webcam_service::ViewerFrames frames(
      video::LiveStreamState::create(key, webcam_fuzz::kFrameSalt, webcam_fuzz::kFeedbackSalt), sink, stats, clock);
  base::ByteView stream(data + 2, size - 2);
  size_t requests_in_wait = 0, dropped_waiting = 0;
  while (stream.size() >= video::kFrameHeaderSize) {
    clock.advance(spacing);
    const auto head = stream.first<video::kFrameHeaderSize>();
    const auto length = frames.on_header(head);
    if (!length) return 0;
    const auto header = video::parse_frame_header(head);
    if (!header || *length != header->length || *length < video::kMinLength || *length > video::kMaxLength)
      std::abort();
    stream = stream.subspan(video::kFrameHeaderSize);
    if (stream.size() < *length) return 0;  // the stream ends inside the body
    const auto body = stream.first(*length);
    stream = stream.subspan(*length);
    const bool was_waiting = sink->waiting;
    sink->pushed = false;
    const uint64_t dropped_before = stats->dropped.load();
    const auto outcome = frames.on_body(body);
    if (outcome.key_frame_request && (!was_waiting || ++requests_in_wait > 1)) std::abort();
    if (sink->pushed) {
      // What reached the sink is what was sealed under this header.
      video::FrameSealer again(key, webcam_fuzz::kFrameSalt);
      again.next_sequence = header->sequence;
      const auto flags = video::FrameFlags::from_byte(header->flags);
      auto sealed = video::seal_frame(again, header->timestamp_us, flags, sink->last_unit);
      if (!sealed || sealed->size() != video::kFrameHeaderSize + body.size() ||
          std::memcmp(sealed->data(), head.data(), head.size()) != 0 ||
          std::memcmp(sealed->data() + video::kFrameHeaderSize, body.data(), body.size()) != 0)
        std::abort();
      if (sink->last_flags != webcam_service::sink_flags(flags)) std::abort();
      if (sink->waiting) requests_in_wait = 0;  // the sink asked for a new wait
    } else if (!outcome.end) {
      // Dropped while waiting for a key frame.
      if (!was_waiting || stats->dropped.load() != dropped_before + 1) std::abort();
      ++dropped_waiting;
    }
    if (stats->frames.load() != sink->taken || stats->dropped.load() != dropped_waiting + sink->answered_drop)
      std::abort();
    if (outcome.end) return 0;
  }
  return 0;
}
