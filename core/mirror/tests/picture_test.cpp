/*
 * Checks the path from a decoded I420 picture to a PNG on disk: colour conversion, choice of the
 * pictures folder, file naming, and finally the whole screenshot call against a temporary home.
 * The early tests feed strings and small flat pictures straight to the helpers. The last one reads
 * the written file back with libpng, so it covers the conversion and the folder and name rules
 * together. Failures are checked through the notice text that the call returns.
 */
#include <korvane/mirror/picture.hpp>

#include <base/user_dirs.hpp>

#include <gtest/gtest.h>

#include <png.h>

#include <filesystem>
#include <fstream>

namespace korvane::mirror {
namespace {

namespace fs = std::filesystem;

// Builds a one-colour I420 picture. Chroma planes round up, so a 3x3 picture with a pad of 5 gets
// strides 8 and 7, 24 luma bytes and 14 bytes in each chroma plane.
Picture flat(uint32_t w, uint32_t h, uint8_t y, uint8_t u, uint8_t v, uint32_t stride_pad = 0) {
  Picture p;
  p.width = w;
  p.height = h;
  p.luma_stride = w + stride_pad;
  p.chroma_stride = (w + 1) / 2 + stride_pad;
  p.y.assign(size_t{p.luma_stride} * h, y);
  p.u.assign(size_t{p.chroma_stride} * ((h + 1) / 2), u);
  p.v.assign(size_t{p.chroma_stride} * ((h + 1) / 2), v);
  return p;
}

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/mirror-picture-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

TEST(MirrorPicture, Bt601LimitedRange) {
  struct Case {
    uint8_t y, u, v;
    uint8_t r, g, b;
  };
  // Black, white, and two colours worked out from the coefficients by hand.
  const Case cases[] = {
      {16, 128, 128, 0, 0, 0},
      {235, 128, 128, 255, 255, 255},
      {81, 90, 240, 254, 0, 0},    // R 254.41, G -0.5 and B -0.99 clamp to 0
      {100, 200, 50, 0, 133, 243},  // R -26.7, G 132.97, B 243.0
  };
  for (const auto& c : cases) {
    auto rgb = i420_to_rgb24(flat(2, 2, c.y, c.u, c.v));
    ASSERT_TRUE(rgb);
    // A 2x2 picture has a single U and a single V sample, so all four pixels must come out as the
    // same RGB triple.
    EXPECT_EQ(rgb->pixels, (base::Bytes{c.r, c.g, c.b, c.r, c.g, c.b, c.r, c.g, c.b, c.r, c.g, c.b})) << int(c.y);
  }
  // Strides are honoured, and the chroma of odd sizes is rounded up.
  auto odd = i420_to_rgb24(flat(3, 3, 16, 128, 128, 5));
  ASSERT_TRUE(odd);
  // 3 x 3 pixels x 3 bytes is 27: the output rows are packed, without the input's padding.
  EXPECT_EQ(odd->pixels.size(), 27u);
  Picture short_chroma = flat(4, 4, 16, 128, 128);
  // A 4x4 picture needs 4 bytes of U. With 3 left the conversion must give no result instead of
  // reading past the plane.
  short_chroma.u.pop_back();
  EXPECT_FALSE(i420_to_rgb24(short_chroma));
}

TEST(MirrorPicture, PicturesFolder) {
  const std::string home = "/home/ann";
  EXPECT_EQ(base::user_dirs::lookup(home, "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n", "XDG_PICTURES_DIR"), "/home/ann/Bilder");
  EXPECT_EQ(base::user_dirs::lookup(home, "  XDG_PICTURES_DIR=\"$HOME\"\r\n", "XDG_PICTURES_DIR"), "/home/ann");
  EXPECT_EQ(base::user_dirs::lookup(home, "XDG_PICTURES_DIR=\"/srv/pics\"", "XDG_PICTURES_DIR"), "/srv/pics");
  // The quoted relative value is not the answer here; the absolute, unquoted line after it is.
  EXPECT_EQ(base::user_dirs::lookup(home, "XDG_PICTURES_DIR=\"pics\"\nXDG_PICTURES_DIR=/x\n", "XDG_PICTURES_DIR"), "/x");
  // Neither a commented-out line nor a longer key that merely starts with the wanted name may
  // match.
  EXPECT_EQ(base::user_dirs::lookup(home, "# XDG_PICTURES_DIR=/x\nXDG_PICTURES_DIRS=/y\n", "XDG_PICTURES_DIR"), std::nullopt);
  EXPECT_EQ(screenshot_dir(home, "XDG_PICTURES_DIR=\"relative\"\n"), "/home/ann/Pictures/KorVane");
  EXPECT_EQ(screenshot_dir(home, std::nullopt), "/home/ann/Pictures/KorVane");
  EXPECT_EQ(screenshot_dir(home, "XDG_PICTURES_DIR=\"$HOME/Bilder\""), "/home/ann/Bilder/KorVane");
}

TEST(MirrorPicture, FileNames) {
  EXPECT_EQ(screenshot_file_name("Tab 8 Pro", 987), "Tab 8 Pro 987.png");
  EXPECT_EQ(screenshot_file_name("a/b.c", 1), "a_b_c 1.png");
  EXPECT_EQ(screenshot_file_name("   ", 2), "Phone 2.png");
  EXPECT_EQ(screenshot_file_name("Телефон (2)", 3), "Телефон (2) 3.png");
  EXPECT_EQ(screenshot_file_name("a\tb", 4), "a_b 4.png");
  // The name part is cut to 64 characters before the number and extension are added.
  EXPECT_EQ(screenshot_file_name(std::string(70, 'x'), 5), std::string(64, 'x') + " 5.png");
}

TEST(MirrorPicture, ScreenshotsOnDisk) {
  TempDir home;
  Picture p = flat(4, 2, 235, 128, 128);
  EXPECT_EQ(take_screenshot(std::nullopt, "P", home.path.c_str(), 1), "Nothing to save yet");
  EXPECT_EQ(take_screenshot(p, "P", nullptr, 1), "No pictures folder to save into");
  Picture broken = p;
  // A 4x2 picture needs 8 luma bytes, so 3 make the conversion fail before anything is written.
  broken.y.resize(3);
  EXPECT_EQ(take_screenshot(broken, "P", home.path.c_str(), 1), "The screenshot could not be made");

  std::string notice = take_screenshot(p, "My phone", home.path.c_str(), 42);
  fs::path file = home.path / "Pictures/KorVane/My phone 42.png";
  EXPECT_EQ(notice, "Saved to " + file.string());
  png_image image{};
  // libpng's simplified API requires the version to be set before reading begins. The format is
  // set afterwards, because PNG_IMAGE_SIZE derives the buffer size from it: 4 x 2 x 3 = 24 bytes.
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&image, file.c_str()));
  image.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr));
  EXPECT_EQ(image.width, 4u);
  EXPECT_EQ(image.height, 2u);
  EXPECT_EQ(pixels, std::vector<uint8_t>(24, 255));

  // A target that cannot be replaced leaves neither it nor a temporary file behind.
  fs::path blocked = home.path / "Pictures/KorVane/P 7.png";
  // A directory with something in it now holds the target name, so a file cannot be renamed over
  // it.
  fs::create_directories(blocked / "inside");
  EXPECT_EQ(take_screenshot(p, "P", home.path.c_str(), 7), "The screenshot could not be saved");
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(home.path / "Pictures/KorVane")) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);  // only the first screenshot
  // A pictures folder that cannot be made.
  TempDir other;
  // A regular file named Pictures stands where the folder would go, so creating the KorVane folder
  // below it fails.
  std::ofstream(other.path / "Pictures") << "a file";
  EXPECT_EQ(take_screenshot(p, "P", other.path.c_str(), 8), "The screenshot could not be saved");
}

}  // namespace
}  // namespace korvane::mirror
