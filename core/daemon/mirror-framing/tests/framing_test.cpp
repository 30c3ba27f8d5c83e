#include <korvane/mirror_socket/framing.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace korvane::mirror_socket {
namespace {

using base::Bytes;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
TransferId id_of(uint8_t b) {
  TransferId id;
  id.fill(b);
  return id;
}
Bytes id_bytes(uint8_t b) { return Bytes(16, b); }

TEST(MirrorFraming, FramesCountTheKindByte) {
  EXPECT_EQ(encode_frame(kind::control_ended, {}), (Bytes{0, 0, 0, 1, 4}));
  EXPECT_EQ(encode_frame(kind::close, {}), (Bytes{0, 0, 0, 1, 35}));
  EXPECT_EQ(encode_frame(7, Bytes(300, 9)), cat({{0, 0, 1, 45, 7}, Bytes(300, 9)}));
}

TEST(MirrorFraming, EventsToTheWindowByteForByte) {
  struct Case {
    MirrorWindowEvent event;
    Bytes frame;
  };
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  const Case cases[] = {
      {ScreenInfo{"Pixel", 1080, 2400, true}, cat({{0, 0, 0, 11, 1, 0x04, 0x38, 0x09, 0x60, 1}, text("Pixel")})},
      {ScreenInfo{std::string(200, 'a'), 2, 2, false}, cat({{0, 0, 0, 134, 1, 0, 2, 0, 2, 0}, Bytes(128, 'a')})},
      // The 128th byte lies inside a three-byte character: cut before it.
      {ScreenInfo{std::string(126, 'a') + euro, 2, 2, false}, cat({{0, 0, 0, 132, 1, 0, 2, 0, 2, 0}, Bytes(126, 'a')})},
      {Video{true, 0x0102030405060708ull, {0, 0, 0, 1, 0x65}},
       {0, 0, 0, 15, 2, 1, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 1, 0x65}},
      {State{true, false, true}, {0, 0, 0, 2, 3, 5}},
      {ControlEnded{}, {0, 0, 0, 1, 4}},
      {Ended{stop_reason::declined}, {0, 0, 0, 2, 5, 2}},
      {SendFilesResult{false, 255}, {0, 0, 0, 3, 6, 1, 255}},
      {SendFilesResult{true, 7}, {0, 0, 0, 3, 6, 2, 0}},
      {Transfer{id_of(0xAA), TransferOffered{0x10000, "a.txt"}},
       cat({{0, 0, 0, 31, 7, 1}, id_bytes(0xAA), {0, 0, 0, 0, 0, 1, 0, 0}, text("a.txt")})},
      {Transfer{id_of(1), TransferProgress{5, 9}},
       cat({{0, 0, 0, 34, 7, 2}, id_bytes(1), {0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 9}})},
      {Transfer{id_of(2), TransferCompleted{"/home/ann/Downloads/a.txt"}},
       cat({{0, 0, 0, 43, 7, 3}, id_bytes(2), text("/home/ann/Downloads/a.txt")})},
      {Transfer{id_of(3), TransferDropped{}}, cat({{0, 0, 0, 18, 7, 4}, id_bytes(3)})},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_to_window(c.event), c.frame) << c.event.index();
  // Names and paths are cut to their limits.
  auto name = encode_to_window(Transfer{id_of(0), TransferOffered{1, std::string(300, 'n')}});
  EXPECT_EQ(name.size(), 5u + 1 + 16 + 8 + 255);
  auto path = encode_to_window(Transfer{id_of(0), TransferCompleted{"/" + std::string(5000, 'p')}});
  EXPECT_EQ(path.size(), 5u + 1 + 16 + 4096);
}

TEST(MirrorFraming, RequestsFromTheWindow) {
  struct Case {
    uint8_t kind;
    Bytes payload;
    std::optional<MirrorWindowRequest> want;  // none: malformed
  };
  Ticket ticket;
  for (size_t i = 0; i < ticket.size(); ++i) ticket[i] = static_cast<uint8_t>(i);
  const std::string p4096 = "/" + std::string(4095, 'x');
  const Case cases[] = {
      {kind::ticket, Bytes(ticket.begin(), ticket.end()), TicketRequest{ticket}},
      {kind::ticket, Bytes(31, 0), std::nullopt},
      {kind::ticket, Bytes(33, 0), std::nullopt},
      {kind::input, {7, 2}, InputRequest{input_wire::PhoneButton{1}}},
      {kind::input, {8}, InputRequest{input_wire::Reset{}}},
      {kind::input, {}, std::nullopt},
      {kind::input, {2, 0}, std::nullopt},
      {kind::input, {64, 1}, std::nullopt},
      {kind::input, {9}, std::nullopt},  // a type no window produces
      {kind::input, {7, 11}, std::nullopt},
      {kind::send_files, text(std::string("/a\0/b c", 7)), SendFilesRequest{{"/a", "/b c"}}},
      {kind::send_files, text(p4096), SendFilesRequest{{p4096}}},
      {kind::send_files, text(p4096 + "x"), std::nullopt},
      {kind::send_files, text(std::string("/a\0", 3)), std::nullopt},
      {kind::send_files, text(std::string("\0/a", 3)), std::nullopt},
      {kind::send_files, {}, std::nullopt},
      {kind::send_files, text("a/b"), std::nullopt},
      {kind::send_files, text("/a\tb"), std::nullopt},
      {kind::send_files, text("/a\xC2\x85"), std::nullopt},
      {kind::send_files, text("/a\xC3"), std::nullopt},
      {kind::close, {}, CloseRequest{}},
      {kind::close, {0}, std::nullopt},
      {kind::accept_file, Bytes(16, 4), AcceptFileRequest{id_of(4)}},
      {kind::accept_file, Bytes(15, 4), std::nullopt},
      {kind::screen_info, {0, 2, 0, 2, 0}, std::nullopt},
      {37, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = decode_from_window(c.kind, c.payload);
    if (c.want) {
      ASSERT_TRUE(r) << int(c.kind) << " " << c.payload.size();
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r) << int(c.kind) << " " << c.payload.size();
      EXPECT_EQ(r.error(), SocketMessageError::malformed);
    }
  }
  // 32 paths are a request, 33 are not.
  std::string list = "/0";
  for (int i = 1; i < 32; ++i) list += std::string(1, '\0') + "/" + std::to_string(i);
  auto ok = decode_from_window(kind::send_files, text(list));
  ASSERT_TRUE(ok);
  EXPECT_EQ(std::get<SendFilesRequest>(*ok).paths.size(), 32u);
  EXPECT_FALSE(decode_from_window(kind::send_files, text(list + std::string(1, '\0') + "/32")));
}

TEST(MirrorFraming, ReaderSplitsAStreamFedInPieces) {
  Bytes stream = cat({encode_frame(4, {}), encode_frame(2, Bytes(1000, 7)), encode_frame(35, {})});
  FrameReader reader;
  std::vector<Frame> frames;
  for (uint8_t b : stream) {
    reader.feed(Bytes{b});
    while (true) {
      auto f = reader.next();
      ASSERT_TRUE(f);
      if (!*f) break;
      frames.push_back(std::move(**f));
    }
  }
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0], (Frame{4, {}}));
  EXPECT_EQ(frames[1], (Frame{2, Bytes(1000, 7)}));
  EXPECT_EQ(frames[2], (Frame{35, {}}));
  EXPECT_FALSE(reader.ended_inside_frame());
  reader.feed(Bytes{0, 0});
  EXPECT_TRUE(reader.ended_inside_frame());

  for (uint32_t bad : {0u, kMaxFrameLength + 1}) {
    FrameReader r;
    r.feed(Bytes{uint8_t(bad >> 24), uint8_t(bad >> 16), uint8_t(bad >> 8), uint8_t(bad)});
    auto f = r.next();
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error(), SocketMessageError::length);
  }
}

