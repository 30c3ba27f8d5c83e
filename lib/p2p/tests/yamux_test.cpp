/*
 * Tests the yamux frame codec and the Session state machine, first with two sessions in memory and
 * at the end over Noise on a real socketpair. A Session does no I/O of its own: what it wants to
 * send waits in take_output() until the test hands it to the other side's feed(), so neither side
 * sees the other's action before that step. Most tests let pump() carry the bytes; others use
 * frames() to inspect what was queued and frame() to build input by hand, including input that a
 * Session would not send itself.
 */
#include <p2p/secure_channel.hpp>
#include <p2p/yamux.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <set>

namespace p2p::yamux {
namespace {

// Splits a byte string into frames (header and body).
std::vector<std::pair<Header, base::Bytes>> frames(const base::Bytes& wire) {
  std::vector<std::pair<Header, base::Bytes>> out;
  size_t pos = 0;
  while (pos + kHeaderSize <= wire.size()) {
    Header h = decode_header(base::ByteView(wire).subspan(pos, kHeaderSize)).value();
    // Only a data frame is followed by a body. In the other types the length field is a value in
    // itself, such as a window increment or a ping's number, and skipping that many bytes would
    // lose the next header.
    size_t n = h.type == FrameType::data ? h.length : 0;
    out.emplace_back(h, base::Bytes(wire.begin() + pos + kHeaderSize, wire.begin() + pos + kHeaderSize + n));
    pos += kHeaderSize + n;
  }
  // A trailing piece shorter than a header leaves pos before the end and fails here.
  EXPECT_EQ(pos, wire.size());
  return out;
}

// The header's length is sent as given, not taken from the body, so a test can announce more bytes
// than it sends.
base::Bytes frame(Header h, base::ByteView body = {}) {
  auto hb = encode_header(h);
  base::Bytes out(kHeaderSize + body.size());
  std::copy(hb.begin(), hb.end(), out.begin());
  std::copy(body.begin(), body.end(), out.begin() + kHeaderSize);
  return out;
}

// Delivers each side's output to the other until both are quiet.
void pump(Session& a, Session& b) {
  while (a.has_output() || b.has_output()) {
    if (a.has_output()) {
      // A failed ASSERT returns from pump only, not from the test that called it.
      ASSERT_TRUE(b.feed(a.take_output()).has_value());
    }
    if (b.has_output()) {
      ASSERT_TRUE(a.feed(b.take_output()).has_value());
    }
  }
}

// The i / 256 term shifts each run of 256 bytes by one. Without it the pattern would repeat every
// 256 bytes, and swapped or repeated frames would go unnoticed: with salt 0, byte 0 is 0, byte 256
// is 1 and byte 16384 is 64. The salt tells streams apart.
base::Bytes pattern_bytes(size_t n, uint8_t salt = 0) {
  base::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13 + salt + i / 256);
  return b;
}

TEST(YamuxHeader, EncodesAndDecodes) {
  struct Case {
    Header h;
    const char* hex;
  };
  // The hex shows the layout: one byte of version, one of type, two of flags, four of stream id
  // and four of length, all big-endian. In the second case ack (2) and fin (4) combine to 0006.
  const Case cases[] = {
      {{0, FrameType::data, flag::syn, 1, 5}, "000000010000000100000005"},
      {{0, FrameType::window_update, flag::ack | flag::fin, 0x01020304, 0x40000}, "000100060102030400040000"},
      {{0, FrameType::ping, flag::ack, 0, 0xdeadbeef}, "00020002" "00000000deadbeef"},
      {{0, FrameType::go_away, 0, 0, 1}, "000300000000000000000001"},
      {{0, FrameType::data, flag::rst, 0xffffffff, 0}, "00000008ffffffff00000000"},
  };
  auto hex = [](base::ByteView b) {
    std::string s;
    for (uint8_t x : b) s += "0123456789abcdef"[x >> 4], s += "0123456789abcdef"[x & 15];
    return s;
  };
  for (const auto& c : cases) {
    auto enc = encode_header(c.h);
    EXPECT_EQ(hex(enc), c.hex);
    EXPECT_EQ(decode_header(enc).value(), c.h);
  }
  auto bad = encode_header({0, FrameType::data, 0, 1, 0});
  bad[0] = 1;  // version 1
  EXPECT_FALSE(decode_header(bad).has_value());
  // The version is put back so that the next check can fail on the type alone.
  bad[0] = 0;
  bad[1] = 4;  // no such type
  EXPECT_FALSE(decode_header(bad).has_value());
  EXPECT_FALSE(decode_header(base::ByteView(bad).first(11)).has_value());
}

TEST(YamuxSession, OpensStreamsWithSynAndAck) {
  Session c(Session::Role::client), s(Session::Role::server);
  uint32_t a = c.open_stream().value();
  uint32_t b = c.open_stream().value();
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 3u);
  // Opening a stream queues its SYN at once, on an empty window update, without waiting for data.
  auto syn = frames(c.take_output());
  ASSERT_EQ(syn.size(), 2u);
  EXPECT_EQ(syn[0].first, (Header{0, FrameType::window_update, flag::syn, 1, 0}));
  for (auto& [h, body] : syn) ASSERT_TRUE(s.feed(frame(h)).has_value());
  auto ack = frames(s.take_output());
  ASSERT_EQ(ack.size(), 2u);
  EXPECT_EQ(ack[1].first, (Header{0, FrameType::window_update, flag::ack, 3, 0}));
  // Streams are accepted in the order their SYNs came in, each once.
  EXPECT_EQ(s.accept(), 1u);
  EXPECT_EQ(s.accept(), 3u);
  EXPECT_EQ(s.accept(), std::nullopt);
  EXPECT_EQ(s.open_stream().value(), 2u);  // the listening side opens even ids
}

