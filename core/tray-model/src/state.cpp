#include <korvane/tray_model/state.hpp>

#include <algorithm>

namespace korvane::tray {
namespace ev = core::events;

namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

bool remove_transfer(TrayState& s, const TransferId& id) {
  bool a = s.receiving.erase(id) > 0;
  bool b = s.offers.erase(id) > 0;
  return a || b;
}

bool progress(TrayState& s, const ev::FileTransferProgress& e) {
  std::optional<std::string> name;
  bool offer_removed = false;
  if (auto it = s.offers.find(e.transfer_id); it != s.offers.end()) {
    name = std::move(it->second.file_name);
    s.offers.erase(it);
    offer_removed = true;
  } else if (auto r = s.receiving.find(e.transfer_id); r != s.receiving.end()) {
    name = r->second.file_name;
  }
  if (s.receiving.size() >= kMaxEntries && !s.receiving.contains(e.transfer_id)) return offer_removed;
  s.receiving[e.transfer_id] = TransferEntry{e.eta, std::move(name), e.transferred_bytes, e.total_bytes};
  return true;
}

void snapshot(TrayState& s, const ev::TransfersSnapshot& e) {
  std::map<TransferId, TransferEntry> taken;
  size_t count = 0;
  for (const auto& t : e.transfers) {
    if (t.state != core::FileTransferState::active) continue;
    if (count == kMaxEntries) break;
    ++count;
    taken[t.transfer_id] = TransferEntry{std::nullopt, t.file_name, t.transferred_bytes, t.size_bytes};
  }
  s.receiving = std::move(taken);
  for (const auto& t : e.transfers) s.offers.erase(t.transfer_id);
}

bool chunk(TrayState& s, const ev::FileChunkServed& e) {
  if (e.served_bytes >= e.total_bytes) return s.sending.erase(e.transfer_id) > 0;
  auto held = s.sending.find(e.transfer_id);
  if (held == s.sending.end() && s.sending.size() >= kMaxEntries) return false;
  std::optional<std::string> name;
  if (held != s.sending.end()) {
    name = held->second.file_name;
  } else {
    auto p = std::find_if(s.pending_sends.begin(), s.pending_sends.end(),
                          [&](const PendingSend& x) { return x.size_bytes == e.total_bytes; });
    if (p != s.pending_sends.end()) {
      name = std::move(p->file_name);
      s.pending_sends.erase(p);
    }
  }
  s.sending[e.transfer_id] = TransferEntry{e.eta, std::move(name), e.served_bytes, e.total_bytes};
  return true;
}

}  // namespace

bool apply_event(TrayState& s, const TrayEvent& event) {
  return std::visit(
      Overload{
          [&](const ev::FileOfferReceived& e) {
            if (s.offers.size() >= kMaxEntries && !s.offers.contains(e.transfer_id)) return false;
            s.offers[e.transfer_id] = OfferEntry{e.file_name, e.size_bytes, e.expires_at_ms, e.origin_device_id};
            return true;
          },
          [&](const ev::FileTransferProgress& e) { return progress(s, e); },
          [&](const ev::FileTransferCompleted& e) { return remove_transfer(s, e.transfer_id); },
          [&](const ev::FileTransferFailed& e) { return remove_transfer(s, e.transfer_id); },
          [&](const ev::FileTransferCancelled& e) { return remove_transfer(s, e.transfer_id); },
          [&](const ev::TransfersSnapshot& e) {
            snapshot(s, e);
            return true;
          },
          [&](const ev::FileChunkServed& e) { return chunk(s, e); },
          [&](const ev::FileOfferReleased& e) { return s.sending.erase(e.transfer_id) > 0; },
          [&](const ev::SpeakerChanged& e) {
            s.speaker = e.view;
            return true;
          },
          [&](const ev::WebcamChanged& e) {
            s.webcam = e.view;
            return true;
          },
          [&](const ev::WebcamSinkChanged& e) {
            s.webcam_sink = e.status;
            return true;
          },
          [&](const ev::MicrophoneChanged& e) {
            s.microphone = e.view;
            return true;
          },
          [&](const ev::MicrophoneSinkChanged& e) {
            s.microphone_sink = e.status;
            return true;
          },
          [&](const ev::MirrorChanged& e) {
            s.mirror = e.view;
            return true;
          },
          [&](const ev::MirrorViewerChanged& e) {
            s.mirror_viewer = e.status;
            return true;
          },
          [&](const ev::HotspotChanged& e) {
            s.hotspot = e.view;
            return true;
          },
          [&](const ev::ReachabilitySnapshot& e) {
            std::map<DeviceId, PeerReach> reach;
            for (const auto& p : e.peers) reach[p.device_id] = p.reach;
            s.reach = std::move(reach);
            return true;
          },
          [&](const ev::TrustedDevicesSnapshot& e) {
            s.devices = e.devices;
            std::erase_if(s.reach, [&](const auto& r) {
              return std::none_of(s.devices.begin(), s.devices.end(),
                                  [&](const core::RawSummary& d) { return d.device_id == r.first; });
            });
            return true;
          },
          [&](const ev::CapabilityChanged& e) {
            auto it = std::find_if(s.devices.begin(), s.devices.end(), [&](const core::RawSummary& d) {
              return d.device_id == e.trusted_device.device_id;
            });
            if (it != s.devices.end())
              *it = e.trusted_device;
            else
              s.devices.push_back(e.trusted_device);
            return true;
          },
      },
      event);
}

bool fold_event_frame(TrayState& state, local_ipc::LocalIpcEventKind kind, std::string_view payload) {
  using K = local_ipc::LocalIpcEventKind;
  if (kind != K::peer_network && kind != K::features && kind != K::transfers) return false;
  auto event = decode_tray_event(payload);
  if (!event) return false;
  return apply_event(state, *event);
}

bool drop_expired_offers(TrayState& state, uint64_t now_ms) {
  return std::erase_if(state.offers, [&](const auto& o) { return o.second.expires_at_ms <= now_ms; }) > 0;
}

void record_pending_send(TrayState& state, PendingSend send) {
  if (state.pending_sends.size() >= kMaxEntries) state.pending_sends.erase(state.pending_sends.begin());
  state.pending_sends.push_back(std::move(send));
}

bool reachable_now(const TrayState& state, const DeviceId& device) {
  auto it = state.reach.find(device);
  return it != state.reach.end() && static_cast<uint8_t>(it->second) <= 3;
}

std::vector<const core::RawSummary*> ordered_devices(const TrayState& state) {
  std::vector<const core::RawSummary*> out;
  out.reserve(state.devices.size());
  for (const auto& d : state.devices) out.push_back(&d);
  std::stable_sort(out.begin(), out.end(), [&](const core::RawSummary* a, const core::RawSummary* b) {
    bool ra = reachable_now(state, a->device_id), rb = reachable_now(state, b->device_id);
    if (ra != rb) return ra;
    return a->paired_at_ms < b->paired_at_ms;
  });
  return out;
}

std::vector<std::pair<TransferId, const OfferEntry*>> ordered_offers(const TrayState& state) {
  std::vector<std::pair<TransferId, const OfferEntry*>> out;
  out.reserve(state.offers.size());
  for (const auto& [id, o] : state.offers) out.emplace_back(id, &o);
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.second->expires_at_ms > b.second->expires_at_ms; });
  return out;
}

}  // namespace korvane::tray
