/*
 * Stores the device's own profile, the network account with its members and path names, the circle
 * introductions, and what peers report about themselves. Own data lives as byte strings under
 * fixed record keys, while peer profiles and presence are columns of trusted_devices. The account,
 * member and introduction savers decode their own encoding before storing it, so a value the
 * loader would refuse is not written. Inbound profiles and beacons each run in one transaction:
 * replay admission first, then the column update if the report is newer, then the epoch.
 */
#include <korvane/protocol/device_id.hpp>
#include <korvane/storage/network.hpp>
#include <korvane/storage/records.hpp>

#include "sql.hpp"

#include <algorithm>

namespace korvane::storage {
namespace {

using protocol::device_id_text;

// These strings are part of the stored data: changing one leaves the value already saved under the
// old key unread. The two prefixes end in a slash because the device id text is appended to them.
constexpr std::string_view kHardwareKey = "device/hardware-key/v1";
constexpr std::string_view kLabel = "device/label/v1";
constexpr std::string_view kDefaultLabel = "device/default-label/v1";
constexpr std::string_view kPlatform = "device/platform/v1";
constexpr std::string_view kAccount = "network/account/v1";
constexpr std::string_view kMembers = "network/members/v1";
constexpr std::string_view kServerClock = "network/server-clock/v1";
constexpr std::string_view kPaths = "network/paths/v1";
constexpr std::string_view kRelayPrefix = "network/relay-peer/v1/";
constexpr std::string_view kRoundPrefix = "network/round-peer/v1/";
// The v1 in this key does not give the layout of the value. The value's own first byte does, and
// it may be 1 or 2.
constexpr std::string_view kIntroductions = "circle/introductions/v1";

// This one error covers every malformed value in the file, from member lists to path names, and
// also an unknown device, so callers cannot tell these apart.
base::Unexpected<StorageError> invalid() { return base::unexpected(StorageError::InvalidDeviceProfile); }

// The highest byte goes first, as Reader::u64 expects: 258 becomes six zero bytes, then 1, then 2.
void put_u64(base::Bytes& out, uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

template <size_t N>
bool all_zero(const std::array<uint8_t, N>& a) {
  return std::all_of(a.begin(), a.end(), [](uint8_t b) { return b == 0; });
}

// A cursor over a stored value; every read fails (false) past the end.
struct Reader {
  base::ByteView bytes;
  // No read moves this past bytes.size(). The remaining-length subtractions in u64() and text()
  // rely on that, as they would otherwise wrap to a huge number.
  size_t pos = 0;
  bool u8(uint8_t& v) {
    if (pos >= bytes.size()) return false;
    v = bytes[pos++];
    return true;
  }
  bool u64(uint64_t& v) {
    if (bytes.size() - pos < 8) return false;
    v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | bytes[pos++];
    return true;
  }
  // A length byte (min..max) and that many bytes of UTF-8.
  bool text(std::string& out, size_t min, size_t max) {
    uint8_t n = 0;
    // A failed read may already have moved the cursor past the length byte, so the decoders give
    // up at the first false and do not retry.
    if (!u8(n) || n < min || n > max || bytes.size() - pos < n) return false;
    out.assign(reinterpret_cast<const char*>(bytes.data() + pos), n);
    pos += n;
    return base::utf8_valid(out);
  }
  // The list decoders demand this at the end, so a value with surplus bytes is refused, not partly
  // accepted.
  bool done() const { return pos == bytes.size(); }
};

// Text over the limit is shortened without an error. The limit must not exceed 255, since the
// length has to fit in one byte. A text that is too short or not valid UTF-8 is written all the
// same and is caught when the savers decode the result.
void put_text(base::Bytes& out, std::string_view text, size_t max) {
  auto cut = cut_utf8(text, max);
  out.push_back(static_cast<uint8_t>(cut.size()));
  out.insert(out.end(), cut.begin(), cut.end());
}

// The newest (last) max entries of a list.
template <class T>
std::pair<typename std::vector<T>::const_iterator, size_t> newest(const std::vector<T>& list, size_t max) {
  // With five entries and a limit of 3, the iterator skips two and the count is 3. The count goes
  // into a single byte, so the limit may not exceed 255. The iterator points into the caller's
  // list, which must stay unchanged while it is used.
  size_t n = std::min(list.size(), max);
  return {list.end() - static_cast<long>(n), n};
}

// IMMEDIATE takes SQLite's write lock at the start, so a busy database shows itself before any
// work is done and not halfway through.
template <class F>
StoreResult<void> write(Connection& conn, F&& fn) {
  return sql::transaction(conn, "BEGIN IMMEDIATE", std::forward<F>(fn));
}

// The layout is eight bytes of time followed by the address, which has no length byte and runs to
// the end. A value of exactly eight bytes passes the first test but is refused below for its empty
// address.
StoreResult<StoredNetworkAccount> decode_account(base::ByteView v) {
  if (v.size() < 8) return invalid();
  Reader r{v};
  StoredNetworkAccount a;
  r.u64(a.signed_in_at_ms);
  a.email.assign(reinterpret_cast<const char*>(v.data() + 8), v.size() - 8);
  if (a.email.empty() || a.email.size() > 254 || !base::utf8_valid(a.email)) return invalid();
  return a;
}

StoreResult<StoredNetworkMembers> decode_members(base::ByteView v) {
  Reader r{v};
  uint8_t version = 0, lapsed = 0, count = 0;
  StoredNetworkMembers m;
  // The short-circuit order matters: each byte is tested only after its read has succeeded. Other
  // values than 0 and 1 for the flag are refused, not read as true.
  if (!r.u8(version) || version != 1 || !r.u8(lapsed) || lapsed > 1) return invalid();
  m.lapsed = lapsed == 1;
  if (!r.text(m.account_id, 0, kMaxNetworkText)) return invalid();
  if (!r.u64(m.server_time_ms) || !r.u64(m.verified_for_ms) || !r.u8(count) || count > kMaxNetworkMembers)
    return invalid();
  for (int i = 0; i < count; ++i) {
    StoredNetworkMember e;
    if (!r.text(e.peer, 0, kMaxNetworkText) || !r.text(e.platform, 0, kMaxNetworkText) || !r.u64(e.verified_for_ms))
      return invalid();
    m.members.push_back(std::move(e));
  }
  if (!r.done()) return invalid();
  return m;
}

// The order of the fields must mirror decode_members(). A list over the limit loses its earliest
// entries without an error.
base::Bytes encode_members(const StoredNetworkMembers& m) {
  base::Bytes out{1, static_cast<uint8_t>(m.lapsed ? 1 : 0)};
  put_text(out, m.account_id, kMaxNetworkText);
  put_u64(out, m.server_time_ms);
  put_u64(out, m.verified_for_ms);
  auto [first, n] = newest(m.members, kMaxNetworkMembers);
  out.push_back(static_cast<uint8_t>(n));
  for (auto it = first; it != m.members.end(); ++it) {
    put_text(out, it->peer, kMaxNetworkText);
    put_text(out, it->platform, kMaxNetworkText);
    put_u64(out, it->verified_for_ms);
  }
  return out;
}

// A mark is the mere existence of a record, whose content is not read. In SQL, || joins the prefix
// and the device id into the key. Since the query starts from trusted_devices, a mark left for a
// device that is no longer there is not listed.
StoreResult<std::vector<DeviceId>> list_marked(Connection& conn, std::string_view prefix) {
  auto st = BASE_TRY(sql::prepare(
      conn, "SELECT t.device_id FROM trusted_devices t WHERE EXISTS (SELECT 1 FROM records r WHERE r.id = ?1 || t.device_id)",
      prefix));
  std::vector<DeviceId> out;
  while (BASE_TRY(st.step())) {
    auto id = protocol::parse_device_id(BASE_TRY(st.column_text(0)));
    if (id) out.push_back(*id);
  }
  return out;
}

// Clearing a mark removes its record; storing a 0 would still count as marked. No transaction is
// opened here, so update_profile() can call this inside the one its caller holds.
StoreResult<void> set_mark(Connection& conn, std::string_view prefix, std::string_view device_text, bool on) {
  std::string key = std::string(prefix) + std::string(device_text);
  if (on) return records::put(conn, key, base::Bytes{1});
  return records::remove(conn, key);
}

// The sum stops at the maximum: UINT64_MAX - 5 plus 10 gives UINT64_MAX where plain addition would
// wrap to 4. In prune_expired() a wrapped sum would make an entry look long expired.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

// text[n] is the first byte left out. While it is a continuation byte the cut would split a
// character, so it moves back to that character's start. For "aé", three bytes, and a limit of 2,
// text[2] is a continuation byte, n drops to 1 and "a" remains. The result is a view into the
// caller's text.
std::string_view cut_utf8(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t n = max_bytes;
  while (n > 0 && (static_cast<uint8_t>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

namespace device_profile {

StoreResult<std::optional<OwnDeviceProfile>> load(Connection& conn) {
  auto key = BASE_TRY(records::get(conn, kHardwareKey));
  // The hardware key decides whether a profile exists at all; labels stored without it are not
  // reported.
  if (!key) return std::optional<OwnDeviceProfile>();
  if (key->size() != 32) return invalid();
  OwnDeviceProfile p;
  std::copy(key->begin(), key->end(), p.hardware_key.begin());
  auto label = BASE_TRY(records::get(conn, kLabel));
  // This has to be read before the fallback below, which fills the same variable with the default
  // label.
  p.is_chosen = label.has_value();
  if (!label) label = BASE_TRY(records::get(conn, kDefaultLabel));
  if (label) p.label.assign(label->begin(), label->end());
  if (!base::utf8_valid(p.label) || !protocol::is_valid_device_label(p.label)) return invalid();
  auto platform = BASE_TRY(records::get(conn, kPlatform));
  // A platform byte outside 0 to 3, or none at all, leaves the field at its initial value and does
  // not fail the load.
  if (platform && !platform->empty() && (*platform)[0] < 4) p.platform = static_cast<DevicePlatform>((*platform)[0]);
  return std::optional<OwnDeviceProfile>(std::move(p));
}

// Passing no label removes just the chosen one, after which load() returns the default label
// again.
StoreResult<void> set_label(Connection& conn, const std::optional<std::string>& label) {
  return write(conn, [&]() -> StoreResult<void> {
    if (!label) return records::remove(conn, kLabel);
    if (!protocol::is_valid_device_label(*label)) return invalid();
    return records::put(conn, kLabel, base::as_bytes(*label));
  });
}

StoreResult<void> save_defaults(Connection& conn, std::string_view label, uint8_t platform,
                                const std::array<uint8_t, 32>& hardware_key) {
  if (!protocol::is_valid_device_label(label) || all_zero(hardware_key)) return invalid();
  // The three records are written together, since load() takes the presence of the key as proof of
  // a profile and then needs a valid label. A label chosen by set_label() is left alone and still
  // takes precedence.
  return write(conn, [&]() -> StoreResult<void> {
    BASE_TRY(records::put(conn, kDefaultLabel, base::as_bytes(label)));
    BASE_TRY(records::put(conn, kPlatform, base::Bytes{platform}));
    return records::put(conn, kHardwareKey, hardware_key);
  });
}

StoreResult<ProfileUpdate> save_peer_profile(Connection& conn, const DeviceId& device, const PeerProfile& profile) {
  // update_profile() repeats these checks; doing them here refuses a bad profile before the write
  // lock is taken.
  if (!protocol::is_valid_device_label(profile.device_label) || all_zero(profile.hardware_key)) return invalid();
  return sql::transaction(conn, "BEGIN IMMEDIATE", [&] { return trust::update_profile(conn, device, profile); });
}

}  // namespace device_profile

namespace network_account {

StoreResult<std::optional<StoredNetworkAccount>> load_account(Connection& conn) {
  auto v = BASE_TRY(records::get(conn, kAccount));
  if (!v) return std::optional<StoredNetworkAccount>();
  return std::optional<StoredNetworkAccount>(BASE_TRY(decode_account(*v)));
}

StoreResult<void> save_account(Connection& conn, const std::optional<StoredNetworkAccount>& account) {
  return write(conn, [&]() -> StoreResult<void> {
    if (!account) return records::remove(conn, kAccount);
    base::Bytes v;
    put_u64(v, account->signed_in_at_ms);
    v.insert(v.end(), account->email.begin(), account->email.end());
    // The decoded value is not used. The call just applies the loader's rules, such as the
    // 254-byte limit, before anything is stored.
    BASE_TRY(decode_account(v));
    return records::put(conn, kAccount, v);
  });
}

StoreResult<std::optional<StoredNetworkMembers>> load_members(Connection& conn) {
  auto v = BASE_TRY(records::get(conn, kMembers));
  if (!v) return std::optional<StoredNetworkMembers>();
  return std::optional<StoredNetworkMembers>(BASE_TRY(decode_members(*v)));
}

StoreResult<void> save_members(Connection& conn, const std::optional<StoredNetworkMembers>& members) {
  return write(conn, [&]() -> StoreResult<void> {
    if (!members) return records::remove(conn, kMembers);
    auto v = encode_members(*members);
    // Lengths and counts have already been cut by the encoder, so what this can still refuse is
    // text that is not valid UTF-8.
    BASE_TRY(decode_members(v));
    return records::put(conn, kMembers, v);
  });
}

StoreResult<void> save_server_clock(Connection& conn, std::optional<int64_t> offset_ms) {
  return write(conn, [&]() -> StoreResult<void> {
    if (!offset_ms) return records::remove(conn, kServerClock);
    base::Bytes v;
    // A negative offset is kept as its two's complement bits, so -1 becomes eight 0xFF bytes. A
    // reader must convert the number back to int64_t.
    put_u64(v, static_cast<uint64_t>(*offset_ms));
    return records::put(conn, kServerClock, v);
  });
}

StoreResult<std::vector<std::string>> load_paths(Connection& conn) {
  auto v = BASE_TRY(records::get(conn, kPaths));
  std::vector<std::string> out;
  if (!v) return out;
  std::string text(v->begin(), v->end());
  if (!base::utf8_valid(text)) return invalid();
  size_t start = 0;
  for (;;) {
    size_t lf = text.find('\n', start);
    out.push_back(text.substr(start, lf == std::string::npos ? std::string::npos : lf - start));
    // The limits are tested inside the loop, so an oversized value is refused at the first name
    // too many and is not split to its end.
    if (out.size() > kMaxPathSwitches || out.back().size() > 32) return invalid();
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  return out;
}

StoreResult<void> save_paths(Connection& conn, const std::vector<std::string>& names) {
  if (names.size() > kMaxPathSwitches) return invalid();
  // A line feed separates the names in storage, so a name containing one would come back as two.
  for (const auto& n : names)
    if (n.empty() || n.size() > 32 || n.find('\n') != std::string::npos) return invalid();
  return write(conn, [&]() -> StoreResult<void> {
    // An empty list must remove the record, because load_paths() would read a stored empty string
    // as one empty name.
    if (names.empty()) return records::remove(conn, kPaths);
    std::string joined;
    for (size_t i = 0; i < names.size(); ++i) joined += (i ? "\n" : "") + names[i];
    return records::put(conn, kPaths, base::as_bytes(joined));
  });
}

StoreResult<std::vector<DeviceId>> list_relay_peers(Connection& conn) { return list_marked(conn, kRelayPrefix); }
StoreResult<std::vector<DeviceId>> list_round_peers(Connection& conn) { return list_marked(conn, kRoundPrefix); }

// The text must be spelled exactly as in trusted_devices.device_id, because list_marked() finds
// the mark by comparing the joined key.
StoreResult<void> set_round_peer(Connection& conn, std::string_view device_text, bool round_peer) {
  return set_mark(conn, kRoundPrefix, device_text, round_peer);
}

}  // namespace network_account

// An entry goes at the very millisecond its time is reached, not one later. Recent peers last
// 604800000 ms, which is seven days, so one introduced at 1000 goes when now_ms reaches 604801000.
// The list of removed peers has no time limit. Only the object in memory changes; the caller has
// to save it.
void CircleIntroductions::prune_expired(uint64_t now_ms) {
  std::erase_if(expected_peers, [&](const Expected& e) { return e.expires_at_ms <= now_ms; });
  std::erase_if(removal_notices, [&](const RemovalNotice& n) { return n.deadline_at_ms <= now_ms; });
  std::erase_if(recent_peers, [&](const Recent& r) { return sat_add(r.introduced_at_ms, 604800000) <= now_ms; });
}

namespace circle {

// Version 1 holds two lists, the expected peers and the removal notices. Version 2 adds a flag
// byte to each notice and two more lists. For a version 1 value the flag keeps its initial value
// and the last two lists stay empty.
StoreResult<CircleIntroductions> decode_introductions(base::ByteView bytes) {
  Reader r{bytes};
  CircleIntroductions c;
  uint8_t version = 0, count = 0;
  if (bytes.size() < 2 || !r.u8(version) || (version != 1 && version != 2)) return invalid();
  if (!r.u8(count) || count > kMaxCircleEntries) return invalid();
  for (int i = 0; i < count; ++i) {
    CircleIntroductions::Expected e;
    if (!r.text(e.peer, 1, kMaxCircleText) || !r.u64(e.expires_at_ms)) return invalid();
    c.expected_peers.push_back(std::move(e));
  }
  if (!r.u8(count) || count > kMaxCircleEntries) return invalid();
  for (int i = 0; i < count; ++i) {
    CircleIntroductions::RemovalNotice n;
    if (!r.text(n.recipient, 1, kMaxCircleText) || !r.text(n.peer, 1, kMaxCircleText) || !r.u64(n.deadline_at_ms))
      return invalid();
    if (version == 2 && (!r.u8(n.flag) || n.flag > 1)) return invalid();
    c.removal_notices.push_back(std::move(n));
  }
  if (version == 2) {
    if (!r.u8(count) || count > kMaxCircleEntries) return invalid();
    for (int i = 0; i < count; ++i) {
      CircleIntroductions::Recent e;
      if (!r.text(e.peer, 1, kMaxCircleText) || !r.u64(e.introduced_at_ms)) return invalid();
      c.recent_peers.push_back(std::move(e));
    }
    if (!r.u8(count) || count > kMaxCircleEntries) return invalid();
    for (int i = 0; i < count; ++i) {
      std::string peer;
      if (!r.text(peer, 1, kMaxCircleText)) return invalid();
      c.removed_peers.push_back(std::move(peer));
    }
  }
  // This also refuses a version 1 value that carries the lists of version 2, since those bytes
  // would be left over.
  if (!r.done()) return invalid();
  return c;
}

// The output is always version 2, so a version 1 value is converted the first time it is loaded
// and saved again. The lists must follow the order in which decode_introductions() reads them.
base::Bytes encode_introductions(const CircleIntroductions& c) {
  base::Bytes out{2};
  auto [e0, n0] = newest(c.expected_peers, kMaxCircleEntries);
  out.push_back(static_cast<uint8_t>(n0));
  for (auto it = e0; it != c.expected_peers.end(); ++it) {
    put_text(out, it->peer, kMaxCircleText);
    put_u64(out, it->expires_at_ms);
  }
  auto [e1, n1] = newest(c.removal_notices, kMaxCircleEntries);
  out.push_back(static_cast<uint8_t>(n1));
  for (auto it = e1; it != c.removal_notices.end(); ++it) {
    put_text(out, it->recipient, kMaxCircleText);
    put_text(out, it->peer, kMaxCircleText);
    put_u64(out, it->deadline_at_ms);
    // The flag is written unchecked; a value above 1 is refused when save_introductions() decodes
    // the bytes.
    out.push_back(it->flag);
  }
  auto [e2, n2] = newest(c.recent_peers, kMaxCircleEntries);
  out.push_back(static_cast<uint8_t>(n2));
  for (auto it = e2; it != c.recent_peers.end(); ++it) {
    put_text(out, it->peer, kMaxCircleText);
    put_u64(out, it->introduced_at_ms);
  }
  auto [e3, n3] = newest(c.removed_peers, kMaxCircleEntries);
  out.push_back(static_cast<uint8_t>(n3));
  for (auto it = e3; it != c.removed_peers.end(); ++it) put_text(out, *it, kMaxCircleText);
  return out;
}

StoreResult<CircleIntroductions> load_introductions(Connection& conn) {
  auto v = BASE_TRY(records::get(conn, kIntroductions));
  if (!v) return CircleIntroductions{};
  return decode_introductions(*v);
}

StoreResult<void> save_introductions(Connection& conn, const CircleIntroductions& value) {
  auto bytes = encode_introductions(value);
  // The check runs before the transaction opens, so a refused value takes no lock. Overlong texts
  // and lists have been cut by then, so a later load may return less than was passed in.
  BASE_TRY(decode_introductions(bytes));
  return write(conn, [&] { return records::put(conn, kIntroductions, bytes); });
}

}  // namespace circle

namespace trust {

// No transaction is opened here, though several statements have to succeed together, so the caller
// must hold one. Both save_peer_profile() and apply_inbound_profile() do.
StoreResult<ProfileUpdate> update_profile(Connection& conn, const DeviceId& device, const PeerProfile& p) {
  if (!protocol::is_valid_device_label(p.device_label) || all_zero(p.hardware_key) || p.profile_at_ms < 0)
    return invalid();
  std::string text = device_id_text(device);
  {
    auto st = BASE_TRY(sql::prepare(conn, "SELECT profile_at_ms FROM trusted_devices WHERE device_id = ?1", text));
    if (!BASE_TRY(st.step())) return invalid();
    // Only a strictly newer profile is applied: with 500 stored, 500 is ignored and 501 accepted.
    // A NULL time means no profile so far and lets any in. A stale profile is not an error; it
    // returns an empty result.
    if (!st.column_is_null(0) && BASE_TRY(st.column_int(0)) >= p.profile_at_ms) return ProfileUpdate{};
  }
  int64_t mask = 0;
  // Each capability sets the bit numbered by its code, so codes 1 and 3 give 2 + 8 = 10. A code
  // above 62 would not fit beside the sign bit, and 62 is also the upper bound in the grants
  // table.
  for (auto c : p.understood_capabilities) mask |= int64_t{1} << protocol::capability_code(c);
  std::optional<std::string> address;
  std::optional<int64_t> port;
  // The port counts only together with an address. Without one both stay empty, so a previously
  // stored address is cleared and not kept.
  if (p.tailnet_address) {
    address = protocol::ip_text(*p.tailnet_address);
    port = p.tailnet_port;
  }
  ProfileUpdate out;
  // A fresh profile also clears superseded_by, so a device that reports again is no longer marked
  // as replaced.
  out.updated = BASE_TRY(sql::run(conn,
                                  "UPDATE trusted_devices SET device_label = ?2, device_platform = ?3, hardware_key = "
                                  "?4, superseded_by = NULL, profile_at_ms = ?5, tailnet_address = ?6, tailnet_port = "
                                  "?7, understood_capabilities = ?8 WHERE device_id = ?1",
                                  text, p.device_label, static_cast<int64_t>(p.device_platform), p.hardware_key,
                                  p.profile_at_ms, address, port, mask)) > 0;
  BASE_TRY(set_mark(conn, kRelayPrefix, text, p.relay_reachable));
  BASE_TRY(network_account::set_round_peer(conn, text, p.round_peer));
  {
    // This looks for devices with the same hardware key that were paired strictly earlier. IS NOT
    // skips those already marked with this device, yet keeps rows where the mark is NULL, which <>
    // would drop. The query must run before the UPDATE below, which would hide the devices that
    // have just been replaced.
    auto st = BASE_TRY(sql::prepare(conn,
                                    "SELECT device_id FROM trusted_devices WHERE hardware_key = ?1 AND device_id <> ?2 "
                                    "AND superseded_by IS NOT ?2 AND paired_at_ms < (SELECT paired_at_ms FROM "
                                    "trusted_devices WHERE device_id = ?2)",
                                    p.hardware_key, text));
    while (BASE_TRY(st.step())) {
      auto id = protocol::parse_device_id(BASE_TRY(st.column_text(0)));
      // Unlike list_marked(), which skips an id it cannot parse, this fails the whole update.
      if (!id) return invalid();
      out.superseded.push_back(*id);
    }
  }
  // The UPDATE also matches devices already marked with this one, but writes them the same value.
  if (!out.superseded.empty())
    BASE_TRY(sql::run(conn,
                      "UPDATE trusted_devices SET superseded_by = ?2 WHERE hardware_key = ?1 AND device_id <> ?2 AND "
                      "paired_at_ms < (SELECT paired_at_ms FROM trusted_devices WHERE device_id = ?2)",
                      p.hardware_key, text));
  return out;
}

// An empty optional means a duplicate message. A present result whose updated is false means the
// message was new but its profile was not.
StoreResult<std::optional<ProfileUpdate>> apply_inbound_profile(Connection& conn, const InboundProfile& r,
                                                                int64_t now_ms) {
  using Result = std::optional<ProfileUpdate>;
  return sql::transaction(conn, "BEGIN IMMEDIATE", [&]() -> StoreResult<Result> {
    // Admission is recorded in the same transaction as its effects, so a message cannot count as
    // seen while its profile is lost.
    auto outcome = BASE_TRY(replay::admit(conn, r.envelope.admission, now_ms));
    if (outcome == AdmissionOutcome::Expired) return base::unexpected(StorageError::ReplayExpired);
    if (outcome == AdmissionOutcome::Duplicate) return Result();
    auto update = BASE_TRY(update_profile(conn, r.sender, r.profile));
    // The epoch is stored even when the profile was stale, because the message itself was still
    // admitted.
    BASE_TRY(direct::store_epoch(conn, r.envelope.admission.recipient_scope, r.envelope.mls_epoch,
                                 r.envelope.mls_checkpoint, now_ms));
    return Result(std::move(update));
  });
}

}  // namespace trust

namespace presence {

// False covers two cases: a duplicate message, and an admitted beacon no newer than the stored
// one.
StoreResult<bool> apply_beacon(Connection& conn, const InboundBeacon& r, int64_t now_ms) {
  return sql::transaction(conn, "BEGIN IMMEDIATE", [&]() -> StoreResult<bool> {
    auto outcome = BASE_TRY(replay::admit(conn, r.envelope.admission, now_ms));
    if (outcome == AdmissionOutcome::Expired) return base::unexpected(StorageError::ReplayExpired);
    if (outcome == AdmissionOutcome::Duplicate) return false;
    const auto& b = r.beacon;
    // The time goes into a signed SQLite integer, hence the upper limit. Since 0 is refused too, a
    // stored time is at least 1.
    if (b.updated_at_ms < 1 || b.updated_at_ms > static_cast<uint64_t>(INT64_MAX) ||
        (b.battery_percent && *b.battery_percent > 100))
      return invalid();
    std::string text = device_id_text(b.origin);
    bool changed = false;
    {
      auto st = BASE_TRY(sql::prepare(conn, "SELECT presence_at_ms FROM trusted_devices WHERE device_id = ?1", text));
      if (!BASE_TRY(st.step())) return invalid();
      bool newer = st.column_is_null(0) || BASE_TRY(st.column_int(0)) < static_cast<int64_t>(b.updated_at_ms);
      if (newer) {
        std::optional<int64_t> battery, charging, metered;
        // A reading the beacon does not carry stays empty here and overwrites the stored one, so
        // values from two beacons are never mixed.
        if (b.battery_percent) battery = *b.battery_percent;
        if (b.charging) charging = *b.charging ? 1 : 0;
        if (b.metered) metered = *b.metered ? 1 : 0;
        // The state is stored as its enum value plus one, and load_presence() subtracts it again.
        changed = BASE_TRY(sql::run(conn,
                                    "UPDATE trusted_devices SET presence_state = ?2, presence_battery = ?3, "
                                    "presence_charging = ?4, presence_metered = ?5, presence_at_ms = ?6 WHERE "
                                    "device_id = ?1",
                                    text, static_cast<int64_t>(b.state) + 1, battery, charging, metered,
                                    static_cast<int64_t>(b.updated_at_ms))) > 0;
      }
    }
    BASE_TRY(direct::store_epoch(conn, r.envelope.admission.recipient_scope, r.envelope.mls_epoch,
                                 r.envelope.mls_checkpoint, now_ms));
    return changed;
  });
}

StoreResult<std::optional<protocol::PresenceBeacon>> load_presence(Connection& conn, const DeviceId& device) {
  using Result = std::optional<protocol::PresenceBeacon>;
  auto st = BASE_TRY(sql::prepare(conn,
                                  "SELECT presence_state, presence_battery, presence_charging, presence_metered, "
                                  "presence_at_ms FROM trusted_devices WHERE device_id = ?1",
                                  device_id_text(device)));
  // An unknown device, a missing state and a missing time all give the same empty result.
  if (!BASE_TRY(st.step()) || st.column_is_null(0) || st.column_is_null(4)) return Result();
  int64_t at = BASE_TRY(st.column_int(4));
  if (at < 0) return Result();
  protocol::PresenceBeacon b;
  b.origin = device;
  int64_t state = BASE_TRY(st.column_int(0));
  // Stored 1 to 4 map back to enum values 0 to 3; another number is read as Idle, not as an error.
  b.state = state >= 1 && state <= 4 ? static_cast<protocol::PresenceState>(state - 1) : protocol::PresenceState::Idle;
  if (!st.column_is_null(1)) {
    int64_t battery = BASE_TRY(st.column_int(1));
    // A number that does not fit in a byte leaves the battery unset; a bare cast would turn 256
    // into 0.
    if (battery >= 0 && battery <= 255) b.battery_percent = static_cast<uint8_t>(battery);
  }
  if (!st.column_is_null(2)) b.charging = BASE_TRY(st.column_int(2)) != 0;
  if (!st.column_is_null(3)) b.metered = BASE_TRY(st.column_int(3)) != 0;
  b.updated_at_ms = static_cast<uint64_t>(at);
  return Result(b);
}

}  // namespace presence
}  // namespace korvane::storage
