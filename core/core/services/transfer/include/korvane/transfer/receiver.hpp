// The receiving side of a running transfer, as an engine apart from I/O: frames come in with
// their sender and the wall-clock time, are checked against the stored receipt, written into the
// partial file and, once a chunk is whole, verified against its BLAKE3 hash and recorded. What
// the service must do next (request chunks, tell the origin, publish events) comes back as a list
// of effects. The store is reached through ReceiptStore; the file work is the transfer_io
// functions, called on the caller's thread (the service runs the engine where blocking is fine).
//
// A fully received file is never lost: when landing it or completing its receipt fails, the tick
// finds every chunk recorded and tries again, without publishing a new error, until the receipt is
// complete. The path a file landed under is kept in memory until then. A receipt completes only
// while its file stands where the receipt names it: when the partial file is gone and the landed
// name holds no file of the receipt's size, the receipt fails (an error, the failure, and the
// origin told `stopped`).
#pragma once

#include <korvane/protocol/application.hpp>
#include <korvane/storage/error.hpp>
#include <korvane/storage/transfer.hpp>
#include <korvane/transfer/file_ops.hpp>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace korvane::transfer {

inline constexpr uint64_t kOutstandingRequestMs = 30000;
inline constexpr size_t kRequestWindow = 8;
inline constexpr uint64_t kTickReceiptLimit = 32;

// The store requests the receiving side needs; the service implements them over the storage
// owner, the tests over a real encrypted store.
class ReceiptStore {
 public:
  virtual ~ReceiptStore() = default;
  virtual storage::FailureResult<std::optional<storage::StoredFileReceipt>> get_receipt(const base::Uuid& id) = 0;
  virtual storage::FailureResult<bool> record_chunk(const base::Uuid& id, uint32_t chunk, uint64_t bytes,
                                                    uint64_t now_ms) = 0;
  virtual storage::FailureResult<std::vector<uint32_t>> list_received_chunks(const base::Uuid& id) = 0;
  // Compare-and-set from active; a final path given is stored with the state.
  virtual storage::FailureResult<bool> set_receipt_state(const base::Uuid& id, storage::FileReceiptState state,
                                                         uint64_t now_ms,
                                                         const std::optional<std::string>& final_path) = 0;
  storage::FailureResult<bool> set_receipt_state(const base::Uuid& id, storage::FileReceiptState state,
                                                 uint64_t now_ms) {
    return set_receipt_state(id, state, now_ms, std::nullopt);
  }
  virtual storage::FailureResult<std::optional<std::string>> delete_receipt(const base::Uuid& id) = 0;
  virtual storage::FailureResult<std::vector<storage::StoredFileReceipt>> list_active_receipts(uint64_t limit) = 0;
  // The cancelled and failed receipts, the latest changed first.
  virtual storage::FailureResult<std::vector<storage::StoredFileReceipt>> list_ended_receipts(uint64_t limit) = 0;
  // Inserts the receipt as active unless the transfer has one (the store decides by its state).
  virtual storage::FailureResult<storage::StoredFileReceipt> create_receipt(const storage::StoredFileReceipt& r) = 0;
  virtual storage::FailureResult<std::vector<storage::ExpiredReceipt>> expire_receipts(uint64_t now_ms) = 0;
  // The inbound send_file grant of the origin (clipboard for a clipboard receipt).
  virtual storage::FailureResult<bool> origin_may_send(const protocol::DeviceId& origin, bool clipboard) = 0;
  // Whether the transport has a live connection to the origin.
  virtual bool origin_connected(const protocol::DeviceId& origin) = 0;
};

struct FrameIn {
  base::Uuid transfer_id{};
  uint32_t chunk_index = 0;
  uint32_t frame_index = 0;
  uint32_t frame_count = 0;
  base::Bytes bytes;
  bool operator==(const FrameIn&) const = default;
};

// Effects, in the order the service carries them out.
struct RequestChunks {
  base::Uuid transfer_id{};
  protocol::DeviceId origin{};
  std::vector<uint32_t> chunks;
  bool operator==(const RequestChunks&) const = default;
};
// The transport is to connect to the origin; its chunks are asked for once it is connected.
struct ConnectOrigin {
  protocol::DeviceId origin{};
  bool operator==(const ConnectOrigin&) const = default;
};
struct SendControl {
  base::Uuid transfer_id{};
  protocol::DeviceId origin{};
  protocol::FileTransferControlAction action{};
  bool clipboard = false;
  bool operator==(const SendControl&) const = default;
};
struct TransferCompleted {
  base::Uuid transfer_id{};
  std::string path;
  bool operator==(const TransferCompleted&) const = default;
};
struct TransferFailed {
  base::Uuid transfer_id{};
  bool operator==(const TransferFailed&) const = default;
};
struct TransferProgressed {
  base::Uuid transfer_id{};
  uint64_t transferred_bytes = 0;
  uint64_t total_bytes = 0;
  std::optional<uint64_t> bytes_per_second;
  protocol::TransferOutlook eta;
  bool operator==(const TransferProgressed&) const = default;
};
struct TransferCancelled {
  base::Uuid transfer_id{};
  bool operator==(const TransferCancelled&) const = default;
};
struct PublishError {
  std::string code;  // a core error code name: "storage", "timeout", ...
  bool operator==(const PublishError&) const = default;
};
using Effect = std::variant<RequestChunks, SendControl, TransferCompleted, TransferFailed, TransferProgressed,
                            TransferCancelled, PublishError, ConnectOrigin>;

