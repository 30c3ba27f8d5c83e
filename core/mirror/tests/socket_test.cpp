/*
 * Checks the byte format on both sides of the mirror socket, without opening a socket. Requests
 * from the window are encoded and compared with exact bytes or refused at their limits, and daemon
 * messages are decoded from hand-written payloads. A frame is a four-byte big-endian length, a
 * kind byte and the payload, and the length counts the kind byte too. The remaining tests cover
 * the ticket line and the texts for end reasons.
 */
#include <korvane/mirror/socket.hpp>

#include <gtest/gtest.h>

namespace korvane::mirror {
namespace {

namespace ms = mirror_socket;
using base::Bytes;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(MirrorSocket, RequestsKeepTheSocketsLimits) {
  std::vector<std::string> paths32;
  for (int i = 0; i < 32; ++i) paths32.push_back("/f" + std::to_string(i));
  // Takes the list by value, so paths32 keeps its 32 entries for the other cases.
  auto with = [](std::vector<std::string> p, std::string extra) {
    p.push_back(std::move(extra));
    return p;
  };
  struct Case {
    MirrorWindowRequest request;
    bool ok;
  };
  // The cases sit on both sides of each limit: 32 paths pass and 33 or none fail; a path of 4096
  // bytes passes and 4097 fails. Relative or empty paths are refused, even next to a good one, and
  // so are control characters, including U+0085, which is C2 85 in UTF-8. Text of 257 bytes is one
  // too long.
  const Case cases[] = {
      {ms::SendFilesRequest{paths32}, true},
      {ms::SendFilesRequest{with(paths32, "/f32")}, false},
      {ms::SendFilesRequest{{}}, false},
      {ms::SendFilesRequest{{"/" + std::string(4095, 'a')}}, true},
      {ms::SendFilesRequest{{"/" + std::string(4096, 'a')}}, false},
      {ms::SendFilesRequest{{"relative"}}, false},
      {ms::SendFilesRequest{{"/a\tb"}}, false},
      {ms::SendFilesRequest{{"/a\xC2\x85"}}, false},
      {ms::SendFilesRequest{{"/ok", ""}}, false},
      {ms::InputRequest{input_wire::Text{std::string(257, 'a')}}, false},
      {ms::InputRequest{input_wire::Pointer{0, 10, 0, 0, 2, 2}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(bool(encode_mirror_message(c.request)), c.ok);

  auto files = encode_mirror_message(ms::SendFilesRequest{{"/a", "/b"}});
  ASSERT_TRUE(files);
  // Length 6 is the kind byte 34 plus five payload bytes. A zero byte separates the paths and none
  // follows the last.
  EXPECT_EQ(*files, (Bytes{0, 0, 0, 6, 34, '/', 'a', 0, '/', 'b'}));
  auto typed = encode_mirror_message(ms::InputRequest{input_wire::Text{std::string(256, 'a')}});
  ASSERT_TRUE(typed);
  // Four length bytes, one kind byte, then 257 bytes of payload: a tag byte and the 256
  // characters.
  EXPECT_EQ(typed->size(), 4u + 1 + 257);
  EXPECT_EQ((*typed)[4], 33);
  EXPECT_EQ(*encode_mirror_message(ms::CloseRequest{}), (Bytes{0, 0, 0, 1, 35}));
  EXPECT_EQ(*encode_mirror_message(ms::InputRequest{input_wire::Reset{}}), (Bytes{0, 0, 0, 2, 33, 8}));
}

TEST(MirrorSocket, DecodesWhatTheDaemonSends) {
  // Transfer messages carry a 16-byte id right after their tag byte, and the same sevens are
  // expected back in tid.
  Bytes id(16, 7);
  struct Case {
    uint8_t kind;
    Bytes payload;
    std::optional<MirrorWindowEvent> want;  // none: malformed
  };
  ms::TransferId tid;
  tid.fill(7);
  // Kind 1 is two big-endian 16-bit sizes, a flag and a UTF-8 name, so a lone FF fails. Kind 2
  // needs at least one byte after its flag and 64-bit number. State 5 is binary 101 and sets the
  // first and third fields, while 8 lies outside the three bits. In kind 7 an offer may have an
  // empty name but at most 255 bytes, progress takes exactly 16 bytes after the id, and a dropped
  // transfer takes none. Kind 33 is a request and is refused in this direction.
  const Case cases[] = {
      {1, cat({{0, 0, 0, 1, 1}, text("Ph\x01one")}), ms::ScreenInfo{"Ph\x01one", 0, 1, true}},
      {1, {0, 2, 0, 2, 2}, std::nullopt},
      {1, {0, 2, 0, 2}, std::nullopt},
      {1, {0, 2, 0, 2, 0, 0xFF}, std::nullopt},
      {2, {1, 0, 0, 0, 0, 0, 0, 0, 9, 0xAB}, ms::Video{true, 9, {0xAB}}},
      {2, {1, 0, 0, 0, 0, 0, 0, 0, 9}, std::nullopt},
      {2, {2, 0, 0, 0, 0, 0, 0, 0, 9, 0xAB}, std::nullopt},
      {3, {5}, ms::State{true, false, true}},
      {3, {8}, std::nullopt},
      {3, {}, std::nullopt},
      {4, {}, ms::ControlEnded{}},
      {4, {0}, std::nullopt},
      {5, {2}, ms::Ended{2}},
      {5, {200}, ms::Ended{0}},
      {5, {2, 2}, std::nullopt},
      {6, {1, 0}, ms::SendFilesResult{false, 0}},
      {6, {2, 7}, ms::SendFilesResult{true, 0}},
      {6, {3, 0}, std::nullopt},
      {7, cat({{1}, id, {0, 0, 0, 0, 0, 0, 0, 5}}), ms::Transfer{tid, ms::TransferOffered{5, ""}}},
      {7, cat({{1}, id, {0, 0, 0, 0, 0, 0, 0, 5}, Bytes(255, 'n')}),
       ms::Transfer{tid, ms::TransferOffered{5, std::string(255, 'n')}}},
      {7, cat({{1}, id, {0, 0, 0, 0, 0, 0, 0, 5}, Bytes(256, 'n')}), std::nullopt},
      {7, cat({{1}, id, {0, 0, 0, 0, 0, 0, 0, 5}, text("a\nb")}), std::nullopt},
      {7, cat({{1}, id, {0, 0, 0}}), std::nullopt},
      {7, cat({{2}, id, Bytes(16, 0)}), ms::Transfer{tid, ms::TransferProgress{0, 0}}},
      {7, cat({{2}, id, Bytes(15, 0)}), std::nullopt},
      {7, cat({{2}, id, Bytes(17, 0)}), std::nullopt},
      {7, cat({{3}, id, text("/d/f")}), ms::Transfer{tid, ms::TransferCompleted{"/d/f"}}},
      {7, cat({{3}, id, Bytes(4097, 'p')}), std::nullopt},
      {7, cat({{4}, id}), ms::Transfer{tid, ms::TransferDropped{}}},
      {7, cat({{4}, id, {0}}), std::nullopt},
      {7, cat({{5}, id}), std::nullopt},
      {7, Bytes{1, 2, 3}, std::nullopt},
      {0, {}, std::nullopt},
      {8, {}, std::nullopt},
      {33, {8}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = decode_mirror_message(c.kind, c.payload);
    if (c.want) {
      ASSERT_TRUE(got) << int(c.kind) << "/" << c.payload.size();
      EXPECT_EQ(*got, *c.want) << int(c.kind);
    } else {
      EXPECT_FALSE(got) << int(c.kind) << "/" << c.payload.size();
    }
  }
  // What the daemon's encoder writes, the window reads back.
  ms::MirrorWindowEvent sent = ms::Transfer{tid, ms::TransferOffered{1 << 20, "report.pdf"}};
  auto frame = ms::encode_to_window(sent);
  // Byte 4 is the kind, after the four length bytes, and the payload starts at byte 5, which is
  // how the decoder takes its arguments.
  auto back = decode_mirror_message(frame[4], base::ByteView(frame).subspan(5));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, sent);
}

TEST(MirrorSocket, TicketLine) {
  const std::string hex(64, 'a');
  struct Case {
    std::string line;
    bool ok;
  };
  // White space is trimmed only at the ends. The case with a space inside has 64 characters in
  // total but just 63 hex digits, so it fails. Digits may be upper or lower case.
  const Case cases[] = {
      {hex + "\n", true},
      {hex, true},
      {"  " + hex + "\r\n", true},
      {"\xE2\x80\x83" + hex + "\xC2\xA0\n", true},  // Unicode spaces around
      {std::string(64, 'F'), true},
      {"", false},
      {std::string(63, 'a') + "\n", false},
      {std::string(65, 'a') + "\n", false},
      {std::string(63, 'a') + "g", false},
      {std::string(31, 'a') + " " + std::string(32, 'a'), false},
      {hex + "\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ticket_line(c.line).has_value(), c.ok) << c.line;
  // Each pair of digits gives one byte, high digit first; 6 + 58 digits make the full 64.
  auto t = parse_ticket_line("00ff10" + std::string(58, '0'));
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)[0], 0x00);
  EXPECT_EQ((*t)[1], 0xFF);
  EXPECT_EQ((*t)[2], 0x10);
}

TEST(MirrorSocket, EndReasonTexts) {
  EXPECT_EQ(end_reason_text(2), "the phone said no");
  EXPECT_EQ(end_reason_text(9), "stopped");
  EXPECT_EQ(end_reason_text(11), "the phone is gone");
  EXPECT_EQ(end_reason_text(17), "the picture could not be shown");
  // A code without a text of its own falls back to a neutral word.
  EXPECT_EQ(end_reason_text(200), "ended");
}

}  // namespace
}  // namespace korvane::mirror
