// Whole-file reads: the size limit, files that cannot be read, and a FIFO with no writer, which
// must not hang the reader at the open.
#include <base/fd.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "fd-test-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

TEST(ReadFile, LimitsAndUnreadablePaths) {
  TempDir dir;
  std::string big(200000, 'x');  // more than one read's worth
  std::ofstream(dir.path / "f") << big;
  std::ofstream(dir.path / "empty");
  const auto f = (dir.path / "f").string();
  EXPECT_EQ(base::read_file(f.c_str()), big);
  EXPECT_EQ(base::read_file(f.c_str(), big.size()), big);
  EXPECT_EQ(base::read_file(f.c_str(), big.size() - 1), std::nullopt);
  EXPECT_EQ(base::read_file((dir.path / "empty").c_str(), 0), std::string());
  EXPECT_EQ(base::read_file((dir.path / "missing").c_str()), std::nullopt);
  EXPECT_EQ(base::read_file(dir.path.c_str()), std::nullopt);  // a folder
}

TEST(ReadFile, AFifoWithoutWriterDoesNotBlock) {
  TempDir dir;
  const auto fifo = (dir.path / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(base::read_file(fifo.c_str()), std::string());
}

TEST(WriteAll, EveryByteReachesAPipe) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::string text(30000, 'y');
  ASSERT_TRUE(base::write_all(p[1], text));
  ::close(p[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  ::close(p[0]);
  EXPECT_EQ(got, text);
  EXPECT_FALSE(base::write_all(-1, "z"));
}

}  // namespace
