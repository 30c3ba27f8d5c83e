// What the services' tests on the messaging workers' harness share: one peer's transfer
// components, and the envelopes its outbox holds.
#pragma once

#include "../../../../mls/tests/harness.hpp"

#include <korvane/storage/worker.hpp>
#include <korvane/transfer/runtime.hpp>

#include <memory>
#include <vector>

namespace korvane::transfer_testing {

// The components over the peer's own store and worker, which outlive them.
inline transfer::Components components_of(mls_testing::Peer& p, asio::any_io_executor io) {
  transfer::Components c;
  c.owner = std::shared_ptr<const storage::StorageOwner>(&*p.owner, [](const storage::StorageOwner*) {});
  c.worker = std::shared_ptr<const mls_service::Handle>(&p.worker->handle, [](const mls_service::Handle*) {});
  c.self = p.id;
  c.io = io;
  return c;
}

// Marks everything queued as sent and returns the envelopes queued since the last call.
inline asio::awaitable<std::vector<base::Bytes>> queued(mls_testing::Peer& peer) {
  std::vector<base::Bytes> out;
  auto due = co_await storage_owner::list_due_outbox_entries(*peer.owner, mls_testing::wall_ms() + 1000, 64);
  EXPECT_TRUE(due);
  if (!due) co_return out;
  for (auto& e : *due) {
    (void)co_await storage_owner::mark_outbox_entry_sent(*peer.owner, e.message_id);
    out.push_back(e.envelope);
  }
  co_return out;
}

}  // namespace korvane::transfer_testing
