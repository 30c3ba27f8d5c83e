/*
 * Packs a completed pairing into the bytes of one service request and unpacks it again. The layout
 * has no tags or version, so writer and reader must keep the same field order: session, contact
 * id, device id, label length and label, platform, pairing time, then the inbound and outbound
 * capabilities. The reader notes a failure and carries on with zeros, and the result is judged
 * once at the end.
 */
#include <korvane/kernel/service_requests.hpp>

#include <algorithm>

namespace korvane::kernel {

namespace {

// Writes the high byte first: 258 becomes six zero bytes, then 1 and 2.
void put_u64(base::Bytes& out, uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The count has one byte, so the list is cut at 255 in both the count and the loop. With 300
// entries, 255 is written and 255 codes follow; a mismatch would shift every later field.
void put_caps(base::Bytes& out, const std::vector<protocol::Capability>& caps) {
  out.push_back(static_cast<uint8_t>(std::min<size_t>(caps.size(), 255)));
  for (size_t i = 0; i < caps.size() && i < 255; ++i) out.push_back(static_cast<uint8_t>(caps[i]));
}

// A cursor over borrowed bytes, which must outlive it. Once ok is false each later take fails too,
// so callers can read a whole record and check ok once.
struct Reader {
  const base::Bytes& b;
  size_t at = 0;
  bool ok = true;
  const uint8_t* take(size_t n) {
    // at never exceeds the size, so the subtraction cannot wrap, whereas at + n could for a large
    // n.
    if (!ok || b.size() - at < n) {
      ok = false;
      return nullptr;
    }
    const uint8_t* p = b.data() + at;
    at += n;
    return p;
  }
  template <size_t N>
  void array(std::array<uint8_t, N>& out) {
    if (auto* p = take(N)) std::copy_n(p, N, out.begin());
  }
  // Returns 0 on failure, which looks like a real zero byte; ok tells them apart.
  uint8_t byte() {
    auto* p = take(1);
    return p ? *p : 0;
  }
  uint64_t u64() {
    uint64_t v = 0;
    if (auto* p = take(8))
      for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
  }
  std::vector<protocol::Capability> caps() {
    std::vector<protocol::Capability> out;
    const size_t n = byte();
    for (size_t i = 0; i < n && ok; ++i) {
      // One unknown code fails the whole record instead of being left out.
      auto c = protocol::capability_from_code(byte());
      if (!c) ok = false;
      else out.push_back(*c);
    }
    return out;
  }
};

}  // namespace

core::ServiceOutbound pairing_completed_request(const base::Uuid& session, const shared::RawSummary& device) {
  core::ServiceOutbound out;
  out.kind = pairing_completed_kind;
  auto& b = out.data;
  b.insert(b.end(), session.begin(), session.end());
  b.insert(b.end(), device.contact_id.begin(), device.contact_id.end());
  b.insert(b.end(), device.device_id.begin(), device.device_id.end());
  // The length field has two bytes, so a longer label is cut at 65535 bytes. A label of 300 bytes
  // is written with the length bytes 1 and 44.
  const size_t label = std::min<size_t>(device.device_label.size(), 0xffff);
  b.push_back(static_cast<uint8_t>(label >> 8));
  b.push_back(static_cast<uint8_t>(label));
  b.insert(b.end(), device.device_label.begin(), device.device_label.begin() + static_cast<std::ptrdiff_t>(label));
  b.push_back(device.device_platform);
  put_u64(b, device.paired_at_ms);
  put_caps(b, device.inbound_capabilities);
  put_caps(b, device.outbound_capabilities);
  return out;
}

std::optional<CompletedPairing> read_pairing_completed(const core::ServiceOutbound& item) {
  if (item.kind != pairing_completed_kind) return std::nullopt;
  Reader r{item.data};
  CompletedPairing out;
  r.array(out.session);
  r.array(out.device.contact_id);
  r.array(out.device.device_id);
  const size_t label = (size_t(r.byte()) << 8) | r.byte();
  if (auto* p = r.take(label)) out.device.device_label.assign(reinterpret_cast<const char*>(p), label);
  out.device.device_platform = r.byte();
  out.device.paired_at_ms = r.u64();
  out.device.inbound_capabilities = r.caps();
  out.device.outbound_capabilities = r.caps();
  // Leftover bytes are refused as well as missing ones, so the data must be exactly one record.
  // Anything added to the writer therefore needs the same change in this reader.
  if (!r.ok || r.at != item.data.size()) return std::nullopt;
  return out;
}

}  // namespace korvane::kernel
