/*
 * Serves file chunks that peers ask for. Requests wait in a bounded queue per peer; serve() takes
 * them from the front, checks grant, recipient, connection and offer, reads the chunk, and returns
 * the sends and errors as effects for its caller to carry out. The stopped sets keep a halted
 * transfer from being queued again, and progress entries, keyed by transfer alone, last until
 * release_finished() drops them with their offer.
 */
#include <korvane/transfer/server.hpp>

#include <algorithm>

namespace korvane::transfer {
namespace {

using protocol::FileTransferControlAction;

// Frames expire a week after they are sealed; a clock this close to the end cannot say when.
constexpr uint64_t kFrameLifetimeMs = 604800000;

// The identity the offer's source must still have; none for an offer stored without one.
std::optional<transfer_io::SourceIdentity> offered_identity(const storage::StoredFileOffer& o) {
  if (!o.source) return std::nullopt;
  return transfer_io::SourceIdentity{o.source->device, o.source->inode, o.source->size, o.source->mtime_ns};
}

}  // namespace

bool source_servable(const storage::StoredFileOffer& offer) {
  // Reading nothing opens the source and compares it with the identity, as reading a chunk does.
  return transfer_io::read_task(offer.source_path, 0, offer.chunk_bytes, 0, offered_identity(offer)).has_value();
}

// Keeps the newest kStoppedRing ids: a new one pushes out the oldest, which then counts as not
// stopped. Inserting an id again does not renew its place.
void StoppedSet::insert(const base::Uuid& id) {
  std::lock_guard lock(mu_);
  if (std::find(ring_.begin(), ring_.end(), id) != ring_.end()) return;
  if (ring_.size() >= kStoppedRing) ring_.pop_front();
  ring_.push_back(id);
}

bool StoppedSet::contains(const base::Uuid& id) const {
  std::lock_guard lock(mu_);
  return std::find(ring_.begin(), ring_.end(), id) != ring_.end();
}

// Creates the peer's set on first use and shares ownership, so a holder sees ids that
// stop_serving() adds later.
std::shared_ptr<StoppedSet> Server::stopped_set(const protocol::DeviceId& peer) {
  auto& set = stopped_[peer];
  if (!set) set = std::make_shared<StoppedSet>();
  return set;
}

void Server::queue_request(const protocol::DeviceId& peer, const base::Uuid& id, uint32_t chunk_index) {
  if (auto it = stopped_.find(peer); it != stopped_.end() && it->second->contains(id)) return;
  auto& q = queues_[peer];
  Request req{id, chunk_index};
  // A full queue or an identical waiting request drops the new one silently. Once serve() has
  // popped a request, the same chunk can be queued again.
  if (q.size() >= kServeQueueLength || std::find(q.begin(), q.end(), req) != q.end()) return;
  q.push_back(req);
}

// Marking the id refuses later requests, and the erase removes those already waiting; other
// transfers keep their order.
void Server::stop_serving(const protocol::DeviceId& peer, const base::Uuid& id) {
  stopped_set(peer)->insert(id);
  if (auto it = queues_.find(peer); it != queues_.end())
    it->second.erase(std::remove_if(it->second.begin(), it->second.end(),
                                    [&](const Request& r) { return r.transfer_id == id; }),
                     it->second.end());
}

std::optional<std::vector<ServeEffect>> Server::release_finished(uint64_t now_ms) {
  auto released = ports_.release_finished_offers(now_ms, kSweepOffers);
  // No value means the release failed, which differs from an empty list, where nothing was due.
  if (!released) return std::nullopt;
  std::vector<ServeEffect> out;
  for (const auto& r : *released) {
    progress_.erase(r.transfer_id);
    out.push_back(OfferReleased{r.transfer_id, r.source_path});
  }
  return out;
}

SweepOutcome sweep(Server& server, Receiver& receiver, uint64_t now_ms) {
  SweepOutcome out;
  auto released = server.release_finished(now_ms);
  // A failed release ends the sweep before the receiver expires anything, leaving both results at
  // their defaults.
  if (!released) return out;
  out.released = std::move(*released);
  out.expired = receiver.expire(now_ms);
  return out;
}

size_t Server::queued(const protocol::DeviceId& peer) const {
  auto it = queues_.find(peer);
  return it == queues_.end() ? 0 : it->second.size();
}

ChunkServed Server::record_progress(const base::Uuid& id, uint64_t served, uint64_t total, uint64_t now_ms) {
  ChunkServed ev{id, served, total, std::nullopt, {}};
  auto it = progress_.find(id);
  if (it == progress_.end()) {
    if (progress_.size() >= kServeProgressEntries) return ev;  // untracked: no rate, outlook unknown
    it = progress_.emplace(id, protocol::TransferProgress::start(total, now_ms)).first;
  }
  auto& p = it->second;
  // Served bytes come from the chunk's position, so a chunk asked for again may lie behind. With
  // done_bytes at 2500 and served at 1000, 0 is recorded instead of a wrapped difference.
  p.record(served > p.done_bytes ? served - p.done_bytes : 0, now_ms);
  // A rate is reported once there are three samples. Casting a floating-point value of 2^64 or
  // more to uint64_t is undefined, so rates from 1.8e19, just below that, become UINT64_MAX.
  if (p.samples > 2 && p.rate > 0) ev.bytes_per_second = p.rate >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(p.rate);
  ev.eta = p.estimate(now_ms);
  return ev;
}

// Only a chunk that was read uses a slot; refusals, errors and silent drops do not, so one call
// may empty the queue.
std::vector<ServeEffect> Server::serve(const protocol::DeviceId& peer, size_t slots, uint64_t now_ms) {
  std::vector<ServeEffect> out;
  auto qit = queues_.find(peer);
  if (qit == queues_.end()) return out;
  auto& q = qit->second;
  while (slots > 0 && !q.empty()) {
    Request req = q.front();
    q.pop_front();
    auto unavailable = [&](bool clipboard) {
      out.push_back(ControlToPeer{peer, req.transfer_id, FileTransferControlAction::unavailable, now_ms, clipboard});
    };
    // This lookup only picks the grant to check. If it fails, the plain file grant is assumed, and
    // an error is published only if the second lookup fails too.
    auto first = ports_.get_offer(req.transfer_id);
    bool clipboard = first && *first && (*first)->clipboard;
    auto allowed = ports_.may_send_to(peer, clipboard);
    // An offer that is gone no longer says which grant it travelled under: a peer holding the
    // clipboard grant alone (the recipient of a clipboard image) is answered under that one.
    if (allowed && !*allowed && first && !*first) {
      clipboard = true;
      allowed = ports_.may_send_to(peer, true);
    }
    if (!allowed) {
      out.push_back(PublishError{std::string(storage::core_error_code(allowed.error()))});
      continue;
    }
    if (!*allowed) continue;
    auto recipient = ports_.may_serve(req.transfer_id, peer, now_ms);
    if (!recipient) {
      out.push_back(PublishError{std::string(storage::core_error_code(recipient.error()))});
      continue;
    }
    if (!ports_.connected(peer)) continue;
    auto offer = ports_.get_offer(req.transfer_id);
    if (!offer) {
      out.push_back(PublishError{std::string(storage::core_error_code(offer.error()))});
      continue;
    }
    // An offer that is gone (withdrawn, expired or released) is answered, so that its recipients
    // give up their receipts; the recipient check, which no longer finds them, refuses the rest.
    if (!*offer || (*offer)->withdrawn || now_ms >= (*offer)->expires_at_ms) {
      unavailable(clipboard);
      continue;
    }
    if (!*recipient) continue;
    const storage::StoredFileOffer& o = **offer;
    // An offer of exactly kDirectOnlyBytes may still go through a relay; a larger one is dropped
    // without an answer.
    if (o.size_bytes > kDirectOnlyBytes && ports_.relayed(peer)) continue;
    auto count = transfer_io::chunk_count(o.size_bytes, o.chunk_bytes);
    if (req.chunk_index >= count.value_or(UINT32_MAX)) {
      unavailable(clipboard);
      continue;
    }
    const uint64_t length = transfer_io::chunk_length(o.size_bytes, o.chunk_bytes, req.chunk_index);
    auto bytes = transfer_io::read_frames(o.source_path, req.chunk_index, o.chunk_bytes, length, offered_identity(o));
    if (!bytes) {
      out.push_back(ControlToPeer{peer, req.transfer_id, FileTransferControlAction::source_unreadable, now_ms,
                                  clipboard});
      continue;
    }
    // The request is already off the queue, so it is dropped here with no answer and no slot used.
    if (now_ms >= UINT64_MAX - kFrameLifetimeMs) continue;
    ChunkFrames job{peer, req.transfer_id, req.chunk_index, {}, clipboard};
    const auto frames = static_cast<uint32_t>(bytes->size());
    for (uint32_t f = 0; f < frames; ++f)
      job.frames.push_back(FrameIn{req.transfer_id, req.chunk_index, f, frames, std::move((*bytes)[f])});
    out.push_back(std::move(job));
    --slots;
    // The last chunk may be short, hence the cap: with 2500 bytes in chunks of 1000, index 2 gives
    // min(2500, 3000) = 2500.
    const uint64_t served = std::min<uint64_t>(o.size_bytes, (uint64_t{req.chunk_index} + 1) * o.chunk_bytes);
    out.push_back(record_progress(req.transfer_id, served, o.size_bytes, now_ms));
  }
  return out;
}

}  // namespace korvane::transfer
