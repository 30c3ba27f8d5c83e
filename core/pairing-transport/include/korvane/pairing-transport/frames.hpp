// Length-prefixed frames of the pairing channel: a 4-byte big-endian length of 1 to 16384, then
// that many bytes. Reads and writes are bounded by a time limit on an injectable clock and by the
// pairing's cancellation signal, and a frame's buffer is only allocated once its length passed.
#pragma once

#include <korvane/pairing-transport/timing.hpp>

#include <base/bytes.hpp>
#include <base/result.hpp>

#include <asio/experimental/as_tuple.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace korvane::pairing_transport {

using base::ByteView;
using base::Bytes;
using base::Result;

constexpr size_t kMaxFramePayload = 16384;

// One-byte failure codes of the frame operations; the pairing workflow reports them unchanged.
enum class FrameFailure : uint8_t {
  BadLength = 1,   // announced or given length outside 1..16384, or the write failed
  ReadFailed = 2,  // the read failed or the stream ended early
  TimedOut = 3,
  Cancelled = 4,
};
std::string_view error_text(FrameFailure f);

// Decodes a frame's length prefix.
Result<size_t, FrameFailure> decode_frame_length(std::span<const uint8_t, 4> prefix);

// A byte channel that carries whole frames (a TCP connection, a join stream).
class FrameChannel {
 public:
  virtual ~FrameChannel() = default;
  virtual asio::awaitable<Result<Bytes, FrameFailure>> read_frame(std::chrono::milliseconds limit) = 0;
  // payload must stay valid until the returned awaitable completes.
  virtual asio::awaitable<Result<void, FrameFailure>> write_frame(ByteView payload,
                                                                  std::chrono::milliseconds limit) = 0;
};

namespace detail {

using namespace asio::experimental::awaitable_operators;

// Races the I/O against the deadline and the cancellation signal; the first to finish wins and
// the others are cancelled.
template <class Io>
asio::awaitable<Result<size_t, FrameFailure>> bounded(Io io, Deadline deadline, Sleeper& sleeper,
                                                      CancelSignal* cancel, FrameFailure io_failure) {
  if (cancel && cancel->raised()) co_return base::unexpected(FrameFailure::Cancelled);
  auto io_result = [&](const std::tuple<asio::error_code, size_t>& r) -> Result<size_t, FrameFailure> {
    if (std::get<0>(r)) return base::unexpected(io_failure);
    return std::get<1>(r);
  };
  if (cancel) {
    auto r = co_await (std::move(io) || sleeper.sleep_until(deadline) || cancel->wait());
    if (r.index() == 0) co_return io_result(std::get<0>(r));
    co_return base::unexpected(r.index() == 1 ? FrameFailure::TimedOut : FrameFailure::Cancelled);
  }
  auto r = co_await (std::move(io) || sleeper.sleep_until(deadline));
  if (r.index() == 0) co_return io_result(std::get<0>(r));
  co_return base::unexpected(FrameFailure::TimedOut);
}

}  // namespace detail

// Reads one frame: the length within the limit, then the payload within a fresh limit.
template <class Stream>
asio::awaitable<Result<Bytes, FrameFailure>> read_frame(Stream& stream, std::chrono::milliseconds limit,
                                                        Sleeper& sleeper, CancelSignal* cancel) {
  std::array<uint8_t, 4> prefix{};
  auto got = co_await detail::bounded(
      asio::async_read(stream, asio::buffer(prefix), asio::experimental::as_tuple(asio::use_awaitable)),
      sleeper.now() + limit, sleeper, cancel, FrameFailure::ReadFailed);
  if (!got) co_return base::unexpected(got.error());
  auto length = decode_frame_length(prefix);
  if (!length) co_return base::unexpected(length.error());
  Bytes payload(*length, 0);
  got = co_await detail::bounded(
      asio::async_read(stream, asio::buffer(payload), asio::experimental::as_tuple(asio::use_awaitable)),
      sleeper.now() + limit, sleeper, cancel, FrameFailure::ReadFailed);
  if (!got) co_return base::unexpected(got.error());
  co_return payload;
}

// Writes one frame (length and payload) within the limit. An empty or oversized payload fails
// with BadLength before anything is written.
template <class Stream>
asio::awaitable<Result<void, FrameFailure>> write_frame(Stream& stream, ByteView payload,
                                                        std::chrono::milliseconds limit, Sleeper& sleeper,
                                                        CancelSignal* cancel) {
  if (payload.empty() || payload.size() > kMaxFramePayload) co_return base::unexpected(FrameFailure::BadLength);
  const auto n = static_cast<uint32_t>(payload.size());
  const std::array<uint8_t, 4> prefix = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  const std::array<asio::const_buffer, 2> buffers = {asio::buffer(prefix), asio::buffer(payload.data(), payload.size())};
  auto put = co_await detail::bounded(asio::async_write(stream, buffers, asio::experimental::as_tuple(asio::use_awaitable)),
                                      sleeper.now() + limit, sleeper, cancel, FrameFailure::BadLength);
  if (!put) co_return base::unexpected(put.error());
  if (*put != prefix.size() + payload.size()) co_return base::unexpected(FrameFailure::BadLength);
  co_return base::ok<FrameFailure>();
}

// A frame channel over an Asio stream socket (TCP on the local network, or a local socket).
template <class Stream>
class StreamFrameChannel final : public FrameChannel {
 public:
  StreamFrameChannel(Stream stream, Sleeper& sleeper, std::shared_ptr<CancelSignal> cancel)
      : stream_(std::move(stream)), sleeper_(sleeper), cancel_(std::move(cancel)) {}

  asio::awaitable<Result<Bytes, FrameFailure>> read_frame(std::chrono::milliseconds limit) override {
    co_return co_await pairing_transport::read_frame(stream_, limit, sleeper_, cancel_.get());
  }
  asio::awaitable<Result<void, FrameFailure>> write_frame(ByteView payload, std::chrono::milliseconds limit) override {
    co_return co_await pairing_transport::write_frame(stream_, payload, limit, sleeper_, cancel_.get());
  }
  Stream& stream() { return stream_; }

 private:
  Stream stream_;
  Sleeper& sleeper_;
  std::shared_ptr<CancelSignal> cancel_;
};

using TcpFrameChannel = StreamFrameChannel<asio::ip::tcp::socket>;

}  // namespace korvane::pairing_transport
