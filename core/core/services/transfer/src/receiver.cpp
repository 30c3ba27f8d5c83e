#include <korvane/transfer/receiver.hpp>

#include <base/text.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

namespace korvane::transfer {
namespace {

using storage::FileReceiptState;
using storage::StoredFileReceipt;
using transfer_io::IoKind;

uint32_t chunks_of(const StoredFileReceipt& r) {
  auto n = transfer_io::chunk_count(r.size_bytes, r.chunk_bytes);
  return n ? *n : UINT32_MAX;
}

// Recorded chunks that lie inside the file, counted once each.
size_t recorded_within(const std::vector<uint32_t>& chunks, uint32_t count) {
  std::set<uint32_t> inside;
  for (uint32_t c : chunks)
    if (c < count) inside.insert(c);
  return inside.size();
}

bool missing_path(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Whether the name holds a file this process could have landed there for the receipt: a regular
// file of our user, of the receipt's size.
bool holds_landed_file(const std::string& path, const StoredFileReceipt& r) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
         static_cast<uint64_t>(st.st_size) == r.size_bytes;
}

std::string partial_name(const base::Uuid& id) { return ".korvane-" + base::uuid_text(id) + ".partial"; }

// What stood at the partial name of a receipt no longer active.
enum class Leftover { None, Removed, Kept };

// Removes the file a receipt no longer active left at its partial path: only a regular file of
// our user, under the receipt's own partial name (no received file lands under one). The file is
// looked at and removed within one open folder, so a folder changed in between cannot turn the
// removal elsewhere. Kept: something else stands there, or it could not be removed.
Leftover remove_leftover(const base::Uuid& id, const std::string& partial_path) {
  const std::string name = partial_name(id);
  const size_t slash = partial_path.rfind('/');
  if (partial_path.find('\0') != std::string::npos ||
      std::string_view(partial_path).substr(slash == std::string::npos ? 0 : slash + 1) != name)
    return Leftover::Kept;
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : partial_path.substr(0, slash);
  int folder;
  do folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (folder < 0 && errno == EINTR);
  if (folder < 0) return errno == ENOENT ? Leftover::None : Leftover::Kept;
  struct stat st;
  Leftover out = Leftover::Kept;
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    out = errno == ENOENT ? Leftover::None : Leftover::Kept;
  else if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && ::unlinkat(folder, name.c_str(), 0) == 0)
    out = Leftover::Removed;
  ::close(folder);
  return out;
}

}  // namespace

ReceiptPaths receipt_paths(const std::string& destination, const base::Uuid& id, const std::string& file_name) {
  std::string name = transfer_io::display_name(base::utf8_lossy(file_name));
  // Offers are checked before they are kept, but a name must never reach outside the folder.
  std::replace(name.begin(), name.end(), '/', '_');
  if (name.empty() || name == "." || name == "..") name = "file";
  if (name.starts_with(".korvane-") && name.ends_with(".partial")) name[0] = '_';
  std::string dir = destination;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  const std::string prefix = dir == "/" ? dir : dir + "/";
  return ReceiptPaths{prefix + partial_name(id), prefix + name};
}

uint32_t frames_in_chunk(uint64_t length) {
  uint64_t n = (length + transfer_io::kFrameBytes - 1) / transfer_io::kFrameBytes;
  return static_cast<uint32_t>(std::max<uint64_t>(n, 1));
}

std::vector<uint32_t> Receiver::recent_chunk_requests(const base::Uuid& id, uint64_t now_ms) const {
  std::vector<uint32_t> out;
  for (auto it = in_flight_.lower_bound({id, 0}); it != in_flight_.end() && it->first.first == id; ++it) {
    uint64_t age = now_ms > it->second ? now_ms - it->second : 0;
    if (age < kOutstandingRequestMs) out.push_back(it->first.second);
  }
  return out;
}

void Receiver::forget(const base::Uuid& id) {
  in_flight_.erase(in_flight_.lower_bound({id, 0}), in_flight_.upper_bound({id, UINT32_MAX}));
  frame_sets_.erase(frame_sets_.lower_bound({id, 0}), frame_sets_.upper_bound({id, UINT32_MAX}));
  progress_.erase(id);
  landed_.erase(id);
}

