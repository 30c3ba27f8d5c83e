// SQLite's heap in secret memory: the blocks an encrypted store's SQLite takes lie there and keep
// their sizes, larger ones come from the C heap, and a forked child works on a copy of its own.
#include "../src/locked_heap.hpp"
#include "test_util.hpp"

#include <korvane/storage/records.hpp>

#include <gtest/gtest.h>

#include <sqlcipher/sqlite3.h>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace korvane::storage {
namespace {

bool kernel_has_secret_memory() {
#ifdef SYS_memfd_secret
  long fd = ::syscall(SYS_memfd_secret, 0u);
  if (fd < 0) return false;
  ::close(static_cast<int>(fd));
  return true;
#else
  return false;
#endif
}

class LockedHeapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kernel_has_secret_memory()) GTEST_SKIP() << "this kernel gives no secret memory";
    // The first store opened in the process puts the heap in place before SQLite starts.
    auto store = open_store(dir_.path(), testing::test_secret());
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE(locked_heap::installed());
  }
  testing::TempDir dir_;
};

TEST_F(LockedHeapTest, SqliteBlocksLieInSecretMemoryAndKeepTheirSizes) {
  struct Case {
    int bytes;
    bool secret;
  };
  const Case cases[] = {{1, true},         {16, true},     {17, true},     {100, true},
                        {4368, true},      {65536, true},  {65537, false}, {200000, false}};
  std::vector<void*> blocks;
  for (const auto& c : cases) {
    void* p = sqlite3_malloc(c.bytes);
    ASSERT_NE(p, nullptr) << c.bytes;
    EXPECT_EQ(locked_heap::in_secret_memory(p), c.secret) << c.bytes;
    EXPECT_GE(sqlite3_msize(p), sqlite3_uint64(c.bytes)) << c.bytes;
    EXPECT_LE(sqlite3_msize(p), sqlite3_uint64(c.bytes + c.bytes / 4 + 16)) << c.bytes;
    std::memset(p, 0x5a, size_t(c.bytes));
    blocks.push_back(p);
  }
  // A block grown keeps its bytes, whichever heap it moves to.
  for (size_t i = 0; i < blocks.size(); ++i) {
    const int had = cases[i].bytes;
    void* grown = sqlite3_realloc(blocks[i], had * 3);
    ASSERT_NE(grown, nullptr) << had;
    for (int b = 0; b < had; ++b) ASSERT_EQ(static_cast<uint8_t*>(grown)[b], 0x5a) << had;
    blocks[i] = grown;
  }
  for (void* p : blocks) sqlite3_free(p);
  // A freed block is taken again before new memory is.
  void* again = sqlite3_malloc(100);
  EXPECT_TRUE(locked_heap::in_secret_memory(again));
  sqlite3_free(again);
}

TEST_F(LockedHeapTest, AForkedChildWritesNothingIntoItsParentsHeap) {
  auto* kept = static_cast<uint8_t*>(sqlite3_malloc(64));
  ASSERT_TRUE(locked_heap::in_secret_memory(kept));
  std::memset(kept, 0xab, 64);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child overwrites and frees the inherited block, and works with a store of its own.
    std::memset(kept, 0, 64);
    sqlite3_free(kept);
    void* mine = sqlite3_malloc(64);
    if (mine) std::memset(mine, 0x11, 64);
    auto store = open_store(dir_.path(), testing::test_secret());
    if (!store || !records::put(store->connection(), "child/1", base::Bytes(8, 1))) _exit(2);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (int i = 0; i < 64; ++i) ASSERT_EQ(kept[i], 0xab) << i;
  // The parent's heap goes on serving, and sees the child's committed record.
  auto store = open_store(dir_.path(), testing::test_secret());
  ASSERT_TRUE(store.has_value());
  auto row = records::get(store->connection(), "child/1");
  ASSERT_TRUE(row.has_value() && row->has_value());
  sqlite3_free(kept);
}

}  // namespace
}  // namespace korvane::storage
