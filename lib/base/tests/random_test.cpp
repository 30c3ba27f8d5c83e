/*
 * Exercises the random filler, version 4 UUIDs, constant-time comparison, wiping and the secret
 * buffer. The filler tests go through a fixture that passes a fake system call and a device path
 * under a temporary folder, so that interruptions, short reads and failures happen on cue. A test
 * loads the script, calls fill() and then inspects the output buffer, the error or the call count.
 * The script, byte counter and call counter are globals shared with the fake call, and the fixture
 * resets them before each of its tests. The remaining tests use the real system source or a source
 * that repeats one fixed byte.
 */
#include <base/random.hpp>

#include "random_internal.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <unistd.h>

namespace {

using base::Bytes;
using base::RandomError;

// A scripted getrandom(2): each call takes the next step, either an errno to fail with or a
// number of bytes to deliver (the bytes count up from 1 across calls, so that a fill that loses
// or repeats a chunk shows in the output).
struct Step {
  // A nonzero error wins: the call then fails with it and the bytes field is ignored.
  int error = 0;
  size_t bytes = 0;
};
// Global because the fake call is handed over as a plain function pointer and has no object to
// keep its state in.
std::deque<Step> g_script;
uint8_t g_next_byte = 1;
size_t g_calls = 0;

// Once the script has run out, further calls fail with EIO, so a filler that keeps asking ends in
// an error instead of looping on a fake that never finishes.
ssize_t scripted_getrandom(void* buf, size_t len, unsigned) {
  ++g_calls;
  if (g_script.empty()) {
    errno = EIO;
    return -1;
  }
  Step s = g_script.front();
  g_script.pop_front();
  if (s.error != 0) {
    errno = s.error;
    return -1;
  }
  // A step may offer more than was asked for; the cap keeps the write inside the buffer. With 6
  // bytes still wanted, a step of 100 delivers 6.
  size_t n = std::min(len, s.bytes);
  for (size_t i = 0; i < n; ++i) static_cast<uint8_t*>(buf)[i] = g_next_byte++;
  return static_cast<ssize_t>(n);
}

class OsRandomFill : public testing::Test {
 protected:
  void SetUp() override {
    g_script.clear();
    g_next_byte = 1;
    g_calls = 0;
    // The process id and the test name keep the folders of tests running in parallel apart. The
    // test info is non-null here because SetUp runs as part of a test.
    dir_ = std::filesystem::temp_directory_path() /
           ("base_random_test_" + std::to_string(::getpid()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    device_ = (dir_ / "urandom").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Opening the stream truncates an existing file, so the device then holds exactly this content.
  void write_device(const std::string& content) {
    std::ofstream(device_, std::ios::binary) << content;
  }
  base::Result<void, RandomError> fill(std::span<uint8_t> out) {
    // The path pointer borrows from device_, a fixture member that outlives the call.
    return base::detail::os_random_fill(out, {&scripted_getrandom, device_.c_str()});
  }

  std::filesystem::path dir_;
  std::string device_;
};

TEST_F(OsRandomFill, RetriesInterruptedCallsAndContinuesShortReads) {
  // Traced for 10 bytes: an interruption, bytes 1 to 3, an interruption, byte 4, then the last 6
  // out of an offered 100. That makes five calls, and the unbroken count in the output shows that
  // no chunk was lost or written twice.
  g_script = {{EINTR, 0}, {0, 3}, {EINTR, 0}, {0, 1}, {0, 100}};
  Bytes out(10, 0);
  ASSERT_TRUE(fill(out));
  EXPECT_EQ(out, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(g_calls, 5u);
}

TEST_F(OsRandomFill, FallsBackToTheDeviceWhenTheCallIsMissing) {
  write_device("0123456789abcdef");
  // ENOSYS is how the kernel reports a system call it does not have; it is the step that sends the
  // filler to the file.
  g_script = {{ENOSYS, 0}};
  Bytes out(16, 0);
  ASSERT_TRUE(fill(out));
  EXPECT_EQ(std::string(out.begin(), out.end()), "0123456789abcdef");
}

TEST_F(OsRandomFill, ReportsFailuresAsErrors) {
  struct Case {
    const char* what;
    std::deque<Step> script;
    bool device_present;
  };
  // The first script delivers 2 bytes and then fails, which leaves something to clear. In the last
  // case the file holds 5 bytes against the 32 requested.
  const std::vector<Case> cases = {
      {"getrandom fails", {{0, 2}, {EIO, 0}}, true},
      {"getrandom delivers nothing", {{0, 0}}, true},
      {"getrandom refused", {{EPERM, 0}}, true},
      {"device missing", {{ENOSYS, 0}}, false},
      {"device too short", {{ENOSYS, 0}}, true},
  };
  for (const auto& c : cases) {
    // Removes the file left by the previous case; otherwise "device missing" would find one.
    std::filesystem::remove(device_);
    if (c.device_present) write_device("short");
    g_script = c.script;
    // The nonzero pattern makes the later comparison with zeros meaningful: a buffer that was not
    // touched would fail it.
    Bytes out(32, 0xee);
    auto r = fill(out);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), RandomError::unavailable);
    // Whatever was delivered before the failure is not left behind in the buffer.
    EXPECT_EQ(out, Bytes(32, 0)) << c.what;
  }
  EXPECT_EQ(base::error_text(RandomError::unavailable), "secure random generation failed");
}

TEST(SystemRandom, DeliversDistinctBytesOfAnySize) {
  auto a = base::random_bytes(32).value();
  auto b = base::random_bytes(32).value();
  EXPECT_NE(a, b);
  EXPECT_TRUE(base::random_bytes(0).value().empty());

  // Larger than one uninterruptible kernel request.
  Bytes big(1 << 20, 0);
  ASSERT_TRUE(base::random_fill(big));
  std::set<uint8_t> seen(big.begin(), big.end());
  // In 1,048,576 random bytes a given value is expected about 4096 times, so one that is absent
  // points to a broken fill, not to chance.
  EXPECT_EQ(seen.size(), 256u);
  // A failed tail would most likely leave a run of zeros at the end.
  EXPECT_NE(Bytes(big.end() - 64, big.end()), Bytes(64, 0));
}

class FixedSource : public base::RandomSource {
 public:
  explicit FixedSource(uint8_t b, bool ok = true) : b_(b), ok_(ok) {}
  base::Result<void, RandomError> fill(std::span<uint8_t> out) override {
    if (!ok_) return base::unexpected(RandomError::unavailable);
    std::fill(out.begin(), out.end(), b_);
    return {};
  }

 private:
  uint8_t b_;
  bool ok_;
};

TEST(UuidV4, SetsVersionAndVariantOverTheRandomBits) {
  FixedSource ones(0xff), zeros(0x00);
  // Byte 6 keeps its low four bits under version 4, so 0xff becomes 0x4f and 0x00 becomes 0x40.
  // Byte 8 keeps its low six bits under variant 10, giving 0xbf and 0x80.
  EXPECT_EQ(base::uuid_text(base::uuid_v4(ones).value()), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(base::uuid_text(base::uuid_v4(zeros).value()), "00000000-0000-4000-8000-000000000000");

  FixedSource broken(0, false);
  auto r = base::uuid_v4(broken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), RandomError::unavailable);

  auto a = base::uuid_v4().value();
  auto b = base::uuid_v4().value();
  EXPECT_NE(a, b);
  EXPECT_TRUE(base::uuid_is_v4(a));
  EXPECT_EQ(base::uuid_parse(base::uuid_text(a)).value(), a);
}

TEST(ConstantTimeEqual, ComparesContentAndLength) {
  const Bytes x = {1, 2, 3, 4};
  struct Case {
    Bytes other;
    bool equal;
  };
  // The unequal inputs differ in the first byte, in the last byte or in length alone, so a
  // comparison that skips an end or stops at the shorter input is caught.
  const std::vector<Case> cases = {
      {{1, 2, 3, 4}, true}, {{0, 2, 3, 4}, false}, {{1, 2, 3, 5}, false},
      {{1, 2, 3}, false},   {{1, 2, 3, 4, 0}, false}, {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(base::constant_time_equal(x, c.other), c.equal);
  EXPECT_TRUE(base::constant_time_equal(Bytes{}, Bytes{}));
}

TEST(SecureWipe, ZeroesTheWholeRange) {
  Bytes buf(100, 0x5a);
  // Wipes offsets 10 to 89; the 10 bytes on either side must keep their pattern, which catches a
  // write outside the range.
  base::secure_wipe(buf.data() + 10, 80);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 10), Bytes(10, 0x5a));
  EXPECT_EQ(Bytes(buf.begin() + 10, buf.begin() + 90), Bytes(80, 0));
  EXPECT_EQ(Bytes(buf.begin() + 90, buf.end()), Bytes(10, 0x5a));
  base::secure_wipe(nullptr, 0);
}

// The view borrows from its argument. A temporary passed here lives until the end of the full
// expression, long enough for a constructor called in it to read the bytes.
base::ByteView view_of(const Bytes& b) { return b; }

TEST(SecretBytes, HoldsBytesAndNeverShowsReleasedOnes) {
  const Bytes secret = {9, 8, 7, 6, 5, 4, 3, 2};
  base::SecretBytes s(view_of(secret));
  ASSERT_EQ(s.size(), 8u);
  EXPECT_TRUE(base::constant_time_equal(s.view(), secret));

  // Shrinking gives up the tail; growing back within the same storage shows zeros there.
  s.resize(3);
  EXPECT_EQ(Bytes(s.view().begin(), s.view().end()), (Bytes{9, 8, 7}));
  s.resize(8);
  EXPECT_EQ(Bytes(s.view().begin(), s.view().end()), (Bytes{9, 8, 7, 0, 0, 0, 0, 0}));

  // Growing past the storage keeps the content and zero-fills the rest.
  s[7] = 1;
  s.resize(64);
  ASSERT_EQ(s.size(), 64u);
  // The 1 sits in the last of the eight old bytes, so a growth that copies too little shows up.
  Bytes expect = {9, 8, 7, 0, 0, 0, 0, 1};
  expect.resize(64, 0);
  EXPECT_EQ(Bytes(s.view().begin(), s.view().end()), expect);

  base::SecretBytes z(5);
  EXPECT_EQ(Bytes(z.view().begin(), z.view().end()), Bytes(5, 0));

  s.clear();
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.data(), nullptr);
}

TEST(SecretBytes, MovesTransferStorageAndCloneCopies) {
  const Bytes secret = {1, 2, 3};
  base::SecretBytes a(view_of(secret));
  // Taken before the moves, so that later pointer comparisons can tell a handover of the storage
  // from a copy.
  const uint8_t* storage = a.data();

  base::SecretBytes b(std::move(a));
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is defined
  EXPECT_EQ(a.data(), nullptr);
  EXPECT_EQ(b.data(), storage);  // the same storage, no copy left elsewhere

  base::SecretBytes c(view_of(Bytes{7, 7}));
  c = std::move(b);  // c's old storage is released
  EXPECT_EQ(c.data(), storage);
  EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move)

  base::SecretBytes d = c.clone();
  EXPECT_NE(d.data(), c.data());
  // Writing to the clone must leave c[0] at 1, which shows that the two do not share storage.
  d[0] = 42;
  EXPECT_EQ(c[0], 1);
  EXPECT_TRUE(base::constant_time_equal(c.view(), secret));

  c = std::move(c);  // self-move keeps the content
  EXPECT_TRUE(base::constant_time_equal(c.view(), secret));

  base::SecretBytes empty;
  EXPECT_TRUE(empty.empty());
  empty.resize(0);
  EXPECT_TRUE(empty.clone().empty());
}

}  // namespace
