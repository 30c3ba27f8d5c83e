// The checks shared by the content codec, the group-messaging worker, the store and the
// transfer service, and the transfer progress estimator.
#include <korvane/protocol/application.hpp>

#include <cmath>
#include <limits>

namespace korvane::protocol {

namespace {
bool positive_signed(uint64_t t) { return static_cast<int64_t>(t) >= 1; }
}  // namespace

GroupCheck validate_group_record(const GroupRecord& r) {
  if (r.name.empty() || r.name.size() > kMaxGroupName) return GroupCheck::bad_name;
  if (!positive_signed(r.name_at_ms) || !positive_signed(r.created_at_ms)) return GroupCheck::bad_time;
  if (r.members.size() > kMaxGroupMembers) return GroupCheck::too_many_members;
  for (size_t i = 1; i < r.members.size(); ++i)
    if (!(r.members[i - 1].device < r.members[i].device)) return GroupCheck::members_out_of_order;
  for (const auto& m : r.members)
    if (!positive_signed(m.updated_at_ms)) return GroupCheck::bad_time;
  return GroupCheck::valid;
}

GroupCheck validate_group_history(const GroupHistoryResponse& page) {
  if (page.messages.size() > kMaxHistoryMessages) return GroupCheck::too_large;
  uint64_t total = 0;
  for (const auto& m : page.messages) {
    if (m.body.empty() || m.body.size() > kMaxMessageBody) return GroupCheck::bad_body;
    if (!positive_signed(m.created_at_ms)) return GroupCheck::bad_time;
    if (m.group_id != page.group_id) return GroupCheck::wrong_group;
    if (total + m.body.size() < total) return GroupCheck::too_large;
    total += m.body.size();
  }
  return total > kMaxHistoryBodyBytes ? GroupCheck::too_large : GroupCheck::valid;
}

FileOfferCheck validate_file_offer(const FileOffer& o) {
  if (o.chunk_bytes != kChunkBytes) return FileOfferCheck::chunk_size;
  const std::string& n = o.file_name;
  if (n.empty() || n == "." || n == ".." || n.find_first_of(std::string_view("\0/\\", 3)) != std::string::npos)
    return FileOfferCheck::file_name;
  uint64_t chunks = o.size_bytes / kChunkBytes + (o.size_bytes % kChunkBytes != 0);
  if (o.chunk_hashes.size() != chunks) return FileOfferCheck::chunk_count;
  if (o.wrapped_transfer_key.empty()) return FileOfferCheck::transfer_key;
  return FileOfferCheck::valid;
}

FileOfferLimitCheck validate_file_offer_limits(const FileOffer& o) {
  if (validate_file_offer(o) != FileOfferCheck::valid) return FileOfferLimitCheck::invalid;
  if (o.size_bytes > kMaxFileBytes) return FileOfferLimitCheck::too_large;
  if (o.file_name.size() > kMaxFileName) return FileOfferLimitCheck::name_too_long;
  if (o.expires_at_ms <= o.offered_at_ms) return FileOfferLimitCheck::expiry;
  return FileOfferLimitCheck::valid;
}

void TransferProgress::record(uint64_t bytes, uint64_t now_ms) {
  uint64_t sum = done_bytes + bytes;
  if (sum < done_bytes) sum = std::numeric_limits<uint64_t>::max();
  done_bytes = sum < total_bytes ? sum : total_bytes;
  if (bytes == 0) return;
  uint64_t previous = last_sample_ms;
  last_sample_ms = now_ms;
  if (now_ms <= previous) return;
  double sample = static_cast<double>(bytes) * 1000.0 / static_cast<double>(now_ms - previous);
  if (samples != std::numeric_limits<uint32_t>::max()) ++samples;
  rate = samples == 1 ? sample : std::fma(sample, 0.25, 0.75 * rate);
}

TransferOutlook TransferProgress::estimate(uint64_t now_ms) const {
  using K = TransferOutlook::Kind;
  if (done_bytes >= total_bytes) return {K::complete, 0};
  if (samples < 3 || !(rate > 0)) return {K::unknown, 0};
  uint64_t idle = now_ms > last_sample_ms ? now_ms - last_sample_ms : 0;
  if (idle >= kStallMs) return {K::stalled, 0};
  uint64_t whole;
  if (rate >= 18446744073709551616.0)
    whole = std::numeric_limits<uint64_t>::max();
  else
    whole = static_cast<uint64_t>(rate);
  if (whole == 0) whole = 1;
  uint64_t left = total_bytes - done_bytes;
  return {K::remaining_seconds, left / whole + (left % whole != 0)};
}

}  // namespace korvane::protocol

