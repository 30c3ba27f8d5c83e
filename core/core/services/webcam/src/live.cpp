#include <korvane/webcam_service/live.hpp>

#include <korvane/input/bucket.hpp>
#include <korvane/live_stream/video_feedback.hpp>
#include <korvane/video/annexb.hpp>
#include <korvane/video/pacing.hpp>
#include <korvane/video/queue.hpp>

#include <async/select.hpp>
#include <async/task.hpp>
#include <async/time.hpp>

#include <asio/this_coro.hpp>

#include <algorithm>

namespace korvane::webcam_service {

namespace {

using namespace std::chrono_literals;
using live_stream::StreamIo;

// How often the sender looks at the stop flag and the pending key-frame request while nothing
// arrives.
constexpr auto kIdleTurn = 100ms;

uint64_t wall_ms(const base::Clock& clock) {
  const int64_t ms = clock.now_ms();
  return ms < 0 ? 0 : uint64_t(ms);
}

// The frame loop of one viewer stream; the stop reason to report, none for an interruption.
asio::awaitable<std::optional<WebcamStopReason>> read_frames(StreamIo& io, ReaderArgs& a,
                                                             async::mpsc::Sender<int>& requests) {
  ViewerFrames frames(a.state, a.sink, a.stats, *a.clock);
  std::array<uint8_t, video::kFrameHeaderSize> head{};
  for (;;) {
    if (!co_await io.read_exact(std::span<uint8_t>(head))) co_return std::nullopt;
    const auto length = frames.on_header(head);
    if (!length) co_return std::nullopt;
    base::Bytes body(*length);
    if (!co_await io.read_exact(std::span<uint8_t>(body))) co_return std::nullopt;
    const auto outcome = frames.on_body(body);
    if (outcome.key_frame_request) (void)requests.try_send(0);
    if (outcome.end) co_return outcome.reason;
  }
}

}  // namespace

uint32_t sink_flags(const video::FrameFlags& flags) {
  return (flags.key_frame ? 1u : 0u) | (flags.extra_bit1 ? 2u : 0u) | (flags.extra_bit4 ? 16u : 0u) |
         (uint32_t(flags.rotation & 3) << 24);
}

ViewerFrames::ViewerFrames(std::shared_ptr<video::LiveStreamState> state, std::shared_ptr<hosts::VideoSink> sink,
                           std::shared_ptr<video::LiveVideoStats> stats, const base::Clock& clock)
    : state_(std::move(state)), sink_(std::move(sink)), stats_(std::move(stats)), clock_(clock),
      started_(clock.monotonic()) {}

std::optional<uint32_t> ViewerFrames::on_header(std::span<const uint8_t, video::kFrameHeaderSize> head) {
  header_ = video::parse_frame_header(head);
  if (!header_) return std::nullopt;
  // Admission from the header alone, before any buffer is allocated for the body.
  if (!state_->admit(input::monotonic_ms(clock_), header_->length)) {
    header_.reset();
    return std::nullopt;
  }
  return header_->length;
}

ViewerFrames::Outcome ViewerFrames::on_body(base::ByteView body) {
  Outcome out;
  if (!header_) {
    out.end = true;
    return out;
  }
  auto opened = state_->open(*header_, body);
  header_.reset();
  if (!opened) {
    out.end = true;
    return out;
  }
  auto unit = video::scan_annexb(opened->payload);
  if (!unit) {
    out.end = true;
    out.reason = WebcamStopReason::decoder_failed;
    return out;
  }
  const auto verdict = wait_.on_frame(unit->is_idr, unit->has_parameter_sets);
  if (!verdict.pass) {
    stats_->dropped.fetch_add(1);
    out.key_frame_request = verdict.request;
    return out;
  }
  const size_t size = opened->payload.size();
  const uint8_t status = sink_->push_frame(sink_flags(opened->flags), std::move(opened->payload));
  if (status == 1) {
    stats_->dropped.fetch_add(1);
    wait_.restart();
    return out;
  }
  if (status != 0) {
    out.end = true;
    out.reason = WebcamStopReason::decoder_failed;
    return out;
  }
  const auto arrival = std::chrono::duration_cast<std::chrono::microseconds>(clock_.monotonic() - started_).count();
  stats_->lag_ms.store(lag_.on_frame(arrival, opened->timestamp_us));
  stats_->frames.fetch_add(1);
  stats_->bytes.fetch_add(size);
  stats_->last_frame_ms.store(wall_ms(clock_));
  stats_->front_camera.store(opened->flags.extra_bit4 ? 1 : 0);
  return out;
}

asio::awaitable<void> accept_streams(live_stream::Acceptor next, async::mpsc::Sender<WebcamLiveEvent> live) {
  return live_stream::pump_incoming_streams<live_event::IncomingStream>(std::move(next), std::move(live));
}

asio::awaitable<void> read_video(ReaderArgs a) {
  auto io = std::make_shared<StreamIo>(a.stream);
  SessionId got{};
  const bool read = co_await io->read_exact(std::span<uint8_t>(got));
  if (!read || got != a.session) {
    io->reset();
    co_return;
  }
  auto [request_tx, request_rx] = async::mpsc::channel<int>(kFeedbackQueue);
  auto executor = co_await asio::this_coro::executor;
  auto feedback = async::spawn(executor, live_stream::write_video_feedback(io, a.state, a.stats, std::move(request_rx)));
  std::optional<WebcamStopReason> reason;
  {
    struct Stop {
      async::mpsc::Sender<int>& requests;
      async::JoinHandle<void>& task;
      StreamIo& io;
      ~Stop() {
        requests.close();
        task.abort();
        io.reset();
      }
    } stop{request_tx, feedback, *io};
    reason = co_await read_frames(*io, a, request_tx);
  }
  WebcamLiveEvent ended = live_event::Ended{a.session, reason};
  (void)co_await a.live.send(std::move(ended));
}

asio::awaitable<WriterEnd> write_video(WriterArgs a) {
  const auto& clock = *a.clock;
  auto executor = co_await asio::this_coro::executor;
  video::FrameSealer sealer(a.key.view(), a.frame_salt);
  auto opener = std::make_shared<live_stream::SharedFeedbackOpener>(a.key.view(), a.feedback_salt);
  a.key.clear();
  video::VideoSendQueue queue;
  queue.max_frames = kQueueFrames;
  queue.max_bytes = kQueueBytes;
  video::BitrateController controller{input::monotonic_ms(clock), kFloorBitrate, kCeilingBitrate, kStartBitrate};
  video::KeyFramePacer pacer;
  uint32_t last_dropped = 0;
  uint64_t queue_dropped = 0;

  p2p::StreamPtr pending = std::move(a.stream);
  std::shared_ptr<StreamIo> io;
  std::optional<async::JoinHandle<void>> reader;
  std::optional<async::mpsc::Receiver<video::Feedback>> feedback;

  // Lets go of the current stream and its feedback reader.
  auto drop_stream = [&] {
    if (reader) reader->abort();
    reader.reset();
    feedback.reset();
    if (io) {
      io->close_write();
      io->reset();
    }
    io.reset();
  };
  auto finish = [&](WriterEnd end) -> asio::awaitable<WriterEnd> {
    drop_stream();
    WebcamLiveEvent ended = live_event::Ended{a.session, std::nullopt};
    (void)co_await a.live.send(std::move(ended));
    co_return end;
  };
  // Reopens the stream within the resume window; false when resuming is off, the window passed
  // or the new stream's path may not carry the session.
  auto resume = [&]() -> asio::awaitable<bool> {
    drop_stream();
    if (!a.resume || !a.resume->enabled || !a.resume->enabled()) co_return false;
    const auto deadline = clock.monotonic() + kResumeWindow;
    while (clock.monotonic() < deadline) {
      a.stats->last_feedback_ms.store(wall_ms(clock));
      if (a.resume->ensure_connected) co_await a.resume->ensure_connected();
      const auto left = std::min<std::chrono::steady_clock::duration>(deadline - clock.monotonic(), kResumeAttempt);
      std::optional<p2p::StreamPtr> stream;
      if (left > std::chrono::steady_clock::duration::zero()) {
        auto reopened = co_await async::with_timeout(a.resume->reopen(),
                                                     std::chrono::duration_cast<async::Clock::duration>(left));
        if (reopened && *reopened && **reopened) stream = **reopened;
      }
      if (!stream) {
        if (clock.monotonic() + kResumeRetry >= deadline) break;
        co_await async::sleep_for(kResumeRetry);
        continue;
      }
      const bool allowed = a.resume->path_allows ? co_await a.resume->path_allows() : true;
      if (!allowed) {
        (*stream)->reset();
        co_return false;
      }
      pending = std::move(*stream);
      co_return true;
    }
    co_return false;
  };

  for (;;) {
    // A new stream: its feedback reader, then the session id.
    if (!pending) co_return co_await finish(WriterEnd::gave_up);
    io = std::make_shared<StreamIo>(std::move(pending));
    pending.reset();
    {
      auto [tx, rx] = async::mpsc::channel<video::Feedback>(kFeedbackQueue);
      feedback.emplace(std::move(rx));
      reader = async::spawn(executor, live_stream::read_video_feedback(io, opener, a.stats, std::move(tx), a.clock));
    }
    bool lost = !co_await io->write(a.session);
    while (!lost) {
      if (pacer.check(input::monotonic_ms(clock))) a.control->key_frame_requested.store(true);
      a.control->target_bitrate.store(controller.target);
      if (a.control->stop.load()) co_return co_await finish(WriterEnd::stopped);

      const async::Deadline due = async::after(kIdleTurn);
      auto r = co_await async::select_fair(a.frames, *feedback, due);
      if (r.index() == 2) continue;
      if (r.index() == 1) {
        auto& item = std::get<1>(r);
        if (!item) {
          lost = true;  // the feedback reader ended
          break;
        }
        bool request = false;
        video::apply_feedback(*item, *a.stats, request, controller, last_dropped, clock);
        if (request) pacer.request();
        continue;
      }
      auto& first = std::get<0>(r);
      if (!first) co_return co_await finish(WriterEnd::frames_closed);
      auto push = [&](hosts::EncodedFrame f) {
        video::FrameFlags flags;
        flags.key_frame = f.key_frame;
        flags.extra_bit1 = f.flag_bit1;
        flags.rotation = uint8_t(f.rotation & 3);
        flags.extra_bit4 = f.front_camera;
        (void)video::queue_push(queue, video::QueuedFrame{std::move(f.access_unit), f.timestamp_us, flags});
      };
      push(std::move(*first));
      // Everything the encoder already holds goes through the queue's policy before writing.
      for (;;) {
        auto more = a.frames.try_recv();
        if (!more) break;
        push(std::move(*more));
      }
      if (queue.dropped != queue_dropped) {
        queue_dropped = queue.dropped;
        a.stats->dropped.store(queue.dropped);
        video::lower_target(controller, input::monotonic_ms(clock));
      }
      if (queue.key_frame_requested) {
        queue.key_frame_requested = false;
        pacer.request();
      }
      while (!queue.frames.empty()) {
        video::QueuedFrame f = std::move(queue.frames.front());
        queue.frames.pop_front();
        queue.bytes -= f.access_unit.size();
        auto sealed = video::seal_frame(sealer, f.timestamp_us, f.flags, f.access_unit);
        if (!sealed) co_return co_await finish(WriterEnd::sealing_failed);
        if (!co_await io->write(*sealed)) {
          lost = true;
          break;
        }
        a.stats->frames.fetch_add(1);
        a.stats->bytes.fetch_add(f.access_unit.size());
        a.stats->last_frame_ms.store(wall_ms(clock));
        a.stats->front_camera.store(f.flags.extra_bit4 ? 1 : 0);
      }
    }
    if (!co_await resume()) co_return co_await finish(WriterEnd::gave_up);
  }
}

}  // namespace korvane::webcam_service
