/*
 * Checks the window's text and drawing code against a fake window that records what is done to it.
 * The text tests load a real font and examine rendered pixels; they are skipped where that font is
 * not installed. The drawing tests cover the size and title calculations, then draw whole frames
 * and count uploads, presents and overlay images. The fake window's counters add up over frames,
 * so a test either resets them or expects running totals.
 */
#include <korvane/mirror/draw.hpp>
#include <korvane/mirror/text.hpp>

#include "fake_window.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace korvane::mirror {
namespace {

namespace fs = std::filesystem;
const std::string kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

TEST(MirrorText, FontLookup) {
  char tmpl[] = "/tmp/mirror-font-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  std::ofstream(dir / "not-a-font.ttf") << "plain text";
  // With no readable file in the list there is no font, and the caller gets a null result to
  // handle.
  EXPECT_FALSE(load_ui_font({(dir / "missing.ttf").string()}));
  // The first readable file decides, even when a later one is a good font.
  EXPECT_FALSE(load_ui_font({(dir / "missing.ttf").string(), (dir / "not-a-font.ttf").string(), kDejaVu}));
  fs::remove_all(dir);
  // The skip comes this late because the checks above need no installed font.
  if (!fs::exists(kDejaVu)) GTEST_SKIP() << "fonts-dejavu-core is not installed";
  EXPECT_TRUE(load_ui_font({(fs::path("/nonexistent") / "x.ttf").string(), kDejaVu}));
}

TEST(MirrorText, RendersWhiteGlyphsOnThePaddedBox) {
  auto font = load_ui_font({kDejaVu});
  if (!font) GTEST_SKIP() << "fonts-dejavu-core is not installed";
  const Rgba box{20, 20, 24, 215};
  auto empty = render_text(*font, {}, box, 20);
  // An empty text still gets its padding: 0.6 x 20 = 12 pixels on each side, so 24 in both
  // directions.
  EXPECT_EQ(empty.width, 24u);  // 2 x 0.6 x 20
  EXPECT_EQ(empty.height, 24u);
  std::vector<std::string> lines{"Hello", "a longer second line"};
  auto img = render_text(*font, lines, box, 18);
  ASSERT_EQ(img.rgba.size(), size_t{img.width} * img.height * 4);
  uint8_t brightest = 0;
  bool padding_plain = true;
  for (uint32_t y = 0; y < img.height; ++y) {
    for (uint32_t x = 0; x < img.width; ++x) {
      const uint8_t* px = &img.rgba[(size_t{y} * img.width + x) * 4];
      // The box's alpha must hold under the glyphs as well; only the colour channels change where
      // text is drawn.
      EXPECT_EQ(px[3], 215);
      brightest = std::max(brightest, px[0]);
      // At size 18 the padding is 0.6 x 18 = 10.8 pixels, so the outer 10 whole pixels must show
      // nothing but the box colour.
      bool in_padding = x < 10 || y < 10 || x >= img.width - 10 || y >= img.height - 10;
      if (in_padding && (px[0] != 20 || px[1] != 20 || px[2] != 24)) padding_plain = false;
    }
  }
  // A red value of 255 proves that some pixel is fully covered by a white glyph, since the box
  // itself has only 20.
  EXPECT_EQ(brightest, 255);
  EXPECT_TRUE(padding_plain);
  // Width follows the widest line; height the line count.
  auto one = render_text(*font, std::vector<std::string>{"Hello"}, box, 18);
  EXPECT_GT(img.width, one.width);
  EXPECT_GT(img.height, one.height);
  // Huge texts are cut at 4096 pixels.
  auto huge = render_text(*font, std::vector<std::string>{std::string(2000, 'W')}, box, 20);
  EXPECT_EQ(huge.width, 4096u);
}

TEST(MirrorDraw, Placement) {
  // The height is 80% of the screen: 1080 x 0.8 = 864. The width follows the picture, 864 x 1080 /
  // 2400 = 388.8, cut to 388. An unknown 0x0 picture gives a square, and no side goes below 64.
  EXPECT_EQ(initial_window_size(1080, 2400, 1872, 1080), (std::pair<uint32_t, uint32_t>{388, 864}));
  EXPECT_EQ(initial_window_size(0, 0, 1872, 1080), (std::pair<uint32_t, uint32_t>{864, 864}));
  EXPECT_EQ(initial_window_size(2, 2, 10, 10), (std::pair<uint32_t, uint32_t>{64, 64}));
  // The picture already fits in height, so the 500 pixels left over are split into 250 on each
  // side. A picture with a zero side gives an empty rectangle.
  EXPECT_EQ(letterbox_rect(1000, 1000, 500, 1000), (FRect{250, 0, 500, 1000}));
  EXPECT_EQ(letterbox_rect(1000, 0, 500, 1000), (FRect{}));
  // 48 pixels of the window's width are not for the picture, so 548 leaves 500. A narrower window
  // gives 1 and not a wrapped-around unsigned number.
  EXPECT_EQ(picture_area_width(40), 1u);
  EXPECT_EQ(picture_area_width(548), 500u);

  testing::FakeWindow window;
  window.width = 548;
  window.height = 1000;
  fit_window_to_picture(window, false, 2400, 1080);
  // The height of 1000 is kept and the width follows the new shape: 1000 x 2400 / 1080 is 2222,
  // plus the 48 beside the picture.
  EXPECT_EQ(window.sizes.back(), (std::pair<uint32_t, uint32_t>{2222 + 48, 1000}));
  fit_window_to_picture(window, true, 1080, 2400);  // full screen: left alone
  EXPECT_EQ(window.sizes.size(), 1u);

  MirrorWindowState state;
  state.phone_name = "Tablet";
  EXPECT_EQ(window_title(state), "Tablet - KorVane - View only");
  state.control = true;
  state.locked = true;
  EXPECT_EQ(window_title(state), "Tablet - KorVane - Locked");
  state.locked = false;
  EXPECT_EQ(window_title(state), "Tablet - KorVane");
}

TEST(MirrorDraw, OddPicturesAreNotShown) {
  testing::FakeWindow window;
  MirrorWindowState state;
  TextureCache cache;
  Picture even;
  even.width = 4;
  even.height = 2;
  even.luma_stride = 4;
  even.chroma_stride = 2;
  even.y.assign(8, 16);
  even.u.assign(2, 128);
  even.v.assign(2, 128);
  draw_mirror_frame(window, state, even, cache, nullptr);
  EXPECT_TRUE(cache.exists);
  EXPECT_EQ(window.uploads, 1);
  Picture odd = even;
  // I420 chroma covers two pixels across, and an odd width is not drawn. The old texture is
  // dropped as well, so no stale picture stays up, but the frame is still presented.
  odd.width = 3;
  draw_mirror_frame(window, state, odd, cache, nullptr);
  EXPECT_FALSE(cache.exists);
  EXPECT_EQ(window.uploads, 1);
  EXPECT_EQ(window.presents, 2);
}

TEST(MirrorDraw, OverlaysInOrder) {
  auto font = load_ui_font({kDejaVu});
  if (!font) GTEST_SKIP() << "fonts-dejavu-core is not installed";
  testing::FakeWindow window;
  TextureCache cache;
  MirrorWindowState state;
  state.control = true;
  state.locked = true;
  state.help = true;
  // No picture and help: the waiting text and the help, nothing for the lock.
  draw_mirror_frame(window, state, std::nullopt, cache, font.get());
  EXPECT_EQ(window.images, 2);
  state.help = false;
  state.locked = false;
  state.now_ms = 10000;
  state.notice = Notice{"hello", 7100};  // 2.9 s ago
  // The fake window keeps counting across frames, so the counter is cleared before each draw that
  // is checked.
  window.images = 0;
  draw_mirror_frame(window, state, std::nullopt, cache, font.get());
  EXPECT_EQ(window.images, 2);
  // Exactly 3000 ms after it appeared the notice is gone, so the limit itself is excluded and only
  // the waiting text remains.
  state.notice = Notice{"hello", 7000};  // 3.0 s ago
  window.images = 0;
  draw_mirror_frame(window, state, std::nullopt, cache, font.get());
  EXPECT_EQ(window.images, 1);
}

}  // namespace
}  // namespace korvane::mirror