#include "pb.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <type_traits>

namespace korvane::protocol {

namespace {
bool lifetime_broken(uint64_t created, uint64_t expires, uint64_t life) {
  if (created == 0 || created + life < created) return true;
  return expires != created + life || static_cast<int64_t>(expires) < 0;
}
}  // namespace

bool check_capability_update(const CapabilityUpdate& u) {
  return pb::all_zero(u.update_id) || pb::all_zero(u.conversation_id) || u.grantor == u.grantee ||
         u.revision == 0 || lifetime_broken(u.created_at_ms, u.expires_at_ms, kCapabilityLifetimeMs);
}

bool check_capability_state(const CapabilityState& s) {
  for (size_t i = 1; i < s.granted.size(); ++i)
    if (!(capability_code(s.granted[i - 1]) < capability_code(s.granted[i]))) return true;
  return pb::all_zero(s.state_id) || pb::all_zero(s.conversation_id) || s.grantor == s.grantee ||
         lifetime_broken(s.created_at_ms, s.expires_at_ms, kCapabilityLifetimeMs);
}

std::string ip_text(const IpAddress& a) {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(a.v6 ? AF_INET6 : AF_INET, a.bytes.data(), buf, sizeof buf);
  return buf;
}

std::optional<IpAddress> parse_ip(std::string_view text) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buf[INET6_ADDRSTRLEN];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = 0;
  IpAddress a;
  if (inet_pton(AF_INET, buf, a.bytes.data()) == 1) return a;
  a.v6 = true;
  if (inet_pton(AF_INET6, buf, a.bytes.data()) == 1) return a;
  return std::nullopt;
}

std::string socket_address_text(const SocketAddress& s) {
  std::string out;
  if (s.address.v6) {
    out = "[" + ip_text(s.address);
    if (s.scope_id) out += "%" + std::to_string(s.scope_id);
    out += "]";
  } else {
    out = ip_text(s.address);
  }
  return out + ":" + std::to_string(s.port);
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
  if (port.empty() || port.size() > 5 || (port.size() > 1 && port[0] == '0')) return std::nullopt;
  uint32_t p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (ec != std::errc() || end != port.data() + port.size() || p > 65535) return std::nullopt;
  SocketAddress s;
  s.port = static_cast<uint16_t>(p);
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
    size_t pct = host.find('%');
    if (pct != std::string_view::npos) {
      std::string_view scope = host.substr(pct + 1);
      if (scope.empty() || scope.size() > 10 || (scope.size() > 1 && scope[0] == '0')) return std::nullopt;
      uint64_t v = 0;
      auto [e2, ec2] = std::from_chars(scope.data(), scope.data() + scope.size(), v);
      if (ec2 != std::errc() || e2 != scope.data() + scope.size() || v > UINT32_MAX) return std::nullopt;
      s.scope_id = static_cast<uint32_t>(v);
      host = host.substr(0, pct);
    }
    auto a = parse_ip(host);
    if (!a || !a->v6) return std::nullopt;
    s.address = *a;
    return s;
  }
  auto a = parse_ip(host);
  if (!a || a->v6) return std::nullopt;
  s.address = *a;
  return s;
}

namespace {
bool in_tailnet(const IpAddress& a) {
  if (!a.v6) return a.bytes[0] == 100 && (a.bytes[1] & 0xc0) == 64;  // 100.64.0.0/10
  static const uint8_t prefix[6] = {0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0};  // fd7a:115c:a1e0::/48
  return std::memcmp(a.bytes.data(), prefix, 6) == 0;
}
}  // namespace

