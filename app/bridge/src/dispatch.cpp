// The exported entry points: the two dispatchers, handle counts and the UI runtime's
// primitives. Nothing escapes them: every failure becomes a reply or is contained.
#include <korvane/bridge/bridge.h>

#include "pool.hpp"
#include "post.hpp"
#include "setup.hpp"
#include "table.hpp"

#include <korvane/network/network.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace korvane::bridge {
namespace {

[[noreturn]] void fatal(const char* what, long long value) {
  std::fprintf(stderr, "korvane-bridge: %s %lld\n", what, value);
  std::abort();
}

void free_buffer(uint8_t* data, int32_t allocated) {
  if (data && allocated > 0) std::free(data);
}

// Owns the UI's argument buffer until decoding is over.
struct BufferGuard {
  uint8_t* data;
  int32_t allocated;
  ~BufferGuard() { free_buffer(data, allocated); }
};

std::string panic_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
  }
  return "Box<dyn Any>";
}

// Decodes the handle (when the row has one) and the arguments; the buffer is freed on return.
// The UI adds one count to the handle for every call that carries it, and the job gives it back.
// The handle is read first, from the allocated bytes alone: once it has decoded, every later
// failure (the data length included) gives its count back with the job. A buffer whose handle
// cannot be read (no allocation of 8 bytes) names no core, and nothing is given back.
Job decode_call(const Row& row, int64_t port, uint8_t* data, int32_t allocated, int32_t length) {
  BufferGuard guard{data, allocated};
  if (allocated < 0) throw WirePanic("negative buffer length");
  if (!data && allocated > 0) throw WirePanic("null argument buffer");
  Cursor c(data, static_cast<size_t>(allocated), length < 0 ? 0 : static_cast<size_t>(length));
  Job job;
  job.row = &row;
  job.port = port;
  if (row.handle) {
    uint64_t h = c.read_u64();
    job.cell = handle_pool::lookup(h);
    if (!job.cell) throw WirePanic("unknown core handle: " + std::to_string(h));
    job.count = HandleCount(h);
  }
  if (length < 0) throw WirePanic("negative buffer length");
  for (const auto& a : row.args) job.args.push_back(read_arg(c, a.kind));
  c.end();
  for (size_t i = 0; i < row.args.size(); ++i) {
    if (row.args[i].kind == Arg::Port) job.args[i] = open_stream(static_cast<int64_t>(std::get<uint64_t>(job.args[i])));
  }
  return job;
}

void run_job(Job& job) {
  std::optional<Writer> reply;
  try {
    if (job.cell) {
      std::shared_lock lock(job.cell->lock);
      reply.emplace(run_operation(job));
    } else {
      reply.emplace(run_operation(job));
    }
  } catch (...) {
    note_failure_backtrace(failure_backtrace());
    std::string text = panic_text(std::current_exception());
    job.count.reset();
    job.args.clear();
    post_panic(job.port, text);
    return;
  }
  job.count.reset();
  job.args.clear();  // stream handles the operation did not keep go before the reply
  if (job.deferred) return;
  post(job.port, std::move(*reply));
}

}  // namespace
}  // namespace korvane::bridge

using namespace korvane::bridge;

extern "C" {

void bridge_dispatch_async(int32_t function_id, int64_t port, uint8_t* data, int32_t allocated, int32_t length) {
  const Row* row = find_row(function_id);
  if (!row || function_id == 3 || function_id == 115) fatal("no asynchronous function with id", function_id);
  try {
    worker_count();  // the pool exists before anything is read
    auto job = std::make_shared<Job>(decode_call(*row, port, data, allocated, length));
    queue_job([job] { run_job(*job); });
  } catch (...) {
    try {
      post_panic(port, panic_text(std::current_exception()));
    } catch (...) {
    }
  }
}

KvSyncReply bridge_dispatch_sync(int32_t function_id, uint8_t* data, int32_t allocated, int32_t length) {
  if (function_id != 3 && function_id != 115) fatal("no synchronous function with id", function_id);
  try {
    std::optional<Writer> reply;
    {
      Job job = decode_call(*find_row(function_id), 0, data, allocated, length);
      if (function_id == 3) {
        std::shared_lock lock(job.cell->lock);
        uint32_t n = active_probes(*job.cell->core);
        reply.emplace(kActionSuccess);
        reply->i32(static_cast<int32_t>(n));
      } else {
        // The in-process core's account bookkeeping reports it.
        korvane::network::set_app_version(job.text(0));
        reply.emplace(kActionSuccess);
      }
    }
    int32_t n = static_cast<int32_t>(reply->size());
    return KvSyncReply{reply->release(), n};
  } catch (...) {
    Writer w = encode_panic(panic_text(std::current_exception()));
    int32_t n = static_cast<int32_t>(w.size());
    return KvSyncReply{w.release(), n};
  }
}

int32_t bridge_content_hash(void) { return 0x4b56b1d3; }

void bridge_deliver_callback_output(int32_t, uint8_t* data, int32_t allocated, int32_t) {
  // No call of this library waits for a UI callback: the output has nobody to go to.
  free_buffer(data, allocated);
}

void core_handle_retain(uint64_t handle) {
  if (!handle_pool::retain(handle)) fatal("retain of an unknown core handle", static_cast<long long>(handle));
}

void core_handle_release(uint64_t handle) {
  if (!handle_pool::release(handle)) fatal("release of an unknown core handle", static_cast<long long>(handle));
}

uint8_t* bridge_buffer_alloc(int32_t length) {
  if (length <= 0) return nullptr;
  return static_cast<uint8_t*>(std::calloc(static_cast<size_t>(length), 1));
}

uint8_t* bridge_buffer_grow(uint8_t* data, int32_t old_length, int32_t new_length) {
  if (new_length <= 0) {
    free_buffer(data, old_length);
    return nullptr;
  }
  auto* p = static_cast<uint8_t*>(std::realloc(old_length > 0 ? data : nullptr, static_cast<size_t>(new_length)));
  if (p && new_length > old_length) std::memset(p + (old_length > 0 ? old_length : 0), 0, static_cast<size_t>(new_length - (old_length > 0 ? old_length : 0)));
  return p;
}

void bridge_buffer_free(uint8_t* data, int32_t length) { free_buffer(data, length); }
void bridge_free_sync_reply(uint8_t* data, int32_t) { std::free(data); }

void bridge_register_post(KvPostFn post) { register_post(post); }

intptr_t bridge_init_native_api(void* api) {
  if (!api) return KV_API_NULL;
  auto* table = static_cast<KvNativeApi*>(api);
  if (table->major != KV_NATIVE_API_MAJOR) return KV_API_VERSION;
  if (table->post) register_post(table->post);
  return KV_API_OK;
}

KvShutdownCallback bridge_create_shutdown_callback(void) { return create_shutdown_callback(); }

uint64_t bridge_ui_object_encode(void* object) { return reinterpret_cast<uintptr_t>(object); }
void* bridge_ui_object_decode(uint64_t reference) { return reinterpret_cast<void*>(static_cast<uintptr_t>(reference)); }
void bridge_ui_object_drop(uint64_t) {}

void bridge_finalize_u8(void*, void* peer) { std::free(peer); }

}  // extern "C"
