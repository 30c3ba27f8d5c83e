/*
 * Checks H.264 decoding against ffmpeg, which has to be on the PATH together with libx264. Each
 * clip is encoded once, decoded by ffmpeg into reference frames, and cut into access units that
 * are fed to the decoder one by one. Pictures are repacked without stride padding before they are
 * compared byte for byte. Two smaller tests cover the Annex B splitter and the slot that holds the
 * newest picture. The last test carries a decoded picture on through RGB conversion and the
 * screenshot call.
 */
#include <korvane/mirror/picture.hpp>
#include <korvane/mirror/video.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace korvane::mirror {
namespace {

namespace fs = std::filesystem;
using base::Bytes;

std::vector<Bytes> units_of(const Bytes& data) {
  std::vector<Bytes> out;
  // The splitter's units are copied into vectors of their own, so they can be compared with the
  // expected lists and do not depend on data any longer.
  for (auto u : split_annexb(data)) out.emplace_back(u.begin(), u.end());
  return out;
}

TEST(MirrorVideo, SplitsAnnexB) {
  struct Case {
    Bytes data;
    std::vector<Bytes> units;
  };
  // Bytes ahead of the first start code are dropped, and input without a start code gives no
  // units. A bare start code at the end still counts as a unit.
  const Case cases[] = {
      {{0, 0, 1, 9, 0, 0, 1, 5, 6}, {{0, 0, 1, 9}, {0, 0, 1, 5, 6}}},
      // A four-byte start code: the first zero belongs to no unit, or to the unit before.
      {{0, 0, 0, 1, 7, 8, 0, 0, 0, 1, 8}, {{0, 0, 1, 7, 8, 0}, {0, 0, 1, 8}}},
      {{0xAA, 0xBB, 0, 0, 1, 5}, {{0, 0, 1, 5}}},
      {{1, 2, 3, 0, 0, 2, 0, 1}, {}},
      {{0, 0, 1}, {{0, 0, 1}}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(units_of(c.data), c.units);
}

TEST(MirrorVideo, SlotKeepsOnlyTheNewest) {
  PictureSlot slot;
  EXPECT_FALSE(slot.take());
  Picture a, b;
  // The widths serve only as labels that tell the two pictures apart.
  a.width = 2;
  b.width = 4;
  slot.store(a);
  slot.store(b);
  auto got = slot.take();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->width, 4u);
  // Taking a picture empties the slot, so the same one is not handed out twice.
  EXPECT_FALSE(slot.take());
}

// Streams made by ffmpeg with libx264 (baseline, access unit delimiters, four-byte start codes)
// and ffmpeg's own decode of them as the reference.
struct Clip {
  Bytes stream;
  std::vector<Bytes> frames;  // yuv420p, tightly packed
  uint32_t width, height;
};

// The folder is shared by all tests of the suite and removed after the last one, so each clip
// needs its own name; ffmpeg's -y would overwrite an earlier file silently.
class FfmpegStreams : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/mirror-video-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  static Bytes read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Encodes a test pattern, then lets ffmpeg decode that same file for the reference frames. With
  // -g 4 there is a key frame at least every fourth frame, so clips of five or six frames also
  // cover a second one. Without B-frames the n-th access unit belongs to the n-th reference frame.
  static Clip make(uint32_t w, uint32_t h, int frames, const char* name) {
    fs::path h264 = dir_ / (std::string(name) + ".h264"), yuv = dir_ / (std::string(name) + ".yuv");
    std::string size = std::to_string(w) + "x" + std::to_string(h);
    std::string encode = "ffmpeg -v error -y -f lavfi -i testsrc2=size=" + size + ":rate=30 -frames:v " +
                         std::to_string(frames) +
                         " -c:v libx264 -profile:v baseline -bf 0 -g 4 -x264-params aud=1 -pix_fmt yuv420p -f h264 " +
                         h264.string();
    std::string decode = "ffmpeg -v error -y -i " + h264.string() + " -f rawvideo -pix_fmt yuv420p " + yuv.string();
    EXPECT_EQ(std::system(encode.c_str()), 0) << encode;
    EXPECT_EQ(std::system(decode.c_str()), 0) << decode;
    Clip clip{read(h264), {}, w, h};
    Bytes raw = read(yuv);
    // I420 takes one byte of luma per pixel and two quarter-size chroma planes, so 1080 x 2400
    // gives 3,888,000 bytes. The formula needs even sizes.
    size_t frame = size_t{w} * h * 3 / 2;
    // An incomplete frame at the end is not stored; the count check below would then fail.
    for (size_t at = 0; at + frame <= raw.size(); at += frame) clip.frames.emplace_back(raw.begin() + at, raw.begin() + at + frame);
    EXPECT_EQ(clip.frames.size(), size_t(frames));
    return clip;
  }
  // The access units of a stream, cut before each delimiter's four-byte start code, as a phone
  // sends them (x264 writes the delimiters with four-byte start codes).
  static std::vector<Bytes> access_units(const Bytes& stream) {
    std::vector<size_t> cuts;
    for (size_t i = 0; i + 4 < stream.size(); ++i) {
      // Type 9 in the low five bits marks an access unit delimiter. Four-byte start codes are
      // required here, so a three-byte one does not begin a new unit.
      if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 0 && stream[i + 3] == 1 && (stream[i + 4] & 0x1F) == 9) {
        cuts.push_back(i);
      }
    }
    std::vector<Bytes> out;
    for (size_t k = 0; k < cuts.size(); ++k) {
      size_t end = k + 1 < cuts.size() ? cuts[k + 1] : stream.size();
      out.emplace_back(stream.begin() + cuts[k], stream.begin() + end);
    }
    return out;
  }
  // Copies only the visible part of each row, because the decoder's strides may be wider than the
  // picture while ffmpeg's raw output has no padding. Halving the sizes is exact for the even
  // clips used here.
  static Bytes packed(const Picture& p) {
    Bytes out;
    for (uint32_t r = 0; r < p.height; ++r) out.insert(out.end(), p.y.begin() + r * p.luma_stride, p.y.begin() + r * p.luma_stride + p.width);
    for (const Bytes* plane : {&p.u, &p.v}) {
      for (uint32_t r = 0; r < p.height / 2; ++r) {
        auto row = plane->begin() + r * p.chroma_stride;
        out.insert(out.end(), row, row + p.width / 2);
      }
    }
    return out;
  }
  static inline fs::path dir_;
};

