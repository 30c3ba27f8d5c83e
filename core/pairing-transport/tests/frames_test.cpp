#include <korvane/pairing-transport/frames.hpp>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include <optional>

#include <linux/sockios.h>
#include <sys/ioctl.h>

namespace {

using namespace korvane::pairing_transport;
using namespace std::chrono_literals;
using asio::ip::tcp;

// Two ends of a loopback TCP connection: `ours` runs the frame code, `peer` is driven by hand.
struct Loopback {
  asio::io_context io;
  tcp::socket ours{io};
  tcp::socket peer{io};
  ManualSleeper sleeper{io.get_executor()};
  std::shared_ptr<CancelSignal> cancel = std::make_shared<CancelSignal>(io.get_executor());

  Loopback() {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    peer.connect(acceptor.local_endpoint());
    acceptor.accept(ours);
  }
  void send_raw(const base::Bytes& b) { asio::write(peer, asio::buffer(b)); }

  template <class T>
  void start(asio::awaitable<T> op, std::optional<T>& out) {
    asio::co_spawn(io, store(std::move(op), out), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  }
  template <class T>
  static asio::awaitable<void> store(asio::awaitable<T> op, std::optional<T>& out) {
    out.emplace(co_await std::move(op));
  }
  void spin() { io.run_for(20ms); io.restart(); }
};

base::Bytes framed(uint32_t announced, size_t actual, uint8_t fill = 0xab) {
  base::Bytes b = {uint8_t(announced >> 24), uint8_t(announced >> 16), uint8_t(announced >> 8), uint8_t(announced)};
  b.insert(b.end(), actual, fill);
  return b;
}

using ReadResult = Result<base::Bytes, FrameFailure>;
using WriteResult = Result<void, FrameFailure>;

TEST(PairingFrames, WrittenFramesReadBackAtEverySize) {
  Loopback lb;
  for (size_t size : {size_t(1), size_t(48), kMaxFramePayload}) {
    base::Bytes payload(size);
    for (size_t i = 0; i < size; ++i) payload[i] = uint8_t(i * 7);
    std::optional<WriteResult> w;
    std::optional<ReadResult> r;
    lb.start(write_frame(lb.peer, payload, 5s, lb.sleeper, nullptr), w);
    lb.start(read_frame(lb.ours, 5s, lb.sleeper, lb.cancel.get()), r);
    while (!w || !r) lb.spin();
    ASSERT_TRUE(w->has_value());
    ASSERT_TRUE(r->has_value()) << size;
    EXPECT_EQ(**r, payload);
  }
}

// Refused lengths stop the read at the prefix; short streams fail with the read code.
TEST(PairingFrames, BadLengthsAndEarlyEndOfStream) {
  struct Case {
    const char* name;
    base::Bytes bytes;
    bool close_after;
    FrameFailure want;
  };
  base::Bytes three = framed(10, 0);
  three.pop_back();
  const Case cases[] = {
      {"announces 16385", framed(16385, 8), false, FrameFailure::BadLength},
      {"announces 0", framed(0, 8), false, FrameFailure::BadLength},
      {"announces 2^32-1", framed(0xffffffff, 8), false, FrameFailure::BadLength},
      {"3 of 4 length bytes", three, true, FrameFailure::ReadFailed},
      {"payload cut short", framed(10, 5), true, FrameFailure::ReadFailed},
      {"nothing at all", {}, true, FrameFailure::ReadFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback lb;
    if (!c.bytes.empty()) lb.send_raw(c.bytes);
    if (c.close_after) lb.peer.shutdown(tcp::socket::shutdown_send);
    std::optional<ReadResult> r;
    lb.start(read_frame(lb.ours, 5s, lb.sleeper, lb.cancel.get()), r);
    while (!r) lb.spin();
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error(), c.want);
    if (c.want == FrameFailure::BadLength) {
      // Nothing beyond the length was read: the bytes after it are still waiting.
      EXPECT_EQ(lb.ours.available(), 8u);
    }
  }
}

// The payload's time limit starts when the length has arrived, not when the read began.
TEST(PairingFrames, StalledPeerTimesOutFromArrivalOfLength) {
  Loopback lb;
  std::optional<ReadResult> r;
  lb.start(read_frame(lb.ours, 5000ms, lb.sleeper, lb.cancel.get()), r);
  lb.spin();
  lb.sleeper.advance(4999ms);
  lb.spin();
  ASSERT_FALSE(r);
  lb.send_raw(framed(10, 0));  // the length, then nothing
  // Wait until the length has arrived (the peer's send queue is empty) and has been read.
  int unsent = 1;
  while (unsent != 0) ASSERT_EQ(ioctl(lb.peer.native_handle(), SIOCOUTQ, &unsent), 0);
  while (lb.ours.available() != 0) lb.spin();
  lb.spin();
  lb.sleeper.advance(1ms);  // the first limit would end here
  lb.spin();
  EXPECT_FALSE(r);
  lb.sleeper.advance(4998ms);
  lb.spin();
  EXPECT_FALSE(r);
  lb.sleeper.advance(1ms);
  while (!r) lb.spin();
  EXPECT_EQ(r->error(), FrameFailure::TimedOut);
}

TEST(PairingFrames, CancellationEndsReadsAndStopsWrites) {
  Loopback lb;
  std::optional<ReadResult> r;
  lb.start(read_frame(lb.ours, 5s, lb.sleeper, lb.cancel.get()), r);
  lb.spin();
  EXPECT_FALSE(r);
  lb.cancel->raise();
  while (!r) lb.spin();
  EXPECT_EQ(r->error(), FrameFailure::Cancelled);

  // Once raised, a write fails at once and puts nothing on the channel.
  std::optional<WriteResult> w;
  base::Bytes payload(5, 1);
  lb.start(write_frame(lb.ours, payload, 5s, lb.sleeper, lb.cancel.get()), w);
  while (!w) lb.spin();
  EXPECT_EQ(w->error(), FrameFailure::Cancelled);
  EXPECT_EQ(lb.peer.available(), 0u);
}

TEST(PairingFrames, WriteRefusesEmptyAndOversizedPayloads) {
  Loopback lb;
  for (size_t size : {size_t(0), kMaxFramePayload + 1}) {
    std::optional<WriteResult> w;
    base::Bytes payload(size, 3);
    lb.start(write_frame(lb.ours, payload, 5s, lb.sleeper, lb.cancel.get()), w);
    while (!w) lb.spin();
    EXPECT_EQ(w->error(), FrameFailure::BadLength) << size;
  }
  lb.spin();
  EXPECT_EQ(lb.peer.available(), 0u);
}

// The channel object behaves like the free functions, over a real connection both ways.
TEST(PairingFrames, TcpChannelCarriesFramesBothWays) {
  Loopback lb;
  auto cancel = lb.cancel;
  TcpFrameChannel a(std::move(lb.ours), system_sleeper(), cancel);
  TcpFrameChannel b(std::move(lb.peer), system_sleeper(), cancel);
  std::optional<WriteResult> w1, w2;
  std::optional<ReadResult> r1, r2;
  base::Bytes m1 = {1, 2, 3}, m2 = {4};
  lb.start(a.write_frame(m1, 5s), w1);
  lb.start(b.read_frame(5s), r1);
  lb.start(b.write_frame(m2, 5s), w2);
  lb.start(a.read_frame(5s), r2);
  while (!w1 || !w2 || !r1 || !r2) lb.spin();
  EXPECT_EQ(r1->value(), m1);
  EXPECT_EQ(r2->value(), m2);
}

}  // namespace