TEST(YamuxSession, SplitsLargeWritesIntoFrames) {
  Session c(Session::Role::client), s(Session::Role::server);
  uint32_t id = c.open_stream().value();
  // Carries the SYN and its ACK across first, so that the output taken below holds data frames
  // only.
  pump(c, s);
  base::Bytes data = pattern_bytes(40000);
  ASSERT_TRUE(c.write(id, data).has_value());
  auto out = frames(c.take_output());
  ASSERT_EQ(out.size(), 3u);
  std::vector<uint32_t> sizes;
  base::Bytes joined;
  for (auto& [h, body] : out) {
    EXPECT_EQ(h.type, FrameType::data);
    EXPECT_EQ(h.stream_id, id);
    sizes.push_back(h.length);
    joined.insert(joined.end(), body.begin(), body.end());
  }
  // No frame carries more than 16384 bytes, so 40000 splits into 16384, 16384 and 7232.
  EXPECT_EQ(sizes, (std::vector<uint32_t>{16384, 16384, 40000 - 2 * 16384}));
  EXPECT_EQ(joined, data);
}

TEST(YamuxSession, SendWindowHoldsDataUntilTheReaderReads) {
  Session c(Session::Role::client), s(Session::Role::server);
  uint32_t id = c.open_stream().value();
  pump(c, s);
  uint32_t in = s.accept().value();
  // More than two windows, so the sender runs dry and needs credit more than once.
  const size_t total = 2 * kInitialWindow + 1000;
  base::Bytes data = pattern_bytes(total);
  ASSERT_TRUE(c.write(id, data).has_value());
  pump(c, s);
  // Only the initial window crossed; the rest waits at the sender.
  EXPECT_EQ(s.readable(in), kInitialWindow);
  EXPECT_EQ(c.pending_send(id), total - kInitialWindow);

  // Reading less than half the window returns no credit yet.
  base::Bytes got = s.read(in, kInitialWindow / 2 - 1).value().data;
  EXPECT_FALSE(s.has_output());
  // Crossing half sends one window update, and the sender goes on.
  auto more = s.read(in, 1).value().data;
  got.insert(got.end(), more.begin(), more.end());
  auto update = frames(s.take_output());
  ASSERT_EQ(update.size(), 1u);
  // The credit equals all that was read since the stream began: half the window less one, then one
  // more byte.
  EXPECT_EQ(update[0].first, (Header{0, FrameType::window_update, 0, in, kInitialWindow / 2}));
  ASSERT_TRUE(c.feed(frame(update[0].first)).has_value());
  pump(c, s);
  EXPECT_EQ(c.pending_send(id), total - kInitialWindow - kInitialWindow / 2);
  // Each pump takes the reader's new credit back to the sender and brings the data it allows.
  while (got.size() < total) {
    auto r = s.read(in).value();
    got.insert(got.end(), r.data.begin(), r.data.end());
    pump(c, s);
  }
  EXPECT_EQ(got, data);
  EXPECT_EQ(c.pending_send(id), 0u);
}

