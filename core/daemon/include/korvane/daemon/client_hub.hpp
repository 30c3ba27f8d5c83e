// The client hub of one local IPC server: a 256-slot broadcast of complete event frames,
// numbered from 1 across every connection. A subscription sees only the frames published after
// it was made; a subscriber more than 256 frames behind is told it lagged (its session then ends
// the connection). Publishing never waits.
#pragma once

#include <korvane/local_ipc/frame.hpp>

#include <async/broadcast.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace korvane::daemon {

inline constexpr size_t kHubCapacity = 256;

class ClientHub {
 public:
  explicit ClientHub(size_t capacity = kHubCapacity);

  // Numbers one event and broadcasts its frame. The number is used up even when nobody is
  // subscribed; once the counter has reached the largest 64-bit value, events are dropped.
  void publish(local_ipc::LocalIpcEventKind kind, base::Bytes payload);
  async::broadcast::Receiver<local_ipc::LocalIpcEvent> subscribe() const { return tx_.subscribe(); }
  // The number the next event gets.
  uint64_t next_sequence() const { return next_.load(); }

 private:
  // Numbering and sending under one lock: every subscriber sees strictly increasing numbers.
  std::mutex mu_;
  mutable async::broadcast::Sender<local_ipc::LocalIpcEvent> tx_;
  std::atomic<uint64_t> next_{1};
};

std::shared_ptr<ClientHub> client_hub(size_t capacity);

}  // namespace korvane::daemon
