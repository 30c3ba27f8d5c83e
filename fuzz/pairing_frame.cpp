// Feeds arbitrary bytes through the pairing channel's frame reader over a local socket pair:
// every frame it returns must have a length in 1..16384, and it may never read more than was sent.
#include <korvane/pairing-transport/frames.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>

#include <cstdlib>

using namespace korvane::pairing_transport;
using Socket = asio::local::stream_protocol::socket;

namespace {

asio::awaitable<void> send_all(Socket& writer, const base::Bytes& input) {
  co_await asio::async_write(writer, asio::buffer(input), asio::experimental::as_tuple(asio::use_awaitable));
  writer.shutdown(asio::socket_base::shutdown_send);
}

asio::awaitable<void> read_all(Socket& reader, size_t size) {
  size_t consumed = 0;
  for (;;) {
    auto frame = co_await read_frame(reader, std::chrono::seconds(5), system_sleeper(), nullptr);
    if (!frame) {
      if (frame.error() == FrameFailure::TimedOut || frame.error() == FrameFailure::Cancelled) std::abort();
      break;
    }
    if (frame->empty() || frame->size() > kMaxFramePayload) std::abort();
    consumed += 4 + frame->size();
    if (consumed > size) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 3 * (kMaxFramePayload + 4)) return 0;
  asio::io_context io;
  Socket reader(io), writer(io);
  asio::local::connect_pair(reader, writer);
  base::Bytes input(data, data + size);
  asio::co_spawn(io, send_all(writer, input), asio::detached);
  asio::co_spawn(io, read_all(reader, size), asio::detached);
  io.run();
  return 0;
}
