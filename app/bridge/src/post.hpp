// Handing replies and stream items to the UI runtime: the registered post function, the
// shutdown callbacks that switch posting off, and the shared stream handle whose last holder
// posts the end-of-stream reply.
#pragma once

#include "wire.hpp"

#include <korvane/bridge/ui_runtime.h>

#include <memory>

namespace korvane::bridge {

void register_post(KvPostFn post);
// Creates one shutdown callback; once every created callback has run, posting is switched off.
KvShutdownCallback create_shutdown_callback();

// Posts the bytes to `port`: true when the UI runtime took them (or posting is switched off, in
// which case they are dropped as delivered). When it did not, the bytes are freed and, unless
// `quiet`, one warning line is logged.
bool post(int64_t port, Writer bytes);

// Encodes a panic reply (the text, then the captured backtrace when there is one) and posts it.
void post_panic(int64_t port, std::string_view text);

// The port of an open stream. Copies share it; when the last copy goes, the end-of-stream reply
// is posted.
class StreamCloser {
 public:
  explicit StreamCloser(int64_t port) : port_(port) {}
  StreamCloser(const StreamCloser&) = delete;
  StreamCloser& operator=(const StreamCloser&) = delete;
  ~StreamCloser();
  int64_t port() const { return port_; }

 private:
  int64_t port_;
};
using StreamHandle = std::shared_ptr<StreamCloser>;
inline StreamHandle open_stream(int64_t port) { return std::make_shared<StreamCloser>(port); }

// Posts one stream item (success action, then the item's bytes already in `item`). True when the
// item was NOT taken.
inline bool post_item(const StreamHandle& stream, Writer item) { return !post(stream->port(), std::move(item)); }

// The backtrace captured for the failure being reported on this thread, if backtraces are on.
void note_failure_backtrace(std::string text);
std::string take_failure_backtrace();

}  // namespace korvane::bridge