TEST_F(FfmpegStreams, PicturesEqualFfmpegsDecodeByteForByte) {
  // A portrait phone that turns to landscape mid-stream.
  Clip portrait = make(1080, 2400, 6, "portrait");
  Clip landscape = make(2400, 1080, 5, "landscape");
  // One decoder serves both clips, so the change from 1080x2400 to 2400x1080 happens inside a
  // running decoder, as it does when a phone is turned.
  auto decoder = H264Decoder::create();
  ASSERT_TRUE(decoder);
  size_t compared = 0;
  for (const Clip* clip : {&portrait, &landscape}) {
    auto aus = access_units(clip->stream);
    ASSERT_EQ(aus.size(), clip->frames.size());
    for (size_t i = 0; i < aus.size(); ++i) {
      EXPECT_EQ(Bytes(aus[i].begin(), aus[i].begin() + 4), (Bytes{0, 0, 0, 1}));
      auto picture = decoder->decode(aus[i]);
      // Every access unit must give its picture from the same call. A decoder that held frames
      // back would fail here or shift all later comparisons.
      ASSERT_TRUE(picture) << i;
      EXPECT_EQ(picture->width, clip->width);
      EXPECT_EQ(picture->height, clip->height);
      EXPECT_EQ(picture->y.size(), size_t{picture->luma_stride} * picture->height);
      EXPECT_EQ(packed(*picture), clip->frames[i]) << "frame " << i << " of " << clip->width << "x" << clip->height;
      ++compared;
    }
  }
  // 6 portrait and 5 landscape frames; the total guards against loops that compared nothing.
  EXPECT_EQ(compared, 11u);
}

