// File transfer records: the offers this device made with their recipients, and the files this
// device pulls from a peer with the chunks already verified on disk, so a transfer survives a
// restart of the daemon.
#pragma once

#include <korvane/protocol/types.hpp>
#include <korvane/storage/db.hpp>

#include <base/text.hpp>

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvane::storage {

using ChunkHash = std::array<uint8_t, 32>;

// What identified the offered file when it was hashed: device, inode, size and modification time
// in nanoseconds. Serving compares it with the opened file, so a file replaced or rewritten since
// is never sent.
struct OfferSource {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const OfferSource&) const = default;
};

struct StoredFileOffer {
  base::Uuid transfer_id{};
  std::string file_name;
  uint64_t size_bytes = 0;
  uint32_t chunk_bytes = 0;
  std::vector<ChunkHash> chunk_hashes;
  base::Bytes wrapped_transfer_key;
  std::string source_path;
  uint64_t offered_at_ms = 0;
  uint64_t expires_at_ms = 0;
  bool withdrawn = false;
  bool clipboard = false;
  std::optional<OfferSource> source;  // absent in offers stored before it was recorded
  bool operator==(const StoredFileOffer&) const = default;
};

enum class FileReceiptState : uint8_t { Active = 1, Complete = 2, Cancelled = 3, Failed = 4 };

struct StoredFileReceipt {
  base::Uuid transfer_id{};
  protocol::DeviceId origin_device_id{};
  std::string file_name;
  uint64_t size_bytes = 0;
  uint32_t chunk_bytes = 0;
  std::vector<ChunkHash> chunk_hashes;
  base::Bytes wrapped_transfer_key;
  std::string partial_path;
  std::string final_path;
  FileReceiptState state = FileReceiptState::Active;
  uint64_t verified_bytes = 0;
  uint64_t started_at_ms = 0;
  uint64_t updated_at_ms = 0;
  uint64_t expires_at_ms = 0;
  bool clipboard = false;
  bool operator==(const StoredFileReceipt&) const = default;
};

struct ReleasedOffer {
  base::Uuid transfer_id{};
  std::optional<std::string> source_path;  // absent while another offer still serves the file
  bool operator==(const ReleasedOffer&) const = default;
};

// A live offer with the recipients that have not settled it.
struct UnsettledOffer {
  StoredFileOffer offer;
  std::vector<protocol::DeviceId> recipients;
  bool operator==(const UnsettledOffer&) const = default;
};

struct ExpiredReceipt {
  base::Uuid transfer_id{};
  std::string partial_path;
  // A finished receipt deleted after 7 days untouched, rather than an active one failed now.
  bool deleted = false;
  bool operator==(const ExpiredReceipt&) const = default;
};

inline constexpr uint64_t kFinishedReceiptRetentionMs = 604800000;

namespace transfer {

StoreResult<void> put_offer(Connection& conn, const StoredFileOffer& offer);
StoreResult<std::optional<StoredFileOffer>> get_offer(Connection& conn, const base::Uuid& transfer_id);
StoreResult<bool> withdraw_offer(Connection& conn, const base::Uuid& transfer_id);
StoreResult<void> add_offer_recipients(Connection& conn, const base::Uuid& transfer_id,
                                       const std::vector<protocol::DeviceId>& devices);
StoreResult<bool> settle_recipient(Connection& conn, const base::Uuid& transfer_id, const protocol::DeviceId& device);
// True only when the offer exists, is neither withdrawn nor expired at now, and the device is one
// of its listed recipients that has not settled.
StoreResult<bool> may_serve_offer(Connection& conn, const base::Uuid& transfer_id, const protocol::DeviceId& device,
                                  uint64_t now_ms);
// Deletes up to limit finished offers (withdrawn, expired, or every recipient settled).
StoreResult<std::vector<ReleasedOffer>> release_finished_offers(Connection& conn, uint64_t now_ms, uint64_t limit);
// Up to limit offers neither withdrawn nor expired at now that have a recipient still unsettled,
// oldest offered first, each with those recipients in the store's order.
StoreResult<std::vector<UnsettledOffer>> list_unsettled_offers(Connection& conn, uint64_t now_ms, uint64_t limit);
// Inserts the receipt as active unless the transfer has one; returns the stored receipt.
StoreResult<StoredFileReceipt> create_receipt(Connection& conn, const StoredFileReceipt& receipt);
StoreResult<std::optional<StoredFileReceipt>> get_receipt(Connection& conn, const base::Uuid& transfer_id);
StoreResult<bool> record_chunk(Connection& conn, const base::Uuid& transfer_id, uint32_t chunk_index, uint64_t bytes,
                               uint64_t now_ms);
StoreResult<std::vector<uint32_t>> list_received_chunks(Connection& conn, const base::Uuid& transfer_id);
// Changes an active receipt only; a final path given is stored with the state (the name its file
// lands under).
StoreResult<bool> set_receipt_state(Connection& conn, const base::Uuid& transfer_id, FileReceiptState state,
                                    uint64_t now_ms, const std::optional<std::string>& final_path = std::nullopt);
StoreResult<std::optional<std::string>> delete_receipt(Connection& conn, const base::Uuid& transfer_id);
// Deletes the receipt when its state differs from `keep`.
StoreResult<bool> delete_receipt_unless_state(Connection& conn, const base::Uuid& transfer_id, FileReceiptState keep);
StoreResult<std::vector<StoredFileReceipt>> list_active_receipts(Connection& conn, uint64_t limit);
// Fails the active receipts past their expiry and deletes finished ones untouched for 7 days;
// returns every receipt it failed and every one it deleted, so that their partial files can be
// removed (a finished receipt holds none, unless a stop came before its file was removed). An
// active receipt with every chunk recorded is left alone: its file is whole and waits only to be
// landed.
StoreResult<std::vector<ExpiredReceipt>> expire_receipts(Connection& conn, uint64_t now_ms);
// Up to limit cancelled or failed receipts, the latest changed first.
StoreResult<std::vector<StoredFileReceipt>> list_ended_receipts(Connection& conn, uint64_t limit);
StoreResult<std::vector<std::string>> list_active_partial_paths_from(Connection& conn,
                                                                     const protocol::DeviceId& origin);
StoreResult<std::vector<StoredFileReceipt>> list_recent_receipts(Connection& conn, uint64_t limit);

base::Bytes join_chunk_hashes(const std::vector<ChunkHash>& hashes);

}  // namespace transfer
}  // namespace korvane::storage
