/*
 * Carries the sound of one live session over a stream, for microphone and speaker alike. The
 * sender writes the session id and then sealed chunks from the capture channel; the receiver
 * checks the id, opens the frames into the jitter buffer and sends signs of life back on the same
 * stream. After a failed write the sender tries to go on over a new stream with the same sealer,
 * backlog and start time, whereas a receive task ends with its stream. Progress is shared through
 * atomic stats; the jitter buffer and the openers are used under their locks.
 */
#include <korvane/audio_service/live.hpp>

#include <async/task.hpp>
#include <async/time.hpp>

#include <asio/this_coro.hpp>

#include <algorithm>
#include <deque>
#include <limits>

namespace korvane::audio_service {

namespace {

// A clock before the epoch gives 0. Cast directly, -1 would become 18446744073709551615, a time
// far in the future.
uint64_t wall_ms(const base::Clock& clock) {
  const int64_t ms = clock.now_ms();
  return ms < 0 ? 0 : uint64_t(ms);
}

// Sends the first heartbeat at once, even before a frame has arrived, then one per interval until
// sealing or writing fails or the receive task aborts it.
asio::awaitable<void> write_heartbeats(std::shared_ptr<StreamIo> io, std::shared_ptr<ReceiverCrypto> crypto,
                                       std::shared_ptr<audio::SharedJitterBuffer> jitter,
                                       std::shared_ptr<LiveReceiveStats> stats) {
  auto next = async::Clock::now();
  for (;;) {
    const uint64_t received = stats->frames.load();
    // Saturates instead of wrapping: a count of 4294967296 is reported as 4294967295, not as 0.
    const auto frames = static_cast<uint32_t>(std::min<uint64_t>(received, std::numeric_limits<uint32_t>::max()));
    uint32_t depth = 0;
    {
      // The lock covers only the reading of the depth, so it is not held while the write below is
      // suspended.
      std::lock_guard lock(jitter->lock);
      depth = jitter->buffer.depth_ms();
    }
    base::Result<audio::HeartbeatFrame, audio::HeartbeatError> sealed = [&] {
      std::lock_guard lock(crypto->heartbeat_mu);
      // The depth is cut to what 16 bits can hold: 70000 ms is sent as 65535, where a bare cast
      // would give 4464.
      return audio::seal_heartbeat(*crypto->heartbeat, frames, static_cast<uint16_t>(std::min<uint32_t>(depth, 65'535)));
    }();
    if (!sealed) co_return;
    const bool written = co_await io->write(*sealed);
    if (!written) co_return;
    // Ticks missed while the write waited are skipped, not made up.
    next = std::max(next + kHeartbeatInterval, async::Clock::now());
    co_await async::sleep_until(next);
  }
}

asio::awaitable<void> read_heartbeats(std::shared_ptr<StreamIo> io, std::shared_ptr<SharedHeartbeatOpener> opener,
                                      std::shared_ptr<LiveSendStats> stats, const base::Clock* clock) {
  audio::HeartbeatFrame frame{};
  for (;;) {
    const bool got = co_await io->read_exact(std::span<uint8_t>(frame));
    if (!got) co_return;
    base::Result<audio::HeartbeatReport, audio::HeartbeatError> report = [&] {
      // The opener is shared because it outlives one stream: after a resume the next reader goes
      // on with the same one.
      std::lock_guard lock(opener->mu);
      return audio::open_heartbeat(opener->opener, wall_ms(*clock), frame);
    }();
    // A refused heartbeat ends only the reader; the service sees the heartbeat time age.
    if (!report) co_return;
    // Stored only once the heartbeat has been opened, so bytes that fail the check do not make the
    // peer look alive.
    stats->last_heartbeat_ms.store(wall_ms(*clock));
    stats->peer_depth_ms.store(report->depth_ms);
  }
}

inline constexpr auto kKeepAliveInterval = std::chrono::seconds(1);

asio::awaitable<void> write_keep_alive(std::shared_ptr<StreamIo> io) {
  const std::array<uint8_t, 1> alive{0x01};
  auto next = async::Clock::now();
  for (;;) {
    const bool written = co_await io->write(alive);
    if (!written) {
      io->reset();  // ends the frame loop beside it too
      co_return;
    }
    // If a write due at 0 s finishes at 2.5 s, next becomes max(1, 2.5) = 2.5 s: one byte follows
    // at once and the one after it at about 3.5 s, with no burst for the missed seconds.
    next = std::max(next + kKeepAliveInterval, async::Clock::now());
    co_await async::sleep_until(next);
  }
}

// The speaker's counterpart of read_heartbeats. Any byte counts as an answer, whatever its value;
// only its arrival time is kept.
asio::awaitable<void> drain_bytes(std::shared_ptr<StreamIo> io, std::shared_ptr<LiveSendStats> stats,
                                  const base::Clock* clock) {
  std::array<uint8_t, 1> byte{};
  for (;;) {
    const bool got = co_await io->read_exact(std::span<uint8_t>(byte));
    if (!got) co_return;
    stats->last_answer_ms.store(wall_ms(*clock));
  }
}

// The chunks taken from the capture channel that have not been sent yet.
struct Backlog {
  std::deque<base::Bytes> chunks;
  async::mpsc::Receiver<base::Bytes>& capture;

  // Takes what is queued without waiting. An empty channel and a closed one both end the loop; the
  // close is noticed later by recv() in next(), after the chunks held here have been handed out.
  void drain() {
    for (;;) {
      auto more = capture.try_recv();
      if (!more) return;
      chunks.push_back(std::move(*more));
    }
  }
  // The next chunk to send, none once the capture closed; chunks that fell more than the
  // backlog behind the newest one are dropped.
  asio::awaitable<std::optional<base::Bytes>> next(LiveSendStats& stats) {
    std::optional<base::Bytes> chunk;
    if (!chunks.empty()) {
      chunk = std::move(chunks.front());
      chunks.pop_front();
    } else {
      chunk = co_await capture.recv();
      if (!chunk) co_return std::nullopt;
    }
    drain();
    // Keeps the delay bounded by skipping the oldest sound. With three chunks over the limit, the
    // held chunk and the first two in the queue are counted as dropped, and the third in the queue
    // is sent.
    while (chunks.size() > kCaptureBacklog) {
      stats.dropped.fetch_add(1);
      chunk = std::move(chunks.front());
      chunks.pop_front();
    }
    co_return chunk;
  }
};

// Tells send_audio why the frame loop ended; only write_failed leads to an attempt to resume.
enum class LoopEnd : uint8_t { capture_closed, sealing_failed, write_failed };

asio::awaitable<LoopEnd> send_frames(audio::AudioFrameSealer& sealer, Backlog& backlog, StreamIo& io,
                                     LiveSendStats& stats, std::chrono::steady_clock::time_point start,
                                     const base::Clock& clock) {
  for (;;) {
    auto chunk = co_await backlog.next(stats);
    if (!chunk) co_return LoopEnd::capture_closed;
    const auto now = clock.monotonic();
    // The position is the time in microseconds since the session began, not a chunk count, so
    // dropped chunks and breaks show up as gaps. A chunk taken 1.5 s after the start gets 1500000.
    // A time before the start gives 0, as the unsigned value cannot be negative.
    const uint64_t position =
        now < start ? 0 : uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(now - start).count());
    auto sealed = audio::seal_frame(sealer, position, *chunk);
    if (!sealed) co_return LoopEnd::sealing_failed;
    const bool written = co_await io.write(*sealed);
    if (!written) co_return LoopEnd::write_failed;
    // Counted after the write succeeded, so a chunk lost to a broken stream does not look sent.
    stats.frames.fetch_add(1);
    stats.last_frame_ms.store(wall_ms(clock));
  }
}

}  // namespace

// Returns at the first read, header, admission or opening failure without saying which; the caller
// resets the stream in each case.
asio::awaitable<void> receive_frames(StreamIo& io, ReceiverCrypto& crypto, audio::SharedJitterBuffer& jitter,
                                     LiveReceiveStats& stats, const base::Clock& clock) {
  std::array<uint8_t, audio::kAudioHeaderSize> head{};
  for (;;) {
    const bool have_head = co_await io.read_exact(std::span<uint8_t>(head));
    if (!have_head) co_return;
    auto header = audio::parse_frame_header(head);
    if (!header) co_return;
    bool admitted = false;
    {
      std::lock_guard lock(crypto.opener_mu);
      // Admission is asked before the body is allocated or read, so a refused frame costs neither.
      admitted = audio::admit_frame(crypto.opener, wall_ms(clock));
    }
    if (!admitted) co_return;
    base::Bytes sealed(header->length);
    const bool have_body = co_await io.read_exact(std::span<uint8_t>(sealed));
    if (!have_body) co_return;
    base::Result<audio::OpenedAudioFrame, audio::AudioFrameError> opened = [&] {
      std::lock_guard lock(crypto.opener_mu);
      return audio::open_frame(crypto.opener, *header, sealed);
    }();
    if (!opened) co_return;
    {
      std::lock_guard lock(jitter.lock);
      audio::push_opened(jitter.buffer, *opened);
    }
    // Only frames that reached the jitter buffer count, and this is the number write_heartbeats
    // reports to the peer.
    stats.frames.fetch_add(1);
    stats.last_frame_ms.store(wall_ms(clock));
  }
}

namespace {

// Both receive tasks: the preface, the reply writer beside the frame loop, then Ended.
asio::awaitable<void> receive_audio(ReceiveArgs a, bool microphone) {
  auto io = std::make_shared<StreamIo>(a.stream);
  SessionId got{};
  const bool read = co_await io->read_exact(std::span<uint8_t>(got));
  // A stream that breaks off early or names another session is reset without an Ended event, since
  // that event would report a.session as over although this stream never carried it.
  if (!read || got != a.session) {
    io->reset();
    co_return;
  }
  auto executor = co_await asio::this_coro::executor;
  {
    auto replies = microphone ? async::spawn(executor, write_heartbeats(io, a.crypto, a.jitter, a.stats))
                              : async::spawn(executor, write_keep_alive(io));
    // Aborts the reply writer whenever the scope is left, also when this coroutine is unwound. It
    // is declared after replies and so destroyed first, while the handle still exists. The writer
    // is not joined, but it owns shared references to what it uses.
    struct Abort {
      async::JoinHandle<void>& task;
      ~Abort() { task.abort(); }
    } abort{replies};
    co_await receive_frames(*io, *a.crypto, *a.jitter, *a.stats, *a.clock);
  }
  io->reset();
  LiveAudioEvent ended = live_event::Ended{a.session};
  (void)co_await a.live.send(std::move(ended));
}

asio::awaitable<SendEnd> send_audio(SendArgs a, bool microphone) {
  const auto& clock = *a.clock;
  const auto start = clock.monotonic();  // positions continue across resumed streams
  auto executor = co_await asio::this_coro::executor;
  Backlog backlog{{}, a.capture};
  p2p::StreamPtr stream = a.stream;

  // A new stream within 8 s of the break, on a path that may carry the session; none otherwise.
  auto resume = [&]() -> asio::awaitable<std::optional<p2p::StreamPtr>> {
    // A missing enabled callback counts as off, while a missing path_allows below counts as
    // allowed. The switch is read once per break, not on each attempt.
    if (!a.resume || !a.resume->enabled || !a.resume->enabled()) co_return std::nullopt;
    const auto deadline = clock.monotonic() + kResumeWindow;
    for (;;) {
      const auto now = clock.monotonic();
      if (now >= deadline) co_return std::nullopt;
      // Refreshes the peer's last sign of life on each pass, so that the break itself does not age
      // it. For the speaker a stored 0 stays 0: a peer that has not answered yet must not appear
      // to have done so.
      if (microphone)
        a.stats->last_heartbeat_ms.store(wall_ms(clock));
      else if (a.stats->last_answer_ms.load() != 0)
        a.stats->last_answer_ms.store(wall_ms(clock));
      // An attempt gets no more than the time that is left: one that starts 7 s into the 8 s
      // window is limited to 1 s at most.
      const auto window = std::min<std::chrono::steady_clock::duration>(deadline - now, kResumeAttempt);
      if (a.resume->ensure_connected) co_await a.resume->ensure_connected();
      auto reopening = a.resume->reopen();
      auto reopened = co_await async::with_timeout(std::move(reopening), window);
      // Two failures meet here, the timeout and a reopening that gave no stream; both pause and
      // try again until the deadline.
      if (!reopened || !*reopened) {
        co_await async::sleep_for(kResumeRetry);
        continue;
      }
      const bool allowed = a.resume->path_allows ? co_await a.resume->path_allows() : true;
      // A path that may not carry the session ends the resume instead of causing a retry. The new
      // stream is reset first so that it is not left open.
      if (!allowed) {
        (**reopened)->reset();
        co_return std::nullopt;
      }
      co_return **reopened;
    }
  };

  SendEnd end = SendEnd::gave_up;
  for (;;) {
    auto io = std::make_shared<StreamIo>(stream);
    auto reader = microphone ? async::spawn(executor, read_heartbeats(io, a.heartbeat, a.stats, a.clock))
                             : async::spawn(executor, drain_bytes(io, a.stats, a.clock));
    LoopEnd loop = LoopEnd::write_failed;
    // The id is written on each new stream, because the receiver reads it before anything else.
    const bool preface = co_await io->write(a.session);
    if (preface) loop = co_await send_frames(*a.sealer, backlog, *io, *a.stats, start, clock);
    // Aborted and also joined, so that the old reader is gone before the next stream's reader uses
    // the same heartbeat opener and stats.
    reader.abort();
    (void)co_await reader.join();
    if (loop != LoopEnd::write_failed) {
      io->close_write();
      end = loop == LoopEnd::capture_closed ? SendEnd::capture_closed : SendEnd::sealing_failed;
      break;
    }
    io->reset();
    auto next = co_await resume();
    if (!next) break;
    stream = std::move(*next);
  }
  // Sent once, when sending is over for good; a break that was resumed is not reported as an end.
  LiveAudioEvent ended = live_event::Ended{a.session};
  (void)co_await a.live.send(std::move(ended));
  co_return end;
}

}  // namespace

// The flag selects the replies: true for sealed heartbeats, false for single bytes. Both ends must
// use the same kind, since a heartbeat reader would take keep-alive bytes for the start of a
// heartbeat frame.
asio::awaitable<void> receive_microphone(ReceiveArgs args) { return receive_audio(std::move(args), true); }
asio::awaitable<void> receive_speaker(ReceiveArgs args) { return receive_audio(std::move(args), false); }
asio::awaitable<SendEnd> send_microphone(SendArgs args) { return send_audio(std::move(args), true); }
asio::awaitable<SendEnd> send_speaker(SendArgs args) { return send_audio(std::move(args), false); }

// Incoming streams become events of the same type as Ended, so one queue can deliver both to the
// engine.
asio::awaitable<void> pump_incoming(live_stream::Acceptor next, async::mpsc::Sender<LiveAudioEvent> live) {
  return live_stream::pump_incoming_streams<live_event::IncomingStream>(std::move(next), std::move(live));
}

}  // namespace korvane::audio_service
