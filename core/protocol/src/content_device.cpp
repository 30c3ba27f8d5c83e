// Application content, the device arms: capability updates and state, presence beacons and the
// device profile.
#include "content_arm.hpp"

namespace korvane::application_wire::detail {

namespace {

// Writes the codes as one length-delimited field. The first pass adds up the varint sizes for the
// length prefix, so both loops must widen a code in the same way or the prefix would not match the
// bytes that follow. Codes {1, 24} give the key, length 2, then the bytes 01 18. A negative code
// is sign-extended and takes ten bytes. An empty list writes nothing, not even the key.
template <class S>
void packed(S& s, uint32_t n, const std::vector<int32_t>& codes) {
  if (codes.empty()) return;
  size_t len = 0;
  for (int32_t c : codes) len += pb::varint_size(static_cast<uint64_t>(static_cast<int64_t>(c)));
  pb::key(s, n, pb::kLen);
  pb::varint(s, len);
  for (int32_t c : codes) pb::varint(s, static_cast<uint64_t>(static_cast<int64_t>(c)));
}
// Appends to out without clearing it, so the caller has to pass a list that is still empty if it
// wants just the codes of this message.
bool rd_packed(const Field& f, std::vector<int32_t>& out) {
  return pb::read_repeated_i32(f, [&](int32_t v) { out.push_back(v); });
}

// Flat wire form of an update: parse fills it and convert turns it into a CapabilityUpdate, while
// build and write go the other way. The zero defaults stand for fields that were absent. The id
// views borrow their bytes, from the input or from the update being encoded, so that source has to
// outlive this struct.
struct UpdateW {
  ByteView update_id, conversation_id;
  DevText grantor, grantee;
  int32_t capability = 0, action = 0;
  uint64_t revision = 0, created_at_ms = 0, expires_at_ms = 0;
};
// The case numbers and the numbers in write describe the same layout and have to change together.
// A field number without a case returns true, so it does not fail the parse at this point.
bool parse(ByteView in, int d, UpdateW& w) {
  return pb::parse(in, d, [&](const Field& f, int) {
    switch (f.number) {
      case 1: return pb::read_bytes(f, w.update_id);
      case 2: return pb::read_bytes(f, w.conversation_id);
      case 3: return pb::read_string(f, w.grantor.v);
      case 4: return pb::read_string(f, w.grantee.v);
      case 5: return pb::read_i32(f, w.capability);
      case 6: return pb::read_i32(f, w.action);
      case 7: return pb::read_u64(f, w.revision);
      case 8: return pb::read_u64(f, w.created_at_ms);
      case 9: return pb::read_u64(f, w.expires_at_ms);
      default: return true;
    }
  });
}
template <class S>
void write(S& s, const UpdateW& w) {
  bytes_nz(s, 1, w.update_id);
  bytes_nz(s, 2, w.conversation_id);
  text_nz(s, 3, w.grantor.v);
  text_nz(s, 4, w.grantee.v);
  enum_nz(s, 5, w.capability);
  enum_nz(s, 6, w.action);
  u64_nz(s, 7, w.revision);
  u64_nz(s, 8, w.created_at_ms);
  u64_nz(s, 9, w.expires_at_ms);
}
// The retired capability code marks an update of a kind this version does not know.
bool unsupported(const UpdateW& w) { return w.capability == 9; }
// The validator's result is truthy when it objects to the update, hence the negation.
bool check(const CapabilityUpdate& u) { return !check_capability_update(u); }
void build(const CapabilityUpdate& u, UpdateW& w) {
  w.update_id = view(u.update_id);
  w.conversation_id = view(u.conversation_id);
  w.grantor.set(u.grantor);
  w.grantee.set(u.grantee);
  w.capability = capability_code(u.capability);
  // Zero is kept for an action that was absent on the wire; convert accepts 1 and 2 and refuses
  // everything else.
  w.action = u.action == CapabilityAction::grant ? 1 : 2;
  w.revision = u.revision;
  w.created_at_ms = u.created_at_ms;
  w.expires_at_ms = u.expires_at_ms;
}
// Fails on the first field that has no counterpart in CapabilityUpdate. The closing check needs
// the whole update, so it runs after the last field is copied; u may be partly filled when false
// is returned.
bool convert(const UpdateW& w, CapabilityUpdate& u) {
  if (!to_id(w.update_id, u.update_id) || !to_id(w.conversation_id, u.conversation_id)) return false;
  if (!to_device(w.grantor.v, u.grantor) || !to_device(w.grantee.v, u.grantee)) return false;
  auto cap = capability_from_code(w.capability);
  if (!cap) return false;
  u.capability = *cap;
  if (w.action != 1 && w.action != 2) return false;
  u.action = w.action == 1 ? CapabilityAction::grant : CapabilityAction::revoke;
  u.revision = w.revision;
  u.created_at_ms = w.created_at_ms;
  u.expires_at_ms = w.expires_at_ms;
  return check(u);
}

// Wire form of a full grant list for one grantor and grantee. The granted list holds raw codes,
// including ones that convert later drops or refuses.
struct StateW {
  ByteView state_id, conversation_id;
  DevText grantor, grantee;
  uint64_t revision = 0;
  std::vector<int32_t> granted;
  uint64_t created_at_ms = 0, expires_at_ms = 0;
};
bool parse(ByteView in, int d, StateW& w) {
  return pb::parse(in, d, [&](const Field& f, int) {
    switch (f.number) {
      case 1: return pb::read_bytes(f, w.state_id);
      case 2: return pb::read_bytes(f, w.conversation_id);
      case 3: return pb::read_string(f, w.grantor.v);
      case 4: return pb::read_string(f, w.grantee.v);
      case 5: return pb::read_u64(f, w.revision);
      case 6: return rd_packed(f, w.granted);
      case 7: return pb::read_u64(f, w.created_at_ms);
      case 8: return pb::read_u64(f, w.expires_at_ms);
      default: return true;
    }
  });
}
template <class S>
void write(S& s, const StateW& w) {
  bytes_nz(s, 1, w.state_id);
  bytes_nz(s, 2, w.conversation_id);
  text_nz(s, 3, w.grantor.v);
  text_nz(s, 4, w.grantee.v);
  u64_nz(s, 5, w.revision);
  packed(s, 6, w.granted);
  u64_nz(s, 7, w.created_at_ms);
  u64_nz(s, 8, w.expires_at_ms);
}
bool check(const CapabilityState& c) { return !check_capability_state(c); }
void build(const CapabilityState& c, StateW& w) {
  w.state_id = view(c.state_id);
  w.conversation_id = view(c.conversation_id);
  w.grantor.set(c.grantor);
  w.grantee.set(c.grantee);
  w.revision = c.revision;
  w.granted.reserve(c.granted.size());
  // Codes are appended in the order of c.granted, so w has to be freshly constructed; building
  // twice into the same one would double the list.
  for (auto g : c.granted) w.granted.push_back(capability_code(g));
  w.created_at_ms = c.created_at_ms;
  w.expires_at_ms = c.expires_at_ms;
}
// An unknown code fails the whole state, whereas the retired code is skipped. A list {1, 9, 3}
// therefore yields two capabilities, provided 1 and 3 are known codes. Order and duplicates are
// passed on as they are, and check sees the list after the skipping.
bool convert(const StateW& w, CapabilityState& c) {
  if (!to_id(w.state_id, c.state_id) || !to_id(w.conversation_id, c.conversation_id)) return false;
  if (!to_device(w.grantor.v, c.grantor) || !to_device(w.grantee.v, c.grantee)) return false;
  c.granted.reserve(w.granted.size());
  for (int32_t code : w.granted) {
    if (code == 9) continue;  // retired: dropped
    auto cap = capability_from_code(code);
    if (!cap) return false;
    c.granted.push_back(*cap);
  }
  c.revision = w.revision;
  c.created_at_ms = w.created_at_ms;
  c.expires_at_ms = w.expires_at_ms;
  return check(c);
}

// The has_ flags tell a real zero from an absent value: battery_percent 0 with has_battery set is
// an empty battery, without it the level is unknown.
struct BeaconW {
  DevText origin;
  int32_t state = 0;
  uint32_t battery_percent = 0;
  bool has_battery = false, charging = false, metered = false, has_metered = false;
  uint64_t updated_at_ms = 0;
};
bool parse(ByteView in, int d, BeaconW& w) {
  return pb::parse(in, d, [&](const Field& f, int) {
    switch (f.number) {
      case 1: return pb::read_string(f, w.origin.v);
      case 2: return pb::read_i32(f, w.state);
      case 3: return pb::read_u32(f, w.battery_percent);
      case 4: return rd_bool(f, w.has_battery);
      case 5: return rd_bool(f, w.charging);
      case 6: return rd_bool(f, w.metered);
      case 7: return rd_bool(f, w.has_metered);
      case 8: return pb::read_u64(f, w.updated_at_ms);
      default: return true;
    }
  });
}
template <class S>
void write(S& s, const BeaconW& w) {
  text_nz(s, 1, w.origin.v);
  enum_nz(s, 2, w.state);
  u64_nz(s, 3, w.battery_percent);
  bool_nz(s, 4, w.has_battery);
  bool_nz(s, 5, w.charging);
  bool_nz(s, 6, w.metered);
  bool_nz(s, 7, w.has_metered);
  u64_nz(s, 8, w.updated_at_ms);
}
// Used for the PresenceBeacon form; convert repeats these two tests itself because it has to test
// the percentage before narrowing it.
bool check(const PresenceBeacon& b) {
  return positive_signed(b.updated_at_ms) && (!b.battery_percent || *b.battery_percent <= 100);
}
void build(const PresenceBeacon& b, BeaconW& w) {
  w.origin.set(b.origin);
  // The shift by one keeps 0 for an absent state. The order of PresenceState has to agree with the
  // case numbers in convert, which spells the codes out instead of subtracting one.
  w.state = static_cast<int32_t>(b.state) + 1;
  w.has_battery = b.battery_percent.has_value();
  w.battery_percent = b.battery_percent.value_or(0);
  w.charging = b.charging.value_or(false);
  w.has_metered = b.metered.has_value();
  w.metered = b.metered.value_or(false);
  w.updated_at_ms = b.updated_at_ms;
}
// A state code without a case, including 0 for an absent one, is read as Idle instead of failing
// the beacon, so a newer state still decodes.
bool convert(const BeaconW& w, PresenceBeacon& b) {
  if (!to_device(w.origin.v, b.origin)) return false;
  switch (w.state) {
    case 1: b.state = PresenceState::Active; break;
    case 3: b.state = PresenceState::Locked; break;
    case 4: b.state = PresenceState::Background; break;
    default: b.state = PresenceState::Idle;
  }
  if (w.has_battery) {
    // Has to come before the cast to eight bits: 356 would otherwise wrap to 100 and pass as a
    // full battery.
    if (w.battery_percent > 100) return false;
    b.battery_percent = static_cast<uint8_t>(w.battery_percent);
    // Charging has no presence flag of its own, so it is taken over together with the battery
    // level. With has_battery unset, b.charging is left as it was.
    b.charging = w.charging;
  }
  if (w.has_metered) b.metered = w.metered;
  b.updated_at_ms = w.updated_at_ms;
  return positive_signed(b.updated_at_ms);
}

// When encoding, tailnet_address and lan_endpoints point into tailnet_text and lan_texts of this
// same struct. It has to stay in place between build and write, because moving a short string also
// moves its characters and would leave the views dangling.
struct ProfileW {
  ByteView profile_id;
  DevText origin;
  std::string_view label;
  int32_t platform = 0;
  ByteView hardware_key;
  uint64_t created_at_ms = 0, expires_at_ms = 0;
  std::string_view tailnet_address;
  std::string tailnet_text;  // storage when encoding
  uint32_t tailnet_port = 0;
  std::vector<int32_t> understood;
  bool relay_reachable = false;
  std::vector<std::string_view> lan_endpoints;
  std::vector<std::string> lan_texts;  // storage when encoding
};
bool parse(ByteView in, int d, ProfileW& w) {
  return pb::parse(in, d, [&](const Field& f, int) {
    switch (f.number) {
      case 1: return pb::read_bytes(f, w.profile_id);
      case 2: return pb::read_string(f, w.origin.v);
      case 3: return pb::read_string(f, w.label);
      case 4: return pb::read_i32(f, w.platform);
      case 5: return pb::read_bytes(f, w.hardware_key);
      case 6: return pb::read_u64(f, w.created_at_ms);
      case 7: return pb::read_u64(f, w.expires_at_ms);
      case 8: return pb::read_string(f, w.tailnet_address);
      case 9: return pb::read_u32(f, w.tailnet_port);
      case 10: return rd_packed(f, w.understood);
      case 11: return rd_bool(f, w.relay_reachable);
      // A repeated field: each occurrence adds one endpoint, still as text. Whether it is usable
      // is decided in convert.
      case 12: {
        std::string_view t;
        if (!pb::read_string(f, t)) return false;
        w.lan_endpoints.push_back(t);
        return true;
      }
      default: return true;
    }
  });
}
template <class S>
void write(S& s, const ProfileW& w) {
  bytes_nz(s, 1, w.profile_id);
  text_nz(s, 2, w.origin.v);
  text_nz(s, 3, w.label);
  enum_nz(s, 4, w.platform);
  bytes_nz(s, 5, w.hardware_key);
  u64_nz(s, 6, w.created_at_ms);
  u64_nz(s, 7, w.expires_at_ms);
  text_nz(s, 8, w.tailnet_address);
  u64_nz(s, 9, w.tailnet_port);
  packed(s, 10, w.understood);
  bool_nz(s, 11, w.relay_reachable);
  for (auto t : w.lan_endpoints) pb::len_field(s, 12, base::as_bytes(t));
}
bool check(const DeviceProfile& p) { return validate_device_profile(p) == ProfileCheck::valid; }
void build(const DeviceProfile& p, ProfileW& w) {
  w.profile_id = view(p.profile_id);
  w.origin.set(p.origin);
  w.label = p.label;
  w.platform = static_cast<int32_t>(p.platform);
  w.hardware_key = view(p.hardware_key);
  w.created_at_ms = p.created_at_ms;
  w.expires_at_ms = p.expires_at_ms;
  // The port travels only along with an address; without one both wire fields keep their empty
  // defaults.
  if (p.tailnet_address) {
    w.tailnet_text = ip_text(*p.tailnet_address);
    w.tailnet_address = w.tailnet_text;
    w.tailnet_port = p.tailnet_port;
  }
  // The set in ascending code order, then the marker.
  bool seen[25] = {};
  // Indexing by code sorts and removes duplicates in one go: codes {3, 1, 3} are written as 1, 3.
  // The array has 25 slots, so a capability with a code above 24 needs a larger array and longer
  // loops, here and in convert.
  for (auto c : p.understood) seen[capability_code(c)] = true;
  for (int32_t code = 1; code <= 24; ++code)
    if (seen[code]) w.understood.push_back(code);
  if (p.understands_marker) w.understood.push_back(kUnderstandsMarker);
  w.relay_reachable = p.relay_reachable;
  w.lan_texts.reserve(p.lan_endpoints.size());
  for (const auto& e : p.lan_endpoints) w.lan_texts.push_back(socket_address_text(e));
  // The views are taken in a separate loop, once lan_texts has its final size, so no reallocation
  // can move the characters a view points at.
  for (const auto& t : w.lan_texts) w.lan_endpoints.push_back(t);
}
// Treats the lists leniently and the rest strictly: unknown capability codes and unusable
// endpoints are dropped, while a bad id, origin, hardware key or address fails the profile.
bool convert(const ProfileW& w, DeviceProfile& p) {
  if (!to_id(w.profile_id, p.profile_id) || !to_device(w.origin.v, p.origin)) return false;
  if (!pb::to_array(w.hardware_key, p.hardware_key)) return false;
  if (!w.tailnet_address.empty()) {
    auto a = parse_ip(w.tailnet_address);
    // The port is tested before it is narrowed to 16 bits, where 65536 would turn into 0. Without
    // an address this block is skipped and a lone port is ignored.
    if (!a || w.tailnet_port > 65535) return false;
    p.tailnet_address = *a;
    p.tailnet_port = static_cast<uint16_t>(w.tailnet_port);
  }
  // Counts the raw list, so duplicates, retired codes and the marker all use up the limit.
  if (w.understood.size() > kMaxUnderstood) return false;
  bool seen[25] = {};
  for (int32_t code : w.understood) {
    if (code == kUnderstandsMarker) p.understands_marker = true;
    if (code == 9) continue;
    // The slot comes from the recognised capability and not from the wire value, so a negative or
    // huge code cannot index outside the array.
    if (auto c = capability_from_code(code)) seen[capability_code(*c)] = true;
  }
  // Dereferencing the lookup relies on capability_code and capability_from_code being inverses: a
  // slot is set only for a capability that a code was resolved to.
  for (int32_t code = 1; code <= 24; ++code)
    if (seen[code]) p.understood.push_back(*capability_from_code(code));
  p.platform = w.platform >= 0 && w.platform <= 3 ? static_cast<DevicePlatform>(w.platform) : DevicePlatform::Unspecified;
  for (auto t : w.lan_endpoints) {
    // The limit applies to accepted endpoints. Entries that do not parse, have port 0 or lie
    // outside a private network are skipped without using it up, and whatever follows the last
    // accepted one is ignored.
    if (p.lan_endpoints.size() == kMaxLanEndpoints) break;
    auto e = parse_socket_address(t);
    if (e && e->port != 0 && is_private_lan(e->address)) p.lan_endpoints.push_back(*e);
  }
  p.relay_reachable = w.relay_reachable;
  p.created_at_ms = w.created_at_ms;
  p.expires_at_ms = w.expires_at_ms;
  p.label = std::string(w.label);
  return check(p);
}

}  // namespace

KORVANE_CONTENT_ARM(CapabilityUpdate, UpdateW, 6)
KORVANE_CONTENT_ARM(DeviceProfile, ProfileW, 9)
KORVANE_CONTENT_ARM(PresenceBeacon, BeaconW, 12)
KORVANE_CONTENT_ARM(CapabilityState, StateW, 24)

base::Result<ApplicationContent, E> decode_device(uint32_t field, ByteView whole, ByteView body) {
  // Every field other than 6, 9 and 12 ends up in the default, so the caller has to pass nothing
  // but the four numbers registered above.
  switch (field) {
    case Arm<CapabilityUpdate>::field: return decode_arm<CapabilityUpdate>(whole, body);
    case Arm<DeviceProfile>::field: return decode_arm<DeviceProfile>(whole, body);
    case Arm<PresenceBeacon>::field: return decode_arm<PresenceBeacon>(whole, body);
    default: return decode_arm<CapabilityState>(whole, body);  // field 24
  }
}

base::Result<Bytes, E> encode(const CapabilityUpdate& c) { return encode_arm(c); }
base::Result<Bytes, E> encode(const DeviceProfile& c) { return encode_arm(c); }
base::Result<Bytes, E> encode(const PresenceBeacon& c) { return encode_arm(c); }
base::Result<Bytes, E> encode(const CapabilityState& c) { return encode_arm(c); }

}  // namespace korvane::application_wire::detail