std::vector<Effect> Receiver::accept(const protocol::FileOffer& offer, const std::string& destination,
                                     uint64_t now_ms) {
  std::vector<Effect> out;
  auto paths = receipt_paths(destination, offer.transfer_id, offer.file_name);
  StoredFileReceipt r;
  r.transfer_id = offer.transfer_id;
  r.origin_device_id = offer.origin_device_id;
  r.file_name = offer.file_name;
  r.size_bytes = offer.size_bytes;
  r.chunk_bytes = offer.chunk_bytes;
  r.chunk_hashes = offer.chunk_hashes;
  r.wrapped_transfer_key = offer.wrapped_transfer_key;
  r.partial_path = paths.partial_path;
  r.final_path = paths.final_path;
  r.started_at_ms = now_ms;
  r.updated_at_ms = now_ms;
  r.expires_at_ms = offer.expires_at_ms;
  r.clipboard = offer.clipboard;
  auto created = store_.create_receipt(r);
  if (!created) {
    out.push_back(PublishError{"storage"});
    return out;
  }
  progress_[r.transfer_id] = protocol::TransferProgress::start(r.size_bytes, now_ms);
  if (created->state != FileReceiptState::Active) return out;
  // An empty file has no frame that would make its partial file: it is made here, so that a
  // receipt's partial file, once its chunks are all in, is gone only when it was landed.
  if (created->size_bytes == 0 && !landed_.count(created->transfer_id) && missing_path(created->partial_path) &&
      transfer_io::write_frame(created->partial_path, 0, created->chunk_bytes, 0, 0, {}, sync_) != IoKind::Done)
    return fail(*created, now_ms);
  return request_missing(*created, now_ms);
}

std::vector<Effect> Receiver::cancel(const base::Uuid& id, uint64_t now_ms) {
  forget(id);
  std::vector<Effect> out;
  auto got = store_.get_receipt(id);
  const bool was_active = got && *got && (*got)->state == FileReceiptState::Active;
  (void)store_.set_receipt_state(id, FileReceiptState::Cancelled, now_ms);
  // The partial file goes before the receipt: a stop in between leaves the receipt cancelled,
  // and the first tick after the start finishes it (finish_ended).
  if (got && *got) {
    (void)transfer_io::remove_file((*got)->partial_path);
    (void)store_.delete_receipt(id);
  }
  if (was_active)
    out.push_back(SendControl{id, (*got)->origin_device_id, protocol::FileTransferControlAction::stopped,
                              (*got)->clipboard});
  out.push_back(TransferCancelled{id});
  return out;
}

std::vector<Effect> Receiver::expire(uint64_t now_ms) {
  std::vector<Effect> out;
  auto expired = store_.expire_receipts(now_ms);
  if (!expired) return out;
  for (const auto& e : *expired) {
    if (e.deleted) {
      (void)remove_leftover(e.transfer_id, e.partial_path);
      continue;
    }
    (void)transfer_io::remove_file(e.partial_path);
    forget(e.transfer_id);
    out.push_back(TransferFailed{e.transfer_id});
  }
  return out;
}

std::vector<Effect> Receiver::request_missing(const StoredFileReceipt& receipt, uint64_t now_ms) {
  std::vector<Effect> out;
  // Nothing is asked of an origin without a connection, where the requests would wait out their
  // 30 s unanswered: the transport is asked to connect, and a later tick asks for the chunks.
  if (!store_.origin_connected(receipt.origin_device_id)) {
    out.push_back(ConnectOrigin{receipt.origin_device_id});
    return out;
  }
  auto received = store_.list_received_chunks(receipt.transfer_id);
  if (!received) return out;  // the tick asks again
  std::set<uint32_t> have(received->begin(), received->end());
  auto outstanding = recent_chunk_requests(receipt.transfer_id, now_ms);
  std::set<uint32_t> asked(outstanding.begin(), outstanding.end());
  RequestChunks req{receipt.transfer_id, receipt.origin_device_id, {}};
  const uint32_t count = chunks_of(receipt);
  for (uint32_t c = 0; c < count && asked.size() + req.chunks.size() < kRequestWindow; ++c)
    if (!have.count(c) && !asked.count(c)) req.chunks.push_back(c);
  for (uint32_t c : req.chunks) in_flight_[{receipt.transfer_id, c}] = now_ms;
  if (!req.chunks.empty()) out.push_back(std::move(req));
  return out;
}

