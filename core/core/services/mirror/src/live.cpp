/*
 * Carries a mirror session's video over one stream, with feedback running the other way on the
 * same stream. The sending coroutine drains captured frames into a queue, seals and writes them,
 * and turns feedback and queue losses into a new target bitrate and paced key frame requests,
 * which it passes on through the shared control flags. The receiving coroutine admits, opens and
 * scans each frame before handing it to the window. Both directions start with the session id,
 * which must be written before the first frame. When a write fails, the sender may reopen the
 * stream and carry on with its sealer, statistics and bitrate state.
 */
#include <korvane/mirror_service/live.hpp>

#include <korvane/live_stream/video_feedback.hpp>

#include <korvane/input/bucket.hpp>
#include <korvane/video/annexb.hpp>
#include <korvane/video/pacing.hpp>
#include <korvane/video/queue.hpp>

#include <async/select.hpp>
#include <async/task.hpp>
#include <async/time.hpp>

#include <asio/this_coro.hpp>

#include <mutex>

namespace korvane::mirror_service {

namespace {

using namespace std::chrono_literals;

// A negative clock reading becomes 0, since casting -1 straight to unsigned would give a time in
// the far future.
uint64_t wall_ms(const base::Clock& clock) {
  const int64_t ms = clock.now_ms();
  return ms < 0 ? 0 : uint64_t(ms);
}

}  // namespace

// The first field of the result is true only when the session id could not be read or did not
// match. Later failures of the stream, header, admission or opening give a default end, while a
// bad unit or a closed window adds a reason.
asio::awaitable<ReaderEnd> read_video(ReaderArgs a) {
  auto io = std::make_shared<StreamIo>(a.stream);
  SessionId got{};
  const bool read = co_await io->read_exact(std::span<uint8_t>(got));
  if (!read || got != a.session) {
    io->reset();
    co_return ReaderEnd{true, std::nullopt};
  }
  // The int carries no meaning; its arrival alone asks the feedback writer for a key frame. The
  // send result is ignored below, so reading frames never waits for that writer.
  auto [request_tx, request_rx] = async::mpsc::channel<int>(4);
  auto executor = co_await asio::this_coro::executor;
  auto feedback = async::spawn(executor, live_stream::write_video_feedback(io, a.state, a.stats, std::move(request_rx)));
  // Declared after the channel and the task, so it is destroyed before them and its references are
  // still valid on each way out.
  struct Stop {
    async::mpsc::Sender<int>& requests;
    async::JoinHandle<void>& task;
    ~Stop() {
      requests.close();
      task.abort();
    }
  } stop{request_tx, feedback};

  const auto started = a.clock->monotonic();
  video::LagEstimator lag;
  video::KeyFrameWait wait;
  const auto& clock = *a.clock;
  std::array<uint8_t, video::kFrameHeaderSize> head{};
  for (;;) {
    const bool have_head = co_await io->read_exact(std::span<uint8_t>(head));
    if (!have_head) co_return ReaderEnd{};
    auto header = video::parse_frame_header(head);
    if (!header) co_return ReaderEnd{};
    // Admission before the body is read or opened.
    if (!a.state->admit(input::monotonic_ms(clock), header->length)) co_return ReaderEnd{};
    base::Bytes body(header->length);
    const bool have_body = co_await io->read_exact(std::span<uint8_t>(body));
    if (!have_body) co_return ReaderEnd{};
    auto opened = a.state->open(*header, body);
    if (!opened) co_return ReaderEnd{};
    auto unit = video::scan_annexb(opened->payload);
    if (!unit) co_return ReaderEnd{false, MirrorStopReason::decoder_failed};
    // Frames are still opened and scanned while waiting, because the verdict needs to know whether
    // the unit is an IDR and has parameter sets.
    if (wait.waiting()) {
      auto verdict = wait.on_frame(unit->is_idr, unit->has_parameter_sets);
      if (!verdict.pass) {
        a.stats->dropped.fetch_add(1);
        if (verdict.request) (void)request_tx.try_send(0);
        continue;
      }
    }
    // Taken before the payload is moved into the window call; afterwards its size could no longer
    // be relied on.
    const size_t size = opened->payload.size();
    const uint8_t answer = a.window->send_frame(opened->flags.key_frame, opened->timestamp_us, std::move(opened->payload));
    if (answer == 2) co_return ReaderEnd{false, MirrorStopReason::viewer_closed};
    // The window did not take this frame, so later ones may depend on a picture it lacks.
    // Restarting the wait holds them back until one passes again.
    if (answer == 1) {
      a.stats->dropped.fetch_add(1);
      wait.restart();
      continue;
    }
    // Microseconds since the reader started, the same unit as the frame's timestamp. Frames that
    // were dropped never reach the estimator.
    const auto arrival = std::chrono::duration_cast<std::chrono::microseconds>(clock.monotonic() - started).count();
    a.stats->lag_ms.store(lag.on_frame(arrival, opened->timestamp_us));
    a.stats->frames.fetch_add(1);
    a.stats->bytes.fetch_add(size);
    a.stats->last_frame_ms.store(wall_ms(clock));
  }
}

asio::awaitable<SenderEnd> write_video(SenderArgs a) {
  const auto& clock = *a.clock;
  auto executor = co_await asio::this_coro::executor;
  video::FrameSealer sealer(a.key.view(), a.frame_salt);
  // Shared because the feedback reader is replaced on resume, and the new one must go on with the
  // same opener.
  auto opener = std::make_shared<live_stream::SharedFeedbackOpener>(a.key.view(), a.feedback_salt);
  a.key.clear();
  video::VideoSendQueue queue;
  video::BitrateController controller{input::monotonic_ms(clock), a.limits.lowest, a.limits.highest, a.limits.initial};
  video::KeyFramePacer pacer;
  uint32_t last_dropped = 0;
  uint64_t queue_dropped = 0;

  auto io = std::make_shared<StreamIo>(a.stream);
  auto [feedback_tx, feedback_rx] = async::mpsc::channel<video::Feedback>(16);
  std::optional<async::JoinHandle<void>> reader =
      async::spawn(executor, live_stream::read_video_feedback(io, opener, a.stats, feedback_tx, a.clock));
  // Holds references to the variables, not copies, so after a resume it aborts the current reader
  // and closes the current stream.
  struct Stop {
    std::optional<async::JoinHandle<void>>& reader;
    std::shared_ptr<StreamIo>& io;
    ~Stop() {
      if (reader) reader->abort();
      io->close_write();
    }
  } stop{reader, io};

  // Opens a stream again within the resume window; none when the window passed.
  auto resume = [&]() -> asio::awaitable<bool> {
    // Where resuming is enabled, reopen must be set as well, since it is called unchecked; the
    // other two hooks may be empty.
    if (!a.resume.enabled || !a.resume.enabled()) co_return false;
    if (reader) reader->abort();
    reader.reset();
    io->reset();
    const auto deadline = clock.monotonic() + kResumeWindow;
    while (clock.monotonic() < deadline) {
      // Renewed on each attempt, so the feedback time does not look stale while no stream exists
      // to bring any.
      a.stats->last_feedback_ms.store(wall_ms(clock));
      if (a.resume.ensure_connected) co_await a.resume.ensure_connected();
      auto left = std::chrono::duration_cast<async::Clock::duration>(deadline - clock.monotonic());
      auto reopening = a.resume.reopen();
      auto reopened = co_await async::with_timeout(std::move(reopening), left);
      if (!reopened || !*reopened) {
        // Gives up early when the pause would use up the window: with 300 ms left and a 500 ms
        // pause, no further attempt could start in time.
        if (clock.monotonic() + kResumeRetry >= deadline) break;
        co_await async::sleep_for(kResumeRetry);
        continue;
      }
      const bool allowed = a.resume.path_allows ? co_await a.resume.path_allows() : true;
      if (!allowed) {
        (**reopened)->reset();
        continue;
      }
      io = std::make_shared<StreamIo>(**reopened);
      const bool wrote = co_await io->write(a.session);
      if (!wrote) continue;
      // The viewer waits for a decodable picture: nothing before the next key frame goes out.
      pacer.request();
      a.control->key_frame_wanted.store(true);
      // The byte count must equal the sizes of the queued frames, so both are reset together. The
      // dropped counter is left alone, so this clearing does not lower the bitrate.
      queue.frames.clear();
      queue.bytes = 0;
      queue.waiting_for_key_frame = true;
      reader = async::spawn(executor, live_stream::read_video_feedback(io, opener, a.stats, feedback_tx, a.clock));
      co_return true;
    }
    co_return false;
  };

  bool opened = co_await io->write(a.session);
  if (!opened && !co_await resume()) co_return SenderEnd::gave_up;

  for (;;) {
    if (pacer.check(input::monotonic_ms(clock))) a.control->key_frame_wanted.store(true);
    a.control->target_bps.store(controller.target);
    if (a.control->stopped.load()) co_return SenderEnd::capture_stopped;

    // Wakes the loop even when no frame or feedback comes, so a key frame request held by the
    // pacer and the stop flag are still looked at.
    const async::Deadline due = async::after(100ms);
    auto r = co_await async::select_fair(a.frames, feedback_rx, due);
    if (r.index() == 1) {
      auto& item = std::get<1>(r);
      if (!item) continue;
      bool request = false;
      video::apply_feedback(*item, *a.stats, request, controller, last_dropped, clock);
      if (request) pacer.request();
      continue;
    }
    if (r.index() == 2) continue;
    auto& first = std::get<0>(r);
    if (!first) co_return a.control->stopped.load() ? SenderEnd::capture_stopped : SenderEnd::capture_closed;
    auto push = [&](CapturedFrame f) {
      video::FrameFlags flags;
      flags.key_frame = f.key_frame;
      (void)video::queue_push(queue, video::QueuedFrame{std::move(f.access_unit), f.timestamp_us, flags});
    };
    push(std::move(*first));
    // Takes all frames already waiting before any is written, so the queue judges the whole
    // backlog at once.
    for (;;) {
      auto more = a.frames.try_recv();
      if (!more) break;
      push(std::move(*more));
    }
    // The queue's count is a running total. If it goes from 3 to 7, the statistic becomes 7 and
    // the target is lowered once, not four times.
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
      // Must come while the access unit is still whole, to keep the byte count in step with the
      // frames left.
      queue.bytes -= f.access_unit.size();
      auto sealed = video::seal_frame(sealer, f.timestamp_us, f.flags, f.access_unit);
      if (!sealed) co_return SenderEnd::sealing_failed;
      const bool written = co_await io->write(*sealed);
      if (!written) {
        if (!co_await resume()) co_return SenderEnd::gave_up;
        break;  // what was queued before the break is gone; the next key frame starts again
      }
      // Counted only after the write succeeded; a frame lost to a broken stream adds nothing.
      a.stats->frames.fetch_add(1);
      a.stats->bytes.fetch_add(f.access_unit.size());
      a.stats->last_frame_ms.store(wall_ms(clock));
    }
  }
}

}  // namespace korvane::mirror_service
