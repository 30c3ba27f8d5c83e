/* The exported entry points of libkorvane-bridge.so. Every entry uses the C calling convention
 * and lets no failure unwind out of it. */
#ifndef KORVANE_BRIDGE_BRIDGE_H
#define KORVANE_BRIDGE_BRIDGE_H

#include <korvane/bridge/ui_runtime.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KV_EXPORT __attribute__((visibility("default")))

/* Decodes the call's arguments on the calling thread, frees the buffer and queues the call; the
 * reply is posted to `port`. An id without a call ends the process. */
KV_EXPORT void bridge_dispatch_async(int32_t function_id, int64_t port, uint8_t* data, int32_t allocated,
                                     int32_t length);
/* Ids 3 and 115 only; any other id ends the process. */
KV_EXPORT KvSyncReply bridge_dispatch_sync(int32_t function_id, uint8_t* data, int32_t allocated, int32_t length);
KV_EXPORT int32_t bridge_content_hash(void);
KV_EXPORT void bridge_deliver_callback_output(int32_t call_id, uint8_t* data, int32_t allocated, int32_t length);
KV_EXPORT void core_handle_retain(uint64_t handle);
KV_EXPORT void core_handle_release(uint64_t handle);

/* Buffers: zero-filled, owned by whoever holds them; length 0 is no buffer. */
KV_EXPORT uint8_t* bridge_buffer_alloc(int32_t length);
KV_EXPORT uint8_t* bridge_buffer_grow(uint8_t* data, int32_t old_length, int32_t new_length);
KV_EXPORT void bridge_buffer_free(uint8_t* data, int32_t length);
KV_EXPORT void bridge_free_sync_reply(uint8_t* data, int32_t length);

KV_EXPORT void bridge_register_post(KvPostFn post);
KV_EXPORT intptr_t bridge_init_native_api(void* api);
KV_EXPORT KvShutdownCallback bridge_create_shutdown_callback(void);

/* References to UI-side objects held by the library (none of its calls hold any). */
KV_EXPORT uint64_t bridge_ui_object_encode(void* object);
KV_EXPORT void* bridge_ui_object_decode(uint64_t reference);
KV_EXPORT void bridge_ui_object_drop(uint64_t reference);

/* The finalizer of external typed data of unsigned 8-bit elements. */
KV_EXPORT void bridge_finalize_u8(void* isolate_callback_data, void* peer);

#ifdef __cplusplus
}
#endif

#endif