std::vector<Effect> Receiver::receive_frame(const FrameIn& frame, const protocol::DeviceId& sender, uint64_t now_ms) {
  std::vector<Effect> out;
  const ChunkKey key{frame.transfer_id, frame.chunk_index};
  // A chunk's first frame reads the receipt from the store, so a change made elsewhere is seen
  // by the next chunk; its later frames take the copy kept with the chunk's frame set. A set
  // without a copy (its frames were all in once) reads the store for each frame.
  auto held = frame_sets_.find(key);
  std::shared_ptr<const StoredFileReceipt> receipt;
  if (held != frame_sets_.end()) receipt = held->second.receipt;
  // The copy serves only while the partial file stands: a receipt deleted elsewhere (its origin
  // forgotten) goes with its file, and the store then answers for the frame, which is dropped
  // instead of making the file again.
  if (receipt && missing_path(receipt->partial_path)) receipt.reset();
  if (!receipt) {
    auto got = store_.get_receipt(frame.transfer_id);
    if (!got || !*got) return out;
    receipt = std::make_shared<const StoredFileReceipt>(std::move(**got));
  }
  // The local pointer keeps r valid after fail() forgets the transfer or the frame set is erased.
  const StoredFileReceipt& r = *receipt;
  if (r.state != FileReceiptState::Active || r.origin_device_id != sender) return out;
  if (!in_flight_.count(key)) return out;  // never requested, or already settled
  if (held == frame_sets_.end()) {
    auto may = store_.origin_may_send(r.origin_device_id, r.clipboard);
    if (!may || !*may) return out;
  }
  // The checks run before the frame set is created, so a dropped frame leaves no trace.
  const uint32_t count = chunks_of(r);
  if (frame.transfer_id != r.transfer_id || frame.chunk_index >= count || frame.chunk_index >= r.chunk_hashes.size())
    return out;
  const uint64_t length = transfer_io::chunk_length(r.size_bytes, r.chunk_bytes, frame.chunk_index);
  const uint32_t frames = frames_in_chunk(length);
  if (frame.frame_count != frames || frame.frame_index >= frames) return out;
  if (frame.bytes.size() > transfer_io::kFrameBytes) return out;
  if (frame.frame_index + 1 < frames && frame.bytes.size() != transfer_io::kFrameBytes) return out;

  IoKind written = transfer_io::write_frame(r.partial_path, frame.chunk_index, r.chunk_bytes, frame.frame_index,
                                            r.size_bytes, frame.bytes, sync_);
  if (written != IoKind::Done) return fail(r, now_ms);
  if (held == frame_sets_.end()) held = frame_sets_.emplace(key, FrameSet{{}, receipt}).first;
  auto& set = held->second.frames;
  set.insert(frame.frame_index);
  if (set.size() < frames) return out;
  // Every frame is in: a frame of this chunk after these is a repeat or a later sending (the chunk
  // failed and was asked again), which reads the store afresh.
  held->second.receipt.reset();

  IoKind verified = transfer_io::verify_chunk(r.partial_path, frame.chunk_index, r.chunk_bytes, length,
                                              r.chunk_hashes.at(frame.chunk_index));
  if (verified != IoKind::Done) {
    set.clear();  // asked again once the request is 30 s old
    return out;
  }
  // Frames written without a sync of their own become durable here, before the chunk is recorded.
  if (sync_ == transfer_io::FrameSync::AtVerify && transfer_io::sync_file(r.partial_path) != IoKind::Done)
    return fail(r, now_ms);
  auto recorded = store_.record_chunk(r.transfer_id, frame.chunk_index, length, now_ms);
  if (!recorded) {
    out.push_back(PublishError{std::string(storage::core_error_code(recorded.error()))});
    return out;
  }
  auto listed = store_.list_received_chunks(r.transfer_id);
  if (!listed) {
    out.push_back(PublishError{std::string(storage::core_error_code(listed.error()))});
    return out;
  }
  frame_sets_.erase(key);
  if (recorded_within(*listed, count) < count) {
    in_flight_.erase(key);
    auto more = request_missing(r, now_ms);
    out.insert(out.end(), more.begin(), more.end());
    progress(r.transfer_id, now_ms, out);
    return out;
  }
  auto done = complete(r, now_ms, false);
  out.insert(out.end(), done.begin(), done.end());
  return out;
}

