/* The UI runtime's side of the bridge: what the library needs to hand results to the UI.
 *
 * The UI runtime names its receiving ports by signed 64-bit numbers and accepts message objects
 * through a post function that it registers with the library. A message is either external
 * typed data of unsigned 8-bit elements (the runtime takes the bytes over and calls the
 * finalizer once it no longer needs them) or an empty typed-data object. The post function
 * reports whether the runtime took the message; when it did not, the library keeps ownership of
 * the bytes and frees them itself. The post function must accept calls from any thread. */
#ifndef KORVANE_BRIDGE_UI_RUNTIME_H
#define KORVANE_BRIDGE_UI_RUNTIME_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int64_t KvPort;

/* Called by the runtime with the message's peer once the bytes may be freed. */
typedef void (*KvFinalizer)(void* isolate_callback_data, void* peer);

enum KvMessageType {
  KV_MESSAGE_EXTERNAL_U8 = 1, /* data/length/peer/finalizer are set */
  KV_MESSAGE_EMPTY_TYPED = 2, /* no bytes */
};

typedef struct KvMessage {
  int32_t type;
  uint8_t* data;
  intptr_t length;
  void* peer;
  KvFinalizer finalizer;
} KvMessage;

/* True when the runtime took the message (and with it the bytes of an external message). */
typedef bool (*KvPostFn)(KvPort port, KvMessage* message);

/* The runtime's native API table as handed to the library at start: a version and the entries
 * the library may use. Only the post entry is used; it takes precedence over none when the UI
 * registers a post function separately. */
typedef struct KvNativeApi {
  int32_t major;
  int32_t minor;
  KvPostFn post;
} KvNativeApi;

/* The status values of the native API initialisation. */
enum KvApiStatus { KV_API_OK = 0, KV_API_NULL = 1, KV_API_VERSION = 2 };
#define KV_NATIVE_API_MAJOR 2

/* A shutdown callback: invoke fn(context) once. When every created callback has been invoked,
 * posting is switched off for the rest of the process. */
typedef struct KvShutdownCallback {
  void (*fn)(void* context);
  void* context;
} KvShutdownCallback;

/* The reply of the synchronous dispatcher: bytes to free through bridge_free_sync_reply. */
typedef struct KvSyncReply {
  uint8_t* data;
  int32_t length;
} KvSyncReply;

#ifdef __cplusplus
}
#endif

#endif
