// The replacement of the global allocation functions behind freed_memory.hpp. Every block carries
// a header with its requested size, so operator delete knows exactly which bytes the block held.
// The hook itself never allocates: the arena is one anonymous mapping made at the first arm().
#include "freed_memory.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// 512 MiB of address space. The mapping reserves no memory, so only the pages that records touch
// cost anything.
constexpr size_t kArenaBytes = size_t{512} << 20;
constexpr size_t kHeader = 16;  // keeps the default new alignment of 16

std::atomic<bool> g_armed{false};
std::atomic_flag g_lock = ATOMIC_FLAG_INIT;
uint8_t* g_arena = nullptr;
size_t g_used = 0;
size_t g_blocks = 0;
bool g_overflow = false;

// A spin lock that needs no memory. It is not recursive: code that holds it must not allocate or
// free, since a free while armed comes back to record() and would spin forever.
struct Lock {
  Lock() {
    while (g_lock.test_and_set(std::memory_order_acquire)) {
    }
  }
  ~Lock() { g_lock.clear(std::memory_order_release); }
};

// Appends one record: the block's size, then its bytes.
void record(const void* p, size_t n) {
  // Checked without the lock first, so that frees cost little while nothing is recorded.
  if (!g_armed.load(std::memory_order_acquire) || n == 0) return;
  Lock lock;
  // Checked again because disarm() may have run while this thread waited. Once disarm() returns,
  // no further record is added.
  if (!g_armed.load(std::memory_order_relaxed)) return;
  // A record that does not fit is dropped whole, never cut. The flag stays set until the next
  // arm(), even if smaller blocks still fit afterwards.
  if (g_used + sizeof(size_t) + n > kArenaBytes) {
    g_overflow = true;
    return;
  }
  std::memcpy(g_arena + g_used, &n, sizeof(size_t));
  std::memcpy(g_arena + g_used + sizeof(size_t), p, n);
  g_used += sizeof(size_t) + n;
  ++g_blocks;
}

// The header is as large as the alignment, so the address after it stays aligned: 64 for an
// alignment of 64, but still 16 for one of 8.
size_t header_for(std::align_val_t al) { return std::max(kHeader, static_cast<size_t>(al)); }

void* allocate(size_t n, size_t header, size_t align) {
  size_t total = n + header;
  // aligned_alloc wants a multiple of the alignment: 100 bytes aligned to 64 make 164 with the
  // header, rounded up to 192.
  void* base = align <= kHeader ? std::malloc(total) : std::aligned_alloc(align, (total + align - 1) / align * align);
  if (!base) return nullptr;
  auto* user = static_cast<uint8_t*>(base) + header;
  // The size sits right before the user's bytes whatever the header's length, so deallocate()
  // finds it the same way for every block.
  std::memcpy(user - sizeof(size_t), &n, sizeof(size_t));
  return user;
}

// The header must be the one the block was allocated with, or free() gets a wrong address.
void deallocate(void* p, size_t header) {
  if (!p) return;
  auto* user = static_cast<uint8_t*>(p);
  size_t n;
  std::memcpy(&n, user - sizeof(size_t), sizeof(size_t));
  // Has to come before free(), which may overwrite the bytes.
  record(user, n);
  std::free(user - header);
}

void* allocate_or_throw(size_t n, size_t header, size_t align) {
  for (;;) {
    if (void* p = allocate(n, header, align)) return p;
    std::new_handler h = std::get_new_handler();
    if (!h) throw std::bad_alloc();
    // The handler may release memory, so the allocation is tried again, until it succeeds, the
    // handler throws or none is installed.
    h();
  }
}

}  // namespace

namespace freed_memory {

void arm() {
  Lock lock;
  if (!g_arena) {
    void* m = mmap(nullptr, kArenaBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) std::abort();
    g_arena = static_cast<uint8_t*>(m);
  }
  // Starts a new recording by rewinding. Old bytes stay in the arena, but holds() stops at g_used
  // and does not see them.
  g_used = 0;
  g_blocks = 0;
  g_overflow = false;
  g_armed.store(true, std::memory_order_release);
}

void disarm() {
  Lock lock;
  g_armed.store(false, std::memory_order_release);
}

bool overflowed() { return g_overflow; }
size_t blocks() { return g_blocks; }

// Walks the records one by one, so a marker is found only when it lies whole inside one freed
// block, not across two. It takes no lock: call it after disarm().
bool holds(base::ByteView marker) {
  if (marker.empty() || !g_arena) return false;
  size_t at = 0;
  while (at < g_used) {
    size_t n;
    std::memcpy(&n, g_arena + at, sizeof(size_t));
    const uint8_t* block = g_arena + at + sizeof(size_t);
    if (n >= marker.size() && std::search(block, block + n, marker.begin(), marker.end()) != block + n) return true;
    at += sizeof(size_t) + n;
  }
  return false;
}

}  // namespace freed_memory

// An alignment of 0 selects plain malloc.
void* operator new(size_t n) { return allocate_or_throw(n, kHeader, 0); }
void* operator new[](size_t n) { return allocate_or_throw(n, kHeader, 0); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return allocate(n, kHeader, 0); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return allocate(n, kHeader, 0); }
void* operator new(size_t n, std::align_val_t al) { return allocate_or_throw(n, header_for(al), size_t(al)); }
void* operator new[](size_t n, std::align_val_t al) { return allocate_or_throw(n, header_for(al), size_t(al)); }
void* operator new(size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
  return allocate(n, header_for(al), size_t(al));
}
void* operator new[](size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
  return allocate(n, header_for(al), size_t(al));
}

void operator delete(void* p) noexcept { deallocate(p, kHeader); }
void operator delete[](void* p) noexcept { deallocate(p, kHeader); }
// The size passed in is ignored, as the header already has it.
void operator delete(void* p, size_t) noexcept { deallocate(p, kHeader); }
void operator delete[](void* p, size_t) noexcept { deallocate(p, kHeader); }
void operator delete(void* p, const std::nothrow_t&) noexcept { deallocate(p, kHeader); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { deallocate(p, kHeader); }
// Works out the same header from the alignment as the matching operator new did.
void operator delete(void* p, std::align_val_t al) noexcept { deallocate(p, header_for(al)); }
void operator delete[](void* p, std::align_val_t al) noexcept { deallocate(p, header_for(al)); }
void operator delete(void* p, size_t, std::align_val_t al) noexcept { deallocate(p, header_for(al)); }
void operator delete[](void* p, size_t, std::align_val_t al) noexcept { deallocate(p, header_for(al)); }
void operator delete(void* p, std::align_val_t al, const std::nothrow_t&) noexcept { deallocate(p, header_for(al)); }
void operator delete[](void* p, std::align_val_t al, const std::nothrow_t&) noexcept { deallocate(p, header_for(al)); }
