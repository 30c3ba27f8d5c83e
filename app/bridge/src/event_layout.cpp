#include "event_layout.hpp"

namespace korvane::bridge {
namespace {

void caps(Writer& w, const std::vector<uint8_t>& list) {
  w.i32(static_cast<int32_t>(list.size()));
  for (uint8_t c : list) w.i32(c);
}

void device(Writer& w, const BridgeDevice& d) {
  w.text(d.contact_id);
  w.text(d.device_id);
  w.text(d.short_code);
  w.text(d.device_label);
  w.text(d.device_platform);
  w.u64(d.paired_at_ms);
  caps(w, d.inbound_capabilities);
  caps(w, d.outbound_capabilities);
}

void stats(Writer& w, const BridgeStats& s) {
  w.u64(s.frames);
  w.u32(s.fps);
  w.u32(s.kbps);
  w.u32(s.width);
  w.u32(s.height);
  w.u64(s.dropped);
  w.u32(s.lag_ms);
}

template <class T, class F>
void list(Writer& w, const std::vector<T>& items, F each) {
  w.i32(static_cast<int32_t>(items.size()));
  for (const auto& i : items) each(w, i);
}

template <class T, class F>
void part(Writer& w, const std::optional<T>& p, F body) {
  w.boolean(p.has_value());
  if (p) body(w, *p);
}

}  // namespace

void encode_bridge_event(const BridgeEvent& e, Writer& w) {
  w.i32(static_cast<int32_t>(e.kind));
  w.text(e.text);
  w.u32(e.number);
  part(w, e.pairing, [](Writer& w, const BridgePairing& p) {
    w.i32(p.kind);
    w.text(p.session_id);
    w.text(p.qr_token);
    w.u64(p.expires_at_ms);
    w.text(p.detail);
    w.text_list(p.words);
    w.text(p.decimal);
    w.text(p.reason);
    list(w, p.devices, device);
    w.boolean(p.local_on_tailnet);
    list(w, p.peers, [](Writer& w, const BridgeReachability& r) {
      w.text(r.device_id);
      w.text(r.presence_state);
      w.opt_u32(r.battery_percent);
      w.opt_bool(r.charging);
      w.opt_bool(r.metered);
      w.text(r.address);
      w.u16(r.port);
      w.text(r.reach);
    });
  });
  part(w, e.conversations, [](Writer& w, const BridgeConversations& c) {
    w.i32(c.kind);
    w.text(c.conversation_id);
    list(w, c.conversations, [](Writer& w, const BridgeConversationSummary& s) {
      w.text(s.conversation_id);
      w.text(s.peer_device_id);
      w.text(s.state);
      w.u64(s.updated_at_ms);
    });
    list(w, c.messages, [](Writer& w, const BridgeMessage& m) {
      w.text(m.message_id);
      w.text(m.conversation_id);
      w.text(m.sender_device_id);
      w.u64(m.created_at_ms);
      w.text(m.body);
      w.text(m.direction);
      w.text(m.delivery_state);
    });
  });
  part(w, e.clipboard, [](Writer& w, const std::vector<BridgeClipboardEntry>& entries) {
    list(w, entries, [](Writer& w, const BridgeClipboardEntry& c) {
      w.text(c.post_id);
      w.text(c.origin_device_id);
      w.boolean(c.is_local);
      w.text(c.text);
      w.u64(c.created_at_ms);
      w.u64(c.expires_at_ms);
    });
  });
  part(w, e.device_profile, [](Writer& w, const BridgeDeviceProfile& d) {
    w.text(d.device_id);
    w.text(d.label);
    w.boolean(d.is_chosen);
    w.text(d.platform);
  });
  part(w, e.groups, [](Writer& w, const BridgeGroups& g) {
    w.i32(g.kind);
    w.text(g.group_id);
    list(w, g.groups, [](Writer& w, const BridgeGroup& x) {
      w.text(x.group_id);
      w.text(x.name);
      w.u64(x.created_at_ms);
      w.text_list(x.joined_members);
      w.text_list(x.removed_members);
    });
    list(w, g.messages, [](Writer& w, const BridgeGroupMessage& m) {
      w.text(m.message_id);
      w.text(m.group_id);
      w.text(m.sender_device_id);
      w.u64(m.created_at_ms);
      w.text(m.body);
    });
  });
  part(w, e.transfer, [](Writer& w, const BridgeTransfer& t) {
    w.i32(t.kind);
    list(w, t.transfers, [](Writer& w, const BridgeTransferEntry& x) {
      w.text(x.transfer_id);
      w.text(x.origin_device_id);
      w.text(x.file_name);
      w.u64(x.size_bytes);
      w.u64(x.transferred_bytes);
      w.text(x.state);
      w.text(x.landed_path);
    });
    w.text(t.transfer_id);
    w.text(t.origin_device_id);
    w.text(t.file_name);
    w.u64(t.transferred_bytes);
    w.u64(t.total_bytes);
    w.opt_u64(t.bytes_per_second);
    w.opt_u64(t.eta_seconds);
    w.text(t.eta);
    w.boolean(t.lazy);
  });
  part(w, e.services, [](Writer& w, const BridgeServices& s) {
    w.boolean(s.snapshot);
    list(w, s.entries, [](Writer& w, const BridgeServiceEntry& x) {
      w.text(x.name);
      w.boolean(x.enabled);
      w.text(x.status);
      w.u32(x.restarts);
    });
  });
  part(w, e.speaker, [](Writer& w, const BridgeSpeaker& s) {
    w.text(s.state);
    w.text(s.reason);
    w.text(s.role);
    w.text(s.peer_device_id);
    w.u64(s.frames);
    w.u32(s.depth_ms);
    w.u64(s.underruns);
  });
  part(w, e.bluetooth_speaker, [](Writer& w, const BridgeBluetoothSpeaker& b) {
    w.text(b.peer_device_id);
    w.text(b.state);
    w.opt_u64(b.window_closes_at_ms);
    w.text(b.adapter_address);
    w.opt_u32(b.confirm_passkey);
  });
  part(w, e.webcam, [](Writer& w, const BridgeWebcam& c) {
    w.text(c.state);
    w.text(c.reason);
    w.text(c.role);
    w.text(c.peer_device_id);
    w.text(c.session_id);
    w.text(c.facing);
    stats(w, c.stats);
  });
  part(w, e.mirror, [](Writer& w, const BridgeMirror& m) {
    w.text(m.state);
    w.text(m.reason);
    w.text(m.role);
    w.text(m.peer_device_id);
    w.text(m.session_id);
    w.boolean(m.wants_control);
    w.boolean(m.control);
    w.boolean(m.input_locked);
    w.boolean(m.input_typing);
    stats(w, m.stats);
  });
  w.opt_text(e.hotspot_json);
  w.opt_text(e.unlock_json);
  w.opt_text(e.account_json);
  part(w, e.coding, [](Writer& w, const BridgeCoding& c) {
    w.text(c.peer_device_id);
    w.text(c.session_id);
    w.bytes(c.bytes.data(), c.bytes.size());
    w.text(c.json);
  });
}

}  // namespace korvane::bridge
