// Pieces shared by the message codecs: the ProtocolVersion sub-message and device id text.
#pragma once

#include <korvane/protocol/device_id.hpp>
#include <korvane/protocol/types.hpp>

#include "pb.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

namespace korvane::pb {

struct WireVersion {
  std::optional<uint32_t> major, minor;
};

inline bool parse_version(ByteView in, int depth, WireVersion& v) {
  return parse(in, depth, [&](const Field& f, int) {
    switch (f.number) {
      case 1: return read_opt_u32(f, v.major);
      case 2: return read_opt_u32(f, v.minor);
      default: return true;
    }
  });
}

// A sub-message field merged into `slot` (created on first sight).
inline bool parse_version_field(const Field& f, int depth, std::optional<WireVersion>& slot) {
  if (!f.is(kLen)) return false;
  if (!slot) slot.emplace();
  return parse_version(f.bytes, depth + 1, *slot);
}

// Both numbers present and below 65536.
enum class VersionCheck { ok, absent, out_of_range };
inline VersionCheck to_version(const std::optional<WireVersion>& w, protocol::ProtocolVersion& out) {
  if (!w || !w->major || !w->minor) return VersionCheck::absent;
  if (*w->major > 0xffff || *w->minor > 0xffff) return VersionCheck::out_of_range;
  out = {static_cast<uint16_t>(*w->major), static_cast<uint16_t>(*w->minor)};
  return VersionCheck::ok;
}

// A ProtocolVersion with both of its numbers written, also when 0.
template <class S>
void write_version_full(S& s, uint32_t number, protocol::ProtocolVersion v) {
  message_field(s, number, [&](auto& b) {
    varint_field(b, 1, v.major);
    varint_field(b, 2, v.minor);
  });
}

// A device id text field, always written (the text is never empty).
template <class S>
void write_device_id(S& s, uint32_t number, const protocol::DeviceId& id) {
  char text[protocol::kDeviceIdTextLength];
  protocol::encode_device_id(id, text);
  len_field(s, number, base::as_bytes(std::string_view(text, sizeof text)));
}

// The range shares at least one version with the versions this system speaks.
inline bool overlaps_spoken(protocol::ProtocolVersion lo, protocol::ProtocolVersion hi) {
  auto lower = std::max(lo, protocol::kLowestVersion);
  auto upper = std::min(hi, protocol::kHighestVersion);
  return !(lower > upper);
}

}  // namespace korvane::pb
