// Stand-in for libFuzzer when the fuzz targets are built with a compiler that lacks it: feeds the
// target the files named on the command line (a folder stands for the files in it, as libFuzzer
// reads a corpus), then random inputs and byte-level mutations of them for a bounded time, so
// every strict decoder gets a smoke run in the ordinary test suite.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  double seconds = 3;
  std::vector<std::vector<uint8_t>> seeds;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--seconds=", 10) == 0) {
      seconds = std::atof(argv[i] + 10);
      continue;
    }
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(argv[i])) {
      for (const auto& e : std::filesystem::directory_iterator(argv[i]))
        if (e.is_regular_file()) files.push_back(e.path());
      std::sort(files.begin(), files.end());  // the same order, and so the same run, every time
    } else {
      files.push_back(argv[i]);
    }
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      if (!in) {
        std::fprintf(stderr, "fuzz driver: cannot read %s\n", f.c_str());
        return 1;
      }
      seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  std::fprintf(stderr, "fuzz driver: %zu seed inputs\n", seeds.size());
  for (auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
  seeds.push_back({});

  std::mt19937_64 rng(0x6b76u);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::vector<uint8_t> buf;
  uint64_t runs = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    for (int burst = 0; burst < 256; ++burst, ++runs) {
      if (rng() % 2 == 0) {
        buf.resize(rng() % 512);
        for (auto& b : buf) b = static_cast<uint8_t>(rng());
        // Bias toward printable text, which most decoders here read.
        if (rng() % 2 == 0)
          for (auto& b : buf) b = static_cast<uint8_t>(0x20 + b % 0x5f);
      } else {
        buf = seeds[rng() % seeds.size()];
        size_t edits = 1 + rng() % 8;
        for (size_t e = 0; e < edits; ++e) {
          switch (rng() % 3) {
            case 0:
              if (!buf.empty()) buf[rng() % buf.size()] = static_cast<uint8_t>(rng());
              break;
            case 1:
              buf.insert(buf.begin() + static_cast<long>(buf.empty() ? 0 : rng() % buf.size()),
                         static_cast<uint8_t>(rng()));
              break;
            default:
              if (!buf.empty()) buf.erase(buf.begin() + static_cast<long>(rng() % buf.size()));
          }
        }
        if (rng() % 16 == 0 && seeds.size() < 4096) seeds.push_back(buf);
      }
      LLVMFuzzerTestOneInput(buf.data(), buf.size());
    }
  }
  std::fprintf(stderr, "fuzz driver: %llu inputs without a fault\n", static_cast<unsigned long long>(runs));
  return 0;
}
