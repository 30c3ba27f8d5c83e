/* A UI runtime stand-in written in C: loads libkorvane-bridge.so with dlopen, finds the entry
 * points with dlsym, registers a recording post function and drives calls with buffers from the
 * library's own exports. Calls that must end the process run in a child. */
#define _GNU_SOURCE
#include <korvane/bridge/ui_runtime.h>

#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

typedef void (*DispatchAsync)(int32_t, int64_t, uint8_t*, int32_t, int32_t);
typedef KvSyncReply (*DispatchSync)(int32_t, uint8_t*, int32_t, int32_t);
typedef int32_t (*ContentHash)(void);
typedef void (*HandleFn)(uint64_t);
typedef uint8_t* (*Alloc)(int32_t);
typedef void (*FreeFn)(uint8_t*, int32_t);
typedef void (*RegisterPost)(KvPostFn);

static DispatchAsync dispatch_async;
static DispatchSync dispatch_sync;
static ContentHash content_hash;
static HandleFn retain, release;
static Alloc alloc;
static FreeFn free_reply;
static RegisterPost register_post;

static int failures;
#define CHECK(cond)                                                    \
  do {                                                                 \
    if (!(cond)) {                                                     \
      fprintf(stderr, "c_host: check failed at line %d: %s\n", __LINE__, #cond); \
      failures++;                                                      \
    }                                                                  \
  } while (0)

/* ---- recording post function ---- */

#define MAX_MSGS 4096
typedef struct {
  int64_t port;
  uint8_t* bytes;
  intptr_t length;
} Msg;
static Msg msgs[MAX_MSGS];
static int nmsgs;
static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t cv = PTHREAD_COND_INITIALIZER;

/* When armed, the first message to `release_port` makes the post function itself give back one
 * count of `release_handle`, on whichever thread of the library posts it. */
static int64_t release_port;
static uint64_t release_handle;
static pthread_t release_thread;
static int released_in_post;

static bool record(KvPort port, KvMessage* m) {
  uint64_t give_back = 0;
  pthread_mutex_lock(&mu);
  if (release_port && port == release_port) {
    give_back = release_handle;
    release_port = 0;
  }
  pthread_mutex_unlock(&mu);
  if (give_back) {
    release(give_back);
    pthread_mutex_lock(&mu);
    release_thread = pthread_self();
    released_in_post = 1;
    pthread_mutex_unlock(&mu);
  }
  pthread_mutex_lock(&mu);
  if (nmsgs < MAX_MSGS) {
    Msg* r = &msgs[nmsgs++];
    r->port = port;
    r->length = m->type == KV_MESSAGE_EXTERNAL_U8 ? m->length : 0;
    r->bytes = malloc(r->length ? (size_t)r->length : 1);
    if (r->length) memcpy(r->bytes, m->data, (size_t)r->length);
  }
  pthread_cond_broadcast(&cv);
  pthread_mutex_unlock(&mu);
  if (m->type == KV_MESSAGE_EXTERNAL_U8) m->finalizer(NULL, m->peer);
  return true;
}

/* How long message() waits for a message that has not come yet. */
static int wait_seconds = 10;

/* The index-th message posted to `port`, waiting up to wait_seconds; NULL when it does not come. */
static Msg* message(int64_t port, int index) {
  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += wait_seconds;
  pthread_mutex_lock(&mu);
  for (;;) {
    int seen = 0;
    for (int i = 0; i < nmsgs; i++) {
      if (msgs[i].port == port && seen++ == index) {
        pthread_mutex_unlock(&mu);
        return &msgs[i];
      }
    }
    if (pthread_cond_timedwait(&cv, &mu, &until) != 0) break;
  }
  pthread_mutex_unlock(&mu);
  return NULL;
}

/* ---- argument buffers ---- */

typedef struct {
  uint8_t* data;
  int32_t cap;
  int32_t len;
} Buf;

static Buf buf(int32_t cap) {
  Buf b = {alloc(cap), cap, 0};
  return b;
}
static void put(Buf* b, const void* p, int32_t n) {
  memcpy(b->data + b->len, p, (size_t)n);
  b->len += n;
}
static void put_u64(Buf* b, uint64_t v) { put(b, &v, 8); }
static void put_i32(Buf* b, int32_t v) { put(b, &v, 4); }
static void put_u32(Buf* b, uint32_t v) { put(b, &v, 4); }
static void put_u8(Buf* b, uint8_t v) { put(b, &v, 1); }
static void put_text(Buf* b, const char* s) {
  put_i32(b, (int32_t)strlen(s));
  put(b, s, (int32_t)strlen(s));
}

static int32_t le32(const uint8_t* p) { return (int32_t)((uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24); }

static int contains(const Msg* m, const char* needle) {
  return m && memmem(m->bytes, (size_t)m->length, needle, strlen(needle)) != NULL;
}

/* Calls with the handle; the UI adds one count per call that carries it. */
static void call(int32_t id, int64_t port, uint64_t handle, Buf* b) {
  if (handle) retain(handle);
  dispatch_async(id, port, b->data, b->cap, b->len);
}

static Buf with_handle(uint64_t handle, int32_t cap) {
  Buf b = buf(cap);
  put_u64(&b, handle);
  return b;
}

/* Calls `id` with the handle as its only argument; the reply is success without a value. */
static void call_succeeds(int32_t id, int64_t port, uint64_t handle) {
  Buf b = with_handle(handle, 8);
  call(id, port, handle, &b);
  Msg* m = message(port, 0);
  CHECK(m && m->length == 1 && m->bytes[0] == 0);
}

static int ends_by_abort(void (*f)(void)) {
  pid_t pid = fork();
  if (pid == 0) {
    f();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT;
}
static void async_zero(void) { dispatch_async(0, 1, NULL, 0, 0); }
static void async_three(void) { dispatch_async(3, 1, NULL, 0, 0); }
static void async_six(void) { dispatch_async(6, 1, NULL, 0, 0); }
static void sync_other(void) { dispatch_sync(49, NULL, 0, 0); }
static void release_unknown(void) { release(999999); }
static void retain_unknown(void) { retain(999999); }

static uint64_t reply_handle(const Msg* m) {
  uint64_t h = 0;
  if (m && m->length == 13 && m->bytes[0] == 0) memcpy(&h, m->bytes + 1, 8);
  return h;
}

/* The kind of a stream item carrying a bridge event. */
static int32_t event_kind(const Msg* m) { return m && m->length >= 5 && m->bytes[0] == 0 ? le32(m->bytes + 1) : -1; }

/* The index of the first message on `port` from `from` on whose kind is `kind`, or -1. */
static int find_kind(int64_t port, int from, int32_t kind) {
  for (int i = from; i < 256; i++) {
    Msg* e = message(port, i);
    if (!e) return -1;
    if (event_kind(e) == kind) return i;
  }
  return -1;
}

/* Against a running korvaned in this process's runtime folder: connect, the event stream opens
 * with LifecycleChanged and Ready, list_services brings ServicesSnapshot, shutdown (closing this
 * connection) gives Stopped and then the stream's end. */
static int against_daemon(void) {
  Buf b = buf(0);
  dispatch_async(114, 10, b.data, 0, 0);
  Msg* m = message(10, 0);
  CHECK(m && m->length == 1 && m->bytes[0] == 0);
  b = buf(0);
  dispatch_async(15, 20, b.data, 0, 0);
  m = message(20, 0);
  uint64_t h = reply_handle(m);
  CHECK(h == 1);
  b = with_handle(h, 32);
  put_text(&b, "700");
  call(98, 21, h, &b);
  int lifecycle = find_kind(700, 0, 0);
  int ready = find_kind(700, 0, 1);
  CHECK(lifecycle >= 0);
  CHECK(ready > lifecycle);
  call_succeeds(49, 22, h);
  int services = find_kind(700, ready + 1, 17);
  CHECK(services > ready);
  CHECK(contains(message(700, services), "clipboard"));
  call_succeeds(97, 23, h);
  int stopped = find_kind(700, services + 1, 6);
  CHECK(stopped > services);
  Msg* end = message(700, stopped + 1);
  CHECK(end && end->length == 1 && end->bytes[0] == 2);
  release(h);
  if (failures) fprintf(stderr, "c_host: %d checks failed\n", failures);
  return failures ? 1 : 0;
}

/* Tells the test driving this host that it has reached `step`, and waits for its line on
 * standard input (the daemon started, stopped or restarted meanwhile). */
static void hand_over(const char* step) {
  printf("c_host: %s\n", step);
  fflush(stdout);
  char line[64];
  if (!fgets(line, sizeof line, stdin)) {
    fprintf(stderr, "c_host: no answer after %s\n", step);
    exit(2);
  }
}

/* The error text of a call's reply (action 1, a 4-byte length, the text), "" otherwise. */
static int reply_is(const Msg* m, const char* text) {
  return m && m->length == 5 + (intptr_t)strlen(text) && m->bytes[0] == 1 && memcmp(m->bytes + 5, text, strlen(text)) == 0;
}

/* A call with the handle alone, answered with the reply message. */
static Msg* call_bare(int32_t id, int64_t port, uint64_t handle) {
  Buf b = with_handle(handle, 8);
  call(id, port, handle, &b);
  return message(port, 0);
}

/* A device_profile_changed stream item, read field by field: the kind, its text and number, the
 * three parts before the profile absent, then the profile's device id, label, chosen flag and
 * platform. */
typedef struct {
  char device_id[128];
  char label[128];
  int is_chosen;
  char platform[32];
} Profile;

static int read_text(const Msg* m, intptr_t* at, char* out, size_t cap) {
  if (*at + 4 > m->length) return 0;
  int32_t n = le32(m->bytes + *at);
  *at += 4;
  if (n < 0 || (size_t)n >= cap || *at + n > m->length) return 0;
  memcpy(out, m->bytes + *at, (size_t)n);
  out[n] = 0;
  *at += n;
  return 1;
}

static int read_profile(const Msg* m, Profile* p) {
  if (event_kind(m) != 11) return 0;
  char skipped[256];
  intptr_t at = 5;
  if (!read_text(m, &at, skipped, sizeof skipped)) return 0;
  at += 4;
  if (at + 4 > m->length || m->bytes[at] || m->bytes[at + 1] || m->bytes[at + 2] || m->bytes[at + 3] != 1) return 0;
  at += 4;
  if (!read_text(m, &at, p->device_id, sizeof p->device_id) || !read_text(m, &at, p->label, sizeof p->label)) return 0;
  if (at >= m->length || m->bytes[at] > 1) return 0;
  p->is_chosen = m->bytes[at++];
  return read_text(m, &at, p->platform, sizeof p->platform);
}

/* The first device_profile_changed on `port` from `from` on, or -1. */
static int next_profile(int64_t port, int from, Profile* p) {
  int at = find_kind(port, from, 11);
  if (at >= 0 && !read_profile(message(port, at), p)) return -1;
  return at;
}

/* set_device_label with a label, or without one to go back to the default label. */
static Msg* call_set_label(int64_t port, uint64_t handle, const char* label) {
  Buf b = with_handle(handle, 8 + 1 + 4 + (label ? (int32_t)strlen(label) : 0));
  put_u8(&b, label ? 1 : 0);
  if (label) put_text(&b, label);
  call(89, port, handle, &b);
  return message(port, 0);
}

/* The daemon comes after the library, goes away and comes back: the stream opens with starting
 * and calls answer not_initialized until the daemon is ready; the path-switch and trusted-device
 * lists come back as their bridge events; after a restart the stream says
 * starting, then ready, and calls work again; a chosen label set through the library comes back
 * as the daemon core's device_profile_changed, and clearing it brings back the default label;
 * a recovery reset outside recovery succeeds and an
 * error event follows; shutdown closes the connection for good. */
static int against_late_daemon(void) {
  wait_seconds = 40;
  Buf b = buf(0);
  dispatch_async(114, 10, b.data, 0, 0);
  Msg* m = message(10, 0);
  CHECK(m && m->length == 1 && m->bytes[0] == 0);
  b = buf(0);
  dispatch_async(15, 20, b.data, 0, 0);
  uint64_t h = reply_handle(message(20, 0));
  CHECK(h == 1);
  b = with_handle(h, 32);
  put_text(&b, "700");
  call(98, 21, h, &b);
  m = message(700, 0);
  CHECK(event_kind(m) == 0 && contains(m, "starting"));
  CHECK(reply_is(call_bare(49, 22, h), "list services: not_initialized"));

  hand_over("waiting for the daemon");
  int ready = find_kind(700, 1, 1);
  CHECK(ready > 0);
  if (ready < 0) return 1;

  m = call_bare(48, 24, h);
  CHECK(m && m->length == 1 && m->bytes[0] == 0);
  int switches = find_kind(700, ready + 1, 18);
  CHECK(switches > ready && contains(message(700, switches), "session_resume"));
  m = call_bare(51, 25, h);
  CHECK(m && m->length == 1 && m->bytes[0] == 0);
  int devices = find_kind(700, ready + 1, 9);
  CHECK(devices > ready);
  int last = switches > devices ? switches : devices;

  /* The device's profile as it stands (the daemon's defaults), then a chosen label and its reset. */
  Profile shown, chosen, reset;
  m = call_bare(25, 200, h);
  CHECK(m && m->length == 1 && m->bytes[0] == 0);
  int described = next_profile(700, last + 1, &shown);
  CHECK(described > last);
  if (described < 0) return 1;
  CHECK(!shown.is_chosen && strcmp(shown.platform, "linux") == 0 && shown.label[0] != 0);
  CHECK(shown.device_id[0] != 0);
  m = call_set_label(201, h, "Studio desk");
  CHECK(m && m->length == 1 && m->bytes[0] == 0);
  int labelled = next_profile(700, described + 1, &chosen);
  CHECK(labelled > described);
  if (labelled < 0) return 1;
  CHECK(strcmp(chosen.label, "Studio desk") == 0 && chosen.is_chosen && strcmp(chosen.platform, "linux") == 0);
  CHECK(strcmp(chosen.device_id, shown.device_id) == 0);
  /* A label the rule refuses is queued like any other; the daemon's core answers with an error
   * event and the label stays. */
  m = call_set_label(202, h, " Studio");
  CHECK(m && m->length == 1 && m->bytes[0] == 0);
  int refused_label = find_kind(700, labelled + 1, 4);
  CHECK(refused_label > labelled && contains(message(700, refused_label), "invalid_input"));
  m = call_set_label(203, h, NULL);
  CHECK(m && m->length == 1 && m->bytes[0] == 0);
  int cleared = next_profile(700, labelled + 1, &reset);
  CHECK(cleared > refused_label);
  if (cleared < 0) return 1;
  CHECK(strcmp(reset.label, shown.label) == 0 && !reset.is_chosen && strcmp(reset.platform, "linux") == 0);
  CHECK(strcmp(reset.device_id, shown.device_id) == 0);
  last = cleared;

  hand_over("restart the daemon");
  int starting = find_kind(700, last + 1, 0);
  CHECK(starting > last && contains(message(700, starting), "starting"));
  ready = find_kind(700, starting + 1, 1);
  CHECK(ready > starting);
  if (ready < 0) return 1;
  m = call_bare(49, 26, h);
  CHECK(m && m->length == 1 && m->bytes[0] == 0);
  int services = find_kind(700, ready + 1, 17);
  CHECK(services > ready && contains(message(700, services), "clipboard"));

  m = call_bare(72, 27, h);
  CHECK(m && m->length == 1 && m->bytes[0] == 0);
  CHECK(find_kind(700, ready + 1, 4) > ready);

  m = call_bare(97, 28, h);
  CHECK(m && m->length == 1 && m->bytes[0] == 0);
  int refused = 0;
  for (int i = 0; i < 100 && !refused; i++) {
    refused = reply_is(call_bare(97, 29 + i, h), "core shutdown: NotInitialized");
    if (!refused) usleep(20000);
  }
  CHECK(refused);
  release(h);
  if (failures) fprintf(stderr, "c_host: %d checks failed\n", failures);
  return failures ? 1 : 0;
}

/* Whether the stream of `port` ended (its end item among the messages it got). */
static int stream_ended(int64_t port) {
  for (int i = 0; i < 256; i++) {
    Msg* e = message(port, i);
    if (!e) return 0;
    if (e->length == 1 && e->bytes[0] == 2) return 1;
  }
  return 0;
}

/* A panic reply whose text holds `text`. */
static int panics_with(const Msg* m, const char* text) { return m && m->length > 0 && m->bytes[0] == 3 && contains(m, text); }

/* A call on a handle the library no longer knows: the panic reply names it. */
static int handle_is_gone(uint64_t handle, int64_t port) {
  Buf b = with_handle(handle, 8);
  dispatch_async(49, port, b.data, b.cap, b.len);
  return panics_with(message(port, 0), "unknown core handle");
}

/* The threads of this process whose name is `name`. */
static int threads_named(const char* name) {
  int n = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return -1;
  struct dirent* e;
  while ((e = readdir(tasks)) != NULL) {
    if (e->d_name[0] == '.') continue;
    char path[300], comm[32] = "";
    snprintf(path, sizeof path, "/proc/self/task/%s/comm", e->d_name);
    FILE* f = fopen(path, "r");
    if (!f) continue;
    if (fgets(comm, sizeof comm, f)) {
      comm[strcspn(comm, "\n")] = 0;
      if (strcmp(comm, name) == 0) n++;
    }
    fclose(f);
  }
  closedir(tasks);
  return n;
}

/* Whether every thread of the library's cores (their runtimes and storage threads) has ended,
 * waiting up to wait_seconds. */
static int no_core_threads(void) {
  for (int i = 0; i < wait_seconds * 10; i++) {
    if (threads_named("korvane-bridge") == 0 && threads_named("korvane-storage") == 0) return 1;
    usleep(100000);
  }
  return 0;
}

/* Creates a core object with call `id` (18 in-process, 15 daemon mode) and returns its handle. */
static uint64_t new_core(int32_t id, int64_t port) {
  Buf b = buf(0);
  dispatch_async(id, port, b.data, 0, 0);
  Msg* m = message(port, 0);
  uint64_t h = reply_handle(m);
  if (!h && m) fprintf(stderr, "c_host: call %d answered %.*s\n", id, (int)(m->length > 5 ? m->length - 5 : 0), m->bytes + 5);
  return h;
}

/* Starts the core's event stream on `stream`; true when the call succeeded. */
static int start_stream(uint64_t h, int64_t port, int64_t stream) {
  char text[32];
  snprintf(text, sizeof text, "%lld", (long long)stream);
  Buf b = with_handle(h, 32);
  put_text(&b, text);
  call(98, port, h, &b);
  Msg* m = message(port, 0);
  return m && m->length == 1 && m->bytes[0] == 0;
}

/* Arms the post function to give back one count of `h` at the next message to `port`, and
 * waits until it has; true when it happened on a thread other than this one. */
static int release_at_next_message(uint64_t h, int64_t port) {
  pthread_mutex_lock(&mu);
  released_in_post = 0;
  release_handle = h;
  release_port = port;
  pthread_mutex_unlock(&mu);
  for (int i = 0; i < wait_seconds * 100; i++) {
    pthread_mutex_lock(&mu);
    int done = released_in_post;
    pthread_t on = release_thread;
    pthread_mutex_unlock(&mu);
    if (done) return !pthread_equal(on, pthread_self());
    usleep(10000);
  }
  return 0;
}

/* The UI adds one count to the handle for each call that carries it. Calls whose handle cannot
 * be read (a negative allocation, an allocation shorter than the handle) name no core: their
 * counts stay with the UI, which gives them back itself. Calls that fail once the handle has
 * decoded (a negative data length, a data length shorter than the handle, a byte left over)
 * give theirs back, so that after them one release frees the core: its stream ends and the
 * handle is unknown. */
static void counts_of_malformed_calls(uint64_t h, int64_t stream, int64_t port) {
  Buf b = with_handle(h, 8);
  retain(h);
  dispatch_async(49, port, b.data, -1, 8);
  CHECK(panics_with(message(port, 0), "negative buffer length"));
  free_reply(b.data, 8); /* a buffer of no valid size stays the caller's */
  b = buf(4);
  put_u32(&b, (uint32_t)h);
  retain(h);
  dispatch_async(49, port + 1, b.data, b.cap, b.len);
  CHECK(panics_with(message(port + 1, 0), "argument buffer too short"));
  release(h);
  release(h);
  b = with_handle(h, 8);
  retain(h);
  KvSyncReply r = dispatch_sync(3, b.data, b.cap, b.len);
  CHECK(r.length == 5 && r.data[0] == 0);
  free_reply(r.data, r.length);

  b = with_handle(h, 8);
  retain(h);
  dispatch_async(49, port + 2, b.data, b.cap, -1);
  CHECK(panics_with(message(port + 2, 0), "negative buffer length"));
  b = with_handle(h, 8);
  retain(h);
  dispatch_async(49, port + 3, b.data, b.cap, 4);
  CHECK(panics_with(message(port + 3, 0), "length mismatch"));
  b = with_handle(h, 9);
  put_u8(&b, 0);
  call(49, port + 4, h, &b);
  CHECK(panics_with(message(port + 4, 0), "length mismatch"));
  release(h);
  CHECK(stream_ended(stream));
  CHECK(handle_is_gone(h, port + 5));
}

/* The last count given back from inside the post function, on a runtime thread of the core (the
 * probe posts its reports there): the release returns, the core goes, its stream ends. */
static void release_inside_post(void) {
  uint64_t h = new_core(15, 40);
  CHECK(h != 0);
  Buf b = with_handle(h, 64);
  put_u32(&b, 200);
  put_u32(&b, 4);
  put_u8(&b, 0);
  put_u32(&b, 20000);
  put_text(&b, "660");
  call(100, 41, h, &b);
  Msg* m = message(41, 0);
  CHECK(m && m->length == 1 && m->bytes[0] == 0);
  CHECK(release_at_next_message(h, 660));
  CHECK(stream_ended(660));
  CHECK(handle_is_gone(h, 42));
  CHECK(no_core_threads());
}

/* In-process mode on the real kernel and services, on this session's store (the test runs it in
 * a network namespace of its own with a session bus and an unlocked keyring). */
static int in_process(const char* self, const char* library) {
  wait_seconds = 60;
  Buf b = buf(0);
  dispatch_async(114, 10, b.data, 0, 0);
  Msg* m = message(10, 0);
  CHECK(m && m->length == 1 && m->bytes[0] == 0);

  /* The core is ready on its stream; list_services names the real services; a clipboard post
   * comes back as the clipboard's snapshot; shutdown ends with stopped and the stream's end; the
   * release leaves no thread of the core running. */
  uint64_t h = new_core(18, 20);
  CHECK(h != 0);
  if (!h) return 1;
  CHECK(start_stream(h, 21, 500));
  int ready = find_kind(500, 0, 1);
  CHECK(ready >= 0);
  call_succeeds(49, 22, h);
  int services = find_kind(500, ready + 1, 17);
  CHECK(services > ready);
  CHECK(contains(message(500, services), "clipboard") && contains(message(500, services), "pairing"));
  b = with_handle(h, 64);
  put_text(&b, "in-process clip");
  put_u8(&b, 0);
  call(69, 23, h, &b);
  m = message(23, 0);
  CHECK(m && m->length == 1 && m->bytes[0] == 0);
  int snapshot = find_kind(500, ready + 1, 12);
  CHECK(snapshot > ready && contains(message(500, snapshot), "in-process clip"));
  call_succeeds(97, 24, h);
  CHECK(find_kind(500, ready + 1, 6) > ready);
  CHECK(stream_ended(500));
  release(h);
  CHECK(handle_is_gone(h, 25));
  CHECK(no_core_threads());

  /* From inside the post function, while it handles an item of the core's event stream, the
   * last count goes: the release returns and the core is freed off its own threads. */
  h = new_core(18, 30);
  CHECK(h != 0);
  if (!h) return 1;
  CHECK(start_stream(h, 31, 510));
  CHECK(find_kind(510, 0, 1) >= 0);
  call_succeeds(49, 32, h);
  CHECK(release_at_next_message(h, 510));
  CHECK(stream_ended(510));
  CHECK(handle_is_gone(h, 33));
  CHECK(no_core_threads());

  /* Exit with live cores, in both modes: clean every time. */
  for (int i = 0; i < 20; i++) {
    pid_t pid = fork();
    if (pid == 0) {
      execl(self, self, library, "--exit-live", (char*)NULL);
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fprintf(stderr, "c_host: exit run %d: status %d\n", i, status);
  }
  if (failures) fprintf(stderr, "c_host: %d checks failed\n", failures);
  return failures ? 1 : 0;
}

/* Starts an in-process core and a daemon-mode core, each with its event stream, and returns from
 * main with both still held. */
static int exit_live(void) {
  wait_seconds = 60;
  Buf b = buf(0);
  dispatch_async(114, 10, b.data, 0, 0);
  CHECK(message(10, 0) != NULL);
  uint64_t h = new_core(18, 20);
  CHECK(h != 0);
  if (!h) return 1;
  CHECK(start_stream(h, 21, 500));
  call_succeeds(49, 22, h);
  CHECK(find_kind(500, 0, 17) >= 0);
  uint64_t d = new_core(15, 30);
  CHECK(d != 0);
  CHECK(start_stream(d, 31, 700));
  CHECK(message(700, 0) != NULL);
  return failures ? 1 : 0;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const int late_daemon = argc > 2 && strcmp(argv[2], "--late-daemon") == 0;
  const int daemon_mode = late_daemon || (argc > 2 && strcmp(argv[2], "--daemon") == 0);
  const int in_process_mode = argc > 2 && strcmp(argv[2], "--in-process") == 0;
  const int exit_live_mode = argc > 2 && strcmp(argv[2], "--exit-live") == 0;
  /* No daemon in this runtime directory: daemon mode starts without a connection. */
  char dir[] = "/tmp/korvane-c-host-XXXXXX";
  if (!daemon_mode && !in_process_mode && !exit_live_mode) {
    if (!mkdtemp(dir)) return 2;
    setenv("XDG_RUNTIME_DIR", dir, 1);
  }

  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "c_host: %s\n", dlerror());
    return 2;
  }
  dispatch_async = (DispatchAsync)dlsym(lib, "bridge_dispatch_async");
  dispatch_sync = (DispatchSync)dlsym(lib, "bridge_dispatch_sync");
  content_hash = (ContentHash)dlsym(lib, "bridge_content_hash");
  retain = (HandleFn)dlsym(lib, "core_handle_retain");
  release = (HandleFn)dlsym(lib, "core_handle_release");
  alloc = (Alloc)dlsym(lib, "bridge_buffer_alloc");
  free_reply = (FreeFn)dlsym(lib, "bridge_free_sync_reply");
  register_post = (RegisterPost)dlsym(lib, "bridge_register_post");
  CHECK(dispatch_async && dispatch_sync && content_hash && retain && release && alloc && free_reply && register_post);
  CHECK(dlsym(lib, "_ZN7korvane6bridge10queue_jobESt8functionIFvvEE") == NULL);
  /* The backtrace switch is decided at load, before any thread of the library exists. */
  CHECK(getenv("KORVANE_BACKTRACE") && strcmp(getenv("KORVANE_BACKTRACE"), "1") == 0);
  register_post(record);
  if (late_daemon) return against_late_daemon();
  if (daemon_mode) return against_daemon();
  if (in_process_mode) return in_process(argv[0], argv[1]);
  if (exit_live_mode) return exit_live();

  CHECK(content_hash() == content_hash());

  /* Abort cases, each in a child. */
  CHECK(ends_by_abort(async_zero));
  CHECK(ends_by_abort(async_three));
  CHECK(ends_by_abort(async_six));
  CHECK(ends_by_abort(sync_other));
  CHECK(ends_by_abort(release_unknown));
  CHECK(ends_by_abort(retain_unknown));

  /* init_app: no arguments; one byte too many is a panic reply. */
  Buf b = buf(0);
  dispatch_async(114, 10, b.data, 0, 0);
  Msg* m = message(10, 0);
  CHECK(m && m->length == 1 && m->bytes[0] == 0);
  b = buf(1);
  b.len = 1;
  dispatch_async(114, 11, b.data, b.cap, b.len);
  m = message(11, 0);
  CHECK(m && m->bytes[0] == 3 && contains(m, "length mismatch"));

  /* set_app_version: synchronous, success without value. */
  b = buf(32);
  put_text(&b, "  1.2.3  ");
  KvSyncReply r = dispatch_sync(115, b.data, b.cap, b.len);
  CHECK(r.length == 1 && r.data[0] == 0);
  free_reply(r.data, r.length);

  /* A core object (daemon mode; the in-process core needs a keyring and runs in its own test):
   * handle 1 and the size hint. */
  b = buf(0);
  dispatch_async(15, 20, b.data, 0, 0);
  m = message(20, 0);
  uint64_t h = reply_handle(m);
  CHECK(h == 1);
  CHECK(m && le32(m->bytes + 9) > 0);

  /* active_probes: synchronous, 0. */
  b = with_handle(h, 8);
  retain(h);
  r = dispatch_sync(3, b.data, b.cap, b.len);
  CHECK(r.length == 5 && r.data[0] == 0 && le32(r.data + 1) == 0);
  free_reply(r.data, r.length);

  /* The event stream opens with starting. */
  CHECK(start_stream(h, 21, 500));
  m = message(500, 0);
  CHECK(event_kind(m) == 0 && contains(m, "starting"));

  /* A second stream on the same object is refused and its port ended. */
  b = with_handle(h, 32);
  put_text(&b, "+501");
  call(98, 23, h, &b);
  m = message(23, 0);
  CHECK(m && m->bytes[0] == 1 && contains(m, "core event stream is already active"));
  m = message(501, 0);
  CHECK(m && m->length == 1 && m->bytes[0] == 2);

  /* A probe of one item. */
  b = with_handle(h, 64);
  put_u32(&b, 1);
  put_u32(&b, 1);
  put_u8(&b, 0);
  put_u32(&b, 0);
  put_text(&b, "600");
  call(100, 24, h, &b);
  m = message(24, 0);
  CHECK(m && m->length == 1 && m->bytes[0] == 0);
  m = message(600, 3);
  CHECK(m && m->length == 1 && m->bytes[0] == 2);
  m = message(600, 1);
  CHECK(m && m->length == 13 && le32(m->bytes + 1) == 1);

  /* Decoding faults answer with a panic and run nothing. */
  b = with_handle(h, 64);
  put_text(&b, "s");
  put_i32(&b, 3);
  put_i32(&b, 0);
  call(22, 25, h, &b);
  m = message(25, 0);
  CHECK(m && m->bytes[0] == 3 && contains(m, "Invalid variant for BridgePairingDecision: 3"));
  b = with_handle(h, 64);
  put_text(&b, "kvdev1x");
  put_i32(&b, 19);
  put_u8(&b, 1);
  call(11, 26, h, &b);
  m = message(26, 0);
  CHECK(m && m->bytes[0] == 3 && contains(m, "Invalid variant for BridgeCapability: 19"));
  b = with_handle(77777, 8);
  dispatch_async(49, 27, b.data, b.cap, b.len);
  m = message(27, 0);
  CHECK(m && m->bytes[0] == 3);

  /* A forwarded command with a bad device id answers with its prefix and the kind. */
  b = with_handle(h, 64);
  put_text(&b, "x");
  put_text(&b, "s");
  put_text(&b, "hello");
  call(84, 28, h, &b);
  m = message(28, 0);
  CHECK(m && m->bytes[0] == 1 && contains(m, "hotspot: invalid_input"));

  /* Malformed buffers and the counts they leave; the last release ends the event stream. */
  counts_of_malformed_calls(h, 500, 50);

  /* The last count given back from a runtime thread of the core (handle 2). */
  release_inside_post();

  /* Daemon mode without a daemon: handle 3, the stream opens with starting, requests answer
   * their prefix and not_initialized, the foreground call succeeds. */
  b = buf(0);
  dispatch_async(15, 30, b.data, 0, 0);
  m = message(30, 0);
  h = reply_handle(m);
  CHECK(h == 3);
  b = with_handle(h, 32);
  put_text(&b, "700");
  call(98, 31, h, &b);
  m = message(700, 0);
  CHECK(event_kind(m) == 0 && contains(m, "starting"));
  b = with_handle(h, 8);
  call(49, 32, h, &b);
  m = message(32, 0);
  CHECK(m && m->bytes[0] == 1 && contains(m, "list services: not_initialized"));
  b = with_handle(h, 16);
  put_u8(&b, 1);
  call(87, 33, h, &b);
  m = message(33, 0);
  CHECK(m && m->length == 1 && m->bytes[0] == 0);
  b = with_handle(h, 8);
  call(97, 34, h, &b);
  m = message(34, 0);
  CHECK(m && m->bytes[0] == 1 && contains(m, "core shutdown: NotInitialized"));
  b = with_handle(h, 64);
  put_text(&b, "kvdev1x");
  put_u8(&b, 1);
  call(95, 35, h, &b);
  m = message(35, 0);
  CHECK(m && m->bytes[0] == 1 && contains(m, "mirror: invalid_input"));
  release(h);
  CHECK(stream_ended(700));

  rmdir(dir);
  if (failures) fprintf(stderr, "c_host: %d checks failed\n", failures);
  return failures ? 1 : 0;
}
