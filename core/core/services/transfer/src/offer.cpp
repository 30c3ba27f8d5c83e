#include <korvane/transfer/offer.hpp>
#include <korvane/transfer/file_ops.hpp>
#include <korvane/transfer/server.hpp>

#include <base/text.hpp>

#include <algorithm>

namespace korvane::transfer {
namespace {

OfferResult refused(std::string code) {
  OfferResult r;
  r.errors.push_back(std::move(code));
  return r;
}

// The path's last component, when it is a normal name.
std::optional<std::string> last_name(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || name == "/" || !base::utf8_valid(name)) return std::nullopt;
  return name;
}

// Sends the offer to one recipient, with the server time of a clipboard image only for a round
// peer.
bool send(OfferPorts& ports, const protocol::FileOffer& offer, const protocol::DeviceId& peer) {
  protocol::FileOffer to = offer;
  if (to.made_at_server_ms && !ports.round_peer(peer)) to.made_at_server_ms.reset();
  return ports.send_offer(peer, to);
}

// Sends the offer to a recipient that was never sent it: one whose send fails is settled, never
// offered, so never served.
bool send_to(OfferPorts& ports, const protocol::FileOffer& offer, const protocol::DeviceId& peer) {
  if (send(ports, offer, peer)) return true;
  (void)ports.settle_recipient(offer.transfer_id, peer);
  return false;
}

void add_once(std::vector<protocol::DeviceId>& list, const protocol::DeviceId& peer) {
  if (std::find(list.begin(), list.end(), peer) == list.end()) list.push_back(peer);
}

// How long ago the offer was made, by this device's clock; 0 when the clock went back since.
uint64_t age_of(const protocol::FileOffer& offer, uint64_t now_ms) {
  return now_ms > offer.offered_at_ms ? now_ms - offer.offered_at_ms : 0;
}

}  // namespace

protocol::FileOffer wire_offer(const storage::StoredFileOffer& stored, const protocol::DeviceId& self) {
  protocol::FileOffer wire;
  wire.transfer_id = stored.transfer_id;
  wire.file_name = stored.file_name;
  wire.size_bytes = stored.size_bytes;
  wire.chunk_bytes = stored.chunk_bytes;
  wire.chunk_hashes = stored.chunk_hashes;
  wire.wrapped_transfer_key = stored.wrapped_transfer_key;
  wire.origin_device_id = self;
  wire.offered_at_ms = stored.offered_at_ms;
  wire.expires_at_ms = stored.expires_at_ms;
  wire.clipboard = stored.clipboard;
  return wire;
}

void WaitingOffers::add(const protocol::FileOffer& offer, std::vector<protocol::DeviceId> peers) {
  if (peers.empty()) return;
  auto& w = offers_[offer.transfer_id];
  w.offer = offer;
  for (const auto& peer : peers) add_once(w.peers, peer);
}

void WaitingOffers::drop(const base::Uuid& transfer_id) { offers_.erase(transfer_id); }

std::optional<size_t> WaitingOffers::restore(OfferPorts& ports, const protocol::DeviceId& self, uint64_t now_ms,
                                             std::optional<uint64_t> server_now_ms) {
  auto listed = ports.unsettled_offers(now_ms, kRestoredOffers);
  if (!listed) return std::nullopt;
  size_t settled = 0;
  for (const auto& u : *listed) {
    // An offer made since the start waits already, with what it still waits for.
    if (offers_.count(u.offer.transfer_id)) continue;
    // A source removed or changed since it was offered would only be answered source_unreadable:
    // instead of being offered, the offer is settled with its recipients, to be released.
    if (!source_servable(u.offer)) {
      for (const auto& peer : u.recipients) settled += ports.settle_recipient(u.offer.transfer_id, peer) ? 1 : 0;
      continue;
    }
    Waiting w{wire_offer(u.offer, self), u.recipients, true};
    // The image's time on the server clock, as it was when the image was offered.
    if (w.offer.clipboard && server_now_ms) {
      const uint64_t age = age_of(w.offer, now_ms);
      w.offer.made_at_server_ms = *server_now_ms > age ? *server_now_ms - age : 0;
    }
    offers_.emplace(u.offer.transfer_id, std::move(w));
  }
  return settled;
}

