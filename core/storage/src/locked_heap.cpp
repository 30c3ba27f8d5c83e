#include "locked_heap.hpp"

#include <sqlcipher/sqlite3.h>

#include <csetjmp>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace korvane::storage::locked_heap {
namespace {

// Every block starts after a header that names its class (or the C heap) and its usable size.
struct alignas(16) Header {
  uint32_t size_class;
  uint32_t magic;
  uint64_t usable;
};
constexpr uint32_t kMagic = 0x6b766c68;
constexpr uint32_t kFromCHeap = UINT32_MAX;

// Classes from 16 bytes in steps of 16 up to 128, then four to each doubling, up to 64 KiB: a
// block wastes at most a quarter of itself, and a 4 KiB page with its cache header fits 5 KiB.
constexpr size_t kClassCount = 8 + 4 * 9;
constexpr std::array<uint32_t, kClassCount> make_classes() {
  std::array<uint32_t, kClassCount> out{};
  size_t i = 0;
  for (uint32_t s = 16; s <= 128; s += 16) out[i++] = s;
  for (uint32_t base = 128; i < kClassCount; base *= 2)
    for (uint32_t q = 1; q <= 4 && i < kClassCount; ++q) out[i++] = base + base / 4 * q;
  return out;
}
constexpr auto kClasses = make_classes();
static_assert(kClasses.back() == 65536);

// Secret memory comes in mappings of 1 MiB, at most 64 of them.
constexpr size_t kChunkBytes = size_t(1) << 20;
constexpr size_t kMaxChunks = 64;

struct Heap {
  std::mutex mutex;
  std::array<void*, kClassCount> free_lists{};  // each free block's first word points to the next
  std::array<uint8_t*, kMaxChunks> chunks{};
  size_t chunk_count = 0;
  size_t used = 0;       // bytes handed out of the last chunk
  bool growing = true;   // false once a mapping was refused: the C heap serves new blocks
  bool installed = false;
};
Heap& heap() {
  static Heap h;
  return h;
}

// A secret page is given at its first touch, and one the kernel cannot give then stops the toucher
// with SIGBUS (the kernel's populate calls do not take secret memory). So every page of a new
// mapping is touched at once, under a SIGBUS handler that sends the touching thread back here: a
// refusal then only sends blocks to the C heap, and a page once given stays.
thread_local sigjmp_buf* t_touching = nullptr;
struct sigaction g_previous_sigbus;

void on_sigbus(int signal, siginfo_t* info, void* context) {
  if (t_touching) siglongjmp(*t_touching, 1);
  // Not a touch of ours: what was there before handles it.
  if ((g_previous_sigbus.sa_flags & SA_SIGINFO) && g_previous_sigbus.sa_sigaction) {
    g_previous_sigbus.sa_sigaction(signal, info, context);
  } else if (g_previous_sigbus.sa_handler != SIG_DFL && g_previous_sigbus.sa_handler != SIG_IGN) {
    g_previous_sigbus.sa_handler(signal);
  } else {
    ::signal(SIGBUS, SIG_DFL);
    ::raise(SIGBUS);
  }
}

bool touch_every_page(uint8_t* chunk) {
  struct sigaction mine{};
  mine.sa_sigaction = on_sigbus;
  mine.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&mine.sa_mask);
  if (::sigaction(SIGBUS, &mine, &g_previous_sigbus) != 0) return false;
  sigjmp_buf back;
  volatile bool whole = false;
  if (sigsetjmp(back, 1) == 0) {
    t_touching = &back;
    const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    for (size_t at = 0; at < kChunkBytes; at += page) static_cast<volatile uint8_t*>(chunk)[at] = 0;
    whole = true;
  }
  t_touching = nullptr;
  ::sigaction(SIGBUS, &g_previous_sigbus, nullptr);
  return whole;
}

int secret_memory_fd() {
#ifdef SYS_memfd_secret
  return static_cast<int>(::syscall(SYS_memfd_secret, static_cast<unsigned>(O_CLOEXEC)));
#else
  return -1;
#endif
}

// One more mapping of secret memory; null when the kernel refuses it (no secret memory, or the
// locked-memory limit reached).
uint8_t* map_chunk() {
  int fd = secret_memory_fd();
  if (fd < 0) return nullptr;
  void* p = MAP_FAILED;
  if (::ftruncate(fd, static_cast<off_t>(kChunkBytes)) == 0)
    p = ::mmap(nullptr, kChunkBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) return nullptr;
  if (!touch_every_page(static_cast<uint8_t*>(p))) {
    ::munmap(p, kChunkBytes);
    return nullptr;
  }
  return static_cast<uint8_t*>(p);
}

