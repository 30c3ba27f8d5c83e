// Store-backed helpers for the transfer tests: device ids, the store's results as engine
// results, and the receiving engine's store requests over a real connection.
#pragma once

#include <korvane/protocol/device_id.hpp>
#include <korvane/storage/transfer.hpp>
#include <korvane/transfer/receiver.hpp>

#include <array>
#include <cstdint>
#include <set>
#include <type_traits>

namespace korvane::transfer_test {

inline constexpr uint64_t kNow = 1'800'000'000'000;

inline protocol::DeviceId dev(uint8_t n) {
  std::array<uint8_t, 32> k{};
  k.fill(n);
  return protocol::device_id_from_key(k);
}

template <class T>
storage::FailureResult<T> lift(storage::StoreResult<T> r) {
  if (!r) return base::unexpected(storage::failure_of(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// The receiving engine's store requests over a real connection. Every origin may send unless
// `granted` is switched on (`clipboard_granted` for a clipboard image, as on the running device);
// the next `failing_completions` compare-and-sets to complete fail; `receipt_reads` counts the
// receipts asked for.
class ConnectionReceipts : public transfer::ReceiptStore {
 public:
  explicit ConnectionReceipts(storage::Connection& conn) : conn_(conn) {}

  std::optional<std::set<protocol::DeviceId>> granted, clipboard_granted;
  bool connected = true;  // whether every origin has a live connection
  int failing_completions = 0;
  int receipt_reads = 0;

  bool origin_connected(const protocol::DeviceId&) override { return connected; }
  storage::FailureResult<std::optional<storage::StoredFileReceipt>> get_receipt(const base::Uuid& id) override {
    ++receipt_reads;
    return lift(storage::transfer::get_receipt(conn_, id));
  }
  storage::FailureResult<bool> record_chunk(const base::Uuid& id, uint32_t chunk, uint64_t bytes,
                                            uint64_t now_ms) override {
    return lift(storage::transfer::record_chunk(conn_, id, chunk, bytes, now_ms));
  }
  storage::FailureResult<std::vector<uint32_t>> list_received_chunks(const base::Uuid& id) override {
    return lift(storage::transfer::list_received_chunks(conn_, id));
  }
  using transfer::ReceiptStore::set_receipt_state;
  storage::FailureResult<bool> set_receipt_state(const base::Uuid& id, storage::FileReceiptState state,
                                                 uint64_t now_ms,
                                                 const std::optional<std::string>& final_path) override {
    if (state == storage::FileReceiptState::Complete && failing_completions > 0) {
      --failing_completions;
      return base::unexpected(storage::StorageFailure::Database);
    }
    return lift(storage::transfer::set_receipt_state(conn_, id, state, now_ms, final_path));
  }
  storage::FailureResult<std::optional<std::string>> delete_receipt(const base::Uuid& id) override {
    return lift(storage::transfer::delete_receipt(conn_, id));
  }
  storage::FailureResult<storage::StoredFileReceipt> create_receipt(const storage::StoredFileReceipt& r) override {
    return lift(storage::transfer::create_receipt(conn_, r));
  }
  storage::FailureResult<std::vector<storage::ExpiredReceipt>> expire_receipts(uint64_t now_ms) override {
    return lift(storage::transfer::expire_receipts(conn_, now_ms));
  }
  storage::FailureResult<std::vector<storage::StoredFileReceipt>> list_active_receipts(uint64_t limit) override {
    return lift(storage::transfer::list_active_receipts(conn_, limit));
  }
  storage::FailureResult<std::vector<storage::StoredFileReceipt>> list_ended_receipts(uint64_t limit) override {
    return lift(storage::transfer::list_ended_receipts(conn_, limit));
  }
  storage::FailureResult<bool> origin_may_send(const protocol::DeviceId& origin, bool clipboard) override {
    const auto& holders = clipboard ? clipboard_granted : granted;
    return !holders || holders->count(origin) != 0;
  }

 private:
  storage::Connection& conn_;
};

}  // namespace korvane::transfer_test
