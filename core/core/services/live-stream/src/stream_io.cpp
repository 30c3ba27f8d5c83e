/*
 * Turns a stream that reports through callbacks into reads and writes a coroutine can wait on. The
 * data callback appends to a shared inbox and posts a wake token; the read methods take what waits
 * there and sleep on that token when it is not enough. Writes sleep on a separate drain token
 * while too much is buffered, and the end of the stream posts both. Each token is taken by a
 * single waiter, so at most one read and one write may run at a time.
 */
#include <korvane/live_stream/stream_io.hpp>

#include <async/mpsc.hpp>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace korvane::live_stream {

namespace {
// The gap between the high and low marks keeps a stream hovering near 4 MiB from being paused and
// resumed on every packet.
constexpr size_t kInboxHigh = 4u << 20;
constexpr size_t kInboxLow = 1u << 20;
constexpr size_t kWriteHigh = 4u << 20;
constexpr size_t kWriteLow = 1u << 20;
}  // namespace

// The mutex guards the bytes and flags. Each channel holds one token meaning "look again", not a
// count, so a try_send refused because one is already pending loses nothing.
struct StreamIo::Inbox {
  std::mutex mu;
  base::Bytes bytes;
  size_t offset = 0;  // bytes before it are consumed
  bool ended = false;
  bool failed = false;
  bool paused = false;
  async::mpsc::Sender<int> wake;
  async::mpsc::Receiver<int> woken;
  async::mpsc::Sender<int> drain;
  async::mpsc::Receiver<int> drained;
  Inbox(std::pair<async::mpsc::Sender<int>, async::mpsc::Receiver<int>> w,
        std::pair<async::mpsc::Sender<int>, async::mpsc::Receiver<int>> d)
      : wake(std::move(w.first)), woken(std::move(w.second)), drain(std::move(d.first)), drained(std::move(d.second)) {}
  size_t waiting() const { return bytes.size() - offset; }
};

StreamIo::StreamIo(p2p::StreamPtr stream)
    : stream_(std::move(stream)), in_(std::make_shared<Inbox>(async::mpsc::channel<int>(1), async::mpsc::channel<int>(1))) {
  // The stream keeps these callbacks, so owning pointers to it in them would form a cycle and it
  // would never be freed.
  std::weak_ptr<Inbox> weak = in_;
  std::weak_ptr<p2p::Stream> weak_stream = stream_;
  stream_->set_reader(
      [weak, weak_stream](base::ByteView data) {
        auto in = weak.lock();
        if (!in) return;
        bool pause = false;
        {
          std::lock_guard lock(in->mu);
          if (in->offset > 0 && in->offset == in->bytes.size()) {
            in->bytes.clear();
            in->offset = 0;
          }
          in->bytes.insert(in->bytes.end(), data.begin(), data.end());
          // The mark is no hard cap, since a chunk is appended whole: 4 MiB less 1 KiB waiting
          // plus a 16 KiB chunk leaves 4 MiB and 15 KiB, and only then pauses.
          if (!in->paused && in->waiting() > kInboxHigh) pause = in->paused = true;
        }
        if (pause)
          if (auto s = weak_stream.lock()) s->pause_reading();
        (void)in->wake.try_send(0);
      },
      [weak](p2p::Result<void> end) {
        auto in = weak.lock();
        if (!in) return;
        {
          std::lock_guard lock(in->mu);
          // Set before the tokens are posted, so a woken reader or writer sees them.
          in->ended = true;
          in->failed = !end.has_value();
        }
        (void)in->wake.try_send(0);
        (void)in->drain.try_send(0);
      });
}

StreamIo::~StreamIo() {
  // Other holders of the stream may outlive this object; whatever arrives for them afterwards is
  // discarded.
  stream_->set_reader([](base::ByteView) {}, [](p2p::Result<void>) {});
}

size_t StreamIo::take_waiting(std::span<uint8_t> out, bool& ended) {
  auto& in = *in_;
  bool resume = false;
  size_t n = 0;
  {
    std::lock_guard lock(in.mu);
    n = std::min(out.size(), in.waiting());
    if (n > 0) {
      std::memcpy(out.data(), in.bytes.data() + in.offset, n);
      in.offset += n;
      // With 4 MiB buffered and reads of 1 MiB, the first leaves the front in place (1 MiB is not
      // above the low mark); the second reaches 2 MiB taken and 2 MiB left, and the front is
      // erased.
      if (in.offset == in.bytes.size()) {
        in.bytes.clear();
        in.offset = 0;
      } else if (in.offset > kInboxLow && in.offset >= in.waiting()) {
        // The consumed front goes once it is at least as long as what is left, so moving the
        // rest down costs no more than the bytes already taken (with up to 4 MiB waiting, a
        // move at every MiB taken would copy each byte several times).
        in.bytes.erase(in.bytes.begin(), in.bytes.begin() + std::ptrdiff_t(in.offset));
        in.offset = 0;
      }
      if (in.paused && in.waiting() <= kInboxLow) {
        in.paused = false;
        resume = true;
      }
    }
    // Bytes received before the end are handed out first; the end shows only once the inbox is
    // empty.
    ended = in.ended && in.waiting() == 0;
  }
  if (resume) stream_->resume_reading();
  return n;
}

asio::awaitable<bool> StreamIo::read_exact(std::span<uint8_t> out) {
  // Keeps the inbox alive across the waits, but the loop still uses this object, which must
  // outlive the read. On false, the bytes already copied into out are consumed.
  auto in = in_;
  size_t filled = 0;
  while (filled < out.size()) {
    bool ended = false;
    filled += take_waiting(out.subspan(filled), ended);
    if (filled == out.size()) break;
    if (ended) co_return false;
    (void)co_await in->woken.recv();
  }
  co_return true;
}

asio::awaitable<size_t> StreamIo::read_some(std::span<uint8_t> out) {
  auto in = in_;
  if (out.empty()) co_return 0;
  for (;;) {
    bool ended = false;
    const size_t n = take_waiting(out, ended);
    if (n > 0) co_return n;
    if (ended) co_return 0;
    (void)co_await in->woken.recv();
  }
}

asio::awaitable<bool> StreamIo::write(base::ByteView bytes) {
  auto in = in_;
  while (stream_->buffered() > kWriteHigh) {
    {
      std::lock_guard lock(in->mu);
      if (in->failed) co_return false;
    }
    std::weak_ptr<Inbox> weak = in;
    // The level may have dropped before the callback was registered, so it is checked again below;
    // otherwise the wait might never be woken.
    stream_->on_drain(kWriteLow, [weak] {
      if (auto i = weak.lock()) (void)i->drain.try_send(0);
    });
    if (stream_->buffered() <= kWriteHigh || !stream_->is_open()) break;
    (void)co_await in->drained.recv();
  }
  // Only an end with an error stops writing; after an orderly end of the incoming side the bytes
  // still go to the stream, whose own answer is returned.
  if (failed()) co_return false;
  co_return stream_->write(bytes);
}

bool StreamIo::failed() const {
  std::lock_guard lock(in_->mu);
  return in_->failed;
}

void StreamIo::close_write() { stream_->close_write(); }
void StreamIo::reset() { stream_->reset(); }

}  // namespace korvane::live_stream
