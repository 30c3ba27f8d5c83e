#include "pool.hpp"

#include "cpu_quota.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <sched.h>
#include <thread>
#include <vector>

namespace korvane::bridge {

size_t available_processors() {
  size_t n = 0;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<size_t>(std::max(CPU_COUNT(&set), 0));
  if (n == 0) n = std::thread::hardware_concurrency();
  if (auto quota = cpu_quota::of_process()) n = std::min(n, *quota);
  return std::max<size_t>(n, 1);
}

namespace {

struct Workers {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  std::vector<std::thread> threads;

  explicit Workers(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      threads.emplace_back([this] { run(); });
      threads.back().detach();  // the pool lives for the rest of the process
    }
  }
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [this] { return !jobs.empty(); });
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      try {
        job();
      } catch (...) {
        // A failure while reporting a failure ends only that job.
      }
    }
  }
};

Workers& workers() {
  static Workers* w = new Workers(available_processors());  // never destroyed: threads outlive exit
  return *w;
}

std::atomic<uint64_t> g_next_order{0};

struct Pool {
  std::shared_mutex mu;
  struct Entry {
    CellRef cell;
    uint32_t count;
  };
  std::map<uint64_t, Entry> entries;
  uint64_t next = 1;
};
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

thread_local bool t_async_thread = false;

}  // namespace

void queue_job(std::function<void()> job) {
  auto& w = workers();
  {
    std::lock_guard lock(w.mu);
    w.jobs.push_back(std::move(job));
  }
  w.cv.notify_one();
}

size_t worker_count() { return workers().threads.size(); }

ObjectCell::ObjectCell(std::shared_ptr<BridgeCore> c) : order(g_next_order.fetch_add(1)), core(std::move(c)) {}

namespace handle_pool {

uint64_t register_cell(CellRef cell) {
  auto& p = pool();
  std::unique_lock lock(p.mu);
  // Skip handles that are still registered after a wrap-around: no live object is replaced.
  for (;;) {
    uint64_t h = p.next;
    p.next = h < kLastHandle ? h + 1 : 1;
    if (p.entries.count(h) == 0) {
      p.entries.emplace(h, Pool::Entry{std::move(cell), 1});
      return h;
    }
  }
}

CellRef lookup(uint64_t handle) {
  auto& p = pool();
  std::shared_lock lock(p.mu);
  auto it = p.entries.find(handle);
  return it == p.entries.end() ? nullptr : it->second.cell;
}

bool retain(uint64_t handle) {
  auto& p = pool();
  std::unique_lock lock(p.mu);
  auto it = p.entries.find(handle);
  if (it == p.entries.end()) return false;
  ++it->second.count;
  return true;
}

bool release(uint64_t handle) {
  CellRef dropped;
  {
    auto& p = pool();
    std::unique_lock lock(p.mu);
    auto it = p.entries.find(handle);
    if (it == p.entries.end()) return false;
    if (--it->second.count == 0) {
      dropped = std::move(it->second.cell);
      p.entries.erase(it);
    }
  }
  return true;  // `dropped` goes here, outside the lock
}

uint32_t count(uint64_t handle) {
  auto& p = pool();
  std::shared_lock lock(p.mu);
  auto it = p.entries.find(handle);
  return it == p.entries.end() ? 0 : it->second.count;
}

std::vector<CellRef> cells() {
  auto& p = pool();
  std::shared_lock lock(p.mu);
  std::vector<CellRef> out;
  out.reserve(p.entries.size());
  for (const auto& [handle, entry] : p.entries) out.push_back(entry.cell);
  return out;
}

}  // namespace handle_pool

bool on_async_thread() { return t_async_thread; }
void mark_async_thread() { t_async_thread = true; }

}  // namespace korvane::bridge
