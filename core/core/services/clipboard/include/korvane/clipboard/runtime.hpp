// The shared clipboard's steps on the real components: the store ports are requests to the
// storage owner and the posts and removals are sealed by the messaging worker, which queues them
// for delivery. The steps run on a thread of their own, since the store is waited for there.
#pragma once

#include <korvane/clipboard/clipboard.hpp>
#include <korvane/transfer/runtime.hpp>

#include <memory>

namespace korvane::clipboard {

class ClipboardRuntime {
 public:
  explicit ClipboardRuntime(transfer::Components components);
  ~ClipboardRuntime();
  ClipboardRuntime(const ClipboardRuntime&) = delete;
  ClipboardRuntime& operator=(const ClipboardRuntime&) = delete;

  // Wall-clock now and monotonic milliseconds come with every call. Arguments are taken by
  // reference and copied before the first suspension.
  asio::awaitable<std::vector<Event>> post(const std::string& text, bool sensitive, uint64_t now_ms, uint64_t mono_ms);
  asio::awaitable<std::vector<Event>> remove(base::Uuid post_id, uint64_t now_ms);
  asio::awaitable<std::vector<Event>> list(uint64_t now_ms);
  // A clipboard message from a peer that the messaging worker has accepted and stored: a post or
  // a removal in its canonical encoding.
  asio::awaitable<std::vector<Event>> inbound(protocol::DeviceId sender, const base::Bytes& body, uint64_t now_ms,
                                              uint64_t mono_ms);
  asio::awaitable<std::vector<Event>> tick(uint64_t now_ms);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace korvane::clipboard
