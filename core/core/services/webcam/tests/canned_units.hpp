// Canned camera input for the webcam tests: the access units of 30 fps H.264 recordings from
// ffmpeg (120 units, a key frame every 30), split at the access unit delimiters: a small 320x180
// one, and one at the camera's own 1280x720.
#pragma once

#include <korvane/video/annexb.hpp>

#include <base/bytes.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace korvane::webcam_service::test {

namespace fs = std::filesystem;
using base::Bytes;

inline constexpr int kFrames = 120;
inline constexpr uint64_t kFrameUs = 33333;

inline std::string run_command(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// The access units of a 30 fps recording with a key frame every 30 units, split at the delimiters.
struct Recording {
  int width = 0, height = 0;
  fs::path dir;
  std::vector<Bytes> units;
  std::vector<bool> idr;
};

inline Recording make_recording(int width, int height) {
  Recording rec;
  rec.width = width;
  rec.height = height;
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  rec.dir = fs::path(::testing::TempDir()) / ("korvane-webcam-units-" + std::to_string(getpid()) + "-" + size);
  fs::create_directories(rec.dir);
  const fs::path source = rec.dir / "source.h264";
  const std::string cmd =
      "ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=size=" + size + ":rate=30 -frames:v " +
      std::to_string(kFrames) +
      " -pix_fmt yuv420p -c:v libx264 -profile:v baseline -bf 0 -g 30 -sc_threshold 0 -x264-params aud=1 -bsf:v h264_mp4toannexb "
      "-f h264 -y " +
      source.string();
  if (std::system(cmd.c_str()) != 0) return rec;
  std::ifstream in(source, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string s = ss.str();
  std::vector<size_t> starts;
  for (size_t i = 0; i + 4 < s.size(); ++i)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1 && (s[i + 4] & 0x1F) == 9) starts.push_back(i);
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
    rec.units.emplace_back(s.begin() + long(starts[k]), s.begin() + long(end));
    auto info = video::scan_annexb(rec.units.back());
    rec.idr.push_back(info && info->is_idr && info->has_parameter_sets);
  }
  return rec;
}

// A recording made once per test program; its folder goes when the program ends.
struct KeptRecording {
  Recording rec;
  KeptRecording(int width, int height) : rec(make_recording(width, height)) {}
  ~KeptRecording() {
    std::error_code ec;
    fs::remove_all(rec.dir, ec);
  }
};

inline Recording& recording() {
  static KeptRecording r(320, 180);
  return r.rec;
}

inline Recording& recording_hd() {
  static KeptRecording r(1280, 720);
  return r.rec;
}

}  // namespace korvane::webcam_service::test
