#include <korvane/daemon/client_hub.hpp>

namespace korvane::daemon {

ClientHub::ClientHub(size_t capacity) : tx_(async::broadcast::channel<local_ipc::LocalIpcEvent>(capacity).first) {}

void ClientHub::publish(local_ipc::LocalIpcEventKind kind, base::Bytes payload) {
  std::lock_guard lock(mu_);
  uint64_t seq = next_.load();
  do {
    if (seq == UINT64_MAX) return;
  } while (!next_.compare_exchange_weak(seq, seq + 1));
  tx_.send(local_ipc::LocalIpcEvent{seq, kind, std::move(payload)});
}

std::shared_ptr<ClientHub> client_hub(size_t capacity) { return std::make_shared<ClientHub>(capacity); }

}  // namespace korvane::daemon