bool is_private_lan(const IpAddress& a) {
  if (!a.v6) {
    const auto& b = a.bytes;
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  return (a.bytes[0] & 0xfe) == 0xfc && !in_tailnet(a);
}

ProfileCheck validate_device_profile(const DeviceProfile& p) {
  auto bad = ProfileCheck::invalid;
  if (pb::all_zero(p.profile_id) || p.created_at_ms == 0 || pb::all_zero(p.hardware_key)) return bad;
  if (p.created_at_ms >= UINT64_MAX - kProfileLifetimeMs + 1 || !is_valid_device_label(p.label)) return bad;
  if (p.expires_at_ms != p.created_at_ms + kProfileLifetimeMs || static_cast<int64_t>(p.expires_at_ms) < 0) return bad;
  if (p.tailnet_address && (p.tailnet_port == 0 || !in_tailnet(*p.tailnet_address))) return bad;
  if (p.lan_endpoints.size() > kMaxLanEndpoints) return bad;
  for (const auto& e : p.lan_endpoints)
    if (e.port == 0 || !is_private_lan(e.address)) return bad;
  return ProfileCheck::valid;
}

namespace {
// Decodes one code point of text already known to be well-formed UTF-8.
char32_t next_code_point(std::string_view s, size_t& i) {
  auto b = static_cast<uint8_t>(s[i]);
  int n = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
  char32_t c = n == 1 ? b : n == 2 ? (b & 0x1f) : n == 3 ? (b & 0x0f) : (b & 0x07);
  for (int k = 1; k < n; ++k) c = c << 6 | (static_cast<uint8_t>(s[i + k]) & 0x3f);
  i += n;
  return c;
}
bool white(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}
bool excluded(char32_t c) {
  return c <= 0x1f || (c >= 0x7f && c <= 0x9f) || c == 0xad || c == 0x61c || c == 0x180e || c == 0x200b ||
         c == 0x200e || c == 0x200f || (c >= 0x202a && c <= 0x202e) || (c >= 0x2060 && c <= 0x2064) ||
         (c >= 0x2066 && c <= 0x206f) || c == 0xfeff;
}
}  // namespace

bool is_valid_device_label(std::string_view label) {
  if (label.empty() || label.size() > 64 || !pb::utf8_valid(base::as_bytes(label))) return false;
  char32_t first = 0, last = 0;
  bool seen = false;
  for (size_t i = 0; i < label.size();) {
    char32_t c = next_code_point(label, i);
    if (!seen) first = c;
    seen = true;
    last = c;
    if (excluded(c)) return false;
  }
  return !white(first) && !white(last);
}

}  // namespace korvane::protocol

namespace korvane::protocol {

namespace {
template <class S>
bool media_header_ok(const S& s) {
  if (pb::all_zero(s.record_id) || pb::all_zero(s.conversation_id) || pb::all_zero(s.session_id)) return false;
  if (s.created_at_ms == 0 || s.created_at_ms > UINT64_MAX - kSessionLifetimeMs) return false;
  return s.expires_at_ms == s.created_at_ms + kSessionLifetimeMs && static_cast<int64_t>(s.expires_at_ms) >= 0;
}
bool within(uint32_t v, uint32_t lo, uint32_t hi) { return v >= lo && v <= hi; }
}  // namespace

bool validate_mirror_session(const MirrorSession& s) {
  if (auto* r = std::get_if<MirrorRequest>(&s.step)) {
    if (!within(r->max_long_side, 2, 4096) || !within(r->max_fps, 1, 120)) return false;
  }
  if (auto* o = std::get_if<MirrorOffer>(&s.step)) {
    if (o->width % 2 || o->height % 2 || !within(o->width, 2, 4096) || !within(o->height, 2, 4096)) return false;
    if (!within(o->fps, 1, 120) || pb::all_zero(o->key)) return false;
    const Salt4* salts[] = {&o->media_salt, &o->feedback_salt, &o->input_salt, &o->status_salt};
    for (int i = 0; i < 4; ++i)
      for (int j = i + 1; j < 4; ++j)
        if (*salts[i] == *salts[j]) return false;
  }
  return media_header_ok(s);
}

bool validate_webcam_session(const WebcamSession& s) {
  if (auto* r = std::get_if<WebcamRequest>(&s.step)) {
    if (!within(r->max_width, 1, 1920) || !within(r->max_height, 1, 1080) || !within(r->fps, 1, 60)) return false;
  }
  if (auto* o = std::get_if<WebcamOffer>(&s.step)) {
    if (!within(o->width, 1, 1920) || !within(o->height, 1, 1080) || !within(o->fps, 1, 60)) return false;
    if (pb::all_zero(o->key) || o->media_salt == o->feedback_salt) return false;
  }
  return media_header_ok(s);
}

}  // namespace korvane::protocol

namespace korvane::protocol {

UnlockCheck validate_unlock_step(const Unlock& u) {
  auto bad = UnlockCheck::invalid;
  auto signature_ok = [](const base::Bytes& b) { return b.size() >= 8 && b.size() <= 72; };
  if (auto* e = std::get_if<UnlockEnrol>(&u.step)) {
    if (e->public_key.size() != 91 || !signature_ok(e->proof)) return bad;
  }
  if (auto* c = std::get_if<UnlockChallenge>(&u.step)) {
    uint64_t latest = u.created_at_ms > UINT64_MAX - 60000 ? UINT64_MAX : u.created_at_ms + 60000;
    if (pb::all_zero(c->nonce) || c->valid_until_ms <= u.created_at_ms || c->valid_until_ms > latest) return bad;
  }
  if (auto* a = std::get_if<UnlockApprove>(&u.step)) {
    if (pb::all_zero(a->nonce) || !signature_ok(a->signature)) return bad;
  }
  if (pb::all_zero(u.record_id) || pb::all_zero(u.conversation_id) || pb::all_zero(u.operation_id)) return bad;
  uint64_t end = u.created_at_ms + kSessionLifetimeMs;
  if (end < u.created_at_ms || end < 30001 || u.expires_at_ms != end || static_cast<int64_t>(end) < 0) return bad;
  return UnlockCheck::valid;
}

}  // namespace korvane::protocol