TEST_F(FfmpegStreams, TwoAccessUnitsInOneMessageLeaveTheSecond) {
  Clip clip = make(320, 240, 3, "small");
  auto aus = access_units(clip.stream);
  ASSERT_EQ(aus.size(), 3u);
  auto decoder = H264Decoder::create();
  ASSERT_TRUE(decoder);
  // Both units go in as one buffer. The decoder has to work through the first, because the second
  // refers to it, and return only the later picture.
  Bytes two = aus[0];
  two.insert(two.end(), aus[1].begin(), aus[1].end());
  auto picture = decoder->decode(two);
  ASSERT_TRUE(picture);
  EXPECT_EQ(packed(*picture), clip.frames[1]);
  // Garbage and truncated units are survived; the next whole unit decodes.
  EXPECT_FALSE(decoder->decode(Bytes{0, 0, 1, 0x65, 0xFF, 0xFF, 0xFF}));
  EXPECT_FALSE(decoder->decode(Bytes(aus[2].begin(), aus[2].begin() + aus[2].size() / 2)));
  EXPECT_FALSE(decoder->decode(Bytes{1, 2, 3}));
  // The opening unit of the clip holds a key frame and its parameter sets, so a new decoder can
  // show it without any earlier input.
  auto fresh = H264Decoder::create();
  auto again = fresh->decode(aus[0]);
  ASSERT_TRUE(again);
  EXPECT_EQ(packed(*again), clip.frames[0]);
}


TEST_F(FfmpegStreams, ScreenshotsMatchFfmpegsRgb) {
  Clip clip = make(640, 480, 2, "shot");
  auto decoder = H264Decoder::create();
  // Only the first unit is decoded, matching the -frames:v 1 that ffmpeg gets below.
  auto picture = decoder->decode(access_units(clip.stream)[0]);
  ASSERT_TRUE(picture);
  // ffmpeg's own conversion of the same frame to RGB.
  fs::path rgb = dir_ / "shot.rgb";
  // Reads the shot.h264 file that make left in the shared folder, so the clip's name and this path
  // must stay the same.
  std::string cmd = "ffmpeg -v error -y -i " + (dir_ / "shot.h264").string() + " -frames:v 1 -f rawvideo -pix_fmt rgb24 " +
                    rgb.string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  Bytes theirs = read(rgb);
  auto ours = i420_to_rgb24(*picture);
  ASSERT_TRUE(ours);
  ASSERT_EQ(ours->pixels.size(), theirs.size());
  double squared = 0;
  for (size_t i = 0; i < theirs.size(); ++i) {
    double d = double(ours->pixels[i]) - double(theirs[i]);
    squared += d * d;
  }
  // The two converters may round differently, so the test asks for closeness and not equality. 40
  // dB is a mean squared error of 65025 / 10000, about 6.5, or roughly 2.5 levels per channel.
  double psnr = 10 * std::log10(255.0 * 255.0 / (squared / theirs.size()));
  EXPECT_GE(psnr, 40) << psnr;
  // The saved file is a valid PNG.
  fs::path home = dir_ / "home";
  fs::create_directories(home);
  std::string notice = take_screenshot(*picture, "Tablet", home.c_str(), 1234);
  fs::path png = home / "Pictures/KorVane/Tablet 1234.png";
  ASSERT_EQ(notice, "Saved to " + png.string());
  // The quotes are needed because the file name contains a space. pngcheck must be installed,
  // since a missing command also gives a non-zero status.
  EXPECT_EQ(std::system(("pngcheck -q '" + png.string() + "'").c_str()), 0);
}

}  // namespace
}  // namespace korvane::mirror
