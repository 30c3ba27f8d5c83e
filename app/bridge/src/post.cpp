#include "post.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <utility>

namespace korvane::bridge {
namespace {

std::atomic<KvPostFn> g_post{nullptr};
std::mutex g_shutdown_mu;
int64_t g_shutdown_created = 0;
int64_t g_shutdown_invoked = 0;
std::atomic<bool> g_posting_off{false};

thread_local std::string t_backtrace;

void shutdown_invoked(void* context) {
  auto* flag = static_cast<std::atomic<bool>*>(context);
  if (flag->exchange(true)) return;  // each callback counts once
  std::lock_guard lock(g_shutdown_mu);
  if (++g_shutdown_invoked >= g_shutdown_created) g_posting_off.store(true);
}

void warn(const char* what, int64_t port) {
  std::fprintf(stderr, "korvane-bridge: %s to port %lld\n", what, static_cast<long long>(port));
}

}  // namespace

void register_post(KvPostFn post) { g_post.store(post); }

KvShutdownCallback create_shutdown_callback() {
  std::lock_guard lock(g_shutdown_mu);
  ++g_shutdown_created;
  // One flag per callback, kept for the life of the process like the callback itself.
  return KvShutdownCallback{&shutdown_invoked, new std::atomic<bool>(false)};
}

bool post(int64_t port, Writer bytes) {
  if (g_posting_off.load()) return true;
  KvPostFn fn = g_post.load();
  if (!fn) {
    warn("no post function registered; reply dropped", port);
    return false;
  }
  KvMessage message{};
  size_t n = bytes.size();
  if (n == 0) {
    message.type = KV_MESSAGE_EMPTY_TYPED;
    return fn(port, &message);
  }
  uint8_t* data = bytes.release();
  message.type = KV_MESSAGE_EXTERNAL_U8;
  message.data = data;
  message.length = static_cast<intptr_t>(n);
  message.peer = data;
  message.finalizer = [](void*, void* peer) { std::free(peer); };
  if (fn(port, &message)) return true;
  std::free(data);
  warn("the UI runtime refused a message", port);
  return false;
}

void post_panic(int64_t port, std::string_view text) {
  std::string full(text);
  std::string bt = take_failure_backtrace();
  if (!bt.empty()) {
    full += "\n";
    full += bt;
  }
  post(port, encode_panic(full));
}

StreamCloser::~StreamCloser() { post(port_, Writer(kActionEnd)); }

void note_failure_backtrace(std::string text) { t_backtrace = std::move(text); }
std::string take_failure_backtrace() { return std::exchange(t_backtrace, {}); }

}  // namespace korvane::bridge