namespace korvane::protocol {

bool is_bluetooth_address(std::string_view t) {
  if (t.size() != 17) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (i % 3 == 2) {
      if (c != ':') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

bool validate_bluetooth_step(const AudioSession& s) {
  if (auto* o = std::get_if<AudioOffer>(&s.step); o && pb::all_zero(o->key)) return false;
  if (auto* w = std::get_if<BluetoothWindowOpen>(&s.step)) {
    if (!is_bluetooth_address(w->adapter_address) || w->closes_at_ms <= s.created_at_ms ||
        w->closes_at_ms - s.created_at_ms > 120000)
      return false;
  }
  if (auto* p = std::get_if<BluetoothPasskey>(&s.step); p && p->passkey > 999999) return false;
  return media_header_ok(s);
}

}  // namespace korvane::protocol

namespace korvane::protocol {

namespace {
// 1 to 64 bytes, each '-', a digit or an ASCII letter.
bool coding_session_id_ok(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  return true;
}
// Well-formed UTF-8 of at most `limit` Unicode scalar values.
bool chars_at_most(std::string_view text, size_t limit) {
  if (text.size() > 4 * limit || !pb::utf8_valid(base::as_bytes(text))) return false;
  size_t n = 0;
  for (char c : text) n += (static_cast<uint8_t>(c) & 0xc0) != 0x80;
  return n <= limit;
}
bool coding_signature_ok(const base::Bytes& b) { return b.size() >= 8 && b.size() <= 72; }

bool coding_step_ok(const CodingStep& step, uint64_t created_at_ms) {
  return std::visit(
      [&](const auto& st) {
        using T = std::decay_t<decltype(st)>;
        if constexpr (std::is_same_v<T, CodingList>) {
          if (st.sessions.size() > kMaxCodingSessions) return false;
          for (const auto& e : st.sessions)
            if (!coding_session_id_ok(e.session_id) || !chars_at_most(e.tool, 32) || !chars_at_most(e.tool_name, 64) ||
                !chars_at_most(e.tool_version, 32) || !chars_at_most(e.folder, 128) || !chars_at_most(e.attention, 200))
              return false;
          return true;
        } else if constexpr (std::is_same_v<T, CodingAttention>) {
          return coding_session_id_ok(st.session_id) && chars_at_most(st.text, 200);
        } else if constexpr (std::is_same_v<T, CodingLeaseChallenge>) {
          uint64_t latest = created_at_ms > UINT64_MAX - kCodingChallengeWindowMs ? UINT64_MAX
                                                                                 : created_at_ms + kCodingChallengeWindowMs;
          return coding_session_id_ok(st.session_id) && !pb::all_zero(st.nonce) && st.until_ms > created_at_ms &&
                 st.until_ms <= latest;
        } else if constexpr (std::is_same_v<T, CodingLeaseProof>) {
          return coding_session_id_ok(st.session_id) && !pb::all_zero(st.nonce) && coding_signature_ok(st.signature);
        } else if constexpr (std::is_same_v<T, CodingEnrol>) {
          return st.public_key.size() == 91 && coding_signature_ok(st.proof);
        } else if constexpr (requires { st.session_id; }) {
          return coding_session_id_ok(st.session_id);  // attach, attached, detach, lease request and result
        } else {
          return true;  // enrolled, empty
        }
      },
      step);
}
}  // namespace

CodingCheck validate_coding_step(const Coding& c) {
  auto bad = CodingCheck::invalid;
  if (!coding_step_ok(c.step, c.created_at_ms)) return bad;
  if (pb::all_zero(c.record_id) || pb::all_zero(c.conversation_id) || pb::all_zero(c.operation_id)) return bad;
  uint64_t life = std::holds_alternative<CodingAttention>(c.step) ? kCodingAttentionLifetimeMs : kSessionLifetimeMs;
  if (c.created_at_ms == 0 || c.created_at_ms > UINT64_MAX - life) return bad;
  uint64_t end = c.created_at_ms + life;
  return end == c.expires_at_ms && static_cast<int64_t>(end) >= 0 ? CodingCheck::valid : bad;
}

}  // namespace korvane::protocol
