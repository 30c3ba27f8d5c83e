// The offering side of a running transfer, as an engine apart from I/O: chunk requests of each
// peer wait in that peer's serve queue (at most 256, never twice the same); serving takes them in
// order while the peer's delivery has room, checks the grant, the recipient list, the connection
// and the offer, reads the chunk from the source file (which must still be the file that was
// offered) and hands back its frames for sealing and delivery. A request for an offer that is gone
// (withdrawn, expired, or released and deleted) or for a chunk past the file's end is answered
// `unavailable`, a source that cannot be read or was replaced `source_unreadable`; none of a
// replaced file's bytes leave. Everything else that fails a check is dropped silently.
#pragma once

#include <korvane/protocol/application.hpp>
#include <korvane/storage/error.hpp>
#include <korvane/storage/transfer.hpp>
#include <korvane/transfer/receiver.hpp>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace korvane::transfer {

inline constexpr size_t kServeQueueLength = 256;
inline constexpr size_t kStoppedRing = 64;
inline constexpr size_t kServeProgressEntries = 64;
inline constexpr uint64_t kDirectOnlyBytes = 8388608;

// The transfers one peer stopped (finished or gave up): the last 64, oldest first. Serving reads
// it before filing a request and the peer's delivery task before starting each frame, each under
// the set's own lock for one lookup or one insertion.
class StoppedSet {
 public:
  // A transfer already in the set keeps its one entry; beyond 64 the oldest goes.
  void insert(const base::Uuid& id);
  bool contains(const base::Uuid& id) const;

 private:
  mutable std::mutex mu_;
  std::deque<base::Uuid> ring_;
};

// What serving asks of the store and the transport; the service implements it over the storage
// owner and the peer transport.
class ServePorts {
 public:
  virtual ~ServePorts() = default;
  virtual storage::FailureResult<std::optional<storage::StoredFileOffer>> get_offer(const base::Uuid& id) = 0;
  virtual storage::FailureResult<bool> may_serve(const base::Uuid& id, const protocol::DeviceId& peer,
                                                 uint64_t now_ms) = 0;
  // The outbound send_file grant (clipboard for a clipboard offer) and a direct conversation.
  virtual storage::FailureResult<bool> may_send_to(const protocol::DeviceId& peer, bool clipboard) = 0;
  virtual bool connected(const protocol::DeviceId& peer) = 0;
  virtual bool relayed(const protocol::DeviceId& peer) = 0;
  // Deletes up to limit finished offers (withdrawn, expired, or every recipient settled).
  virtual storage::FailureResult<std::vector<storage::ReleasedOffer>> release_finished_offers(uint64_t now_ms,
                                                                                             uint64_t limit) = 0;
};

// A served chunk's frames, to be sealed in one batch and delivered as one job.
struct ChunkFrames {
  protocol::DeviceId peer{};
  base::Uuid transfer_id{};
  uint32_t chunk_index = 0;
  std::vector<FrameIn> frames;
  bool clipboard = false;  // frames of a clipboard image travel under the clipboard grant
  bool operator==(const ChunkFrames&) const = default;
};
struct ControlToPeer {
  protocol::DeviceId peer{};
  base::Uuid transfer_id{};
  protocol::FileTransferControlAction action{};
  uint64_t at_ms = 0;
  bool clipboard = false;
  bool operator==(const ControlToPeer&) const = default;
};
struct ChunkServed {
  base::Uuid transfer_id{};
  uint64_t served_bytes = 0;
  uint64_t total_bytes = 0;
  std::optional<uint64_t> bytes_per_second;
  protocol::TransferOutlook eta;
  bool operator==(const ChunkServed&) const = default;
};
struct OfferReleased {
  base::Uuid transfer_id{};
  std::optional<std::string> source_path;  // absent while another offer still names the file
  bool operator==(const OfferReleased&) const = default;
};
using ServeEffect = std::variant<ChunkFrames, ControlToPeer, ChunkServed, OfferReleased, PublishError>;

// Whether the offer's source still opens as the file that was offered, checked as serving checks
// it before reading a chunk; false when serving would answer `source_unreadable`.
bool source_servable(const storage::StoredFileOffer& offer);

inline constexpr uint64_t kSweepOffers = 64;

class Server {
 public:
  explicit Server(ServePorts& ports) : ports_(ports) {}

  // Files a request at the back of the peer's queue unless the transfer was stopped for that
  // peer, the queue is full, or the same request already waits.
  void queue_request(const protocol::DeviceId& peer, const base::Uuid& id, uint32_t chunk_index);

  // Serves the peer's queued requests in order; each served chunk takes one of `slots` delivery
  // jobs, and serving stops when they are used up or the queue is empty.
  std::vector<ServeEffect> serve(const protocol::DeviceId& peer, size_t slots, uint64_t now_ms);

  // The peer finished or gave up the transfer: its queued requests go, and later ones are dropped
  // while the transfer is among the peer's last 64 stopped ones.
  void stop_serving(const protocol::DeviceId& peer, const base::Uuid& id);

  // The offer half of the sweep: up to 64 finished offers released, their progress forgotten.
  // Nothing when the store could not be asked.
  std::optional<std::vector<ServeEffect>> release_finished(uint64_t now_ms);

  size_t queued(const protocol::DeviceId& peer) const;

  // The peer's stopped set, made on first use; its delivery task shares it.
  std::shared_ptr<StoppedSet> stopped_set(const protocol::DeviceId& peer);

 private:
  struct Request {
    base::Uuid transfer_id{};
    uint32_t chunk_index = 0;
    bool operator==(const Request&) const = default;
  };

  ChunkServed record_progress(const base::Uuid& id, uint64_t served, uint64_t total, uint64_t now_ms);

  ServePorts& ports_;
  std::map<protocol::DeviceId, std::deque<Request>> queues_;
  std::map<protocol::DeviceId, std::shared_ptr<StoppedSet>> stopped_;
  std::map<base::Uuid, protocol::TransferProgress> progress_;
};

// The periodic sweep: finished offers are released, then expired receipts failed. When the offers
// cannot be released the receipts are left for the next sweep.
struct SweepOutcome {
  std::vector<ServeEffect> released;
  std::vector<Effect> expired;
};
SweepOutcome sweep(Server& server, Receiver& receiver, uint64_t now_ms);

}  // namespace korvane::transfer
