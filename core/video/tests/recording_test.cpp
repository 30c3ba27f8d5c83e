// A real H.264 recording from ffmpeg (libx264, one access unit delimiter per picture) through the
// video framing: split at the delimiters, every access unit passes the Annex B check with the
// right key-frame facts, is sealed, admitted and opened through the receiving side's stream
// state, and the opened units, written one after the other, are ffmpeg's bytes again: ffprobe
// counts every picture and OpenH264 (the mirror window's decoder) decodes every one.
#include <korvane/mirror/video.hpp>
#include <korvane/video/annexb.hpp>
#include <korvane/video/frame.hpp>
#include <korvane/video/live.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace korvane::video {
namespace {

using base::Bytes;
namespace fs = std::filesystem;

constexpr int kFrames = 120;
constexpr int kGop = 60;

std::string run(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string s = ss.str();
  return Bytes(s.begin(), s.end());
}

std::vector<Bytes> split_at_delimiters(const Bytes& s) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 4 < s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1 && (s[i + 4] & 0x1F) == 9) starts.push_back(i);
  }
  std::vector<Bytes> units;
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
    units.emplace_back(s.begin() + static_cast<long>(starts[k]), s.begin() + static_cast<long>(end));
  }
  return units;
}

class Recording : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("korvane-video-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    source_ = dir_ / "source.h264";
    const std::string cmd =
        "ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc2=size=640x360:rate=60 -frames:v " +
        std::to_string(kFrames) +
        " -c:v libx264 -profile:v baseline -bf 0 -g " + std::to_string(kGop) +
        " -x264-params aud=1 -bsf:v h264_mp4toannexb -f h264 -y " + source_.string();
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "ffmpeg (with libx264) is needed";
    units_ = split_at_delimiters(read_file(source_));
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_, source_;
  std::vector<Bytes> units_;
};

TEST_F(Recording, AccessUnitsTravelSealedAndDecodeAgain) {
  ASSERT_EQ(units_.size(), static_cast<size_t>(kFrames));
  const Bytes key(32, 0x61);
  FrameSealer sender(key, 11);
  auto state = LiveStreamState::create(key, 11, 12);
  auto decoder = mirror::H264Decoder::create();
  ASSERT_TRUE(decoder);
  const fs::path received = dir_ / "received.h264";
  std::ofstream out(received, std::ios::binary);
  int pictures = 0;
  for (int i = 0; i < kFrames; ++i) {
    auto info = scan_annexb(units_[i]);
    ASSERT_TRUE(info) << i;
    const bool key_frame = i % kGop == 0;
    EXPECT_EQ(info->is_idr, key_frame) << i;
    EXPECT_EQ(info->has_parameter_sets, key_frame) << i;
    auto sealed = seal_frame(sender, uint64_t(i) * 16'667, FrameFlags{info->is_idr}, units_[i]).value();
    std::array<uint8_t, kFrameHeaderSize> head{};
    std::memcpy(head.data(), sealed.data(), head.size());
    auto header = parse_frame_header(head);
    ASSERT_TRUE(header) << i;
    // 60 frames a second stay well inside the stream's admission.
    ASSERT_TRUE(state->admit(uint64_t(i) * 16, header->length)) << i;
    auto opened = state->open(*header, base::ByteView(sealed).subspan(kFrameHeaderSize));
    ASSERT_TRUE(opened) << i;
    ASSERT_EQ(opened->payload, units_[i]) << i;
    EXPECT_EQ(opened->flags.key_frame, key_frame);
    out.write(reinterpret_cast<const char*>(opened->payload.data()), static_cast<std::streamsize>(opened->payload.size()));
    if (auto picture = decoder->decode(opened->payload)) {
      ++pictures;
      EXPECT_EQ(picture->width, 640u);
      EXPECT_EQ(picture->height, 360u);
    }
  }
  out.close();
  EXPECT_EQ(pictures, kFrames);
  EXPECT_EQ(read_file(received), read_file(source_));
  const std::string probe = run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                "stream=nb_read_frames,width,height -of csv=p=0 " + received.string());
  EXPECT_EQ(probe, "640,360," + std::to_string(kFrames) + "\n");
}

TEST_F(Recording, ADamagedUnitFailsTheCheck) {
  ASSERT_FALSE(units_.empty());
  // The forbidden bit set in the slice header of the first picture.
  Bytes damaged = units_[0];
  size_t slice = 0;
  for (size_t i = 0; i + 3 < damaged.size(); ++i) {
    if (damaged[i] == 0 && damaged[i + 1] == 0 && damaged[i + 2] == 1 && (damaged[i + 3] & 0x1F) == 5) {
      slice = i + 3;
      break;
    }
  }
  ASSERT_NE(slice, 0u);
  damaged[slice] |= 0x80;
  EXPECT_EQ(scan_annexb(damaged).error(), AnnexBError::forbidden_bit);
  // A unit cut before its slice carries only parameter sets.
  EXPECT_EQ(scan_annexb(base::ByteView(units_[0]).first(slice - 3)).error(), AnnexBError::no_slice);
}

}  // namespace
}  // namespace korvane::video
