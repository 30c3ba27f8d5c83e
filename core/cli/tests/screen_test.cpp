/*
 * Feeds raw terminal escape sequences to ModeTracker and ScreenModel and checks the state they
 * replay. Both take input in pieces and turn it back into escape sequences with render(); the
 * ScreenModel cases also read single rows and pass render() a byte limit. Cursor positions in
 * rendered text count from 1, while row_text counts from 0.
 */
#include <korvane/cli/screen.hpp>

#include <gtest/gtest.h>

namespace korvane::cli {
namespace {

TEST(ModeTracker, FollowsTheModesAcrossChunks) {
  ModeTracker m;
  // The 2004 sequence is cut after "20", so its digits must survive until the next feed.
  m.feed("\x1b[?1h\x1b=\x1b[?20");
  m.feed("04h\x1b[?1002;1006h");
  EXPECT_TRUE(m.cursor_keys);
  EXPECT_TRUE(m.keypad);
  EXPECT_TRUE(m.bracketed_paste);
  EXPECT_EQ(m.mouse, 1002);
  EXPECT_TRUE(m.mouse_sgr);
  EXPECT_EQ(m.render(), "\x1b=\x1b[?1h\x1b[?2004h\x1b[?1002h\x1b[?1006h");
  // Mode 1006 is not reset here, so the replay still sets it after switching the mouse off.
  m.feed("\x1b[?1l\x1b>\x1b[?1002l\x1b[?2004l");
  EXPECT_EQ(m.render(), "\x1b>\x1b[?1l\x1b[?2004l\x1b[?1000l\x1b[?1006h");
  // ESC c is the full reset. The literal is split because "\x1bc" would read the c as another hex
  // digit.
  m.feed("\x1b" "c");
  EXPECT_FALSE(m.mouse_sgr);
}

TEST(ScreenModel, RendersTextAttributesAndCursor) {
  ScreenModel s(5, 20);
  s.queue("plain\r\n\x1b[1;31mbold red\x1b[0m \x1b[38;2;1;2;3mrgb\x1b[0m\r\n日本");
  std::string r = s.render(262136);
  EXPECT_NE(r.find("\x1b[1;1Hplain"), std::string::npos);
  EXPECT_NE(r.find("\x1b[0;1;31mbold red"), std::string::npos);
  EXPECT_NE(r.find("\x1b[0;38;2;1;2;3mrgb"), std::string::npos);
  EXPECT_NE(r.find("\x1b[3;1H\x1b[0m日本"), std::string::npos);
  // Each of the two characters fills two columns, so the cursor stands in column 5.
  EXPECT_NE(r.find("\x1b[3;5H\x1b[?25h"), std::string::npos);
  EXPECT_EQ(s.row_text(2), "日本");
}

TEST(ScreenModel, ScrollbackAndResize) {
  ScreenModel s(3, 10, 2);
  // The last line feed leaves an empty bottom row: line4 and line5 stay visible, line0 to line3
  // scroll off, and the limit of 2 keeps the last two of those.
  for (int i = 0; i < 6; ++i) s.feed("line" + std::to_string(i) + "\r\n");
  EXPECT_EQ(s.scrollback_rows(), 2u);
  EXPECT_EQ(s.row_text(0), "line4");
  s.resize(4, 12);
  s.feed("wide line here");
  // Twelve columns hold "wide line he"; the rest wraps.
  EXPECT_EQ(s.row_text(2), "wide line he");
}

TEST(ScreenModel, TakesLargeWritesInOnePiece) {
  ScreenModel s(24, 80);
  std::string big;
  while (big.size() < (8u << 20)) big += "a long line of text to scroll the screen\r\n";
  s.feed(big + "end");
  EXPECT_EQ(s.row_text(23), "end");
}

TEST(ScreenModel, ADenseScreenStaysWithinTheLimit) {
  ScreenModel s(120, 400);
  std::string dense = "\x1b[H";
  for (int r = 0; r < 120; ++r)
    for (int c = 0; c < 400; ++c)
      dense += "\x1b[38;2;" + std::to_string(r) + ";" + std::to_string(c % 256) + ";9m\x1b[48;5;" +
               std::to_string((r + c) % 256) + "m" + static_cast<char>('A' + (r + c) % 26);
  s.queue(dense);
  std::string full = s.render(SIZE_MAX);
  EXPECT_GT(full.size(), 262136u);
  std::string bounded = s.render(262136 - 7);
  EXPECT_LE(bounded.size(), 262136u - 7);
  // Seven adjacent letters can only be found when no attribute sequence stands between the cells.
  EXPECT_NE(bounded.find("ABCDEFG"), std::string::npos);  // the text stays, without attributes
  EXPECT_EQ(bounded.find("\x1b[0;38;2"), std::string::npos);
  // The 48,000 cells cannot fit in 20,000 bytes even as bare text, yet the closing mode and cursor
  // sequences must be there.
  std::string tiny = s.render(20000);
  EXPECT_LE(tiny.size(), 20000u);
  EXPECT_TRUE(tiny.ends_with("\x1b[?1006l"));
  EXPECT_NE(tiny.find("\x1b[?25h"), std::string::npos);
}

}  // namespace
}  // namespace korvane::cli
