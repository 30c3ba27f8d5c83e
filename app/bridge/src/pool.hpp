// The worker pool that runs the calls' jobs, and the process-wide pool of BridgeCore handles
// through which the UI holds its core objects.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <vector>

namespace korvane::bridge {

class BridgeCore;

// The processors available to the process: its affinity count, limited by a container's
// processor quota when one is set (cpu_quota.hpp), at least 1.
size_t available_processors();
// Queues a job on the worker pool (created on first use: one thread per available processor,
// unbounded queue). A job that throws is contained: its thread goes on with the next job.
void queue_job(std::function<void()> job);
// The number of worker threads (creates the pool).
size_t worker_count();

// What a handle names: the core object behind a read-write lock and its lock-order number.
struct ObjectCell {
  explicit ObjectCell(std::shared_ptr<BridgeCore> core);
  std::shared_mutex lock;
  uint64_t order;
  std::shared_ptr<BridgeCore> core;
};
using CellRef = std::shared_ptr<ObjectCell>;

namespace handle_pool {

inline constexpr uint64_t kLastHandle = 2'147'483'600;

// Registers a new cell with count 1 and returns its handle.
uint64_t register_cell(CellRef cell);
// The cell of a registered handle, or null.
CellRef lookup(uint64_t handle);
// Adds 1 to the count; false when the handle is not registered.
bool retain(uint64_t handle);
// Subtracts 1; at 0 the entry leaves the pool. False when the handle is not registered. The
// pool's reference is dropped after the pool's lock is released.
bool release(uint64_t handle);
// The count the UI holds (0 when not registered); for tests.
uint32_t count(uint64_t handle);
// Every registered cell.
std::vector<CellRef> cells();

}  // namespace handle_pool

// True on a thread that drives asynchronous tasks; an operation must never run there.
bool on_async_thread();
void mark_async_thread();

}  // namespace korvane::bridge