// Fork: the heap's lock is held across it, so that the child's copy of the heap is whole, and the
// child swaps each inherited mapping (shared with the parent) for a private copy at the same
// place, so that nothing it allocates, frees or locks reaches the parent's memory.
void before_fork() { heap().mutex.lock(); }
void after_fork_in_parent() { heap().mutex.unlock(); }
void after_fork_in_child() {
  Heap& s = heap();
  for (size_t i = 0; i < s.chunk_count; ++i) {
    void* copy = ::mmap(nullptr, kChunkBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (copy == MAP_FAILED) std::abort();
    std::memcpy(copy, s.chunks[i], kChunkBytes);
    if (::mremap(copy, kChunkBytes, kChunkBytes, MREMAP_MAYMOVE | MREMAP_FIXED, s.chunks[i]) == MAP_FAILED)
      std::abort();
  }
  s.mutex.unlock();
}

size_t class_of(size_t bytes) {
  return static_cast<size_t>(std::lower_bound(kClasses.begin(), kClasses.end(), bytes) - kClasses.begin());
}

void* from_c_heap(size_t bytes) {
  auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + bytes));
  if (!h) return nullptr;
  *h = Header{kFromCHeap, kMagic, bytes};
  return h + 1;
}

Header* header_of(void* block) {
  auto* h = static_cast<Header*>(block) - 1;
  if (h->magic != kMagic) std::abort();  // not a block of this heap: memory is corrupt
  return h;
}

// A block of the class, from its free list or carved from secret memory; null when neither has one.
void* take(Heap& s, size_t c) {
  std::lock_guard lock(s.mutex);
  if (void* b = s.free_lists[c]) {
    std::memcpy(&s.free_lists[c], b, sizeof(void*));
    return b;
  }
  const size_t need = sizeof(Header) + kClasses[c];
  if (s.chunk_count == 0 || s.used + need > kChunkBytes) {
    if (!s.growing || s.chunk_count == kMaxChunks) return nullptr;
    uint8_t* chunk = map_chunk();
    if (!chunk) {
      s.growing = false;
      return nullptr;
    }
    s.chunks[s.chunk_count++] = chunk;
    s.used = 0;
  }
  auto* h = reinterpret_cast<Header*>(s.chunks[s.chunk_count - 1] + s.used);
  s.used += need;
  *h = Header{static_cast<uint32_t>(c), kMagic, kClasses[c]};
  return h + 1;
}

int sqlite_init(void*) { return SQLITE_OK; }
void sqlite_shutdown(void*) {}
void* sqlite_malloc(int n) { return allocate(n); }
void sqlite_free(void* p) { release(p); }
void* sqlite_realloc(void* p, int n) { return reallocate(p, n); }
int sqlite_size(void* p) { return usable_size(p); }
int sqlite_roundup(int n) { return round_up(n); }

const sqlite3_mem_methods kMethods = {sqlite_malloc, sqlite_free,   sqlite_realloc, sqlite_size,
                                      sqlite_roundup, sqlite_init, sqlite_shutdown, nullptr};

}  // namespace

void* allocate(int bytes) {
  if (bytes <= 0) return nullptr;
  const auto n = static_cast<size_t>(bytes);
  if (n <= kClasses.back())
    if (void* b = take(heap(), class_of(n))) return b;
  return from_c_heap(n);
}

void release(void* block) {
  if (!block) return;
  Header* h = header_of(block);
  if (h->size_class == kFromCHeap) {
    std::free(h);
    return;
  }
  Heap& s = heap();
  std::lock_guard lock(s.mutex);
  std::memcpy(block, &s.free_lists[h->size_class], sizeof(void*));
  s.free_lists[h->size_class] = block;
}

void* reallocate(void* block, int bytes) {
  if (!block) return allocate(bytes);
  if (bytes <= 0) {
    release(block);
    return nullptr;
  }
  const int have = usable_size(block);
  if (bytes <= have) return block;
  void* grown = allocate(bytes);
  if (!grown) return nullptr;
  std::memcpy(grown, block, static_cast<size_t>(have));
  release(block);
  return grown;
}

int usable_size(void* block) { return block ? static_cast<int>(header_of(block)->usable) : 0; }

int round_up(int bytes) {
  if (bytes > 0 && static_cast<size_t>(bytes) <= kClasses.back())
    return static_cast<int>(kClasses[class_of(static_cast<size_t>(bytes))]);
  return (bytes + 7) & ~7;
}

bool in_secret_memory(const void* block) {
  Heap& s = heap();
  std::lock_guard lock(s.mutex);
  const auto* p = static_cast<const uint8_t*>(block);
  for (size_t i = 0; i < s.chunk_count; ++i)
    if (p >= s.chunks[i] && p < s.chunks[i] + kChunkBytes) return true;
  return false;
}

bool install() {
  static const bool done = [] {
    // Only a kernel that gives secret memory makes the heap worth it; the first mapping is taken
    // now, so that the answer is known before SQLite starts.
    Heap& s = heap();
    {
      std::lock_guard lock(s.mutex);
      uint8_t* chunk = map_chunk();
      if (!chunk) return false;
      s.chunks[s.chunk_count++] = chunk;
      s.used = 0;
    }
    if (::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) != 0) return false;
    if (sqlite3_config(SQLITE_CONFIG_MALLOC, &kMethods) != SQLITE_OK) return false;
    s.installed = true;
    return true;
  }();
  return done;
}

bool installed() {
  Heap& s = heap();
  std::lock_guard lock(s.mutex);
  return s.installed;
}

}  // namespace korvane::storage::locked_heap
