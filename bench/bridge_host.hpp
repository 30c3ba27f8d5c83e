// Shared by the bridge benchmarks: libkorvane-bridge.so loaded with dlopen as the UI runtime
// loads it, argument buffers written with the library's own allocator, and a post function that
// hands every message to a callback on the posting thread.
#pragma once

#include <korvane/bridge/ui_runtime.h>

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace bench_bridge {

struct Library {
  void (*dispatch_async)(int32_t, int64_t, uint8_t*, int32_t, int32_t) = nullptr;
  void (*retain)(uint64_t) = nullptr;
  void (*release)(uint64_t) = nullptr;
  uint8_t* (*alloc)(int32_t) = nullptr;
  void (*register_post)(KvPostFn) = nullptr;

  explicit Library(const char* path) {
    void* lib = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      std::fprintf(stderr, "bench: %s\n", ::dlerror());
      std::exit(2);
    }
    dispatch_async = reinterpret_cast<decltype(dispatch_async)>(::dlsym(lib, "bridge_dispatch_async"));
    retain = reinterpret_cast<decltype(retain)>(::dlsym(lib, "core_handle_retain"));
    release = reinterpret_cast<decltype(release)>(::dlsym(lib, "core_handle_release"));
    alloc = reinterpret_cast<decltype(alloc)>(::dlsym(lib, "bridge_buffer_alloc"));
    register_post = reinterpret_cast<decltype(register_post)>(::dlsym(lib, "bridge_register_post"));
    if (!dispatch_async || !retain || !release || !alloc || !register_post) {
      std::fprintf(stderr, "bench: the library lacks an entry point\n");
      std::exit(2);
    }
  }
};

// An argument buffer from the library's allocator; the dispatcher takes it over.
struct Args {
  uint8_t* data;
  int32_t cap;
  int32_t len = 0;
  Args(const Library& lib, int32_t capacity) : data(capacity ? lib.alloc(capacity) : nullptr), cap(capacity) {}
  void put(const void* p, int32_t n) {
    std::memcpy(data + len, p, static_cast<size_t>(n));
    len += n;
  }
  void u64(uint64_t v) { put(&v, 8); }
  void text(const std::string& s) {
    int32_t n = static_cast<int32_t>(s.size());
    put(&n, 4);
    put(s.data(), n);
  }
};

inline int32_t le32(const uint8_t* p) {
  return static_cast<int32_t>(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

// Every message the library posts goes to `on_message` (port and reply bytes, on the posting
// thread) and is then taken and freed.
inline std::function<void(int64_t, const uint8_t*, size_t)> on_message;

inline bool post(KvPort port, KvMessage* m) {
  if (m->type == KV_MESSAGE_EXTERNAL_U8) {
    if (on_message) on_message(port, m->data, static_cast<size_t>(m->length));
    m->finalizer(nullptr, m->peer);
  } else if (on_message) {
    on_message(port, nullptr, 0);
  }
  return true;
}

// A counter that a waiting thread can sleep on.
struct Counter {
  std::atomic<uint64_t> value{0};
  std::mutex mu;
  std::condition_variable cv;
  void add(uint64_t n = 1) {
    value.fetch_add(n, std::memory_order_release);
    std::lock_guard lock(mu);
    cv.notify_all();
  }
  uint64_t get() const { return value.load(std::memory_order_acquire); }
  // True once the value reached `n`, false after `limit`.
  bool wait_for(uint64_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return get() >= n; });
  }
};

inline constexpr int64_t kStreamPort = 700;
inline constexpr int64_t kHandlePort = 20;

// The kind of a stream item carrying a bridge event, or -1.
inline int32_t event_kind(const uint8_t* p, size_t n) { return n >= 5 && p[0] == 0 ? le32(p + 1) : -1; }

// init_app, then a daemon-mode core object (its handle arrives on kHandlePort) and its event
// stream on kStreamPort. `on_message` must already forward kHandlePort's reply to `handle`.
inline uint64_t open_daemon_core(const Library& lib, std::atomic<uint64_t>& handle) {
  lib.register_post(&post);
  Args none(lib, 0);
  lib.dispatch_async(114, 10, none.data, 0, 0);
  Args connect(lib, 0);
  lib.dispatch_async(15, kHandlePort, connect.data, 0, 0);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!handle.load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  uint64_t h = handle.load();
  if (!h) {
    std::fprintf(stderr, "bench: no core handle\n");
    std::exit(2);
  }
  Args stream(lib, 32);
  stream.u64(h);
  stream.text(std::to_string(kStreamPort));
  lib.retain(h);
  lib.dispatch_async(98, 21, stream.data, stream.cap, stream.len);
  return h;
}

// The handle of a core-creating call's reply (success, handle, size hint), or 0.
inline uint64_t reply_handle(const uint8_t* p, size_t n) {
  uint64_t h = 0;
  if (p && n == 13 && p[0] == 0) std::memcpy(&h, p + 1, 8);
  return h;
}

}  // namespace bench_bridge
