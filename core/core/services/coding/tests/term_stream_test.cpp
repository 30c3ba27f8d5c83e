// Terminal streams between two transports on loopback. The viewer's stream is matched to the
// pending attachment whose key opens its first record, then carries messages both ways and ends
// on both sides when the hosting side lets go of its queue; a frame too large to seal stops the
// writer alone; a stream whose first record opens under no key, or comes after 10 seconds, leaves
// no event; a skipped sequence ends a stream; a stream that cannot open is reported ended.
#include "loopback_node.hpp"

#include <korvane/coding_service/term_stream.hpp>
#include <korvane/transport_quic/live.hpp>
#include <korvane/transport_quic/transport.hpp>

#include <async/task.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace korvane::coding_stream {
namespace {

using namespace std::chrono_literals;
namespace tq = transport_quic;
using coding::Input;
using coding::Output;
using coding::Resume;

base::Bytes key_of(uint8_t fill) { return base::Bytes(32, fill); }

using Node = tq::test::LoopbackNode;

class TermStream : public ::testing::Test {
 protected:
  void start_node(Node& n, std::vector<tq::TrustedDevice> trust) {
    tq::test::start_loopback(loop, n, std::move(trust));
  }
  void SetUp() override {
    start_node(phone, {desktop.trusted()});
    start_node(desktop, {phone.trusted()});
    ASSERT_TRUE(loop.run(phone.h().ensure_connected(desktop.key.device_id(), desktop.rt->listen_address)));
    auto listener = tq::listen_live(desktop.h(), std::string(tq::kTermProtocol));
    ASSERT_TRUE(listener);
    asio::co_spawn(loop.io, accept_loop(std::move(*listener), host_events.first), asio::detached);
  }
  void TearDown() override {
    for (Node* n : {&phone, &desktop})
      if (n->rt) loop.run(n->rt->wait_stopped());
  }

  // The hosting run loop's part: the next accepted stream served with these pending attachments.
  void serve_next(std::vector<std::pair<std::string, base::Bytes>> pending, const base::Clock& clock) {
    auto e = host_events.second.blocking_recv_for(10s);
    ASSERT_TRUE(e);
    auto* incoming = std::get_if<StreamIncoming>(&e->kind);
    ASSERT_TRUE(incoming);
    EXPECT_EQ(e->peer, phone.key.device_id());
    EXPECT_EQ(e->role, kHostingRole);
    std::vector<Candidate> candidates;
    uint64_t generation = 10;
    for (auto& [id, key] : pending) candidates.push_back({id, generation++, base::SecretBytes(key)});
    // The stream belongs to the loop's thread: it is handed over there and never released here.
    loop.run([&, stream = std::move(incoming->stream), peer = e->peer]() mutable -> asio::awaitable<void> {
      asio::co_spawn(co_await asio::this_coro::executor,
                     serve_incoming(std::move(candidates), std::move(stream), peer, host_events.first, clock), asio::detached);
    }());
  }

  void open(std::string session, uint64_t generation, const base::Bytes& key, uint64_t from) {
    asio::co_spawn(loop.io,
                   open_to_laptop(phone.h(), desktop.key.device_id(), std::move(session), generation,
                                  base::SecretBytes(key), Resume{from}, phone_events.first),
                   asio::detached);
  }

  // A stream of the test's own making, written and released on the loop's thread (the transport
  // is not to be touched from another).
  p2p::StreamPtr open_raw() {
    auto r = loop.run([&]() -> asio::awaitable<tq::TransportResult<p2p::StreamPtr>> {
      co_return co_await tq::open_live(phone.h(), std::string(tq::kTermProtocol), desktop.key.device_id());
    }());
    return r ? *r : nullptr;
  }
  bool write_raw(const p2p::StreamPtr& s, std::string bytes) {
    return loop.run([&]() -> asio::awaitable<bool> { co_return s->write(base::as_bytes(bytes)); }());
  }
  void release_raw(p2p::StreamPtr& s) {
    loop.run([&]() -> asio::awaitable<void> {
      s.reset();
      co_return;
    }());
  }

  static CodingStreamEvent next(async::mpsc::Receiver<CodingStreamEvent>& rx) {
    auto e = rx.blocking_recv_for(10s);
    EXPECT_TRUE(e);
    if (!e) return {};
    return std::move(*e);
  }