// Where an accepted offer is written and where it lands: ".korvane-<transfer id>.partial" and the
// display-safe file name, both in the destination folder. A file name of the partial files' form
// (".korvane-*.partial") lands with "_" for its first dot, so that nothing received is ever
// under a name a receipt's partial file may have.
struct ReceiptPaths {
  std::string partial_path;
  std::string final_path;
};
ReceiptPaths receipt_paths(const std::string& destination, const base::Uuid& id, const std::string& file_name);

class Receiver {
 public:
  Receiver(ReceiptStore& store, transfer_io::FrameSync sync = transfer_io::FrameSync::AtVerify)
      : store_(store), sync_(sync) {}

  // One frame from sender, handled at wall-clock now.
  std::vector<Effect> receive_frame(const FrameIn& frame, const protocol::DeviceId& sender, uint64_t now_ms);

  // Accepts a pending offer into the destination folder: the receipt is stored (its partial file
  // is created by the first frame) and the first chunks are requested.
  std::vector<Effect> accept(const protocol::FileOffer& offer, const std::string& destination, uint64_t now_ms);

  // Cancels the receipt: its partial file goes, and the origin is told when it was still active.
  std::vector<Effect> cancel(const base::Uuid& id, uint64_t now_ms);

  // The expiry half of the sweep: receipts past their expiry (and still missing chunks) fail,
  // their partial files are removed; finished receipts deleted after 7 days have whatever a stop
  // left at their partial names removed.
  std::vector<Effect> expire(uint64_t now_ms);

  // Requests the lowest missing chunks of an active receipt, keeping at most 8 outstanding; the
  // chunks asked for are recorded as requested at now. Used after acceptance and by the tick.
  std::vector<Effect> request_missing(const storage::StoredFileReceipt& receipt, uint64_t now_ms);

  // The periodic step: every active receipt (up to 32) either asks again for chunks whose
  // requests have gone unanswered for 30 s, or, with every chunk recorded, is landed and completed.
  // The first tick after a start first finishes the receipts a stop left half ended.
  std::vector<Effect> tick(uint64_t now_ms);

  // Chunk indices of the transfer requested less than 30 s before now, ascending.
  std::vector<uint32_t> recent_chunk_requests(const base::Uuid& id, uint64_t now_ms) const;

  // Drops the transfer's requests, frame sets (with the receipts they hold), progress and landed path.
  void forget(const base::Uuid& id);

  bool awaiting_completion(const base::Uuid& id) const { return landed_.count(id) != 0; }

 private:
  using ChunkKey = std::pair<base::Uuid, uint32_t>;

  std::vector<Effect> complete(const storage::StoredFileReceipt& receipt, uint64_t now_ms, bool retry);
  std::vector<Effect> fail(const storage::StoredFileReceipt& receipt, uint64_t now_ms);
  // A cancel or failure moves the receipt out of active, removes its partial file, then deletes
  // it; a stop in between leaves a receipt no longer active that may still hold its file. The
  // latest cancelled or failed receipts (up to 32) have that file removed and go as the cancel or
  // failure meant: the end is published and the origin told `stopped`. A cancelled receipt goes
  // even without a file, a failed one without a file stays (an expiry keeps it listed).
  std::vector<Effect> finish_ended();
  void progress(const base::Uuid& id, uint64_t now_ms, std::vector<Effect>& out);

  ReceiptStore& store_;
  transfer_io::FrameSync sync_;
  std::map<ChunkKey, uint64_t> in_flight_;
  // The frames of a chunk written so far, with the receipt as read at the chunk's first frame:
  // the chunk's later frames are checked against that copy instead of reading the store again
  // (a read decodes every chunk hash of the offer). The copy goes with its frame set, and is
  // dropped once the set is whole, so every sending of a chunk starts from a fresh read.
  struct FrameSet {
    std::set<uint32_t> frames;
    std::shared_ptr<const storage::StoredFileReceipt> receipt;
  };
  std::map<ChunkKey, FrameSet> frame_sets_;
  std::map<base::Uuid, protocol::TransferProgress> progress_;
  // Files landed whose receipts are not yet complete, with the path they landed under.
  std::map<base::Uuid, std::string> landed_;
  bool ended_finished_ = false;  // finish_ended ran since the start
};

// Frames in a chunk of length bytes: rounded up, and at least one.
uint32_t frames_in_chunk(uint64_t length);

}  // namespace korvane::transfer