TEST(YamuxSession, ReadsAfterTheRemoteClosesAndAnswersOnTheOpenHalf) {
  Session c(Session::Role::client), s(Session::Role::server);
  uint32_t id = c.open_stream().value();
  ASSERT_TRUE(c.write(id, base::Bytes{'h', 'i'}).has_value());
  // Closing right after the write must not overtake the data: the server reads both bytes and the
  // end together.
  ASSERT_TRUE(c.close(id).has_value());
  EXPECT_FALSE(c.write(id, base::Bytes{'x'}).has_value());  // our half is closed
  pump(c, s);
  uint32_t in = s.accept().value();
  auto r = s.read(in).value();
  EXPECT_EQ(r.data, (base::Bytes{'h', 'i'}));
  EXPECT_TRUE(r.end);
  // The remote's FIN does not close our half.
  ASSERT_TRUE(s.write(in, base::Bytes{'o', 'k'}).has_value());
  ASSERT_TRUE(s.close(in).has_value());
  pump(c, s);
  EXPECT_EQ(s.stream_count(), 0u);  // both halves done and the end seen: the stream is gone
  // Both halves are closed by now, yet the client's stream stays until its reader has seen the
  // end, or the answer would be lost.
  r = c.read(id).value();
  EXPECT_EQ(r.data, (base::Bytes{'o', 'k'}));
  EXPECT_TRUE(r.end);
  EXPECT_EQ(c.stream_count(), 0u);
}

TEST(YamuxSession, ResetEndsTheStreamOnBothSides) {
  Session c(Session::Role::client), s(Session::Role::server);
  uint32_t id = c.open_stream().value();
  ASSERT_TRUE(c.write(id, base::Bytes{1, 2, 3}).has_value());
  pump(c, s);
  uint32_t in = s.accept().value();
  c.reset(id);
  pump(c, s);
  // The id is still known as reset, so the application can tell a reset from a stream that ended
  // normally.
  EXPECT_TRUE(s.was_reset(in));
  EXPECT_FALSE(s.read(in).has_value());  // buffered data is dropped with the stream
  EXPECT_FALSE(s.write(in, base::Bytes{1}).has_value());
  EXPECT_FALSE(c.read(id).has_value());

  // A stream reset before the application accepted it never shows up.
  uint32_t id2 = c.open_stream().value();
  c.reset(id2);
  pump(c, s);
  EXPECT_EQ(s.accept(), std::nullopt);
  // Counts the first stream too: a reset stream takes no place, even though the server had
  // accepted it.
  EXPECT_EQ(s.stream_count(), 0u);
}

TEST(YamuxSession, PingAndGoAway) {
  Session c(Session::Role::client), s(Session::Role::server);
  c.ping(0x1234);
  pump(c, s);
  EXPECT_EQ(c.take_pong(), 0x1234u);
  EXPECT_EQ(c.take_pong(), std::nullopt);
  uint32_t id = c.open_stream().value();
  // Opens the stream on both sides before the GoAway, which is what lets it carry on below.
  pump(c, s);
  s.go_away();
  pump(c, s);
  EXPECT_EQ(c.remote_go_away(), GoAwayCode::normal);
  // A GoAway stops new streams in both directions: the side that received it is refused, and so is
  // the side that sent it.
  EXPECT_EQ(c.open_stream().error().kind, P2pError::refused);
  EXPECT_EQ(s.open_stream().error().kind, P2pError::refused);
  // Streams open before the GoAway carry on.
  ASSERT_TRUE(c.write(id, base::Bytes{7}).has_value());
  pump(c, s);
  EXPECT_EQ(s.read(s.accept().value()).value().data, base::Bytes{7});
}

TEST(YamuxSession, StreamLimitResetsExtraInboundStreams) {
  Config cfg;
  cfg.max_streams = 2;
  Session c(Session::Role::client), s(Session::Role::server, cfg);
  // The client opens 1, 3 and 5 under its own default limit. The server has room for two, so 5 is
  // the one it resets.
  for (int i = 0; i < 3; ++i) c.open_stream().value();
  pump(c, s);
  EXPECT_EQ(s.stream_count(), 2u);
  EXPECT_TRUE(c.was_reset(5));
  EXPECT_FALSE(c.was_reset(3));
  // The limit also counts streams a session opens itself, but there the third open fails locally
  // with busy and nothing is reset.
  Session limited(Session::Role::client, cfg);
  limited.open_stream().value();
  limited.open_stream().value();
  EXPECT_EQ(limited.open_stream().error().kind, P2pError::busy);
}