std::vector<Effect> Receiver::complete(const StoredFileReceipt& r, uint64_t now_ms, bool retry) {
  std::vector<Effect> out;
  std::string path;
  // A file landed earlier (by this receiver, or before a restart) completes only while it stands
  // where it landed; one that is gone leaves nothing to complete, and the receipt fails.
  auto gone = [&](const std::string& landed) {
    if (holds_landed_file(landed, r)) return false;
    out.push_back(PublishError{"storage"});
    auto failed = fail(r, now_ms);
    out.insert(out.end(), failed.begin(), failed.end());
    return true;
  };
  if (auto it = landed_.find(r.transfer_id); it != landed_.end()) {
    path = it->second;
    if (gone(path)) return out;
  } else if (missing_path(r.partial_path)) {
    // Landed before a restart, then the receipt could not be completed. The partial file stood
    // once its chunks were all in (an empty one from its acceptance), and a landing stores the
    // name it moves the file to before the move: the stored final path is where it is, unless
    // the file was lost since (removed with its folder after a failed landing, say).
    path = r.final_path;
    if (gone(path)) return out;
  } else {
    // The name is stored before the file is moved there; one that stays as accepted is stored already.
    auto record = [&](const std::string& name) {
      if (name == r.final_path) return true;
      auto stored = store_.set_receipt_state(r.transfer_id, FileReceiptState::Active, now_ms, name);
      return stored && *stored;
    };
    auto landed = transfer_io::land_file(r.partial_path, r.final_path, record);
    if (!landed) {
      if (!retry) out.push_back(PublishError{"storage"});
      // The receipt stays active with every chunk recorded; the tick lands it later.
      in_flight_.erase(in_flight_.lower_bound({r.transfer_id, 0}), in_flight_.upper_bound({r.transfer_id, UINT32_MAX}));
      progress_.erase(r.transfer_id);
      return out;
    }
    path = *landed;
  }
  landed_[r.transfer_id] = path;
  auto set = store_.set_receipt_state(r.transfer_id, FileReceiptState::Complete, now_ms);
  if (!set) {
    // The file stands under its name; the tick completes the receipt later.
    if (!retry) out.push_back(PublishError{std::string(storage::core_error_code(set.error()))});
    return out;
  }
  out.push_back(TransferCompleted{r.transfer_id, base::utf8_lossy(path)});
  out.push_back(SendControl{r.transfer_id, r.origin_device_id, protocol::FileTransferControlAction::completed,
                            r.clipboard});
  forget(r.transfer_id);
  return out;
}

std::vector<Effect> Receiver::fail(const StoredFileReceipt& r, uint64_t now_ms) {
  std::vector<Effect> out;
  auto set = store_.set_receipt_state(r.transfer_id, FileReceiptState::Failed, now_ms);
  if (set && *set) {
    // The partial file goes before the receipt, as in a cancel.
    (void)transfer_io::remove_file(r.partial_path);
    (void)store_.delete_receipt(r.transfer_id);
    out.push_back(TransferFailed{r.transfer_id});
    out.push_back(SendControl{r.transfer_id, r.origin_device_id, protocol::FileTransferControlAction::stopped,
                              r.clipboard});
  }
  forget(r.transfer_id);
  return out;
}

void Receiver::progress(const base::Uuid& id, uint64_t now_ms, std::vector<Effect>& out) {
  auto got = store_.get_receipt(id);
  if (!got || !*got) return;
  const StoredFileReceipt& r = **got;
  auto [it, fresh] = progress_.try_emplace(id, protocol::TransferProgress::start(r.size_bytes, r.started_at_ms));
  auto& p = it->second;
  uint64_t growth = r.verified_bytes > p.done_bytes ? r.verified_bytes - p.done_bytes : 0;
  p.record(growth, now_ms);
  TransferProgressed ev{id, r.verified_bytes, r.size_bytes, std::nullopt, p.estimate(now_ms)};
  if (p.samples > 2 && p.rate > 0)
    ev.bytes_per_second = p.rate >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(p.rate);
  out.push_back(std::move(ev));
}

std::vector<Effect> Receiver::finish_ended() {
  std::vector<Effect> out;
  auto ended = store_.list_ended_receipts(kTickReceiptLimit);
  if (!ended) return out;  // the next tick tries again
  ended_finished_ = true;
  for (const auto& r : *ended) {
    const Leftover left = remove_leftover(r.transfer_id, r.partial_path);
    if (left == Leftover::Kept || (left == Leftover::None && r.state == FileReceiptState::Failed)) continue;
    auto deleted = store_.delete_receipt(r.transfer_id);
    if (!deleted || !*deleted) continue;
    forget(r.transfer_id);
    if (r.state == FileReceiptState::Cancelled)
      out.push_back(TransferCancelled{r.transfer_id});
    else
      out.push_back(TransferFailed{r.transfer_id});
    out.push_back(SendControl{r.transfer_id, r.origin_device_id, protocol::FileTransferControlAction::stopped,
                              r.clipboard});
  }
  return out;
}

std::vector<Effect> Receiver::tick(uint64_t now_ms) {
  std::vector<Effect> out;
  if (!ended_finished_) out = finish_ended();
  auto active = store_.list_active_receipts(kTickReceiptLimit);
  if (!active) return out;
  for (const auto& r : *active) {
    auto listed = store_.list_received_chunks(r.transfer_id);
    if (!listed) continue;
    auto step = recorded_within(*listed, chunks_of(r)) >= chunks_of(r) ? complete(r, now_ms, true) : request_missing(r, now_ms);
    out.insert(out.end(), step.begin(), step.end());
  }
  return out;
}

}  // namespace korvane::transfer