  tq::test::Loop loop;
  Node phone, desktop;
  std::pair<Events, async::mpsc::Receiver<CodingStreamEvent>> host_events = async::mpsc::channel<CodingStreamEvent>(256);
  std::pair<Events, async::mpsc::Receiver<CodingStreamEvent>> phone_events = async::mpsc::channel<CodingStreamEvent>(256);
};

TEST_F(TermStream, AuthenticatedAmongPendingAttachmentsAndRunBothWays) {
  open("session-b", 4, key_of(0xBB), 1000);
  serve_next({{"session-a", key_of(0xAA)}, {"session-b", key_of(0xBB)}}, base::system_clock());

  // The hosting side: attached to session-b (the second candidate, generation 11), then the
  // resume request.
  auto attached = next(host_events.second);
  EXPECT_EQ(attached.session_id, "session-b");
  EXPECT_EQ(attached.generation, 11u);
  EXPECT_EQ(attached.role, kHostingRole);
  auto* host_queue = std::get_if<StreamAttached>(&attached.kind);
  ASSERT_TRUE(host_queue);
  auto resume = next(host_events.second);
  ASSERT_TRUE(std::holds_alternative<StreamMessage>(resume.kind));
  EXPECT_EQ(std::get<StreamMessage>(resume.kind).message, WireMessage{Resume{1000}});

  // The viewing side is attached too; output flows to it and input back.
  auto viewer = next(phone_events.second);
  EXPECT_EQ(viewer.session_id, "session-b");
  EXPECT_EQ(viewer.generation, 4u);
  EXPECT_EQ(viewer.role, kViewingRole);
  auto* phone_queue = std::get_if<StreamAttached>(&viewer.kind);
  ASSERT_TRUE(phone_queue);
  const std::string big(200'000, 'o');  // spans many reads
  for (uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(host_queue->queue.try_send(Output{1000 + i * big.size(), big}));
  for (uint64_t i = 0; i < 3; ++i) {
    auto e = next(phone_events.second);
    ASSERT_TRUE(std::holds_alternative<StreamMessage>(e.kind));
    EXPECT_EQ(std::get<StreamMessage>(e.kind).message, (WireMessage{Output{1000 + i * big.size(), big}}));
  }
  const Input input{coding::Lease{7}, 1, coding::Prompt{"go"}};
  ASSERT_TRUE(phone_queue->queue.try_send(input));
  auto in = next(host_events.second);
  ASSERT_TRUE(std::holds_alternative<StreamMessage>(in.kind));
  EXPECT_EQ(std::get<StreamMessage>(in.kind).message, WireMessage{input});

  // The hosting side drops its queue: its writer shuts the stream down after what was queued,
  // the viewer's stream ends, and with it the hosting side's.
  ASSERT_TRUE(host_queue->queue.try_send(coding::Exit{0}));
  attached = {};
  auto exit = next(phone_events.second);
  ASSERT_TRUE(std::holds_alternative<StreamMessage>(exit.kind));
  EXPECT_EQ(std::get<StreamMessage>(exit.kind).message, WireMessage{coding::Exit{0}});
  auto ended = next(phone_events.second);
  EXPECT_TRUE(std::holds_alternative<StreamEnded>(ended.kind));
  EXPECT_EQ(ended.generation, 4u);
  auto host_ended = next(host_events.second);
  EXPECT_TRUE(std::holds_alternative<StreamEnded>(host_ended.kind));
  EXPECT_EQ(host_ended.session_id, "session-b");
}

TEST_F(TermStream, AFrameTooLargeStopsTheWriter) {
  open("session-a", 1, key_of(0xAA), 0);
  serve_next({{"session-a", key_of(0xAA)}}, base::system_clock());
  auto attached = next(host_events.second);
  auto* host_queue = std::get_if<StreamAttached>(&attached.kind);
  ASSERT_TRUE(host_queue);
  EXPECT_TRUE(std::holds_alternative<StreamMessage>(next(host_events.second).kind));
  auto viewer = next(phone_events.second);
  auto* phone_queue = std::get_if<StreamAttached>(&viewer.kind);
  ASSERT_TRUE(phone_queue);

  // A frame of 262149 bytes goes through; one of 262150 stops the writer, and nothing queued
  // after it is sent.
  const Output largest{1, std::string(coding::kMaxOffsetPayloadBytes, 'l')};
  ASSERT_TRUE(host_queue->queue.try_send(largest));
  ASSERT_TRUE(host_queue->queue.try_send(Output{2, std::string(coding::kMaxOffsetPayloadBytes + 1, 'x')}));
  ASSERT_TRUE(host_queue->queue.try_send(Output{3, "after"}));
  auto got = next(phone_events.second);
  ASSERT_TRUE(std::holds_alternative<StreamMessage>(got.kind));
  EXPECT_EQ(std::get<StreamMessage>(got.kind).message, WireMessage{largest});
  EXPECT_FALSE(phone_events.second.blocking_recv_for(500ms));

  // The reading sides still run: the viewer letting go of its queue ends the stream on both.
  viewer = {};
  EXPECT_TRUE(std::holds_alternative<StreamEnded>(next(host_events.second).kind));
  EXPECT_TRUE(std::holds_alternative<StreamEnded>(next(phone_events.second).kind));
}

TEST_F(TermStream, FirstRecordUnderNoPendingKeyLeavesNoEvent) {
  open("session-c", 1, key_of(0xCC), 0);
  serve_next({{"session-a", key_of(0xAA)}, {"session-b", key_of(0xBB)}}, base::system_clock());
  // The viewer attached, then saw its stream dropped; the hosting side reported nothing.
  EXPECT_TRUE(std::holds_alternative<StreamAttached>(next(phone_events.second).kind));
  EXPECT_TRUE(std::holds_alternative<StreamEnded>(next(phone_events.second).kind));
  EXPECT_FALSE(host_events.second.blocking_recv_for(300ms));
}

TEST_F(TermStream, AStreamThatCannotOpenIsReportedEnded) {
  // A device the transport does not trust: no stream opens, and the view hears its stream ended.
  DeviceId stranger{};
  stranger.fill(0x42);
  asio::co_spawn(loop.io,
                 open_to_laptop(phone.h(), stranger, "session-x", 3, base::SecretBytes(base::ByteView(key_of(1))),
                                Resume{0}, phone_events.first),
                 asio::detached);
  auto e = next(phone_events.second);
  EXPECT_TRUE(std::holds_alternative<StreamEnded>(e.kind));
  EXPECT_EQ(e.session_id, "session-x");
  EXPECT_EQ(e.generation, 3u);
  EXPECT_EQ(e.peer, stranger);
  EXPECT_EQ(e.role, kViewingRole);
}

// A fake clock that tells when the wait has read its start.
struct WatchedClock final : base::Clock {
  base::FakeClock inner;
  mutable std::atomic<bool> read{false};
  int64_t now_ms() const override { return inner.now_ms(); }
  std::chrono::steady_clock::time_point monotonic() const override {
    read = true;
    return inner.monotonic();
  }
};

TEST_F(TermStream, FirstRecordAfterTenSecondsIsDropped) {
  const base::Bytes key = key_of(0xAA);
  auto stream = open_raw();
  ASSERT_TRUE(stream);
  ASSERT_TRUE(write_raw(stream, std::string("\0\0", 2)));  // the stream shows up
  WatchedClock clock;
  serve_next({{"session-a", key}}, clock);
  for (int i = 0; i < 1000 && !clock.read; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(clock.read);
  clock.inner.advance(10'001ms);
  auto sealer = coding::term_record::derive_state(key, coding::TermDirection::to_laptop).value();
  const std::string record = coding::term_record::seal(sealer, Resume{0}).value();
  ASSERT_TRUE(write_raw(stream, record.substr(2)));
  EXPECT_FALSE(host_events.second.blocking_recv_for(500ms));
  release_raw(stream);
}

TEST_F(TermStream, SkippedSequenceEndsTheStream) {
  // A peer of its own making: a valid first record, then one numbered 2.
  const base::Bytes key = key_of(0xAA);
  auto stream = open_raw();
  ASSERT_TRUE(stream);
  serve_next({{"session-a", key}}, base::system_clock());
  auto sealer = coding::term_record::derive_state(key, coding::TermDirection::to_laptop).value();
  std::string bytes = coding::term_record::seal(sealer, Resume{0}).value();
  sealer.sequence = 2;
  bytes += coding::term_record::seal(sealer, Resume{5}).value();
  ASSERT_TRUE(write_raw(stream, bytes));
  EXPECT_TRUE(std::holds_alternative<StreamAttached>(next(host_events.second).kind));
  EXPECT_EQ(std::get<StreamMessage>(next(host_events.second).kind).message, WireMessage{Resume{0}});
  EXPECT_TRUE(std::holds_alternative<StreamEnded>(next(host_events.second).kind));
  release_raw(stream);
}

}  // namespace
}  // namespace korvane::coding_stream