TEST(YamuxSession, ProtocolViolationsEndTheSessionWithGoAway) {
  struct Case {
    const char* name;
    std::vector<base::Bytes> input;
  };
  base::Bytes window(kInitialWindow, 0xaa);
  // The session under test is the server, so a valid SYN has an odd id. The first case sends a
  // header without its body: the announced length alone must end the session. In the cases with
  // two frames, the first is legal and sets up the state that the second breaks.
  const std::vector<Case> cases = {
      {"one frame beyond the window", {frame({0, FrameType::data, flag::syn, 1, kInitialWindow + 1})}},
      {"two frames beyond the window",
       {frame({0, FrameType::data, flag::syn, 1, kInitialWindow}, window), frame({0, FrameType::data, 0, 1, 1}, base::Bytes{1})}},
      {"data after FIN", {frame({0, FrameType::window_update, flag::syn | flag::fin, 1, 0}), frame({0, FrameType::data, 0, 1, 1}, base::Bytes{1})}},
      {"SYN for an open stream", {frame({0, FrameType::window_update, flag::syn, 1, 0}), frame({0, FrameType::window_update, flag::syn, 1, 0})}},
      {"SYN with the listener's parity", {frame({0, FrameType::window_update, flag::syn, 2, 0})}},
      {"data on stream 0", {frame({0, FrameType::data, 0, 0, 1}, base::Bytes{1})}},
      {"ping on a stream", {frame({0, FrameType::ping, flag::syn, 1, 0})}},
      {"version 1", {base::Bytes{1, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s(Session::Role::server);
    bool failed = false;
    for (const auto& in : c.input) failed = failed || !s.feed(in).has_value();
    EXPECT_TRUE(failed);
    EXPECT_TRUE(s.failed());
    auto out = frames(s.take_output());
    ASSERT_FALSE(out.empty());
    // Looks at the last frame because a legal first frame may have queued an answer before it. The
    // 1 is yamux's code for a protocol error.
    EXPECT_EQ(out.back().first, (Header{0, FrameType::go_away, 0, 0, 1}));
    // A failed session stays failed: it refuses even a valid ping.
    EXPECT_FALSE(s.feed(frame({0, FrameType::ping, flag::syn, 0, 1})).has_value());
  }
}

TEST(YamuxSession, ExactlyTheWindowIsAccepted) {
  Session s(Session::Role::server);
  base::Bytes window(kInitialWindow, 0x55);
  // Delivered a byte at a time: the frame's body is buffered up to the window, not beyond.
  base::Bytes wire = frame({0, FrameType::data, flag::syn, 1, kInitialWindow}, window);
  // The pieces do not line up with the frame: the first holds the 12 header bytes and 4084 of the
  // body, and the last is cut to what is left.
  for (size_t pos = 0; pos < wire.size(); pos += 4096)
    ASSERT_TRUE(s.feed(base::ByteView(wire).subspan(pos, std::min<size_t>(4096, wire.size() - pos))).has_value());
  EXPECT_EQ(s.readable(s.accept().value()), kInitialWindow);
}

// yamux over libp2p Noise over a socketpair, driven by one poll loop for both ends.
struct Endpoint {
  int fd;
  NoiseChannel noise;
  Session mux;
  // Encrypted bytes the socket has not taken yet. They must go out in order and unchanged, so they
  // stay here until sent.
  base::Bytes unsent;

  // Moves output one way: mux, then Noise, then unsent, then the socket.
  void step_out() {
    // Until the handshake is complete, the mux's frames wait inside the Session, while the
    // handshake's own messages go out below.
    if (noise.handshake_complete() && mux.has_output()) {
      ASSERT_TRUE(noise.write(mux.take_output()).has_value());
    }
    base::Bytes o = noise.take_output();
    unsent.insert(unsent.end(), o.begin(), o.end());
    if (unsent.empty()) return;
    ssize_t n = ::send(fd, unsent.data(), unsent.size(), MSG_NOSIGNAL);
    // A full socket gives -1 and a partial send a smaller n. Either way the rest stays for the
    // next round.
    if (n > 0) unsent.erase(unsent.begin(), unsent.begin() + n);
  }
  // Reads at most 8192 bytes a call; what remains in the socket makes the next poll return at
  // once.
  void step_in() {
    uint8_t buf[8192];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    ASSERT_TRUE(noise.feed(base::ByteView(buf, static_cast<size_t>(n))).has_value());
    // Empty during the handshake and while an encrypted message is still incomplete.
    base::Bytes p = noise.take_plaintext();
    if (!p.empty()) {
      ASSERT_TRUE(mux.feed(p).has_value());
    }
  }
};

TEST(YamuxOverNoise, CarriesSeveralStreamsBothWaysOverASocketpair) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // One thread drives both ends, so a blocking send on a full socket would keep the other end from
  // ever draining it.
  for (int fd : fds) ::fcntl(fd, F_SETFL, O_NONBLOCK);
  auto dk = Ed25519KeyPair::from_seed(base::Bytes(32, 4)).value();
  auto lk = Ed25519KeyPair::from_seed(base::Bytes(32, 5)).value();
  Endpoint d{fds[0], NoiseChannel::dialer(dk, PeerId::from_public_key(lk.public_key())).value(), Session(Session::Role::client), {}};
  Endpoint l{fds[1], NoiseChannel::listener(lk).value(), Session(Session::Role::server), {}};

  // Streams opened from both sides, each carrying a different amount (one over several windows).
  const std::vector<size_t> sizes = {1, 20000, 3 * kInitialWindow + 17, 65536};
  std::map<std::pair<char, uint32_t>, base::Bytes> expect;  // (receiver, stream) -> bytes
  std::map<std::pair<char, uint32_t>, base::Bytes> got;
  std::set<std::pair<char, uint32_t>> ended;
  // Writes and closes everything before the handshake starts, so all of it has to wait in the
  // sessions. Even indexes open from d (streams 1 and 3), odd ones from l (2 and 4).
  for (size_t i = 0; i < sizes.size(); ++i) {
    Endpoint& opener = i % 2 ? l : d;
    uint32_t id = opener.mux.open_stream().value();
    base::Bytes data = pattern_bytes(sizes[i], static_cast<uint8_t>(i));
    ASSERT_TRUE(opener.mux.write(id, data).has_value());
    ASSERT_TRUE(opener.mux.close(id).has_value());
    expect[{i % 2 ? 'd' : 'l', id}] = data;
  }
  // Each receiver echoes what it got back, reversed direction, on the same stream.
  std::map<std::pair<char, uint32_t>, base::Bytes> echo_got;
  // Every stream ends twice, once at its receiver and once at its opener when the echo is done,
  // hence 8 ends for 4 streams. The cap on rounds turns a stall into a failed test instead of a
  // hang.
  for (int iter = 0; iter < 100000 && (ended.size() < 2 * sizes.size()); ++iter) {
    for (Endpoint* e : {&d, &l}) e->step_out();
    pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    ::poll(p, 2, 100);
    for (Endpoint* e : {&d, &l}) e->step_in();
    for (auto [e, name] : {std::pair{&d, 'd'}, std::pair{&l, 'l'}}) {
      while (auto id = e->mux.accept()) got[{name, *id}];
      for (auto& [key, buf] : got) {
        if (key.first != name || ended.count(key)) continue;
        auto r = e->mux.read(key.second);
        ASSERT_TRUE(r.has_value());
        buf.insert(buf.end(), r->data.begin(), r->data.end());
        ASSERT_TRUE(e->mux.write(key.second, r->data).has_value());
        if (r->end) {
          ended.insert(key);
          // Closes only after the last echo is written, so the FIN follows all of the data.
          ASSERT_TRUE(e->mux.close(key.second).has_value());
        }
      }
      // The opener's side reads the echo.
      for (auto& [key, data] : expect) {
        if (key.first == name) continue;  // streams this endpoint opened have the other name
        // The same stream under the opener's name: stream 1 is {l, 1} in expect, and its echo is
        // {d, 1}.
        std::pair<char, uint32_t> mine{name, key.second};
        if (ended.count(mine)) continue;
        auto r = e->mux.read(key.second);
        if (!r) continue;
        echo_got[mine].insert(echo_got[mine].end(), r->data.begin(), r->data.end());
        if (r->end) ended.insert(mine);
      }
    }
  }
  ASSERT_EQ(ended.size(), 2 * sizes.size());
  for (auto& [key, data] : expect) {
    EXPECT_EQ(got[key], data);
    char opener = key.first == 'd' ? 'l' : 'd';
    EXPECT_EQ(echo_got[std::make_pair(opener, key.second)], data);
  }
  // Both halves of each stream are closed and read to the end by now, so neither session may still
  // hold one.
  EXPECT_EQ(d.mux.stream_count(), 0u);
  EXPECT_EQ(l.mux.stream_count(), 0u);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace p2p::yamux