struct Pair {
  int a = -1, b = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a = fds[0];
    b = fds[1];
  }
  ~Pair() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
  void close_b() {
    ::close(b);
    b = -1;
  }
};

TEST(MirrorFraming, BlockingReadAndWrite) {
  {
    // The largest frame, written and read on two threads.
    Pair p;
    Bytes big(kMaxFrameLength - 1, 0x5A);
    std::thread writer([&] { EXPECT_TRUE(write_all(p.b, encode_frame(2, big))); });
    auto f = read_frame(p.a);
    writer.join();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, 2);
    EXPECT_EQ(f->payload, big);
  }
  struct Case {
    Bytes sent;
    SocketIoError::Kind kind;
  };
  const Case cases[] = {
      {{0, 0, 0, 0}, SocketIoError::Kind::length},
      {{0, 0x10, 0, 0x41}, SocketIoError::Kind::length},  // 1,048,641
      {{0, 0}, SocketIoError::Kind::end_of_stream},
      {{0, 0, 0, 5, 2, 0}, SocketIoError::Kind::end_of_stream},
  };
  for (const auto& c : cases) {
    Pair p;
    ASSERT_TRUE(write_all(p.b, c.sent));
    p.close_b();
    auto f = read_frame(p.a);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().kind, c.kind);
  }
  EXPECT_EQ(error_text(SocketIoError{SocketIoError::Kind::length, 0}), "mirror socket message has an impossible length");
  EXPECT_EQ(error_text(SocketIoError{SocketIoError::Kind::end_of_stream, 0}), "failed to fill whole buffer");
  {
    Pair p;
    p.close_b();
    auto w = write_all(p.a, Bytes{1});  // no SIGPIPE: an error
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().os_error, EPIPE);
  }
}

}  // namespace
}  // namespace korvane::mirror_socket
