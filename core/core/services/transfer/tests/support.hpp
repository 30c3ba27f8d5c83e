// Small helpers for the transfer tests: a temporary folder, random files and shell commands.
#pragma once

#include <gtest/gtest.h>

#include <base/bytes.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <sys/stat.h>

namespace korvane::transfer_test {

// Owns a freshly made folder for one test: the constructor creates it and the destructor deletes
// it with everything inside.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = std::string(::testing::TempDir()) + "korvane-transfer-XXXXXX";
    // mkdtemp fills in the X's of tmpl in place; on failure path_ stays empty, and the destructor
    // then runs no rm.
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  ~TempDir() {
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline base::Bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  base::Bytes out(n);
  // Keeps the low 8 bits of each 32-bit draw; the same seed and length give the same bytes on
  // every run.
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

inline void write_file(const std::string& path, base::ByteView data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline base::Bytes read_file(const std::string& path) {
  // A file that cannot be opened reads as empty bytes, just like an empty file.
  std::ifstream f(path, std::ios::binary);
  return base::Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Standard output of a shell command, or nothing when it failed.
inline std::optional<std::string> shell(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // Any non-zero exit discards the output, so a successful but silent command still yields an
  // empty string, which tests as true.
  if (::pclose(p) != 0) return std::nullopt;
  return out;
}

inline unsigned mode_of(const std::string& path) {
  struct stat st;
  // 0xFFFF lies above the 07777 mask, so failure cannot pass for a real mode.
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFF;
}

inline bool exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symlink counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace korvane::transfer_test
