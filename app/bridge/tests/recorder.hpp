// Test support: a post function that records every message per port and can refuse or block.
#pragma once

#include <korvane/bridge/ui_runtime.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

namespace bridge_test {

struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::map<int64_t, std::vector<std::vector<uint8_t>>> messages;
  std::map<int64_t, bool> refuse;  // ports whose posts are refused
  bool blocked = false;            // while set, posts wait

  static Recorder& get() {
    static Recorder r;
    return r;
  }
  static bool post(KvPort port, KvMessage* m) {
    auto& r = get();
    std::unique_lock lock(r.mu);
    r.cv.wait(lock, [&] { return !r.blocked; });
    if (r.refuse[port]) return false;
    std::vector<uint8_t> bytes;
    if (m->type == KV_MESSAGE_EXTERNAL_U8) {
      bytes.assign(m->data, m->data + m->length);
      m->finalizer(nullptr, m->peer);
    }
    r.messages[port].push_back(std::move(bytes));
    r.cv.notify_all();
    return true;
  }
  // Waits until `port` has at least n messages.
  std::vector<std::vector<uint8_t>> wait(int64_t port, size_t n, std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, limit, [&] { return messages[port].size() >= n; });
    return messages[port];
  }
  // Waits until the port's last message is the end of the stream.
  std::vector<std::vector<uint8_t>> wait_end(int64_t port, std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, limit, [&] {
      auto& v = messages[port];
      return !v.empty() && v.back() == std::vector<uint8_t>{2};
    });
    return messages[port];
  }
  void set_blocked(bool b) {
    std::lock_guard lock(mu);
    blocked = b;
    cv.notify_all();
  }
};

}  // namespace bridge_test
