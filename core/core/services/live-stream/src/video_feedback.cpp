/*
 * Runs the two directions of video feedback as separate coroutines. The reader opens fixed-size
 * packets and passes them to a channel; the writer sends a sealed packet on each request and on a
 * timer, with a receiver report only on the timer. Either loop ends at its first stream, opening
 * or sealing failure, or once its channel is closed.
 */
#include <korvane/live_stream/video_feedback.hpp>

#include <korvane/input/bucket.hpp>
#include <korvane/video/pacing.hpp>

#include <async/select.hpp>
#include <async/time.hpp>

#include <array>

namespace korvane::live_stream {

namespace {

uint64_t wall_ms(const base::Clock& clock) {
  const int64_t ms = clock.now_ms();
  return ms < 0 ? 0 : uint64_t(ms);
}

}  // namespace

asio::awaitable<void> read_video_feedback(std::shared_ptr<StreamIo> io, std::shared_ptr<SharedFeedbackOpener> opener,
                                          std::shared_ptr<video::LiveVideoStats> stats,
                                          async::mpsc::Sender<video::Feedback> out, const base::Clock* clock) {
  std::array<uint8_t, video::kFeedbackSize> packet{};
  for (;;) {
    const bool got = co_await io->read_exact(std::span<uint8_t>(packet));
    if (!got) co_return;
    base::Result<video::Feedback, video::FeedbackError> opened = [&] {
      // The lock covers only the opening and is released before the next co_await.
      std::lock_guard lock(opener->mu);
      return video::open_feedback(opener->opener, packet, input::monotonic_ms(*clock));
    }();
    if (!opened) co_return;
    stats->last_feedback_ms.store(wall_ms(*clock));
    auto sent = out.try_send(*opened);
    // Any other send error drops this one feedback and reading goes on.
    if (!sent && sent.error() == async::ChannelError::Closed) co_return;
  }
}

asio::awaitable<void> write_video_feedback(std::shared_ptr<StreamIo> io, std::shared_ptr<video::LiveStreamState> state,
                                           std::shared_ptr<video::LiveVideoStats> stats,
                                           async::mpsc::Receiver<int> requests) {
  auto next = async::Clock::now();
  for (;;) {
    const async::Deadline due{next};
    auto r = co_await async::select_fair(requests, due);
    std::optional<video::ReceiverReport> report;
    if (r.index() == 0) {
      if (!std::get<0>(r)) co_return;  // the reader ended
    } else {
      // Skips the deadlines already missed, so a late wake-up sends one report, not a burst. With
      // next at 100, an interval of 50 and now at 220, next becomes 250.
      const auto now = async::Clock::now();
      while (next <= now) next += kFeedbackInterval;
      report = video::make_report(stats->frames.load(), stats->dropped.load(), stats->lag_ms.load());
    }
    auto sealed = state->seal_feedback(report);
    if (!sealed) co_return;
    const bool written = co_await io->write(*sealed);
    if (!written) co_return;
  }
}

}  // namespace korvane::live_stream