size_t WaitingOffers::deliver(OfferPorts& ports, uint64_t now_ms) {
  size_t settled = 0;
  const auto settle = [&](const base::Uuid& id, const protocol::DeviceId& peer) {
    if (!ports.settle_recipient(id, peer)) return false;
    ++settled;
    return true;
  };
  // Each device is looked up once, however many offers wait for it; a failed lookup waits on.
  std::map<std::pair<protocol::DeviceId, bool>, Eligibility> seen;
  for (auto it = offers_.begin(); it != offers_.end();) {
    auto& w = it->second;
    if (now_ms >= w.offer.expires_at_ms) {
      it = offers_.erase(it);
      continue;
    }
    // A clipboard image its receivers would now drop without a word: its recipients are done with
    // it (a recipient whose settling fails is tried again on the next call).
    if (w.offer.clipboard && age_of(w.offer, now_ms) > kClipboardOfferMaxAgeMs) {
      if (!w.restored)
        std::erase_if(w.peers, [&](const protocol::DeviceId& peer) { return settle(w.offer.transfer_id, peer); });
      it = w.restored || w.peers.empty() ? offers_.erase(it) : std::next(it);
      continue;
    }
    std::erase_if(w.peers, [&](const protocol::DeviceId& peer) {
      const std::pair key{peer, w.offer.clipboard};
      auto found = seen.find(key);
      if (found == seen.end()) {
        auto looked = ports.eligibility(peer, w.offer.clipboard);
        found = seen.emplace(key, looked ? *looked : Eligibility::later).first;
      }
      switch (found->second) {
        case Eligibility::later: return false;
        case Eligibility::never: (void)settle(w.offer.transfer_id, peer); return true;
        case Eligibility::now:
          // A restored offer's recipient may be pulling it already, so a failed send leaves it
          // unsettled: it waits on, to be sent on a later call.
          if (w.restored) return send(ports, w.offer, peer);
          (void)send_to(ports, w.offer, peer);
          return true;
      }
      return false;
    });
    it = w.peers.empty() ? offers_.erase(it) : std::next(it);
  }
  return settled;
}

OfferResult offer_file(OfferPorts& ports, const OfferRequest& req, WaitingOffers& waiting) {
  auto name = last_name(req.source_path);
  auto identity = transfer_io::source_identity(req.source_path);
  if (!name || !identity) return refused("invalid_input");
  if (req.clipboard && (identity->size > kClipboardImageMaxBytes || !transfer_io::is_png(req.source_path)))
    return refused("invalid_input");
  // A file that is replaced or written to while it is hashed is refused: what was hashed must be
  // what the recipients will be served.
  auto hashes = transfer_io::hash_chunks(req.source_path, transfer_io::kChunkBytes, identity->size, std::optional<transfer_io::SourceIdentity>(*identity));
  if (!hashes) return refused("storage");
  if (req.now_ms >= UINT64_MAX - kOfferLifetimeMs) return refused("invalid_input");

  storage::StoredFileOffer stored;
  stored.transfer_id = req.transfer_id;
  stored.file_name = transfer_io::display_name(*name);
  stored.size_bytes = identity->size;
  stored.chunk_bytes = transfer_io::kChunkBytes;
  stored.chunk_hashes = *hashes;
  stored.wrapped_transfer_key.assign(transfer_io::kWrappedTransferKeyFiller.begin(),
                                     transfer_io::kWrappedTransferKeyFiller.end());
  stored.source_path = req.source_path;
  stored.offered_at_ms = req.now_ms;
  stored.expires_at_ms = req.now_ms + kOfferLifetimeMs;
  stored.clipboard = req.clipboard;
  stored.source = storage::OfferSource{identity->device, identity->inode, identity->size, identity->mtime_ns};
  protocol::FileOffer wire = wire_offer(stored, req.self);
  if (req.clipboard) wire.made_at_server_ms = req.server_time_ms;
  if (protocol::validate_file_offer(wire) != protocol::FileOfferCheck::valid ||
      wire.size_bytes > protocol::kMaxFileBytes || wire.file_name.size() > protocol::kMaxFileName)
    return refused("invalid_input");

  if (!ports.put_offer(stored)) return refused("storage");

  OfferResult result;
  result.offer = stored;
  std::vector<protocol::DeviceId> candidates = req.recipients;
  if (candidates.empty()) {
    auto trusted = ports.trusted_devices(kTrustedListLimit);
    if (trusted) candidates = std::move(*trusted);
  }
  // The recipients first, those to send to now and those to wait for; all their rows are written
  // before anything is sent.
  std::vector<protocol::DeviceId> now, later;
  bool warned = false, denied = false;
  for (const auto& peer : candidates) {
    // A large file is served only over a direct path: warn once when a recipient is behind a relay.
    if (!warned && wire.size_bytes > kDirectOnlyBytes && ports.relayed(peer)) {
      result.errors.push_back("needs_direct_path");
      warned = true;
    }
    auto may = ports.eligibility(peer, req.clipboard);
    if (!may) continue;
    if (*may == Eligibility::now) add_once(now, peer);
    if (*may == Eligibility::later) add_once(later, peer);
    // A device the user chose that may never be sent the file: say so instead of leaving it out.
    if (*may == Eligibility::never && !req.recipients.empty()) denied = true;
  }
  std::erase_if(later, [&](const auto& peer) { return std::find(now.begin(), now.end(), peer) != now.end(); });
  std::vector<protocol::DeviceId> rows = now;
  rows.insert(rows.end(), later.begin(), later.end());
  if (!rows.empty() && !ports.add_recipients(stored.transfer_id, rows)) {
    result.errors.push_back("storage");
    return result;
  }
  for (const auto& peer : now)
    if (send_to(ports, wire, peer)) result.offered.push_back(peer);
  waiting.add(wire, later);
  result.waiting = std::move(later);
  if (denied) result.errors.push_back("permission_denied");
  return result;
}

}  // namespace korvane::transfer
